/*
 * Turns numbers, booleans and date-times into text and back, checks text against a column kind,
 * and writes quoted identifiers and array literals for SQL. The readers answer nullopt for text
 * they cannot take, and normaliza rests on them: it parses to check, then gives one spelling back.
 * A null QByteArray means SQL NULL throughout, so an empty value must be kept non-null.
 */
#include "Valores.h"

#include <QRegularExpression>

#include <charconv>
#include <cmath>

namespace rp::valores {

QByteArray deInteiro(qint64 v) {
    // A shop's every code and quantity passes here: to_chars, without QByteArray::number's detours.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return QByteArray(buf, int(r.ptr - buf));
}

QByteArray deReal(double v) {
    // Shortest form that reads back as the same double.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return QByteArray(buf, int(r.ptr - buf));
}

QByteArray deBooleano(bool v) {
    return v ? "true" : "false";
}

QByteArray deDataHora(const QDateTime& v) {
    if (v.time() == QTime(0, 0))
        return v.date().toString(Qt::ISODate).toLatin1();
    return v.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toLatin1();
}

std::optional<bool> paraBooleano(const QByteArray& text) {
    const QByteArray t = text.trimmed().toLower();
    if (t == "1" || t == "t" || t == "true" || t == "y" || t == "yes" || t == "s" || t == "sim" || t == "on")
        return true;
    if (t == "0" || t == "f" || t == "false" || t == "n" || t == "no" || t == "nao" || t == "off")
        return false;
    return std::nullopt;
}

std::optional<qint64> paraInteiro(const QByteArray& text) {
    const QByteArray t = text.trimmed();
    qint64 v = 0;
    auto r = std::from_chars(t.constData(), t.constData() + t.size(), v);
    // The whole text must be consumed: "12.0" stops at the point and "+5" fails at the sign, so
    // both get a second chance as a real.
    if (r.ec != std::errc() || r.ptr != t.constData() + t.size() || t.isEmpty()) {
        // An integral value written as a decimal ("12.0") still counts.
        auto d = paraReal(t);
        // The bound keeps the cast defined, as qint64 ends near 9.22e18. "1e3" passes as 1000,
        // while "12.5" fails the floor test.
        if (d && std::isfinite(*d) && std::floor(*d) == *d && std::fabs(*d) < 9.0e18)
            return qint64(*d);
        return std::nullopt;
    }
    return v;
}

std::optional<double> paraReal(const QByteArray& text) {
    const QByteArray t = text.trimmed();
    if (t.isEmpty())
        return std::nullopt;
    double v = 0;
    const char* b = t.constData();
    // from_chars takes no leading plus, so it is stepped over here.
    if (*b == '+') {
        ++b;
        if (b < t.constData() + t.size() && *b == '-')
            return std::nullopt; // from_chars would take the '-' that follows: "+-2" is no number
    }
    auto r = std::from_chars(b, t.constData() + t.size(), v);
    // from_chars also reads "inf" and "nan" without an error, hence the separate test for a finite
    // value.
    if (r.ec != std::errc() || r.ptr != t.constData() + t.size() || !std::isfinite(v))
        return std::nullopt;
    return v;
}

std::optional<QDateTime> paraDataHora(const QByteArray& text) {
    const QString t = QString::fromLatin1(text.trimmed());
    // A fraction of a second is matched but not captured: "10:20:30.75" after a date gives
    // 10:20:30.
    static const QRegularExpression re(
        QStringLiteral(R"(^(\d{4})-(\d{2})-(\d{2})(?:[ T](\d{2}):(\d{2})(?::(\d{2})(?:\.\d+)?)?)?$)"));
    auto m = re.match(t);
    if (m.hasMatch()) {
        QDate d(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
        QTime tm(0, 0);
        if (m.capturedLength(4))
            tm = QTime(m.captured(4).toInt(), m.captured(5).toInt(), m.capturedLength(6) ? m.captured(6).toInt() : 0);
        // The pattern checks digits only; "2024-02-30" matches it and is refused here.
        if (d.isValid() && tm.isValid())
            return QDateTime(d, tm);
        return std::nullopt;
    }
    static const QRegularExpression reTime(QStringLiteral(R"(^(\d{2}):(\d{2})(?::(\d{2})(?:\.\d+)?)?$)"));
    m = reTime.match(t);
    if (m.hasMatch()) {
        QTime tm(m.captured(1).toInt(), m.captured(2).toInt(), m.capturedLength(3) ? m.captured(3).toInt() : 0);
        if (tm.isValid())
            return QDateTime(QDate(1899, 12, 30), tm); // the date part of a bare time is "zero"
    }
    return std::nullopt;
}

std::optional<Valor> normaliza(TipoDeValor kind, const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    // These two kinds pass unparsed and untrimmed. A null QString becomes an empty text, since a
    // null QByteArray would mean NULL.
    if (kind == TipoDeValor::Text || kind == TipoDeValor::Other)
        return utf8.isNull() ? QByteArray("") : utf8;
    if (text.trimmed().isEmpty())
        return Valor(); // null
    switch (kind) {
    case TipoDeValor::Integer:
        if (auto v = paraInteiro(utf8))
            return deInteiro(*v);
        return std::nullopt;
    case TipoDeValor::Numeric:
        // The double serves only as a check. The text itself is kept, so "10.10" keeps its last
        // zero and long decimals lose no digits; just the outer blanks and a leading plus go.
        if (auto v = paraReal(utf8))
            return utf8.trimmed().startsWith('+') ? utf8.trimmed().mid(1) : utf8.trimmed();
        return std::nullopt;
    case TipoDeValor::Boolean:
        if (auto v = paraBooleano(utf8))
            return deBooleano(*v);
        return std::nullopt;
    case TipoDeValor::Date:
        // paraDataHora reads a bare "10:30" as a time on 1899-12-30; requiring a hyphen keeps that
        // day out of date columns.
        if (auto v = paraDataHora(utf8); v && utf8.contains('-'))
            return v->date().toString(Qt::ISODate).toLatin1();
        return std::nullopt;
    case TipoDeValor::Time:
        if (auto v = paraDataHora(utf8))
            return v->time().toString(QStringLiteral("HH:mm:ss")).toLatin1();
        return std::nullopt;
    case TipoDeValor::Timestamp:
        // A bare time of day is a date-time whose date part is zero (1899-12-30).
        if (auto v = paraDataHora(utf8))
            return v->toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toLatin1();
        return std::nullopt;
    default:
        return utf8;
    }
}

QString comoTexto(TipoDeValor kind, const Valor& v) {
    if (v.isNull())
        return QString();
    if (kind == TipoDeValor::Boolean) {
        // Text that does not read as a boolean falls through and is shown as stored.
        if (auto b = paraBooleano(v))
            return *b ? QStringLiteral("True") : QStringLiteral("False");
    }
    return QString::fromUtf8(v);
}

QByteArray identificador(const QByteArray& nome) {
    QByteArray out = "\"";
    // Doubling inner quotes keeps the name in one piece: a"b becomes "a""b".
    out += QByteArray(nome).replace('"', "\"\"");
    return out + '"';
}

Valor literalDeArray(const QList<Valor>& itens) {
    QByteArray out = "{";
    for (qsizetype i = 0; i < itens.size(); ++i) {
        if (i)
            out += ',';
        // NULL must stay unquoted, because "NULL" in quotes would be the four-letter text.
        if (itens[i].isNull()) {
            out += "NULL";
            continue;
        }
        out += '"';
        for (char c : itens[i]) {
            // Within quotes, only these two characters are special: x"y is written as "x\"y",
            // while commas and braces need no escape.
            if (c == '"' || c == '\\')
                out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + '}';
}

Valor literalDeArray(const std::vector<qint64>& numeros) {
    QList<Valor> itens;
    itens.reserve(qsizetype(numeros.size()));
    for (qint64 n : numeros)
        itens << deInteiro(n);
    return literalDeArray(itens);
}

Valor literalDeArray(const QStringList& textos) {
    QList<Valor> itens;
    itens.reserve(textos.size());
    for (const QString& t : textos)
        itens << (t.isNull() ? QByteArray("") : t.toUtf8()); // an empty element, not NULL
    return literalDeArray(itens);
}

} // namespace rp::valores
