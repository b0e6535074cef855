// One synchronisation run: six phases in a fixed order through the data gateways, with every
// failure absorbed so that the cycle always goes on.
#pragma once

#include "Dados.h"
#include "Produto.h"
#include "Progresso.h"
#include "Relogio.h"

#include <QDateTime>
#include <QLoggingCategory>
#include <QStringList>

#include <functional>
#include <map>
#include <vector>

namespace rp::sync {

Q_DECLARE_LOGGING_CATEGORY(lcSync)

// What a run moved, counted once the cloud or the shop has taken it.
struct Movimento {
    int produtos = 0; // products sent to the cloud and product changes applied
    int vendas = 0;
    int entradas = 0; // cash entries
    int fiscais = 0;  // fiscal code rows applied
};

struct Contexto {
    Dados& md;
    IProgresso& ui;
    // The stock upload has made its one full pass since start.
    bool& EstoqueCompletoEnviado;
    // The local clock; tests set it.
    Relogio agora = agoraDoSistema;
    // Name of the phase that is running, for the run's outcome.
    QString fase;
    Movimento movidos = {};

    // Rows a phase held back, left pending for the office to mend, each named with its phase;
    // the run applies the sound rows beside them and reports these in its outcome.
    QStringList retidas = {};

    void retem(const QString& linha) { retidas << fase + QStringLiteral(": ") + linha; }

    [[nodiscard]] const RegistroDaLoja& loja() { return md.Loja(); }
    [[nodiscard]] QString tabela(const QString& base) { return md.Loja().Tabela(base); }
};

struct [[nodiscard]] ResultadoExecucao {
    bool ok = true;
    QString fase; // the phase that failed
    QString erro; // its error text
    // The rows held back, named: a warning for the shop, not a failure of the run.
    QString avisos;
    Movimento movidos = {};
};

// The run. Never throws: a failure ends the run, rolls back what the failing step left open,
// and is reported in the result. Rows held back by a phase that went on leave the run good,
// with the rows named in its warnings, so that the shop sees them.
ResultadoExecucao ExecutaAtualizacao(Contexto& ctx);

// The phases, in the order the run calls them.
void Fase1ProdutosAlterados(Contexto& ctx); // product changes download
void Fase2Estoque(Contexto& ctx);           // stock upload
void Fase3VendasPendentes(Contexto& ctx);   // pending sales upload
void Fase4VendasDoDia(Contexto& ctx);       // daily sales check
void Fase5EntradasSaidas(Contexto& ctx);    // cash entries upload
void Fase6CodigosFiscais(Contexto& ctx);    // fiscal codes download

// Whether a column of kind `k` keeps a product code as it stands. A text column keeps any code
// ("01" and "1" are two products); an integer column only the exact decimal text of a whole
// number, since "01", "+1" or " 1" would be stored as product 1.
bool CodigoCabe(TipoDeValor k, const QString& codigo);
// What the cloud product table's code columns, codgrupo and codproduto, hold (described once per
// connection).
std::pair<TipoDeValor, TipoDeValor> CodigosDaNuvem(Contexto& ctx);
// Writes each product's quantity on the store's first cloud row of that product (in key order,
// or as read), in one statement through the store's cnpj and the product key; with
// `soAsDiferentes`, only where the cloud holds another quantity. Returns the keys of the rows
// written, as the cloud holds them. It is a write: an answer lost on the way is never sent again.
std::vector<ChaveProduto> GravaQuantidades(Contexto& ctx, const std::vector<QuantidadeDoProduto>& linhas,
                                           bool soAsDiferentes);

} // namespace rp::sync
