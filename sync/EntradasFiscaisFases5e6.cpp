// Phases 5 and 6: cash entries go up, fiscal codes come down.
#include "Sincronizacao.h"

#include "CaixaLoja.h"
#include "CaixaNuvem.h"
#include "FiscaisLoja.h"
#include "FiscaisNuvem.h"
#include "Parada.h"

#include <QLoggingCategory>

#include <vector>

namespace rp::sync {

namespace {

const QString kCfopPadrao = QStringLiteral("5102");

// Runs f; an error that leaves it names the record it was about, keeping its kind so that
// a write whose answer was lost is still known as such.
template <class F> void sobre(const QString& registro, F&& f) {
    try {
        f();
    } catch (const ErroBanco& e) {
        e.relancaCom(registro);
    } catch (const parada::Interrompido& e) {
        e.relancaCom(registro);
    }
}

} // namespace

// ---- cash entries ---------------------------------------------------------------------------

void Fase5EntradasSaidas(Contexto& ctx) {
    IProgresso& ui = ctx.ui;
    ui.Mostra(QStringLiteral("Verificando tabela de entradas e saídas..."));
    ui.Posicao(0);
    ui.ProcessaMensagens();

    CaixaLoja loja(ctx.md.local);
    const std::vector<EntradaDeCaixa> entradas = loja.naoEnviadas();
    if (entradas.empty())
        return;
    // The entries read now are the only ones marked at the end: the point-of-sale software
    // may add more meanwhile, and those must wait for a later run.
    std::vector<qint64> lidas;
    lidas.reserve(entradas.size());
    for (const EntradaDeCaixa& e : entradas)
        lidas.push_back(e.numero);

    ui.Maximo(int(entradas.size()));
    CaixaNuvem nuvem(ctx.md.nuvem, ctx.loja());
    nuvem.leEntradas(lidas);
    for (const EntradaDeCaixa& e : entradas) {
        ui.ProcessaMensagens();
        ui.Avanca();
        sobre(QStringLiteral("entrada de caixa NumeroLanc %1").arg(e.numeroTexto), [&] {
            if (!nuvem.tem(e.numero)) // already in the cloud: never rewritten
                nuvem.copia(e);
        });
    }

    ui.Posicao(0);
    ui.Mostra(QStringLiteral("Atualizando tabela..."));
    ui.ProcessaMensagens();
    // All or none: a failed marking leaves every entry for the next run, which finds them in
    // the cloud and marks them.
    loja.marcaEnviadas(lidas);
    ctx.movidos.entradas += int(lidas.size());
}

// ---- fiscal codes ---------------------------------------------------------------------------

namespace {

QString nomeDa(const LinhaFiscal& l) {
    return QStringLiteral("linha de código fiscal (codgrupo '%1', codproduto '%2')").arg(l.codgrupo, l.codproduto);
}

// What is wrong with a row, or nothing when it can be applied: a code that the shop's integer
// column would store as another product's would rewrite that product.
QString defeitoDaLinha(FiscaisLoja& loja, const LinhaFiscal& l) {
    for (const auto& [campo, codigo] :
         {std::pair{QStringLiteral("CodGrupo"), l.codgrupo}, std::pair{QStringLiteral("CodProduto"), l.codproduto}})
        if (!CodigoCabe(loja.tipoDoCodigo(campo), codigo))
            return QStringLiteral("o código '%1' viraria o de outro produto em CadProdutos.%2 da loja, uma coluna de "
                                  "números inteiros")
                .arg(codigo, campo);
    return {};
}

// The rows to apply, their NCM unmasked. A malformed row is held back: it stays pending, named
// in the run's outcome, until the office mends it; the sound rows beside it are applied and
// marked.
std::vector<LinhaFiscal> linhasAplicaveis(Contexto& ctx, FiscaisLoja& loja, std::vector<LinhaFiscal> pendentes) {
    std::vector<LinhaFiscal> linhas;
    linhas.reserve(pendentes.size());
    for (LinhaFiscal& l : pendentes) {
        l.ncm = RetiraMascara(l.ncm);
        if (const QString defeito = defeitoDaLinha(loja, l); !defeito.isEmpty())
            ctx.retem(nomeDa(l) + QStringLiteral(": ") + defeito);
        else
            linhas.push_back(std::move(l));
    }
    return linhas;
}

// Fills one fiscal column of the product's sale items where it is still null.
void preencheItens(Contexto& ctx, FiscaisLoja& loja, const LinhaFiscal& l, CampoFiscal campo, const QString& valor) {
    for (const ItemDeVenda& item : loja.itensSemValor(l.codgrupo, l.codproduto, campo)) {
        ctx.ui.ProcessaMensagens();
        loja.preencheItem(item, campo, valor);
    }
}

void aplicaLinhaFiscal(Contexto& ctx, FiscaisLoja& loja, const LinhaFiscal& l) {
    if (!loja.gravaNoProduto(l.codgrupo, l.codproduto, l.codsittrib, l.ncm))
        return;
    // One commit for the product's items rather than one per item; short enough not to keep
    // the point-of-sale software waiting.
    TransacaoLocal tx = loja.transacaoDosItens();
    preencheItens(ctx, loja, l, CampoFiscal::SitTrib, l.codsittrib);
    preencheItens(ctx, loja, l, CampoFiscal::Ncm, l.ncm);
    preencheItens(ctx, loja, l, CampoFiscal::Cfop, kCfopPadrao);
    tx.confirma();
}

} // namespace

void Fase6CodigosFiscais(Contexto& ctx) {
    IProgresso& ui = ctx.ui;
    ui.Mostra(QStringLiteral("Verificando se existem cód. fiscais para atualizar..."));
    ui.Posicao(0);
    ui.ProcessaMensagens();

    FiscaisNuvem nuvem(ctx.md.nuvem, ctx.loja());
    FiscaisLoja loja(ctx.md.local);
    // Rows of one product come in the table's key order (or as read where it has none), so the
    // latest instruction is what stays.
    std::vector<LinhaFiscal> pendentes = nuvem.pendentes();
    // The fill runs only when nothing is pending: a held-back row is still the office's word on
    // its product, and its CFOP waits with the rest of it until the row is mended.
    if (pendentes.empty()) {
        loja.preencheCfopsNulos(kCfopPadrao);
        return;
    }
    const std::vector<LinhaFiscal> linhas = linhasAplicaveis(ctx, loja, std::move(pendentes));
    if (linhas.empty())
        return;

    ui.Maximo(int(linhas.size()));
    for (const LinhaFiscal& l : linhas) {
        ui.ProcessaMensagens();
        ui.Avanca();
        // The office's word, applied as sent: the product's NCM is overwritten, here with
        // nothing. Said once, since the row is then marked and never read again.
        if (l.ncm.isEmpty())
            qCWarning(lcSync).noquote() << nomeDa(l)
                                        << "tem o NCM vazio; aplicada como veio, o NCM do produto fica vazio";
        sobre(nomeDa(l), [&] { aplicaLinhaFiscal(ctx, loja, l); });
    }
    ctx.movidos.fiscais += int(linhas.size());

    ui.Posicao(0);
    ui.Mostra(QStringLiteral("Atualizando tabela no PostgreSQL..."));
    ui.ProcessaMensagens();
    // The bar walks the rows as before, though they go in one statement.
    for (size_t i = 0; i < linhas.size(); ++i) {
        ui.ProcessaMensagens();
        ui.Avanca();
    }
    sobre(QStringLiteral("marcando %1 linhas de código fiscal como recebidas").arg(linhas.size()),
          [&] { nuvem.marcaRecebidas(linhas); });
}

} // namespace rp::sync
