#include "Sincronizacao.h"

#include "Esquema.h"
#include "ProdutosLoja.h"
#include "ProdutosNuvem.h"

#include <QLoggingCategory>
#include <QRegularExpression>

#include <algorithm>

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

ResultadoExecucao ExecutaAtualizacao(Contexto& ctx) {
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
            f.fase(ctx);
        }
        res.movidos = ctx.movidos;
        res.avisos = retidas(ctx);
    } catch (const std::exception& e) {
        res.ok = false;
        res.fase = ctx.fase;
        res.erro = QString::fromUtf8(e.what());
        res.avisos = retidas(ctx);
        res.movidos = ctx.movidos;
        qCWarning(lcSync).noquote() << "a sincronização falhou em" << res.fase << ":" << res.erro;
        // A transaction left open by the failing step must not hold later statements.
        md.nuvem.Rollback();
        // A failure may come from a schema that changed under the kept descriptions (a value
        // refused by a column's old type): the next run reads them afresh.
        md.nuvem.EsqueceCatalogo();
    }
    return res;
}

} // namespace rp::sync
