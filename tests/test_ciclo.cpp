// The window, the cycle, the keep-alive and the command line, against the test cluster and
// real shop folders.
#include "Caixas.h"
#include "ControleNuvem.h"
#include "Rele.h"
#include "RelogioTeste.h"
#include "Reposicao.h"
#include "Suporte.h"
#include "Traducao.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLineEdit>
#include <QMenu>
#include <QTranslator>
#include <QVersionNumber>

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QTimer>

using namespace rp;
using rp::teste::caixasVisiveis;
using rp::teste::fechaCaixas;
using rp::teste::LojaTeste;
using rp::teste::Matador;
using rp::teste::nuvem;
using rp::teste::NuvemTeste;

namespace {

// The fixed clock of the tests. Expected texts derive from it: the next check comes ten minutes
// later, so 14:25:07 becomes 14:35:07, and the odd seconds show that they are kept and not
// rounded.
const QDateTime kAgora(QDate(2026, 3, 9), QTime(14, 25, 7));

// A shop, its data module and its window, wired as at start-up.
struct Janela {
    // With no arguments this is a homologation shop whose CNPJ is on the allowed list, so its
    // cycle writes a control record.
    explicit Janela(const QString& cnpj = QStringLiteral("11111111111111"),
                    const QString& diretorio = QStringLiteral("/Teste"),
                    const QString& nome = QStringLiteral("Loja Teste"))
        : loja(cnpj, diretorio, nome), cfg(loja.config()), form(cfg), md(cfg) {
        form.ligaDados(md);
        // The clock and the backup step are replaced before FormCreate(), so nothing it starts can
        // meet the real ones.
        ciclo().agora = [] { return kAgora; };
        ciclo().passoDeBackup = [this] {
            // Counted before the hook is called, so a backup whose hook throws still counts as one
            // that ran.
            ++backups;
            // Empty unless a test sets it; calling an empty std::function would throw and look
            // like a failing backup.
            if (duranteBackup)
                duranteBackup();
            return backup::ResultadoBackup{};
        };
        form.FormCreate();
    }
    CicloDeAtualizacao& ciclo() { return *form.ciclo; }

    // Members are built in this order: loja must exist before loja.config() can fill cfg, and both
    // form and md are constructed from cfg.
    LojaTeste loja;
    Config cfg;
    JanelaPrincipal form;
    Dados md;
    int backups = 0;
    // Runs inside the backup step, which lets a test act while the cycle is still in progress.
    std::function<void()> duranteBackup;
};

class Ciclo : public ::testing::Test {
protected:
    void SetUp() override { nuvem().limpa(); }
    // Runs even when an ASSERT ends a test early, so a leftover box cannot disturb the
    // caixasVisiveis() counts of the next test.
    void TearDown() override { fechaCaixas(); }
};

// Only the exact directory "/Loja" counts as production. Another case, a trailing slash,
// surrounding blanks or an empty value all give homologation, so the value must not be trimmed or
// normalised before it is compared.
TEST_F(Ciclo, TituloMostraNomeEAmbiente) {
    const struct {
        const char* diretorio;
        const char* nome;
        const char* titulo;
    } casos[] = {
        {"/Loja", "Mercado Azul", "Reposicao, Vendas e Backup | Mercado Azul | PRODUÇÃO"},
        {"/loja", "Mercado Azul", "Reposicao, Vendas e Backup | Mercado Azul | HOMOLOGAÇÃO"},
        {"/Loja/", "Mercado Azul", "Reposicao, Vendas e Backup | Mercado Azul | HOMOLOGAÇÃO"},
        {" /Loja ", "Mercado Azul", "Reposicao, Vendas e Backup | Mercado Azul | HOMOLOGAÇÃO"},
        {"", "Mercado Azul", "Reposicao, Vendas e Backup | Mercado Azul | HOMOLOGAÇÃO"},
        // The trade name as stored: blanks kept, an empty one leaves the separators side by side.
        {"/Loja", " Mercado ", "Reposicao, Vendas e Backup |  Mercado  | PRODUÇÃO"},
        {"/Loja", "", "Reposicao, Vendas e Backup |  | PRODUÇÃO"},
    };
    for (const auto& c : casos) {
        Janela j(QStringLiteral("11111111111111"), QString::fromUtf8(c.diretorio), QString::fromUtf8(c.nome));
        // Until show() the title is the bare program name; the shop's name and environment are
        // added when the window is shown.
        EXPECT_EQ(j.form.windowTitle(), QStringLiteral("Reposicao, Vendas e Backup"));
        j.form.show();
        EXPECT_EQ(j.form.windowTitle(), QString::fromUtf8(c.titulo)) << c.diretorio;
        EXPECT_FALSE(j.form.windowState() & Qt::WindowMinimized);
    }
}

TEST_F(Ciclo, JanelaEstadoInicial) {
    Janela j;
    j.form.show();
    EXPECT_EQ(j.form.linhaDeStatus->text(), QStringLiteral("Aguardando conexão..."));
    EXPECT_EQ(j.form.size(), QSize(484, 151));
    // Centred in the window: 7 + 470 + 7 gives the full width of 484.
    EXPECT_EQ(j.form.barraDeProgresso->geometry(), QRect(7, 63, 470, 17));
    EXPECT_EQ(j.form.linhaDeStatus->pos(), QPoint(7, 48));
    EXPECT_EQ(j.form.barraDeStatus->height(), 19);
    // QRect::bottom() is top + height - 1, so a bar touching the lower edge of a 151 pixel window
    // ends at 150, not 151.
    EXPECT_EQ(j.form.barraDeStatus->geometry().bottom(), j.form.height() - 1);
    EXPECT_EQ(j.form.acaoForcarAtualizacao->text(), QStringLiteral("Forçar Atualização do Estoque Agora"));
    EXPECT_EQ(j.form.acaoFinalizar->text(), QStringLiteral("Finalizar este Aplicativo"));
    EXPECT_EQ(j.form.iconeDaBandeja->contextMenu(), j.form.menuDaBandeja);
    EXPECT_TRUE(j.form.iconeDaBandeja->toolTip().startsWith(QStringLiteral("Reposicao")));
    EXPECT_FALSE(j.form.windowFlags() & Qt::WindowMaximizeButtonHint);
    // First cycle 5 s after start, keep-alive every 10 s from start.
    EXPECT_TRUE(j.ciclo().temporizadorDoCiclo.isActive());
    EXPECT_EQ(j.ciclo().temporizadorDoCiclo.interval(), 5000);
    EXPECT_TRUE(j.ciclo().temporizadorDaConexao.isActive());
    EXPECT_EQ(j.ciclo().temporizadorDaConexao.interval(), 10000);
    EXPECT_FALSE(j.ciclo().EmAtualizacao);
    EXPECT_FALSE(j.ciclo().EstoqueCompletoEnviado);
}

TEST_F(Ciclo, SemTabelaDeLojasMostraErroEContinua) {
    Janela j;
    QFile::remove(j.loja.pasta() + QStringLiteral("/CadLojas.ADT"));
    j.form.show();
    EXPECT_EQ(j.form.windowTitle(), QStringLiteral("Reposicao, Vendas e Backup"));
    EXPECT_EQ(caixasVisiveis(), 1);
    EXPECT_TRUE(j.ciclo().temporizadorDoCiclo.isActive());
    // The first cycle fails the same way: the open box says so, no second one stacks on it.
    j.ciclo().executaCiclo();
    EXPECT_FALSE(j.ciclo().falhaDoUltimoCiclo().isEmpty());
    EXPECT_EQ(caixasVisiveis(), 1);
}

TEST_F(Ciclo, SemInternetNadaRoda) {
    Janela j;
    j.form.show();
    // Only the check is faked and the cluster stays reachable, so the absent control record shows
    // that the cycle itself stopped early. The timer is still armed for ten minutes (600000 ms),
    // otherwise one outage would end the updates.
    j.ciclo().internet = [] { return false; };
    j.ciclo().executaCiclo();
    EXPECT_EQ(j.form.linhaDeStatus->text(), QStringLiteral("Atualização não realizada. Sem acesso a internet!"));
    EXPECT_TRUE(j.form.isVisible());
    EXPECT_EQ(j.backups, 0);
    EXPECT_EQ(nuvem().conta(QStringLiteral("SELECT count(*) FROM loja_ctrlatualizacao")), 0);
    EXPECT_FALSE(j.ciclo().EmAtualizacao);
    EXPECT_TRUE(j.ciclo().temporizadorDoCiclo.isActive());
    EXPECT_EQ(j.ciclo().temporizadorDoCiclo.interval(), 600000);
}

TEST_F(Ciclo, ListaPermitidaUsaOCnpjComoGravado) {
    // Masked: backup only, no control record.
    {
        // The same digits as the listed CNPJ but with punctuation. The comparison does not strip
        // it, so this shop is treated as not on the list, yet its backup runs and the next cycle
        // is scheduled.
        Janela j(QStringLiteral("11.111.111/1111-11"));
        j.form.show();
        j.ciclo().executaCiclo();
        EXPECT_EQ(j.backups, 1);
        EXPECT_EQ(nuvem().conta(QStringLiteral("SELECT count(*) FROM loja_ctrlatualizacao")), 0);
        // In the system's long time format, without the time zone.
        EXPECT_EQ(j.form.linhaDeStatus->text(),
                  QStringLiteral("Próxima verificação às ") + horaLonga(QTime(14, 35, 7)));
        EXPECT_EQ(j.form.barraDeProgresso->value(), 0);
        EXPECT_FALSE(j.ciclo().EmAtualizacao);
        EXPECT_EQ(j.ciclo().temporizadorDoCiclo.interval(), 600000);
        EXPECT_TRUE(j.ciclo().temporizadorDoCiclo.isActive());
    }
    // A homologation store on the list writes to the one shared control table.
    {
        // The cluster is not cleared between the two blocks; the single row expected below also
        // relies on the first block having written none.
        Janela j(QStringLiteral("11111111111111"), QStringLiteral("/Teste"));
        j.form.show();
        j.ciclo().executaCiclo();
        EXPECT_EQ(j.backups, 1);
        // One moment is stored in two columns: 2026-03-09 14:25:07 becomes that day at midnight in
        // data, and 14:25:07 on the fixed day 1899-12-30 in hora.
        EXPECT_EQ(nuvem().linhas(QStringLiteral("SELECT cnpj, data, hora FROM loja_ctrlatualizacao")),
                  QStringList{QStringLiteral("11111111111111|2026-03-09 00:00:00|1899-12-30 14:25:07")});
        EXPECT_TRUE(j.ciclo().falhaDoUltimoCiclo().isEmpty());
        EXPECT_TRUE(j.form.barraDeStatus->currentMessage().contains(QStringLiteral("concluído")));
    }
}

// The locale's long time format, its time-zone name left out with what only frames it.
TEST(HoraLonga, FormatoLongoSemFuso) {
    // The zone can stand in brackets, after a comma, after quoted text or at the very front, so
    // cutting a fixed ending would not do. Each case takes away its own brackets, comma or blank
    // as well.
    const struct {
        const char* local;
        const char* hora;
    } casos[] = {
        {"C", "14:35:07"},
        {"pt_BR", "14:35:07"},
        {"en_US", "2:35:07 PM"},
        {"eu_ES", "14:35:07"},           // "HH:mm:ss (t)"
        {"sq_AL", "2:35:07 E PASDITES"}, // "h:mm:ss AP, t"
        {"zh_HK", "下午2:35:07"},        // "t APh:mm:ss"
        {"bg_BG", "14:35:07 ч."},        // "H:mm:ss 'ч'. t"
        {"fr_CA", "14 h 35 min 07 s"},   // quoted letters stay
    };
    // The locale's format is printed on failure, because the expected texts depend on the locale
    // data of the Qt in use.
    for (const auto& c : casos)
        EXPECT_EQ(horaLonga(QTime(14, 35, 7), QLocale(QString::fromUtf8(c.local))), QString::fromUtf8(c.hora))
            << c.local << ": " << QLocale(QString::fromUtf8(c.local)).timeFormat(QLocale::LongFormat).toStdString();
}

TEST_F(Ciclo, ControleGravadoDepoisDaExecucao) {
    Janela j;
    teste::RelogioTeste relogio(kAgora);
    j.ciclo().agora = relogio.relogio();
    // Every status text of the run moves the clock on: the record must carry the time after it.
    struct Relogio : IProgresso {
        IProgresso& base;
        teste::RelogioTeste& t;
        Relogio(IProgresso& b, teste::RelogioTeste& r) : base(b), t(r) {}
        void Mostra(const QString& s) override {
            t.avanca(61);
            base.Mostra(s);
        }
        void Texto(const QString& s) override { base.Texto(s); }
        QString TextoAtual() const override { return base.TextoAtual(); }
        void Maximo(qint64 m) override { base.Maximo(m); }
        void Posicao(qint64 p) override { base.Posicao(p); }
        qint64 PosicaoAtual() const override { return base.PosicaoAtual(); }
        qint64 MaximoAtual() const override { return base.MaximoAtual(); }
        void ProcessaMensagens() override {}
    } ui(j.form.progresso(), relogio);
    CicloDeAtualizacao c(j.md, ui, j.cfg);
    c.agora = j.ciclo().agora;
    QDateTime depoisDaExecucao;
    c.passoDeBackup = [&] {
        depoisDaExecucao = relogio.agora();
        return backup::ResultadoBackup{};
    };
    c.executaCiclo();
    ASSERT_GT(depoisDaExecucao, kAgora);
    EXPECT_EQ(nuvem().valor(QStringLiteral("SELECT hora FROM loja_ctrlatualizacao")),
              QStringLiteral("1899-12-30 ") + depoisDaExecucao.time().toString(QStringLiteral("HH:mm:ss")));
}

// The control record is written as its columns take each value, through a description kept
// per connection: an everyday cycle describes nothing again, and a refusal or a new connection
// describes afresh, since the schema may have changed under it.
TEST_F(Ciclo, ControleDescritoUmaVezPorConexao) {
    LojaTeste loja;
    Dados md(loja.config());
    ControleNuvem controle(md.nuvem);
    const QDateTime quando(QDate(2026, 12, 15), QTime(14, 35, 7));
    controle.gravaExecucao(QStringLiteral("11111111111111"), quando);
    quint64 antes = md.nuvem.statements();
    controle.gravaExecucao(QStringLiteral("11111111111111"), quando);
    EXPECT_EQ(md.nuvem.statements() - antes, 1u); // the insert alone
    EXPECT_EQ(nuvem().linhas(QStringLiteral("SELECT cnpj, data, hora, count(*) FROM loja_ctrlatualizacao GROUP BY 1, "
                                            "2, 3")),
              QStringList{QStringLiteral("11111111111111|2026-12-15 00:00:00|1899-12-30 14:35:07|2")});

    nuvem().executa(QStringLiteral("ALTER TABLE loja_ctrlatualizacao RENAME hora TO hora_saida"));
    EXPECT_THROW(controle.gravaExecucao(QStringLiteral("11111111111111"), quando), ErroBanco);
    nuvem().executa(QStringLiteral("ALTER TABLE loja_ctrlatualizacao RENAME hora_saida TO hora"));
    antes = md.nuvem.statements();
    controle.gravaExecucao(QStringLiteral("11111111111111"), quando);
    EXPECT_EQ(md.nuvem.statements() - antes, 3u); // prepared and described again, then the insert

    {
        Matador m(nuvem().porta());
        m.mata(m.espera(QStringLiteral("true")));
    }
    controle.gravaExecucao(QStringLiteral("11111111111111"), quando);
    EXPECT_EQ(md.nuvem.statements(), 3u); // counted from the new connection
    EXPECT_EQ(nuvem().conta(QStringLiteral("SELECT count(*) FROM loja_ctrlatualizacao")), 4);
}

// The everyday cycle of a running shop, nothing pending and no sale today, costs the same few
// statements however long the shop's history is.
TEST_F(Ciclo, CicloOciosoNaoCresceComOHistorico) {
    Janela j(QStringLiteral("11111111111111"), QStringLiteral("/Loja"));
    j.ciclo().executaCiclo(); // the first after start: the full upload
    ASSERT_TRUE(j.ciclo().falhaDoUltimoCiclo().isEmpty()) << j.ciclo().falhaDoUltimoCiclo().toStdString();
    // Takes the difference of a running statement counter around one cycle. The failure check
    // belongs to the measurement, since a cycle that breaks off early would also look cheap. It
    // uses EXPECT because ASSERT cannot be used in a lambda that returns a value.
    auto custo = [&] {
        const quint64 antes = j.md.nuvem.statements();
        j.ciclo().executaCiclo();
        EXPECT_TRUE(j.ciclo().falhaDoUltimoCiclo().isEmpty()) << j.ciclo().falhaDoUltimoCiclo().toStdString();
        return j.md.nuvem.statements() - antes;
    };
    // Measured before the history is added, as the baseline for the second measurement.
    const quint64 ocioso = custo();
    // The two product-change lists, the pending fiscal codes, the control record's insert.
    EXPECT_EQ(ocioso, 4u);

    // Two years of sales, all sent, and of control records.
    j.loja.executa(QStringLiteral("Vendas"),
                   QStringLiteral("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 2000) "
                                  "INSERT INTO Vendas (NumeroVenda, DataEmissao, TotalGeral, Situacao, Transmitido) "
                                  "SELECT i, date('2024-03-09', '+' || (i % 730) || ' days'), 10, 'F', 'S' FROM s"));
    // The cloud gets the same sale numbers and dates as the shop, so nothing is left to send. The
    // remainder i % 730 runs from 0 to 729, which puts the latest sale on 2026-03-08, the day
    // before the fixed clock, so no sale counts as today's.
    nuvem().executa(QStringLiteral(
        "INSERT INTO loja_vendas (cnpj, numerovenda, dataemissao, totalgeral, situacao) "
        "SELECT '11111111111111', i, date '2024-03-09' + i % 730, 10, 'F' FROM generate_series(1, 2000) i; "
        "INSERT INTO loja_ctrlatualizacao (cnpj) SELECT '11111111111111' FROM generate_series(1, 20000)"));
    EXPECT_EQ(custo(), ocioso);
    // The sent marks must survive the cycle; resetting them would queue the whole history again.
    EXPECT_EQ(
        j.loja.conta(QStringLiteral("Vendas"), QStringLiteral("SELECT count(*) FROM Vendas WHERE Transmitido = 'S'")),
        2000);
}

TEST_F(Ciclo, ForcarDuranteCicloMostraBalao) {
    Janela j;
    j.form.show();
    QStringList baloes;
    QObject::connect(&j.ciclo(), &CicloDeAtualizacao::balao, [&](const QString& t) { baloes << t; });
    j.duranteBackup = [&] {
        EXPECT_TRUE(j.ciclo().EmAtualizacao);
        // The timer is stopped while a cycle runs, so it cannot start a second one on top.
        EXPECT_FALSE(j.ciclo().temporizadorDoCiclo.isActive());
        // Re-enters the forced update from within the running cycle. It must only raise the
        // balloon: backups stays at 1.
        j.form.acaoForcarAtualizacao->trigger();
    };
    j.form.acaoForcarAtualizacao->trigger();
    EXPECT_EQ(j.backups, 1);
    EXPECT_EQ(baloes, QStringList{QStringLiteral("Processo de atualização em andamento. Aguarde!")});
    // Forced while idle: a whole cycle, and the ten minutes count from its end.
    EXPECT_FALSE(j.ciclo().EmAtualizacao);
    EXPECT_EQ(j.ciclo().temporizadorDoCiclo.interval(), 600000);
    // Without this the next forced cycle would trigger itself again and add another balloon.
    j.duranteBackup = nullptr;
    j.form.acaoForcarAtualizacao->trigger();
    EXPECT_EQ(j.backups, 2);
}

TEST_F(Ciclo, FinalizarDuranteCicloEsperaOFimDoCiclo) {
    Janela j;
    j.form.show();
    bool finalizou = false;
    j.duranteBackup = [&] {
        // Asks to quit in the middle of the backup; the checks after exec() show that the cycle
        // was completed first.
        j.form.acaoFinalizar->trigger();
        finalizou = true;
    };
    // Queued so that the cycle runs inside exec(), because a quit request only has effect on a
    // running event loop.
    QTimer::singleShot(0, [&] { j.ciclo().executaCiclo(); });
    QApplication::exec(); // returns once the request takes effect, back in this loop
    EXPECT_TRUE(finalizou);
    EXPECT_EQ(j.backups, 1);
    // This text belongs to the end of a completed cycle, so the quit did not cut it short.
    EXPECT_TRUE(j.form.linhaDeStatus->text().startsWith(QStringLiteral("Próxima verificação às ")));
    EXPECT_FALSE(j.ciclo().EmAtualizacao);
}

TEST_F(Ciclo, ExcecaoNoCicloNaoODeixaOcupado) {
    Janela j;
    j.form.show();
    // The backup raises: flag cleared, timer re-armed, the error shown.
    j.duranteBackup = [] { throw std::runtime_error("disco cheio em Backup/"); };
    j.ciclo().executaCiclo();
    EXPECT_FALSE(j.ciclo().EmAtualizacao);
    EXPECT_TRUE(j.ciclo().temporizadorDoCiclo.isActive());
    EXPECT_EQ(j.ciclo().temporizadorDoCiclo.interval(), 600000);
    EXPECT_EQ(caixasVisiveis(), 1);
    EXPECT_TRUE(j.form.barraDeStatus->currentMessage().contains(QStringLiteral("disco cheio em Backup/")));
    // The first ten characters of the next-check text: a failed cycle must not present itself as
    // finished normally.
    EXPECT_NE(j.form.linhaDeStatus->text().left(10), QStringLiteral("Próxima ve"));
    fechaCaixas();

    // The control record cannot be written: that cycle's backup does not run.
    j.duranteBackup = nullptr;
    // Renaming the table makes the insert fail while the connection stays up. It is renamed back
    // right after the cycle, because the forced cycle below and later tests need it.
    nuvem().executa(QStringLiteral("ALTER TABLE loja_ctrlatualizacao RENAME TO ctrl_fora"));
    j.ciclo().executaCiclo();
    nuvem().executa(QStringLiteral("ALTER TABLE ctrl_fora RENAME TO loja_ctrlatualizacao"));
    // Still the 1 from the throwing backup above, so the cycle without a control record added
    // none.
    EXPECT_EQ(j.backups, 1);
    EXPECT_FALSE(j.ciclo().EmAtualizacao);
    EXPECT_TRUE(j.ciclo().temporizadorDoCiclo.isActive());
    EXPECT_TRUE(j.ciclo().falhaDoUltimoCiclo().contains(QStringLiteral("loja_ctrlatualizacao")));
    fechaCaixas();

    // And the next forced cycle runs normally.
    j.form.acaoForcarAtualizacao->trigger();
    EXPECT_EQ(j.backups, 2);
    // A successful cycle clears the failure left by the one before.
    EXPECT_TRUE(j.ciclo().falhaDoUltimoCiclo().isEmpty());
}

TEST_F(Ciclo, ExecucaoComFalhaSegueEFicaVisivel) {
    Janela j;
    j.form.show();
    // A missing product table fails part of the run without ending the cycle. Unlike an exception
    // from the backup, it shows no box: the failure appears in the status bar and the tray
    // tooltip, and the next check is announced as usual.
    QFile::remove(j.loja.pasta() + QStringLiteral("/CadProdutos.ADT"));
    j.ciclo().executaCiclo();
    // The control record is still written and the backup still runs.
    EXPECT_EQ(nuvem().conta(QStringLiteral("SELECT count(*) FROM loja_ctrlatualizacao")), 1);
    EXPECT_EQ(j.backups, 1);
    const QString status = j.form.barraDeStatus->currentMessage();
    EXPECT_TRUE(status.contains(QStringLiteral("CadProdutos"))) << status.toStdString();
    EXPECT_TRUE(j.form.iconeDaBandeja->toolTip().contains(QStringLiteral("CadProdutos")));
    EXPECT_FALSE(j.ciclo().falhaDoUltimoCiclo().isEmpty());
    EXPECT_TRUE(j.form.linhaDeStatus->text().startsWith(QStringLiteral("Próxima verificação às ")));
    EXPECT_EQ(caixasVisiveis(), 0);
}

TEST_F(Ciclo, KeepAliveReconectaEMostraUmaCaixa) {
    Janela j;
    j.form.show();
    j.ciclo().mantemConexao();
    EXPECT_TRUE(j.md.nuvem.conectada());

    nuvem().para();
    j.ciclo().mantemConexao();
    j.ciclo().mantemConexao();
    j.ciclo().mantemConexao();
    EXPECT_FALSE(j.md.nuvem.conectada());
    EXPECT_EQ(caixasVisiveis(), 1);

    nuvem().inicia();
    j.ciclo().mantemConexao();
    EXPECT_TRUE(j.md.nuvem.conectada());
    EXPECT_EQ(PQntuples(j.md.nuvem.executa("SELECT 1", {}, Efeito::Leitura).get()), 1);
    // The box of the failed reconnection may stay; a new failure will reuse it.
    fechaCaixas();
}

TEST_F(Ciclo, MinimizarSemBandejaFicaNaBarra) {
    Janela j;
    j.form.show();
    // The test only makes sense without a system tray, so it stops here on a desktop that has one.
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    // With no tray icon to click, a hidden window could not be brought back, so it is minimised
    // and stays visible instead.
    j.form.escondeNaBandeja();
    EXPECT_TRUE(j.form.isVisible());
    EXPECT_TRUE(j.form.windowState() & Qt::WindowMinimized);
    j.form.mostraDaBandeja();
    EXPECT_TRUE(j.form.isVisible());
    EXPECT_FALSE(j.form.windowState() & Qt::WindowMinimized);
}

// The command line, on the real executable.
struct Saida {
    // The tests below expect 0 for success, 1 for a run that had a failure and 2 for wrong
    // arguments or a missing configuration file.
    int codigo;
    QString erro, saida;
};

// Runs the program to its end and collects its exit code and both outputs. With semTela the child
// keeps the rest of the environment but loses the variables through which Qt would find a display
// or a substitute platform.
Saida roda(const QStringList& args, bool semTela = false) {
    QProcess p;
    if (semTela) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        p.setProcessEnvironment(env);
    }
    p.setProgram(QStringLiteral(REPOSICAO_EXE));
    p.setArguments(args);
    p.start();
    // The two-minute limit also shows that --cycles does not wait the ten minutes between cycles
    // that the window does.
    EXPECT_TRUE(p.waitForFinished(120000));
    // The order must follow Saida, error output before standard output; both are strings, so a
    // swap would still compile.
    return {p.exitCode(), QString::fromUtf8(p.readAllStandardError()), QString::fromUtf8(p.readAllStandardOutput())};
}

// Qt's own texts in the boxes and the fields' menus, as the program installs them.
TEST(Traducao, CaixasEMenusDoQtEmPortugues) {
    QTranslator traducao;
    ASSERT_TRUE(traduzQt(traducao)) << "qt6-translations-l10n installed";
    QMessageBox caixa(QMessageBox::Critical, QStringLiteral("Reposicao"), QStringLiteral("falhou"), QMessageBox::Ok);
    caixa.setDetailedText(QStringLiteral("detalhe"));
    caixa.show();
    QStringList botoes;
    for (const QAbstractButton* b : caixa.findChildren<QAbstractButton*>())
        botoes << b->text();
    EXPECT_TRUE(botoes.contains(QStringLiteral("Mostrar detalhes..."))) << botoes.join(u'|').toStdString();
    QLineEdit campo;
    std::unique_ptr<QMenu> menu(campo.createStandardContextMenu());
    QStringList acoes;
    for (const QAction* a : menu->actions())
        acoes << a->text();
    EXPECT_TRUE(acoes.join(u'|').contains(QStringLiteral("Desfazer"))) << acoes.join(u'|').toStdString();
    QCoreApplication::removeTranslator(&traducao);
}

TEST_F(Ciclo, LinhaDeComando) {
    LojaTeste loja;
    loja.config();
    const QString ini = loja.arquivoConfig();

    // One version: the changelog's newest entry, above the first release's, on --version and the
    // manual page alike.
    Saida s = roda({QStringLiteral("--version")});
    EXPECT_EQ(s.codigo, 0);
    const QString changelog = teste::le(QStringLiteral(REPOSICAO_SOURCE_DIR "/packaging/changelog"));
    const QString versao = changelog.section(QLatin1Char('('), 1).section(QLatin1Char(')'), 0, 0);
    EXPECT_EQ(s.saida, QStringLiteral("reposicao %1\n").arg(versao));
    EXPECT_GT(QVersionNumber::fromString(versao), QVersionNumber({1, 0, 0, 0})) << versao.toStdString();
    EXPECT_TRUE(teste::le(QStringLiteral(REPOSICAO_BUILD_DIR "/reposicao.1"))
                    .contains(QStringLiteral("\"reposicao %1\"").arg(versao)));
    // Wrong arguments and the one-shot run need no display.
    s = roda({QStringLiteral("--bogus")}, true);
    EXPECT_EQ(s.codigo, 2);
    // Qt's own words in Portuguese too, whatever the locale.
    EXPECT_TRUE(s.erro.contains(QStringLiteral("Opção desconhecida 'bogus'"))) << s.erro.toStdString();
    s = roda({QStringLiteral("--restore")}, true);
    EXPECT_TRUE(s.erro.contains(QStringLiteral("Faltando valor após '--restore'"))) << s.erro.toStdString();
    // The help lists every option the parser takes, in Portuguese, without a display.
    s = roda({QStringLiteral("--help")}, true);
    EXPECT_EQ(s.codigo, 0);
    EXPECT_TRUE(s.saida.startsWith(QStringLiteral("Uso: reposicao"))) << s.saida.toStdString();
    for (const char* opcao :
         {"--once", "--cycles <N>", "--config <ARQUIVO>", "--restore <ARQUIVO>", "--setup",
          "--set-password <cloud|ftp>", "--quiet", "--check", "--history", "--version", "--detach-upload"})
        EXPECT_TRUE(s.saida.contains(QLatin1String(opcao))) << opcao;
    EXPECT_EQ(roda({QStringLiteral("--cycles"), QStringLiteral("2")}, true).codigo, 2);
    EXPECT_EQ(roda({QStringLiteral("--detach-upload")}, true).codigo, 2);
    EXPECT_EQ(roda({QStringLiteral("--once"), QStringLiteral("--cycles"), QStringLiteral("0"),
                    QStringLiteral("--config"), ini},
                   true)
                  .codigo,
              2);
    s = roda({QStringLiteral("--once"), QStringLiteral("--config"), loja.raiz() + QStringLiteral("/nao-existe.ini")});
    EXPECT_EQ(s.codigo, 2);
    EXPECT_TRUE(s.erro.contains(QStringLiteral("nao-existe.ini"))) << s.erro.toStdString();

    s = roda(
        {QStringLiteral("--once"), QStringLiteral("--cycles"), QStringLiteral("2"), QStringLiteral("--config"), ini},
        true);
    EXPECT_EQ(s.codigo, 0) << s.erro.toStdString();
    EXPECT_EQ(s.erro.count(QStringLiteral("Próxima verificação às ")), 2) << s.erro.toStdString();
    EXPECT_EQ(nuvem().conta(QStringLiteral("SELECT count(*) FROM loja_ctrlatualizacao")), 2);

    QFile::remove(loja.pasta() + QStringLiteral("/CadProdutos.ADT"));
    s = roda({QStringLiteral("--once"), QStringLiteral("--config"), ini});
    EXPECT_EQ(s.codigo, 1);
    EXPECT_TRUE(s.erro.contains(QStringLiteral("CadProdutos"))) << s.erro.toStdString();
}

} // namespace
