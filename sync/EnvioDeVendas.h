// Sending one local sale, or one kind of its details, to the cloud.
//
// Whatever is written for one sale (or one kind of its details) is one cloud transaction: the
// cloud holds all of it or none of it. The phases send many sales together through
// EnvioVendas, one round trip for the lot; each sale is still its own transaction, and a sale
// that fails stops the sales after it.
#pragma once

#include "Lote.h"
#include "Sincronizacao.h"

#include <functional>
#include <map>
#include <set>

namespace rp::sync {

// The procedures on their own. Query1 stands on the sale; EnviaVenda also expects ZQuery1 open
// on the sale's header lookup (any row found takes the update path). Each writes at once.
void EnviaVenda(Contexto& ctx);
void EnviaItens(Contexto& ctx);
void EnviaPagamentos(Contexto& ctx);
void EnviaEncomendas(Contexto& ctx);

// Sales queued by a phase and sent together, with what the phase learned from the cloud first.
class EnvioVendas {
public:
    explicit EnvioVendas(Contexto& ctx);

    // Queues the column description of these cloud tables (base names).
    void PedeTipos(std::initializer_list<const char*> bases);
    // Queues a lookup of which of these sales have a row in the cloud table (base name); the
    // numbers found go into `achadas`.
    void ProcuraVendas(const char* base, const std::vector<qint64>& numeros, std::set<qint64>& achadas);
    // Sends everything queued; then the lookups' answers are in place.
    void Executa();

    [[nodiscard]] TLote& lote() { return lote_; }
    // The kind of a cloud column, from a description asked for with PedeTipos.
    [[nodiscard]] Kind tipo(const QString& tabela, const QByteArray& coluna) const;

    // Sales whose header the cloud holds: these take the update path.
    std::set<qint64> comCabecalho;
    // The kinds of details the cloud holds, by sale (daily check).
    std::set<qint64> comItens, comPagamentos, comEncomendas;

private:
    Contexto& ctx_;
    TLote lote_;
    std::map<QString, std::map<QByteArray, Kind>> tipos_; // by cloud table name, lower-case column
    std::vector<std::pair<int, std::function<void(PGresult*)>>> leituras_;
};

// The local detail rows a sale was written with.
struct DetalhesLocais {
    int itens = 0;
    int pagamentos = 0;
    int encomendas = 0;
};

// Queue the writes of the sale on which Query1 stands into the batch.
DetalhesLocais EnviaVenda(Contexto& ctx, EnvioVendas& envio);
void EnviaItens(Contexto& ctx, EnvioVendas& envio);
void EnviaPagamentos(Contexto& ctx, EnvioVendas& envio);
void EnviaEncomendas(Contexto& ctx, EnvioVendas& envio);

} // namespace rp::sync
