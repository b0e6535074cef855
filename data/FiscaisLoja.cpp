#include "FiscaisLoja.h"

#include "Esquema.h"
#include "Sql.h"

namespace rp {

namespace {

const QString kProdutos = QStringLiteral("CadProdutos");
const QString kItens = QStringLiteral("VendasItens");

const QString& nomeDoCampo(CampoFiscal c) {
    const esquema::TabelaDaLoja& t = esquema::daLoja(kItens);
    switch (c) {
    case CampoFiscal::SitTrib:
        return t.campo(u"SitTrib");
    case CampoFiscal::Ncm:
        return t.campo(u"NCM");
    case CampoFiscal::Cfop:
        break;
    }
    return t.campo(u"CFOP");
}

const QString& campo(const QString& tabela, QStringView nome) {
    return esquema::daLoja(tabela).campo(nome);
}

} // namespace

const CamposLocais& FiscaisLoja::camposDaTabela(std::optional<CamposLocais>& campos, const QString& tabela) {
    if (!campos)
        campos = conexao_.campos(tabela);
    return *campos;
}

TipoDeValor FiscaisLoja::tipoDoCodigo(const QString& nome) {
    return camposDaTabela(produtos_, kProdutos).tipo(nome);
}

bool FiscaisLoja::gravaNoProduto(const QString& codgrupo, const QString& codproduto, const QString& sittrib,
                                 const QString& ncm) {
    const CamposLocais& campos = camposDaTabela(produtos_, kProdutos);
    const auto achada =
        localiza(conexao_, kProdutos, campos, {campo(kProdutos, u"CodGrupo"), campo(kProdutos, u"CodProduto")},
                 {codgrupo.toUtf8(), codproduto.toUtf8()});
    if (!achada)
        return false;
    alteraLinha(conexao_, kProdutos, campos, achada->rowid,
                {{campo(kProdutos, u"SitTrib"), sittrib}, {campo(kProdutos, u"NCM"), ncm}});
    return true;
}

std::vector<ItemDeVenda> FiscaisLoja::itensSemValor(const QString& codgrupo, const QString& codproduto, CampoFiscal c) {
    sqlite::Comando q(conexao_.banco(kItens), "SELECT " + colunasDaLoja(kItens, {u"NumeroVenda", u"NumeroLanc"}) +
                                                  " FROM " + valores::identificador(kItens) + " WHERE " +
                                                  colunaDaLoja(kItens, u"CodGrupo") + " = $1 AND " +
                                                  colunaDaLoja(kItens, u"CodProduto") + " = $2 AND " +
                                                  valores::identificador(nomeDoCampo(c)) + " IS NULL ORDER BY " +
                                                  colunaDaLoja(kItens, u"CodProduto"));
    q.texto(1, codgrupo).texto(2, codproduto);
    std::vector<ItemDeVenda> itens;
    while (q.proxima())
        itens.push_back({inteiroDaLoja(q, 0, kItens), inteiroDaLoja(q, 1, kItens)});
    return itens;
}

void FiscaisLoja::preencheItem(const ItemDeVenda& item, CampoFiscal c, const QString& valor) {
    const CamposLocais& campos = camposDaTabela(itens_, kItens);
    const auto achada =
        localiza(conexao_, kItens, campos, {campo(kItens, u"NumeroVenda"), campo(kItens, u"NumeroLanc")},
                 {valores::deInteiro(item.numeroVenda), valores::deInteiro(item.numeroLanc)}, {nomeDoCampo(c)});
    // The point-of-sale software may have filled it since the listing.
    if (!achada || !achada->lidos.front().isNull())
        return;
    alteraLinha(conexao_, kItens, campos, achada->rowid, {{nomeDoCampo(c), valor}});
}

void FiscaisLoja::preencheCfopsNulos(const QString& cfop) {
    for (const QString& tabela : {kItens, kProdutos}) {
        const QByteArray cfopDe = colunaDaLoja(tabela, u"CFOP");
        sqlite::Comando q(conexao_.banco(tabela), "UPDATE " + valores::identificador(tabela) + " SET " + cfopDe +
                                                      " = $1 WHERE " + cfopDe + " IS NULL");
        q.texto(1, cfop);
        q.executa();
    }
}

} // namespace rp
