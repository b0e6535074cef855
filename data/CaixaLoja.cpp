#include "CaixaLoja.h"

#include "Esquema.h"
#include "Sql.h"

namespace rp {

namespace {

const QString kTabela = QStringLiteral("TabelaEntSai");

// The fields of an entry, in the order they are read.
enum CampoDaEntrada : int { CampoNumeroLanc, CampoData, CampoDescricao, CampoValor, CampoSinal };

QByteArray campo(QStringView nome) {
    return valores::identificador(esquema::daLoja(kTabela).campo(nome));
}

} // namespace

std::vector<EntradaDeCaixa> CaixaLoja::naoEnviadas() {
    sqlite::Comando q(conexao_.banco(kTabela), "SELECT " + campo(u"NumeroLanc") + ", " + campo(u"Data") + ", " +
                                                   campo(u"Descricao") + ", " + campo(u"Valor") + ", " +
                                                   campo(u"Sinal") + " FROM " + valores::identificador(kTabela) +
                                                   " WHERE " + campo(u"enviado") + " = $1");
    q.texto(1, kMarcaPendente);
    std::vector<EntradaDeCaixa> entradas;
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
