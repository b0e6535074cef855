// The shop's fiscal columns: the tax situation and NCM of its products (CadProdutos), and the
// tax situation, NCM and CFOP of its sale items (VendasItens), which are only ever filled where
// still null. Every lookup reads the table as it is now: the point-of-sale software writes the
// same files meanwhile.
#pragma once

#include "Local.h"

#include <QString>

#include <optional>
#include <vector>

namespace rp {

// A sale item's fiscal column.
enum class CampoFiscal { SitTrib, Ncm, Cfop };

// A sale item: its sale and its number there.
struct ItemDeVenda {
    qint64 numeroVenda = 0;
    qint64 numeroLanc = 0;
};

class FiscaisLoja {
public:
    explicit FiscaisLoja(ConexaoLocal& conexao) : conexao_(conexao) {}

    // What the products' code column (CodGrupo or CodProduto) holds, as its declared type says.
    TipoDeValor tipoDoCodigo(const QString& coluna);
    // Writes the tax situation and NCM of the product with exactly these codes (the first, if
    // two have them); false when the shop has no such product.
    bool gravaNoProduto(const QString& codgrupo, const QString& codproduto, const QString& sittrib, const QString& ncm);
    // One transaction for a product's items, rolled back unless committed.
    [[nodiscard]] TransacaoLocal transacaoDosItens() { return {conexao_, QStringLiteral("VendasItens")}; }
    // The product's items whose `campo` is null, by codproduto.
    std::vector<ItemDeVenda> itensSemValor(const QString& codgrupo, const QString& codproduto, CampoFiscal campo);
    // Sets the item's `campo` to `valor` where the item is there and the field still null.
    void preencheItem(const ItemDeVenda& item, CampoFiscal campo, const QString& valor);
    // Sets every null cfop to `cfop`, of the sale items and then of the products.
    void preencheCfopsNulos(const QString& cfop);

private:
    // The fields of each table, read once for this object's life.
    const CamposLocais& camposDaTabela(std::optional<CamposLocais>& campos, const QString& tabela);

    ConexaoLocal& conexao_;
    std::optional<CamposLocais> produtos_;
    std::optional<CamposLocais> itens_;
};

} // namespace rp
