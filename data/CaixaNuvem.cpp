#include "CaixaNuvem.h"

#include "Sql.h"

namespace rp {

namespace {

// The columns of a cloud entry, in the order the entry is copied.
enum ColunaDaEntrada : size_t { ColNumeroLanc, ColCnpj, ColData, ColDescricao, ColValor, ColSinal };
const std::vector<QByteArray> kColunas = {"numerolanc", "cnpj", "data", "descricao", "valor", "sinal"};

} // namespace

CaixaNuvem::CaixaNuvem(ConexaoNuvem& conexao, const QString& tabela, const QString& cnpj)
    : conexao_(conexao), nome_(tabela), tabela_(valores::identificador(tabela)), cnpj_(cnpj.toUtf8()) {
    if (cnpj_.isNull())
        cnpj_ = "";
}

Valor CaixaNuvem::comparavel(size_t coluna, const Valor& v) const {
    if (tipos_[coluna] != TipoDeValor::Integer || v.isNull())
        return v;
    const auto n = valores::paraInteiro(v);
    return n ? valores::deInteiro(*n) : Valor();
}

void CaixaNuvem::leEntradas(const std::vector<qint64>& numeros) {
    // Only the store's entries that could match, never its whole history. The untyped array
    // takes the column's own type, integer or text, so the index serves either cloud.
    sql::Parametros p;
    const QByteArray loja = sql::igualdades({{"cnpj", cnpj_}}, p);
    const QByteArray doLote =
        sql::coluna("numerolanc") + " = any(" + p.adiciona(valores::literalDeArray(numeros)) + ")";
    const ResultadoPg r =
        conexao_.executa("SELECT " + sql::lista(kColunas) + " FROM " + tabela_ + " WHERE " + loja + " AND " + doLote,
                         p.valores(), Efeito::Leitura);
    tipos_.clear();
    for (size_t c = 0; c < kColunas.size(); ++c)
        tipos_.push_back(kindDoTipo(PQftype(r.get(), int(c))));
    entradas_.clear();
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        auto valor = [&](int c) { return valorDe(r.get(), i, c); };
        const Valor numero = comparavel(ColNumeroLanc, valor(ColNumeroLanc));
        const Valor cnpj = comparavel(ColCnpj, valor(ColCnpj));
        if (!numero.isNull() && !cnpj.isNull())
            entradas_.emplace(numero, cnpj);
    }
}

bool CaixaNuvem::tem(qint64 numero) const {
    return entradas_.count({comparavel(ColNumeroLanc, valores::deInteiro(numero)), comparavel(ColCnpj, cnpj_)}) > 0;
}

void CaixaNuvem::copia(const EntradaDeCaixa& entrada) {
    const QString textos[] = {
        entrada.numeroTexto, QString::fromUtf8(cnpj_), entrada.data, entrada.descricao, entrada.valor, entrada.sinal};
    std::vector<sql::Coluna> colunas;
    for (size_t c = 0; c < kColunas.size(); ++c) {
        auto v = valores::normaliza(tipos_[c], textos[c]);
        if (!v)
            throw ErroBanco(QStringLiteral("a coluna %1 de %2 não aceita '%3': não é %4")
                                .arg(QString::fromUtf8(kColunas[c]), nome_, textos[c], sql::nomeDoTipo(tipos_[c])));
        colunas.push_back({kColunas[c], *v});
    }
    sql::Parametros p;
    conexao_.executa(sql::insercao(tabela_, colunas, p), p.valores(), Efeito::Escrita);
    // A later entry of the same number in this pass finds this one, as it would in the cloud.
    const Valor numero = comparavel(ColNumeroLanc, colunas[ColNumeroLanc].valor);
    const Valor cnpj = comparavel(ColCnpj, colunas[ColCnpj].valor);
    if (!numero.isNull() && !cnpj.isNull())
        entradas_.emplace(numero, cnpj);
}

} // namespace rp
