#include "EnvioDeVendas.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>

namespace rp::sync {

namespace {

// Past this many statements in the batch, the sales queued so far are sent before more are
// queued, so that memory stays bounded however long the shop was offline.
constexpr int kLimiteDoLote = 4000;

bool situacaoExcluida(const QString& s) {
    return s == QLatin1String("CP") || s == QLatin1String("OCP") || s == QLatin1String("TFT");
}

bool elegivel(const VendaLocal& v) {
    return !v.dataEmissao.isEmpty() && !situacaoExcluida(v.situacao);
}

// Queues one sale's writes; when they cannot be built, the sales queued before it are sent
// first, so that they stand whole in the cloud before the error ends the run.
template <class F> void semPerderAnteriores(EnvioVendas& envio, F&& f) {
    try {
        f();
    } catch (...) {
        envio.nuvem.executa();
        throw;
    }
    if (envio.nuvem.pendentes() >= kLimiteDoLote)
        envio.nuvem.executa();
}

// ---- Pending sales upload -------------------------------------------------------------------

// Only the cloud rows of the sales at hand are looked at: which of them already have a header,
// and how the sale tables' columns are typed.
void procuraCabecalhos(EnvioVendas& envio, const std::vector<VendaLocal>& vendas) {
    IProgresso& ui = envio.ctx.ui;
    std::vector<qint64> elegiveis;
    for (const VendaLocal& v : vendas)
        if (elegivel(v))
            elegiveis.push_back(v.numero);
    ui.Mostra(QStringLiteral("Abrindo tabelas de vendasitens do PostgreSQL..."));
    ui.ProcessaMensagens();
    ui.Mostra(QStringLiteral("Abrindo tabelas de vendaspagto do PostgreSQL..."));
    ui.Mostra(QStringLiteral("Abrindo tabelas de vendasdigenc do PostgreSQL..."));
    if (!elegiveis.empty()) {
        envio.nuvem.pedeTipos();
        envio.nuvem.procuraVendas(ParteDaVenda::Cabecalho, elegiveis, envio.comCabecalho);
        envio.nuvem.executa();
    }
    ui.Mostra(QStringLiteral("Conectando com BD PosgreSQL..."));
}

// Sends every eligible sale; returns the numbers of those now committed in the cloud. Throws,
// and none counts as sent, when any of them failed.
std::set<qint64> enviaPendentes(EnvioVendas& envio, const std::vector<VendaLocal>& vendas) {
    IProgresso& ui = envio.ctx.ui;
    std::set<qint64> enviadas;
    for (const VendaLocal& v : vendas) {
        ui.ProcessaMensagens();
        ui.Avanca();
        ui.Mostra(QStringLiteral("Procurando por venda não transmitida..."));
        if (!elegivel(v))
            continue;
        semPerderAnteriores(envio, [&] { EnviaVenda(envio, v); });
        enviadas.insert(v.numero);
    }
    ui.Mostra(QStringLiteral("Enviando vendas para a nuvem..."));
    envio.nuvem.executa();
    return enviadas;
}

// Only the sales this run sent are marked, and only while they still read "N": a sale the
// point-of-sale software wrote or changed meanwhile goes with the next run.
void marcaEnviadas(EnvioVendas& envio, const std::vector<VendaLocal>& vendas, const std::set<qint64>& enviadas) {
    IProgresso& ui = envio.ctx.ui;
    ui.Mostra(QStringLiteral("Atualizando transmissão local..."));
    ui.ProcessaMensagens();
    std::vector<qint64> marcar;
    for (const VendaLocal& v : vendas) {
        ui.ProcessaMensagens();
        ui.Avanca();
        if (enviadas.count(v.numero))
            marcar.push_back(v.numero);
    }
    envio.loja.marcaTransmitidas(marcar);
}

} // namespace

void Fase3VendasPendentes(Contexto& ctx) {
    IProgresso& ui = ctx.ui;
    ui.Mostra(QStringLiteral("Verificando vendas não transmitidas..."));
    ui.ProcessaMensagens();
    EnvioVendas envio(ctx);
    const std::vector<VendaLocal> vendas = envio.loja.naoTransmitidas();
    if (vendas.empty()) {
        ui.Posicao(0);
        return;
    }
    procuraCabecalhos(envio, vendas);
    ui.Maximo(qint64(vendas.size()));
    ui.ProcessaMensagens();

    const std::set<qint64> enviadas = enviaPendentes(envio, vendas);
    ctx.movidos.vendas += int(enviadas.size());
    ui.Posicao(0);
    ui.Mostra(QString());
    ui.Posicao(0);
    ui.ProcessaMensagens();

    marcaEnviadas(envio, vendas, enviadas);
    ui.Posicao(0);
}

namespace {

// ---- Daily sales check ----------------------------------------------------------------------

// The parts of a sale the check looks for, each with the sales found holding it.
struct ParteConferida {
    ParteDaVenda parte;
    unsigned bit;
    std::set<qint64> EnvioVendas::*achadas;
};
constexpr ParteConferida kPartes[] = {
    {ParteDaVenda::Cabecalho, 1, &EnvioVendas::comCabecalho},
    {ParteDaVenda::Itens, 2, &EnvioVendas::comItens},
    {ParteDaVenda::Pagamentos, 4, &EnvioVendas::comPagamentos},
    {ParteDaVenda::Encomendas, 8, &EnvioVendas::comEncomendas},
};

// Every check looks again at every sale of the day: a sale the office deleted, or a cloud
// restored from an earlier copy, is sent again the same day. A kind of detail that the sale has
// no local row of is not looked up: whatever the cloud holds, there would be nothing to send.
// Returns those kinds, by sale, as bits of kPartes.
std::map<qint64, unsigned> procuraNaNuvem(EnvioVendas& envio, const std::vector<VendaLocal>& vendas) {
    std::vector<qint64> examinadas;
    for (const VendaLocal& v : vendas)
        if (!situacaoExcluida(v.situacao))
            examinadas.push_back(v.numero);
    std::map<qint64, unsigned> semLocal;
    if (examinadas.empty())
        return semLocal;
    const auto [menor, maior] = std::minmax_element(examinadas.begin(), examinadas.end());
    std::vector<std::map<qint64, int>> locais(std::size(kPartes));
    for (size_t k = 1; k < std::size(kPartes); ++k)
        locais[k] = envio.loja.linhasPorVenda(kPartes[k].parte, *menor, *maior);
    std::vector<std::vector<qint64>> procurar(std::size(kPartes));
    for (qint64 n : examinadas) {
        for (size_t k = 0; k < std::size(kPartes); ++k) {
            if (k > 0 && !locais[k].count(n))
                semLocal[n] |= kPartes[k].bit;
            else
                procurar[k].push_back(n);
        }
    }
    // One lookup per kind for all the sales still to look up, in one round trip.
    if (std::any_of(procurar.begin(), procurar.end(), [](const auto& v) { return !v.empty(); })) {
        envio.nuvem.pedeTipos();
        for (size_t k = 0; k < std::size(kPartes); ++k)
            if (!procurar[k].empty())
                envio.nuvem.procuraVendas(kPartes[k].parte, procurar[k], envio.*kPartes[k].achadas);
        envio.nuvem.executa();
    }
    return semLocal;
}

// Sends whatever of one sale the cloud lacks; `semLocal` are the kinds it has no local row of.
void completaVenda(EnvioVendas& envio, const VendaLocal& v, unsigned semLocal) {
    bool itens = envio.comItens.count(v.numero) > 0, pagamentos = envio.comPagamentos.count(v.numero) > 0,
         encomendas = envio.comEncomendas.count(v.numero) > 0;
    if (!envio.comCabecalho.count(v.numero)) {
        // The sale goes whole; its details then stand in the cloud wherever it has any.
        semPerderAnteriores(envio, [&] {
            const DetalhesLocais d = EnviaVenda(envio, v);
            itens = itens || d.itens > 0;
            pagamentos = pagamentos || d.pagamentos > 0;
            encomendas = encomendas || d.encomendas > 0;
        });
    }
    // A kind without local rows goes as it always went: its status shows, and no row goes.
    auto detalhe = [&](bool achada, unsigned bit, const char* status, void (*envia)(EnvioVendas&, const VendaLocal&)) {
        if (achada)
            return;
        if (semLocal & bit) {
            envio.ctx.ui.Mostra(QLatin1String(status) + v.numeroTexto);
            envio.ctx.ui.ProcessaMensagens();
            return;
        }
        semPerderAnteriores(envio, [&] { envia(envio, v); });
    };
    detalhe(itens, kPartes[1].bit, "Atualizando itens ", EnviaItens);
    detalhe(pagamentos, kPartes[2].bit, "Atualizando pagamentos ", EnviaPagamentos);
    detalhe(encomendas, kPartes[3].bit, "Atualizando encomendas ", EnviaEncomendas);
}

// The current stock of every product sold today outside an order, read from the product table
// now; each product once.
std::vector<EstoqueLocal> estoqueDosVendidos(EnvioVendas& envio, const std::vector<VendaLocal>& vendas) {
    IProgresso& ui = envio.ctx.ui;
    std::vector<std::pair<QString, QString>> chaves;
    std::set<std::pair<QString, QString>> vistos;
    for (const VendaLocal& v : vendas) {
        ui.ProcessaMensagens();
        ui.Avanca();
        if (v.situacao == QLatin1String("ENC"))
            continue;
        for (const auto& chave : envio.loja.produtosVendidos(v.numero))
            if (vistos.insert(chave).second)
                chaves.push_back(chave);
    }
    // Read in a few statements once every sale was walked, not one per product.
    return envio.loja.estoques(chaves);
}

// The current quantity of every product sold today goes to the product's cloud row, where
// there is one and it holds another quantity.
void atualizaEstoqueDoDia(EnvioVendas& envio, const std::vector<VendaLocal>& vendas) {
    const std::vector<EstoqueLocal> produtos = estoqueDosVendidos(envio, vendas);
    if (produtos.empty())
        return;

    // The server compares: one statement writes the quantities that differ, and reads back only
    // the keys of the few rows it changed.
    Contexto& ctx = envio.ctx;
    const QString t = ctx.tabela(QStringLiteral("loja_cadprodutos"));
    const auto [kindGrupo, kindProduto] = CodigosDaNuvem(ctx);
    const TipoDeValor kQtde = envio.nuvem.tipoDaQuantidade();
    std::vector<QuantidadeDoProduto> linhas;
    for (const EstoqueLocal& p : produtos) {
        // A code the cloud would store as another's names no row of this product there.
        if (!CodigoCabe(kindGrupo, p.codGrupo) || !CodigoCabe(kindProduto, p.codProduto))
            continue;
        const auto qtde = valores::normaliza(kQtde, p.qtdeAtual);
        if (!qtde)
            throw ErroBanco(QStringLiteral("produto %1/%2: a coluna 'qtdeatual' da tabela %3 da nuvem não aceita '%4'")
                                .arg(p.codGrupo, p.codProduto, t, p.qtdeAtual));
        linhas.push_back({{p.codGrupo, p.codProduto}, *qtde});
    }
    if (linhas.empty())
        return;
    (void)GravaQuantidades(ctx, linhas, true);
}

} // namespace

void Fase4VendasDoDia(Contexto& ctx) {
    IProgresso& ui = ctx.ui;
    ui.Mostra(QStringLiteral("Listando vendas de hoje..."));
    EnvioVendas envio(ctx);
    const std::vector<VendaLocal> vendas = envio.loja.doDia(ctx.agora().date());
    ui.Maximo(qint64(vendas.size()));
    if (!vendas.empty()) {
        std::map<qint64, unsigned> semLocal = procuraNaNuvem(envio, vendas);
        for (const VendaLocal& v : vendas) {
            ui.ProcessaMensagens();
            ui.Mostra(QStringLiteral("Conferindo vendas de hoje ") + v.numeroTexto);
            ui.Avanca();
            if (situacaoExcluida(v.situacao))
                continue;
            completaVenda(envio, v, semLocal[v.numero]);
        }
        envio.nuvem.executa();

        ui.Posicao(0);
        atualizaEstoqueDoDia(envio, vendas);
    }
    ui.Posicao(0);
}

} // namespace rp::sync
