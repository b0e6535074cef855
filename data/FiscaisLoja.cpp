/*
 * Reads and fills fiscal columns in the shop's local tables along two routes. Single rows go
 * through two table objects, opened on first use and then searched with Locate before Edit,
 * SetAsString and Post; sets of rows go through a short-lived query with bound parameters.
 * itensSemValor yields sale and item numbers rather than open rows, and preencheItem uses such a
 * pair to find the row again and check it before writing.
 */
#include "FiscaisLoja.h"

namespace rp {

namespace {

QString coluna(CampoFiscal c) {
    switch (c) {
    case CampoFiscal::SitTrib:
        return QStringLiteral("sittrib");
    case CampoFiscal::Ncm:
        return QStringLiteral("ncm");
    case CampoFiscal::Cfop:
        // Cfop shares the final return, so the function gives a column name on every path.
        break;
    }
    return QStringLiteral("cfop");
}

} // namespace

// Opened once and never read whole: each locate reads the matching rows from the file.
void FiscaisLoja::abre(TabelaLocal& t) {
    if (!t.Active())
        t.Open();
}

TipoDeValor FiscaisLoja::tipoDoCodigo(const QString& coluna) {
    abre(produtos_);
    return produtos_.FieldKind(coluna);
}

bool FiscaisLoja::gravaNoProduto(const QString& codgrupo, const QString& codproduto, const QString& sittrib,
                                 const QString& ncm) {
    abre(produtos_);
    // Both codes must match whole and in the same case; without a match nothing is edited.
    if (!produtos_.Locate(QStringLiteral("CodGrupo;CodProduto"), {codgrupo, codproduto}))
        return false;
    produtos_.Edit();
    produtos_.FieldByName(QStringLiteral("sittrib")).SetAsString(sittrib);
    produtos_.FieldByName(QStringLiteral("ncm")).SetAsString(ncm);
    produtos_.Post();
    return true;
}

std::vector<ItemDeVenda> FiscaisLoja::itensSemValor(const QString& codgrupo, const QString& codproduto,
                                                    CampoFiscal campo) {
    ConsultaLocal q(QStringLiteral("VendasItens"), &conexao_);
    // A column name cannot be a bound parameter, so it is joined into the text; coluna() yields
    // only three fixed names, while the codes are bound as :Par0 and :Par1.
    defineComando(q, {QStringLiteral("SELECT *"), QStringLiteral("FROM vendasitens"), QStringLiteral("WHERE"),
                      QStringLiteral("codgrupo   = :Par0 and"), QStringLiteral("codproduto = :Par1 and"),
                      coluna(campo) + QStringLiteral(" is null"), QStringLiteral("Order By codproduto")});
    q.Param(0).SetAsString(codgrupo);
    q.Param(1).SetAsString(codproduto);
    q.Open();
    std::vector<ItemDeVenda> itens;
    for (q.First(); !q.Eof(); q.Next())
        itens.push_back({q.FieldByName(QStringLiteral("numerovenda")).AsInteger(),
                         q.FieldByName(QStringLiteral("numerolanc")).AsInteger()});
    return itens;
}

void FiscaisLoja::preencheItem(const ItemDeVenda& item, CampoFiscal campo, const QString& valor) {
    abre(itens_);
    if (!itens_.Locate(QStringLiteral("numerovenda;numerolanc"), {item.numeroVenda, item.numeroLanc}))
        return;
    // The point-of-sale software may have filled it since the listing.
    if (!itens_.FieldByName(coluna(campo)).IsNull())
        return;
    itens_.Edit();
    itens_.FieldByName(coluna(campo)).SetAsString(valor);
    itens_.Post();
}

void FiscaisLoja::preencheCfopsNulos(const QString& cfop) {
    ConsultaLocal q(QStringLiteral("preenchimento do CFOP"), &conexao_);
    for (const char* tabela : {"vendasitens", "cadprodutos"}) {
        // Setting the statement again drops the values bound before, so :Par0 has to be set on
        // each pass.
        defineComando(q, {QStringLiteral("UPDATE"), QLatin1String(tabela), QStringLiteral("SET cfop = :Par0"),
                          QStringLiteral("WHERE"), QStringLiteral("cfop is null")});
        q.Param(0).SetAsString(cfop);
        q.ExecSQL();
    }
}

} // namespace rp
