// Pending sales upload, sale sending and the daily sales check, against a real PostgreSQL
// cluster and real table files.
#include "Dados.h"
#include "EnvioDeVendas.h"
#include "Fase.h"
#include "Lote.h"
#include "ProgressoGravado.h"
#include "Rele.h"
#include "Suporte.h"

#include <gtest/gtest.h>

#include <QDate>
#include <QElapsedTimer>
#include <QRegularExpression>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

using namespace rp;
using namespace rp::sync;
using rp::teste::LojaTeste;
using rp::teste::Matador;
using rp::teste::nuvem;
using rp::teste::NuvemTeste;
using rp::teste::Rele;

namespace {

// HOJE must stay the day that the fixture's clock shows, 2026-03-10 at 15:00: a sale takes it as
// its default date, and the daily check looks for sales of that day. ONTEM is there for sales that
// are pending but not of today. The store number is also typed out in many SQL literals and
// expected rows below, so changing CNPJ alone would break them.
const QString HOJE = QStringLiteral("2026-03-10");
const QString ONTEM = QStringLiteral("2026-03-09");
const QString CNPJ = QStringLiteral("11111111111111");

using rp::teste::ProgressoGravado;

// Keeps null and empty apart, which the tests on the sent flag, the date and the cancelled column
// depend on: a null QString becomes NULL, an empty one becomes ''. Quotes inside the text are
// doubled, so a'b is written 'a''b'.
QString lit(const QString& s) {
    if (s.isNull())
        return QStringLiteral("NULL");
    return QLatin1Char('\'') + QString(s).replace(QLatin1Char('\''), QStringLiteral("''")) + QLatin1Char('\'');
}

// A local sale and its detail rows.
struct Venda {
    // The fields are also filled by position, as in Venda{1, ONTEM, "V", QString(), "S"}, so a new
    // field belongs at the end; one put in the middle would shift the values of those calls.
    int numero = 0;
    QString data = HOJE;
    QString situacao = QStringLiteral("V");
    QString cancelada = QString(); // null
    QString transmitido = QStringLiteral("N");
    int itens = 2;
    int pagamentos = 1;
    // Rows of order details in the shop's table. The cloud ends up with one row at most, the last
    // of them, so this number is not the one to expect there.
    int encomendas = 1;
    QString totalGeral = QString(); // null: a value of its own
};

// Each test gets a cleared cloud and a shop of its own, writes local sales with grava, runs one
// phase or a whole update on ctx, and then compares three things: the rows in the cloud (naNuvem),
// the local sent flag (flag) and the messages that ui recorded. Messages double as a trace of the
// path taken, and ui.aoMostrar lets a test act in the middle of a phase, at the moment a given
// message is shown.
class Vendas : public ::testing::Test {
public:
    // The cloud is cleared before the shop opens. Several tests read whole cloud tables without a
    // store filter, so rows left over from another test would show up in their results.
    void SetUp() override {
        nuvem().limpa();
        abreLoja(QStringLiteral("/Loja"));
    }
    // Can be called again inside a test to start with a new shop. The old Dados is dropped before
    // its shop is replaced, and the context is rebuilt because it was made from that Dados. The
    // letter case of the directory matters: with "/Loja" the sales go to the plain cloud tables,
    // with "/loja" to those ending in _tmp.
    void abreLoja(const QString& diretorioFtp) {
        md.reset();
        loja = std::make_unique<LojaTeste>(CNPJ, diretorioFtp);
        md = std::make_unique<Dados>(loja->config());
        ctx = std::make_unique<Contexto>(teste::contextoDeFase(*md, ui, estoqueEnviado, relogio.relogio()));
        md->AbreLojas();
    }

    void grava(const Venda& v) { grava(std::vector<Venda>{v}); }
    // One write per table file, however many sales.
    void grava(const std::vector<Venda>& vendas) {
        // One script is built up for each table and run at the end, which is what lets a test
        // write 200 sales without opening each table file 200 times.
        QString vs, is, ps, es;
        for (const Venda& v : vendas) {
            const int n = v.numero;
            // Values follow from the sale number so that expected rows can be worked out: sale 3
            // gets total 30.5, time 10:03:00 and 'motivo 3'. The minute is the number modulo 60,
            // which keeps the time valid for large numbers: sale 200 gets 10:20:00. An explicit
            // totalGeral goes into the SQL as it stands, without quotes.
            vs += QStringLiteral("INSERT INTO Vendas (NumeroVenda, DataEmissao, HoraSaida, TotalGeral, "
                                 "Vendedor, TotalDesc, "
                                 "VendaCancelada, Situacao, Motivo, qtdeitens, Transmitido) VALUES "
                                 "(%1, %2, '10:%3:00', %4, 'Ana', 1.25, %5, %6, 'motivo %1', %7, %8);")
                      .arg(n)
                      .arg(lit(v.data))
                      .arg(n % 60, 2, 10, QLatin1Char('0'))
                      .arg(v.totalGeral.isNull() ? QString::number(n * 10 + 0.5) : v.totalGeral)
                      .arg(lit(v.cancelada), lit(v.situacao))
                      .arg(v.itens)
                      .arg(lit(v.transmitido));
            // Item i of sale n is product n * 10 + i, with quantity i and total 2.5 * i. Sale 3,
            // item 2 is therefore product 32, and sale 8 has products 81 and 82; later tests name
            // these codes. From ten items on, codes of neighbouring sales would meet: sale 1, item
            // 11 is 21, as is sale 2, item 1.
            for (int i = 1; i <= v.itens; ++i)
                is +=
                    QStringLiteral("INSERT INTO VendasItens (NumeroVenda, NumeroLanc, CodGrupo, CodProduto, Descricao, "
                                   "Unidade, Quantidade, ValorUnitItem, ValorTotalItem) VALUES "
                                   "(%1, %2, 1, %3, 'Item %2', 'UN', %2, 2.5, %4);")
                        .arg(n)
                        .arg(i)
                        .arg(n * 10 + i)
                        .arg(2.5 * i);
            // The payments of a sale share the same form, DIN, and differ in the last two columns.
            // The values go in by column position, so this depends on the column order of the
            // local table.
            for (int i = 1; i <= v.pagamentos; ++i)
                ps += QStringLiteral("INSERT INTO VendasPagto VALUES (%1, 'DIN', 1, 0, 0, %2, 'CV-%1-%2');")
                          .arg(n)
                          .arg(i);
            // The text carries the row's number, so a test can tell which of several rows reached
            // the cloud.
            for (int i = 1; i <= v.encomendas; ++i)
                es += QStringLiteral("INSERT INTO VendasDigEnc VALUES (%1, 'enc %1-%2');").arg(n).arg(i);
        }
        // The header table comes first, then its details. Each pair points to the script built
        // above, so a table added here needs a string of its own.
        const std::pair<const char*, QString*> tabelas[] = {
            {"Vendas", &vs}, {"VendasItens", &is}, {"VendasPagto", &ps}, {"VendasDigEnc", &es}};
        // A table with nothing to write is left alone, for instance VendasItens when a test asks
        // for zero items and adds its own. The transaction around each script makes its inserts
        // one write instead of one per row.
        for (const auto& [tabela, sql] : tabelas)
            if (!sql->isEmpty())
                loja->executa(QLatin1String(tabela), QStringLiteral("BEGIN;") + *sql + QStringLiteral("COMMIT;"));
    }

    // A null flag is returned as the text <null>, so that it cannot be mistaken for an empty one;
    // the two are separate cases in the tests.
    QString flag(int n) {
        return loja->valor(
            QStringLiteral("Vendas"),
            QStringLiteral("SELECT coalesce(Transmitido, '<null>') FROM Vendas WHERE NumeroVenda = %1").arg(n));
    }

    // Header, item, payment and order-detail rows of the sale in the cloud: "h/i/p/e".
    QString naNuvem(int n, const QString& sufixo = QString()) {
        // Counts rows of this store only, so a sale with the same number in another store does not
        // disturb the result. A sale with two items, one payment and no order details reads
        // "1/2/1/0". The suffix "_tmp" turns the same count to the other set of tables.
        QStringList c;
        for (const char* t : {"loja_vendas", "loja_vendasitens", "loja_vendaspagto", "loja_vendasdigenc"})
            c << nuvem().valor(QStringLiteral("SELECT count(*) FROM %1%2 WHERE cnpj = '%3' AND numerovenda = %4")
                                   .arg(QLatin1String(t), sufixo, CNPJ)
                                   .arg(n));
        return c.join(QLatin1Char('/'));
    }
    // What the cloud holds for a sale sent whole.
    static QString inteira(const Venda& v) {
        // Order details are capped at one because the cloud keeps a single row of them per sale:
        // with 2 items, 1 payment and 3 order-detail rows the result is "1/2/1/1".
        return QStringLiteral("1/%1/%2/%3").arg(v.itens).arg(v.pagamentos).arg(v.encomendas > 0 ? 1 : 0);
    }

    // Round trips to the cloud since `desde`: one per statement sent alone, one per pipeline.
    struct Marca {
        // Running totals, meaningful only as the difference between two marks.
        quint64 statements, envios, comandos;
    };
    // The statement count comes from the current connection object, while the batch counts come
    // from a static function. Both marks of a measurement must therefore be taken on the same md;
    // calling abreLoja in between would mix two connections.
    Marca marca() {
        const auto c = Lote::contagem();
        return {md->nuvem.statements(), c.envios, c.comandos};
    }
    // Statements that went inside a pipeline are taken out of the statement count and each
    // pipeline is put back as one trip. With 12 statements, 10 of them in a single pipeline, this
    // gives 12 - 10 + 1 = 3.
    quint64 idasEVoltas(const Marca& m) {
        const Marca a = marca();
        return (a.statements - m.statements) - (a.comandos - m.comandos) + (a.envios - m.envios);
    }

    ProgressoGravado ui;
    bool estoqueEnviado = true;
    // The day whose sales a run sends.
    teste::RelogioTeste relogio{QDateTime(QDate(2026, 3, 10), QTime(15, 0))};
    // Declared in order of dependence: members are destroyed in reverse, so the context goes
    // first, then the Dados it was made from, then the shop whose configuration that Dados uses.
    std::unique_ptr<LojaTeste> loja;
    std::unique_ptr<Dados> md;
    std::unique_ptr<Contexto> ctx;
};

// ---- Pending sales upload -------------------------------------------------------------------

TEST_F(Vendas, PendentesSaoEnviadasEmOrdemEMarcadasSoDepoisDaUltima) {
    // Sales are written in the order 3, 1, 7, 2 to show that the upload sorts them by number and
    // does not follow the order in the file. Sale 2 is cancelled, sale 3 has no order details, and
    // sale 7 has an empty date, which keeps it out of the first run.
    Venda v1{1}, v2{2}, v3{3};
    v2.cancelada = QStringLiteral("S");
    v3.encomendas = 0;
    Venda semData{7};
    semData.data = QString(QLatin1String(""));
    for (const Venda& v : {v3, v1, semData, v2})
        grava(v);

    // When the marking starts, every sale is whole in the cloud and none is marked yet; the
    // point-of-sale software then writes a new sale and dates the undated one.
    QStringList naMarcacao;
    // The hook runs inside the phase, when the marking message is shown. Reading cloud and flags
    // at that moment is what proves the order: everything sent first, flags changed after. The
    // checks at the end alone could not tell that apart from marking sale by sale.
    ui.aoMostrar = [&](const QString& t) {
        if (t != QStringLiteral("Atualizando transmissão local..."))
            return;
        for (int n : {1, 2, 3})
            naMarcacao << naNuvem(n) + QLatin1Char(':') + flag(n);
        // Sales 9 and 7 now look pending just as the three sent ones do. Marking must go by the
        // list of sales sent: an update of all rows with flag 'N' would mark these two as well,
        // and they would never be sent.
        grava(Venda{9});
        loja->executa(QStringLiteral("Vendas"),
                      QStringLiteral("UPDATE Vendas SET DataEmissao = '%1' WHERE NumeroVenda = 7").arg(HOJE));
    };
    Fase3VendasPendentes(*ctx);

    // Three entries also show that the hook fired once; a second marking message would have added
    // three more.
    EXPECT_EQ(naMarcacao,
              (QStringList{QStringLiteral("1/2/1/1:N"), QStringLiteral("1/2/1/1:N"), QStringLiteral("1/2/1/0:N")}));
    EXPECT_EQ(flag(1), QStringLiteral("S"));
    EXPECT_EQ(flag(2), QStringLiteral("S"));
    EXPECT_EQ(flag(3), QStringLiteral("S"));
    EXPECT_EQ(flag(7), QStringLiteral("N")) << "marked without having been sent";
    EXPECT_EQ(flag(9), QStringLiteral("N"));
    EXPECT_EQ(naNuvem(7), QStringLiteral("0/0/0/0"));
    EXPECT_EQ(naNuvem(9), QStringLiteral("0/0/0/0"));
    // Reads the headers in the order they were inserted, so this checks the order of sending and
    // not merely which sales arrived.
    EXPECT_EQ(nuvem().linhas(QStringLiteral("SELECT numerovenda FROM loja_vendas ORDER BY %1")
                                 .arg(nuvem().ordemDeInsercao(QStringLiteral("loja_vendas")))),
              (QStringList{QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")}));

    // The four mappings, as the cloud holds them.
    EXPECT_EQ(nuvem().linhas(QStringLiteral(
                  "SELECT cnpj, numerovenda, dataemissao, horasaida, totalgeral, vendedor, "
                  "desconto, situacao, motivo, qtdeitens, recebido FROM loja_vendas ORDER BY numerovenda")),
              (QStringList{QStringLiteral("11111111111111|1|2026-03-10|10:01:00|10.50|Ana|1.25|V|motivo 1|2.000|N"),
                           QStringLiteral("11111111111111|2|2026-03-10|10:02:00|20.50|Ana|1.25|CPC|motivo 2|2.000|N"),
                           QStringLiteral("11111111111111|3|2026-03-10|10:03:00|30.50|Ana|1.25|V|motivo 3|2.000|N")}));
    // Item 2 shows the sums at work: quantity 2 at 2.5 gives 5.00. The trailing zeros come from
    // the cloud's column types, not from the local values.
    EXPECT_EQ(
        nuvem().linhas(QStringLiteral("SELECT cnpj, numerovenda, numerolanc, codgrupo, codproduto, descricao, unidade, "
                                      "quantidade, valorunititem, valortotalitem FROM loja_vendasitens "
                                      "WHERE numerovenda = 1 ORDER BY numerolanc")),
        (QStringList{QStringLiteral("11111111111111|1|1|1|11|Item 1|UN|1.000|2.5000|2.50"),
                     QStringLiteral("11111111111111|1|2|1|12|Item 2|UN|2.000|2.5000|5.00")}));
    EXPECT_EQ(
        nuvem().linhas(QStringLiteral("SELECT cnpj, numerovenda, formapagto, parcelas, codoperadora, parcelascartao, "
                                      "qtdediascredito, numerocv FROM loja_vendaspagto WHERE numerovenda = 1")),
        QStringList{QStringLiteral("11111111111111|1|DIN|1|0|0|1|CV-1-1")});
    EXPECT_EQ(nuvem().linhas(
                  QStringLiteral("SELECT cnpj, numerovenda, detalhesenc FROM loja_vendasdigenc WHERE numerovenda = 2")),
              QStringList{QStringLiteral("11111111111111|2|enc 2-1")});

    // The search message comes once before each sale and once more when there is nothing left, so
    // three sales give four searches. Sale 7 leaves no trace in the list because it is passed over
    // without a message.
    const QStringList esperado{QStringLiteral("Verificando vendas não transmitidas..."),
                               QStringLiteral("Abrindo tabelas de vendasitens do PostgreSQL..."),
                               QStringLiteral("Abrindo tabelas de vendaspagto do PostgreSQL..."),
                               QStringLiteral("Abrindo tabelas de vendasdigenc do PostgreSQL..."),
                               QStringLiteral("Conectando com BD PosgreSQL..."),
                               QStringLiteral("Procurando por venda não transmitida..."),
                               QStringLiteral("Gravando venda (nova) 1"),
                               QStringLiteral("Procurando por venda não transmitida..."),
                               QStringLiteral("Gravando venda (nova) 2"),
                               QStringLiteral("Procurando por venda não transmitida..."),
                               QStringLiteral("Gravando venda (nova) 3"),
                               QStringLiteral("Procurando por venda não transmitida..."),
                               QStringLiteral("Enviando vendas para a nuvem..."),
                               QString(),
                               QStringLiteral("Atualizando transmissão local...")};
    EXPECT_EQ(ui.textos, esperado);
    EXPECT_EQ(ui.MaximoAtual(), 4);
    EXPECT_EQ(ui.PosicaoAtual(), 0);

    // The next run sends what the point-of-sale software wrote meanwhile.
    ui.aoMostrar = nullptr;
    // The hook has been removed first, otherwise this run's marking message would make it insert
    // sale 9 a second time. Sale 7 goes now because it has a date.
    Fase3VendasPendentes(*ctx);
    EXPECT_EQ(flag(7), QStringLiteral("S"));
    EXPECT_EQ(flag(9), QStringLiteral("S"));
    EXPECT_EQ(naNuvem(9), inteira(Venda{9}));
    // Sale 1 was marked by the first run, so the second leaves it alone and its rows are not
    // doubled.
    EXPECT_EQ(naNuvem(1), QStringLiteral("1/2/1/1"));
}

// The flag and the excluded codes are compared exactly, letter case included: 'n' is not pending,
// and 'cp' is not the excluded 'CP'. An empty flag and a null flag both count as not pending, an
// empty date and a null date both hold a sale back, and a pending sale from yesterday still goes.
TEST_F(Vendas, SoVendasNaoTransmitidasDatadasEForaDosCodigosExcluidosSaoEnviadas) {
    const struct {
        int numero;
        QString transmitido, situacao, data;
        bool enviada;
    } casos[] = {
        {1, QStringLiteral("N"), QStringLiteral("V"), HOJE, true},
        {2, QStringLiteral("S"), QStringLiteral("V"), HOJE, false},
        {3, QStringLiteral(""), QStringLiteral("V"), HOJE, false},
        {4, QString(), QStringLiteral("V"), HOJE, false},
        {5, QStringLiteral("n"), QStringLiteral("V"), HOJE, false},
        {6, QStringLiteral("N"), QStringLiteral("CP"), HOJE, false},
        {7, QStringLiteral("N"), QStringLiteral("OCP"), HOJE, false},
        {8, QStringLiteral("N"), QStringLiteral("TFT"), HOJE, false},
        {9, QStringLiteral("N"), QStringLiteral("cp"), HOJE, true},
        {10, QStringLiteral("N"), QStringLiteral("V"), QStringLiteral(""), false},
        {11, QStringLiteral("N"), QStringLiteral("V"), QString(), false},
        {12, QStringLiteral("N"), QStringLiteral("V"), ONTEM, true},
    };
    for (const auto& c : casos) {
        Venda v{c.numero};
        v.transmitido = c.transmitido;
        v.situacao = c.situacao;
        v.data = c.data;
        grava(v);
    }
    Fase3VendasPendentes(*ctx);
    for (const auto& c : casos) {
        // All the sales share one run, so this also shows that a sale that is held back does not
        // stop those after it: 9 and 12 go although 6 to 8, 10 and 11 stay.
        EXPECT_EQ(naNuvem(c.numero), c.enviada ? QStringLiteral("1/2/1/1") : QStringLiteral("0/0/0/0")) << c.numero;
        // A sale that was not sent must keep the exact flag it had: '' stays '' and null stays
        // null, and the held-back sales with 'N' remain pending.
        EXPECT_EQ(flag(c.numero),
                  c.enviada ? QStringLiteral("S") : (c.transmitido.isNull() ? QStringLiteral("<null>") : c.transmitido))
            << c.numero;
    }
}

// Yesterday's sale, already marked as sent, is neither pending nor one of today's, so it gives
// work to neither phase.
TEST_F(Vendas, NadaPendenteNemDoDiaNaoTocaANuvem) {
    grava(Venda{1, ONTEM, QStringLiteral("V"), QString(), QStringLiteral("S")});
    Fase3VendasPendentes(*ctx);
    EXPECT_EQ(ui.textos, QStringList{QStringLiteral("Verificando vendas não transmitidas...")});
    Fase4VendasDoDia(*ctx);
    EXPECT_EQ(ui.textos.last(), QStringLiteral("Listando vendas de hoje..."));
    // Opening the shop in SetUp does not connect to the cloud. The connection is made when a phase
    // first needs it, and this holds as long as both phases look at the local tables before
    // touching the cloud.
    EXPECT_FALSE(md->nuvem.conectada()) << "the cloud was reached with nothing to do";
    EXPECT_EQ(ui.PosicaoAtual(), 0);
}

// The cloud starts with three kinds of rows: old rows of sale 5, rows of sale 6 of the same store,
// and rows of a sale 5 of another store. Only the first kind may change, so a delete that forgot
// either the store or the sale number would be noticed.
TEST_F(Vendas, CabecalhoNaNuvemTomaOCaminhoDeAtualizacao) {
    // An earlier run sent sale 5 and failed before marking it; the cloud holds two headers, and
    // the first (by key, or as read where the table has none) is the one rewritten.
    nuvem().executa(QStringLiteral(
        "INSERT INTO loja_vendas (cnpj, numerovenda, totalgeral, situacao, recebido) VALUES "
        "('11111111111111', 5, 1, 'ANT', 'S'), ('11111111111111', 5, 2, 'DUP', 'S'), ('22222222222222', 5, "
        "3, 'OUT', 'S');"
        "INSERT INTO loja_vendasitens (cnpj, numerovenda, numerolanc, descricao) VALUES "
        "('11111111111111', 5, 1, 'velho'), ('11111111111111', 5, 7, 'velho'), ('11111111111111', 6, 1, "
        "'outra venda'),"
        "('22222222222222', 5, 1, 'outra loja');"
        "INSERT INTO loja_vendaspagto (cnpj, numerovenda, formapagto) VALUES ('11111111111111', 5, 'velho'), "
        "('11111111111111', 6, 'outra venda');"
        "INSERT INTO loja_vendasdigenc (cnpj, numerovenda, detalhesenc) VALUES ('11111111111111', 5, "
        "'velho'), "
        "('11111111111111', 6, 'outra venda')"));
    Venda v{5};
    // A value of 'N' here leaves the situation column out of the rewrite, which is why the header
    // is expected to keep 'ANT'.
    v.cancelada = QStringLiteral("N");
    // Two local rows of order details, of which the cloud is to hold the last, 'enc 5-2'.
    v.encomendas = 2;
    grava(v);
    Fase3VendasPendentes(*ctx);

    EXPECT_TRUE(ui.textos.contains(QStringLiteral("Atualizando venda 5")));
    // The rewritten header gets the shop's total, 5 * 10 + 0.5 = 50.50, and its received mark goes
    // back from S to N. The duplicate header and the other store's keep their old values.
    EXPECT_EQ(nuvem().linhas(QStringLiteral("SELECT cnpj, numerovenda, totalgeral, situacao, recebido, "
                                            "vendedor FROM loja_vendas ORDER BY cnpj, situacao")),
              (QStringList{QStringLiteral("11111111111111|5|50.50|ANT|N|Ana"),
                           QStringLiteral("11111111111111|5|2.00|DUP|S|<null>"),
                           QStringLiteral("22222222222222|5|3.00|OUT|S|<null>")}));
    // The details are replaced, not merged: old item 7, which the shop does not have, is gone, and
    // old item 1 has the shop's description.
    EXPECT_EQ(
        nuvem().linhas(QStringLiteral(
            "SELECT numerovenda, numerolanc, descricao FROM loja_vendasitens WHERE cnpj = '11111111111111' "
            "ORDER BY numerovenda, numerolanc")),
        (QStringList{QStringLiteral("5|1|Item 1"), QStringLiteral("5|2|Item 2"), QStringLiteral("6|1|outra venda")}));
    EXPECT_EQ(
        nuvem().linhas(QStringLiteral("SELECT numerovenda, formapagto FROM loja_vendaspagto ORDER BY numerovenda")),
        (QStringList{QStringLiteral("5|DIN"), QStringLiteral("6|outra venda")}));
    EXPECT_EQ(
        nuvem().linhas(QStringLiteral("SELECT numerovenda, detalhesenc FROM loja_vendasdigenc ORDER BY numerovenda")),
        (QStringList{QStringLiteral("5|enc 5-2"), QStringLiteral("6|outra venda")}));
    EXPECT_EQ(nuvem().linhas(
                  QStringLiteral("SELECT numerovenda, descricao FROM loja_vendasitens WHERE cnpj = '22222222222222'")),
              QStringList{QStringLiteral("5|outra loja")});
    EXPECT_EQ(flag(5), QStringLiteral("S"));
}

// The office deletes the header between the lookup and the rewrite: the sale fails whole, what
// the cloud held of it stays, and the next run sends it as new.
TEST_F(Vendas, CabecalhoApagadoAntesDeSerRegravadoNaoApagaODetalhe) {
    // The payment row is the witness: it belongs to sale 5 and would be deleted by a rewrite that
    // was allowed to go through in part.
    nuvem().executa(
        QStringLiteral("INSERT INTO loja_vendas (cnpj, numerovenda) VALUES ('%1', 5);"
                       "INSERT INTO loja_vendaspagto (cnpj, numerovenda, formapagto) VALUES ('%1', 5, 'velho')")
            .arg(CNPJ));
    grava(Venda{5});
    // This message is shown after the lookup has found the header and before the rewrite reaches
    // the cloud, so deleting here lands exactly between the two.
    ui.aoMostrar = [](const QString& t) {
        if (t == QStringLiteral("Atualizando venda 5"))
            nuvem().executa(QStringLiteral("DELETE FROM loja_vendas"));
    };
    try {
        Fase3VendasPendentes(*ctx);
        ADD_FAILURE() << "no error";
    } catch (const ErroBanco& e) {
        // The message starts with the sale it concerns, so whoever reads the error knows which
        // sale stopped the run.
        const QString m = QString::fromUtf8(e.what());
        EXPECT_TRUE(m.startsWith(QStringLiteral("venda 5: "))) << e.what();
        EXPECT_TRUE(m.contains(QStringLiteral("cabeçalho da venda na nuvem não estava mais lá"))) << e.what();
    }
    // The header is missing because the hook deleted it. The old payment is still there and no
    // item was added, so the whole unit for the sale was rolled back, not just the header's
    // update.
    EXPECT_EQ(naNuvem(5), QStringLiteral("0/0/1/0"));
    EXPECT_EQ(flag(5), QStringLiteral("N"));

    ui.aoMostrar = nullptr;
    // With the hook off and no header in the cloud, the lookup now sends sale 5 down the insert
    // path, although a payment row of it is already there.
    Fase3VendasPendentes(*ctx);
    EXPECT_TRUE(ui.textos.contains(QStringLiteral("Gravando venda (nova) 5")));
    // The old payment row gives way to the shop's: the sale's payments stand once.
    EXPECT_EQ(naNuvem(5), QStringLiteral("1/2/1/1"));
    EXPECT_EQ(flag(5), QStringLiteral("S"));
}

// 'S' gives CPC, null or empty gives V, and any other value leaves the column unwritten. The last
// case has two outcomes: a new header gets null (sales 4 and 5), while a header already in the
// cloud keeps what it had (sale 6 keeps ANT).
TEST_F(Vendas, SituacaoSegueVendaCancelada) {
    const struct {
        int numero;
        QString cancelada;
        const char* naNuvemAntes; // situacao of a header already in the cloud, or none
        const char* esperada;
    } casos[] = {
        {1, QStringLiteral("S"), nullptr, "CPC"},    {2, QString(), nullptr, "V"},
        {3, QStringLiteral(""), nullptr, "V"},       {4, QStringLiteral("N"), nullptr, "<null>"},
        {5, QStringLiteral("x"), nullptr, "<null>"}, {6, QStringLiteral("N"), "ANT", "ANT"},
        {7, QStringLiteral("S"), "ANT", "CPC"},      {8, QString(), "ANT", "V"},
    };
    for (const auto& c : casos) {
        Venda v{c.numero};
        v.cancelada = c.cancelada;
        grava(v);
        // A header put in the cloud beforehand sends the sale down the update path; without one it
        // is inserted. Sales 6 to 8 repeat the values S, null and N on that path.
        if (c.naNuvemAntes)
            nuvem().executa(
                QStringLiteral("INSERT INTO loja_vendas (cnpj, numerovenda, situacao) VALUES ('%1', %2, '%3')")
                    .arg(CNPJ)
                    .arg(c.numero)
                    .arg(QLatin1String(c.naNuvemAntes)));
    }
    Fase3VendasPendentes(*ctx);
    for (const auto& c : casos)
        EXPECT_EQ(
            nuvem().linhas(QStringLiteral("SELECT coalesce(situacao, '<null>') FROM loja_vendas WHERE numerovenda = %1")
                               .arg(c.numero)),
            QStringList{QLatin1String(c.esperada)})
            << c.numero;
}

TEST_F(Vendas, CaminhoDeInclusaoRespeitaOQueANuvemJaTem) {
    // Item 1 is in the cloud under the same five key columns, with other values; a payment
    // and an order-detail row are there too. Item 2 is there under another product, so the
    // local item 2 is another item, added beside it: only where the table can hold two items
    // of one sale and number (not where its key is cnpj, sale and item number). The cloud's
    // payment gives way to the shop's.
    const bool doisDoMesmoNumero =
        !nuvem().chaveDentroDe(QStringLiteral("loja_vendasitens"),
                               {QStringLiteral("cnpj"), QStringLiteral("numerovenda"), QStringLiteral("numerolanc")});
    nuvem().executa(QStringLiteral(
        "INSERT INTO loja_vendasitens (cnpj, numerovenda, numerolanc, codgrupo, codproduto, descricao, "
        "quantidade) VALUES ('11111111111111', 8, 1, 1, 81, 'antigo', 99);"
        "INSERT INTO loja_vendaspagto (cnpj, numerovenda, formapagto) VALUES ('11111111111111', 8, 'CARTAO');"
        "INSERT INTO loja_vendasdigenc (cnpj, numerovenda, detalhesenc) VALUES ('11111111111111', 8, "
        "'antigo')"));
    // Where the table's key is cnpj, sale and item number, this row would take the place of the
    // local item 2, so it is added only where both can stand side by side.
    if (doisDoMesmoNumero)
        nuvem().executa(
            QStringLiteral("INSERT INTO loja_vendasitens (cnpj, numerovenda, numerolanc, codgrupo, codproduto, "
                           "descricao, quantidade) VALUES ('11111111111111', 8, 2, 1, 99, 'outro produto', 1)"));
    Venda v{8};
    // There is no header for sale 8 in the cloud, so the sale is inserted even though details of
    // it are present.
    v.encomendas = 2;
    grava(v);
    Fase3VendasPendentes(*ctx);
    // Item 1 keeps the cloud's 'antigo' and 99.000: on the insert path an item already there under
    // the same key is left as it is, not overwritten with the shop's quantity 1. The update path
    // differs, as it replaces the items.
    QStringList itens{QStringLiteral("1|81|antigo|99.000"), QStringLiteral("2|82|Item 2|2.000")};
    if (doisDoMesmoNumero)
        itens << QStringLiteral("2|99|outro produto|1.000");
    EXPECT_EQ(nuvem().linhas(QStringLiteral("SELECT numerolanc, codproduto, descricao, quantidade FROM "
                                            "loja_vendasitens ORDER BY numerolanc, descricao")),
              itens);
    // Payments have nothing to match them by: the shop's replace the cloud's, never beside them.
    EXPECT_EQ(nuvem().linhas(QStringLiteral("SELECT formapagto FROM loja_vendaspagto ORDER BY formapagto")),
              QStringList{QStringLiteral("DIN")});
    // The old row has been replaced, and by the second of the two local rows.
    EXPECT_EQ(nuvem().linhas(QStringLiteral("SELECT detalhesenc FROM loja_vendasdigenc")),
              QStringList{QStringLiteral("enc 8-2")});
}

// Sale 3 is made to fail in four ways: a bad date, a number that is too big, a row refused by the
// server and a lost connection. The outcome must be the same each time: sales 1 and 2 whole in the
// cloud, nothing of 3 to 5, and no sale marked. Removing the cause must be enough for the next run
// to finish the work.
TEST_F(Vendas, FalhaNaTerceiraDeCincoNaoDeixaVendaPelaMetade) {
    const struct {
        const char* causa;
        // Each pair must undo itself fully, since the second run of a case happens after remove
        // and expects all five sales to go through.
        std::function<void(Vendas&)> provoca, remove;
    } casos[] = {
        {"data malformada",
         [](Vendas& t) {
             // February has no day 31, so the text has the shape of a date without being one.
             t.loja->executa(QStringLiteral("Vendas"),
                             QStringLiteral("UPDATE Vendas SET DataEmissao = '2026-02-31' WHERE NumeroVenda = 3"));
         },
         [](Vendas& t) {
             t.loja->executa(QStringLiteral("Vendas"),
                             QStringLiteral("UPDATE Vendas SET DataEmissao = '2026-02-28' WHERE NumeroVenda = 3"));
         }},
        {"numero grande demais",
         [](Vendas& t) {
             t.loja->executa(QStringLiteral("Vendas"),
                             QStringLiteral("UPDATE Vendas SET TotalGeral = 1e15 WHERE NumeroVenda = 3"));
         },
         [](Vendas& t) {
             t.loja->executa(QStringLiteral("Vendas"),
                             QStringLiteral("UPDATE Vendas SET TotalGeral = 15 WHERE NumeroVenda = 3"));
         }},
        {"produto recusado",
         [](Vendas&) {
             // Product 32 is item 2 of sale 3 (3 * 10 + 2), so the server refuses it after the
             // header and item 1 of that sale; those must be rolled back.
             nuvem().executa(
                 QStringLiteral("ALTER TABLE loja_vendasitens ADD CONSTRAINT sem_32 CHECK (codproduto <> '32')"));
         },
         [](Vendas&) { nuvem().executa(QStringLiteral("ALTER TABLE loja_vendasitens DROP CONSTRAINT sem_32")); }},
        {"conexao perdida no meio da venda",
         [](Vendas&) {
             // The trigger holds the insert of sale 3's item 2 for up to a minute inside the
             // server. That gives the other thread a fixed point to wait for, with the header and
             // the first item already written but not committed.
             nuvem().executa(
                 QStringLiteral("CREATE FUNCTION dorme() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                                "IF NEW.numerovenda = 3 AND NEW.numerolanc = '2' THEN PERFORM pg_sleep(60); "
                                "END IF; RETURN NEW; END $$;"
                                "CREATE TRIGGER dorme BEFORE INSERT ON loja_vendasitens FOR EACH ROW EXECUTE "
                                "FUNCTION dorme()"));
         },
         [](Vendas&) {
             nuvem().executa(QStringLiteral("DROP TRIGGER dorme ON loja_vendasitens; DROP FUNCTION dorme()"));
         }},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.causa);
        // Cloud and shop are rebuilt for each case, because the case before leaves all five sales
        // sent and marked, and nothing would be pending.
        nuvem().limpa();
        abreLoja(QStringLiteral("/Loja"));
        for (int n = 1; n <= 5; ++n)
            grava(Venda{n});
        c.provoca(*this);
        // The connection is cut from outside while sale 3 is half written.
        std::thread cortador;
        const bool cortar = QLatin1String(c.causa).startsWith(QLatin1String("conexao"));
        // The phase blocks this thread while the server sleeps, so the cut has to come from
        // another one. It looks for the server process that is in pg_sleep and ends that one,
        // which is the connection sending sale 3.
        if (cortar)
            cortador = std::thread([] {
                Matador m(nuvem().porta());
                const QByteArray pid = m.espera(QStringLiteral("wait_event = 'PgSleep'"));
                // With no process found there is nothing to end; the phase then runs on after the
                // sleep and the test fails for want of an error.
                if (!pid.isEmpty())
                    m.mata(pid, false);
            });
        try {
            Fase3VendasPendentes(*ctx);
            ADD_FAILURE() << "no error";
        } catch (const ErroBanco& e) {
            EXPECT_TRUE(QString::fromUtf8(e.what()).contains(QStringLiteral("venda 3"))) << e.what();
            if (cortar) {
                // The handler catches the base class, so the lost connection has to be told from
                // other database errors by its dynamic type.
                EXPECT_NE(dynamic_cast<const ConexaoPerdida*>(&e), nullptr) << e.what();
            }
        }
        // The thread exists only in the last case. It has to be joined before the loop body ends,
        // because destroying a joinable std::thread terminates the process.
        if (cortador.joinable())
            cortador.join();
        // Each sale is a unit of its own, so the two sent before the failure stay in the cloud
        // although the run ended with an error.
        EXPECT_EQ(naNuvem(1), QStringLiteral("1/2/1/1"));
        EXPECT_EQ(naNuvem(2), QStringLiteral("1/2/1/1"));
        for (int n = 3; n <= 5; ++n)
            EXPECT_EQ(naNuvem(n), QStringLiteral("0/0/0/0")) << n;
        // Not even sales 1 and 2 are marked: flags change after the last sale has gone, and the
        // run never got that far. This is why they are sent again next time.
        for (int n = 1; n <= 5; ++n)
            EXPECT_EQ(flag(n), QStringLiteral("N")) << n;

        // Once the cause is gone, the next run sends all five, each whole and once.
        c.remove(*this);
        // Dropped so that the messages checked below come from the second run alone.
        ui.textos.clear();
        Fase3VendasPendentes(*ctx);
        for (int n = 1; n <= 5; ++n) {
            EXPECT_EQ(naNuvem(n), QStringLiteral("1/2/1/1")) << n;
            EXPECT_EQ(flag(n), QStringLiteral("S")) << n;
        }
        // The two paths meet in one run: sale 2 has a header in the cloud from the failed run and
        // is rewritten, sale 3 left nothing behind and is inserted.
        EXPECT_TRUE(ui.textos.contains(QStringLiteral("Atualizando venda 2")));
        EXPECT_TRUE(ui.textos.contains(QStringLiteral("Gravando venda (nova) 3")));
    }
}

TEST_F(Vendas, RespostaPerdidaNaoEReenviada) {
    // The line drops while sale 3 is in flight: its outcome is unknown, so it is reported,
    // not sent again, and not marked; the next run finds out and sends it once.
    Rele linha(nuvem().porta());
    // Only the connection under test goes through the relay. The helpers used for checking keep
    // talking to the server directly, so cutting the line does not affect them.
    Config cfg = loja->config();
    cfg.nuvem.port = linha.porta();
    md = std::make_unique<Dados>(cfg);
    ctx = std::make_unique<Contexto>(teste::contextoDeFase(*md, ui, estoqueEnviado, ctx->agora));
    for (int n = 1; n <= 5; ++n)
        grava(Venda{n});
    // As in the failure cases, the server stops at item 2 of sale 3, so the client is waiting for
    // an answer at the moment the line is cut.
    nuvem().executa(QStringLiteral(
        "CREATE FUNCTION dorme() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "IF NEW.numerovenda = 3 AND NEW.numerolanc = '2' THEN PERFORM pg_sleep(60); END IF; RETURN NEW; END $$;"
        "CREATE TRIGGER dorme BEFORE INSERT ON loja_vendasitens FOR EACH ROW EXECUTE FUNCTION dorme()"));
    std::thread queda([&linha] {
        Matador m(nuvem().porta());
        const QByteArray pid = m.espera(QStringLiteral("wait_event = 'PgSleep'"));
        if (pid.isEmpty())
            return;
        // The line is cut before the server process is ended. In the other order, the server's own
        // message could reach the client, and the outcome would no longer be unknown to it.
        linha.corta();
        // Once the client's side is gone, end the sale on the server and wait until it has
        // rolled it back.
        m.mata(pid);
    });
    // ResultadoIncerto has its own handler ahead of the general one: another exception, even one
    // naming the right sale, would claim a failure that the client cannot know of.
    try {
        Fase3VendasPendentes(*ctx);
        ADD_FAILURE() << "no error";
    } catch (const ResultadoIncerto& e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).contains(QStringLiteral("venda 3"))) << e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not reported as unknown: " << e.what();
    }
    // Joined before the counts and the DROP TRIGGER below: the thread ends after the server has
    // rolled the sale back, and an open transaction on the table would make the DROP wait for its
    // lock.
    queda.join();
    EXPECT_EQ(naNuvem(1), QStringLiteral("1/2/1/1"));
    EXPECT_EQ(naNuvem(2), QStringLiteral("1/2/1/1"));
    for (int n = 3; n <= 5; ++n)
        EXPECT_EQ(naNuvem(n), QStringLiteral("0/0/0/0")) << n;
    for (int n = 1; n <= 5; ++n)
        EXPECT_EQ(flag(n), QStringLiteral("N")) << n;

    nuvem().executa(QStringLiteral("DROP TRIGGER dorme ON loja_vendasitens; DROP FUNCTION dorme()"));
    // The same Dados is used after the cut, so the phase has to connect again by itself. Sales 1
    // and 2, unmarked, go a second time and must still stand once.
    Fase3VendasPendentes(*ctx);
    for (int n = 1; n <= 5; ++n) {
        EXPECT_EQ(naNuvem(n), QStringLiteral("1/2/1/1")) << n;
        EXPECT_EQ(flag(n), QStringLiteral("S")) << n;
    }
}

// A whole run hands the failure back as a result instead of an exception: which phase failed, and
// a text naming the sale and the column. '25:99' is not a time of day, so sale 2 is the one that
// cannot be sent.
TEST_F(Vendas, FalhaDeUmaVendaTerminaAExecucaoNomeandoAVenda) {
    for (int n = 1; n <= 3; ++n)
        grava(Venda{n});
    loja->executa(QStringLiteral("Vendas"),
                  QStringLiteral("UPDATE Vendas SET HoraSaida = '25:99' WHERE NumeroVenda = 2"));
    const ResultadoExecucao r = ExecutaAtualizacao(*ctx);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.fase, QStringLiteral("envio de vendas pendentes"));
    EXPECT_TRUE(r.erro.contains(QStringLiteral("venda 2"))) << r.erro.toStdString();
    EXPECT_TRUE(r.erro.contains(QStringLiteral("horasaida"))) << r.erro.toStdString();
    // Sale 1 had gone before the failure and stays in the cloud, but its flag is still 'N', so the
    // next run takes it up again.
    EXPECT_EQ(naNuvem(1), QStringLiteral("1/2/1/1"));
    EXPECT_EQ(naNuvem(2), QStringLiteral("0/0/0/0"));
    EXPECT_EQ(flag(1), QStringLiteral("N"));
}

TEST_F(Vendas, LojaEmHomologacaoUsaAsTabelasTmp) {
    abreLoja(QStringLiteral("/loja"));
    // Codes held as text: a key that differs only in letter case is another item, added beside
    // it where the table can hold two items of one sale and number.
    const QString tipo =
        nuvem().valor(QStringLiteral("SELECT format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = "
                                     "'loja_vendasitens_tmp'::regclass AND attname = 'codgrupo'"));
    // Puts the column's type back when the test ends, also when an exception ends it. The table is
    // emptied first because codes such as 'ab' might not convert to the old type. Errors are
    // caught here, since one leaving a destructor would terminate the process.
    struct Restaura {
        QString tipo;
        ~Restaura() {
            try {
                nuvem().executa(QStringLiteral("TRUNCATE loja_vendasitens_tmp; ALTER TABLE loja_vendasitens_tmp ALTER "
                                               "codgrupo TYPE %1 USING codgrupo::%1")
                                    .arg(tipo));
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        }
    } const restaura{tipo};
    // Changed after the restoring object exists, so there is no point at which the test could end
    // with the column left as text.
    nuvem().executa(QStringLiteral("ALTER TABLE loja_vendasitens_tmp ALTER codgrupo TYPE varchar(20)"));
    const bool doisDoMesmoNumero =
        !nuvem().chaveDentroDe(QStringLiteral("loja_vendasitens_tmp"),
                               {QStringLiteral("cnpj"), QStringLiteral("numerovenda"), QStringLiteral("numerolanc")});
    if (doisDoMesmoNumero)
        nuvem().executa(QStringLiteral("INSERT INTO loja_vendasitens_tmp (cnpj, numerovenda, numerolanc, codgrupo, "
                                       "codproduto, descricao) VALUES ('11111111111111', 1, 1, 'AB', 11, 'na nuvem')"));
    grava(Venda{1});
    // The local code is 'ab' and the cloud's is 'AB'. With all other key columns equal, letter
    // case is the one thing that makes them two items, hence three items in the cloud where the
    // table allows it.
    loja->executa(QStringLiteral("VendasItens"),
                  QStringLiteral("UPDATE VendasItens SET CodGrupo = 'ab' WHERE NumeroLanc = 1"));
    // Already marked as sent, so the pending upload skips it and the daily check has to send it.
    // That way both phases are seen to use the _tmp tables.
    grava(Venda{2, HOJE, QStringLiteral("V"), QString(), QStringLiteral("S")});
    Fase3VendasPendentes(*ctx);
    Fase4VendasDoDia(*ctx);
    EXPECT_EQ(naNuvem(1, QStringLiteral("_tmp")),
              doisDoMesmoNumero ? QStringLiteral("1/3/1/1") : QStringLiteral("1/2/1/1"));
    EXPECT_EQ(naNuvem(2, QStringLiteral("_tmp")), QStringLiteral("1/2/1/1"));
    EXPECT_EQ(nuvem().linhas(QStringLiteral("SELECT codgrupo, descricao FROM loja_vendasitens_tmp WHERE "
                                            "numerovenda = 1 AND numerolanc = '1' ORDER BY descricao")),
              doisDoMesmoNumero ? (QStringList{QStringLiteral("ab|Item 1"), QStringLiteral("AB|na nuvem")})
                                : QStringList{QStringLiteral("ab|Item 1")});
    // The plain tables must stay empty: a single statement that missed the suffix would show here.
    for (const char* t : {"loja_vendas", "loja_vendasitens", "loja_vendaspagto", "loja_vendasdigenc"})
        EXPECT_EQ(nuvem().conta(QStringLiteral("SELECT count(*) FROM %1").arg(QLatin1String(t))), 0) << t;
}

// ---- Daily sales check ----------------------------------------------------------------------

TEST_F(Vendas, ConferenciaDoDiaCompletaSoOQueFalta) {
    // Sales already transmitted, in the cloud in part or not at all.
    auto transmitida = [](int n) {
        Venda v{n};
        v.transmitido = QStringLiteral("S");
        return v;
    };
    Venda inteiraNaNuvem = transmitida(10), semPagto = transmitida(11), ausente = transmitida(12),
          ausenteSemPagtoLocal = transmitida(13), soCabecalho = transmitida(14), tft = transmitida(15),
          cpMinusculo = transmitida(16), deOntem = transmitida(17);
    semPagto.pagamentos = 2;
    ausenteSemPagtoLocal.pagamentos = 0;
    soCabecalho.encomendas = 2;
    tft.situacao = QStringLiteral("TFT");
    cpMinusculo.situacao = QStringLiteral("cp");
    deOntem.data = ONTEM;
    for (const Venda& v :
         {inteiraNaNuvem, semPagto, ausente, ausenteSemPagtoLocal, soCabecalho, tft, cpMinusculo, deOntem})
        grava(v);
    auto poeNaNuvem = [](int n, bool itens, bool pagto, bool enc) {
        // These rows hold keys and nothing else. That is enough because the check asks whether
        // each kind of row is there, not whether its values match the shop's.
        nuvem().executa(
            QStringLiteral("INSERT INTO loja_vendas (cnpj, numerovenda) VALUES ('%1', %2)").arg(CNPJ).arg(n));
        if (itens)
            nuvem().executa(QStringLiteral("INSERT INTO loja_vendasitens (cnpj, numerovenda, numerolanc) VALUES "
                                           "('%1', %2, 1), ('%1', %2, 2)")
                                .arg(CNPJ)
                                .arg(n));
        if (pagto)
            nuvem().executa(
                QStringLiteral("INSERT INTO loja_vendaspagto (cnpj, numerovenda) VALUES ('%1', %2)").arg(CNPJ).arg(n));
        if (enc)
            nuvem().executa(
                QStringLiteral("INSERT INTO loja_vendasdigenc (cnpj, numerovenda) VALUES ('%1', %2)").arg(CNPJ).arg(n));
    };
    poeNaNuvem(10, true, true, true);
    poeNaNuvem(11, true, false, true);
    poeNaNuvem(14, false, false, false);

    Fase4VendasDoDia(*ctx);

    EXPECT_EQ(naNuvem(10), QStringLiteral("1/2/1/1"));
    // Both local payments were added, since the cloud had none. Items and order details were
    // present and are not doubled.
    EXPECT_EQ(naNuvem(11), QStringLiteral("1/2/2/1"));
    EXPECT_EQ(naNuvem(12), inteira(ausente));
    // Nothing local to send as payment, so the count stays at zero; the sale remains incomplete in
    // the eyes of the check.
    EXPECT_EQ(naNuvem(13), QStringLiteral("1/2/0/1"));
    EXPECT_EQ(naNuvem(14), QStringLiteral("1/2/1/1"));
    EXPECT_EQ(nuvem().valor(QStringLiteral("SELECT detalhesenc FROM loja_vendasdigenc WHERE numerovenda = 14")),
              QStringLiteral("enc 14-2"));
    EXPECT_EQ(naNuvem(15), QStringLiteral("0/0/0/0"));
    EXPECT_EQ(naNuvem(16), inteira(cpMinusculo));
    EXPECT_EQ(naNuvem(17), QStringLiteral("0/0/0/0"));
    EXPECT_EQ(nuvem().linhas(QStringLiteral("SELECT formapagto FROM loja_vendaspagto WHERE numerovenda = 11")),
              (QStringList{QStringLiteral("DIN"), QStringLiteral("DIN")}));

    // A sale sent as new needs no further messages, except sale 13, whose payments are still
    // tried. Sale 15 is listed as looked at but sends nothing, while 17 does not appear at all.
    const QStringList esperado{
        QStringLiteral("Listando vendas de hoje..."),   QStringLiteral("Conferindo vendas de hoje 10"),
        QStringLiteral("Conferindo vendas de hoje 11"), QStringLiteral("Atualizando pagamentos 11"),
        QStringLiteral("Conferindo vendas de hoje 12"), QStringLiteral("Gravando venda (nova) 12"),
        QStringLiteral("Conferindo vendas de hoje 13"), QStringLiteral("Gravando venda (nova) 13"),
        QStringLiteral("Atualizando pagamentos 13"),    QStringLiteral("Conferindo vendas de hoje 14"),
        QStringLiteral("Atualizando itens 14"),         QStringLiteral("Atualizando pagamentos 14"),
        QStringLiteral("Atualizando encomendas 14"),    QStringLiteral("Conferindo vendas de hoje 15"),
        QStringLiteral("Conferindo vendas de hoje 16"), QStringLiteral("Gravando venda (nova) 16"),
    };
    EXPECT_EQ(ui.textos, esperado);
    // Seven sales are of today, 10 to 16, with the excluded sale 15 counted among them.
    EXPECT_EQ(ui.MaximoAtual(), 7);
    EXPECT_EQ(ui.PosicaoAtual(), 0);

    // The next check finds everything but the payments that sale 13 never had.
    ui.textos.clear();
    Fase4VendasDoDia(*ctx);
    // Sale 13 is tried again on every check because the cloud can never show a payment for it. It
    // costs a message and adds no row.
    EXPECT_EQ(ui.textos.filter(QStringLiteral("Atualizando")),
              QStringList{QStringLiteral("Atualizando pagamentos 13")});
    EXPECT_FALSE(ui.textos.join(QLatin1Char(',')).contains(QStringLiteral("Gravando")));
    EXPECT_EQ(naNuvem(11), QStringLiteral("1/2/2/1"));
    EXPECT_EQ(naNuvem(13), QStringLiteral("1/2/0/1"));
}

// Every check of the day looks at every sale again, in one round trip for all the lookups, so
// that what the office deletes later that day (or a cloud restored from an earlier copy) is sent
// again; a check that finds everything in place sends nothing.
TEST_F(Vendas, CadaConferenciaDoDiaProcuraTudoDeNovo) {
    auto transmitida = [](int n) {
        Venda v{n};
        v.transmitido = QStringLiteral("S");
        return v;
    };
    grava({transmitida(1), transmitida(2), transmitida(3)});
    // Runs one check and returns its round trips. The messages are cleared at the start so that
    // enviados() reports on the latest check alone.
    auto confere = [&] {
        ui.textos.clear();
        const Marca m = marca();
        Fase4VendasDoDia(*ctx);
        return idasEVoltas(m);
    };
    auto enviados = [&] { return ui.textos.filter(QRegularExpression(QStringLiteral("Atualizando|Gravando"))); };

    // The sales are marked as sent but absent from the cloud, so this first check sends all three;
    // its trips are not counted here.
    confere();
    for (int n : {1, 2, 3})
        EXPECT_EQ(naNuvem(n), QStringLiteral("1/2/1/1")) << n;
    EXPECT_EQ(confere(), 1u) << "the lookups of a quiet check, and no write";
    EXPECT_EQ(enviados(), QStringList{});

    // Later that day the office deletes sale 1 and the payments of sale 2; the shop sells sale 4.
    nuvem().executa(QStringLiteral("DELETE FROM loja_vendas WHERE numerovenda = 1; DELETE FROM loja_vendasitens WHERE "
                                   "numerovenda = 1; DELETE FROM loja_vendaspagto WHERE numerovenda IN (1, 2); DELETE "
                                   "FROM loja_vendasdigenc WHERE numerovenda = 1"));
    // Sale 4 still has the flag 'N' and goes all the same: the daily check selects by date, not by
    // the flag.
    grava(Venda{4});
    confere();
    // With its header gone, sale 1 goes as a new sale. Sale 2 has its header and gets just the
    // payments it lacks. Sale 3 is complete and is not mentioned.
    EXPECT_EQ(enviados(),
              (QStringList{QStringLiteral("Gravando venda (nova) 1"), QStringLiteral("Atualizando pagamentos 2"),
                           QStringLiteral("Gravando venda (nova) 4")}));
    for (int n : {1, 2, 3, 4})
        EXPECT_EQ(naNuvem(n), QStringLiteral("1/2/1/1")) << n;
}

// Where the cloud holds two rows of one product of the store, the first (in key order) takes the
// quantity; a layout keyed by store and product cannot hold the second.
TEST_F(Vendas, EstoqueDosProdutosVendidosHoje) {
    const bool duplicada =
        !nuvem().chaveDentroDe(QStringLiteral("loja_cadprodutos"),
                               {QStringLiteral("cnpj"), QStringLiteral("codgrupo"), QStringLiteral("codproduto")});
    // Each product is one case and has a quantity of its own, so a value that ends up in the wrong
    // row is visible in the result.
    loja->executa(
        QStringLiteral("CadProdutos"),
        QStringLiteral("INSERT INTO CadProdutos (CodGrupo, CodProduto, Descricao, QtdeAtual) VALUES "
                       "(1, 201, 'primeiro item', 5), (1, 202, 'segundo item', 7), (1, 203, 'encomenda', 9), "
                       "(1, 204, 'transferencia', 4), (1, 205, 'sem linha na nuvem', 3), (1, 206, 'inalterado', 6)"));
    nuvem().executa(QStringLiteral(
        "INSERT INTO loja_cadprodutos (cnpj, codgrupo, codproduto, qtdeatual, descricao) VALUES "
        "('11111111111111', 1, 201, 0, 'a'), ('11111111111111', 1, 202, 0, 'b'), "
        "('11111111111111', 1, 203, 0, 'c'), ('11111111111111', 1, 204, 0, 'd'), ('11111111111111', 1, 206, "
        "6, 'f'), "
        "('22222222222222', 1, 201, 0, 'outra loja')"));
    if (duplicada)
        nuvem().executa(
            QStringLiteral("INSERT INTO loja_cadprodutos (cnpj, codgrupo, codproduto, qtdeatual, descricao) "
                           "VALUES ('11111111111111', 1, 202, 0, 'b dup')"));
    // The sale is written without the usual items, because their codes come from the sale number
    // and here the products matter. Payment and order details keep their default of one row each.
    auto vendaDe = [&](int n, const QString& situacao, std::initializer_list<int> produtos) {
        Venda v{n};
        v.situacao = situacao;
        v.itens = 0;
        v.transmitido = QStringLiteral("S");
        grava(v);
        int lanc = 0;
        for (int p : produtos)
            loja->executa(QStringLiteral("VendasItens"),
                          QStringLiteral("INSERT INTO VendasItens (NumeroVenda, NumeroLanc, CodGrupo, "
                                         "CodProduto) VALUES (%1, %2, 1, %3)")
                              .arg(n)
                              .arg(++lanc)
                              .arg(p));
    };
    vendaDe(20, QStringLiteral("V"), {201, 202, 206});
    // Sale 21 is sent with its item, but its situation keeps product 203 out of the stock update:
    // the cloud stays at 0 although the shop has 9.
    vendaDe(21, QStringLiteral("ENC"), {203});
    // The reverse of sale 21: the sale itself is not sent, yet product 204 gets its quantity of 4.
    // Product 205 has no row in the cloud and gets none, and 299 is not even in the shop's table;
    // neither may stop the run.
    vendaDe(22, QStringLiteral("TFT"), {204, 205, 299});
    // PostgreSQL gives a row version the id of the transaction that wrote it, in xmin. An UPDATE
    // changes it even when the values are the same, so comparing it before and after shows whether
    // the row was written.
    const QString antes = nuvem().valor(QStringLiteral("SELECT xmin FROM loja_cadprodutos WHERE codproduto = '206'"));
    Fase4VendasDoDia(*ctx);
    QStringList esperado{
        QStringLiteral("11111111111111|201|a|5.000"), QStringLiteral("11111111111111|202|b|7.000"),
        QStringLiteral("11111111111111|203|c|0.000"), QStringLiteral("11111111111111|204|d|4.000"),
        QStringLiteral("11111111111111|206|f|6.000"), QStringLiteral("22222222222222|201|outra loja|0.000")};
    // Rows are ordered by description within a product, so 'b dup' comes right after 'b', at index
    // 2. It keeps 0 because the first row took the quantity.
    if (duplicada)
        esperado.insert(2, QStringLiteral("11111111111111|202|b dup|0.000"));
    EXPECT_EQ(nuvem().linhas(QStringLiteral("SELECT cnpj, codproduto, descricao, qtdeatual FROM loja_cadprodutos "
                                            "ORDER BY cnpj, codproduto, descricao")),
              esperado);
    EXPECT_EQ(nuvem().valor(QStringLiteral("SELECT xmin FROM loja_cadprodutos WHERE codproduto = '206'")), antes)
        << "an unchanged quantity was written again";
    EXPECT_EQ(naNuvem(22), QStringLiteral("0/0/0/0"));
    EXPECT_EQ(naNuvem(21), QStringLiteral("1/1/1/1"));
}

// ---- Everyday cycles ------------------------------------------------------------------------

// The life of one process: whole runs one after another, the point-of-sale software selling and
// cancelling between them, the office deleting part of a sale later that day. A shop that keeps
// its codes as text sends them as it keeps them: '01'/'0101', which is not product 1/101.
TEST_F(Vendas, CiclosDoDiaADiaNumSoProcesso) {
    // The same test covers shops with numeric codes and shops with text codes; grupo, produto and
    // the expected rows follow from this one answer.
    const bool texto = loja->codigosDeTexto();
    const QString grupo = texto ? QStringLiteral("01") : QStringLiteral("1");
    const QString produto = texto ? QStringLiteral("0101") : QStringLiteral("101");
    loja->executa(QStringLiteral("CadProdutos"),
                  QStringLiteral("INSERT INTO CadProdutos (CodGrupo, CodProduto, Descricao, QtdeAtual, AtualizarNuvem) "
                                 "VALUES (%1, %2, 'vendido', 10, 0)")
                      .arg(lit(grupo), lit(produto)));
    nuvem().executa(QStringLiteral("INSERT INTO loja_cadprodutos (cnpj, codgrupo, codproduto, descricao, qtdeatual) "
                                   "VALUES (%1, %2, %3, 'vendido', 10)")
                        .arg(lit(CNPJ), lit(grupo), lit(produto)));
    // A decoy for the text case: if '01'/'0101' were turned into numbers on the way, the updates
    // would land on this product and its 99 would change.
    if (texto)
        nuvem().executa(
            QStringLiteral("INSERT INTO loja_cadprodutos (cnpj, codgrupo, codproduto, descricao, qtdeatual) "
                           "VALUES (%1, '1', '101', 'outro', 99)")
                .arg(lit(CNPJ)));
    // A sale whose first item is that product, as the point-of-sale software records it.
    auto vende = [&](int n) {
        grava(Venda{n});
        loja->executa(QStringLiteral("VendasItens"),
                      QStringLiteral("UPDATE VendasItens SET CodGrupo = %1, CodProduto = %2 WHERE NumeroVenda = %3 AND "
                                     "NumeroLanc = 1")
                          .arg(lit(grupo), lit(produto))
                          .arg(n));
        // No WHERE is needed, as the table holds this one product. Each sale takes one from stock
        // and flags the product for the cloud.
        loja->executa(QStringLiteral("CadProdutos"),
                      QStringLiteral("UPDATE CadProdutos SET QtdeAtual = QtdeAtual - 1, AtualizarNuvem = 1"));
    };
    // A whole run, with a context of its own as each cycle has; returns what it sent of the sales.
    auto roda = [&] {
        // The messages of the run are cut down to those about sending sales, so stock and progress
        // texts do not matter to the comparison. The Dados and its connection are shared by the
        // runs; the context is not.
        ui.textos.clear();
        Contexto c = teste::contextoDeFase(*md, ui, estoqueEnviado, ctx->agora);
        const ResultadoExecucao r = ExecutaAtualizacao(c);
        EXPECT_TRUE(r.ok) << r.fase.toStdString() << ": " << r.erro.toStdString();
        return ui.textos.filter(
            QRegularExpression(QStringLiteral("^(Gravando venda|Atualizando (venda|itens|pagamentos|encomendas))")));
    };
    auto estoque = [&] {
        return nuvem().linhas(QStringLiteral("SELECT codgrupo, codproduto, qtdeatual FROM loja_cadprodutos "
                                             "WHERE cnpj = %1 ORDER BY codgrupo, codproduto")
                                  .arg(lit(CNPJ)));
    };
    auto itemVendido = [&](int n) {
        return nuvem().linhas(QStringLiteral("SELECT codgrupo, codproduto FROM loja_vendasitens WHERE cnpj = %1 AND "
                                             "numerovenda = %2 AND numerolanc = '1'")
                                  .arg(lit(CNPJ))
                                  .arg(n));
    };
    const QString codigo = grupo + QLatin1Char('|') + produto;
    auto comOutro = [&](const QString& qtde) {
        QStringList l{codigo + QLatin1Char('|') + qtde};
        if (texto)
            l.append(QStringLiteral("1|101|99.000")); // another product, untouched
        return l;
    };

    vende(1);
    vende(2);
    EXPECT_EQ(roda(),
              (QStringList{QStringLiteral("Gravando venda (nova) 1"), QStringLiteral("Gravando venda (nova) 2")}));
    for (int n : {1, 2}) {
        EXPECT_EQ(naNuvem(n), QStringLiteral("1/2/1/1")) << n;
        EXPECT_EQ(flag(n), QStringLiteral("S")) << n;
        EXPECT_EQ(itemVendido(n), QStringList{codigo}) << n;
    }
    // Two sales out of a stock of 10 leave 8.
    EXPECT_EQ(estoque(), comOutro(QStringLiteral("8.000")));

    // Between the cycles: sale 3 sold, sale 2 cancelled, the payments of sale 1 deleted by the office.
    vende(3);
    // Cancelling also sets the flag back to 'N', and that is what makes the next run take up sale
    // 2 again. Its header is in the cloud by then, so it is rewritten and its situation becomes
    // CPC.
    loja->executa(QStringLiteral("Vendas"),
                  QStringLiteral("UPDATE Vendas SET VendaCancelada = 'S', Transmitido = 'N' WHERE NumeroVenda = 2"));
    nuvem().executa(QStringLiteral("DELETE FROM loja_vendaspagto WHERE numerovenda = 1"));
    // Sales 2 and 3 come from the pending upload, in order of number, and the payments of sale 1
    // from the daily check after it.
    EXPECT_EQ(roda(), (QStringList{QStringLiteral("Atualizando venda 2"), QStringLiteral("Gravando venda (nova) 3"),
                                   QStringLiteral("Atualizando pagamentos 1")}));
    for (int n : {1, 2, 3}) {
        EXPECT_EQ(naNuvem(n), QStringLiteral("1/2/1/1")) << n;
        EXPECT_EQ(flag(n), QStringLiteral("S")) << n;
    }
    EXPECT_EQ(itemVendido(3), QStringList{codigo});
    EXPECT_EQ(nuvem().linhas(QStringLiteral("SELECT numerovenda, situacao FROM loja_vendas ORDER BY numerovenda")),
              (QStringList{QStringLiteral("1|V"), QStringLiteral("2|CPC"), QStringLiteral("3|V")}));
    // Sale 3 takes the stock from 8 to 7. The cancellation changes nothing here, since the test
    // does not return the item to stock.
    EXPECT_EQ(estoque(), comOutro(QStringLiteral("7.000")));

    // A quiet cycle sends nothing and doubles nothing.
    EXPECT_EQ(roda(), QStringList{});
    for (int n : {1, 2, 3})
        EXPECT_EQ(naNuvem(n), QStringLiteral("1/2/1/1")) << n;
    EXPECT_EQ(estoque(), comOutro(QStringLiteral("7.000")));
}

// ---- The procedures on the batch ------------------------------------------------------------

// Each procedure queues one unit and the batch sends them together. A kind of details goes
// whatever the cloud holds of it, since the phase looked that up before; order details stay one
// row. With the header found, the update path rewrites the sale whole.
TEST_F(Vendas, ProcedimentosPeloLote) {
    Venda v{30};
    v.encomendas = 2;
    grava(v);
    nuvem().executa(QStringLiteral("INSERT INTO loja_vendasdigenc (cnpj, numerovenda, detalhesenc) VALUES ('%1', 30, "
                                   "'antigo')")
                        .arg(CNPJ));
    // Used directly, without a phase around it, so the test itself must do what a phase does
    // first: read the local sales, fetch the types and say which sales have a header.
    EnvioVendas envio(*ctx);
    const std::vector<VendaLocal> vendas = envio.loja.naoTransmitidas();
    ASSERT_EQ(vendas.size(), 1u);
    // Run as a batch of its own, before any sale is queued.
    envio.nuvem.pedeTipos();
    envio.nuvem.executa();

    // The two calls only queue work; the cloud changes at executa().
    EnviaPagamentos(envio, vendas[0]);
    EnviaEncomendas(envio, vendas[0]);
    envio.nuvem.executa();
    // Payment and order details go without a header being there, because these procedures leave
    // that question to their caller. The old order-detail row was replaced, not joined by a
    // second.
    EXPECT_EQ(naNuvem(30), QStringLiteral("0/0/1/1"));
    EXPECT_EQ(nuvem().valor(QStringLiteral("SELECT detalhesenc FROM loja_vendasdigenc")), QStringLiteral("enc 30-2"));
    EXPECT_EQ(ui.textos,
              (QStringList{QStringLiteral("Atualizando pagamentos 30"), QStringLiteral("Atualizando encomendas 30")}));

    // The insert path replaces the payments the cloud holds for the sale.
    EnviaVenda(envio, vendas[0]);
    envio.nuvem.executa();
    EXPECT_EQ(naNuvem(30), QStringLiteral("1/2/1/1"));
    // This set is what chooses the path: with sale 30 in it, the same call rewrites the sale
    // instead of inserting it. Nothing looks the header up here, so the test adds the number by
    // hand.
    envio.comCabecalho.insert(30);
    EnviaVenda(envio, vendas[0]);
    envio.nuvem.executa();
    EXPECT_EQ(naNuvem(30), QStringLiteral("1/2/1/1"));
    EXPECT_EQ(ui.textos.last(), QStringLiteral("Atualizando venda 30"));
}

// ---- Sending many at once -------------------------------------------------------------------

TEST_F(Vendas, LoteParaNaPrimeiraUnidadeQueFalhaEDeixaASessaoUtil) {
    // Refusing the number 99 gives a failure in the middle unit, with one unit before it and one
    // after.
    nuvem().executa(QStringLiteral("ALTER TABLE loja_vendas ADD CONSTRAINT sem_99 CHECK (numerovenda <> 99)"));
    Lote lote(md->nuvem);
    // Queued outside any unit and ahead of them. The returned index is the way to its result once
    // the batch has run.
    const int antes = lote.Consulta("SELECT count(*) FROM loja_vendas", {});
    // Each unit has two commands, so the test can see that both belong together: unit 99 fails at
    // the header, and its payment must not appear either.
    for (int n : {1, 99, 3}) {
        lote.AbreUnidade(QStringLiteral("unit %1").arg(n));
        lote.Comando("INSERT INTO loja_vendas (cnpj, numerovenda) VALUES ($1, $2)", {"L", QByteArray::number(n)});
        lote.Comando("INSERT INTO loja_vendaspagto (cnpj, numerovenda) VALUES ($1, $2)", {"L", QByteArray::number(n)});
        lote.FechaUnidade();
    }
    try {
        lote.Executa();
        ADD_FAILURE() << "no error";
    } catch (const ErroBanco& e) {
        const QString m = QString::fromUtf8(e.what());
        EXPECT_TRUE(m.startsWith(QStringLiteral("unit 99: "))) << e.what();
        EXPECT_TRUE(m.contains(QStringLiteral("sem_99"))) << e.what();
    }
    // The query's result can still be read after the batch has failed. It says 0 because it ran
    // before the first unit inserted its row.
    EXPECT_EQ(QByteArray(PQgetvalue(lote.Resultado(antes), 0, 0)), QByteArray("0"));
    // Unit 1 stays, 99 is rolled back, and 3, which would have been accepted, is not carried out
    // after the failure.
    EXPECT_EQ(nuvem().linhas(QStringLiteral("SELECT numerovenda FROM loja_vendas")), QStringList{QStringLiteral("1")});
    EXPECT_EQ(nuvem().linhas(QStringLiteral("SELECT numerovenda FROM loja_vendaspagto")),
              QStringList{QStringLiteral("1")});
    // Not left in an aborted transaction.
    const ResultadoPg depois = md->nuvem.executa("SELECT count(*) FROM loja_vendas", {}, Efeito::Leitura);
    EXPECT_EQ(QByteArray(PQgetvalue(depois.get(), 0, 0)), QByteArray("1"));
    // Taken away again because it changes the table itself and not just its rows.
    nuvem().executa(QStringLiteral("ALTER TABLE loja_vendas DROP CONSTRAINT sem_99"));
}

// Runs the same work with 5 and with 200 sales and expects identical trip counts. A statement sent
// alone for each sale would add 195 trips to the larger run.
TEST_F(Vendas, IdasEVoltasNaoCrescemComAsVendas) {
    auto mede = [&](int quantas) {
        nuvem().limpa();
        abreLoja(QStringLiteral("/Loja"));
        std::vector<Venda> vendas;
        for (int n = 1; n <= quantas; ++n) {
            vendas.push_back(Venda{n});
            vendas.back().itens = 3;
        }
        grava(vendas);
        // Connecting happens ahead of the first mark and the timer, so that neither the trips nor
        // the time include it.
        md->nuvem.conecta();
        QElapsedTimer relogio;
        relogio.start();
        Marca m = marca();
        Fase3VendasPendentes(*ctx);
        const quint64 fase3 = idasEVoltas(m);
        const qint64 ms3 = relogio.restart();
        // A new mark, since the upload's trips must not count for the check. All sales are
        // complete in the cloud by now, so this measures a check that has nothing to send.
        m = marca();
        Fase4VendasDoDia(*ctx);
        const quint64 fase4 = idasEVoltas(m);
        const qint64 ms4 = relogio.elapsed();
        // Makes the low trip counts mean something: all items, three per sale, did arrive.
        EXPECT_EQ(nuvem().conta(QStringLiteral("SELECT count(*) FROM loja_vendasitens")), 3 * quantas);
        std::printf("[ round trips ] %d sales: pending upload %llu (%lld ms), daily check %llu (%lld ms)\n", quantas,
                    static_cast<unsigned long long>(fase3), static_cast<long long>(ms3),
                    static_cast<unsigned long long>(fase4), static_cast<long long>(ms4));
        return std::make_pair(fase3, fase4);
    };
    const auto poucas = mede(5);
    const auto muitas = mede(200);
    // Equality is the main claim, for both phases at once. The limits after it keep a constant but
    // larger number from passing.
    EXPECT_EQ(poucas, muitas);
    EXPECT_LE(muitas.first, 3u);
    EXPECT_LE(muitas.second, 2u);
}

} // namespace
