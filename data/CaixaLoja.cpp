/*
 * Lists the shop's cash entries still marked as pending and marks them once sent. The numeric
 * `numero` of each entry read is what marcaEnviadas() takes back to find its row.
 */
#include "CaixaLoja.h"

namespace rp {

namespace {

const QString kTabela = QStringLiteral("TabelaEntSai");

// The fields of an entry, in the order they are read.
enum CampoDaEntrada : int { CampoNumeroLanc, CampoData, CampoDescricao, CampoValor, CampoSinal };

} // namespace

std::vector<EntradaDeCaixa> CaixaLoja::naoEnviadas() {
    // This column list must keep the order of CampoDaEntrada, because rows are read by those
    // positions: Valor is column 3.
    sqlite::Comando q(conexao_.banco(kTabela),
                      "SELECT " + colunasDaLoja(kTabela, {u"NumeroLanc", u"Data", u"Descricao", u"Valor", u"Sinal"}) +
                          " FROM " + valores::identificador(kTabela) + " WHERE " + colunaDaLoja(kTabela, u"enviado") +
                          " = $1");
    q.texto(1, kMarcaPendente);
    std::vector<EntradaDeCaixa> entradas;
    // NumeroLanc is read twice, as a number to find the row by and as the text the table holds.
    while (q.proxima())
        entradas.push_back({inteiroDaLoja(q, CampoNumeroLanc, kTabela), textoDaLoja(q, CampoNumeroLanc),
                            textoDaLoja(q, CampoData), textoDaLoja(q, CampoDescricao), textoDaLoja(q, CampoValor),
                            textoDaLoja(q, CampoSinal)});
    return entradas;
}

void CaixaLoja::marcaEnviadas(const std::vector<qint64>& numeros) {
    marcaFeitas(conexao_, kTabela, u"NumeroLanc", u"enviado", numeros);
}

} // namespace rp
