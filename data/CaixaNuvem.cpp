#include "CaixaNuvem.h"

#include "Sql.h"

#include <stdexcept>

namespace rp {

namespace {

const QString kEntradas = QStringLiteral("loja_tabelaentsai");

// The columns of a cloud entry, in the order the description lists them and the entry is copied.
const esquema::TabelaDaNuvem& entradas() {
    return esquema::daNuvem(kEntradas);
}
const std::vector<QByteArray>& colunas() {
    static const std::vector<QByteArray> c = entradas().nomesDasColunas();
    return c;
}
// The two columns an entry is told apart by.
struct Chave {
    size_t numero = entradas().posicao(u"numerolanc");
    size_t cnpj = entradas().posicao(u"cnpj");
};
const Chave& chave() {
    static const Chave c;
    return c;
}

// The entry's text for each listed column.
QString texto(const EntradaDeCaixa& e, const QByteArray& coluna, const Valor& cnpj) {
    if (coluna == "numerolanc")
        return e.numeroTexto;
    if (coluna == "cnpj")
        return QString::fromUtf8(cnpj);
    if (coluna == "data")
        return e.data;
    if (coluna == "descricao")
        return e.descricao;
    if (coluna == "valor")
        return e.valor;
    if (coluna == "sinal")
        return e.sinal;
    throw std::logic_error("cash entry column without a value: " + coluna.toStdString());
}

} // namespace

CaixaNuvem::CaixaNuvem(ConexaoNuvem& conexao, const RegistroDaLoja& loja)
    : conexao_(conexao), nome_(loja.Tabela(kEntradas)), tabela_(valores::identificador(nome_)),
      cnpj_(loja.CnpjPara(kEntradas).toUtf8()) {
    if (cnpj_.isNull())
        cnpj_ = "";
}

Valor CaixaNuvem::comparavel(size_t coluna, const Valor& v) const {
    return valorComparavel(tipos_[coluna], v);
}

void CaixaNuvem::leEntradas(const std::vector<qint64>& numeros) {
    // Only the store's entries that could match, never its whole history. The untyped array
    // takes the column's own type, integer or text, so the index serves either cloud.
    sql::Parametros p;
    const QByteArray loja = sql::igualdades({{colunas()[chave().cnpj], cnpj_}}, p);
    const QByteArray doLote =
        sql::coluna(colunas()[chave().numero]) + " = any(" + p.adiciona(valores::literalDeArray(numeros)) + ")";
    const ResultadoPg r =
        conexao_.executa("SELECT " + sql::lista(colunas()) + " FROM " + tabela_ + " WHERE " + loja + " AND " + doLote,
                         p.valores(), Efeito::Leitura);
    tipos_.clear();
    for (size_t c = 0; c < colunas().size(); ++c)
        tipos_.push_back(kindDoTipo(PQftype(r.get(), int(c))));
    entradas_.clear();
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        auto valor = [&](int c) { return valorDe(r.get(), i, c); };
        const Valor numero = comparavel(chave().numero, valor(chave().numero));
        const Valor cnpj = comparavel(chave().cnpj, valor(chave().cnpj));
        if (!numero.isNull() && !cnpj.isNull())
            entradas_.emplace(numero, cnpj);
    }
}

bool CaixaNuvem::tem(qint64 numero) const {
    return entradas_.count({comparavel(chave().numero, valores::deInteiro(numero)), comparavel(chave().cnpj, cnpj_)}) >
           0;
}

void CaixaNuvem::copia(const EntradaDeCaixa& entrada) {
    std::vector<sql::Coluna> linha;
    for (size_t c = 0; c < colunas().size(); ++c) {
        const QString t = texto(entrada, colunas()[c], cnpj_);
        linha.push_back({colunas()[c], sql::valorParaColuna(tipos_[c], t, colunas()[c], nome_)});
    }
    sql::Parametros p;
    conexao_.executa(sql::insercao(tabela_, linha, p), p.valores(), Efeito::Escrita);
    // A later entry of the same number in this pass finds this one, as it would in the cloud.
    const Valor numero = comparavel(chave().numero, linha[chave().numero].valor);
    const Valor cnpj = comparavel(chave().cnpj, linha[chave().cnpj].valor);
    if (!numero.isNull() && !cnpj.isNull())
        entradas_.emplace(numero, cnpj);
}

} // namespace rp
