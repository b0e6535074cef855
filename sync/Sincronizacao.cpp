#include "Sincronizacao.h"

#include "Esquema.h"
#include "ProdutosLoja.h"
#include "ProdutosNuvem.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>
#include <iterator>

namespace rp::sync {

Q_LOGGING_CATEGORY(lcSync, "reposicao.sync")

bool CodigoCabe(TipoDeValor k, const QString& codigo) {
    if (k != TipoDeValor::Integer)
        return true;
    static const QRegularExpression re(QStringLiteral(R"(^(0|-?[1-9][0-9]{0,17})$)"));
    return re.match(codigo).hasMatch();
}

std::pair<TipoDeValor, TipoDeValor> CodigosDaNuvem(Contexto& ctx) {
    return ProdutosNuvem(ctx.md.nuvem, ctx.loja()).tiposDosCodigos();
}

std::vector<ChaveProduto> GravaQuantidades(Contexto& ctx, const std::vector<QuantidadeDoProduto>& linhas,
                                           bool soAsDiferentes) {
    return ProdutosNuvem(ctx.md.nuvem, ctx.loja()).gravaQuantidades(linhas, soAsDiferentes);
}

// The held rows, named for the run's outcome.
static QString retidas(const Contexto& ctx) {
    if (ctx.retidas.isEmpty())
        return {};
    // Each row names its phase, unless they all come from one, which the text then names once.
    QStringList linhas = ctx.retidas;
    const QString fase = linhas.first().section(QStringLiteral(": "), 0, 0);
    const QString prefixo = fase + QStringLiteral(": ");
    const bool umaFase =
        std::all_of(linhas.cbegin(), linhas.cend(), [&](const QString& l) { return l.startsWith(prefixo); });
    if (umaFase)
        for (QString& l : linhas)
            l.remove(0, prefixo.size());
    const QString texto =
        QStringLiteral("linhas retidas%1, pendentes até serem corrigidas: %2")
            .arg(umaFase ? QStringLiteral(" em ") + fase : QString(), linhas.join(QStringLiteral("; ")));
    qCWarning(lcSync).noquote() << "sincronização:" << texto;
    return texto;
}

namespace {

// A phase that lost to another session (the office's own programs write the same tables) is run
// again a few times, with a short pause, before the run fails: the other session has usually
// finished by then.
constexpr int kPausasMs[] = {200, 500, 1000};

// What another session did to the phase's transaction, or nothing when the error is not such a
// conflict: a deadlock lost, a serialization conflict, a lock waited for past its bound. A lost
// connection or a write in doubt is never one: those are never run again here.
QString conflito(const std::exception& e) {
    const auto* db = dynamic_cast<const ErroBanco*>(&e);
    if (!db || db->tipo() != Erro::Tipo::BancoDeDados)
        return {};
    const QByteArray& estado = db->sqlState();
    if (estado == "40P01")
        return QStringLiteral("deadlock detected");
    if (estado == "40001")
        return QStringLiteral("could not serialize access");
    if (estado == "55P03")
        return QStringLiteral("lock timeout");
    return {};
}

void pausa(Contexto& ctx, int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        ctx.ui.ProcessaMensagens();
        QThread::msleep(20);
    }
}

// Runs the phase, again after a conflict with another session while tries and the cycle's time
// are left; each repetition is named in `repeticoes`.
void rodaFase(Contexto& ctx, void (*fase)(Contexto&), QStringList& repeticoes) {
    for (int tentativa = 0;; ++tentativa) {
        // What the phase moved and held is counted again by the run that follows.
        const Movimento movidos = ctx.movidos;
        const QStringList retidas = ctx.retidas;
        try {
            fase(ctx);
            return;
        } catch (const std::exception& e) {
            const QString motivo = conflito(e);
            const int n = int(std::size(kPausasMs));
            if (motivo.isEmpty() || tentativa >= n)
                throw;
            const qint64 resta = ctx.md.nuvem.RestaDoPrazoMs();
            if (resta >= 0 && resta <= kPausasMs[tentativa])
                throw;
            ctx.md.nuvem.desfaz();
            ctx.movidos = movidos;
            ctx.retidas = retidas;
            const QString nota =
                QStringLiteral("a etapa %1 foi repetida após conflito com outra sessão (%2), tentativa %3 de %4")
                    .arg(ctx.fase, motivo)
                    .arg(tentativa + 2)
                    .arg(n + 1);
            qCWarning(lcSync).noquote() << "sincronização:" << nota << "-" << QString::fromUtf8(e.what());
            repeticoes << nota;
            pausa(ctx, kPausasMs[tentativa]);
        }
    }
}

// The run's warnings: the phases run again, then the rows held.
QString avisos(const QStringList& repeticoes, const QString& retidas) {
    QStringList out = repeticoes;
    if (!retidas.isEmpty())
        out << retidas;
    return out.join(QStringLiteral("; "));
}

} // namespace

ResultadoExecucao ExecutaAtualizacao(Contexto& ctx) {
    QStringList repeticoes;
    ResultadoExecucao res;
    Dados& md = ctx.md;
    try {
        ctx.fase = QStringLiteral("abertura");
        md.AbreLojas();
        ctx.ui.Mostra(QStringLiteral("Verificando se existem prod. para excluir ou atualizar..."));
        // A shop without its product table fails here, before any phase has written.
        ProdutosLoja(md.local).confere();
        ctx.ui.ProcessaMensagens();
        // Every table the phases name, looked up at once on a fresh connection.
        QStringList tabelas;
        for (const esquema::TabelaDaNuvem& t : esquema::tabelasDaNuvem())
            tabelas << ctx.loja().Tabela(t.base);
        md.nuvem.conheceTabelas(tabelas, {ctx.loja().Tabela(QStringLiteral("loja_cadprodutos"))});

        const struct {
            const char* nome;
            void (*fase)(Contexto&);
        } fases[] = {
            {"download de alterações de produtos", Fase1ProdutosAlterados},
            {"envio de estoque", Fase2Estoque},
            {"envio de vendas pendentes", Fase3VendasPendentes},
            {"conferência das vendas do dia", Fase4VendasDoDia},
            {"envio de entradas e saídas", Fase5EntradasSaidas},
            {"download de códigos fiscais", Fase6CodigosFiscais},
        };
        for (const auto& f : fases) {
            ctx.fase = QString::fromUtf8(f.nome);
            rodaFase(ctx, f.fase, repeticoes);
        }
        res.movidos = ctx.movidos;
        res.avisos = avisos(repeticoes, retidas(ctx));
    } catch (const std::exception& e) {
        res.ok = false;
        res.fase = ctx.fase;
        res.erro = QString::fromUtf8(e.what());
        res.avisos = avisos(repeticoes, retidas(ctx));
        res.movidos = ctx.movidos;
        qCWarning(lcSync).noquote() << "a sincronização falhou em" << res.fase << ":" << res.erro;
        // A transaction left open by the failing step must not hold later statements.
        md.nuvem.desfaz();
        // A failure may come from a schema that changed under the kept descriptions (a value
        // refused by a column's old type): the next run reads them afresh.
        md.nuvem.EsqueceCatalogo();
    }
    return res;
}

} // namespace rp::sync
