#include "EnvioDeVendas.h"

#include "Lote.h"

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>

namespace rp::sync {

namespace {

// Past this many statements in the batch, the sales queued so far are sent before more are
// read, so that memory stays bounded however long the shop was offline.
constexpr int kLimiteDoLote = 4000;

bool situacaoExcluida(const QString& s) {
    return s == QLatin1String("CP") || s == QLatin1String("OCP") || s == QLatin1String("TFT");
}

bool elegivel(TAdsQuery& q) {
    return !q.FieldByName(QStringLiteral("DataEmissao")).AsString().isEmpty() &&
           !situacaoExcluida(q.FieldByName(QStringLiteral("Situacao")).AsString());
}

qint64 numeroVenda(TAdsQuery& q) {
    return q.FieldByName(QStringLiteral("NumeroVenda")).AsInteger();
}

// Queues one sale's writes; when they cannot be built, the sales queued before it are sent
// first, so that they stand whole in the cloud before the error ends the run.
template <class F> void semPerderAnteriores(EnvioVendas& envio, F&& f) {
    try {
        f();
    } catch (...) {
        envio.Executa();
        throw;
    }
    if (envio.lote().Pendentes() >= kLimiteDoLote)
        envio.Executa();
}

using valores::identificador;

struct ProdutoVendido {
    QString grupo, produto, qtde;
};

// The current quantity of every product sold today goes to the product's cloud row, where
// there is one and it holds another quantity.
void atualizaEstoqueDoDia(Contexto& ctx) {
    TMD_FD& md = ctx.md;
    IProgresso& ui = ctx.ui;
    std::vector<ProdutoVendido> produtos;
    std::set<std::pair<QString, QString>> vistos;
    md.Query1.First();
    while (!md.Query1.Eof()) {
        ui.ProcessaMensagens();
        ui.Avanca();
        if (md.Query1.FieldByName(QStringLiteral("Situacao")).AsString() != QLatin1String("ENC")) {
            prepara(md.Query2, {QStringLiteral("SELECT *"), QStringLiteral("FROM VendasItens"), QStringLiteral("WHERE"),
                                QStringLiteral("NumeroVenda = :Par0"), QStringLiteral("Order By NumeroLanc")});
            md.Query2.Param(0).SetAsInteger(numeroVenda(md.Query1));
            md.Query2.Open();
            for (md.Query2.First(); !md.Query2.Eof(); md.Query2.Next()) {
                const auto chave = std::make_pair(md.Query2.FieldByName(QStringLiteral("CodGrupo")).AsString(),
                                                  md.Query2.FieldByName(QStringLiteral("CodProduto")).AsString());
                if (!vistos.insert(chave).second)
                    continue;
                // Read from the table itself, not from a copy an earlier phase fetched.
                prepara(md.Query3,
                        {QStringLiteral("SELECT *"), QStringLiteral("FROM CadProdutos"), QStringLiteral("WHERE"),
                         QStringLiteral("CodGrupo = :Par0 and"), QStringLiteral("CodProduto = :Par1")});
                md.Query3.Param(0).SetAsString(chave.first);
                md.Query3.Param(1).SetAsString(chave.second);
                md.Query3.Open();
                if (md.Query3.RecordCount() == 0)
                    continue;
                produtos.push_back({md.Query3.FieldByName(QStringLiteral("CodGrupo")).AsString(),
                                    md.Query3.FieldByName(QStringLiteral("CodProduto")).AsString(),
                                    md.Query3.FieldByName(QStringLiteral("QtdeAtual")).AsString()});
            }
        }
        md.Query1.Next();
    }
    if (produtos.empty())
        return;

    // The server compares: one statement writes the quantities that differ, and reads back only
    // the keys of the few rows it changed.
    const QString t = ctx.tabela(QStringLiteral("loja_cadprodutos"));
    TZConnection& c = md.ZConnection1;
    const auto [kindGrupo, kindProduto] = CodigosDaNuvem(ctx);
    const Kind kQtde = kindDoTipo(PQftype(c.describePrepared("SELECT \"qtdeatual\" FROM " + identificador(t)), 0));
    QJsonArray linhas;
    for (const auto& p : produtos) {
        // A code the cloud would store as another's names no row of this product there.
        if (!CodigoCabe(kindGrupo, p.grupo) || !CodigoCabe(kindProduto, p.produto))
            continue;
        const auto qtde = valores::normaliza(kQtde, p.qtde);
        if (!qtde)
            throw ErroBanco(QStringLiteral("product %1/%2: column 'qtdeatual' of cloud table %3 cannot take '%4'")
                              .arg(p.grupo, p.produto, t, p.qtde));
        linhas.append(QJsonObject{
            {QStringLiteral("codgrupo"), p.grupo},
            {QStringLiteral("codproduto"), p.produto},
            {QStringLiteral("qtdeatual"), qtde->isNull() ? QJsonValue() : QJsonValue(QString::fromUtf8(*qtde))}});
    }
    if (linhas.isEmpty())
        return;
    (void)GravaQuantidades(ctx, linhas, true);
}

} // namespace

void Fase3VendasPendentes(Contexto& ctx) {
    TMD_FD& md = ctx.md;
    IProgresso& ui = ctx.ui;
    ui.Mostra(QStringLiteral("Verificando vendas não transmitidas..."));
    ui.ProcessaMensagens();
    prepara(md.Query1, {QStringLiteral("SELECT *"), QStringLiteral("FROM Vendas"), QStringLiteral("WHERE"),
                        QStringLiteral("Transmitido  = :Par0 and"), QStringLiteral("Situacao    <> :Par1 and"),
                        QStringLiteral("Situacao    <> :Par2 and"), QStringLiteral("Situacao    <> :Par3"),
                        QStringLiteral("Order By NumeroVenda")});
    md.Query1.Param(0).SetAsString(QStringLiteral("N"));
    md.Query1.Param(1).SetAsString(QStringLiteral("CP"));
    md.Query1.Param(2).SetAsString(QStringLiteral("OCP"));
    md.Query1.Param(3).SetAsString(QStringLiteral("TFT"));
    md.Query1.Open();
    const int total = md.Query1.RecordCount();
    if (total == 0) {
        ui.Posicao(0);
        return;
    }

    std::vector<qint64> elegiveis;
    for (md.Query1.First(); !md.Query1.Eof(); md.Query1.Next())
        if (elegivel(md.Query1))
            elegiveis.push_back(numeroVenda(md.Query1));

    // Only the cloud rows of the sales at hand are looked at: which of them already have a
    // header, and how the sale tables' columns are typed.
    EnvioVendas envio(ctx);
    ui.Mostra(QStringLiteral("Abrindo tabelas de vendasitens do PostgreSQL..."));
    ui.ProcessaMensagens();
    ui.Mostra(QStringLiteral("Abrindo tabelas de vendaspagto do PostgreSQL..."));
    ui.Mostra(QStringLiteral("Abrindo tabelas de vendasdigenc do PostgreSQL..."));
    if (!elegiveis.empty()) {
        envio.PedeTipos({"loja_vendas", "loja_vendasitens", "loja_vendaspagto", "loja_vendasdigenc"});
        envio.ProcuraVendas("loja_vendas", elegiveis, envio.comCabecalho);
        envio.Executa();
    }
    ui.Mostra(QStringLiteral("Conectando com BD PosgreSQL..."));
    ui.Maximo(total);
    ui.ProcessaMensagens();

    std::set<qint64> enviadas;
    for (md.Query1.First(); !md.Query1.Eof(); md.Query1.Next()) {
        ui.ProcessaMensagens();
        ui.Avanca();
        ui.Mostra(QStringLiteral("Procurando por venda não transmitida..."));
        if (!elegivel(md.Query1))
            continue;
        semPerderAnteriores(envio, [&] { EnviaVenda(ctx, envio); });
        enviadas.insert(numeroVenda(md.Query1));
    }
    ui.Mostra(QStringLiteral("Enviando vendas para a nuvem..."));
    envio.Executa(); // every sale is committed in the cloud, or this throws and none is marked
    ctx.movidos.vendas += int(enviadas.size());

    ui.Posicao(0);
    ui.Mostra(QString());
    md.Query1.First();
    md.ZQuery1.Close();
    md.ZQuery2.Close();
    md.ZQuery3.Close();
    ui.Posicao(0);
    ui.ProcessaMensagens();
    md.Query2.Close();
    md.Query3.Close();

    // Only the sales this run sent are marked, and only while they still read "N": a sale the
    // point-of-sale software wrote or changed meanwhile goes with the next run.
    ui.Mostra(QStringLiteral("Atualizando transmissão local..."));
    ui.ProcessaMensagens();
    std::vector<qint64> marcar;
    for (; !md.Query1.Eof(); md.Query1.Next()) {
        ui.ProcessaMensagens();
        ui.Avanca();
        if (enviadas.count(numeroVenda(md.Query1)))
            marcar.push_back(numeroVenda(md.Query1));
    }
    md.Query1.Close();
    if (!marcar.empty()) {
        TransacaoLocal tx(md.AdsConnection1, QStringLiteral("Vendas"));
        prepara(md.Query1, {QStringLiteral("UPDATE Vendas"), QStringLiteral("SET Transmitido = :Par0"),
                            QStringLiteral("WHERE NumeroVenda = :Par1 and"), QStringLiteral("Transmitido = :Par2")});
        for (qint64 n : marcar) {
            md.Query1.Param(0).SetAsString(QStringLiteral("S"));
            md.Query1.Param(1).SetAsInteger(n);
            md.Query1.Param(2).SetAsString(QStringLiteral("N"));
            md.Query1.ExecSQL();
        }
        tx.commit();
    }
    ui.Posicao(0);
}

namespace {

enum : unsigned { kCabecalho = 1, kItens = 2, kPagamentos = 4, kEncomendas = 8 };

// How many local rows each sale numbered from `de` to `ate` has in a detail table.
std::map<qint64, int> linhasLocais(TAdsQuery& q, const char* tabela, qint64 de, qint64 ate) {
    prepara(q, {QStringLiteral("SELECT NumeroVenda, count(*) AS Linhas"),
                QStringLiteral("FROM ") + QLatin1String(tabela), QStringLiteral("WHERE NumeroVenda >= :Par0 and"),
                QStringLiteral("NumeroVenda <= :Par1"), QStringLiteral("Group By NumeroVenda")});
    q.Param(0).SetAsInteger(de);
    q.Param(1).SetAsInteger(ate);
    q.Open();
    std::map<qint64, int> out;
    if (!q.Eof()) {
        const TField numero = q.FieldByName(QStringLiteral("NumeroVenda"));
        const TField linhas = q.FieldByName(QStringLiteral("Linhas"));
        for (; !q.Eof(); q.Next())
            out[numero.AsInteger()] = int(linhas.AsInteger());
    }
    q.Close();
    return out;
}

} // namespace

void Fase4VendasDoDia(Contexto& ctx) {
    TMD_FD& md = ctx.md;
    IProgresso& ui = ctx.ui;
    ui.Mostra(QStringLiteral("Listando vendas de hoje..."));
    const QDate hoje = ctx.agora().date();
    prepara(md.Query1, {QStringLiteral("SELECT *"), QStringLiteral("FROM Vendas"),
                        QStringLiteral("WHERE dataemissao = :Par0"), QStringLiteral("Order By NumeroVenda")});
    md.Query1.Param(0).SetAsDateTime(QDateTime(hoje, QTime(0, 0)));
    md.Query1.Open();
    const int total = md.Query1.RecordCount();
    ui.Maximo(total);
    if (total > 0) {
        // Every check looks again at every sale of the day: a sale the office deleted, or a cloud
        // restored from an earlier copy, is sent again the same day. A kind of detail that the
        // sale has no local row of is not looked up: whatever the cloud holds, there would be
        // nothing to send.
        std::vector<qint64> examinadas;
        for (md.Query1.First(); !md.Query1.Eof(); md.Query1.Next())
            if (!situacaoExcluida(md.Query1.FieldByName(QStringLiteral("Situacao")).AsString()))
                examinadas.push_back(numeroVenda(md.Query1));
        EnvioVendas envio(ctx);
        const struct {
            unsigned tipo;
            const char* local;
            const char* base;
            std::set<qint64>& achadas;
        } tipos[] = {
            {kCabecalho, nullptr, "loja_vendas", envio.comCabecalho},
            {kItens, "VendasItens", "loja_vendasitens", envio.comItens},
            {kPagamentos, "VendasPagto", "loja_vendaspagto", envio.comPagamentos},
            {kEncomendas, "VendasDigEnc", "loja_vendasdigenc", envio.comEncomendas},
        };
        std::map<qint64, unsigned> semLocal;
        if (!examinadas.empty()) {
            const auto [menor, maior] = std::minmax_element(examinadas.begin(), examinadas.end());
            std::vector<std::vector<qint64>> procurar(std::size(tipos));
            std::vector<std::map<qint64, int>> locais(std::size(tipos));
            for (size_t k = 1; k < std::size(tipos); ++k)
                locais[k] = linhasLocais(md.Query2, tipos[k].local, *menor, *maior);
            for (qint64 n : examinadas) {
                for (size_t k = 0; k < std::size(tipos); ++k) {
                    if (k > 0 && !locais[k].count(n))
                        semLocal[n] |= tipos[k].tipo;
                    else
                        procurar[k].push_back(n);
                }
            }
            // One lookup per kind for all the sales still to look up, in one round trip.
            if (std::any_of(procurar.begin(), procurar.end(), [](const auto& v) { return !v.empty(); })) {
                envio.PedeTipos({"loja_vendas", "loja_vendasitens", "loja_vendaspagto", "loja_vendasdigenc"});
                for (size_t k = 0; k < std::size(tipos); ++k)
                    if (!procurar[k].empty())
                        envio.ProcuraVendas(tipos[k].base, procurar[k], tipos[k].achadas);
                envio.Executa();
            }
        }
        for (md.Query1.First(); !md.Query1.Eof(); md.Query1.Next()) {
            ui.ProcessaMensagens();
            ui.Mostra(QStringLiteral("Conferindo vendas de hoje ") +
                      md.Query1.FieldByName(QStringLiteral("NumeroVenda")).AsString());
            ui.Avanca();
            if (situacaoExcluida(md.Query1.FieldByName(QStringLiteral("Situacao")).AsString()))
                continue;
            const qint64 n = numeroVenda(md.Query1);
            const unsigned vazias = semLocal[n];
            bool itens = envio.comItens.count(n) > 0, pagamentos = envio.comPagamentos.count(n) > 0,
                 encomendas = envio.comEncomendas.count(n) > 0;
            if (!envio.comCabecalho.count(n)) {
                // The sale goes whole; its details then stand in the cloud wherever it has any.
                semPerderAnteriores(envio, [&] {
                    const DetalhesLocais d = EnviaVenda(ctx, envio);
                    itens = itens || d.itens > 0;
                    pagamentos = pagamentos || d.pagamentos > 0;
                    encomendas = encomendas || d.encomendas > 0;
                });
            }
            // A kind without local rows goes as it always went: its status shows, and no row goes.
            auto detalhe = [&](bool achada, unsigned tipo, const char* status, void (*envia)(Contexto&, EnvioVendas&)) {
                if (achada)
                    return;
                if (vazias & tipo) {
                    ui.Mostra(QLatin1String(status) + md.Query1.FieldByName(QStringLiteral("NumeroVenda")).AsString());
                    ui.ProcessaMensagens();
                    return;
                }
                semPerderAnteriores(envio, [&] { envia(ctx, envio); });
            };
            detalhe(itens, kItens, "Atualizando itens ", EnviaItens);
            detalhe(pagamentos, kPagamentos, "Atualizando pagamentos ", EnviaPagamentos);
            detalhe(encomendas, kEncomendas, "Atualizando encomendas ", EnviaEncomendas);
        }
        envio.Executa();

        ui.Posicao(0);
        atualizaEstoqueDoDia(ctx);
    }
    ui.Posicao(0);
    for (TZQuery* q : {&md.ZQuery1, &md.ZQuery2, &md.ZQuery3, &md.ZQuery4})
        q->Close();
    for (TAdsQuery* q : {&md.Query1, &md.Query2, &md.Query3, &md.Query4})
        q->Close();
}

} // namespace rp::sync
