#include "FiscaisNuvem.h"

#include "Sql.h"

namespace rp {

namespace {

const Valor kNao = "N";
const Valor kSim = "S";

const QString kFiscais = QStringLiteral("loja_cadprodutosfiscal");

// The listed columns come first in every row read, in the description's order.
const esquema::TabelaDaNuvem& fiscais() {
    return esquema::daNuvem(kFiscais);
}
int posicao(QStringView coluna) {
    return int(fiscais().posicao(coluna));
}

} // namespace

FiscaisNuvem::FiscaisNuvem(ConexaoNuvem& conexao, const RegistroDaLoja& loja)
    : conexao_(conexao), tabela_(loja.Tabela(kFiscais)), cnpj_(loja.CnpjPara(kFiscais).toUtf8()) {
    if (cnpj_.isNull())
        cnpj_ = "";
}

QStringList FiscaisNuvem::colunasLidas(const IdentidadeDaTabela& id) {
    return id.comChave(fiscais().colunas);
}

std::vector<LinhaFiscal> FiscaisNuvem::pendentes() {
    const IdentidadeDaTabela& id = id_.emplace(IdentidadeDaTabela::de(conexao_, tabela_));
    colunas_ = colunasLidas(id);
    sql::Parametros p;
    const esquema::TabelaDaNuvem& t = fiscais();
    const QByteArray onde = sql::igualdades({{t.coluna(u"cnpj"), cnpj_}, {t.coluna(u"recebido"), kNao}}, p);
    const QByteArray ordem = sql::coluna(t.coluna(u"codproduto")) + ", " + id.colunas({});
    const ResultadoPg r = conexao_.executa("SELECT " + sql::lista(colunas_) + " FROM " + id.nome() + " WHERE " + onde +
                                               " ORDER BY " + ordem,
                                           p.valores(), Efeito::Leitura);
    auto valor = [&](int i, int c) { return valorDe(r.get(), i, c); };
    auto texto = [&](int i, int c) { return valores::comoTexto(kindDoTipo(PQftype(r.get(), c)), valor(i, c)); };
    std::vector<LinhaFiscal> linhas;
    linhas.reserve(size_t(PQntuples(r.get())));
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        LinhaFiscal l{texto(i, posicao(u"codgrupo")),
                      texto(i, posicao(u"codproduto")),
                      texto(i, posicao(u"codsittrib")),
                      texto(i, posicao(u"ncm")),
                      {}};
        for (int c = 0; c < int(colunas_.size()); ++c)
            l.lida.push_back(valor(i, c));
        linhas.push_back(std::move(l));
    }
    return linhas;
}

void FiscaisNuvem::marcaRecebidas(const std::vector<LinhaFiscal>& linhas) {
    LinhasLidas lidas{colunas_, {}};
    lidas.linhas.reserve(linhas.size());
    for (const LinhaFiscal& l : linhas)
        lidas.linhas.push_back(l.lida);
    // $1 is the cnpj, given apart.
    sql::Parametros p({cnpj_});
    const QByteArray recebido = fiscais().coluna(u"recebido");
    const QByteArray pendente = sql::igualdades({{recebido, kNao}}, p, "t");
    const QByteArray recebida = sql::atribuicoes({{recebido, kSim}}, p);
    escreveLidas(conexao_, *id_, cnpj_, pendente, {kNao}, recebida, {kSim}, lidas);
}

} // namespace rp
