// The shop's CadProdutos as the product phases read and write it: the office's changes written
// in, the products read for the cloud, and the AtualizarNuvem flags cleared once sent.
#pragma once

#include "Local.h"
#include "Produto.h"

#include <QHash>
#include <QStringList>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace rp {

// A product as read for the full upload: the named fields as text, in the order asked.
struct ProdutoLocal {
    ChaveProduto chave;
    QString descricao;
    QStringList valores;
    Valor permiteDesc;    // as stored; read as a truth value when sent
    bool marcado = false; // AtualizarNuvem set
};

// A product flagged for the cloud, as the quantity mode sends it.
struct ProdutoMarcado {
    ChaveProduto chave;
    QString descricao;
    QString qtdeAtual;
};

// What a product held when it was sent (the fields named to limpaMarcas, as text), by its key.
using Retratos = QHash<ChaveProduto, QStringList>;

class ProdutosLoja {
public:
    explicit ProdutosLoja(ConexaoLocal& c) : c_(c) {}

    // Fails, naming the table's file, when the shop has no product table.
    void confere();
    // What the code columns, CodGrupo and CodProduto, hold.
    std::pair<TipoDeValor, TipoDeValor> tiposDosCodigos();

    // Rewrites the product with an office change, or adds it with zero quantities. Empty unit,
    // tax situation and NCM keep what the product holds.
    void grava(const ChaveProduto& chave, const DadosDoProduto& dados);
    // The product's key as the table holds it; nothing when there is no such product.
    std::optional<ChaveProduto> procura(const ChaveProduto& chave);
    void remove(const ChaveProduto& chave);

    // How many products the table holds.
    qsizetype conta();
    // Every product with the named fields, handed to `produto` one at a time in the table's
    // order; none is kept, so a shop's size costs no memory here.
    void cada(const QStringList& campos, const std::function<void(const ProdutoLocal&)>& produto);
    // The products flagged AtualizarNuvem.
    std::vector<ProdutoMarcado> marcados();
    // Clears AtualizarNuvem, in one local transaction, of each sent product that still holds
    // what was sent (the fields `campos`); a product that other software changed meanwhile keeps
    // its flag for the next run.
    void limpaMarcas(const Retratos& enviados, const QStringList& campos);

private:
    // The table's fields, read once for this object's life.
    const CamposLocais& camposDaTabela();

    ConexaoLocal& c_;
    std::optional<CamposLocais> campos_;
};

} // namespace rp
