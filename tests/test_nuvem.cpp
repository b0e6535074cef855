// The cloud connection under faults of the line and behind a pooler: every wait is bounded,
// the window keeps running meanwhile, and the next cycle completes.
#include "Ciclo.h"
#include "Historico.h"
#include "Lote.h"
#include "Parada.h"
#include "Pooler.h"
#include "ProgressoGravado.h"
#include "Rele.h"
#include "Suporte.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>

#include <QTemporaryDir>

#include <atomic>
#include <csignal>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace rp;
using rp::teste::LojaTeste;
using rp::teste::Matador;
using rp::teste::nuvem;
using rp::teste::NuvemTeste;
using rp::teste::Pooler;
using rp::teste::ProgressoGravado;
using rp::teste::Rele;

namespace {

const QString CNPJ = QStringLiteral("11111111111111");
constexpr int kSilencio = 2; // Cloud/AnswerTimeout of these tests, in seconds

// A shop with products and pending sales whose cloud goes through `porta`, and the cycle
// wired as the program wires it.
struct Loja {
    explicit Loja(int porta, const QString& cnpj = CNPJ) : loja(cnpj) {
        cfg = loja.config();
        cfg.nuvem.port = porta;
        cfg.nuvem.answerTimeout = kSilencio;
        cfg.nuvem.connectTimeout = kSilencio;
        md = std::make_unique<Dados>(cfg);
        ciclo = std::make_unique<CicloDeAtualizacao>(*md, ui, cfg);
        ciclo->agora = [] { return QDateTime(QDate(2026, 3, 10), QTime(15, 0)); };
        ui.aoProcessar = [] { QCoreApplication::processEvents(); };
        loja.executa(QStringLiteral("CadProdutos"),
                     QStringLiteral("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 300) "
                                    "INSERT INTO CadProdutos (CodGrupo, CodProduto, Descricao, QtdeAtual, "
                                    "AtualizarNuvem) SELECT 1, i, 'Produto ' || i, i, 1 FROM s"));
        for (int n = 1; n <= 3; ++n)
            vende(n);
    }
    void vende(int n) {
        loja.executa(QStringLiteral("Vendas"),
                     QStringLiteral("INSERT INTO Vendas (NumeroVenda, DataEmissao, HoraSaida, TotalGeral, Situacao, "
                                    "Transmitido) VALUES (%1, '2026-03-10', '10:00:00', 10.5, 'V', 'N')")
                         .arg(n));
        loja.executa(
            QStringLiteral("VendasItens"),
            QStringLiteral("INSERT INTO VendasItens (NumeroVenda, NumeroLanc, CodGrupo, CodProduto, Descricao, "
                           "Unidade, Quantidade, ValorUnitItem, ValorTotalItem) VALUES "
                           "(%1, 1, 1, %1, 'Item', 'UN', 1, 10.5, 10.5)")
                .arg(n));
    }
    // Both databases hold what a whole cycle leaves: every product and sale in the cloud,
    // every sale marked sent.
    void confereFimDoCiclo(const QString& cnpj = CNPJ) {
        EXPECT_EQ(nuvem().conta(QStringLiteral("SELECT count(*) FROM loja_cadprodutos WHERE cnpj = '%1'").arg(cnpj)),
                  300);
        EXPECT_EQ(nuvem().linhas(QStringLiteral("SELECT numerovenda, (SELECT count(*) FROM loja_vendasitens i WHERE "
                                                "i.cnpj = v.cnpj AND i.numerovenda = v.numerovenda) FROM loja_vendas "
                                                "v WHERE cnpj = '%1' ORDER BY 1")
                                     .arg(cnpj)),
                  (QStringList{QStringLiteral("1|1"), QStringLiteral("2|1"), QStringLiteral("3|1")}));
        EXPECT_EQ(loja.conta(QStringLiteral("Vendas"), QStringLiteral("SELECT count(*) FROM Vendas WHERE Transmitido "
                                                                      "= 'S'")),
                  3);
        EXPECT_EQ(loja.conta(QStringLiteral("CadProdutos"),
                             QStringLiteral("SELECT count(*) FROM CadProdutos WHERE AtualizarNuvem = 1")),
                  0);
    }

    LojaTeste loja;
    Config cfg;
    ProgressoGravado ui;
    std::unique_ptr<Dados> md;
    std::unique_ptr<CicloDeAtualizacao> ciclo;
};

class Nuvem : public ::testing::Test {
protected:
    void SetUp() override { nuvem().limpa(); }
};

TEST_F(Nuvem, ServidorMudoEncerraAEsperaEOProximoCicloCompleta) {
    // The line goes silent at a read, in the middle of the stock COPY and in the sale
    // pipeline: each wait ends after the answer time-out with the run's failure, the window
    // keeps running meanwhile, and the next run sends everything once.
    const struct {
        const char* onde;
        const char* marca; // the bytes after which the line goes silent
    } casos[] = {
        {"leitura", "loja_transfprodloja"},
        {"copia", "Produto 250"},
        {"pipeline de vendas", "INSERT INTO \"loja_vendasitens\""},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.onde);
        nuvem().limpa();
        Rele rele(nuvem().porta());
        Loja l(rele.porta());
        int tiques = 0;
        QTimer relogio;
        QObject::connect(&relogio, &QTimer::timeout, [&] { ++tiques; });
        relogio.start(100);
        // Re-entry from the window's events while the connection waits is refused, and the
        // keep-alive does not send.
        bool reentrouRecusado = false;
        l.ui.aoProcessar = [&] {
            QCoreApplication::processEvents();
            if (!rele.travado() || !l.md->nuvem.Ocupada())
                return;
            l.ciclo->mantemConexao();
            try {
                l.md->nuvem.executa("SELECT 1", {}, Efeito::Leitura);
            } catch (const ErroBanco&) {
                reentrouRecusado = true;
            }
        };
        rele.travaAo(c.marca);
        QElapsedTimer t;
        t.start();
        const auto r = l.ciclo->ExecutaAtualizacao();
        const qint64 ms = t.elapsed();
        relogio.stop();
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(rele.travado());
        EXPECT_TRUE(r.erro.contains(QStringLiteral("sem resposta por %1 s").arg(kSilencio))) << r.erro.toStdString();
        // Bounded: the silence limit and the work before it, far from the hang it used to be.
        EXPECT_LT(ms, 30000) << r.erro.toStdString();
        // The window ran all along: a tick a tenth of a second, through the silent seconds.
        EXPECT_GE(tiques, kSilencio * 5) << tiques;
        EXPECT_TRUE(reentrouRecusado);

        rele.destrava();
        l.ui.aoProcessar = [] { QCoreApplication::processEvents(); };
        const auto r2 = l.ciclo->ExecutaAtualizacao();
        EXPECT_TRUE(r2.ok) << r2.erro.toStdString();
        l.confereFimDoCiclo();
    }
}

TEST_F(Nuvem, ComandoUnicoSaiComErroQuandoONuvemSeCala) {
    // reposicao --once ends with status 1 when the cloud stays silent, and 0 on the next run.
    Rele rele(nuvem().porta());
    Loja l(rele.porta());
    QFile f(l.loja.arquivoConfig());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QString ini = QString::fromUtf8(f.readAll());
    f.close();
    ini.replace(QStringLiteral("Port=%1\n").arg(nuvem().porta()),
                QStringLiteral("Port=%1\nAnswerTimeout=%2\n").arg(rele.porta()).arg(kSilencio));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(ini.toUtf8());
    f.close();
    // Only the run is under test: the backup fails fast without a host.
    auto roda = [&] {
        QProcess p;
        p.start(QStringLiteral(REPOSICAO_EXE),
                {QStringLiteral("--once"), QStringLiteral("--config"), l.loja.arquivoConfig()});
        EXPECT_TRUE(p.waitForFinished(120000));
        return std::pair{p.exitCode(), QString::fromUtf8(p.readAllStandardError())};
    };
    rele.travaAo("loja_transfprodloja");
    const auto [rc, erro] = roda();
    EXPECT_EQ(rc, 1);
    EXPECT_TRUE(erro.contains(QStringLiteral("sem resposta por %1 s").arg(kSilencio))) << erro.toStdString();
    rele.destrava();
    const auto [rc2, erro2] = roda();
    EXPECT_FALSE(erro2.contains(QStringLiteral("sincronização falhou"))) << erro2.toStdString();
    l.confereFimDoCiclo();
}

TEST_F(Nuvem, KeepAliveComANuvemForaNaoTravaAJanelaNemOCiclo) {
    Rele rele(nuvem().porta());
    Loja l(rele.porta());
    l.md->nuvem.conecta();
    QStringList erros;
    QObject::connect(l.ciclo.get(), &CicloDeAtualizacao::erro, [&](const QString& e, bool) { erros << e; });
    int ciclos = 0;
    QObject::connect(l.ciclo.get(), &CicloDeAtualizacao::cicloTerminado, [&] { ++ciclos; });
    rele.trava();

    // Outside a cycle: the keep-alive's statement and its reconnection each wait their bound
    // while the window runs; a cycle due meanwhile waits for them instead of running inside.
    int tiques = 0;
    QTimer relogio;
    QObject::connect(&relogio, &QTimer::timeout, [&] { ++tiques; });
    relogio.start(100);
    l.ciclo->internet = [] { return true; };
    l.ciclo->passoDeBackup = [] { return backup::ResultadoBackup{}; };
    QTimer::singleShot(300, l.ciclo.get(), [&] { l.ciclo->executaCiclo(); });
    l.ciclo->mantemConexao();
    relogio.stop();
    EXPECT_GE(tiques, kSilencio * 5);
    EXPECT_EQ(ciclos, 0);
    ASSERT_EQ(erros.size(), 1);
    EXPECT_TRUE(erros[0].contains(QStringLiteral("não foi possível conectar"))) << erros[0].toStdString();
    EXPECT_TRUE(l.ciclo->temporizadorDoCiclo.isActive()); // postponed, not dropped

    // During a cycle the keep-alive never touches the connection: no new connection, at once.
    int conexoesNoCiclo = -1, chamadas = 0;
    qint64 msKeepAlive = -1;
    l.ui.aoMostrar = [&](const QString&) {
        if (!l.ciclo->EmAtualizacao || l.md->nuvem.Ocupada() || chamadas++)
            return;
        const int antes = rele.conexoes();
        QElapsedTimer t;
        t.start();
        l.ciclo->mantemConexao();
        msKeepAlive = t.elapsed();
        conexoesNoCiclo = rele.conexoes() - antes;
    };
    l.ciclo->executaCiclo();
    l.ui.aoMostrar = nullptr;
    EXPECT_EQ(ciclos, 1);
    EXPECT_FALSE(l.ciclo->falhaDoUltimoCiclo().isEmpty());
    EXPECT_EQ(conexoesNoCiclo, 0);
    EXPECT_LT(msKeepAlive, 1000);

    // The cloud back: the next cycle completes.
    rele.destrava();
    l.ciclo->passoDeBackup = [] { return backup::ResultadoBackup{}; };
    l.ciclo->executaCiclo();
    EXPECT_TRUE(l.ciclo->falhaDoUltimoCiclo().isEmpty()) << l.ciclo->falhaDoUltimoCiclo().toStdString();
    l.confereFimDoCiclo();
}

// ---- A link alive but useless --------------------------------------------------------------

constexpr int kGotaMs = 300; // the relay hands one byte over this often: never silent for long

// Settings of these tests: a rate floor of 100 bytes/s over 2 s, far above one byte every
// 0.3 s, and far below what loopback moves.
void limitesPequenos(Config& cfg) {
    cfg.nuvem.answerTimeout = kSilencio;
    cfg.nuvem.lowSpeedLimit = 100;
    cfg.nuvem.lowSpeedTime = 2;
}

// The program's sessions on the server, as pg_stat_activity shows them.
int sessoesDoPrograma(const QString& estado = QStringLiteral("%")) {
    return nuvem().conta(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'reposicao' "
                                        "AND coalesce(state, '') LIKE '%1'")
                             .arg(estado));
}

// Waits until the program's sessions are gone from the server; false after `ms`.
bool semSessoes(int ms = 5000) {
    QElapsedTimer t;
    t.start();
    while (sessoesDoPrograma() > 0) {
        if (t.elapsed() > ms)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST_F(Nuvem, LinkQueGotejaEncerraAEsperaPeloRitmoEOProximoCicloCompleta) {
    // From a chosen point on the server's answers arrive one byte at a time, never silent long
    // enough for the silence limit: at the full upload's read, at the answer to the COPY and in
    // the sale pipeline the wait ends by the rate floor, naming the link and its figures; no
    // session of the program stays on the server, nothing is marked sent, and the next run
    // sends everything once.
    const struct {
        const char* onde;
        const char* marca;
        const char* espera; // what the message says was awaited
    } casos[] = {
        {"leitura do envio completo", "pg_get_expr", "a resposta a um comando"},
        {"resposta da copia", "Produto 250", "a resposta a uma cópia"},
        {"pipeline de vendas", "INSERT INTO \"loja_vendasitens\"", "as respostas aos comandos enviados juntos"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.onde);
        nuvem().limpa();
        Rele rele(nuvem().porta());
        Loja l(rele.porta());
        limitesPequenos(l.cfg);
        l.md->nuvem.defineParametros(l.cfg.nuvem, [] { return QStringLiteral("segredo1"); });
        rele.gotejaAo(c.marca, kGotaMs);
        QElapsedTimer t;
        t.start();
        const auto r = l.ciclo->ExecutaAtualizacao();
        const qint64 ms = t.elapsed();
        EXPECT_TRUE(rele.gotejando());
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.erro.contains(QStringLiteral("lenta demais"))) << r.erro.toStdString();
        EXPECT_TRUE(r.erro.contains(QStringLiteral("127.0.0.1:%1").arg(rele.porta()))) << r.erro.toStdString();
        EXPECT_TRUE(r.erro.contains(QStringLiteral("abaixo de 100 bytes/s (Cloud/LowSpeedLimit) em 2 s")))
            << r.erro.toStdString();
        EXPECT_TRUE(r.erro.contains(QString::fromUtf8(c.espera))) << r.erro.toStdString();
        EXPECT_FALSE(r.erro.contains(QStringLiteral("sem resposta por"))) << r.erro.toStdString();
        // The rate window and the work before it: far from the hours the trickle would take.
        EXPECT_LT(ms, 20000);
        EXPECT_TRUE(semSessoes()) << sessoesDoPrograma();
        EXPECT_EQ(l.loja.conta(QStringLiteral("Vendas"), QStringLiteral("SELECT count(*) FROM Vendas WHERE "
                                                                        "Transmitido = 'S'")),
                  0);

        rele.destrava();
        const auto r2 = l.ciclo->ExecutaAtualizacao();
        EXPECT_TRUE(r2.ok) << r2.erro.toStdString();
        l.confereFimDoCiclo();
    }
}

TEST_F(Nuvem, OutroClienteNaoEsperaPelaLojaDeLinkLento) {
    // The full upload rewrites the store's cloud products in one transaction; its answer then
    // trickles. Another client's update of one of those rows never waits for the slow link: the
    // merge and its COMMIT went out together, so the server let the rows go as it answered.
    Rele rele(nuvem().porta());
    Loja l(rele.porta());
    limitesPequenos(l.cfg);
    l.md->nuvem.defineParametros(l.cfg.nuvem, [] { return QStringLiteral("segredo1"); });
    ASSERT_TRUE(l.ciclo->ExecutaAtualizacao().ok);
    // Every quantity changed: the next full upload updates every row of the store.
    l.loja.executa(QStringLiteral("CadProdutos"),
                   QStringLiteral("UPDATE CadProdutos SET QtdeAtual = QtdeAtual + 1000"));
    l.ciclo->EstoqueCompletoEnviado = false;
    rele.gotejaAo("alteradas AS (UPDATE", kGotaMs);

    std::atomic<qint64> esperaMs{-1};
    QString erroDoOutro;
    std::thread outro([&] {
        // Once the program's merge has run and holds the rows.
        PGconn* c = PQconnectdb(QStringLiteral("host=127.0.0.1 port=%1 dbname=zirudevozidoriduv user=tarvimtec "
                                               "password=segredo1 application_name=escritorio")
                                    .arg(nuvem().porta())
                                    .toUtf8()
                                    .constData());
        for (int i = 0; i < 1000 && !rele.gotejando(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        PQclear(PQexec(c, "SET lock_timeout = '20s'"));
        QElapsedTimer t;
        t.start();
        PGresult* r = PQexec(c, QStringLiteral("UPDATE loja_cadprodutos SET descricao = 'Escritorio' WHERE cnpj = "
                                               "'%1' AND codproduto = 7")
                                    .arg(CNPJ)
                                    .toUtf8()
                                    .constData());
        esperaMs = t.elapsed();
        if (PQresultStatus(r) != PGRES_COMMAND_OK)
            erroDoOutro = QString::fromUtf8(PQresultErrorMessage(r));
        PQclear(r);
        PQfinish(c);
    });
    const auto r = l.ciclo->ExecutaAtualizacao();
    outro.join();
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.erro.contains(QStringLiteral("lenta demais"))) << r.erro.toStdString();
    EXPECT_TRUE(erroDoOutro.isEmpty()) << erroDoOutro.toStdString();
    // The rate window (2 s) and the rollback; the other client's own lock time-out is 20 s.
    EXPECT_GE(esperaMs.load(), 0);
    EXPECT_LT(esperaMs.load(), 8000);
    std::printf("other client's wait for a store row: %lld ms\n", static_cast<long long>(esperaMs.load()));
    // The merge went out with its COMMIT: the rewrite is whole in the cloud before the link
    // slowed, and the office's change follows it.
    EXPECT_EQ(nuvem().valor(QStringLiteral("SELECT qtdeatual::int FROM loja_cadprodutos WHERE cnpj = '%1' AND "
                                           "codproduto = 7")
                                .arg(CNPJ)),
              QStringLiteral("1007"));
    EXPECT_EQ(
        nuvem().valor(
            QStringLiteral("SELECT descricao FROM loja_cadprodutos WHERE cnpj = '%1' AND codproduto = 7").arg(CNPJ)),
        QStringLiteral("Escritorio"));
    EXPECT_TRUE(semSessoes());

    rele.destrava();
    const auto r2 = l.ciclo->ExecutaAtualizacao();
    EXPECT_TRUE(r2.ok) << r2.erro.toStdString();
    EXPECT_EQ(nuvem().conta(QStringLiteral("SELECT count(*) FROM loja_cadprodutos WHERE cnpj = '%1' AND qtdeatual >= "
                                           "1000")
                                .arg(CNPJ)),
              300);
}

TEST_F(Nuvem, TransacoesDaNuvemLimitamASiMesmasNoServidor) {
    // Every cloud transaction bounds itself on the server, for itself only: the session keeps
    // the server's defaults, as a pooler that lends it to others needs.
    LojaTeste loja;
    Config cfg = loja.config();
    Dados md(cfg);
    ConexaoNuvem& c = md.nuvem;
    c.DefinePrazo(60);
    auto mostra = [&](const char* nome) {
        const ResultadoPg r = c.executa(QByteArray("SELECT current_setting('") + nome + "')", {}, Efeito::Leitura);
        return QString::fromUtf8(PQgetvalue(r.get(), 0, 0));
    };
    {
        TransacaoNuvem tx(c);
        EXPECT_NE(mostra("lock_timeout"), QStringLiteral("0"));
        EXPECT_NE(mostra("statement_timeout"), QStringLiteral("0"));
        EXPECT_NE(mostra("idle_in_transaction_session_timeout"), QStringLiteral("0"));
        tx.confirma();
    }
    for (const char* nome : {"lock_timeout", "statement_timeout", "idle_in_transaction_session_timeout"})
        EXPECT_EQ(mostra(nome), QStringLiteral("0")) << nome;
    // A unit of a pipeline: refused by the server itself when the bounds are missing.
    Lote lote(c);
    lote.AbreUnidade(QStringLiteral("unidade"));
    lote.Comando("DO $$BEGIN IF current_setting('lock_timeout') = '0' OR current_setting('statement_timeout') = '0' "
                 "OR current_setting('idle_in_transaction_session_timeout') = '0' THEN RAISE EXCEPTION 'unbounded'; "
                 "END IF; END$$",
                 {});
    lote.FechaUnidade();
    EXPECT_NO_THROW(lote.Executa());
    EXPECT_EQ(mostra("lock_timeout"), QStringLiteral("0"));
    // The statement time-out is what is left of the cycle, and never more.
    c.DefinePrazo(5);
    {
        TransacaoNuvem tx(c);
        const int ms = mostra("statement_timeout").remove(QStringLiteral("ms")).toInt();
        EXPECT_TRUE(mostra("statement_timeout") == QStringLiteral("5s") || (ms > 0 && ms <= 5000))
            << mostra("statement_timeout").toStdString();
    }
}

TEST_F(Nuvem, CicloQueAtingeSeuLimiteEAbandonadoEOSeguinteCompleta) {
    // A link slow enough to keep every wait alive (no rate floor here) cannot hold a cycle past
    // Cycle/Timeout: it ends as a failed cycle naming the limit, and the next one completes.
    Rele rele(nuvem().porta());
    Loja l(rele.porta());
    l.cfg.cycleTimeout = 3;
    l.cfg.nuvem.lowSpeedLimit = 0;
    l.cfg.nuvem.answerTimeout = 30;
    l.md->nuvem.defineParametros(l.cfg.nuvem, [] { return QStringLiteral("segredo1"); });
    l.ciclo->internet = [] { return true; };
    l.ciclo->passoDeBackup = [] { return backup::ResultadoBackup{}; };
    rele.gotejaAo("loja_transfprodloja", kGotaMs);
    QElapsedTimer t;
    t.start();
    l.ciclo->executaCiclo();
    const qint64 ms = t.elapsed();
    const QString falha = l.ciclo->falhaDoUltimoCiclo();
    EXPECT_TRUE(falha.contains(QStringLiteral("limite de 3 s (Cycle/Timeout)"))) << falha.toStdString();
    EXPECT_EQ(l.ciclo->resumoDoUltimoCiclo().resultado, ResumoCiclo::Resultado::Falhou);
    EXPECT_LT(ms, 8000);
    EXPECT_FALSE(l.ciclo->EmAtualizacao);
    EXPECT_TRUE(l.ciclo->temporizadorDoCiclo.isActive());
    EXPECT_TRUE(semSessoes());

    rele.destrava();
    l.ciclo->executaCiclo();
    EXPECT_TRUE(l.ciclo->falhaDoUltimoCiclo().isEmpty()) << l.ciclo->falhaDoUltimoCiclo().toStdString();
    l.confereFimDoCiclo();
}

// reposicao --once through `rele`, with these settings added to the shop's file.
QProcess* iniciaUmCiclo(Loja& l, Rele& rele, const QString& estado, const QString& extra) {
    QFile f(l.loja.arquivoConfig());
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    QString ini = QString::fromUtf8(f.readAll());
    f.close();
    ini.replace(QRegularExpression(QStringLiteral("Port=\\d+\\n")),
                QStringLiteral("Port=%1\n").arg(rele.porta()) + extra);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(ini.toUtf8());
    f.close();
    auto* p = new QProcess;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_STATE_HOME"), estado);
    p->setProcessEnvironment(env);
    p->start(QStringLiteral(REPOSICAO_EXE),
             {QStringLiteral("--once"), QStringLiteral("--config"), l.loja.arquivoConfig()});
    EXPECT_TRUE(p->waitForStarted());
    return p;
}

TEST_F(Nuvem, SigtermNoMeioDaCopiaEDoPipelineParaLimpo) {
    // SIGTERM while the full upload's COPY or the sale pipeline waits on a stalled link: the
    // statement is cancelled and rolled back, the history says "interrompido" with the phase,
    // the exit status is 128 + 15, the instance lock is free, and the next run completes.
    const struct {
        const char* onde;
        const char* marca;
        const char* fase;
        bool copiaFeita; // the stock had reached the cloud before the stop
    } casos[] = {
        {"copia", "Produto 250", "envio de estoque", false},
        {"pipeline de vendas", "INSERT INTO \"loja_vendasitens\"", "envio de vendas pendentes", true},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.onde);
        nuvem().limpa();
        Rele rele(nuvem().porta());
        Loja l(rele.porta());
        QTemporaryDir estado;
        rele.travaAo(c.marca);
        std::unique_ptr<QProcess> p(iniciaUmCiclo(l, rele, estado.path(), QStringLiteral("AnswerTimeout=600\n")));
        for (int i = 0; i < 3000 && !rele.travado(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(rele.travado());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        QElapsedTimer t;
        t.start();
        p->terminate(); // SIGTERM
        ASSERT_TRUE(p->waitForFinished(10000));
        EXPECT_LT(t.elapsed(), 5000);
        EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p->exitCode(), 128 + SIGTERM);
        const QString erro = QString::fromUtf8(p->readAllStandardError());
        EXPECT_TRUE(erro.contains(QStringLiteral("interrompido em %1").arg(QLatin1String(c.fase))))
            << erro.toStdString();
        EXPECT_TRUE(erro.contains(QStringLiteral("SIGTERM"))) << erro.toStdString();
        {
            Historico h(estado.path() + QStringLiteral("/reposicao/historico.db"));
            const auto linhas = h.ultimos(1);
            ASSERT_EQ(linhas.size(), 1);
            EXPECT_EQ(linhas[0].resultado, ResumoCiclo::Resultado::Interrompido);
            EXPECT_EQ(linhas[0].fase, QLatin1String(c.fase));
        }
        // Nothing half-done: no sale in the cloud, none marked; the stock whole or absent.
        rele.destrava();
        EXPECT_TRUE(semSessoes());
        EXPECT_EQ(nuvem().conta(QStringLiteral("SELECT count(*) FROM loja_vendas WHERE cnpj = '%1'").arg(CNPJ)), 0);
        EXPECT_EQ(nuvem().conta(QStringLiteral("SELECT count(*) FROM loja_vendasitens WHERE cnpj = '%1'").arg(CNPJ)),
                  0);
        EXPECT_EQ(nuvem().conta(QStringLiteral("SELECT count(*) FROM loja_cadprodutos WHERE cnpj = '%1'").arg(CNPJ)),
                  c.copiaFeita ? 300 : 0);
        EXPECT_EQ(l.loja.conta(QStringLiteral("Vendas"), QStringLiteral("SELECT count(*) FROM Vendas WHERE "
                                                                        "Transmitido = 'S'")),
                  0);

        // The lock went with the process: the next run is not refused, and completes.
        std::unique_ptr<QProcess> p2(iniciaUmCiclo(l, rele, estado.path(), QString()));
        ASSERT_TRUE(p2->waitForFinished(120000));
        const QString erro2 = QString::fromUtf8(p2->readAllStandardError());
        EXPECT_NE(p2->exitCode(), 3) << erro2.toStdString();
        EXPECT_FALSE(erro2.contains(QStringLiteral("sincronização falhou"))) << erro2.toStdString();
        l.confereFimDoCiclo();
    }
}

// What a cycle leaves in both databases: the store's cloud stock and sales, the local flags.
QStringList estado(Loja& l) {
    QStringList e = nuvem().linhas(
        QStringLiteral("SELECT codgrupo, codproduto, qtdeatual, descricao FROM loja_cadprodutos WHERE cnpj = '%1' "
                       "ORDER BY 1, 2")
            .arg(CNPJ));
    e << nuvem().linhas(QStringLiteral("SELECT 'venda', numerovenda, totalgeral FROM loja_vendas WHERE cnpj = '%1' "
                                       "ORDER BY 2")
                            .arg(CNPJ));
    e << nuvem().linhas(QStringLiteral("SELECT 'item', numerovenda, numerolanc FROM loja_vendasitens WHERE cnpj = "
                                       "'%1' ORDER BY 2, 3")
                            .arg(CNPJ));
    e << l.loja.linhas(QStringLiteral("Vendas"),
                       QStringLiteral("SELECT 'local', NumeroVenda, Transmitido FROM Vendas ORDER BY 2"));
    e << l.loja.linhas(QStringLiteral("CadProdutos"),
                       QStringLiteral("SELECT 'marcados', count(*) FROM CadProdutos WHERE AtualizarNuvem = 1"));
    return e;
}

TEST_F(Nuvem, CorteEmCadaTrocaDoCicloConvergeNoCicloSeguinte) {
    // The line drops at the Nth exchange of a first cycle, for every N until a cycle goes
    // through whole: whatever the cut, the next clean cycle leaves both databases exactly as
    // a cycle without any cut does.
    QStringList referencia;
    {
        Loja l(nuvem().porta());
        ASSERT_TRUE(l.ciclo->ExecutaAtualizacao().ok);
        referencia = estado(l);
    }
    ASSERT_GT(referencia.size(), 300);
    int n = 1;
    for (;; ++n) {
        SCOPED_TRACE(n);
        nuvem().limpa();
        Rele rele(nuvem().porta());
        Loja l(rele.porta());
        rele.cortaNoEnvio(n);
        const auto r = l.ciclo->ExecutaAtualizacao();
        const bool cortou = rele.cortou();
        rele.cortaNoEnvio(0);
        if (!cortou) {
            EXPECT_TRUE(r.ok) << r.erro.toStdString();
            EXPECT_EQ(estado(l), referencia);
            break;
        }
        EXPECT_FALSE(r.ok);
        const auto r2 = l.ciclo->ExecutaAtualizacao();
        ASSERT_TRUE(r2.ok) << r2.fase.toStdString() << ": " << r2.erro.toStdString();
        EXPECT_EQ(estado(l), referencia);
        ASSERT_LT(n, 500) << "the cycle never ends";
    }
    EXPECT_GT(n, 10); // a whole cycle is many exchanges: the loop went through them
}

TEST_F(Nuvem, SenhaLidaUmaVezForaDaEsperaDaConexao) {
    LojaTeste loja;
    Config cfg = loja.config();
    Dados md(cfg);
    int leituras = 0;
    bool ocupadaNaLeitura = false;
    md.nuvem.defineParametros(cfg.nuvem, [&] {
        ++leituras;
        ocupadaNaLeitura = md.nuvem.Ocupada();
        return QStringLiteral("segredo1");
    });
    for (int i = 0; i < 3; ++i) {
        md.nuvem.conecta();
        md.nuvem.desconecta();
    }
    EXPECT_EQ(leituras, 1);
    // Nothing else may start on the connection while the password is read.
    EXPECT_TRUE(ocupadaNaLeitura);
}

// ---- Behind a pooler ------------------------------------------------------------------------

TEST_F(Nuvem, CicloAtravesDoPoolerEmModoTransacao) {
    // A server whose own DateStyle is not ISO, a pool of two shared with another client that
    // prepares and describes statements of its own all the while: the shop's cycles complete
    // and both databases end as they would on a direct connection.
    nuvem().executa(QStringLiteral("ALTER DATABASE zirudevozidoriduv SET DateStyle = 'SQL, DMY'"));
    struct Restaura {
        ~Restaura() { nuvem().executa(QStringLiteral("ALTER DATABASE zirudevozidoriduv RESET DateStyle")); }
    } restaura;
    Pooler pooler(nuvem().porta(), 2);
    std::atomic<bool> fim{false};
    std::atomic<int> voltas{0};
    std::thread outro([&] {
        PGconn* c = PQconnectdb(QStringLiteral("host=127.0.0.1 port=%1 dbname=zirudevozidoriduv user=tarvimtec "
                                               "password=segredo1")
                                    .arg(pooler.porta())
                                    .toUtf8()
                                    .constData());
        while (!fim && PQstatus(c) == CONNECTION_OK) {
            PQclear(PQprepare(c, "", "SELECT cpfcnpj, nome FROM crm_cadclientes", 0, nullptr));
            PQclear(PQdescribePrepared(c, ""));
            PQclear(PQexec(c, "BEGIN; SELECT pg_sleep(0.01); COMMIT"));
            ++voltas;
        }
        PQfinish(c);
    });
    Loja l(pooler.porta());
    for (int i = 0; i < 2; ++i) { // the first cycle's full upload, then an everyday one
        const auto r = l.ciclo->ExecutaAtualizacao();
        EXPECT_TRUE(r.ok) << r.fase.toStdString() << ": " << r.erro.toStdString();
    }
    l.vende(4);
    const auto r = l.ciclo->ExecutaAtualizacao();
    EXPECT_TRUE(r.ok) << r.fase.toStdString() << ": " << r.erro.toStdString();
    fim = true;
    outro.join();
    EXPECT_GT(voltas.load(), 0);
    EXPECT_EQ(nuvem().conta(QStringLiteral("SELECT count(*) FROM loja_vendas WHERE cnpj = '%1'").arg(CNPJ)), 4);
    EXPECT_EQ(nuvem().conta(QStringLiteral("SELECT count(*) FROM loja_cadprodutos WHERE cnpj = '%1'").arg(CNPJ)), 300);
    EXPECT_EQ(l.loja.conta(QStringLiteral("Vendas"), QStringLiteral("SELECT count(*) FROM Vendas WHERE Transmitido = "
                                                                    "'S'")),
              4);
    // Dates read through the pooler come in ISO form, whatever the server's default.
    const ResultadoPg datas = l.md->nuvem.executa(
        "SELECT dataemissao, current_date AS hoje FROM loja_vendas WHERE numerovenda = 1", {}, Efeito::Leitura);
    ASSERT_EQ(PQntuples(datas.get()), 1);
    EXPECT_EQ(valorDe(datas.get(), 0, 0).left(10), QByteArray("2026-03-10"));
    EXPECT_EQ(valores::paraDataHora(valorDe(datas.get(), 0, 1)).value_or(QDateTime()).date(), QDate::currentDate());
}

// ---- The connection's own door: a statement and its parameters, the values as text -------

// Values go as text into the columns' own types and come back in the same form; the server's
// refusals come with its own words.
TEST_F(Nuvem, ValoresAtravessamComoTextoERecusasTrazemAsPalavrasDoServidor) {
    LojaTeste loja;
    Dados md(loja.config());
    md.nuvem.executa("INSERT INTO loja_vendas (cnpj, numerovenda, dataemissao, horasaida, totalgeral, desconto) "
                     "VALUES ($1, $2, $3, $4, $5, $6)",
                     {"L", "1", "2026-12-15", "14:35:07", "1234.5", Valor()}, Efeito::Escrita);
    const ResultadoPg r = md.nuvem.executa(
        "SELECT numerovenda, dataemissao, horasaida, totalgeral, desconto FROM loja_vendas WHERE cnpj = $1", {"L"},
        Efeito::Leitura);
    ASSERT_EQ(PQntuples(r.get()), 1);
    const std::vector<Valor> esperados = {"1", "2026-12-15", "14:35:07", "1234.50", Valor()};
    for (int c = 0; c < int(esperados.size()); ++c) {
        EXPECT_EQ(valorDe(r.get(), 0, c), esperados[size_t(c)]) << c;
        EXPECT_EQ(valorDe(r.get(), 0, c).isNull(), esperados[size_t(c)].isNull()) << c;
    }

    try {
        md.nuvem.executa("SELECT * FROM tabela_inexistente", {}, Efeito::Leitura);
        FAIL();
    } catch (const ErroBanco& e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).contains(QStringLiteral("tabela_inexistente"))) << e.what();
    }
    nuvem().executa(
        QStringLiteral("ALTER TABLE loja_tabelaentsai ADD CONSTRAINT um_por_loja UNIQUE (cnpj, numerolanc)"));
    const QByteArray insere = "INSERT INTO loja_tabelaentsai (cnpj, numerolanc) VALUES ($1, $2)";
    md.nuvem.executa(insere, {"L", "1"}, Efeito::Escrita);
    try {
        md.nuvem.executa(insere, {"L", "1"}, Efeito::Escrita);
        FAIL();
    } catch (const ErroBanco& e) {
        EXPECT_EQ(e.sqlState(), QByteArray("23505")) << e.what();
    }
    nuvem().executa(QStringLiteral("ALTER TABLE loja_tabelaentsai DROP CONSTRAINT um_por_loja"));
}

// A connection found closed before a statement goes out is made again and the statement sent;
// a write whose answer is lost is never sent again, and the next statement finds a new
// connection.
TEST_F(Nuvem, ReconectaAntesDoComandoENuncaReenviaUmaEscritaSemResposta) {
    LojaTeste loja;
    Dados md(loja.config());
    auto pid = [&] { return valorDe(md.nuvem.executa("SELECT pg_backend_pid()", {}, Efeito::Leitura).get(), 0, 0); };
    const Valor primeiro = pid();
    Matador(nuvem().porta()).mata(primeiro);
    const Valor segundo = pid();
    EXPECT_NE(segundo, primeiro);

    nuvem().executa(QStringLiteral("INSERT INTO loja_vendas (cnpj, numerovenda) VALUES ('L', 1)"));
    std::thread assassino([&] {
        Matador m(nuvem().porta());
        m.mata(m.espera(QStringLiteral("pid = %1 AND wait_event = 'PgSleep'").arg(QString::fromUtf8(segundo))), false);
    });
    EXPECT_THROW(md.nuvem.executa("UPDATE loja_vendas SET numerovenda = numerovenda + 1 WHERE cnpj = $1 AND "
                                  "pg_sleep(2) IS NOT NULL",
                                  {"L"}, Efeito::Escrita),
                 ResultadoIncerto);
    assassino.join();
    EXPECT_EQ(nuvem().valor(QStringLiteral("SELECT numerovenda FROM loja_vendas")), QStringLiteral("1"));
    EXPECT_NE(pid(), segundo);
}

TEST(Conexao, ConfiguracaoAusenteOuRecusada) {
    LojaTeste loja;
    {
        Config cfg = loja.config();
        cfg.nuvem.server.clear();
        Dados md(cfg);
        try {
            md.nuvem.conecta();
            FAIL();
        } catch (const ErroBanco& e) {
            EXPECT_TRUE(QString::fromUtf8(e.what()).contains(QStringLiteral("Cloud/Server")));
        }
    }
    const QByteArray senha = qgetenv("REPOSICAO_CLOUD_PASSWORD");
    {
        qunsetenv("REPOSICAO_CLOUD_PASSWORD");
        Dados md(loja.config());
        try {
            md.nuvem.conecta();
            FAIL();
        } catch (const ErroCredenciais& e) {
            EXPECT_TRUE(QString::fromUtf8(e.what()).contains(QStringLiteral("REPOSICAO_CLOUD_PASSWORD")));
        }
        qputenv("REPOSICAO_CLOUD_PASSWORD", "errada00");
        Dados md2(loja.config());
        try {
            md2.nuvem.conecta();
            FAIL();
        } catch (const ErroBanco& e) {
            const QString m = QString::fromUtf8(e.what());
            EXPECT_TRUE(m.contains(QStringLiteral("password authentication failed"))) << m.toStdString();
            EXPECT_FALSE(m.contains(QStringLiteral("errada00")));
        }
        qputenv("REPOSICAO_CLOUD_PASSWORD", senha);
    }
    {
        // A credentials file that others can read is refused; a private one is used.
        Config cfg = loja.config();
        cfg.credentialsFile = loja.raiz() + QStringLiteral("/senhas.ini");
        QFile f(cfg.credentialsFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("[Cloud]\nPassword=" + senha + "\n");
        f.close();
        qunsetenv("REPOSICAO_CLOUD_PASSWORD");
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
        Dados md(cfg);
        EXPECT_THROW(md.nuvem.conecta(), ErroCredenciais);
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        EXPECT_NO_THROW(md.nuvem.conecta());
        qputenv("REPOSICAO_CLOUD_PASSWORD", senha);
    }
    {
        Config cfg = loja.config();
        cfg.nuvem.port = 1; // nothing listens there
        Dados md(cfg);
        try {
            md.nuvem.conecta();
            FAIL();
        } catch (const ConexaoPerdida& e) {
            EXPECT_TRUE(QString::fromUtf8(e.what()).contains(QStringLiteral("não foi possível conectar")));
        }
    }
}

// Not a test: the figures of the closing note, with the settings' defaults and a link that hands
// one byte over every 5 s. Run by hand:
//   test_nuvem --gtest_also_run_disabled_tests --gtest_filter='*CifrasDoLinkQueGoteja*'
TEST_F(Nuvem, DISABLED_CifrasDoLinkQueGotejaComAjustesPadrao) {
    const struct {
        const char* onde;
        const char* marca;
    } pontos[] = {
        {"full upload's read", "pg_get_expr"},
        {"answer to the COPY", "Produto 250"},
        {"sale pipeline", "INSERT INTO \"loja_vendasitens\""},
    };
    auto roda = [](Loja& l, Rele& rele, QTemporaryDir& estado) {
        std::unique_ptr<QProcess> p(iniciaUmCiclo(l, rele, estado.path(), QString()));
        QElapsedTimer t;
        t.start();
        p->waitForFinished(-1);
        const QStringList linhas =
            QString::fromUtf8(p->readAllStandardError()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        return std::tuple{p->exitCode(), t.elapsed(), linhas.isEmpty() ? QString() : linhas.last()};
    };
    auto padrao = [](Loja& l) { // the shop's file with the defaults' connect time-out
        QFile f(l.loja.arquivoConfig());
        f.open(QIODevice::ReadOnly);
        QString ini = QString::fromUtf8(f.readAll());
        f.close();
        ini.remove(QStringLiteral("ConnectTimeout=5\n"));
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(ini.toUtf8());
    };
    for (const auto& c : pontos) {
        nuvem().limpa();
        Rele rele(nuvem().porta());
        Loja l(rele.porta());
        padrao(l);
        QTemporaryDir estado;
        rele.gotejaAo(c.marca, 5000);
        const auto [rc, ms, ultima] = roda(l, rele, estado);
        const bool restou = !semSessoes(1000);
        rele.destrava();
        const auto [rc2, ms2, ultima2] = roda(l, rele, estado);
        std::printf("%s: exit %d after %.1f s; sessions left: %s; next run exit %d after %.1f s\n  %s\n", c.onde, rc,
                    double(ms) / 1000, restou ? "yes" : "no", rc2, double(ms2) / 1000, ultima.toUtf8().constData());
    }
    // Another client's update of a store row while the full upload's answer trickles.
    nuvem().limpa();
    Rele rele(nuvem().porta());
    Loja l(rele.porta());
    padrao(l);
    QTemporaryDir estado;
    (void)roda(l, rele, estado);
    l.loja.executa(QStringLiteral("CadProdutos"),
                   QStringLiteral("UPDATE CadProdutos SET QtdeAtual = QtdeAtual + 1000"));
    rele.gotejaAo("alteradas AS (UPDATE", 5000);
    std::atomic<qint64> esperaMs{-1};
    std::thread outro([&] {
        PGconn* c = PQconnectdb(QStringLiteral("host=127.0.0.1 port=%1 dbname=zirudevozidoriduv user=tarvimtec "
                                               "password=segredo1 application_name=escritorio")
                                    .arg(nuvem().porta())
                                    .toUtf8()
                                    .constData());
        while (!rele.gotejando())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        QElapsedTimer t;
        t.start();
        PQclear(PQexec(c, QStringLiteral("UPDATE loja_cadprodutos SET descricao = 'Escritorio' WHERE cnpj = '%1' AND "
                                         "codproduto = 7")
                              .arg(CNPJ)
                              .toUtf8()
                              .constData()));
        esperaMs = t.elapsed();
        PQfinish(c);
    });
    const auto [rc, ms, ultima] = roda(l, rele, estado);
    outro.join();
    std::printf("merge answer trickling: exit %d after %.1f s; other client's wait %.1f s\n  %s\n", rc,
                double(ms) / 1000, double(esperaMs.load()) / 1000, ultima.toUtf8().constData());
}

} // namespace
