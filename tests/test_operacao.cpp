// Living with the program: the log, the history of cycles, the visible state, the instance
// guard and the command line's quiet runs and exit codes, on the real executable where it is
// the executable that matters.
#include "Caixas.h"
#include "Configuracao.h"
#include "Ftp.h"
#include "Historico.h"
#include "Instancia.h"
#include "JanelaHistorico.h"
#include "Registro.h"
#include "Reposicao.h"
#include "Suporte.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>

using namespace rp;
using rp::teste::caixasVisiveis;
using rp::teste::espera;
using rp::teste::fechaCaixas;
using rp::teste::le;
using rp::teste::LojaTeste;
using rp::teste::nuvem;
using rp::teste::NuvemTeste;

namespace {

// The log of this test, in a folder of its own.
struct LogDoTeste {
    QTemporaryDir dir;
    // Installs the log for the whole process, not for this object alone, so one of these should
    // live at a time. Both echoes are off and the file is the place to look. The defaults hold an
    // ordinary test's records without rotating; the rotation test passes small values instead.
    explicit LogDoTeste(qint64 tamanho = 1024 * 1024, int guardados = 4) {
        registro::Opcoes o;
        o.pasta = dir.path();
        o.tamanhoMaximo = tamanho;
        o.arquivosGuardados = guardados;
        o.eco = false;
        o.ecoStatus = false;
        registro::instala(o);
    }
    // The destructor body runs before the members are destroyed, so the log is uninstalled while
    // its folder still exists; only then does the temporary directory remove itself.
    ~LogDoTeste() { registro::desinstala(); }
    QString texto() const { return le(dir.filePath(QStringLiteral("reposicao.log"))); }
};

TEST(Registro, LinhasComHoraERotacaoPorTamanho) {
    LogDoTeste log(4000, 2);
    registro::status(QStringLiteral("Verificando vendas não transmitidas..."));
    // The line break inside the message is deliberate: written as it is, it would split one record
    // over two lines and upset anything that reads the log line by line. The log is expected to
    // join the parts with " | ".
    qWarning("first warning\nwith a second line");
    const QString inicio = log.texto();
    // Every record on one line, time-stamped, with its level and where it came from.
    static const QRegularExpression formato(
        QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\S* (INFO |WARN ) \S+: .+$)"));
    const QStringList linhas = inicio.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // An assertion that ends the test, because the two indexed reads below need both lines to
    // exist. Three lines here would mean that the line break in the warning got through.
    ASSERT_EQ(linhas.size(), 2) << inicio.toStdString();
    for (const QString& l : linhas)
        EXPECT_TRUE(formato.match(l).hasMatch()) << l.toStdString();
    EXPECT_TRUE(linhas[0].contains(QStringLiteral("INFO  status: Verificando vendas não transmitidas...")));
    EXPECT_TRUE(linhas[1].contains(QStringLiteral("first warning | with a second line")));

    // Enough to overflow everything that is kept. The message texts add up to about 10,000
    // characters and the 23-character time stamps to 6,900 more, while three files of 4,000 bytes
    // hold 12,000, so the first records must have been dropped.
    for (int i = 0; i < 300; ++i)
        qWarning("record number %d of a long outage", i);
    const QDir d(log.dir.path());
    // The current file and two rotated ones, none over the limit, the oldest records gone.
    EXPECT_EQ(d.entryList(QDir::Files, QDir::Name),
              (QStringList{QStringLiteral("reposicao.log"), QStringLiteral("reposicao.log.1"),
                           QStringLiteral("reposicao.log.2")}));
    for (const QString& f : d.entryList(QDir::Files))
        EXPECT_LE(QFileInfo(d.filePath(f)).size(), 4000) << f.toStdString();
    EXPECT_TRUE(log.texto().contains(QStringLiteral("record number 299 of")));
    EXPECT_TRUE(le(d.filePath(QStringLiteral("reposicao.log.1"))).contains(QStringLiteral("of a long outage")));
    // The files are joined before looking for the oldest records, so a record that merely moved to
    // a rotated file would still be found and fail the test.
    QString todos;
    for (const QString& f : d.entryList(QDir::Files))
        todos += le(d.filePath(f));
    EXPECT_FALSE(todos.contains(QStringLiteral("first warning")));
    EXPECT_FALSE(todos.contains(QStringLiteral("record number 0 of")));
}

// The fixed time that the cycle sees as now. It makes a cycle's start and end equal and lets the
// tests compare whole date texts instead of patterns.
const QDateTime kAgora(QDate(2026, 3, 9), QTime(14, 25, 7));

// A shop with something to move, its window and a stand-in backup whose outcome the test sets.
struct Loja {
    // Declaration order matters: the settings are made from the test shop, and the window and the
    // data module are both built from those settings, so each must come after what it uses.
    LojaTeste loja;
    Config cfg;
    JanelaPrincipal form;
    Dados md;
    QTemporaryDir trabalho;
    backup::ResultadoBackup proximoBackup;

    Loja() : loja(QStringLiteral("11111111111111"), QStringLiteral("/Loja")), cfg(loja.config()), form(cfg), md(cfg) {
        form.ligaDados(md);
        ciclo().agora = [] { return kAgora; };
        // Reads the member at each call, so a test sets proximoBackup before a cycle to decide how
        // that cycle's backup ends. The lambda holds this object's address, so a Loja must stay
        // where it was built. Clock and backup step are both replaced before FormCreate runs.
        ciclo().passoDeBackup = [this] { return proximoBackup; };
        form.FormCreate();
        // The first full upload is measured against these rows: three products and two cash
        // entries, hence the counts of 3 and 2 expected in the history.
        loja.executa(QStringLiteral("CadProdutos"),
                     QStringLiteral("INSERT INTO CadProdutos (CodGrupo, CodProduto, Descricao, QtdeAtual) VALUES "
                                    "(1, 101, 'Arroz', 5), (1, 102, 'Feijão', 7), (2, 201, 'Sabão', 1)"));
        loja.executa(QStringLiteral("TabelaEntSai"),
                     QStringLiteral("INSERT INTO TabelaEntSai VALUES (1, '2026-03-09', 'troco', 50, '+', 'N'), "
                                    "(2, '2026-03-09', 'sangria', 20, '-', 'N')"));
    }
    CicloDeAtualizacao& ciclo() { return *form.ciclo; }
    // Writes a real file of the wanted length, since no field set here carries the size and the
    // history is expected to record it. The name is the same each time, so truncating matters: 999
    // bytes written over an earlier 1234 must leave 999.
    backup::ResultadoBackup arquivo(backup::ResultadoBackup::Estado estado, int bytes) {
        backup::ResultadoBackup b;
        b.estado = estado;
        b.arquivo = trabalho.filePath(QStringLiteral("BACKUP_Loja_Teste_Ltda_2026-03-09.zip"));
        QFile f(b.arquivo);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(QByteArray(bytes, 'x'));
        if (estado == backup::ResultadoBackup::Estado::FalhaNoEnvio)
            b.detalhe = QStringLiteral("FTP upload failed: 553 Could not create file");
        return b;
    }
};

class Operacao : public ::testing::Test {
protected:
    // Leaves no cloud rows and no history behind from the test before. The file removed is the
    // default one, which both the cycles run in this process and the child processes write to, so
    // counts and "newest" rows belong to the current test.
    void SetUp() override {
        nuvem().limpa();
        QFile::remove(Historico::arquivoPadrao());
    }
    // Closes boxes still open, even after a failed assertion, so that they are not counted by the
    // next test that looks at visible boxes.
    void TearDown() override { fechaCaixas(); }
};

TEST_F(Operacao, HistoricoDeUmCicloBomEDeUmComFalha) {
    LogDoTeste log;
    Loja l;
    l.form.show();
    using E = backup::ResultadoBackup::Estado;
    l.proximoBackup = l.arquivo(E::Enviado, 1234);
    l.ciclo().executaCiclo();
    ASSERT_TRUE(l.ciclo().falhaDoUltimoCiclo().isEmpty()) << l.ciclo().falhaDoUltimoCiclo().toStdString();
    EXPECT_FALSE(l.form.emFalha());
    EXPECT_TRUE(
        l.form.iconeDaBandeja->toolTip().contains(QStringLiteral("Último backup no servidor: 09/03/2026 14:25")))
        << l.form.iconeDaBandeja->toolTip().toStdString();

    // The everyday cycle after it: the point-of-sale sold, the backup did not reach the host.
    l.loja.executa(QStringLiteral("CadProdutos"),
                   QStringLiteral("UPDATE CadProdutos SET QtdeAtual = 4, AtualizarNuvem = 1 WHERE CodProduto = 101"));
    l.proximoBackup = l.arquivo(E::FalhaNoEnvio, 999);
    l.ciclo().executaCiclo();
    EXPECT_TRUE(l.form.emFalha());

    const QList<LinhaHistorico> h = Historico().ultimos(10);
    ASSERT_EQ(h.size(), 2);
    const LinhaHistorico& falha = h[0];
    const LinhaHistorico& bom = h[1];
    EXPECT_EQ(bom.resultado, ResumoCiclo::Resultado::Concluido);
    EXPECT_EQ(bom.inicio, kAgora);
    EXPECT_EQ(bom.fim, kAgora);
    EXPECT_TRUE(bom.fase.isEmpty());
    EXPECT_TRUE(bom.erro.isEmpty());
    EXPECT_EQ(bom.movidos.produtos, 3); // the full upload
    EXPECT_EQ(bom.movidos.entradas, 2);
    EXPECT_EQ(bom.movidos.vendas, 0);
    EXPECT_EQ(bom.backup, E::Enviado);
    EXPECT_EQ(bom.arquivo, QStringLiteral("BACKUP_Loja_Teste_Ltda_2026-03-09.zip"));
    EXPECT_EQ(bom.tamanho, 1234);
    EXPECT_TRUE(bom.enviado);

    EXPECT_EQ(falha.resultado, ResumoCiclo::Resultado::Falhou);
    EXPECT_EQ(falha.fase, QStringLiteral("envio do backup"));
    EXPECT_TRUE(falha.erro.contains(QStringLiteral("553 Could not create file"))) << falha.erro.toStdString();
    EXPECT_EQ(falha.movidos.produtos, 1); // the quantity mode: only the flagged one
    EXPECT_EQ(falha.movidos.entradas, 0);
    EXPECT_EQ(falha.backup, E::FalhaNoEnvio);
    EXPECT_EQ(falha.tamanho, 999);
    EXPECT_FALSE(falha.enviado);
    // The last backup that reached the host is still the first one.
    EXPECT_EQ(Historico().ultimoBackupEnviado(), std::optional<QDateTime>(kAgora));

    // A failed synchronisation names its phase; a second failure in a row changes no state.
    l.loja.executa(QStringLiteral("TabelaEntSai"),
                   QStringLiteral("INSERT INTO TabelaEntSai VALUES (3, '2026-03-09', 'troco', 5, '+', 'N')"));
    nuvem().executa(QStringLiteral("ALTER TABLE loja_tabelaentsai RENAME TO entsai_fora"));
    l.proximoBackup = l.arquivo(E::Enviado, 10);
    l.ciclo().executaCiclo();
    nuvem().executa(QStringLiteral("ALTER TABLE entsai_fora RENAME TO loja_tabelaentsai"));
    const LinhaHistorico s = Historico().ultimos(1).first();
    EXPECT_EQ(s.resultado, ResumoCiclo::Resultado::Falhou);
    EXPECT_EQ(s.fase, QStringLiteral("envio de entradas e saídas"));
    EXPECT_TRUE(s.erro.contains(QStringLiteral("loja_tabelaentsai"))) << s.erro.toStdString();
    EXPECT_TRUE(s.enviado);
    EXPECT_TRUE(l.form.emFalha());

    // The log: one line per cycle, one change of state, not one per failed cycle.
    const QString texto = log.texto();
    EXPECT_EQ(texto.count(QStringLiteral("reposicao.history: ciclo ")), 3) << texto.toStdString();
    EXPECT_EQ(texto.count(QStringLiteral("estado: em falha")), 1) << texto.toStdString();
    EXPECT_TRUE(texto.contains(QStringLiteral("status: Próxima verificação às ")));

    // The same rows as a table, newest first; the window shows them too.
    const QStringList tabela = Historico::tabela(Historico().ultimos(20)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(tabela.size(), 4);
    EXPECT_TRUE(tabela[0].startsWith(QStringLiteral("Início")));
    // The cause first, its phase after: a cut cell still shows what went wrong.
    EXPECT_TRUE(tabela[1].contains(
        QRegularExpression(QStringLiteral("loja_tabelaentsai.*\\(em envio de entradas e saídas\\)"))))
        << tabela[1].toStdString();
    EXPECT_FALSE(tabela[1].contains(QStringLiteral("sincronização falhou em"))) << tabela[1].toStdString();
    EXPECT_TRUE(tabela[3].contains(QStringLiteral("concluído")));
    l.form.acaoHistorico->trigger();
    auto* janela = l.form.findChild<JanelaHistorico*>();
    ASSERT_NE(janela, nullptr);
    EXPECT_EQ(janela->tabela->rowCount(), 3);
    EXPECT_EQ(janela->tabela->item(2, int(Historico::Coluna::Resultado))->text(), QStringLiteral("concluído"));
    EXPECT_EQ(janela->tabela->item(2, int(Historico::Coluna::Backup))->text(), QStringLiteral("enviado"));
    EXPECT_TRUE(janela->aviso->text().contains(QStringLiteral("09/03/2026 14:25:07")));
    janela->close();
}

TEST_F(Operacao, NuvemForaMostraUmaCaixaPorQueda) {
    LogDoTeste log;
    Loja l;
    l.form.show();
    l.ciclo().temporizadorDaConexao.stop();
    l.ciclo().mantemConexao();
    ASSERT_TRUE(l.md.nuvem.conectada());

    nuvem().para();
    l.ciclo().mantemConexao();
    EXPECT_EQ(caixasVisiveis(), 1);
    EXPECT_TRUE(l.form.emFalha());
    EXPECT_TRUE(l.form.iconeDaBandeja->toolTip().contains(QStringLiteral("Sem conexão")));
    // Closed by the shop: the same outage does not bring it back.
    fechaCaixas();
    l.ciclo().mantemConexao();
    l.ciclo().mantemConexao();
    EXPECT_EQ(caixasVisiveis(), 0);

    // The cloud answers again: the state goes back to good at the next keep-alive tick.
    nuvem().inicia();
    l.ciclo().temporizadorDaConexao.start(20);
    EXPECT_TRUE(espera([&] { return !l.form.emFalha(); }));
    l.ciclo().temporizadorDaConexao.stop();
    EXPECT_FALSE(l.form.iconeDaBandeja->toolTip().contains(QStringLiteral("Sem conexão")));

    // A new outage is a new box.
    nuvem().para();
    l.ciclo().mantemConexao();
    EXPECT_EQ(caixasVisiveis(), 1);
    // Nor does a cycle that fails for the same reason bring another.
    fechaCaixas();
    l.ciclo().executaCiclo();
    EXPECT_FALSE(l.ciclo().falhaDoUltimoCiclo().isEmpty());
    EXPECT_EQ(caixasVisiveis(), 0);
    nuvem().inicia();
    const QString texto = log.texto();
    EXPECT_EQ(texto.count(QStringLiteral("estado: em falha")), 2) << texto.toStdString();
    EXPECT_EQ(texto.count(QStringLiteral("estado: normal de novo")), 1) << texto.toStdString();
    // The technical text stays in the log; the box speaks Portuguese.
    EXPECT_TRUE(texto.contains(QStringLiteral("Connection refused")));
}

// A product-change row whose codgrupo '01' the shop's integer column would store as 1, the
// code of another product: held back, left pending.
void retemUmaLinha() {
    nuvem().executa(QStringLiteral("INSERT INTO loja_transfprodloja (cnpj, tipo, codgrupo, codproduto, descricao) "
                                   "VALUES ('11111111111111', 'A', '01', '101', 'Arroz reescrito')"));
}

// Held rows are a warning: the tray stays good, so a real failure later still turns it to
// failed with its notification, and the cycles after it go back to good.
TEST_F(Operacao, LinhaRetidaEAvisoENaoFalha) {
    LogDoTeste log;
    Loja l;
    l.form.show();
    retemUmaLinha();
    l.proximoBackup = l.arquivo(backup::ResultadoBackup::Estado::Enviado, 10);
    using R = ResumoCiclo::Resultado;
    // Runs one cycle and returns its outcome, so each expectation below also advances the story by
    // a cycle: warning, failure, warning.
    auto ciclo = [&] {
        l.ciclo().executaCiclo();
        return l.ciclo().resumoDoUltimoCiclo().resultado;
    };
    EXPECT_EQ(ciclo(), R::ConcluidoComAvisos) << l.ciclo().falhaDoUltimoCiclo().toStdString();
    EXPECT_TRUE(l.ciclo().falhaDoUltimoCiclo().isEmpty());
    EXPECT_FALSE(l.form.emFalha());
    const QString barra = l.form.barraDeStatus->currentMessage();
    EXPECT_TRUE(barra.startsWith(QStringLiteral("Último ciclo 09/03/2026 14:25:07: concluído com avisos: ")))
        << barra.toStdString();
    EXPECT_TRUE(barra.contains(QStringLiteral("download de alterações de produtos"))) << barra.toStdString();
    EXPECT_TRUE(barra.contains(QStringLiteral("codgrupo '01'"))) << barra.toStdString();
    // The tooltip is expected to carry the status bar's whole sentence, so the held row can be
    // read from the tray without opening the window.
    EXPECT_TRUE(l.form.iconeDaBandeja->toolTip().contains(barra));
    // The row stays pending, the product it would have overwritten untouched; the rest moved.
    EXPECT_EQ(nuvem().conta(QStringLiteral("SELECT count(*) FROM loja_transfprodloja")), 1);
    EXPECT_EQ(l.loja.valor(QStringLiteral("CadProdutos"),
                           QStringLiteral("SELECT Descricao FROM CadProdutos WHERE CodProduto = 101")),
              QStringLiteral("Arroz"));
    // A held row does not stop the phases around it: both cash entries still went up in the same
    // cycle.
    EXPECT_EQ(l.ciclo().resumoDoUltimoCiclo().sincronizacao.movidos.entradas, 2);

    nuvem().para();
    EXPECT_EQ(ciclo(), R::Falhou);
    nuvem().inicia();
    EXPECT_TRUE(l.form.emFalha());
    // The row is still pending, so the cycle after the outage warns again instead of ending plain.
    // That must be enough to bring the state back to good.
    EXPECT_EQ(ciclo(), R::ConcluidoComAvisos) << l.ciclo().falhaDoUltimoCiclo().toStdString();
    EXPECT_FALSE(l.form.emFalha());
    const QString texto = log.texto();
    // Of the three cycles only the middle one turns the state to failed and only the last turns it
    // back; the first warning leaves no state line at all.
    EXPECT_EQ(texto.count(QStringLiteral("estado: em falha")), 1) << texto.toStdString();
    EXPECT_EQ(texto.count(QStringLiteral("estado: normal de novo")), 1) << texto.toStdString();
    EXPECT_EQ(texto.count(QStringLiteral("reposicao.history: ciclo concluído com avisos")), 2) << texto.toStdString();

    const QList<LinhaHistorico> h = Historico().ultimos(3);
    ASSERT_EQ(h.size(), 3);
    EXPECT_EQ(h[0].resultado, R::ConcluidoComAvisos);
    EXPECT_TRUE(h[0].fase.isEmpty());
    EXPECT_TRUE(h[0].erro.isEmpty());
    // Warnings are stored in a field of their own, with phase and error left empty, so a reader
    // can tell them from a failure. The history window, further down, shows them in its failure
    // column all the same.
    EXPECT_TRUE(h[0].avisos.contains(QStringLiteral("codgrupo '01'"))) << h[0].avisos.toStdString();
    EXPECT_EQ(h[1].resultado, R::Falhou);
    l.form.acaoHistorico->trigger();
    auto* janela = l.form.findChild<JanelaHistorico*>();
    ASSERT_NE(janela, nullptr);
    EXPECT_EQ(janela->tabela->item(0, int(Historico::Coluna::Resultado))->text(),
              QStringLiteral("concluído com avisos"));
    EXPECT_TRUE(
        janela->tabela->item(0, int(Historico::Coluna::Falha))->text().contains(QStringLiteral("codgrupo '01'")));
    janela->close();
}

TEST_F(Operacao, JanelaComoODesenho) {
    Loja l;
    l.form.show();
    // Centred on the screen.
    const QRect tela = QGuiApplication::primaryScreen()->availableGeometry();
    // A few pixels of slack, summed over both axes, allow for rounding when the window is centred.
    EXPECT_LE((l.form.geometry().center() - tela.center()).manhattanLength(), 4);
    // The upload makes the window 220 high, frame included, and the status bar follows.
    Q_EMIT l.ciclo().etapaDoBackup(backup::EtapaBackup::Envio);
    // The signal is sent by hand, with no backup running; pending events must be handled before
    // the new geometry can be measured.
    QApplication::processEvents();
    EXPECT_EQ(l.form.frameGeometry().height(), 220);
    // A rectangle's bottom is its last row of pixels, one less than top plus height, hence the
    // height minus 1 for a bar that touches the window's lower edge.
    EXPECT_EQ(l.form.barraDeStatus->geometry().bottom(), l.form.height() - 1);
    // An archive over 2 GiB runs the bar from empty to full, not through truncated values.
    ProgressoJanela& barra = l.form.progresso();
    // 5,368,709,127 does not fit the progress bar's int. Cut to 32 bits it would become
    // 1,073,741,831 and its half, 2,684,354,563, would turn negative, so the ratio check below
    // holds only if maximum and position are scaled together.
    const qint64 grande = (qint64(5) << 30) + 7;
    barra.Maximo(grande);
    barra.Posicao(grande / 2);
    EXPECT_EQ(barra.MaximoAtual(), grande);
    EXPECT_GT(l.form.barraDeProgresso->maximum(), 1 << 30);
    EXPECT_NEAR(double(l.form.barraDeProgresso->value()) / l.form.barraDeProgresso->maximum(), 0.5, 1e-6);
    barra.Posicao(grande);
    EXPECT_EQ(l.form.barraDeProgresso->value(), l.form.barraDeProgresso->maximum());
    // An idle cycle leaves an idle bar at 0, not a busy one.
    l.ciclo().executaCiclo();
    l.ciclo().executaCiclo();
    // A progress bar whose minimum and maximum are both 0 shows the moving busy pattern, so the
    // widget needs a positive maximum even though the progress object reports 0. The second of the
    // two cycles is the idle one, the first having uploaded the shop's rows.
    EXPECT_GT(l.form.barraDeProgresso->maximum(), 0);
    EXPECT_EQ(l.form.barraDeProgresso->value(), 0);
    EXPECT_EQ(l.form.progresso().MaximoAtual(), 0);
}

// The command line, on the real executable.
struct Saida {
    int codigo;
    QString saida, erro;
};

// Runs the executable to its end with this process's environment, minus the named variables, and
// returns the exit code and both streams separately. The wait is limited to two minutes; running
// out is reported as a failure without leaving the function, which has to return a value.
Saida roda(const QStringList& args, const QStringList& semVariaveis = {}) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString& v : semVariaveis)
        env.remove(v);
    p.setProcessEnvironment(env);
    p.setProgram(QStringLiteral(REPOSICAO_EXE));
    p.setArguments(args);
    p.start();
    EXPECT_TRUE(p.waitForFinished(120000));
    return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
}

// The shop's settings with one line of them rewritten.
void troca(const QString& arquivo, const QString& padrao, const QString& por) {
    QFile f(arquivo);
    f.open(QIODevice::ReadOnly);
    QString ini = QString::fromUtf8(f.readAll());
    f.close();
    ini.replace(QRegularExpression(padrao), por);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(ini.toUtf8());
}

TEST_F(Operacao, ConfiguracaoInutilizavelSai2AntesDeTudo) {
    LojaTeste loja;
    const struct {
        const char* caso;
        const char* extra;
        bool semServidor;
        bool semSenha;
        const char* mensagem;
    } casos[] = {
        {"no Cloud/Server", "", true, false, "Cloud/Server"},
        {"no cloud password", "", false, true, "senha do banco da nuvem"},
        {"no FTP password", "[FTP]\nHost=127.0.0.1\n", false, false, "senha do FTP"},
    };
    for (const auto& c : casos) {
        loja.config(QString::fromUtf8(c.extra));
        if (c.semServidor) {
            QFile f(loja.arquivoConfig());
            f.open(QIODevice::ReadOnly);
            QString ini = QString::fromUtf8(f.readAll());
            f.close();
            ini.replace(QRegularExpression(QStringLiteral("Server=[^\n]*")), QStringLiteral("Server="));
            f.open(QIODevice::WriteOnly | QIODevice::Truncate);
            f.write(ini.toUtf8());
            f.close();
        }
        const Saida s = roda(
            {QStringLiteral("--once"), QStringLiteral("--quiet"), QStringLiteral("--config"), loja.arquivoConfig()},
            c.semSenha
                ? QStringList{QStringLiteral("REPOSICAO_CLOUD_PASSWORD"), QStringLiteral("DBUS_SESSION_BUS_ADDRESS")}
                : QStringList{QStringLiteral("REPOSICAO_FTP_PASSWORD"), QStringLiteral("DBUS_SESSION_BUS_ADDRESS")});
        EXPECT_EQ(s.codigo, 2) << c.caso << ": " << s.erro.toStdString();
        EXPECT_TRUE(s.erro.contains(QLatin1String(c.mensagem))) << c.caso << ": " << s.erro.toStdString();
        // Before anything ran: no control record; the history says the shop is not syncing, and why.
        EXPECT_EQ(nuvem().conta(QStringLiteral("SELECT count(*) FROM loja_ctrlatualizacao")), 0) << c.caso;
        const LinhaHistorico h = Historico().ultimos(1).value(0);
        EXPECT_EQ(h.resultado, ResumoCiclo::Resultado::Falhou) << c.caso;
        EXPECT_EQ(h.fase, QStringLiteral("configurações")) << c.caso;
        EXPECT_TRUE(h.erro.contains(QLatin1String(c.mensagem))) << c.caso << ": " << h.erro.toStdString();
        QFile::remove(Historico::arquivoPadrao());
    }
    Saida s = roda({QStringLiteral("--once"), QStringLiteral("--config"), loja.raiz() + QStringLiteral("/x.ini")});
    EXPECT_EQ(s.codigo, 2);
    EXPECT_TRUE(s.erro.contains(QStringLiteral("x.ini")));

    // A value refused, and the shop's tables gone: each is the newest row of the history.
    troca(loja.arquivoConfig(), QStringLiteral("Port=[^\n]*"), QStringLiteral("Port=700000"));
    s = roda({QStringLiteral("--once"), QStringLiteral("--config"), loja.arquivoConfig()});
    EXPECT_EQ(s.codigo, 2) << s.erro.toStdString();
    EXPECT_TRUE(Historico().ultimos(1).value(0).erro.contains(QStringLiteral("Cloud/Port"))) << s.erro.toStdString();
    loja.config();
    QDir(loja.pasta()).removeRecursively();
    s = roda({QStringLiteral("--once"), QStringLiteral("--config"), loja.arquivoConfig()});
    EXPECT_EQ(s.codigo, 1) << s.erro.toStdString();
    const LinhaHistorico h = Historico().ultimos(1).value(0);
    EXPECT_EQ(h.resultado, ResumoCiclo::Resultado::Falhou);
    EXPECT_TRUE(h.erro.contains(QStringLiteral("não existe"))) << h.erro.toStdString();
    s = roda({QStringLiteral("--history"), QStringLiteral("1")});
    EXPECT_TRUE(s.saida.contains(QStringLiteral("não existe (em cadastro da loja)"))) << s.saida.toStdString();
}

// The tray program with a value it cannot use stays up, failed, with the settings dialog open
// on the field; saving a good value starts the cycle.
TEST_F(Operacao, BandejaComConfiguracaoRecusadaEsperaODialogo) {
    LojaTeste loja;
    Config cfg = loja.config();
    // A value of another length: QSettings keeps a file it read within the same second.
    troca(loja.arquivoConfig(), QStringLiteral("Port=[^\n]*"), QStringLiteral("Port=700000"));
    QString erro;
    ASSERT_FALSE(Config::load(loja.arquivoConfig(), cfg, &erro));
    JanelaPrincipal form(cfg);
    bool gravou = false;
    QObject::connect(&form, &JanelaPrincipal::configuracaoGravada, [&] { gravou = true; });
    form.configuracaoRecusada(erro, cfg.chaveRecusada, cfg.valorRecusado);
    EXPECT_TRUE(form.emFalha());
    EXPECT_FALSE(form.ciclo) << "no cycle on settings that do not load";
    auto* d = qobject_cast<TConfiguracao*>(form.dialogoDeConfiguracoes());
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->isVisible());
    EXPECT_TRUE(d->AvisoDeRecusa->isVisible());
    EXPECT_TRUE(d->AvisoDeRecusa->text().contains(QStringLiteral("“Porta” (Cloud/Port) guarda '700000'")))
        << d->AvisoDeRecusa->text().toStdString();
    EXPECT_TRUE(d->CloudPort->styleSheet().contains(QStringLiteral("border"))) << "the field is marked";
    EXPECT_TRUE(d->findChild<QTabWidget*>()->currentWidget()->isAncestorOf(d->CloudPort));
    EXPECT_EQ(Historico().ultimos(1).value(0).fase, QStringLiteral("configurações"));
    d->CloudPort->setValue(nuvem().porta());
    static_cast<QDialog*>(d)->accept();
    EXPECT_TRUE(gravou);
    EXPECT_TRUE(Config::load(loja.arquivoConfig(), cfg, &erro)) << erro.toStdString();

    // The executable itself stays up.
    troca(loja.arquivoConfig(), QStringLiteral("Port=[^\n]*"), QStringLiteral("Port=700000"));
    QProcess p;
    p.setProgram(QStringLiteral(REPOSICAO_EXE));
    p.setArguments({QStringLiteral("--config"), loja.arquivoConfig()});
    p.start();
    EXPECT_FALSE(p.waitForFinished(3000)) << p.readAllStandardError().toStdString();
    p.terminate();
    p.waitForFinished(10000);
    EXPECT_TRUE(Historico().ultimos(1).value(0).erro.contains(QStringLiteral("700000")));
}

TEST_F(Operacao, QuietoCalaNoBomEResumeNaFalha) {
    LojaTeste loja;
    loja.config();
    const QStringList args{QStringLiteral("--once"), QStringLiteral("--quiet"), QStringLiteral("--config"),
                           loja.arquivoConfig()};
    Saida s = roda(args);
    EXPECT_EQ(s.codigo, 0) << s.erro.toStdString();
    EXPECT_EQ(s.erro, QString());
    EXPECT_EQ(s.saida, QString());

    QFile::remove(loja.pasta() + QStringLiteral("/CadProdutos.ADT"));
    s = roda(args);
    EXPECT_EQ(s.codigo, 1);
    QStringList linhas = s.erro.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(linhas.size(), 1) << s.erro.toStdString();
    EXPECT_TRUE(linhas[0].startsWith(QStringLiteral("reposicao: ciclo falhou"))) << linhas[0].toStdString();
    EXPECT_TRUE(linhas[0].contains(QStringLiteral("CadProdutos.ADT"))) << linhas[0].toStdString();

    // The cloud stopped: still one line, libpq's own lines folded into it.
    {
        LojaTeste parada;
        parada.config();
        troca(parada.arquivoConfig(), QStringLiteral("Port=[^\n]*"),
              QStringLiteral("Port=%1").arg(teste::portaFechada()));
        s = roda(
            {QStringLiteral("--once"), QStringLiteral("--quiet"), QStringLiteral("--config"), parada.arquivoConfig()});
        EXPECT_EQ(s.codigo, 1);
        linhas = s.erro.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        EXPECT_EQ(linhas.size(), 1) << s.erro.toStdString();
        EXPECT_FALSE(s.erro.contains(QLatin1Char('\t'))) << s.erro.toStdString();
    }

    // Under systemd the log's lines go to the journal with their priority.
    QProcess p;
    p.setProgram(QStringLiteral("/bin/sh"));
    p.setArguments(
        {QStringLiteral("-c"), QStringLiteral("JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec \"$0\" \"$@\""),
         QStringLiteral(REPOSICAO_EXE), QStringLiteral("--once"), QStringLiteral("--config"), loja.arquivoConfig()});
    p.start();
    ASSERT_TRUE(p.waitForFinished(120000));
    const QString journal = QString::fromUtf8(p.readAllStandardError());
    EXPECT_EQ(p.exitCode(), 1);
    EXPECT_TRUE(journal.contains(QStringLiteral("<6>Próxima verificação às "))) << journal.toStdString();
    EXPECT_TRUE(journal.contains(QRegularExpression(QStringLiteral("<4>[^\n]*abertura")))) << journal.toStdString();
    // The packaged service's quiet run: one line for the cycle, and the status texts in the log only.
    p.setArguments({QStringLiteral("-c"),
                    QStringLiteral("JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec \"$0\" \"$@\""),
                    QStringLiteral(REPOSICAO_EXE), QStringLiteral("--once"), QStringLiteral("--quiet"),
                    QStringLiteral("--config"), loja.arquivoConfig()});
    p.start();
    ASSERT_TRUE(p.waitForFinished(120000));
    const QStringList quieto = QString::fromUtf8(p.readAllStandardError()).split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(quieto.size(), 1) << quieto.join(u'\n').toStdString();
    EXPECT_TRUE(quieto[0].startsWith(QStringLiteral("<3>ciclo falhou"))) << quieto[0].toStdString();
    EXPECT_TRUE(quieto[0].contains(QStringLiteral("CadProdutos.ADT"))) << quieto[0].toStdString();

    // The three runs, newest first.
    s = roda({QStringLiteral("--history"), QStringLiteral("2")});
    EXPECT_EQ(s.codigo, 0) << s.erro.toStdString();
    const QStringList tabela = s.saida.split(QLatin1Char('\n'));
    ASSERT_GE(tabela.size(), 3);
    EXPECT_TRUE(tabela[0].startsWith(QStringLiteral("Início")));
    EXPECT_TRUE(tabela[1].contains(QStringLiteral("falhou")));
    EXPECT_TRUE(tabela[2].contains(QStringLiteral("falhou")));
    EXPECT_FALSE(s.saida.contains(QStringLiteral("concluído")));
    EXPECT_EQ(roda({QStringLiteral("--history"), QStringLiteral("x")}).codigo, 2);
}

// On the executable: exit 0, the one summary line naming the held row, and the history and
// the log say "concluído com avisos".
TEST_F(Operacao, QuietoNomeiaALinhaRetidaESai0) {
    LojaTeste loja;
    loja.config();
    loja.executa(QStringLiteral("CadProdutos"),
                 QStringLiteral("INSERT INTO CadProdutos (CodGrupo, CodProduto, Descricao) VALUES (1, 101, 'Arroz')"));
    retemUmaLinha();
    const Saida s =
        roda({QStringLiteral("--once"), QStringLiteral("--quiet"), QStringLiteral("--config"), loja.arquivoConfig()});
    EXPECT_EQ(s.codigo, 0) << s.erro.toStdString();
    EXPECT_EQ(s.saida, QString());
    const QStringList linhas = s.erro.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // One line, against two for a failure and none for a plain good cycle: a warning is worth
    // mentioning even in quiet mode, yet leaves the exit code at 0.
    ASSERT_EQ(linhas.size(), 1) << s.erro.toStdString();
    EXPECT_TRUE(linhas[0].startsWith(QStringLiteral("reposicao: ciclo concluído com avisos")))
        << linhas[0].toStdString();
    EXPECT_TRUE(linhas[0].contains(QStringLiteral("; aviso: "))) << linhas[0].toStdString();
    EXPECT_TRUE(linhas[0].contains(QStringLiteral("download de alterações de produtos"))) << linhas[0].toStdString();
    EXPECT_TRUE(linhas[0].contains(QStringLiteral("codgrupo '01'"))) << linhas[0].toStdString();

    // Reads, from this process, the row that the child wrote to the default history file.
    const LinhaHistorico h = Historico().ultimos(1).first();
    EXPECT_EQ(h.resultado, ResumoCiclo::Resultado::ConcluidoComAvisos);
    EXPECT_TRUE(h.avisos.contains(QStringLiteral("codgrupo '01'"))) << h.avisos.toStdString();
    EXPECT_TRUE(roda({QStringLiteral("--history"), QStringLiteral("1")})
                    .saida.contains(QStringLiteral("concluído com avisos")));
    EXPECT_TRUE(le(QDir(Config::pastaEstado()).filePath(QStringLiteral("reposicao.log")))
                    .contains(QStringLiteral("ciclo concluído com avisos")));
}

// A history written before warnings were kept held the outcome and the backup's fate as the
// words shown and no warnings column: it is read, and written on, as values.
TEST_F(Operacao, HistoricoAntigoPassaAGuardarValores) {
    QTemporaryDir dir;
    const QString arquivo = dir.filePath(QStringLiteral("historico.db"));
    auto sql = [&](const char* comando) {
        EXPECT_NO_THROW(sqlite::Banco(arquivo, sqlite::LeituraEEscrita | sqlite::Cria, 0).executa(comando));
    };
    sql("CREATE TABLE ciclos (id INTEGER PRIMARY KEY, inicio TEXT NOT NULL, fim TEXT NOT NULL, resultado TEXT NOT "
        "NULL, fase TEXT, erro TEXT, produtos INTEGER, vendas INTEGER, entradas INTEGER, fiscais INTEGER, backup "
        "TEXT, arquivo TEXT, tamanho INTEGER, enviado INTEGER NOT NULL DEFAULT 0); "
        "INSERT INTO ciclos (inicio, fim, resultado, backup) VALUES ('2026-03-09T14:00:00', '2026-03-09T14:01:00', "
        "'concluído', 'sem alterações'), ('2026-03-09T14:11:00', '2026-03-09T14:12:00', 'falhou', 'não enviado'), "
        "('2026-03-09T14:22:00', '2026-03-09T14:22:00', 'sem internet', NULL)");
    using R = ResumoCiclo::Resultado;
    {
        Historico h(arquivo);
        const QList<LinhaHistorico> l = h.ultimos(10);
        ASSERT_EQ(l.size(), 3);
        EXPECT_EQ(l[0].resultado, R::SemInternet);
        EXPECT_EQ(l[1].resultado, R::Falhou);
        EXPECT_EQ(l[2].resultado, R::Concluido);
        using E = backup::ResultadoBackup::Estado;
        EXPECT_EQ(l[0].backup, std::nullopt);
        EXPECT_EQ(l[1].backup, E::FalhaNoEnvio);
        EXPECT_EQ(l[2].backup, E::SemAlteracoes);
        EXPECT_EQ(Historico::celulas(l[1])[int(Historico::Coluna::Backup)], QStringLiteral("não enviado"));
        EXPECT_EQ(Historico::celulas(l[0])[int(Historico::Coluna::Backup)], QStringLiteral("-"));
        LinhaHistorico novo;
        novo.inicio = novo.fim = kAgora;
        novo.resultado = R::ConcluidoComAvisos;
        novo.avisos = QStringLiteral("rows held back in fase 1: linha 7");
        h.grava(novo);
    }
    const QList<LinhaHistorico> l = Historico(arquivo).ultimos(1);
    EXPECT_EQ(l.first().resultado, R::ConcluidoComAvisos);
    EXPECT_EQ(l.first().avisos, QStringLiteral("rows held back in fase 1: linha 7"));
    EXPECT_EQ(Historico::celulas(l.first())[int(Historico::Coluna::Resultado)], QStringLiteral("concluído com avisos"));
    // Stored as the values, not as the words shown.
    sqlite::Banco db(arquivo, sqlite::SomenteLeitura, 0);
    sqlite::Comando c(db, "SELECT group_concat(resultado || '/' || ifnull(backup, ''), ',') FROM "
                          "(SELECT resultado, backup FROM ciclos ORDER BY id)");
    ASSERT_TRUE(c.proxima());
    EXPECT_EQ(c.texto(0),
              QStringLiteral("concluido/sem_alteracoes,falhou/falha_no_envio,sem_internet/,concluido_com_avisos/"));
}

TEST_F(Operacao, UmaInstanciaPorArquivoDeConfiguracao) {
    LojaTeste loja;
    loja.config();
    const QString ini = loja.arquivoConfig();
    QProcess bandeja;
    bandeja.setProgram(QStringLiteral(REPOSICAO_EXE));
    bandeja.setArguments({QStringLiteral("--config"), ini});
    bandeja.start();
    // The temporary object serves just to work out the path of the lock file for these settings;
    // the tray process is the one holding it.
    const QString lock = Instancia(ini, QString()).arquivoDeTrava();
    ASSERT_TRUE(espera([&] { return le(lock).contains(QStringLiteral("programa da bandeja")); }));
    // Both waits are needed: the lock's text tells that the tray holds the settings file, and the
    // socket is looked for separately before a second start tries to reach the first.
    ASSERT_TRUE(espera([&] { return QFile::exists(Instancia(ini, QString()).nomeDoSocket()); }));

    // The one-shot run refuses, naming who holds the file.
    Saida s = roda({QStringLiteral("--once"), QStringLiteral("--config"), ini});
    // Exit code 3 is kept for settings already in use, distinct from a failed cycle (1) and
    // unusable settings (2).
    EXPECT_EQ(s.codigo, 3) << s.erro.toStdString();
    EXPECT_TRUE(s.erro.contains(QStringLiteral("pid %1, o programa da bandeja").arg(bandeja.processId())))
        << s.erro.toStdString();
    EXPECT_TRUE(s.erro.contains(ini));

    // A second tray start brings the first to the front and leaves.
    const QString log = QDir(Config::pastaEstado()).filePath(QStringLiteral("reposicao.log"));
    s = roda({QStringLiteral("--config"), ini});
    EXPECT_EQ(s.codigo, 0) << s.erro.toStdString();
    // The request is handled and logged by the first process, possibly after the second has left,
    // so the log is polled instead of read once.
    EXPECT_TRUE(espera([&] { return le(log).contains(QStringLiteral("outro início do programa pediu a janela")); }));

    // Another settings file is another shop: it runs.
    LojaTeste outra;
    outra.config();
    // Only the refusal matters here, so any code but 3 will do, whatever the outcome of the cycle.
    EXPECT_NE(roda({QStringLiteral("--once"), QStringLiteral("--config"), outra.arquivoConfig()}).codigo, 3);

    bandeja.terminate();
    // The next run must not start while the tray is still closing, or it could find the lock held
    // and be refused.
    ASSERT_TRUE(bandeja.waitForFinished(20000));
    // Gone with its holder: the next run takes the file.
    EXPECT_NE(roda({QStringLiteral("--once"), QStringLiteral("--config"), ini}).codigo, 3);
}

} // namespace
