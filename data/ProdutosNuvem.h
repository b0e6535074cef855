// The cloud's product tables as the product phases use them: the office's product changes
// (loja_transfprodloja, loja_transfprodnovoloja) read and consumed, a product written or removed
// (loja_cadprodutos, loja_cadprodutostabtamanholoja), the full stock upload and the quantity
// writes. Every statement names the store's cnpj.
#pragma once

#include "Identidade.h"
#include "Loja.h"
#include "Nuvem.h"
#include "Produto.h"

#include <QSet>
#include <QStringList>

#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace rp {

// One product-change row of the office.
struct AlteracaoDeProduto {
    QString tipo;
    ChaveProduto chave;
    DadosDoProduto dados;
    std::vector<Valor> lida; // the row as read, in the columns AlteracoesPendentes::colunas
};

// The store's pending product changes of one table (quantidade 0), by codproduto and then in
// the table's key order (by position where it has none).
struct AlteracoesPendentes {
    QString tabela; // its name in the store's environment
    QStringList colunas;
    std::vector<AlteracaoDeProduto> linhas;
};

class ProdutosNuvem {
public:
    ProdutosNuvem(ConexaoNuvem& c, RegistroDaLoja loja);

    // What loja_cadprodutos' code columns, codgrupo and codproduto, hold (described once per
    // connection).
    std::pair<TipoDeValor, TipoDeValor> tiposDosCodigos();

    AlteracoesPendentes alteracoesPendentes(const QString& base);
    // Deletes exactly the rows of `lidas` that are still pending: rows that reached the table
    // after it was read stay for the next run.
    void apagaConsumidas(const QString& base, const LinhasLidas& lidas);
    // Rewrites the store's first row of the product (in key order, or as read) with an office
    // change, or adds one with zero quantities.
    void gravaProduto(const ChaveProduto& chave, const DadosDoProduto& dados);
    // Deletes the store's product row and size rows of the product, in one transaction.
    void removeProduto(const ChaveProduto& chave);

    // Writes each quantity on the store's first row of its product, in one statement; with
    // `soAsDiferentes`, only where the cloud holds another quantity. Returns the keys of the
    // rows written, as the cloud holds them. A write: an answer lost on the way is never sent
    // again.
    std::vector<ChaveProduto> gravaQuantidades(const std::vector<QuantidadeDoProduto>& linhas, bool soAsDiferentes);

private:
    [[nodiscard]] QString produtos() const;

    ConexaoNuvem& c_;
    RegistroDaLoja loja_;
};

// The store's cloud rows of some products, read once through the index on the product key, for
// the quantity mode to find each flagged product's row in.
class QuantidadesNaNuvem {
public:
    QuantidadesNaNuvem(ConexaoNuvem& c, const RegistroDaLoja& loja, const QList<ChaveProduto>& chaves);

    // The product's cloud row, its key as the cloud holds it, with `qtde` as the cloud's
    // qtdeatual takes it; nothing when the store has no row of the product. Throws when the
    // column cannot take the quantity.
    std::optional<QuantidadeDoProduto> linhaDe(const ChaveProduto& chave, const QString& qtde);

private:
    QString tabela_;
    TipoDeValor grupo_ = TipoDeValor::Text, produto_ = TipoDeValor::Text, qtde_ = TipoDeValor::Text;
    // The store's first row of each product (in key order, or as read), by its comparable codes:
    // the key as the cloud holds it.
    std::map<std::pair<Valor, Valor>, ChaveProduto> linhas_;
};

} // namespace rp
