#include "Identidade.h"

#include "Sql.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <map>
#include <optional>

namespace rp {

namespace {

QByteArray marca(size_t n) {
    return "$" + QByteArray::number(qulonglong(n));
}

QByteArray comAlias(const QByteArray& alias, const QByteArray& coluna) {
    return (alias.isEmpty() ? QByteArray() : alias + '.') + valores::identificador(coluna);
}

// The columns of `lidas` by name, or -1 for each that it lacks.
std::vector<qsizetype> posicoes(const LinhasLidas& lidas, const std::vector<QByteArray>& nomes) {
    std::vector<qsizetype> out;
    for (const QByteArray& n : nomes)
        out.push_back(lidas.colunas.indexOf(QString::fromUtf8(n)));
    return out;
}

} // namespace

IdentidadeDaTabela IdentidadeDaTabela::de(TZConnection& c, const QString& tabela) {
    const TabelaInfo& t = c.tabela(tabela);
    IdentidadeDaTabela id;
    id.nome_ = t.nome;
    id.chave_ = t.chave;
    return id;
}

QByteArray IdentidadeDaTabela::colunas(const QByteArray& alias) const {
    if (porPosicao()) {
        const QByteArray a = alias.isEmpty() ? QByteArray() : alias + '.';
        return a + "tableoid, " + a + "ctid";
    }
    QByteArray out;
    for (const QByteArray& k : chave_)
        out += (out.isEmpty() ? "" : ", ") + comAlias(alias, k);
    return out;
}

QByteArray IdentidadeDaTabela::ordem(const QByteArray& alias) const {
    return porPosicao() ? QByteArray() : " ORDER BY " + colunas(alias);
}

QByteArray IdentidadeDaTabela::primeiraEntre(const QByteArray& alias, const QStringList& busca) const {
    bool coberta = !porPosicao();
    for (const QByteArray& k : chave_)
        if (k != "cnpj" && !busca.contains(QString::fromUtf8(k)))
            coberta = false;
    if (coberta)
        return {};
    QByteArray iguais;
    for (const QString& b : busca)
        iguais += " AND " + comAlias("o", b.toUtf8()) + " = " + comAlias(alias, b.toUtf8());
    return "NOT EXISTS (SELECT 1 FROM " + nome_ + " o WHERE o.\"cnpj\" = " + alias + ".\"cnpj\"" + iguais + " AND (" +
           colunas("o") + ") < (" + colunas(alias) + "))";
}

QStringList IdentidadeDaTabela::comChave(const QStringList& colunas) const {
    QStringList out = colunas;
    for (const QByteArray& k : chave_)
        if (!out.contains(QString::fromUtf8(k)))
            out << QString::fromUtf8(k);
    return out;
}

QByteArray IdentidadeDaTabela::listaComChave(const QStringList& colunas, const QByteArray& alias) const {
    return sql::lista(comChave(colunas), alias);
}

qint64 escreveLidas(TZConnection& c, const IdentidadeDaTabela& id, const Valor& cnpj, const QByteArray& condicao,
                    const std::vector<Valor>& params, const QByteArray& set, const std::vector<Valor>& paramsSet,
                    const LinhasLidas& lidas) {
    if (lidas.linhas.empty())
        return 0;
    std::vector<Valor> daCondicao{cnpj};
    daCondicao.insert(daCondicao.end(), params.begin(), params.end());
    std::vector<Valor> todos = daCondicao;
    todos.insert(todos.end(), paramsSet.begin(), paramsSet.end());
    const QByteArray inicio =
        set.isEmpty() ? "DELETE FROM " + id.nome() + " t" : "UPDATE " + id.nome() + " t SET " + set;
    const QByteArray onde = " WHERE t.\"cnpj\" = $1 AND (" + condicao + ")";

    if (!id.porPosicao()) {
        const std::vector<qsizetype> pos = posicoes(lidas, id.chave());
        for (size_t i = 0; i < pos.size(); ++i)
            if (pos[i] < 0)
                throw ErroBanco(QStringLiteral("rows of %1 cannot be written: key column '%2' was not read")
                                  .arg(QString::fromUtf8(id.nome()), QString::fromUtf8(id.chave()[i])));
        // The key's values go as one JSON array that the table's own row type converts, so the
        // statement is the same whatever the key columns' types.
        QJsonArray chaves;
        for (const auto& l : lidas.linhas) {
            QJsonObject o;
            for (size_t i = 0; i < pos.size(); ++i) {
                const Valor& v = l[size_t(pos[i])];
                o.insert(QString::fromUtf8(id.chave()[i]),
                         v.isNull() ? QJsonValue() : QJsonValue(QString::fromUtf8(v)));
            }
            chaves.append(o);
        }
        todos.push_back(QJsonDocument(chaves).toJson(QJsonDocument::Compact));
        const PgResult r =
            c.exec(inicio + onde + " AND (" + id.colunas("t") + ") IN (SELECT " + id.colunas("v") +
                       " FROM jsonb_populate_recordset(NULL::" + id.nome() + ", " + marca(todos.size()) + ") v)",
                   todos, Efeito::Escrita);
        return QByteArray(PQcmdTuples(r.get())).toLongLong();
    }

    // A position holds only in the transaction that read it: read again, lock, pair, write.
    std::optional<TransacaoNuvem> tx;
    if (!c.InTransaction())
        tx.emplace(c);
    QByteArray lista;
    for (const QString& col : lidas.colunas)
        lista += ", " + comAlias("t", col.toUtf8());
    const PgResult atuais =
        c.exec("SELECT t.tableoid, t.ctid" + lista + " FROM " + id.nome() + " t" + onde + " FOR UPDATE", daCondicao,
               Efeito::Leitura);
    // Each row read earlier takes one row now holding the same values; a row twice in `lidas`
    // takes two, and a row that came since stays.
    std::multimap<std::vector<Valor>, int> porValor;
    const int ncols = int(lidas.colunas.size());
    for (int i = 0; i < PQntuples(atuais.get()); ++i) {
        std::vector<Valor> v;
        for (int k = 0; k < ncols; ++k)
            v.push_back(PQgetisnull(atuais.get(), i, k + 2) ? Valor() : Valor(PQgetvalue(atuais.get(), i, k + 2)));
        porValor.emplace(std::move(v), i);
    }
    QList<Valor> tabelas, posicoes;
    for (const auto& l : lidas.linhas) {
        const auto it = porValor.find(l);
        if (it == porValor.end())
            continue;
        tabelas << Valor(PQgetvalue(atuais.get(), it->second, 0));
        posicoes << Valor(PQgetvalue(atuais.get(), it->second, 1));
        porValor.erase(it);
    }
    qint64 escritas = 0;
    if (!posicoes.isEmpty()) {
        todos.push_back(valores::literalDeArray(tabelas));
        todos.push_back(valores::literalDeArray(posicoes));
        const QByteArray oids = marca(todos.size() - 1), tids = marca(todos.size());
        const PgResult r =
            c.exec(inicio + onde + " AND t.ctid = ANY (" + tids + "::tid[]) AND (t.tableoid, t.ctid) IN " +
                       "(SELECT * FROM unnest(" + oids + "::oid[], " + tids + "::tid[]))",
                   todos, Efeito::Escrita);
        escritas = QByteArray(PQcmdTuples(r.get())).toLongLong();
    }
    if (tx)
        tx->commit();
    return escritas;
}

} // namespace rp
