#include "Esquema.h"

#include <stdexcept>

namespace rp::esquema {

namespace {

QStringList nomes(std::initializer_list<const char*> lista) {
    QStringList out;
    for (const char* n : lista)
        out << QLatin1String(n);
    return out;
}

// The product-change tables share one set of columns.
QStringList colunasDeTransferencia() {
    return nomes({"cnpj", "quantidade", "tipo", "codgrupo", "codproduto", "descricao", "unidade", "codsittrib", "ncm",
                  "cor", "tamanho", "codbarras", "precoatacado", "precovarejo", "fabricacao", "permitedesc"});
}

} // namespace

const std::vector<TabelaDaNuvem>& tabelasDaNuvem() {
    static const std::vector<TabelaDaNuvem> tabelas = {
        {QStringLiteral("loja_transfprodloja"), true, true, true, colunasDeTransferencia()},
        {QStringLiteral("loja_transfprodnovoloja"), true, true, true, colunasDeTransferencia()},
        {QStringLiteral("loja_cadprodutos"), true, true, true,
         nomes({"cnpj", "codgrupo", "codproduto", "descricao", "codbarras", "unidade", "cor", "tamanho", "qtdeminima",
                "qtdeatual", "valorbrutounit", "precoatacado", "precovarejo", "precocompra", "solicitado",
                "dtsolicitacao", "fabricacao", "permitedesc"})},
        {QStringLiteral("loja_cadprodutostabtamanholoja"), true, true, true, nomes({"cnpj", "codgrupo", "codproduto"})},
        {QStringLiteral("loja_vendas"), true, true, true,
         nomes({"cnpj", "numerovenda", "dataemissao", "horasaida", "totalgeral", "vendedor", "desconto", "situacao",
                "motivo", "qtdeitens", "recebido"})},
        {QStringLiteral("loja_vendasitens"), true, true, true,
         nomes({"cnpj", "numerovenda", "numerolanc", "codgrupo", "codproduto", "descricao", "unidade", "quantidade",
                "valorunititem", "valortotalitem"})},
        {QStringLiteral("loja_vendaspagto"), true, true, true,
         nomes({"cnpj", "numerovenda", "formapagto", "parcelas", "codoperadora", "parcelascartao", "qtdediascredito",
                "numerocv"})},
        {QStringLiteral("loja_vendasdigenc"), true, true, true, nomes({"cnpj", "numerovenda", "detalhesenc"})},
        {QStringLiteral("loja_tabelaentsai"), true, true, true,
         nomes({"numerolanc", "cnpj", "data", "descricao", "valor", "sinal"})},
        {QStringLiteral("loja_cadprodutosfiscal"), true, true, true,
         nomes({"cnpj", "codgrupo", "codproduto", "codsittrib", "ncm", "recebido"})},
        {QStringLiteral("loja_ctrlatualizacao"), false, true, false, nomes({"cnpj", "data", "hora"})},
        {QStringLiteral("crm_cadclientes"), false, false, false, nomes({"cpfcnpj", "codcliente"})},
        {QStringLiteral("crm_cadclientesapp"), false, false, false, nomes({"codcliente", "utilizabkp", "caminhobkp"})},
    };
    return tabelas;
}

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

const QString& TabelaDaLoja::campo(QStringView n) const {
    for (const QString& c : campos)
        if (c.compare(n, Qt::CaseInsensitive) == 0)
            return c;
    throw std::logic_error("field not listed: " + nome.toStdString() + "." + n.toString().toStdString());
}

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

} // namespace rp::esquema
