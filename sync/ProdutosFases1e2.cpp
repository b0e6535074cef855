// Phases 1 and 2: product changes come down from the cloud; product data and stock go up.
#include "Sincronizacao.h"

#include "CargaDoEstoque.h"
#include "Parada.h"
#include "ProdutosLoja.h"
#include "ProdutosNuvem.h"

#include <QHash>

#include <iterator>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace rp::sync {

namespace {

QString nomeDoProduto(const ChaveProduto& chave, const QString& descricao) {
    return QStringLiteral("produto %1/%2 \"%3\"").arg(chave.grupo, chave.produto, descricao);
}

// An error of one product, named so that the shop can find and mend the row.
// The error keeps its kind: a write whose answer was lost must still read as one.
[[noreturn]] void falhaDoProduto(const QString& onde, const std::exception& e) {
    if (const auto* db = dynamic_cast<const ErroBanco*>(&e))
        db->relancaCom(onde);
    if (const auto* stop = dynamic_cast<const parada::Interrompido*>(&e))
        stop->relancaCom(onde);
    throw ErroBanco(QStringLiteral("%1: %2").arg(onde, QString::fromUtf8(e.what())));
}

// What refuses a product's code where a column of the given kinds would store it as another
// product's ("01" in an integer column becomes 1), `onde` naming the columns; null when it fits.
QString codigoRecusado(std::pair<TipoDeValor, TipoDeValor> kinds, const ChaveProduto& chave,
                       std::pair<QString, QString> onde) {
    for (const auto& [kind, codigo, coluna] :
         {std::tuple{kinds.first, chave.grupo, onde.first}, std::tuple{kinds.second, chave.produto, onde.second}})
        if (!CodigoCabe(kind, codigo))
            return QStringLiteral("o código '%1' viraria o de outro produto em %2, uma coluna de números inteiros")
                .arg(codigo, coluna);
    return {};
}

QString recusaNaNuvem(std::pair<TipoDeValor, TipoDeValor> kinds, const ChaveProduto& chave) {
    return codigoRecusado(kinds, chave, {QStringLiteral("codgrupo da nuvem"), QStringLiteral("codproduto da nuvem")});
}

// ---- Phase 1 --------------------------------------------------------------------------------

// The two sides a product change writes, and what their code columns hold.
struct Lados {
    ProdutosLoja loja;
    ProdutosNuvem nuvem;
    std::pair<TipoDeValor, TipoDeValor> codigosNaLoja;
};

// Whether the product's code fits both its local columns and the cloud's. Null when it fits,
// else what refuses it.
QString codigoRecusado(Lados& lados, const ChaveProduto& chave) {
    const QString local = codigoRecusado(
        lados.codigosNaLoja, chave,
        {QStringLiteral("CadProdutos.CodGrupo da loja"), QStringLiteral("CadProdutos.CodProduto da loja")});
    return local.isNull() ? recusaNaNuvem(lados.nuvem.tiposDosCodigos(), chave) : local;
}

// The cloud rows go first, in one committed transaction, and the local product after: a run
// cut between the two finds the local product again and completes the removal, where the other
// order would leave the cloud's size rows for good.
void removeProduto(Lados& lados, const ChaveProduto& chave) {
    const auto guardada = lados.loja.procura(chave);
    if (!guardada)
        return;
    lados.nuvem.removeProduto(*guardada);
    lados.loja.remove(*guardada);
}

void aplica(Lados& lados, const AlteracaoDeProduto& a) {
    if (a.tipo == QLatin1String("A") || a.tipo.isEmpty()) {
        lados.loja.grava(a.chave, a.dados);
        lados.nuvem.gravaProduto(a.chave, a.dados);
    }
    if (a.tipo == QLatin1String("E"))
        removeProduto(lados, a.chave);
}

// Walks one product-change table and applies its rows; returns the rows it read and applied
// or passed over, which are the only ones the phase may delete.
LinhasLidas caminhaAlteracoes(Contexto& ctx, Lados& lados, const QString& base, bool mostraProduto) {
    const AlteracoesPendentes pendentes = lados.nuvem.alteracoesPendentes(base);
    LinhasLidas lidas{pendentes.colunas, {}};
    ctx.ui.Maximo(qint64(pendentes.linhas.size()));
    ctx.ui.Posicao(0);
    for (const AlteracaoDeProduto& a : pendentes.linhas) {
        ctx.ui.ProcessaMensagens();
        if (mostraProduto)
            ctx.ui.Mostra(QStringLiteral("Atualizando produto: ") + a.dados.descricao);
        ctx.ui.Avanca();
        const bool age = a.tipo == QLatin1String("A") || a.tipo.isEmpty() || a.tipo == QLatin1String("E");
        if (age) {
            if (const QString recusa = codigoRecusado(lados, a.chave); !recusa.isNull()) {
                // Taken as it would be stored it would rewrite or remove another product; it
                // stays for the office to mend, and the rows beside it apply.
                ctx.retem(QStringLiteral(
                              "linha de alteração de produto de %1 (codgrupo '%2', codproduto '%3', tipo \"%4\"): %5")
                              .arg(pendentes.tabela, a.chave.grupo, a.chave.produto, a.tipo, recusa));
                continue;
            }
        }
        lidas.linhas.push_back(a.lida);
        try {
            aplica(lados, a);
            ++ctx.movidos.produtos;
        } catch (const std::exception& e) {
            falhaDoProduto(QStringLiteral("%1 (%2, tipo \"%3\")")
                               .arg(nomeDoProduto(a.chave, a.dados.descricao), pendentes.tabela, a.tipo),
                           e);
        }
    }
    return lidas;
}

// ---- Phase 2 --------------------------------------------------------------------------------

// Local field and cloud column of each value the full upload sends as text, in the order it
// sends them; PermiteDesc goes after them as a truth value.
struct Coluna {
    const char* local;
    const char* nuvem;
};
const Coluna kColunasCompletas[] = {
    {"CodGrupo", "codgrupo"},
    {"CodProduto", "codproduto"},
    {"Descricao", "descricao"},
    {"CodBarras", "codbarras"},
    {"Unidade", "unidade"},
    {"Cor", "cor"},
    {"Tamanho", "tamanho"},
    {"QtdeMinima", "qtdeminima"},
    {"QtdeAtual", "qtdeatual"},
    {"ValorBrutoUnit", "valorbrutounit"},
    {"PrecoAtacado", "precoatacado"},
    {"PrecoVarejo", "precovarejo"},
    {"PrecoCompra", "precocompra"},
    {"Solicitado", "solicitado"},
    {"DtSolicitacao", "dtsolicitacao"},
};
constexpr qsizetype kTextosCompletos = qsizetype(std::size(kColunasCompletas));

// Each local product becomes a line of the load, as the cloud columns take it; a code the
// cloud would store as another's stays out, its flag kept, named. What a flagged product held
// when it was read goes into `enviados`, by key, for its flag to be cleared.
void carregaProduto(Contexto& ctx, CargaDoEstoque& carga, std::pair<TipoDeValor, TipoDeValor> codigosNaNuvem,
                    const ProdutoLocal& p, Retratos& enviados) {
    ctx.ui.ProcessaMensagens();
    ctx.ui.Texto(QStringLiteral("Atualizando produto: ") + p.descricao);
    ctx.ui.Avanca();
    const QString nome = nomeDoProduto(p.chave, p.descricao);
    if (const QString recusa = recusaNaNuvem(codigosNaNuvem, p.chave); !recusa.isNull()) {
        ctx.retem(nome + QStringLiteral(": ") + recusa);
        return;
    }
    try {
        carga.acrescenta(p.valores.first(kTextosCompletos), p.permiteDesc, nome);
    } catch (const std::exception& e) {
        falhaDoProduto(nome, e);
    }
    // Only a flagged product has a flag to clear.
    if (p.marcado)
        enviados.insert(p.chave, p.valores);
}

void envioCompleto(Contexto& ctx) {
    QStringList camposLocais, colunas;
    for (const Coluna& c : kColunasCompletas)
        camposLocais << QLatin1String(c.local), colunas << QLatin1String(c.nuvem);
    camposLocais << QStringLiteral("PermiteDesc");

    ctx.ui.Mostra(QStringLiteral("Preparando o envio completo do estoque..."));
    CargaDoEstoque carga(ctx.md.nuvem, ctx.loja(), colunas);
    ProdutosLoja loja(ctx.md.local);
    ctx.ui.Maximo(qint64(loja.conta()));
    // The products are read one at a time into the load: the shop's size costs the load's
    // lines, not a copy of its table.
    const auto codigosNaNuvem = carga.tiposDosCodigos();
    Retratos enviados;
    loja.cada(camposLocais, [&](const ProdutoLocal& p) { carregaProduto(ctx, carga, codigosNaNuvem, p, enviados); });

    const bool gravou = carga.grava([&](EtapaDoEstoque etapa) {
        switch (etapa) {
        case EtapaDoEstoque::Conferindo:
            ctx.ui.Mostra(QStringLiteral("Conferindo o estoque da loja na nuvem..."));
            break;
        case EtapaDoEstoque::Enviando:
            ctx.ui.Mostra(QStringLiteral("Enviando estoque para a nuvem (%1 produtos)...").arg(carga.enviadas()));
            break;
        case EtapaDoEstoque::Gravando:
            ctx.ui.Mostra(QStringLiteral("Gravando estoque na nuvem..."));
            break;
        }
    });
    // Only the buckets that differed went up, not the whole shop.
    if (gravou)
        ctx.movidos.produtos += int(carga.enviadas());
    loja.limpaMarcas(enviados, camposLocais);

    ctx.ui.Posicao(0);
    ctx.EstoqueCompletoEnviado = true;
}

// The flagged products the cloud can hold as they are; those it would store as another's are
// named and left out.
QList<ChaveProduto> procuraveis(Contexto& ctx, const std::vector<ProdutoMarcado>& marcados,
                                std::pair<TipoDeValor, TipoDeValor> codigosNaNuvem) {
    QList<ChaveProduto> out;
    for (const ProdutoMarcado& p : marcados) {
        if (const QString recusa = recusaNaNuvem(codigosNaNuvem, p.chave); recusa.isNull())
            out << p.chave;
        else
            ctx.retem(nomeDoProduto(p.chave, p.descricao) + QStringLiteral(": ") + recusa);
    }
    return out;
}

// The quantities gathered, sent in one statement. Only rows that it reports as written count as
// sent; an answer lost on the way is "outcome unknown", never retried.
class EnvioDeQuantidades {
public:
    EnvioDeQuantidades(Contexto& ctx, ProdutosLoja& loja) : ctx_(ctx), loja_(loja) {}

    void acrescenta(const ChaveProduto& local, const QuantidadeDoProduto& linha, const QString& qtde) {
        linhas_.push_back(linha);
        chaveLocal_.insert(linha.chave, local);
        enviados_.insert(local, QStringList{qtde});
    }

    void envia() {
        if (linhas_.empty())
            return;
        const std::vector<ChaveProduto> escritas = GravaQuantidades(ctx_, linhas_, false);
        linhas_.clear();
        Retratos gravados;
        for (const ChaveProduto& naNuvem : escritas) {
            const ChaveProduto local = chaveLocal_.value(naNuvem);
            gravados.insert(local, enviados_.value(local));
        }
        ctx_.movidos.produtos += int(gravados.size());
        loja_.limpaMarcas(gravados, {QStringLiteral("QtdeAtual")});
    }

private:
    Contexto& ctx_;
    ProdutosLoja& loja_;
    std::vector<QuantidadeDoProduto> linhas_;
    QHash<ChaveProduto, ChaveProduto> chaveLocal_; // the cloud's key of each product sent, to the local one
    Retratos enviados_;
};

void envioQuantidades(Contexto& ctx) {
    ProdutosLoja loja(ctx.md.local);
    const std::vector<ProdutoMarcado> marcados = loja.marcados();
    if (marcados.empty())
        return;
    ctx.ui.Maximo(qint64(marcados.size()));

    // Only the flagged products' cloud rows are read, through the index on the product key.
    const auto codigosNaNuvem = CodigosDaNuvem(ctx);
    QuantidadesNaNuvem naNuvem(ctx.md.nuvem, ctx.loja(), procuraveis(ctx, marcados, codigosNaNuvem));
    EnvioDeQuantidades envio(ctx, loja);
    for (const ProdutoMarcado& p : marcados) {
        ctx.ui.ProcessaMensagens();
        ctx.ui.Texto(QStringLiteral("Atualizando Qtde. produto: ") + p.descricao);
        ctx.ui.Avanca();
        if (!recusaNaNuvem(codigosNaNuvem, p.chave).isNull())
            continue;
        std::optional<QuantidadeDoProduto> linha;
        try {
            linha = naNuvem.linhaDe(p.chave, p.qtdeAtual);
        } catch (const std::exception& e) {
            // The products before this one are sent all the same, as they would be one by one.
            envio.envia();
            falhaDoProduto(nomeDoProduto(p.chave, p.descricao), e);
        }
        if (linha)
            envio.acrescenta(p.chave, *linha, p.qtdeAtual);
    }
    ctx.ui.Mostra(QStringLiteral("Enviando quantidades para a nuvem..."));
    envio.envia();
    ctx.ui.Posicao(0);
}

} // namespace

void Fase1ProdutosAlterados(Contexto& ctx) {
    Lados lados{ProdutosLoja(ctx.md.local), ProdutosNuvem(ctx.md.nuvem, ctx.loja()), {}};
    lados.codigosNaLoja = lados.loja.tiposDosCodigos();
    const LinhasLidas alteracoes = caminhaAlteracoes(ctx, lados, QStringLiteral("loja_transfprodloja"), true);
    ctx.ui.ProcessaMensagens();
    const LinhasLidas novos = caminhaAlteracoes(ctx, lados, QStringLiteral("loja_transfprodnovoloja"), false);
    ctx.ui.Mostra(QString());
    ctx.ui.Posicao(0);
    ctx.ui.ProcessaMensagens();
    // Rows that reached the tables after their walks read them are not among these: they stay
    // for the next run.
    lados.nuvem.apagaConsumidas(QStringLiteral("loja_transfprodloja"), alteracoes);
    lados.nuvem.apagaConsumidas(QStringLiteral("loja_transfprodnovoloja"), novos);
}

void Fase2Estoque(Contexto& ctx) {
    if (!ctx.EstoqueCompletoEnviado)
        envioCompleto(ctx);
    else
        envioQuantidades(ctx);
}

} // namespace rp::sync
