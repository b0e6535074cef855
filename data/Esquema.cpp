/*
 * Holds the fixed lists of cloud and shop tables with their columns, and answers look-ups on them
 * by table, by column and by the form of the CNPJ. Both lists are static locals built at the first
 * call and handed out as const, so references into them stay good until exit. A look-up walks its
 * list and throws std::logic_error for a name that is not there, so a misspelt name fails at the
 * call instead of reaching a statement. Cloud names must match exactly, shop names in any case.
 */
#include "Esquema.h"

#include <stdexcept>

namespace rp::esquema {

namespace {

// Reads each literal as Latin-1, one character per byte, so the names should stay plain ASCII: an
// accented letter stored as UTF-8 would become two characters.
QStringList nomes(std::initializer_list<const char*> lista) {
    QStringList out;
    for (const char* n : lista)
        out << QLatin1String(n);
    return out;
}

// The product-change tables share one set of columns.
QStringList colunasDeTransferencia() {
    // A column added in the middle moves the positions that posicao gives for the later ones, in
    // both tables that use this list.
    return nomes({"cnpj", "quantidade", "tipo", "codgrupo", "codproduto", "descricao", "unidade", "codsittrib", "ncm",
                  "cor", "tamanho", "codbarras", "precoatacado", "precovarejo", "fabricacao", "permitedesc"});
}

} // namespace

const std::vector<TabelaDaNuvem>& tabelasDaNuvem() {
    // The product changes, cash entries and fiscal codes carry the store's CNPJ as its record
    // holds it, the products, sales and control records its digits alone; the customer register
    // is matched with the CNPJ as the record holds it.
    constexpr auto gravado = FormaDoCnpj::ComoGravado;
    constexpr auto normal = FormaDoCnpj::Normalizado;
    // The last value of each entry is what formaDoCnpj returns for that table; std::nullopt stands
    // where the columns include no cnpj, and formaDoCnpj then throws.
    static const std::vector<TabelaDaNuvem> tabelas = {
        {QStringLiteral("loja_transfprodloja"), true, true, true, colunasDeTransferencia(), gravado},
        {QStringLiteral("loja_transfprodnovoloja"), true, true, true, colunasDeTransferencia(), gravado},
        {QStringLiteral("loja_cadprodutos"), true, true, true,
         nomes({"cnpj", "codgrupo", "codproduto", "descricao", "codbarras", "unidade", "cor", "tamanho", "qtdeminima",
                "qtdeatual", "valorbrutounit", "precoatacado", "precovarejo", "precocompra", "solicitado",
                "dtsolicitacao", "fabricacao", "permitedesc"}),
         normal},
        {QStringLiteral("loja_cadprodutostabtamanholoja"), true, true, true, nomes({"cnpj", "codgrupo", "codproduto"}),
         normal},
        {QStringLiteral("loja_vendas"), true, true, true,
         nomes({"cnpj", "numerovenda", "dataemissao", "horasaida", "totalgeral", "vendedor", "desconto", "situacao",
                "motivo", "qtdeitens", "recebido"}),
         normal},
        {QStringLiteral("loja_vendasitens"), true, true, true,
         nomes({"cnpj", "numerovenda", "numerolanc", "codgrupo", "codproduto", "descricao", "unidade", "quantidade",
                "valorunititem", "valortotalitem"}),
         normal},
        {QStringLiteral("loja_vendaspagto"), true, true, true,
         nomes({"cnpj", "numerovenda", "formapagto", "parcelas", "codoperadora", "parcelascartao", "qtdediascredito",
                "numerocv"}),
         normal},
        {QStringLiteral("loja_vendasdigenc"), true, true, true, nomes({"cnpj", "numerovenda", "detalhesenc"}), normal},
        {QStringLiteral("loja_tabelaentsai"), true, true, true,
         nomes({"numerolanc", "cnpj", "data", "descricao", "valor", "sinal"}), gravado},
        {QStringLiteral("loja_cadprodutosfiscal"), true, true, true,
         nomes({"cnpj", "codgrupo", "codproduto", "codsittrib", "ncm", "recebido"}), gravado},
        {QStringLiteral("loja_ctrlatualizacao"), false, true, false, nomes({"cnpj", "data", "hora"}), normal},
        {QStringLiteral("crm_cadclientes"), false, false, false, nomes({"cpfcnpj", "codcliente"}), gravado},
        {QStringLiteral("crm_cadclientesapp"), false, false, false, nomes({"codcliente", "utilizabkp", "caminhobkp"}),
         std::nullopt},
    };
    return tabelas;
}

// The spelling and case written here are what campo hands back, whatever case the caller used.
const std::vector<TabelaDaLoja>& tabelasDaLoja() {
    static const std::vector<TabelaDaLoja> tabelas = {
        // In the order of RegistroDaLoja's fields, which CadastroLoja fills from them.
        {QStringLiteral("CadLojas"), false,
         nomes({"CNPJ", "DiretorioFTP", "NomeFantasia", "RazaoSocial", "ModeloSat"})},
        {QStringLiteral("CadProdutos"), true,
         nomes({"CodGrupo",   "CodProduto",    "Descricao",     "Unidade",   "SitTrib",        "NCM",
                "CFOP",       "Cor",           "Tamanho",       "CodBarras", "PrecoAtacado",   "PrecoVarejo",
                "Fabricacao", "PermiteDesc",   "QtdeMinima",    "QtdeAtual", "ValorBrutoUnit", "PrecoCompra",
                "Solicitado", "DtSolicitacao", "AtualizarNuvem"})},
        {QStringLiteral("Vendas"), true,
         nomes({"NumeroVenda", "DataEmissao", "HoraSaida", "TotalGeral", "Vendedor", "TotalDesc", "VendaCancelada",
                "Situacao", "Motivo", "qtdeitens", "Transmitido"})},
        {QStringLiteral("VendasItens"), true,
         nomes({"NumeroVenda", "NumeroLanc", "CodGrupo", "CodProduto", "Descricao", "Unidade", "Quantidade",
                "ValorUnitItem", "ValorTotalItem", "SitTrib", "NCM", "CFOP"})},
        {QStringLiteral("VendasPagto"), true,
         nomes({"NumeroVenda", "FormaPagto", "Parcelas", "CodOperadora", "ParcelasCartao", "QtdeDiasCredito",
                "NumeroCV"})},
        {QStringLiteral("VendasDigEnc"), true, nomes({"NumeroVenda", "DetalhesEnc"})},
        {QStringLiteral("TabelaEntSai"), true, nomes({"NumeroLanc", "Data", "Descricao", "Valor", "Sinal", "enviado"})},
    };
    return tabelas;
}

QString TabelaDaNuvem::nome(bool producao) const {
    // With gemea set, a base of loja_vendas gives loja_vendas in production and loja_vendas_tmp
    // otherwise; without it both give the base.
    return gemea && !producao ? base + QStringLiteral("_tmp") : base;
}

// Zero-based place of the column in the list: in loja_ctrlatualizacao, "cnpj" gives 0 and "hora"
// gives 2. The comparison is case-sensitive.
size_t TabelaDaNuvem::posicao(QStringView nome) const {
    const qsizetype i = colunas.indexOf(nome);
    // indexOf answers -1 for an absent name, which the cast to size_t below would turn into a huge
    // index.
    if (i < 0)
        throw std::logic_error("column not listed: " + base.toStdString() + "." + nome.toString().toStdString());
    return size_t(i);
}

// Goes through posicao so that an unlisted name throws; otherwise the result is the same name in
// UTF-8.
QByteArray TabelaDaNuvem::coluna(QStringView nome) const {
    return colunas[qsizetype(posicao(nome))].toUtf8();
}

// Keeps the order of colunas, so an index from posicao also fits this vector.
std::vector<QByteArray> TabelaDaNuvem::nomesDasColunas() const {
    std::vector<QByteArray> out;
    out.reserve(size_t(colunas.size()));
    for (const QString& c : colunas)
        out.push_back(c.toUtf8());
    return out;
}

// On CadLojas, "cnpj" returns "CNPJ". The reference points into this object's own list and lasts
// no longer than the object.
const QString& TabelaDaLoja::campo(QStringView n) const {
    for (const QString& c : campos)
        if (c.compare(n, Qt::CaseInsensitive) == 0)
            return c;
    throw std::logic_error("field not listed: " + nome.toStdString() + "." + n.toString().toStdString());
}

// Expects the base name: one that already carries the _tmp suffix is not in the list and throws.
const TabelaDaNuvem& daNuvem(QStringView base) {
    for (const TabelaDaNuvem& t : tabelasDaNuvem())
        if (t.base == base)
            return t;
    throw std::logic_error("table not listed: " + base.toString().toStdString());
}

const TabelaDaLoja& daLoja(QStringView nome) {
    for (const TabelaDaLoja& t : tabelasDaLoja())
        if (t.nome.compare(nome, Qt::CaseInsensitive) == 0)
            return t;
    throw std::logic_error("shop table not listed: " + nome.toString().toStdString());
}

// Throws in two cases: from daNuvem when the table is not listed, and here when it is listed
// without a form. For example, loja_vendas gives Normalizado and loja_tabelaentsai gives
// ComoGravado.
FormaDoCnpj formaDoCnpj(QStringView base) {
    const TabelaDaNuvem& t = daNuvem(base);
    if (!t.cnpj)
        throw std::logic_error("table not kept by store: " + base.toString().toStdString());
    return *t.cnpj;
}

// For uses of the CNPJ that are not tied to a listed table's entry. A value without a case of its
// own also leaves the switch and gets Normalizado, so a new use that needs the recorded form must
// be added to the first group.
FormaDoCnpj formaDoCnpj(UsoDoCnpj uso) {
    switch (uso) {
    case UsoDoCnpj::ListaPermitida:
    case UsoDoCnpj::ProdutoNovoDaAlteracao:
        return FormaDoCnpj::ComoGravado;
    case UsoDoCnpj::PastaNoFtp:
    case UsoDoCnpj::Estado:
        break;
    }
    return FormaDoCnpj::Normalizado;
}

} // namespace rp::esquema
