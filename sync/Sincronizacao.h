// One synchronisation run: six phases in a fixed order on the data module's shared
// components, with every failure absorbed so that the cycle always goes on.
#pragma once

#include "MDFD.h"
#include "Progresso.h"

#include <QDateTime>

#include <functional>
#include <map>

namespace rp::sync {

// What the daily check found in the cloud of today's sales, kept while the process lives so
// that each cycle looks up only the sales and kinds not yet seen there.
struct ConferenciaDoDia {
    QDate dia;
    QString loja;                      // the store and table the findings belong to
    std::map<qint64, unsigned> vistas; // by sale: the kinds of rows found in the cloud
};

struct Contexto {
    TMD_FD& md;
    IProgresso& ui;
    // The stock upload has made its one full pass since start.
    bool& EstoqueCompletoEnviado;
    // The local clock; tests set it.
    std::function<QDateTime()> agora = [] { return QDateTime::currentDateTime(); };
    // Name of the phase that is running, for the run's outcome.
    QString fase;
    // Findings of earlier daily checks; without it every check looks everything up again.
    ConferenciaDoDia* conferencia = nullptr;

    [[nodiscard]] const TLoja& loja() { return md.Loja(); }
    [[nodiscard]] QString tabela(const QString& base) { return md.Loja().Tabela(base); }
};

struct ResultadoExecucao {
    bool ok = true;
    QString fase; // the phase that failed
    QString erro; // its error text
};

// The run. Never throws: a failure ends the run, closes Query1, ZQuery1 and TbCadProdutos,
// and is reported in the result.
ResultadoExecucao ExecutaAtualizacao(Contexto& ctx);

// The phases, in the order the run calls them.
void Fase1ProdutosAlterados(Contexto& ctx); // product changes download
void Fase2Estoque(Contexto& ctx);           // stock upload
void Fase3VendasPendentes(Contexto& ctx);   // pending sales upload
void Fase4VendasDoDia(Contexto& ctx);       // daily sales check
void Fase5EntradasSaidas(Contexto& ctx);    // cash entries upload
void Fase6CodigosFiscais(Contexto& ctx);    // fiscal codes download

// Statement building on a shared component: close, clear, add the lines one at a time.
template <class Q> void prepara(Q& q, std::initializer_list<QString> linhas) {
    q.Close();
    q.SQL().Clear();
    for (const QString& l : linhas)
        q.SQL().Add(l);
}

} // namespace rp::sync
