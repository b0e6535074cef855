// Sending local sales, or one kind of their details, to the cloud.
//
// A phase queues many sales into one batch and sends them together, one round trip for the
// lot; each sale (or kind of detail) is still its own cloud transaction, and a sale that fails
// stops the sales after it.
#pragma once

#include "Sincronizacao.h"
#include "VendasLoja.h"
#include "VendasNuvem.h"

#include <set>

namespace rp::sync {

// The shop's sale tables and the cloud's batch, with what the phase learned from the cloud
// before it sent anything.
struct EnvioVendas {
    explicit EnvioVendas(Contexto& c) : ctx(c), loja(c.md.local), nuvem(c.md.nuvem, c.md.Loja()) {}

    Contexto& ctx;
    VendasLoja loja;
    VendasNuvem nuvem;

    // Sales whose header the cloud holds: these take the update path.
    std::set<qint64> comCabecalho;
    // The kinds of details the cloud holds, by sale (daily check).
    std::set<qint64> comItens, comPagamentos, comEncomendas;
};

// The local detail rows a sale was written with.
struct DetalhesLocais {
    int itens = 0;
    int pagamentos = 0;
    int encomendas = 0;
};

// Queue the writes of a sale, or of one kind of its details, into the batch.
DetalhesLocais EnviaVenda(EnvioVendas& envio, const VendaLocal& venda);
void EnviaItens(EnvioVendas& envio, const VendaLocal& venda);
void EnviaPagamentos(EnvioVendas& envio, const VendaLocal& venda);
void EnviaEncomendas(EnvioVendas& envio, const VendaLocal& venda);

} // namespace rp::sync
