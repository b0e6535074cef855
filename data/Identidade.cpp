#include "Identidade.h"

#include "Sql.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <map>
#include <optional>

namespace rp {

namespace {

// The columns of `lidas` by name, or -1 for each that it lacks.
std::vector<qsizetype> posicoes(const LinhasLidas& lidas, const std::vector<QByteArray>& nomes) {
    std::vector<qsizetype> out;
    for (const QByteArray& n : nomes)
        out.push_back(lidas.colunas.indexOf(QString::fromUtf8(n)));
    return out;
}

} // namespace

IdentidadeDaTabela IdentidadeDaTabela::de(ConexaoNuvem& c, const QString& tabela) {
    const TabelaInfo& t = c.tabela(tabela);
    IdentidadeDaTabela id;
    id.nome_ = t.nome;
    id.chave_ = t.chave;
    return id;
}

QByteArray IdentidadeDaTabela::colunas(const QByteArray& alias) const {
    // A ctid is unique only within one physical table, so tableoid goes with it to tell partitions
    // or child tables apart.
    if (porPosicao()) {
        const QByteArray a = alias.isEmpty() ? QByteArray() : alias + '.';
        return a + "tableoid, " + a + "ctid";
    }
    return sql::lista(chave_, alias);
}

QByteArray IdentidadeDaTabela::ordem(const QByteArray& alias) const {
    return porPosicao() ? QByteArray() : " ORDER BY " + colunas(alias);
}

QByteArray IdentidadeDaTabela::primeiraEntre(const QByteArray& alias, const QStringList& busca) const {
    // If the cnpj and the searched columns contain the whole key, at most one row can match and no
    // extra condition is needed, so the result is empty. With key (cnpj, codproduto), a search on
    // codproduto is covered; with key (cnpj, numerolanc) it is not, and the condition below is
    // built. A table without a key is never covered.
    bool coberta = !porPosicao();
    for (const QByteArray& k : chave_)
        if (k != "cnpj" && !busca.contains(QString::fromUtf8(k)))
            coberta = false;
    if (coberta)
        return {};
    QByteArray iguais;
    for (const QString& b : busca)
        iguais += " AND " + sql::coluna(b.toUtf8(), "o") + " = " + sql::coluna(b.toUtf8(), alias);
    // Keeps a row only if no other with the same cnpj and searched values comes before it by key
    // or position. The alias must name the outer table and differ from "o", or both sides would
    // refer to the inner row.
    return "NOT EXISTS (SELECT 1 FROM " + nome_ + " o WHERE " + sql::coluna("cnpj", "o") + " = " +
           sql::coluna("cnpj", alias) + iguais + " AND (" + colunas("o") + ") < (" + colunas(alias) + "))";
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

namespace {

// The statement's head and its WHERE on the store and the condition, shared by both ways.
struct Escrita {
    QByteArray inicio, onde;
    std::vector<Valor> daCondicao; // $1 the cnpj, then the condition's own
    sql::Parametros todos;         // those, then the SET's, then whatever names the rows
};

Escrita escritaDe(const IdentidadeDaTabela& id, const Valor& cnpj, const QByteArray& condicao,
                  const std::vector<Valor>& params, const QByteArray& set, const std::vector<Valor>& paramsSet) {
    // Parameter order is fixed here: cnpj as $1, then the condition's values, then the SET's. The
    // texts in `condicao` and `set` must already be numbered that way. An empty `set` turns the
    // statement into a DELETE.
    Escrita e;
    e.daCondicao.push_back(cnpj);
    e.daCondicao.insert(e.daCondicao.end(), params.begin(), params.end());
    std::vector<Valor> todos = e.daCondicao;
    todos.insert(todos.end(), paramsSet.begin(), paramsSet.end());
    e.todos = sql::Parametros(std::move(todos));
    e.inicio = set.isEmpty() ? "DELETE FROM " + id.nome() + " t" : "UPDATE " + id.nome() + " t SET " + set;
    // The parentheses keep an OR inside the condition from getting round the cnpj test.
    e.onde = " WHERE " + sql::coluna("cnpj", "t") + " = " + sql::marcador(1) + " AND (" + condicao + ")";
    return e;
}

// By key, in one statement: each row read goes as one JSON object that the table's own row type
// converts, so the statement is the same whatever the columns' types. A row is written only
// while it still holds every value read: one the office changed since stays for the next run.
qint64 escrevePorChave(ConexaoNuvem& c, const IdentidadeDaTabela& id, Escrita& e, const LinhasLidas& lidas) {
    const std::vector<qsizetype> pos = posicoes(lidas, id.chave());
    for (size_t i = 0; i < pos.size(); ++i)
        if (pos[i] < 0)
            throw ErroBanco(
                QStringLiteral("as linhas de %1 não podem ser gravadas: a coluna '%2' da chave não foi lida")
                    .arg(QString::fromUtf8(id.nome()), QString::fromUtf8(id.chave()[i])));
    QJsonArray linhas;
    for (const auto& l : lidas.linhas) {
        QJsonObject o;
        for (qsizetype i = 0; i < lidas.colunas.size(); ++i) {
            const Valor& v = l[size_t(i)];
            o.insert(lidas.colunas[i], v.isNull() ? QJsonValue() : QJsonValue(QString::fromUtf8(v)));
        }
        linhas.append(o);
    }
    QStringList resto;
    for (const QString& col : lidas.colunas)
        if (std::find(id.chave().begin(), id.chave().end(), col.toUtf8()) == id.chave().end())
            resto << col;
    const QByteArray iguais = resto.isEmpty() ? QByteArray()
                                              : " AND ROW(" + sql::lista(resto, "t") + ") IS NOT DISTINCT FROM ROW(" +
                                                    sql::lista(resto, "v") + ")";
    const QByteArray marca = e.todos.adiciona(QJsonDocument(linhas).toJson(QJsonDocument::Compact));
    const ResultadoPg r =
        c.executa(e.inicio + e.onde + " AND EXISTS (SELECT 1 FROM jsonb_populate_recordset(NULL::" + id.nome() + ", " +
                      marca + ") v WHERE (" + id.colunas("t") + ") = (" + id.colunas("v") + ")" + iguais + ")",
                  e.todos.valores(), Efeito::Escrita);
    return QByteArray(PQcmdTuples(r.get())).toLongLong();
}

// By position: a position holds only in the transaction that read it, so read again, lock, pair
// by value, and write, all in one transaction.
qint64 escrevePorPosicao(ConexaoNuvem& c, const IdentidadeDaTabela& id, Escrita& e, const LinhasLidas& lidas) {
    std::optional<TransacaoNuvem> tx;
    if (!c.emTransacao())
        tx.emplace(c);
    const QByteArray lidasAgora = lidas.colunas.isEmpty() ? QByteArray() : ", " + sql::lista(lidas.colunas, "t");
    const ResultadoPg atuais =
        c.executa("SELECT t.tableoid, t.ctid" + lidasAgora + " FROM " + id.nome() + " t" + e.onde + " FOR UPDATE",
                  e.daCondicao, Efeito::Leitura);
    // Each row read earlier takes one row now holding the same values; a row twice in `lidas`
    // takes two, and a row that came since stays.
    std::multimap<std::vector<Valor>, int> porValor;
    const int ncols = int(lidas.colunas.size());
    for (int i = 0; i < PQntuples(atuais.get()); ++i) {
        std::vector<Valor> v;
        for (int k = 0; k < ncols; ++k)
            v.push_back(valorDe(atuais.get(), i, k + 2));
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
    if (posicoes.isEmpty()) {
        if (tx)
            tx->confirma();
        return 0;
    }
    const QByteArray oids = e.todos.adiciona(valores::literalDeArray(tabelas));
    const QByteArray tids = e.todos.adiciona(valores::literalDeArray(posicoes));
    const QByteArray escrita = e.inicio + e.onde + " AND t.ctid = ANY (" + tids +
                               "::tid[]) AND (t.tableoid, t.ctid) IN (SELECT * FROM unnest(" + oids + "::oid[], " +
                               tids + "::tid[]))";
    // The rows stay locked only for this one exchange when the transaction is ours.
    const ResultadoPg r =
        tx ? tx->confirmaCom(escrita, e.todos.valores()) : c.executa(escrita, e.todos.valores(), Efeito::Escrita);
    return QByteArray(PQcmdTuples(r.get())).toLongLong();
}

} // namespace

qint64 escreveLidas(ConexaoNuvem& c, const IdentidadeDaTabela& id, const Valor& cnpj, const QByteArray& condicao,
                    const std::vector<Valor>& params, const QByteArray& set, const std::vector<Valor>& paramsSet,
                    const LinhasLidas& lidas) {
    if (lidas.linhas.empty())
        return 0;
    Escrita e = escritaDe(id, cnpj, condicao, params, set, paramsSet);
    return id.porPosicao() ? escrevePorPosicao(c, id, e, lidas) : escrevePorChave(c, id, e, lidas);
}

} // namespace rp
