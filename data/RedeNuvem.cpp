/*
 * Answers the office's questions about its shops with read-only statements over the one connection
 * the object was given. The methods keep no state between calls, and each turns its PostgreSQL
 * result row by row into plain structs or a map. The control table gives the list of stores, which
 * nomes can then label from the customer register. The status table is optional, so temEstado is
 * the question to ask before estados, whose SELECT the server refuses when the table is missing.
 */
#include "RedeNuvem.h"

#include "CatalogoNuvem.h"
#include "Esquema.h"
#include "Nuvem.h"
#include "Sql.h"

namespace rp {

// Walks the stores by asking for the smallest cnpj above the last one found. With stores A and B
// the recursion yields A, B and then NULL, since the scalar subquery is NULL when nothing is
// greater; the two IS NOT NULL tests on l.cnpj stop the walk there and drop that row. The LEFT
// JOIN keeps a store without dated rows. The tests on data and hora matter because a descending
// sort puts nulls first, so an undated row would otherwise win.
std::vector<UltimoControle> RedeNuvem::ultimosControles() {
    // A loose index scan: PostgreSQL has no skip scan of its own, and a DISTINCT ON or GROUP BY
    // would read all of the table's rows (a hundred million after two years of a thousand shops).
    const ResultadoPg r =
        c_.executa("WITH RECURSIVE lojas(cnpj) AS ("
                   " (SELECT c.cnpj FROM loja_ctrlatualizacao c WHERE c.cnpj IS NOT NULL ORDER BY c.cnpj LIMIT 1)"
                   " UNION ALL"
                   " SELECT (SELECT c.cnpj FROM loja_ctrlatualizacao c WHERE c.cnpj > l.cnpj ORDER BY c.cnpj LIMIT 1)"
                   " FROM lojas l WHERE l.cnpj IS NOT NULL)"
                   " SELECT l.cnpj, u.data, u.hora FROM lojas l"
                   " LEFT JOIN LATERAL (SELECT c.data, c.hora FROM loja_ctrlatualizacao c"
                   "  WHERE c.cnpj = l.cnpj AND c.data IS NOT NULL AND c.hora IS NOT NULL"
                   "  ORDER BY c.data DESC, c.hora DESC LIMIT 1) u ON true"
                   " WHERE l.cnpj IS NOT NULL ORDER BY l.cnpj",
                   {}, Efeito::Leitura);
    std::vector<UltimoControle> v;
    for (int i = 0; i < PQntuples(r.get()); ++i)
        v.push_back({QString::fromUtf8(valorDe(r.get(), i, 0)), valorDe(r.get(), i, 1), valorDe(r.get(), i, 2)});
    return v;
}

// A missing table makes to_regclass NULL, which matches no index and so answers false.
bool RedeNuvem::temIndiceDoControle() {
    const esquema::TabelaDaNuvem& controle = esquema::daNuvem(u"loja_ctrlatualizacao");
    // indkey counts from 0 and lists columns in index order, so (cnpj, data, hora, x) passes and
    // (data, cnpj, hora) does not. A partial index is ruled out by indpred, and indnkeyatts leaves
    // out columns that are merely INCLUDEd.
    const ResultadoPg r = c_.executa(
        "SELECT count(*) FROM pg_index i WHERE i.indrelid = to_regclass($1) AND i.indisvalid"
        " AND i.indpred IS NULL AND i.indnkeyatts >= 3"
        " AND i.indkey[0] = (SELECT a.attnum FROM pg_attribute a WHERE a.attrelid = i.indrelid AND a.attname = $2)"
        " AND i.indkey[1] = (SELECT a.attnum FROM pg_attribute a WHERE a.attrelid = i.indrelid AND a.attname = $3)"
        " AND i.indkey[2] = (SELECT a.attnum FROM pg_attribute a WHERE a.attrelid = i.indrelid AND a.attname = $4)",
        {controle.base.toUtf8(), controle.coluna(u"cnpj"), controle.coluna(u"data"), controle.coluna(u"hora")},
        Efeito::Leitura);
    return PQntuples(r.get()) == 1 && QByteArray(PQgetvalue(r.get(), 0, 0)).toInt() > 0;
}

// The map is keyed by the code as the register writes it; a CNPJ without a row or with a blank
// name has no entry.
std::map<QString, QString> RedeNuvem::nomes(const QStringList& cnpjs) {
    std::map<QString, QString> v;
    // nome is the register's optional column, looked for rather than listed.
    const esquema::TabelaDaNuvem& clientes = esquema::daNuvem(u"crm_cadclientes");
    const QByteArray cpfcnpj = clientes.coluna(u"cpfcnpj");
    const auto colunas = CatalogoNuvem(c_).colunas(clientes.base);
    if (cnpjs.isEmpty() || !colunas || !colunas->count(QStringLiteral("nome")) ||
        !colunas->count(QString::fromUtf8(cpfcnpj)))
        return v;
    sql::Parametros p;
    // The whole list travels as one array parameter, so the statement text is the same for two
    // CNPJs or a thousand.
    const QByteArray lista = p.adiciona(valores::literalDeArray(cnpjs));
    const ResultadoPg r = c_.executa("SELECT " + sql::lista(std::vector<QByteArray>{cpfcnpj, "nome"}) + " FROM " +
                                         valores::identificador(clientes.base) + " WHERE " + sql::coluna(cpfcnpj) +
                                         " = any(" + lista + ")",
                                     p.valores(), Efeito::Leitura);
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        const QString nome = QString::fromUtf8(valorDe(r.get(), i, 1)).trimmed();
        // Blank names are skipped before emplace, so they do not take the place of a filled one in
        // another row of the same CNPJ.
        if (!nome.isEmpty())
            v.emplace(QString::fromUtf8(valorDe(r.get(), i, 0)), nome); // the first of two
    }
    return v;
}

bool RedeNuvem::temEstado() {
    const ResultadoPg r = c_.executa("SELECT to_regclass($1) IS NOT NULL", {kTabelaDeEstado.toUtf8()}, Efeito::Leitura);
    return PQntuples(r.get()) == 1 && QByteArray(PQgetvalue(r.get(), 0, 0)) == "t";
}

// Without the table to_regclass is NULL and so is each privilege test; the result is then not "t"
// and the answer is false, with no error.
bool RedeNuvem::podeGravarEstado() {
    const ResultadoPg r = c_.executa("SELECT has_table_privilege(to_regclass($1), 'INSERT')"
                                     " AND has_table_privilege(to_regclass($1), 'UPDATE')"
                                     " AND has_table_privilege(to_regclass($1), 'SELECT')",
                                     {kTabelaDeEstado.toUtf8()}, Efeito::Leitura);
    return PQntuples(r.get()) == 1 && QByteArray(PQgetvalue(r.get(), 0, 0)) == "t";
}

// The table name is written out here, so a change to kTabelaDeEstado has to be repeated in this
// SELECT. The numbers below are positions in its column list.
std::vector<EstadoDaLoja> RedeNuvem::estados() {
    const ResultadoPg r =
        c_.executa("SELECT cnpj, ambiente, inicio, fim, resultado, retidas, arquivo, bytes, arquivo_no_host, versao"
                   " FROM reposicao_estado",
                   {}, Efeito::Leitura);
    std::vector<EstadoDaLoja> v;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        const auto texto = [&](int c) { return QString::fromUtf8(valorDe(r.get(), i, c)); };
        EstadoDaLoja e;
        e.cnpj = texto(0);
        e.ambiente = texto(1);
        e.inicio = valorDe(r.get(), i, 2);
        e.fim = valorDe(r.get(), i, 3);
        e.resultado = texto(4);
        e.retidas = texto(5).toLongLong();
        e.arquivo = texto(6);
        // A NULL size becomes -1, keeping "not known" apart from a file of 0 bytes; toLongLong
        // alone would give 0 for both.
        e.bytes = valorDe(r.get(), i, 7).isNull() ? -1 : texto(7).toLongLong();
        e.arquivoNoHost = valorDe(r.get(), i, 8);
        e.versao = texto(9);
        v.push_back(std::move(e));
    }
    return v;
}

} // namespace rp
