// Numbers, dates and times in their text forms, both ways, as values move between the shop and
// the cloud: what is read is a number in the plain decimal grammar; a number or a date written
// and read back is the same; a value put in canonical form stays in it; an array literal always
// holds the elements it was made of; a quoted name always unquotes to the name.
#include "Fuzz.h"
#include "Valores.h"

#include <QRegularExpression>

#include <cmath>
#include <cstring>

using namespace rp;
using namespace rp::valores;

namespace {

// Plain decimal, as both databases write it: sign, digits, point, exponent.
bool ehDecimal(const QByteArray& texto) {
    static const QRegularExpression decimal(QStringLiteral("^[+-]?([0-9]+\\.?[0-9]*|\\.[0-9]+)([eE][+-]?[0-9]+)?$"));
    return decimal.match(QString::fromLatin1(texto.trimmed())).hasMatch();
}

void numeros(const QByteArray& texto) {
    if (const auto v = paraInteiro(texto)) {
        CONFERE(ehDecimal(texto), "'%s' read as the integer %lld", texto.constData(), static_cast<long long>(*v));
        CONFERE(paraInteiro(deInteiro(*v)) == *v);
    }
    if (const auto d = paraReal(texto)) {
        CONFERE(ehDecimal(texto), "'%s' read as the number %g", texto.constData(), *d);
        CONFERE(std::isfinite(*d));
        CONFERE(paraReal(deReal(*d)) == *d, "%s", deReal(*d).constData());
    }
    if (texto.size() >= 8) {
        qint64 i = 0;
        double d = 0;
        std::memcpy(&i, texto.constData(), 8);
        std::memcpy(&d, texto.constData(), 8);
        CONFERE(paraInteiro(deInteiro(i)) == i, "%s", deInteiro(i).constData());
        if (std::isfinite(d)) {
            const auto de = paraReal(deReal(d));
            CONFERE(de && *de == d && std::signbit(*de) == std::signbit(d), "%s", deReal(d).constData());
        }
    }
}

void datas(const QByteArray& texto) {
    if (const auto v = paraDataHora(texto)) {
        CONFERE(v->isValid());
        CONFERE(paraDataHora(deDataHora(*v)) == *v, "'%s' written as '%s'", texto.constData(),
                deDataHora(*v).constData());
    }
    if (texto.size() >= 7) {
        const auto b = [&](int i) { return int(quint8(texto[i])); };
        const QDate d(1 + (b(0) << 8 | b(1)) % 9999, 1 + b(2) % 12, 1 + b(3) % 31);
        const QTime t(b(4) % 24, b(5) % 60, b(6) % 60);
        const QDateTime dt(d, t);
        if (d.isValid() && dt.isValid())
            CONFERE(paraDataHora(deDataHora(dt)) == dt, "'%s'", deDataHora(dt).constData());
    }
}

void canonicos(const QByteArray& texto) {
    const QString t = QString::fromUtf8(texto);
    for (TipoDeValor k : {TipoDeValor::Text, TipoDeValor::Integer, TipoDeValor::Numeric, TipoDeValor::Boolean,
                          TipoDeValor::Date, TipoDeValor::Time, TipoDeValor::Timestamp, TipoDeValor::Other}) {
        const auto v = normaliza(k, t);
        if (!v || v->isNull())
            continue;
        const auto de_novo = normaliza(k, QString::fromUtf8(*v));
        CONFERE(de_novo && *de_novo == *v, "kind %d: '%s' became '%s', then '%s'", int(k), texto.constData(),
                v->constData(), de_novo ? de_novo->constData() : "(refused)");
        (void)comoTexto(k, *v);
    }
}

// The elements of a PostgreSQL array literal in the quoted form; nullopt when it is not one.
std::optional<QList<Valor>> elementos(const QByteArray& a) {
    if (!a.startsWith('{') || !a.endsWith('}'))
        return std::nullopt;
    QList<Valor> r;
    qsizetype i = 1;
    if (a.size() == 2)
        return r;
    while (true) {
        if (a.mid(i, 4) == "NULL") {
            r << Valor();
            i += 4;
        } else if (a[i] == '"') {
            QByteArray e("");
            for (++i; i < a.size() - 1 && a[i] != '"'; ++i) {
                if (a[i] == '\\')
                    ++i;
                e += a[i];
            }
            if (a[i] != '"')
                return std::nullopt;
            r << e;
            ++i;
        } else {
            return std::nullopt;
        }
        if (i == a.size() - 1)
            return r;
        if (a[i] != ',')
            return std::nullopt;
        ++i;
    }
}

void literais(const QByteArray& texto) {
    QList<Valor> itens;
    for (const QByteArray& p : texto.split(','))
        itens << (p == "\xff" ? Valor() : (p.isNull() ? QByteArray("") : p));
    const auto lidos = elementos(literalDeArray(itens));
    CONFERE(lidos && *lidos == itens && lidos->size() == itens.size(), "%s", literalDeArray(itens).constData());
    for (qsizetype i = 0; i < itens.size(); ++i)
        CONFERE(itens[i].isNull() == (*lidos)[i].isNull());

    const QByteArray q = identificador(texto);
    CONFERE(q.size() >= 2 && q.startsWith('"') && q.endsWith('"'));
    const QByteArray dentro = q.mid(1, q.size() - 2);
    CONFERE(dentro.count('"') % 2 == 0 && QByteArray(dentro).replace("\"\"", "\"") == texto);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t tamanho) {
    const QByteArray texto = bytesDe(dados, tamanho);
    numeros(texto);
    datas(texto);
    canonicos(texto);
    literais(texto);
    return 0;
}
