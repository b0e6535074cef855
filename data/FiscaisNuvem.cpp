#include "FiscaisNuvem.h"

#include "Sql.h"

namespace rp {

namespace {

const Valor kNao = "N";
const Valor kSim = "S";

// The named columns, first in every row read, in this order.
enum ColunaFiscal : int { ColCnpj, ColCodGrupo, ColCodProduto, ColCodSitTrib, ColNcm, ColRecebido };
const char* const kColunasFiscais[] = {"cnpj", "codgrupo", "codproduto", "codsittrib", "ncm", "recebido"};

} // namespace

FiscaisNuvem::FiscaisNuvem(ConexaoNuvem& conexao, QString tabela, const QString& cnpj)
    : conexao_(conexao), tabela_(std::move(tabela)), cnpj_(cnpj.toUtf8()) {
    if (cnpj_.isNull())
        cnpj_ = "";
}

QStringList FiscaisNuvem::colunasLidas(const IdentidadeDaTabela& id) {
    QStringList colunas;
    for (const char* c : kColunasFiscais)
        colunas << QLatin1String(c);
    return id.comChave(colunas);
}

std::vector<LinhaFiscal> FiscaisNuvem::pendentes() {
    const IdentidadeDaTabela& id = id_.emplace(IdentidadeDaTabela::de(conexao_, tabela_));
    colunas_ = colunasLidas(id);
    sql::Parametros p;
    const QByteArray onde = sql::igualdades({{"cnpj", cnpj_}, {"recebido", kNao}}, p);
    const QByteArray ordem = sql::coluna("codproduto") + ", " + id.colunas({});
    const ResultadoPg r = conexao_.executa("SELECT " + sql::lista(colunas_) + " FROM " + id.nome() + " WHERE " + onde +
                                               " ORDER BY " + ordem,
                                           p.valores(), Efeito::Leitura);
    auto valor = [&](int i, int c) { return valorDe(r.get(), i, c); };
    auto texto = [&](int i, int c) { return valores::comoTexto(kindDoTipo(PQftype(r.get(), c)), valor(i, c)); };
    std::vector<LinhaFiscal> linhas;
    linhas.reserve(size_t(PQntuples(r.get())));
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        LinhaFiscal l{texto(i, ColCodGrupo), texto(i, ColCodProduto), texto(i, ColCodSitTrib), texto(i, ColNcm), {}};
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
    const QByteArray pendente = sql::igualdades({{"recebido", kNao}}, p, "t");
    const QByteArray recebida = sql::atribuicoes({{"recebido", kSim}}, p);
    escreveLidas(conexao_, *id_, cnpj_, pendente, {kNao}, recebida, {kSim}, lidas);
}

} // namespace rp
