// The office works in the cloud database while the shop's cycle runs: the test's relay holds the
// program between two of its exchanges while the office acts on its own connection, then the
// next cycle runs. No office edit is lost, no payment stands twice, a conflict is run again and a
// lock is named.
#include "Ciclo.h"
#include "ProgressoGravado.h"
#include "Rele.h"
#include "Suporte.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <libpq-fe.h>

using namespace rp;
using rp::teste::LojaTeste;
using rp::teste::nuvem;
using rp::teste::NuvemTeste;
using rp::teste::ProgressoGravado;
using rp::teste::Rele;

namespace {

const QString CNPJ = QStringLiteral("11111111111111");

// The office's own connection, named as its programs name theirs.
class Escritorio {
public:
    explicit Escritorio(const char* programa = "psql") {
        const QByteArray ci = QStringLiteral("host=127.0.0.1 port=%1 dbname=zirudevozidoriduv user=tarvimtec "
                                             "password=segredo1 application_name=%2")
                                  .arg(nuvem().porta())
                                  .arg(QLatin1String(programa))
                                  .toUtf8();
        conn_ = PQconnectdb(ci.constData());
        if (PQstatus(conn_) != CONNECTION_OK)
            throw std::runtime_error(std::string("office: cannot connect: ") + PQerrorMessage(conn_));
    }
    ~Escritorio() { PQfinish(conn_); }
    Escritorio(const Escritorio&) = delete;
    Escritorio& operator=(const Escritorio&) = delete;

    void executa(const QString& sql) {
        PGresult* r = PQexec(conn_, sql.toUtf8().constData());
        const auto st = PQresultStatus(r);
        const std::string erro = PQresultErrorMessage(r);
        PQclear(r);
        if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
            throw std::runtime_error("office: " + erro);
    }

private:
    PGconn* conn_ = nullptr;
};

// Whether a backend of the program waits on a lock now.
bool programaEsperaTrava() {
    return nuvem().conta(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'reposicao' "
                                        "AND wait_event_type = 'Lock'")) > 0;
}

// A shop with products, one sale of the day with a payment, its cloud reached through `rele`,
// and the cycle wired as the program wires it.
struct Loja {
    explicit Loja(Rele& rele, int silencio = 4) {
        cfg = loja.config();
        cfg.nuvem.port = rele.porta();
        cfg.nuvem.answerTimeout = silencio;
        md = std::make_unique<Dados>(cfg);
        ciclo = std::make_unique<CicloDeAtualizacao>(*md, ui, cfg);
        ciclo->agora = [] { return QDateTime(QDate(2026, 3, 10), QTime(15, 0)); };
        ciclo->internet = [] { return true; };
        ciclo->passoDeBackup = [] { return backup::ResultadoBackup{}; };
        ui.aoProcessar = [] { QCoreApplication::processEvents(); };
        loja.executa(QStringLiteral("CadProdutos"),
                     QStringLiteral("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 30) "
                                    "INSERT INTO CadProdutos (CodGrupo, CodProduto, Descricao, SitTrib, NCM, "
                                    "PrecoVarejo, QtdeAtual, AtualizarNuvem) SELECT 1, i, 'Produto ' || i, '000', "
                                    "'1111', 5, i, 1 FROM s"));
        loja.executa(QStringLiteral("Vendas"),
                     QStringLiteral("INSERT INTO Vendas (NumeroVenda, DataEmissao, HoraSaida, TotalGeral, Situacao, "
                                    "Transmitido) VALUES (1, '2026-03-10', '10:00:00', 10.5, 'V', 'N')"));
        loja.executa(QStringLiteral("VendasItens"),
                     QStringLiteral("INSERT INTO VendasItens (NumeroVenda, NumeroLanc, CodGrupo, CodProduto, "
                                    "Descricao, Unidade, Quantidade, ValorUnitItem, ValorTotalItem) VALUES "
                                    "(1, 1, 1, 1, 'Item', 'UN', 1, 10.5, 10.5)"));
        loja.executa(
            QStringLiteral("VendasPagto"),
            QStringLiteral("INSERT INTO VendasPagto (NumeroVenda, FormaPagto, Parcelas) VALUES (1, 'DIN', 1)"));
    }

    // One cycle; its outcome, the failure or "concluído", with its warnings.
    QString ciclo1() {
        ciclo->executaCiclo();
        const ResumoCiclo& r = ciclo->resumoDoUltimoCiclo();
        return r.erro.isEmpty() ? QStringLiteral("concluído") + (r.avisos.isEmpty() ? QString() : ": " + r.avisos)
                                : r.erro;
    }
    // Descricao|PrecoVarejo|SitTrib|NCM of the shop's product.
    QString produto(int codigo) {
        return loja
            .linhas(QStringLiteral("CadProdutos"),
                    QStringLiteral("SELECT Descricao, printf('%.2f', PrecoVarejo), SitTrib, NCM FROM CadProdutos WHERE "
                                   "CodProduto = '%1'")
                        .arg(codigo))
            .value(0);
    }

    LojaTeste loja{CNPJ};
    Config cfg;
    ProgressoGravado ui;
    std::unique_ptr<Dados> md;
    std::unique_ptr<CicloDeAtualizacao> ciclo;
};

class Escritorio_ : public ::testing::Test {
protected:
    void SetUp() override { nuvem().limpa(); }
};

const QString kConcluido = QStringLiteral("concluído");

// The office's side of a stalled link: once the shop's link has stalled for a while, it locks
// `tabela` (failing the test if it has to wait behind the shop), reads the count `contagem` into
// `resultado`, and lets the link go.
std::thread escritorioDuranteAParada(Rele& rele, const QString& tabela, const QString& contagem, int& resultado) {
    return std::thread([&rele, tabela, contagem, &resultado] {
        for (int i = 0; i < 1000 && !rele.gotejando(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Escritorio e;
        try {
            e.executa(QStringLiteral("SET lock_timeout = '1s'; BEGIN; LOCK TABLE %1; COMMIT").arg(tabela));
        } catch (const std::exception& erro) {
            ADD_FAILURE() << "the office waited behind the stalled shop: " << erro.what();
        }
        resultado = nuvem().conta(contagem);
        rele.destrava();
    });
}

TEST_F(Escritorio_, EdicaoEntreALeituraEOConsumoFicaParaOProximoCiclo) {
    // The office corrects a pending row after the program read and applied it and before it
    // consumed it: the row stays, and the next cycle applies the correction and consumes it.
    const struct {
        const char* tabela;
        const char* insercao;
        const char* correcao;
        int codigo;                // the product
        const char* aplicadaAntes; // the product on the shop after the first cycle, the second
        const char* aplicadaDepois;
        const char* pendente; // what counts the row still pending
    } casos[] = {
        {"loja_transfprodloja",
         "INSERT INTO loja_transfprodloja (cnpj, quantidade, tipo, codgrupo, codproduto, descricao, unidade, "
         "precovarejo, permitedesc) VALUES ('11111111111111', 0, 'A', '1', '5', 'Camisa', 'UN', 10, true)",
         "UPDATE loja_transfprodloja SET precovarejo = 12, descricao = 'Camisa nova' WHERE codproduto = '5'", 5,
         "Camisa|10.00", "Camisa nova|12.00", "SELECT count(*) FROM loja_transfprodloja"},
        {"loja_transfprodnovoloja",
         "INSERT INTO loja_transfprodnovoloja (cnpj, quantidade, tipo, codgrupo, codproduto, descricao, unidade, "
         "precovarejo, permitedesc) VALUES ('11111111111111', 0, 'A', '1', '40', 'Meia', 'UN', 3, true)",
         "UPDATE loja_transfprodnovoloja SET precovarejo = 4 WHERE codproduto = '40'", 40, "Meia|3.00", "Meia|4.00",
         "SELECT count(*) FROM loja_transfprodnovoloja"},
        {"loja_cadprodutosfiscal",
         "INSERT INTO loja_cadprodutosfiscal (cnpj, codgrupo, codproduto, codsittrib, ncm) VALUES "
         "('11111111111111', '1', '7', '060', '61091000')",
         "UPDATE loja_cadprodutosfiscal SET codsittrib = '090', ncm = '22222222' WHERE codproduto = '7'", 7,
         "Produto 7|5.00|060|61091000", "Produto 7|5.00|090|22222222",
         "SELECT count(*) FROM loja_cadprodutosfiscal WHERE recebido = 'N'"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.tabela);
        nuvem().limpa();
        Rele rele(nuvem().porta());
        Loja l(rele);
        ASSERT_EQ(l.ciclo1(), kConcluido);
        nuvem().executa(QLatin1String(c.insercao));
        Escritorio escritorio;
        // The consumption names the table with its alias, by key or by position alike.
        rele.pausaAo("public." + QByteArray(c.tabela) + " t", [&] { escritorio.executa(QLatin1String(c.correcao)); });
        EXPECT_EQ(l.ciclo1(), kConcluido);
        EXPECT_EQ(rele.pausas(), 1);
        const int campos = int(QString::fromLatin1(c.aplicadaAntes).count(QLatin1Char('|')));
        auto aplicada = [&] { return l.produto(c.codigo).section(QLatin1Char('|'), 0, campos); };
        EXPECT_EQ(aplicada(), QLatin1String(c.aplicadaAntes));
        EXPECT_EQ(nuvem().conta(QLatin1String(c.pendente)), 1) << "the corrected row was consumed";
        EXPECT_EQ(l.ciclo1(), kConcluido);
        EXPECT_EQ(aplicada(), QLatin1String(c.aplicadaDepois));
        EXPECT_EQ(nuvem().conta(QLatin1String(c.pendente)), 0);
    }
}

TEST_F(Escritorio_, CabecalhoApagadoDepoisDeEnviadoVoltaComOsPagamentosUmaVez) {
    Rele rele(nuvem().porta());
    Loja l(rele);
    ASSERT_EQ(l.ciclo1(), kConcluido);
    const QString pagamentos = QStringLiteral("SELECT count(*) FROM loja_vendaspagto WHERE cnpj = '%1'").arg(CNPJ);
    ASSERT_EQ(nuvem().conta(pagamentos), 1);
    // A wrong sale, a test: the office deletes the header only.
    nuvem().executa(QStringLiteral("DELETE FROM loja_vendas WHERE cnpj = '%1'").arg(CNPJ));
    for (int ciclo = 0; ciclo < 2; ++ciclo) {
        SCOPED_TRACE(ciclo);
        EXPECT_EQ(l.ciclo1(), kConcluido);
        EXPECT_EQ(nuvem().conta(QStringLiteral("SELECT count(*) FROM loja_vendas WHERE cnpj = '%1'").arg(CNPJ)), 1);
        EXPECT_EQ(nuvem().conta(pagamentos), 1);
    }
}

TEST_F(Escritorio_, ImpasseNoEnvioDoEstoqueERepetidoNoMesmoCiclo) {
    // The office's transaction and the stock merge wait for each other: the office holds one of
    // the store's product rows that the merge rewrites, and asks for the whole table while the
    // merge waits for that row. The server ends the program's side; the phase runs again and
    // goes through.
    nuvem().executa(QStringLiteral("INSERT INTO loja_cadprodutos (cnpj, codgrupo, codproduto, descricao, qtdeminima, "
                                   "qtdeatual) SELECT '%1', 1, i, 'velho', 0, 0 FROM generate_series(1, 30) i")
                        .arg(CNPJ));
    Rele rele(nuvem().porta());
    Loja l(rele);
    Escritorio escritorio;
    std::thread segundoPasso;
    rele.pausaAo("alteradas AS (UPDATE", [&] {
        // The office looks for the deadlock later than the program does, so that however the two
        // are scheduled, the server ends the program's side.
        escritorio.executa(
            QStringLiteral("SET deadlock_timeout = '10s'; BEGIN; UPDATE loja_cadprodutos SET descricao = "
                           "'do escritório' WHERE cnpj = '%1' AND codproduto::text = '5'")
                .arg(CNPJ));
        segundoPasso = std::thread([&] {
            for (int i = 0; i < 500 && !programaEsperaTrava(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            escritorio.executa(QStringLiteral("LOCK TABLE loja_cadprodutos IN ACCESS EXCLUSIVE MODE; COMMIT"));
        });
    });
    const QString desfecho = l.ciclo1();
    if (segundoPasso.joinable())
        segundoPasso.join();
    EXPECT_EQ(rele.pausas(), 1);
    EXPECT_EQ(desfecho,
              QStringLiteral("concluído: a etapa envio de estoque foi repetida após conflito com outra sessão "
                             "(deadlock detected), tentativa 2 de 4"));
    EXPECT_EQ(l.ciclo->resumoDoUltimoCiclo().resultado, ResumoCiclo::Resultado::ConcluidoComAvisos);
    EXPECT_EQ(nuvem().conta(QStringLiteral("SELECT count(*) FROM loja_cadprodutos WHERE cnpj = '%1' AND descricao "
                                           "LIKE 'Produto %%'")
                                .arg(CNPJ)),
              30);
    EXPECT_EQ(nuvem().conta(QStringLiteral("SELECT count(*) FROM loja_vendas WHERE cnpj = '%1'").arg(CNPJ)), 1);
}

TEST_F(Escritorio_, TabelaTravadaPeloEscritorioENomeada) {
    // The office holds a sale table locked (maintenance, LOCK TABLE) through a whole cycle: the
    // cycle fails naming the table and the session that holds it; once it is let go, the next
    // cycle goes through.
    Rele rele(nuvem().porta());
    Loja l(rele, 2);
    Escritorio escritorio;
    escritorio.executa(QStringLiteral("BEGIN; LOCK TABLE loja_vendasitens"));
    const QString falha = l.ciclo1();
    EXPECT_TRUE(falha.contains(QStringLiteral("a tabela loja_vendasitens está bloqueada por outra sessão (psql, há ")))
        << falha.toStdString();
    escritorio.executa(QStringLiteral("COMMIT"));
    EXPECT_EQ(l.ciclo1(), kConcluido);
    EXPECT_EQ(nuvem().conta(QStringLiteral("SELECT count(*) FROM loja_vendasitens WHERE cnpj = '%1'").arg(CNPJ)), 1);
}

TEST_F(Escritorio_, TravaQueSeSoltaDuranteAsRepeticoesNaoFalhaOCiclo) {
    // The office holds the sale header table in SHARE mode for a moment longer than the lock
    // bound of the program's transaction: the sale's unit is refused by that bound, the phase
    // runs again and goes through, and the warning says why.
    Rele rele(nuvem().porta());
    Loja l(rele, 2);
    ASSERT_EQ(l.ciclo1(), kConcluido);
    l.loja.executa(QStringLiteral("Vendas"),
                   QStringLiteral("INSERT INTO Vendas (NumeroVenda, DataEmissao, HoraSaida, TotalGeral, Situacao, "
                                  "Transmitido) VALUES (2, '2026-03-10', '11:00:00', 7, 'V', 'N')"));
    Escritorio escritorio;
    escritorio.executa(QStringLiteral("BEGIN; LOCK TABLE loja_vendas IN SHARE MODE"));
    std::thread solta([&] {
        for (int i = 0; i < 1000 && !programaEsperaTrava(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(1800));
        escritorio.executa(QStringLiteral("COMMIT"));
    });
    const QString desfecho = l.ciclo1();
    solta.join();
    EXPECT_EQ(desfecho,
              QStringLiteral("concluído: a etapa envio de vendas pendentes foi repetida após conflito com outra sessão "
                             "(lock timeout), tentativa 2 de 4"));
    EXPECT_EQ(nuvem().conta(QStringLiteral("SELECT count(*) FROM loja_vendas WHERE cnpj = '%1'").arg(CNPJ)), 2);
    EXPECT_EQ(nuvem().conta(QStringLiteral("SELECT count(*) FROM loja_vendaspagto WHERE cnpj = '%1'").arg(CNPJ)), 1);
}

TEST_F(Escritorio_, RemocaoSoltaAsLinhasMesmoComALigacaoParada) {
    // The program removes a product on the office's word, and its link stalls as the last delete
    // goes out: that delete and its COMMIT went together, so the server has already committed and
    // let go of the rows; the office is never kept waiting behind the stalled shop.
    Rele rele(nuvem().porta());
    Loja l(rele);
    ASSERT_EQ(l.ciclo1(), kConcluido);
    nuvem().executa(QStringLiteral("INSERT INTO loja_cadprodutostabtamanholoja (cnpj, codgrupo, codproduto, tamanho) "
                                   "VALUES ('%1', '1', '9', 'M');"
                                   "INSERT INTO loja_transfprodloja (cnpj, quantidade, tipo, codgrupo, codproduto, "
                                   "descricao) VALUES ('%1', 0, 'E', '1', '9', 'Sai')")
                        .arg(CNPJ));
    rele.gotejaAo("DELETE FROM \"loja_cadprodutostabtamanholoja\"", 500);
    int restantes = -1;
    std::thread escritorio = escritorioDuranteAParada(
        rele, QStringLiteral("loja_cadprodutostabtamanholoja"),
        QStringLiteral("SELECT count(*) FROM loja_cadprodutos WHERE cnpj = '%1' AND codproduto::text = '9'").arg(CNPJ),
        restantes);
    (void)l.ciclo1();
    escritorio.join();
    EXPECT_EQ(restantes, 0);
    EXPECT_EQ(l.ciclo1(), kConcluido);
    EXPECT_EQ(l.produto(9), QString());
}

TEST_F(Escritorio_, CargaDoEstoqueSoltaAsLinhasMesmoComALigacaoParada) {
    // The first cycle's stock merge goes out with its COMMIT: a link that stalls on its answer
    // holds no lock of the office's product table.
    Rele rele(nuvem().porta());
    Loja l(rele);
    rele.gotejaAo("WITH apagadas AS (DELETE FROM", 500);
    int naNuvem = -1;
    std::thread escritorio = escritorioDuranteAParada(
        rele, QStringLiteral("loja_cadprodutos"),
        QStringLiteral("SELECT count(*) FROM loja_cadprodutos WHERE cnpj = '%1'").arg(CNPJ), naNuvem);
    (void)l.ciclo1();
    escritorio.join();
    EXPECT_EQ(naNuvem, 30);
    EXPECT_EQ(l.ciclo1(), kConcluido);
}

} // namespace
