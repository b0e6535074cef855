/*
 * Answers whether there is a way out to the internet by looking for a default route in the
 * kernel's IPv4 and IPv6 tables, without sending anything.
 */
#include "Conectividade.h"

#include <QFile>
#include <QTextStream>

namespace rp {

static bool rotaPadrao(const char* arquivo, int colIface, int colDestino, const QString& destinoPadrao) {
    QFile f(QString::fromLatin1(arquivo));
    // A table that cannot be opened counts as having no route, so the other one decides.
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    const QList<QByteArray> linhas = f.readAll().split('\n');
    for (const QByteArray& l : linhas) {
        const QStringList c = QString::fromLatin1(l).simplified().split(QLatin1Char(' '));
        // Skips the empty piece after the last newline, which has one field.
        if (c.size() <= std::max(colIface, colDestino))
            continue;
        if (c[colDestino] == destinoPadrao && c[colIface] != QLatin1String("lo"))
            return true;
    }
    return false;
}

bool temInternet(const QString& modo) {
    if (modo == QLatin1String("online"))
        return true;
    if (modo == QLatin1String("offline"))
        return false;
    // IPv4: "Iface Destination ..." with destination 00000000; IPv6: ::/0 with the interface last.
    return rotaPadrao("/proc/net/route", 0, 1, QStringLiteral("00000000")) ||
           rotaPadrao("/proc/net/ipv6_route", 9, 0, QStringLiteral("00000000000000000000000000000000"));
}

} // namespace rp
