/*
 * Builds statement text and its parameter list side by side. Helpers that take a Parametros append
 * their values to it in column order and write the placeholders it hands back, so clauses sharing
 * one Parametros number on from each other: a SET of two columns followed by a one-column
 * condition uses $1, $2 and $3. The text is valid only with that same list.
 */
#include "Sql.h"

#include "Erro.h"

namespace rp::sql {

QByteArray marcador(size_t n) {
    return "$" + QByteArray::number(qulonglong(n));
}

// Only the column name is quoted; the alias goes in as given.
QByteArray coluna(const QByteArray& nome, const QByteArray& alias) {
    return (alias.isEmpty() ? QByteArray() : alias + '.') + valores::identificador(nome);
}

QByteArray lista(const std::vector<QByteArray>& nomes, const QByteArray& alias) {
    QByteArray out;
    for (const QByteArray& n : nomes)
        out += (out.isEmpty() ? "" : ", ") + coluna(n, alias);
    return out.isEmpty() ? QByteArray("NULL") : out;
}

QByteArray lista(const QStringList& nomes, const QByteArray& alias) {
    std::vector<QByteArray> v;
    for (const QString& n : nomes)
        v.push_back(n.toUtf8());
    return lista(v, alias);
}

// With one value already in `p`, columns a and b give "a" = $2 AND "b" = $3. No columns give an
// empty text, so a caller must not put WHERE in front of it unchecked. In a condition a null value
// matches no row, as = NULL is not true in SQL.
QByteArray igualdades(const std::vector<Coluna>& colunas, Parametros& p, const QByteArray& alias,
                      const QByteArray& separador) {
    QByteArray out;
    for (const Coluna& c : colunas)
        out += (out.isEmpty() ? QByteArray() : separador) + coluna(c.nome, alias) + " = " + p.adiciona(c.valor);
    return out;
}

QByteArray atribuicoes(const std::vector<Coluna>& colunas, Parametros& p) {
    return igualdades(colunas, p, {}, ", ");
}

QByteArray marcadores(const std::vector<Coluna>& colunas, Parametros& p) {
    QByteArray out;
    for (const Coluna& c : colunas)
        out += (out.isEmpty() ? QByteArray() : QByteArray(", ")) + p.adiciona(c.valor);
    return out;
}

QByteArray insercao(const QByteArray& tabela, const std::vector<Coluna>& colunas, Parametros& p) {
    // PostgreSQL does not accept empty parentheses for columns and values, hence the separate
    // form.
    if (colunas.empty())
        return "INSERT INTO " + tabela + " DEFAULT VALUES";
    QByteArray nomes, marcas;
    // Name and placeholder are added in the same pass, which keeps the n-th name paired with the
    // n-th value.
    for (const Coluna& c : colunas) {
        if (!nomes.isEmpty())
            nomes += ", ", marcas += ", ";
        nomes += valores::identificador(c.nome);
        marcas += p.adiciona(c.valor);
    }
    return "INSERT INTO " + tabela + " (" + nomes + ") VALUES (" + marcas + ")";
}

QString nomeDoTipo(TipoDeValor k) {
    switch (k) {
    case TipoDeValor::Text:
        return QStringLiteral("texto");
    case TipoDeValor::Integer:
        return QStringLiteral("um número inteiro");
    case TipoDeValor::Numeric:
        return QStringLiteral("um número");
    case TipoDeValor::Boolean:
        return QStringLiteral("um valor verdadeiro ou falso");
    case TipoDeValor::Date:
        return QStringLiteral("uma data");
    case TipoDeValor::Time:
        return QStringLiteral("uma hora");
    case TipoDeValor::Timestamp:
        return QStringLiteral("uma data e hora");
    case TipoDeValor::Other:
        break;
    }
    return QStringLiteral("um valor");
}

Valor valorParaColuna(TipoDeValor kind, const QString& texto, const QByteArray& coluna, const QString& tabela) {
    auto v = valores::normaliza(kind, texto);
    // The four texts go through a single arg call, so a "%1" inside the refused value is shown as
    // it is and not replaced.
    if (!v)
        throw ErroBanco(QStringLiteral("a coluna %1 de %2 não aceita '%3': não é %4")
                            .arg(QString::fromUtf8(coluna), tabela, texto, nomeDoTipo(kind)));
    return *std::move(v);
}

} // namespace rp::sql
