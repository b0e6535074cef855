#include "EnvioDeVendas.h"

namespace rp::sync {

namespace {

// The header's situacao: a cancelled sale (VendaCancelada "S") goes as "CPC", one that does not
// say goes with its own status, and any other leaves the cloud's as it is.
std::optional<QString> situacaoNaNuvem(const VendaLocal& v) {
    if (v.vendaCancelada.isEmpty())
        return v.situacao;
    if (v.vendaCancelada == QLatin1String("S"))
        return QStringLiteral("CPC");
    return std::nullopt;
}

// Items of the sale; on the insert path an item the cloud holds under the same five key
// columns is left as it is.
int adicionaItens(EnvioVendas& envio, EscritaDeVenda& escrita, const VendaLocal& v, bool seAusente) {
    const std::vector<ItemLocal> itens = envio.loja.itens(v.numero);
    for (const ItemLocal& i : itens) {
        envio.ctx.ui.ProcessaMensagens();
        escrita.insereItem(i, seAusente);
    }
    return int(itens.size());
}

int adicionaPagamentos(EnvioVendas& envio, EscritaDeVenda& escrita, const VendaLocal& v) {
    const std::vector<PagamentoLocal> pagamentos = envio.loja.pagamentos(v.numero);
    for (const PagamentoLocal& p : pagamentos) {
        envio.ctx.ui.ProcessaMensagens();
        escrita.inserePagamento(p);
    }
    return int(pagamentos.size());
}

// Order details: one cloud row per sale, whatever the number of local rows; every local row
// after the first rewrites what the one before it wrote, so the last one's text is what stays.
int adicionaEncomendas(EnvioVendas& envio, EscritaDeVenda& escrita, const VendaLocal& v) {
    const std::vector<EncomendaLocal> encomendas = envio.loja.encomendas(v.numero);
    for (size_t i = 0; i < encomendas.size(); ++i)
        envio.ctx.ui.ProcessaMensagens();
    if (!encomendas.empty())
        escrita.gravaEncomenda(encomendas.back());
    return int(encomendas.size());
}

QString rotuloVenda(const VendaLocal& v) {
    return QStringLiteral("venda %1").arg(v.numeroTexto);
}

// Shows the status of one kind of details and queues every local row of that kind, as one unit.
void enviaDetalhe(EnvioVendas& envio, const VendaLocal& v, ParteDaVenda parte) {
    const char* status = "Atualizando encomendas ";
    QString rotulo = QStringLiteral("encomendas da venda %1");
    if (parte == ParteDaVenda::Itens)
        status = "Atualizando itens ", rotulo = QStringLiteral("itens da venda %1");
    else if (parte == ParteDaVenda::Pagamentos)
        status = "Atualizando pagamentos ", rotulo = QStringLiteral("pagamentos da venda %1");
    envio.ctx.ui.Mostra(QString::fromUtf8(status) + v.numeroTexto);
    envio.ctx.ui.ProcessaMensagens();

    EscritaDeVenda escrita = envio.nuvem.escrita(rotulo.arg(v.numeroTexto));
    if (parte == ParteDaVenda::Itens)
        adicionaItens(envio, escrita, v, false);
    else if (parte == ParteDaVenda::Pagamentos)
        adicionaPagamentos(envio, escrita, v);
    else
        adicionaEncomendas(envio, escrita, v);
    if (!escrita.vazia())
        escrita.enfileira();
}

} // namespace

DetalhesLocais EnviaVenda(EnvioVendas& envio, const VendaLocal& venda) {
    const bool atualiza = envio.comCabecalho.count(venda.numero) > 0;
    envio.ctx.ui.Mostra((atualiza ? QStringLiteral("Atualizando venda ") : QStringLiteral("Gravando venda (nova) ")) +
                        venda.numeroTexto);
    envio.ctx.ui.ProcessaMensagens();

    EscritaDeVenda escrita = envio.nuvem.escrita(rotuloVenda(venda));
    DetalhesLocais d;
    if (!atualiza) {
        escrita.insereCabecalho(venda, situacaoNaNuvem(venda));
        d.itens = adicionaItens(envio, escrita, venda, true);
        // Payment rows have no key to match them by: those the cloud still holds for a sale
        // whose header is gone (the office deleted it) give way to the shop's, or every
        // payment would stand twice.
        escrita.apagaPagamentos(venda);
    } else {
        // The sale goes again whole: its header rewritten, its details replaced.
        escrita.reescreveCabecalho(venda, situacaoNaNuvem(venda));
        escrita.apagaDetalhes(venda);
        d.itens = adicionaItens(envio, escrita, venda, false);
    }
    d.pagamentos = adicionaPagamentos(envio, escrita, venda);
    d.encomendas = adicionaEncomendas(envio, escrita, venda);
    escrita.enfileira();
    return d;
}

void EnviaItens(EnvioVendas& envio, const VendaLocal& venda) {
    enviaDetalhe(envio, venda, ParteDaVenda::Itens);
}

void EnviaPagamentos(EnvioVendas& envio, const VendaLocal& venda) {
    enviaDetalhe(envio, venda, ParteDaVenda::Pagamentos);
}

void EnviaEncomendas(EnvioVendas& envio, const VendaLocal& venda) {
    enviaDetalhe(envio, venda, ParteDaVenda::Encomendas);
}

} // namespace rp::sync
