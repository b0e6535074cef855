/*
 * Lists the cash entries whose enviado is "N" and, once the caller has dealt with them, turns
 * those it names to "S"; the numbers from the first query are the key of the second.
 */
#include "CaixaLoja.h"

namespace rp {

namespace {

const QString kTabela = QStringLiteral("TabelaEntSai");
const QString kNao = QStringLiteral("N");
const QString kSim = QStringLiteral("S");

} // namespace

std::vector<EntradaDeCaixa> CaixaLoja::naoEnviadas() {
    ConsultaLocal q(kTabela, &conexao_);
    defineComando(q, {"SELECT *", "FROM TabelaEntSai", "WHERE", "enviado = :Par0"});
    q.Param(0).SetAsString(kNao);
    q.Open();
    std::vector<EntradaDeCaixa> entradas;
    entradas.reserve(size_t(q.RecordCount()));
    for (q.First(); !q.Eof(); q.Next()) {
        auto texto = [&](const char* c) { return q.FieldByName(QLatin1String(c)).AsString(); };
        entradas.push_back({q.FieldByName(QStringLiteral("NumeroLanc")).AsInteger(), texto("NumeroLanc"), texto("Data"),
                            texto("Descricao"), texto("Valor"), texto("Sinal")});
    }
    return entradas;
}

// The updates share one transaction: an error in the loop leaves before the commit, so no entry is
// marked alone.
void CaixaLoja::marcaEnviadas(const std::vector<qint64>& numeros) {
    TransacaoLocal tx(conexao_, kTabela);
    ConsultaLocal q(kTabela, &conexao_);
    defineComando(q,
                  {"UPDATE tabelaentsai", "SET enviado = :Par0", "WHERE", "NumeroLanc = :Par1 and", "enviado = :Par2"});
    for (qint64 n : numeros) {
        q.Param(0).SetAsString(kSim);
        q.Param(1).SetAsInteger(n);
        // A number listed twice, or marked meanwhile, matches no row the second time.
        q.Param(2).SetAsString(kNao);
        q.ExecSQL();
    }
    tx.commit();
}

} // namespace rp
