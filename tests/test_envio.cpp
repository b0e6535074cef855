// The upload beside the cycles: while an archive is on its way to a slow or stalled host the
// next cycles synchronise on time, no second archive is made or sent, the host's archive is whole
// at every moment and the history says what happened; the tray program's thread and timer mode's
// process of its own; the cadence and the rate cap.
#include "Andamento.h"
#include "Arquivos.h"
#include "Backup.h"
#include "Ciclo.h"
#include "Dados.h"
#include "EnvioDoBackup.h"
#include "Ftp.h"
#include "Historico.h"
#include "Instancia.h"
#include "Parada.h"
#include "ProgressoGravado.h"
#include "Suporte.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <csignal>

#include <sys/types.h>

using namespace rp;
using rp::teste::aleatorio;
using rp::teste::conteudo;
using rp::teste::espera;
using rp::teste::grava;
using namespace rp::backup;
using rp::teste::FtpTeste;
using rp::teste::LojaTeste;
using rp::teste::nuvem;
using rp::teste::NuvemTeste;
using rp::teste::ProgressoGravado;

namespace {

const QString kCnpj = QStringLiteral("11111111111111");
const QString kCaminho = QStringLiteral("BACKUP/11111111111111");
const QByteArray kAnterior = "the whole archive of an earlier upload";

class Envio : public ::testing::Test {
protected:
    void SetUp() override {
        nuvem().limpa();
        estadoAnterior = qgetenv("XDG_STATE_HOME");
        qputenv("XDG_STATE_HOME", estado.path().toUtf8());
        parada::limpa();
    }
    void TearDown() override {
        parada::limpa();
        qunsetenv("REPOSICAO_FTP_PASSWORD");
        qputenv("XDG_STATE_HOME", estadoAnterior);
    }

    // A shop on the synchronisation list, allowed to back up, with an incompressible table that
    // makes an archive of about `tamanho` bytes; the host holds the day's earlier archive.
    void preparaLoja(const FtpTeste::Opcoes& o, qsizetype tamanho, const QString& extra = QString()) {
        ftp = std::make_unique<FtpTeste>(o);
        qputenv("REPOSICAO_FTP_PASSWORD", o.senha.toUtf8());
        QDir().mkpath(ftp->local(QStringLiteral("/BACKUP")));
        loja = std::make_unique<LojaTeste>(kCnpj);
        nuvem().executa(
            QStringLiteral("INSERT INTO crm_cadclientes (codcliente, cpfcnpj, nome) VALUES (9, '%1', 'Loja');"
                           "INSERT INTO crm_cadclientesapp (codcliente, utilizabkp, caminhobkp) "
                           "VALUES (9, true, '%2')")
                .arg(kCnpj, kCaminho));
        grava(loja->pasta() + QStringLiteral("/Indices.ADI"), aleatorio(tamanho, 7));
        cfg = loja->config(ftp->ini() + extra);
        md = std::make_unique<Dados>(cfg);
        ciclo = std::make_unique<CicloDeAtualizacao>(*md, ui, cfg);
        ciclo->internet = [] { return true; };
        QObject::connect(ciclo.get(), &CicloDeAtualizacao::cicloTerminado, ciclo.get(),
                         [this] { anotaCiclo(ciclo->resumoDoUltimoCiclo()); });
        grava(noHost(), kAnterior);
    }

    [[nodiscard]] QString nomeDoDia() const {
        return QStringLiteral("BACKUP_CaixaNorte_%1_LojaTesteLtda.zip")
            .arg(QDate::currentDate().toString(QStringLiteral("ddMMyyyy")));
    }
    [[nodiscard]] QString noHost() const {
        return ftp->local(QLatin1Char('/') + kCaminho + QLatin1Char('/') + nomeDoDia());
    }
    [[nodiscard]] int stores() const {
        int n = 0;
        for (const QString& c : ftp->comandos())
            n += c.startsWith(QLatin1String("STOR")) ? 1 : 0;
        return n;
    }
    // The host's archive under its final name is the earlier one or the new one, whole.
    void confereHostInteiro(const QByteArray& novo) const {
        const QByteArray h = conteudo(noHost());
        EXPECT_TRUE(h == kAnterior || h == novo) << h.size() << " bytes on the host";
    }
    // A sale written by the point of sale, not yet sent.
    void vende(int numero) {
        loja->executa(QStringLiteral("Vendas"),
                      QStringLiteral("INSERT INTO Vendas (NumeroVenda, DataEmissao, TotalGeral, Situacao, Transmitido) "
                                     "VALUES (%1, date('now'), 10, 'F', 'N')")
                          .arg(numero));
    }
    int vendasNaNuvem() { return nuvem().conta(QStringLiteral("SELECT count(*) FROM loja_vendas")); }
    LinhaHistorico linhaDoCiclo(int deTras) {
        const QList<LinhaHistorico> l = Historico().ultimos(deTras + 1);
        return l.value(deTras);
    }

    QTemporaryDir estado;
    QByteArray estadoAnterior;
    std::unique_ptr<FtpTeste> ftp;
    std::unique_ptr<LojaTeste> loja;
    Config cfg;
    std::unique_ptr<Dados> md;
    ProgressoGravado ui;
    std::unique_ptr<CicloDeAtualizacao> ciclo;
};

TEST_F(Envio, HostLentoNaoSeguraOsCiclosSeguintes) {
    // A host that takes some 40 KB a second, a few bytes at a time: seconds on the way, while two
    // more cycles run.
    FtpTeste::Opcoes o;
    o.recebeBytesPorSegundo = 256 * 1024;
    preparaLoja(o, 360 << 10);
    EnvioNaLinha linha(Historico::arquivoPadrao(), cfg.arquivo);
    ciclo->envio = &linha;
    QStringList dicas;
    QObject::connect(ciclo.get(), &CicloDeAtualizacao::envioDoBackup, [&](const QString& t) { dicas << t; });

    vende(1);
    ciclo->executaCiclo();
    ASSERT_EQ(ciclo->resumoDoUltimoCiclo().backup.estado, ResultadoBackup::Estado::EmEnvio)
        << ciclo->falhaDoUltimoCiclo().toStdString();
    EXPECT_TRUE(ciclo->falhaDoUltimoCiclo().isEmpty()) << ciclo->falhaDoUltimoCiclo().toStdString();
    EXPECT_TRUE(ciclo->resultadoDoUltimoCiclo().contains(QStringLiteral("backup em envio")))
        << ciclo->resultadoDoUltimoCiclo().toStdString();
    ASSERT_TRUE(linha.emAndamento());
    EXPECT_EQ(vendasNaNuvem(), 1);
    EXPECT_EQ(linhaDoCiclo(0).textoDoBackup(), QStringLiteral("em envio"));
    const QByteArray novo = conteudo(ciclo->resumoDoUltimoCiclo().backup.arquivo);

    // The next cycles, while the archive is on its way: the sales go up on time, nothing else
    // is made or sent, the host's archive is whole at every look.
    for (int venda = 2; venda <= 3; ++venda) {
        vende(venda);
        ciclo->executaCiclo();
        confereHostInteiro(novo);
        const ResumoCiclo& r = ciclo->resumoDoUltimoCiclo();
        EXPECT_TRUE(r.sincronizou && r.sincronizacao.ok);
        EXPECT_EQ(vendasNaNuvem(), venda);
        EXPECT_EQ(r.backup.estado, ResultadoBackup::Estado::EnvioEmAndamento);
        EXPECT_TRUE(ciclo->falhaDoUltimoCiclo().isEmpty()) << ciclo->falhaDoUltimoCiclo().toStdString();
        EXPECT_EQ(linhaDoCiclo(0).textoDoBackup(), QStringLiteral("aguarda envio anterior"));
        EXPECT_LE(stores(), 1);
    }
    EXPECT_TRUE(linha.emAndamento()) << "the host took the archive in less than the two cycles";
    EXPECT_TRUE(linha.andamento().startsWith(QStringLiteral("Enviando o backup: "))) << linha.andamento().toStdString();
    EXPECT_TRUE(espera(
        [&] {
            confereHostInteiro(novo);
            return !linha.emAndamento();
        },
        60000));
    linha.espera();

    EXPECT_EQ(conteudo(noHost()), novo);
    EXPECT_EQ(stores(), 1);
    // The first cycle's row now says how its upload went.
    const LinhaHistorico primeiro = linhaDoCiclo(2);
    EXPECT_EQ(primeiro.backup, ResultadoBackup::Estado::Enviado);
    EXPECT_TRUE(primeiro.enviado);
    EXPECT_GT(primeiro.segundosDoEnvio, 1.0);
    EXPECT_EQ(primeiro.bytesEnviados, novo.size());
    EXPECT_TRUE(primeiro.textoDoBackup().startsWith(QStringLiteral("enviado em ")))
        << primeiro.textoDoBackup().toStdString();
    EXPECT_TRUE(primeiro.textoDoBackup().endsWith(QStringLiteral(" KiB/s"))) << primeiro.textoDoBackup().toStdString();
    EXPECT_EQ(primeiro.textoDoResultado(), QStringLiteral("concluído"));
    // The tray's tooltip followed it and says how it ended.
    ASSERT_TRUE(espera([&] { return !ciclo->temporizadorDoEnvio.isActive(); }, 5000));
    ASSERT_FALSE(dicas.isEmpty());
    EXPECT_TRUE(dicas.first().startsWith(QStringLiteral("Enviando o backup: "))) << dicas.first().toStdString();
    EXPECT_TRUE(dicas.last().startsWith(QStringLiteral("Último envio do backup: "))) << dicas.last().toStdString();

    // The sales of the cycles that waited are in the next archive.
    ciclo->executaCiclo();
    EXPECT_EQ(ciclo->resumoDoUltimoCiclo().backup.estado, ResultadoBackup::Estado::EmEnvio);
    linha.espera();
    EXPECT_EQ(stores(), 2);
    EXPECT_EQ(conteudo(noHost()), conteudo(ciclo->resumoDoUltimoCiclo().backup.arquivo));
}

TEST_F(Envio, HostQueEmpacaEAbandonadoSemSegurarCiclosEOHistoricoDizPorque) {
    // The host takes a few bytes a second: the upload is given up after FTP/StallTimeout below
    // FTP/LowSpeedLimit; the cycles meanwhile go on, and the first one's row says it failed.
    FtpTeste::Opcoes o;
    o.recebeBytesPorSegundo = 50;
    preparaLoja(o, 4 << 20, QStringLiteral("StallTimeout=2\nLowSpeedLimit=1000\n"));
    EnvioNaLinha linha(Historico::arquivoPadrao(), cfg.arquivo);
    ciclo->envio = &linha;
    ciclo->executaCiclo();
    ASSERT_EQ(ciclo->resumoDoUltimoCiclo().backup.estado, ResultadoBackup::Estado::EmEnvio);
    vende(1);
    ciclo->executaCiclo();
    EXPECT_EQ(vendasNaNuvem(), 1);
    EXPECT_EQ(ciclo->resumoDoUltimoCiclo().backup.estado, ResultadoBackup::Estado::EnvioEmAndamento);
    linha.espera();
    EXPECT_EQ(conteudo(noHost()), kAnterior);
    EXPECT_EQ(stores(), 1);
    const LinhaHistorico primeiro = linhaDoCiclo(1);
    EXPECT_EQ(primeiro.backup, ResultadoBackup::Estado::FalhaNoEnvio);
    EXPECT_FALSE(primeiro.enviado);
    EXPECT_EQ(primeiro.textoDoResultado(), QStringLiteral("falhou"));
    EXPECT_EQ(primeiro.fase, QStringLiteral("envio do backup"));
    EXPECT_TRUE(primeiro.erro.contains(QStringLiteral("FTP/StallTimeout 2 s"))) << primeiro.erro.toStdString();
    const auto a = RegistroDoAndamento::para(cfg.arquivo).le();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->fase, AndamentoDoEnvio::Fase::Falhou);
}

TEST_F(Envio, ParadaDuranteOEnvioDeixaOArquivoAnteriorEOHistoricoDizInterrompido) {
    FtpTeste::Opcoes o;
    o.recebeBytesPorSegundo = 64 * 1024;
    preparaLoja(o, 2 << 20);
    EnvioNaLinha linha(Historico::arquivoPadrao(), cfg.arquivo);
    ciclo->envio = &linha;
    ciclo->executaCiclo();
    ASSERT_TRUE(linha.emAndamento());
    ASSERT_TRUE(
        espera([&] { return linha.andamento().contains(QStringLiteral("(1")) || !linha.emAndamento(); }, 20000));
    parada::pede(SIGTERM);
    linha.espera();
    EXPECT_EQ(conteudo(noHost()), kAnterior);
    const LinhaHistorico l = linhaDoCiclo(0);
    EXPECT_EQ(l.backup, ResultadoBackup::Estado::FalhaNoEnvio);
    EXPECT_TRUE(l.erro.contains(QStringLiteral("envio interrompido por SIGTERM"))) << l.erro.toStdString();
    EXPECT_TRUE(l.erro.contains(QStringLiteral("o arquivo anterior continua inteiro no hosting")));
    const auto a = RegistroDoAndamento::para(cfg.arquivo).le();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->fase, AndamentoDoEnvio::Fase::Interrompido);
}

TEST_F(Envio, TetoDeTaxaECadenciaSaoRespeitados) {
    // 1 MiB under a cap of 256 KiB/s takes four seconds however fast the host is.
    preparaLoja(FtpTeste::Opcoes{}, 1 << 20, QStringLiteral("MaxUploadRate=256\n[Backup]\nMinutesBetweenUploads=30\n"));
    ASSERT_EQ(cfg.ftp.maxUploadRate, 256);
    ASSERT_EQ(cfg.minutesBetweenUploads, 30);
    ciclo->executaCiclo();
    ResumoCiclo r = ciclo->resumoDoUltimoCiclo();
    ASSERT_EQ(r.backup.estado, ResultadoBackup::Estado::Enviado) << r.backup.detalhe.toStdString();
    EXPECT_GE(r.backup.segundosDoEnvio, 3.0);
    EXPECT_EQ(linhaDoCiclo(0).bytesEnviados, QFileInfo(r.backup.arquivo).size());

    // A change within the cadence waits, naming when the next upload may start; the archive of
    // the last upload stays, and nothing is made.
    vende(1);
    ftp->limpaComandos();
    ciclo->executaCiclo();
    r = ciclo->resumoDoUltimoCiclo();
    EXPECT_EQ(r.backup.estado, ResultadoBackup::Estado::Adiado);
    EXPECT_TRUE(r.backup.detalhe.contains(QStringLiteral("Backup/MinutesBetweenUploads = 30")))
        << r.backup.detalhe.toStdString();
    EXPECT_TRUE(ciclo->falhaDoUltimoCiclo().isEmpty());
    EXPECT_EQ(stores(), 0);
    EXPECT_TRUE(QFileInfo::exists(r.backup.arquivo));
    EXPECT_EQ(linhaDoCiclo(0).textoDoBackup(), QStringLiteral("adiado"));

    // Once the cadence has passed, the change goes.
    const RegistroDoAndamento registro = RegistroDoAndamento::para(cfg.arquivo);
    AndamentoDoEnvio a = *registro.le();
    a.inicio -= 31 * 60000;
    a.fim -= 31 * 60000;
    registro.grava(a);
    ciclo->executaCiclo();
    EXPECT_EQ(ciclo->resumoDoUltimoCiclo().backup.estado, ResultadoBackup::Estado::Enviado);
    EXPECT_EQ(stores(), 1);

    // Past midnight within the cadence the day's archive has a new name and does not exist yet:
    // the row names no archive (no "(name, )"), and a next upload on another day names that day.
    a = *registro.le();
    a.inicio = QDateTime::currentMSecsSinceEpoch();
    registro.grava(a);
    ciclo->agora = [] { return QDateTime::currentDateTime().addDays(1); };
    cfg.minutesBetweenUploads = 2 * 24 * 60;
    vende(2);
    ciclo->executaCiclo();
    r = ciclo->resumoDoUltimoCiclo();
    ASSERT_EQ(r.backup.estado, ResultadoBackup::Estado::Adiado);
    EXPECT_EQ(stores(), 1);
    const LinhaHistorico meiaNoite = linhaDoCiclo(0);
    EXPECT_TRUE(meiaNoite.arquivo.isEmpty()) << meiaNoite.arquivo.toStdString();
    EXPECT_FALSE(resumoEmUmaLinha(meiaNoite).contains(QStringLiteral(", )")))
        << resumoEmUmaLinha(meiaNoite).toStdString();
    const QString dia = QDateTime::currentDateTime().addDays(2).toString(QStringLiteral("dd/MM"));
    EXPECT_TRUE(r.backup.detalhe.contains(QStringLiteral(" de ") + dia)) << r.backup.detalhe.toStdString();
}

TEST_F(Envio, BandejaNaoFazOutroArquivoEnquantoUmProcessoDoModoTimerEnvia) {
    preparaLoja(FtpTeste::Opcoes{}, 4096);
    EnvioNaLinha linha(Historico::arquivoPadrao(), cfg.arquivo);
    ciclo->envio = &linha;
    {
        // The upload lock, as an upload process left by a timer-mode run holds it.
        Instancia processo(QFileInfo(cfg.arquivo).canonicalFilePath() + QStringLiteral("#envio"),
                           QStringLiteral("reposicao --upload-backup"));
        ASSERT_TRUE(processo.trava());
        ciclo->executaCiclo();
        EXPECT_EQ(ciclo->resumoDoUltimoCiclo().backup.estado, ResultadoBackup::Estado::EnvioEmAndamento);
        EXPECT_EQ(stores(), 0);
    }
    ciclo->executaCiclo();
    EXPECT_EQ(ciclo->resumoDoUltimoCiclo().backup.estado, ResultadoBackup::Estado::EmEnvio);
    linha.espera();
    EXPECT_EQ(stores(), 1);
}

TEST(AvisoDoEnvio, EnvioMaisLongoQueACadencia) {
    AndamentoDoEnvio a;
    a.fase = AndamentoDoEnvio::Fase::Enviado;
    a.inicio = 0;
    a.fim = 15 * 60000;
    a.bytes = qint64(212) << 20;
    EXPECT_EQ(AvisoDoUltimoEnvio(a, 10),
              QStringLiteral("o último envio levou 15 min para 212 MiB; com envio a cada 10 min o link fica ocupado o "
                             "dia todo: ajuste Backup/MinutesBetweenUploads ou FTP/MaxUploadRate"));
    // Within the cadence, or below the cycles' own ten minutes: nothing to say.
    EXPECT_TRUE(AvisoDoUltimoEnvio(a, 60).isEmpty());
    EXPECT_EQ(AvisoDoUltimoEnvio(a, 0), AvisoDoUltimoEnvio(a, 10));
    a.fim = 9 * 60000;
    EXPECT_TRUE(AvisoDoUltimoEnvio(a, 0).isEmpty());
    a.fim = 15 * 60000;
    a.fase = AndamentoDoEnvio::Fase::Falhou;
    EXPECT_TRUE(AvisoDoUltimoEnvio(a, 10).isEmpty());
}

TEST_F(Envio, CheckECicloAvisamQuandoOUltimoEnvioPassaDaCadencia) {
    preparaLoja(FtpTeste::Opcoes{}, 4096);
    AndamentoDoEnvio a;
    a.fase = AndamentoDoEnvio::Fase::Enviado;
    a.inicio = QDateTime::currentMSecsSinceEpoch() - 16 * 60000;
    a.fim = a.inicio + 15 * 60000;
    a.bytes = qint64(212) << 20;
    RegistroDoAndamento::para(cfg.arquivo).grava(a);
    const QString texto =
        QStringLiteral("o último envio levou 15 min para 212 MiB; com envio a cada 10 min o link fica "
                       "ocupado o dia todo: ajuste Backup/MinutesBetweenUploads ou FTP/MaxUploadRate");
    QProcess p;
    p.start(QStringLiteral(REPOSICAO_EXE),
            {QStringLiteral("--check"), QStringLiteral("--config"), loja->arquivoConfig()});
    ASSERT_TRUE(p.waitForFinished(120000));
    const QString saida = QString::fromUtf8(p.readAllStandardOutput());
    EXPECT_TRUE(saida.contains(QStringLiteral("O") + texto.mid(1))) << saida.toStdString();

    // The cycle's own warning says the same, and the cycle still goes through.
    ciclo->executaCiclo();
    EXPECT_EQ(ciclo->resumoDoUltimoCiclo().resultado, ResumoCiclo::Resultado::ConcluidoComAvisos);
    EXPECT_TRUE(ciclo->resumoDoUltimoCiclo().avisos.contains(texto))
        << ciclo->resumoDoUltimoCiclo().avisos.toStdString();
}

// Timer mode: `--once --detach-upload` hands its archive to a process of its own and ends with
// its cycle; a run while that upload goes on synchronises and makes no archive; a stop of the
// upload process leaves the host's earlier archive and the history says so. Without the option
// `--once` waits for its upload and its exit code says how it went.
class EnvioNoModoTimer : public Envio {
protected:
    int once(bool destaca = true, QString* erros = nullptr) {
        QProcess p;
        if (!erros)
            p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QStringList args{QStringLiteral("--once"), QStringLiteral("--quiet"), QStringLiteral("--config"),
                         loja->arquivoConfig()};
        if (destaca)
            args << QStringLiteral("--detach-upload");
        p.start(QStringLiteral(REPOSICAO_EXE), args);
        EXPECT_TRUE(p.waitForFinished(120000));
        if (erros)
            *erros = QString::fromUtf8(p.readAllStandardError());
        return p.exitCode();
    }
    std::optional<AndamentoDoEnvio> andamento() const { return RegistroDoAndamento::para(cfg.arquivo).le(); }
    // The history still has that cycle's upload on its way.
    bool emEnvio(int deTras) { return linhaDoCiclo(deTras).backup == ResultadoBackup::Estado::EmEnvio; }
    // The upload process took the archive and is sending it.
    bool enviando() const {
        const auto a = andamento();
        return a && a->fase == AndamentoDoEnvio::Fase::Enviando && ::kill(pid_t(a->pid), 0) == 0;
    }
};

TEST_F(EnvioNoModoTimer, OnceTerminaComOCicloEOEnvioSegueNumProcessoProprio) {
    FtpTeste::Opcoes o;
    o.recebeBytesPorSegundo = 256 * 1024;
    preparaLoja(o, 360 << 10);
    vende(1);
    EXPECT_EQ(once(), 0);
    ASSERT_TRUE(espera([&] { return enviando() || (andamento() && andamento()->terminou()); }, 20000));
    EXPECT_TRUE(enviando()) << "the host took the archive before the run ended";
    EXPECT_EQ(vendasNaNuvem(), 1);
    EXPECT_EQ(linhaDoCiclo(0).textoDoBackup(), QStringLiteral("em envio"));

    // The timer's next run while it goes on: the sale goes up, no second archive.
    vende(2);
    EXPECT_EQ(once(), 0);
    EXPECT_EQ(vendasNaNuvem(), 2);
    EXPECT_EQ(linhaDoCiclo(0).textoDoBackup(), QStringLiteral("aguarda envio anterior"));
    EXPECT_LE(stores(), 1);

    // The record says it ended; the history follows it moments later.
    ASSERT_TRUE(espera([&] { return andamento() && andamento()->terminou() && !emEnvio(1); }, 60000));
    EXPECT_EQ(andamento()->fase, AndamentoDoEnvio::Fase::Enviado) << andamento()->erro.toStdString();
    EXPECT_EQ(stores(), 1);
    EXPECT_EQ(QFileInfo(noHost()).size(), andamento()->bytes);
    const LinhaHistorico primeiro = linhaDoCiclo(1);
    EXPECT_EQ(primeiro.backup, ResultadoBackup::Estado::Enviado);
    EXPECT_GT(primeiro.segundosDoEnvio, 1.0);
    EXPECT_EQ(primeiro.bytesEnviados, andamento()->bytes);
}

TEST_F(EnvioNoModoTimer, SinalNoProcessoDeEnvioDeixaOArquivoAnteriorEOHistoricoDizInterrompido) {
    FtpTeste::Opcoes o;
    o.recebeBytesPorSegundo = 64 * 1024;
    preparaLoja(o, 1 << 20);
    EXPECT_EQ(once(), 0);
    ASSERT_TRUE(espera([&] { return enviando(); }, 20000));
    ASSERT_EQ(::kill(pid_t(andamento()->pid), SIGTERM), 0);
    ASSERT_TRUE(espera([&] { return andamento()->terminou() && !emEnvio(0); }, 20000));
    EXPECT_EQ(andamento()->fase, AndamentoDoEnvio::Fase::Interrompido);
    EXPECT_EQ(conteudo(noHost()), kAnterior);
    const LinhaHistorico l = linhaDoCiclo(0);
    EXPECT_EQ(l.backup, ResultadoBackup::Estado::FalhaNoEnvio);
    EXPECT_TRUE(l.erro.contains(QStringLiteral("envio interrompido por SIGTERM"))) << l.erro.toStdString();
    // The next run makes and hands over a new archive (stopped too, not to wait for it).
    EXPECT_EQ(once(), 0);
    EXPECT_EQ(linhaDoCiclo(0).textoDoBackup(), QStringLiteral("em envio"));
    ASSERT_TRUE(espera([&] { return enviando(); }, 20000));
    ::kill(pid_t(andamento()->pid), SIGTERM);
    EXPECT_TRUE(espera([&] { return andamento()->terminou(); }, 20000));
}

TEST_F(EnvioNoModoTimer, OnceSemDestacarEsperaOEnvioESaiComOSeuDesfecho) {
    preparaLoja({}, 64 << 10);
    // A host that refuses the write: exit 1 naming it, the earlier archive kept, the history final.
    ftp->falhas({QStringLiteral("STOR")});
    vende(1);
    QString erros;
    EXPECT_EQ(once(false, &erros), 1);
    EXPECT_TRUE(erros.contains(QStringLiteral("não foi possível gravar"))) << erros.toStdString();
    EXPECT_EQ(conteudo(noHost()), kAnterior);
    EXPECT_EQ(vendasNaNuvem(), 1);
    LinhaHistorico l = linhaDoCiclo(0);
    EXPECT_EQ(l.backup, ResultadoBackup::Estado::FalhaNoEnvio) << l.textoDoBackup().toStdString();
    EXPECT_TRUE(l.erro.contains(QStringLiteral("não foi possível gravar"))) << l.erro.toStdString();
    ASSERT_TRUE(andamento());
    EXPECT_EQ(andamento()->fase, AndamentoDoEnvio::Fase::Falhou);

    // A host that takes it: exit 0 with the new archive on the host when the run ends.
    ftp->falhas({});
    vende(2);
    EXPECT_EQ(once(false, &erros), 0) << erros.toStdString();
    ASSERT_TRUE(andamento());
    EXPECT_EQ(andamento()->fase, AndamentoDoEnvio::Fase::Enviado) << andamento()->erro.toStdString();
    EXPECT_NE(conteudo(noHost()), kAnterior);
    EXPECT_EQ(QFileInfo(noHost()).size(), andamento()->bytes);
    EXPECT_EQ(conteudo(noHost()), conteudo(andamento()->arquivo));
    EXPECT_EQ(vendasNaNuvem(), 2);
    l = linhaDoCiclo(0);
    EXPECT_EQ(l.backup, ResultadoBackup::Estado::Enviado) << l.textoDoBackup().toStdString();
    EXPECT_GE(l.segundosDoEnvio, 0.0);
}

} // namespace
