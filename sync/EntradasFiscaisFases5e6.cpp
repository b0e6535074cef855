// Phases 5 and 6: cash entries go up, fiscal codes come down.
#include "Sincronizacao.h"

#include "Identidade.h"

#include <QLoggingCategory>

#include <vector>

namespace rp::sync {

namespace {

const QString kNao = QStringLiteral("N");
const QString kSim = QStringLiteral("S");
const QString kCfopPadrao = QStringLiteral("5102");

// Runs f; an error that leaves it names the record it was about, keeping its kind so that
// a write whose answer was lost is still known as such.
template <class F> void sobre(const QString& registro, F&& f) {
    try {
        f();
    } catch (const ErroBanco& e) {
        e.relancaCom(registro);
    }
}

// ---- cash entries ---------------------------------------------------------------------------

void copiaEntrada(Contexto& ctx) {
    TMD_FD& md = ctx.md;
    const QString& cnpj = ctx.loja().CNPJ;
    const qint64 numero = md.Query1.FieldByName(QStringLiteral("NumeroLanc")).AsInteger();
    if (md.ZQuery1.Locate(QStringLiteral("numerolanc;cnpj"), {numero, cnpj}))
        return; // already in the cloud: never rewritten
    md.ZQuery1.Append();
    auto copia = [&](const char* local, const char* nuvem) {
        md.ZQuery1.FieldByName(QLatin1String(nuvem))
            .SetAsString(md.Query1.FieldByName(QLatin1String(local)).AsString());
    };
    copia("NumeroLanc", "numerolanc");
    md.ZQuery1.FieldByName(QStringLiteral("cnpj")).SetAsString(cnpj);
    copia("Data", "data");
    copia("Descricao", "descricao");
    copia("Valor", "valor");
    copia("Sinal", "sinal");
    md.ZQuery1.Post();
}

} // namespace

void Fase5EntradasSaidas(Contexto& ctx) {
    TMD_FD& md = ctx.md;
    IProgresso& ui = ctx.ui;
    ui.Mostra(QStringLiteral("Verificando tabela de entradas e saídas..."));
    ui.Posicao(0);
    ui.ProcessaMensagens();

    prepara(md.Query1, {QStringLiteral("SELECT *"), QStringLiteral("FROM TabelaEntSai"), QStringLiteral("WHERE"),
                        QStringLiteral("enviado = :Par0")});
    md.Query1.Param(0).SetAsString(kNao);
    md.Query1.Open();
    const int total = md.Query1.RecordCount();
    if (total == 0)
        return;

    // The entries read now are the only ones marked at the end: the point-of-sale software
    // may add more meanwhile, and those must wait for a later run.
    std::vector<qint64> lidas;
    lidas.reserve(size_t(total));
    for (md.Query1.First(); !md.Query1.Eof(); md.Query1.Next())
        lidas.push_back(md.Query1.FieldByName(QStringLiteral("NumeroLanc")).AsInteger());

    ui.Maximo(total);
    // Only the store's cloud entries that could match, never its whole history. The untyped
    // array takes the column's own type, integer or text, so the index serves either cloud.
    prepara(md.ZQuery1,
            {QStringLiteral("SELECT *"), QStringLiteral("FROM ") + ctx.tabela(QStringLiteral("loja_tabelaentsai")),
             QStringLiteral("WHERE"), QStringLiteral("cnpj = :Par0 and"), QStringLiteral("numerolanc = any(:Par1)")});
    md.ZQuery1.Param(0).SetAsString(ctx.loja().CNPJ);
    md.ZQuery1.Param(1).SetAsString(QString::fromUtf8(valores::literalDeArray(lidas)));
    md.ZQuery1.Open();

    for (md.Query1.First(); !md.Query1.Eof(); md.Query1.Next()) {
        ui.ProcessaMensagens();
        ui.Avanca();
        sobre(QStringLiteral("cash entry NumeroLanc %1")
                  .arg(md.Query1.FieldByName(QStringLiteral("NumeroLanc")).AsString()),
              [&] { copiaEntrada(ctx); });
    }

    md.ZQuery1.Close();
    ui.Posicao(0);
    ui.Mostra(QStringLiteral("Atualizando tabela..."));
    ui.ProcessaMensagens();

    // All or none: a failed marking leaves every entry for the next run, which finds them in
    // the cloud and marks them.
    TransacaoLocal tx(md.AdsConnection1, QStringLiteral("TabelaEntSai"));
    prepara(md.Query1,
            {QStringLiteral("UPDATE tabelaentsai"), QStringLiteral("SET enviado = :Par0"), QStringLiteral("WHERE"),
             QStringLiteral("NumeroLanc = :Par1 and"), QStringLiteral("enviado = :Par2")});
    for (qint64 n : lidas) {
        md.Query1.Param(0).SetAsString(kSim);
        md.Query1.Param(1).SetAsInteger(n);
        md.Query1.Param(2).SetAsString(kNao);
        md.Query1.ExecSQL();
    }
    tx.commit();
    ctx.movidos.entradas += int(lidas.size());
    md.Query1.Close();
}

// ---- fiscal codes ---------------------------------------------------------------------------

namespace {

struct LinhaFiscal {
    QString codgrupo, codproduto, codsittrib, ncm;
    std::vector<Valor> lida; // the row as read, to mark it received

    [[nodiscard]] QString nome() const {
        return QStringLiteral("fiscal code row (codgrupo '%1', codproduto '%2')").arg(codgrupo, codproduto);
    }
};

// The columns of a fiscal code row that the phase reads.
const char* const kColunasFiscais[] = {"cnpj", "codgrupo", "codproduto", "codsittrib", "ncm", "recebido"};

// What is wrong with a row, or nothing when it can be applied: a code that the shop's integer
// column would store as another product's would rewrite that product.
QString defeitoDaLinha(Contexto& ctx, const LinhaFiscal& l) {
    for (const auto& [campo, codigo] :
         {std::pair{QStringLiteral("CodGrupo"), l.codgrupo}, std::pair{QStringLiteral("CodProduto"), l.codproduto}})
        if (!CodigoCabe(ctx.md.TbCadProdutos.FieldKind(campo), codigo))
            return QStringLiteral("the code '%1' would become another product's in the shop's CadProdutos.%2, an "
                                  "integer column")
                .arg(codigo, campo);
    return {};
}

LinhaFiscal leLinhaFiscal(TZQuery& q, const QStringList& colunas) {
    auto texto = [&](const char* c) { return q.FieldByName(QLatin1String(c)).AsString(); };
    LinhaFiscal l{texto("codgrupo"), texto("codproduto"), texto("codsittrib"), RetiraMascara(texto("ncm")), {}};
    for (const QString& c : colunas)
        l.lida.push_back(q.FieldByName(c).AsValor());
    return l;
}

// Fills one field of the product's sale items where it is still null.
void preencheItens(Contexto& ctx, const LinhaFiscal& l, const QString& campo, const QString& valor) {
    TMD_FD& md = ctx.md;
    prepara(md.Query1, {QStringLiteral("SELECT *"), QStringLiteral("FROM vendasitens"), QStringLiteral("WHERE"),
                        QStringLiteral("codgrupo   = :Par0 and"), QStringLiteral("codproduto = :Par1 and"),
                        campo + QStringLiteral(" is null"), QStringLiteral("Order By codproduto")});
    md.Query1.Param(0).SetAsString(l.codgrupo);
    md.Query1.Param(1).SetAsString(l.codproduto);
    md.Query1.Open();
    for (md.Query1.First(); !md.Query1.Eof(); md.Query1.Next()) {
        ctx.ui.ProcessaMensagens();
        const qint64 venda = md.Query1.FieldByName(QStringLiteral("numerovenda")).AsInteger();
        const qint64 lanc = md.Query1.FieldByName(QStringLiteral("numerolanc")).AsInteger();
        if (!md.TbVendasItens.Locate(QStringLiteral("numerovenda;numerolanc"), {venda, lanc}))
            continue;
        // The point-of-sale software may have filled it since the listing.
        if (!md.TbVendasItens.FieldByName(campo).IsNull())
            continue;
        md.TbVendasItens.Edit();
        md.TbVendasItens.FieldByName(campo).SetAsString(valor);
        md.TbVendasItens.Post();
    }
}

void aplicaLinhaFiscal(Contexto& ctx, const LinhaFiscal& l) {
    TMD_FD& md = ctx.md;
    if (!md.TbCadProdutos.Locate(QStringLiteral("CodGrupo;CodProduto"), {l.codgrupo, l.codproduto}))
        return;
    md.TbCadProdutos.Edit();
    md.TbCadProdutos.FieldByName(QStringLiteral("sittrib")).SetAsString(l.codsittrib);
    md.TbCadProdutos.FieldByName(QStringLiteral("ncm")).SetAsString(l.ncm);
    md.TbCadProdutos.Post();

    // One commit for the product's items rather than one per item; short enough not to keep
    // the point-of-sale software waiting.
    TransacaoLocal tx(md.AdsConnection1, QStringLiteral("VendasItens"));
    preencheItens(ctx, l, QStringLiteral("sittrib"), l.codsittrib);
    preencheItens(ctx, l, QStringLiteral("ncm"), l.ncm);
    preencheItens(ctx, l, QStringLiteral("cfop"), kCfopPadrao);
    tx.commit();
}

void preencheCfopsNulos(Contexto& ctx) {
    TMD_FD& md = ctx.md;
    for (const char* tabela : {"vendasitens", "cadprodutos"}) {
        prepara(md.Query1, {QStringLiteral("UPDATE"), QLatin1String(tabela), QStringLiteral("SET cfop = :Par0"),
                            QStringLiteral("WHERE"), QStringLiteral("cfop is null")});
        md.Query1.Param(0).SetAsString(kCfopPadrao);
        md.Query1.ExecSQL();
    }
}

} // namespace

void Fase6CodigosFiscais(Contexto& ctx) {
    TMD_FD& md = ctx.md;
    IProgresso& ui = ctx.ui;
    ui.Mostra(QStringLiteral("Verificando se existem cód. fiscais para atualizar..."));
    ui.Posicao(0);
    ui.ProcessaMensagens();

    // Rows of one product are applied in the table's key order (or as read where it has none),
    // so the latest instruction is what stays. The key, where there is one, is read to name the
    // rows when they are marked.
    const QString tabela = ctx.tabela(QStringLiteral("loja_cadprodutosfiscal"));
    const IdentidadeDaTabela id = IdentidadeDaTabela::de(md.ZConnection1, tabela);
    LinhasLidas lidas;
    for (const char* c : kColunasFiscais)
        lidas.colunas << QLatin1String(c);
    for (const QByteArray& k : id.chave())
        if (!lidas.colunas.contains(QString::fromUtf8(k)))
            lidas.colunas << QString::fromUtf8(k);
    QString ordem = QStringLiteral("Order By codproduto");
    for (const QByteArray& k : id.chave())
        ordem += QStringLiteral(", ") + QString::fromUtf8(valores::identificador(k));
    QStringList lista;
    for (const QString& c : lidas.colunas)
        lista << QString::fromUtf8(valores::identificador(c));
    prepara(md.ZQuery1, {QStringLiteral("SELECT ") + lista.join(QStringLiteral(", ")), QStringLiteral("FROM ") + tabela,
                         QStringLiteral("WHERE"), QStringLiteral("cnpj     = :Par0 and"),
                         QStringLiteral("recebido = :Par1"), ordem});
    md.ZQuery1.Param(0).SetAsString(ctx.loja().CNPJ);
    md.ZQuery1.Param(1).SetAsString(kNao);
    md.ZQuery1.Open();
    const int total = md.ZQuery1.RecordCount();
    if (total == 0) {
        preencheCfopsNulos(ctx);
        return;
    }

    // A malformed row is held back: it stays pending, named in the run's outcome, until the
    // office mends it; the sound rows beside it are applied and marked.
    std::vector<LinhaFiscal> linhas;
    linhas.reserve(size_t(total));
    for (md.ZQuery1.First(); !md.ZQuery1.Eof(); md.ZQuery1.Next()) {
        LinhaFiscal l = leLinhaFiscal(md.ZQuery1, lidas.colunas);
        if (const QString defeito = defeitoDaLinha(ctx, l); !defeito.isEmpty())
            ctx.retem(l.nome() + QStringLiteral(": ") + defeito);
        else
            linhas.push_back(std::move(l));
    }
    md.ZQuery1.Close();
    // With only held-back rows pending, the fill runs as when nothing is pending: what a
    // mended row later writes into the items (only where still null) is the same either way.
    if (linhas.empty()) {
        preencheCfopsNulos(ctx);
        return;
    }

    ui.Maximo(int(linhas.size()));
    // Earlier phases may hold a copy of the products read before the point-of-sale software
    // added some; every lookup must see the table as it is now.
    md.TbCadProdutos.Close();
    md.TbCadProdutos.Open();
    md.TbVendasItens.Close();
    md.TbVendasItens.Open();
    for (const LinhaFiscal& l : linhas) {
        ui.ProcessaMensagens();
        ui.Avanca();
        // The office's word, applied as sent: the product's NCM is overwritten, here with
        // nothing. Said once, since the row is then marked and never read again.
        if (l.ncm.isEmpty())
            qCWarning(lcSync).noquote() << l.nome() << "has an empty NCM; applied as sent, the product's NCM emptied";
        sobre(l.nome(), [&] { aplicaLinhaFiscal(ctx, l); });
    }
    ctx.movidos.fiscais += int(linhas.size());

    md.Query1.Close();
    md.TbVendasItens.Close();
    ui.Posicao(0);
    ui.Mostra(QStringLiteral("Atualizando tabela no PostgreSQL..."));
    ui.ProcessaMensagens();
    // The applied rows are marked through the store's cnpj and the table's key (or, without
    // one, their position read again in one transaction); a row the office added meanwhile is
    // not among them and waits for the next run.
    for (LinhaFiscal& l : linhas) {
        ui.ProcessaMensagens();
        ui.Avanca();
        lidas.linhas.push_back(std::move(l.lida));
    }
    sobre(QStringLiteral("marking %1 fiscal code rows received").arg(lidas.linhas.size()), [&] {
        escreveLidas(md.ZConnection1, id, ctx.loja().CNPJ.toUtf8(), "t.\"recebido\" = $2", {kNao.toUtf8()},
                     "\"recebido\" = $3", {kSim.toUtf8()}, lidas);
    });
}

} // namespace rp::sync
