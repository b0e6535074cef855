// Phases 5 and 6: cash entries go up, fiscal codes come down.
#include "Sincronizacao.h"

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
    } catch (const OutcomeUnknown& e) {
        throw OutcomeUnknown(registro + QStringLiteral(": ") + QString::fromUtf8(e.what()), e.sqlState());
    } catch (const ConnectionLost& e) {
        throw ConnectionLost(registro + QStringLiteral(": ") + QString::fromUtf8(e.what()), e.sqlState());
    } catch (const DbError& e) {
        throw DbError(registro + QStringLiteral(": ") + QString::fromUtf8(e.what()), e.sqlState());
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
    md.Query1.Close();
}

// ---- fiscal codes ---------------------------------------------------------------------------

namespace {

struct LinhaFiscal {
    QString id, codgrupo, codproduto, codsittrib, ncm;

    [[nodiscard]] QString nome() const {
        return QStringLiteral("fiscal code row id %1 (codgrupo '%2', codproduto '%3')").arg(id, codgrupo, codproduto);
    }
};

// What is wrong with a row, or nothing when it can be applied.
QString defeitoDaLinha(TZQuery& q, const LinhaFiscal& l) {
    if (!CodigoDeProduto(l.codgrupo) || !CodigoDeProduto(l.codproduto))
        return QStringLiteral("the product key is not a whole number as the product table writes it");
    // Overwriting a product's NCM with nothing would lose it.
    if (l.ncm.isEmpty())
        return QStringLiteral("ncm '%1' has no digits").arg(q.FieldByName(QStringLiteral("ncm")).AsString());
    return {};
}

LinhaFiscal leLinhaFiscal(TZQuery& q) {
    auto texto = [&](const char* c) { return q.FieldByName(QLatin1String(c)).AsString(); };
    return {texto("id"), texto("codgrupo"), texto("codproduto"), texto("codsittrib"), RetiraMascara(texto("ncm"))};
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

    // Rows of one product are applied oldest first, so the latest instruction is what stays.
    prepara(md.ZQuery1,
            {QStringLiteral("SELECT *"), QStringLiteral("FROM ") + ctx.tabela(QStringLiteral("loja_cadprodutosfiscal")),
             QStringLiteral("WHERE"), QStringLiteral("cnpj     = :Par0 and"), QStringLiteral("recebido = :Par1"),
             QStringLiteral("Order By codproduto, id")});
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
        LinhaFiscal l = leLinhaFiscal(md.ZQuery1);
        if (const QString defeito = defeitoDaLinha(md.ZQuery1, l); !defeito.isEmpty())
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
        sobre(l.nome(), [&] { aplicaLinhaFiscal(ctx, l); });
    }

    md.Query1.Close();
    md.TbVendasItens.Close();
    ui.Posicao(0);
    ui.Mostra(QStringLiteral("Atualizando tabela no PostgreSQL..."));
    ui.ProcessaMensagens();
    // The applied rows are marked in one statement, through the store's cnpj and their ids; a
    // row the office added meanwhile is not among them and waits for the next run.
    QList<Valor> ids;
    for (const LinhaFiscal& l : linhas) {
        ui.ProcessaMensagens();
        ui.Avanca();
        ids << l.id.toUtf8();
    }
    prepara(md.ZQuery1,
            {QStringLiteral("UPDATE ") + ctx.tabela(QStringLiteral("loja_cadprodutosfiscal")),
             QStringLiteral("SET recebido = :Par0"), QStringLiteral("WHERE"), QStringLiteral("cnpj     = :Par1 and"),
             QStringLiteral("recebido = :Par2 and"), QStringLiteral("id = any(:Par3)")});
    md.ZQuery1.Param(0).SetAsString(kSim);
    md.ZQuery1.Param(1).SetAsString(ctx.loja().CNPJ);
    md.ZQuery1.Param(2).SetAsString(kNao);
    md.ZQuery1.Param(3).SetAsString(QString::fromUtf8(valores::literalDeArray(ids)));
    sobre(QStringLiteral("marking %1 fiscal code rows received").arg(ids.size()), [&] { md.ZQuery1.ExecSQL(); });
}

} // namespace rp::sync
