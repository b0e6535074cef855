// What the office watches, on the real executable: --status on the history, the pings of a cycle
// to receivers of our own on loopback (HTTP, HTTPS, one that never answers, one that refuses),
// the metrics file, reposicao_estado, and --lojas over the chain, also behind pgbouncer.
#include "Historico.h"
#include "Monitor.h"
#include "Pooler.h"
#include "Rede.h"
#include "Suporte.h"
#include "Vigia.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace rp;
using rp::teste::LojaTeste;
using rp::teste::nuvem;
using rp::teste::NuvemTeste;
using rp::teste::Pooler;
using rp::teste::portaLivre;

namespace {

struct Saida {
    int codigo;
    QString saida, erro;
    qint64 ms;
};

Saida roda(const QStringList& args) {
    QProcess p;
    QElapsedTimer t;
    t.start();
    p.start(QStringLiteral(REPOSICAO_EXE), args);
    EXPECT_TRUE(p.waitForFinished(120000));
    return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError()),
            t.elapsed()};
}

QString pastaEstado() {
    return Config::pastaEstado();
}

QString registro() {
    return teste::le(QDir(pastaEstado()).filePath(QStringLiteral("reposicao.log")));
}

// ---- --status ------------------------------------------------------------------------------

using Resultado = ResumoCiclo::Resultado;
using EstadoBackup = backup::ResultadoBackup::Estado;

LinhaHistorico ciclo(Resultado r, int minutosAtras, std::optional<EstadoBackup> b = EstadoBackup::SemPermissao) {
    LinhaHistorico l;
    l.fim = QDateTime::currentDateTime().addSecs(-qint64(minutosAtras) * 60);
    l.inicio = l.fim.addSecs(-20);
    l.resultado = r;
    l.movidos = {3, 2, 1, 0};
    l.backup = b;
    l.enviado = b == EstadoBackup::Enviado;
    if (l.enviado) {
        l.arquivo = QStringLiteral("BACKUP_CaixaNorte_Loja.zip");
        l.tamanho = 123456;
    }
    if (r == Resultado::Falhou) {
        l.fase = QStringLiteral("envio de vendas");
        l.erro = QStringLiteral("a conexão com a nuvem foi perdida\nDETAIL: linha | 2");
    }
    if (r == Resultado::ConcluidoComAvisos)
        l.avisos = QStringLiteral("2 vendas retidas: 15, 16");
    return l;
}

TEST(Status, UmaLinhaECodigoPorEstado) {
    LojaTeste loja;
    loja.config();
    const QString historico = Historico::arquivoPadrao();
    struct Caso {
        const char* nome;
        QList<LinhaHistorico> linhas; // oldest first
        int codigo;
        const char* contem;
    };
    LinhaHistorico repetida = ciclo(Resultado::ConcluidoComAvisos, 3);
    repetida.avisos = QStringLiteral("a etapa envio de estoque foi repetida após conflito com outra sessão (deadlock "
                                     "detected), tentativa 2 de 4");
    const QList<Caso> casos{
        {"nenhum", {}, 3, "REPOSICAO UNKNOWN - nenhum ciclo registrado"},
        {"bom", {ciclo(Resultado::Concluido, 3)}, 0, "REPOSICAO OK - último ciclo concluído"},
        {"bom com backup",
         {ciclo(Resultado::Concluido, 130, EstadoBackup::Enviado),
          ciclo(Resultado::Concluido, 3, EstadoBackup::SemAlteracoes)},
         0,
         "backup no servidor há 2 h"},
        {"avisos", {ciclo(Resultado::ConcluidoComAvisos, 3)}, 1, "REPOSICAO WARNING - o último ciclo"},
        // Nothing held: a phase that lost a conflict and was run again.
        {"repetida", {repetida}, 1, "terminou com avisos: a etapa envio de estoque foi repetida"},
        {"sem internet",
         {ciclo(Resultado::Concluido, 12), ciclo(Resultado::SemInternet, 2, std::nullopt)},
         1,
         "não teve acesso à internet"},
        {"falhou",
         {ciclo(Resultado::Concluido, 12), ciclo(Resultado::Falhou, 2)},
         2,
         "REPOSICAO CRITICAL - o último ciclo"},
        {"meia hora parado", {ciclo(Resultado::Concluido, 40)}, 1, "nenhum ciclo concluído há 40 min"},
        {"parado", {ciclo(Resultado::Concluido, 95)}, 2, "nenhum ciclo concluído há 95 min (limite 60 min"},
        {"backup velho",
         {ciclo(Resultado::Concluido, 30 * 60, EstadoBackup::Enviado), ciclo(Resultado::Concluido, 2, std::nullopt)},
         2,
         "o backup do servidor tem 30 h"},
        {"backup nunca chegou",
         {ciclo(Resultado::Falhou, 2, EstadoBackup::FalhaNoEnvio)},
         2,
         "nenhum backup chegou ao servidor"},
    };
    static const QRegularExpression kLinha(QStringLiteral(
        "^REPOSICAO (OK|WARNING|CRITICAL|UNKNOWN) - [^|\\n]+ \\| idade_ciclo_bom=(U|\\d+s);\\d+;\\d+;0 "
        "idade_backup=(U|\\d+s);\\d*;\\d*;0 linhas_enviadas=(U|\\d+);;;0 bytes_arquivo=(U|\\d+B);;;0\\n$"));
    for (const Caso& c : casos) {
        QFile::remove(historico);
        if (!c.linhas.isEmpty()) {
            Historico h(historico);
            for (const LinhaHistorico& l : c.linhas)
                h.grava(l);
        }
        const Saida s = roda({QStringLiteral("--status"), QStringLiteral("--config"), loja.arquivoConfig()});
        EXPECT_EQ(s.codigo, c.codigo) << c.nome << ": " << s.saida.toStdString();
        EXPECT_TRUE(s.saida.contains(QString::fromUtf8(c.contem))) << c.nome << ": " << s.saida.toStdString();
        EXPECT_TRUE(kLinha.match(s.saida).hasMatch()) << c.nome << ": " << s.saida.toStdString();
        // It reads and writes nothing: no history where there was none.
        EXPECT_EQ(QFile::exists(historico), !c.linhas.isEmpty()) << c.nome;
    }
    // The thresholds are settings.
    QFile::remove(historico);
    Historico(historico).grava(ciclo(Resultado::Concluido, 95));
    loja.config(QStringLiteral("[Monitor]\nCriticalMinutes=240\n"));
    const Saida s = roda({QStringLiteral("--status"), QStringLiteral("--config"), loja.arquivoConfig()});
    EXPECT_EQ(s.codigo, 0) << s.saida.toStdString();
    EXPECT_TRUE(s.saida.contains(QStringLiteral("idade_ciclo_bom=57")) &&
                s.saida.contains(QStringLiteral(";7200;14400;0")))
        << s.saida.toStdString();
    // Cycles that go through on an empty store record neither sync nor back up: not healthy.
    QFile::remove(historico);
    Historico(historico).grava(ciclo(Resultado::Concluido, 3));
    loja.executa(QStringLiteral("CadLojas"), QStringLiteral("UPDATE CadLojas SET CNPJ = ''"));
    const Saida vazia = roda({QStringLiteral("--status"), QStringLiteral("--config"), loja.arquivoConfig()});
    EXPECT_EQ(vazia.codigo, 1) << vazia.saida.toStdString();
    EXPECT_TRUE(vazia.saida.startsWith(QStringLiteral("REPOSICAO WARNING - o registro da loja (CadLojas) está vazio "
                                                      "ou sem CNPJ: a loja não sincroniza nem faz backup")))
        << vazia.saida.toStdString();
    loja.executa(QStringLiteral("CadLojas"), QStringLiteral("DELETE FROM CadLojas"));
    EXPECT_EQ(roda({QStringLiteral("--status"), QStringLiteral("--config"), loja.arquivoConfig()}).codigo, 1);
    QFile::remove(historico);
}

// An upload beside the cycles ends after its cycle did: the cycles that waited on it are not
// what --status reads, the upload's outcome is, and the backup's age runs from its end.
TEST(Status, EnvioQueTerminaDepoisDoCiclo) {
    LojaTeste loja;
    loja.config();
    const QString historico = Historico::arquivoPadrao();
    const auto status = [&] {
        return roda({QStringLiteral("--status"), QStringLiteral("--config"), loja.arquivoConfig()});
    };
    const auto escreve = [&](const QList<LinhaHistorico>& linhas) {
        QFile::remove(historico);
        Historico h(historico);
        for (const LinhaHistorico& l : linhas)
            h.grava(l);
    };
    const LinhaHistorico fez = ciclo(Resultado::Concluido, 30 * 60, EstadoBackup::EmEnvio);
    const LinhaHistorico esperou = ciclo(Resultado::Concluido, 2, EstadoBackup::EnvioEmAndamento);

    // Still on its way, an earlier archive on the host: not a failure.
    escreve({ciclo(Resultado::Concluido, 130, EstadoBackup::Enviado),
             ciclo(Resultado::Concluido, 3, EstadoBackup::EmEnvio)});
    Saida s = status();
    EXPECT_EQ(s.codigo, 0) << s.saida.toStdString();
    EXPECT_TRUE(s.saida.contains(QStringLiteral("backup no servidor há 2 h; backup novo em envio desde")))
        << s.saida.toStdString();

    // Sent hours after its cycle: the age is the upload's, not the cycle's 30 h.
    escreve({fez, esperou});
    backup::ResultadoBackup r;
    r.estado = EstadoBackup::Enviado;
    r.segundosDoEnvio = 600;
    r.bytesEnviados = 1 << 20;
    ASSERT_TRUE(Historico(historico).gravaEnvio(fez.inicio, r));
    s = status();
    EXPECT_EQ(s.codigo, 0) << s.saida.toStdString();
    EXPECT_TRUE(s.saida.contains(QStringLiteral("backup no servidor há 0 min"))) << s.saida.toStdString();

    // Failed after its cycle, the newest row a cycle that waited on it: --status says so.
    escreve({ciclo(Resultado::Concluido, 60, EstadoBackup::Enviado), fez, esperou});
    r.estado = EstadoBackup::FalhaNoEnvio;
    r.detalhe = QStringLiteral("envio interrompido por SIGTERM depois de 40 s");
    ASSERT_TRUE(Historico(historico).gravaEnvio(fez.inicio, r));
    s = status();
    EXPECT_EQ(s.codigo, 2) << s.saida.toStdString();
    EXPECT_TRUE(s.saida.contains(QStringLiteral("REPOSICAO CRITICAL - o backup do ciclo de %1 não chegou ao "
                                                "servidor: backup não enviado: envio interrompido por SIGTERM")
                                     .arg(fez.inicio.toString(QStringLiteral("dd/MM HH:mm")))))
        << s.saida.toStdString();
    // The cycles on either side went through: the failure is the upload's alone.
    EXPECT_FALSE(s.saida.contains(QStringLiteral("o último ciclo"))) << s.saida.toStdString();
    QFile::remove(historico);
}

// ---- The metrics file ----------------------------------------------------------------------

// What promtool would refuse, checked here too: every sample named reposicao_…, of a metric
// with a HELP and a TYPE given once and before it, its labels quoted, its value a number.
QString formatoDasMetricas(const QString& texto) {
    static const QRegularExpression kAjuda(QStringLiteral("^# HELP (reposicao_[a-z_]+) \\S.*$"));
    static const QRegularExpression kTipo(QStringLiteral("^# TYPE (reposicao_[a-z_]+) (gauge|counter)$"));
    static const QRegularExpression kAmostra(
        QStringLiteral("^(reposicao_[a-z_]+)(\\{[a-z_]+=\"[^\"\\\\]*\"(,[a-z_]+=\"[^\"\\\\]*\")*\\})? "
                       "(-?[0-9]+(\\.[0-9]+)?(e[+-]?[0-9]+)?)$"));
    if (!texto.endsWith(QLatin1Char('\n')))
        return QStringLiteral("não termina em fim de linha");
    QSet<QString> tipos, ajudas;
    for (const QString& l : texto.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (const auto m = kAjuda.match(l); m.hasMatch()) {
            if (ajudas.contains(m.captured(1)))
                return QStringLiteral("HELP repetido: ") + l;
            ajudas << m.captured(1);
        } else if (const auto t = kTipo.match(l); t.hasMatch()) {
            if (tipos.contains(t.captured(1)) || !ajudas.contains(t.captured(1)))
                return QStringLiteral("TYPE fora do lugar: ") + l;
            tipos << t.captured(1);
        } else if (const auto a = kAmostra.match(l); a.hasMatch()) {
            if (!tipos.contains(a.captured(1)))
                return QStringLiteral("amostra sem TYPE: ") + l;
        } else {
            return QStringLiteral("linha fora do formato: ") + l;
        }
    }
    return {};
}

// Debian's promtool (package prometheus), where it is installed or REPOSICAO_PROMTOOL names it.
QString promtool() {
    const QString dado = qEnvironmentVariable("REPOSICAO_PROMTOOL");
    return dado.isEmpty() ? QStandardPaths::findExecutable(QStringLiteral("promtool")) : dado;
}

void confereMetricas(const QString& arquivo) {
    const QString texto = teste::le(arquivo);
    ASSERT_FALSE(texto.isEmpty()) << arquivo.toStdString();
    EXPECT_EQ(formatoDasMetricas(texto), QString()) << texto.toStdString();
    const QString p = promtool();
    if (p.isEmpty())
        return;
    QProcess proc;
    proc.setStandardInputFile(arquivo);
    proc.start(p, {QStringLiteral("check"), QStringLiteral("metrics")});
    ASSERT_TRUE(proc.waitForFinished(30000));
    EXPECT_EQ(proc.exitCode(), 0) << proc.readAllStandardOutput().toStdString()
                                  << proc.readAllStandardError().toStdString();
}

TEST(Metricas, NuncaVistasPelaMetade) {
    QTemporaryDir dir;
    const QString arquivo = dir.filePath(QStringLiteral("reposicao.prom"));
    const QByteArray a(300 * 1024, 'a');
    const QByteArray b(7, 'b');
    ASSERT_EQ(monitor::gravaAtomico(arquivo, a), QString());
    std::atomic<bool> fim = false;
    std::atomic<int> ruins = 0, lidas = 0;
    std::thread leitor([&] {
        while (!fim) {
            QFile f(arquivo);
            if (!f.open(QIODevice::ReadOnly)) {
                ++ruins;
                continue;
            }
            const QByteArray x = f.readAll();
            ruins += (x != a && x != b) ? 1 : 0;
            ++lidas;
        }
    });
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(monitor::gravaAtomico(arquivo, i % 2 ? a : b), QString());
    fim = true;
    leitor.join();
    EXPECT_EQ(ruins, 0);
    EXPECT_GT(lidas, 0);
    // Readable by the collector, which runs as another user.
    EXPECT_TRUE(QFile::permissions(arquivo) & QFile::ReadOther);
    EXPECT_NE(monitor::gravaAtomico(dir.filePath(QStringLiteral("falta/x.prom")), b), QString());
}

// The cycle wrote the file while its archive was still on its way; the upload's end writes the
// backup's lines again and leaves the cycle's.
TEST(Metricas, FimDoEnvioReescreveAsDoBackup) {
    LojaTeste loja;
    loja.config();
    const QString historico = Historico::arquivoPadrao();
    QFile::remove(historico);
    const LinhaHistorico fez = ciclo(Resultado::Concluido, 5, EstadoBackup::EmEnvio);
    Historico(historico).grava(fez);
    ResumoCiclo r;
    r.inicio = fez.inicio;
    r.fim = fez.fim;
    r.resultado = Resultado::Concluido;
    r.fezBackup = true;
    r.backup.estado = EstadoBackup::EmEnvio;
    QTemporaryDir dir;
    const QString arquivo = dir.filePath(QStringLiteral("reposicao.prom"));
    ASSERT_EQ(
        monitor::gravaAtomico(
            arquivo,
            monitor::metricas(r, monitor::le(historico, loja.arquivoConfig(), nullptr), QStringLiteral("1")).toUtf8()),
        QString());
    EXPECT_TRUE(teste::le(arquivo).contains(QStringLiteral("\nreposicao_backup_upload_running 1\n")));
    backup::ResultadoBackup falha;
    falha.estado = EstadoBackup::FalhaNoEnvio;
    falha.detalhe = QStringLiteral("o servidor recusou");
    ASSERT_TRUE(Historico(historico).gravaEnvio(fez.inicio, falha));
    EXPECT_EQ(monitor::atualizaMetricasDoBackup(arquivo, historico, loja.arquivoConfig()), QString());
    const QString texto = teste::le(arquivo);
    for (const char* linha : {"\nreposicao_backup_upload_running 0\n", "\nreposicao_last_backup_success 0\n",
                              "\nreposicao_last_cycle_success 1\n"})
        EXPECT_TRUE(texto.contains(QLatin1String(linha))) << linha << "\n" << texto.toStdString();
    EXPECT_EQ(texto.count(QStringLiteral("# HELP reposicao_backup_upload_running")), 1) << texto.toStdString();
    confereMetricas(arquivo);
    QFile::remove(historico);
}

TEST(Metricas, UrlMascarada) {
    const QString m = monitor::urlMascarada(
        QStringLiteral("https://ana:segredo@hc.example.com/ping/5f1c3a9e-7d2b-4c1a-9f00-123456789abc?k=x"));
    EXPECT_FALSE(m.contains(QStringLiteral("segredo")));
    EXPECT_FALSE(m.contains(QStringLiteral("123456789abc")));
    EXPECT_FALSE(m.contains(QStringLiteral("k=x")));
    EXPECT_TRUE(m.contains(QStringLiteral("hc.example.com/ping/5f1c***"))) << m.toStdString();
}

// ---- Pings -------------------------------------------------------------------------------

// A receiver of our own (tests/support/ping_teste.py): what it was sent, line by line.
class Receptor {
public:
    enum class Modo { Http, Https, Mudo };
    explicit Receptor(Modo modo) {
        QStringList args{QStringLiteral("%1/tests/support/ping_teste.py").arg(teste::raizDoProjeto()),
                         QStringLiteral("--registro"), registro()};
        if (modo == Modo::Mudo)
            args << QStringLiteral("--mudo");
        if (modo == Modo::Https)
            args << QStringLiteral("--cert") << certificado() << QStringLiteral("--key") << chave();
        proc_.start(QStringLiteral("/usr/bin/python3"), args);
        if (!proc_.waitForReadyRead(10000))
            throw std::runtime_error("ping receiver did not start");
        porta_ = proc_.readLine().trimmed().toInt();
    }
    ~Receptor() {
        proc_.kill();
        proc_.waitForFinished();
    }
    [[nodiscard]] int porta() const { return porta_; }
    QList<QJsonObject> pedidos() const {
        QList<QJsonObject> v;
        for (const QString& l : teste::le(registro()).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            v << QJsonDocument::fromJson(l.toUtf8()).object();
        return v;
    }
    // A certificate for 127.0.0.1 made once per test run, and its key.
    static QString certificado() {
        static const QString c = [] {
            static QTemporaryDir dir;
            const QString cert = dir.filePath(QStringLiteral("cert.pem"));
            QProcess o;
            o.start(QStringLiteral("openssl"),
                    {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                     QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-days"), QStringLiteral("2"),
                     QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
                     QStringLiteral("subjectAltName=IP:127.0.0.1"), QStringLiteral("-keyout"),
                     dir.filePath(QStringLiteral("key.pem")), QStringLiteral("-out"), cert});
            o.waitForFinished(60000);
            return cert;
        }();
        return c;
    }
    static QString chave() { return QFileInfo(certificado()).absolutePath() + QStringLiteral("/key.pem"); }

private:
    [[nodiscard]] QString registro() const { return dir_.filePath(QStringLiteral("pedidos.jsonl")); }
    QTemporaryDir dir_;
    QProcess proc_;
    int porta_ = 0;
};

const QString kToken = QStringLiteral("5f1c3a9e-7d2b-4c1a-9f00-123456789abc");

class Avisos : public ::testing::Test {
protected:
    void SetUp() override {
        nuvem().limpa();
        QFile::remove(Historico::arquivoPadrao());
    }
    QString metricas() const { return loja.raiz() + QStringLiteral("/textfile/reposicao.prom"); }
    // One cycle of the real program with the ping at `url`.
    Saida umCiclo(const QString& url, const QString& extra = {}) {
        QDir().mkpath(loja.raiz() + QStringLiteral("/textfile"));
        loja.config(QStringLiteral("[Monitor]\nPingUrl=%1\nMetricsFile=%2\n%3").arg(url, metricas(), extra));
        return roda({QStringLiteral("--once"), QStringLiteral("--config"), loja.arquivoConfig()});
    }
    LojaTeste loja;
};

TEST_F(Avisos, InicioESucessoComOResumo) {
    Receptor r(Receptor::Modo::Http);
    const Saida s = umCiclo(QStringLiteral("http://127.0.0.1:%1/ping/%2").arg(r.porta()).arg(kToken));
    ASSERT_EQ(s.codigo, 0) << s.erro.toStdString();
    const auto p = r.pedidos();
    ASSERT_EQ(p.size(), 2);
    EXPECT_EQ(p[0][QStringLiteral("caminho")].toString(), QStringLiteral("/ping/%1/start").arg(kToken));
    EXPECT_EQ(p[1][QStringLiteral("caminho")].toString(), QStringLiteral("/ping/%1").arg(kToken));
    EXPECT_EQ(p[1][QStringLiteral("metodo")].toString(), QStringLiteral("POST"));
    EXPECT_TRUE(p[1][QStringLiteral("corpo")].toString().startsWith(QStringLiteral("ciclo concluído (")))
        << p[1][QStringLiteral("corpo")].toString().toStdString();
    confereMetricas(metricas());
    const QString m = teste::le(metricas());
    EXPECT_TRUE(m.contains(QStringLiteral("reposicao_last_cycle_success 1\n")));
    EXPECT_TRUE(m.contains(QStringLiteral("reposicao_last_cycle_outcome{outcome=\"concluido\"} 1\n")));
    EXPECT_TRUE(m.contains(QStringLiteral("reposicao_last_cycle_phase_duration_seconds{phase=\"sincronizacao\"}")));
    EXPECT_TRUE(m.contains(QStringLiteral("reposicao_info{version=\"%1\"} 1").arg(QStringLiteral(REPOSICAO_VERSION))));
}

TEST_F(Avisos, FalhaComErroEFimDoLog) {
    Receptor r(Receptor::Modo::Http);
    // The control record cannot be written: the cycle fails.
    nuvem().executa(QStringLiteral("ALTER TABLE loja_ctrlatualizacao RENAME TO ctrl_fora"));
    const Saida s = umCiclo(QStringLiteral("http://127.0.0.1:%1/ping/%2").arg(r.porta()).arg(kToken));
    nuvem().executa(QStringLiteral("ALTER TABLE ctrl_fora RENAME TO loja_ctrlatualizacao"));
    EXPECT_EQ(s.codigo, 1);
    const auto p = r.pedidos();
    ASSERT_EQ(p.size(), 2);
    EXPECT_EQ(p[1][QStringLiteral("caminho")].toString(), QStringLiteral("/ping/%1/fail").arg(kToken));
    const QString corpo = p[1][QStringLiteral("corpo")].toString();
    EXPECT_TRUE(corpo.startsWith(QStringLiteral("ciclo falhou ("))) << corpo.toStdString();
    EXPECT_TRUE(corpo.contains(QStringLiteral("\n\nerro: ")) && corpo.contains(QStringLiteral("loja_ctrlatualizacao")))
        << corpo.toStdString();
    EXPECT_TRUE(corpo.contains(QStringLiteral("últimas linhas do log:\n"))) << corpo.toStdString();
    confereMetricas(metricas());
    const QString m = teste::le(metricas());
    EXPECT_TRUE(m.contains(QStringLiteral("reposicao_last_cycle_success 0\n")));
    EXPECT_TRUE(m.contains(QStringLiteral("reposicao_last_cycle_outcome{outcome=\"falhou\"} 1\n")));
}

TEST_F(Avisos, FalhaAntesDoCicloTambemChegaAoEscritorio) {
    Receptor r(Receptor::Modo::Http);
    const QString url = QStringLiteral("http://127.0.0.1:%1/ping/%2").arg(r.porta()).arg(kToken);
    ASSERT_EQ(umCiclo(url).codigo, 0);
    // The table folder gone (an unmounted share): the run fails before its cycle proper.
    ASSERT_TRUE(QDir().rename(loja.pasta(), loja.pasta() + QStringLiteral(".fora")));
    const Saida s = umCiclo(url);
    QDir().rename(loja.pasta() + QStringLiteral(".fora"), loja.pasta());
    EXPECT_EQ(s.codigo, 1) << s.erro.toStdString();
    const auto p = r.pedidos();
    ASSERT_EQ(p.size(), 3);
    EXPECT_EQ(p[2][QStringLiteral("caminho")].toString(), QStringLiteral("/ping/%1/fail").arg(kToken));
    EXPECT_TRUE(p[2][QStringLiteral("corpo")].toString().contains(QStringLiteral("não existe")))
        << p[2][QStringLiteral("corpo")].toString().toStdString();
    confereMetricas(metricas());
    const QString m = teste::le(metricas());
    EXPECT_TRUE(m.contains(QStringLiteral("reposicao_last_cycle_success 0\n"))) << m.toStdString();
}

TEST_F(Avisos, HttpsComAAutoridadeDaConfiguracao) {
    Receptor r(Receptor::Modo::Https);
    const QString url = QStringLiteral("https://127.0.0.1:%1/ping/%2").arg(r.porta()).arg(kToken);
    // The system's authorities do not know the receiver's certificate: refused, and said so.
    Saida s = umCiclo(url);
    EXPECT_EQ(s.codigo, 0);
    EXPECT_TRUE(r.pedidos().isEmpty());
    EXPECT_TRUE(registro().contains(QStringLiteral("o aviso de monitoramento"))) << registro().toStdString();
    s = umCiclo(url, QStringLiteral("CAFile=%1\n").arg(Receptor::certificado()));
    EXPECT_EQ(s.codigo, 0);
    const auto p = r.pedidos();
    ASSERT_EQ(p.size(), 2);
    EXPECT_EQ(p[0][QStringLiteral("caminho")].toString(), QStringLiteral("/ping/%1/start").arg(kToken));
    EXPECT_EQ(p[1][QStringLiteral("caminho")].toString(), QStringLiteral("/ping/%1").arg(kToken));
}

TEST_F(Avisos, ReceptorMudoOuRecusandoNaoSeguraOCiclo) {
    Receptor mudo(Receptor::Modo::Mudo);
    const QString segredo = QStringLiteral("senhaDoAviso");
    Saida s = umCiclo(QStringLiteral("http://ana:%1@127.0.0.1:%2/ping/%3").arg(segredo).arg(mudo.porta()).arg(kToken));
    EXPECT_EQ(s.codigo, 0) << s.erro.toStdString();
    // Start and end, each given up at its bound, one after the other; never sent again.
    EXPECT_LT(s.ms, 2 * kPrazoDoPingMs + 8000);
    EXPECT_EQ(mudo.pedidos().size(), 2);
    {
        const auto h = Historico(Historico::arquivoPadrao()).ultimos(1);
        ASSERT_EQ(h.size(), 1);
        EXPECT_LT(h[0].inicio.msecsTo(h[0].fim), kPrazoDoPingMs); // the cycle did not wait for it
    }
    const QString log = registro();
    EXPECT_TRUE(log.contains(QStringLiteral("o aviso de monitoramento"))) << log.toStdString();
    EXPECT_FALSE(log.contains(segredo));
    EXPECT_FALSE(log.contains(kToken));
    EXPECT_FALSE(s.erro.contains(segredo));

    // Nobody listens: refused at once.
    s = umCiclo(QStringLiteral("http://127.0.0.1:%1/ping/%2").arg(portaLivre()).arg(kToken));
    EXPECT_EQ(s.codigo, 0);
    EXPECT_LT(s.ms, kPrazoDoPingMs + 8000);
    confereMetricas(metricas());
}

// ---- reposicao_estado ------------------------------------------------------------------------

TEST_F(Avisos, EstadoGravadoSoOndeATabelaExiste) {
    // Without the table: nothing written, nothing failed (two cycles, the second an everyday one).
    loja.config();
    Saida s = roda({QStringLiteral("--once"), QStringLiteral("--cycles"), QStringLiteral("2"),
                    QStringLiteral("--config"), loja.arquivoConfig()});
    EXPECT_EQ(s.codigo, 0) << s.erro.toStdString();
    EXPECT_FALSE(registro().contains(QStringLiteral("reposicao_estado")));
    nuvem().executa(teste::le(teste::raizDoProjeto() + QStringLiteral("/schema/reposicao-estado.sql")));
    s = roda({QStringLiteral("--once"), QStringLiteral("--cycles"), QStringLiteral("2"), QStringLiteral("--config"),
              loja.arquivoConfig()});
    EXPECT_EQ(s.codigo, 0) << s.erro.toStdString();
    EXPECT_EQ(
        nuvem().linhas(QStringLiteral("SELECT cnpj, ambiente, resultado, retidas, versao, fim >= inicio FROM "
                                      "reposicao_estado")),
        QStringList{QStringLiteral("11111111111111|producao|concluido|0|%1|t").arg(QStringLiteral(REPOSICAO_VERSION))});
    nuvem().executa(QStringLiteral("DROP TABLE reposicao_estado"));
}

TEST_F(Avisos, CheckDizQuandoOCicloNaoPodeGravarOEstado) {
    nuvem().executa(teste::le(teste::raizDoProjeto() + QStringLiteral("/schema/reposicao-estado.sql")));
    nuvem().executa(QStringLiteral(
        "CREATE ROLE loja_sem_estado LOGIN PASSWORD 'segredo1'; GRANT ALL ON ALL TABLES IN SCHEMA public TO "
        "loja_sem_estado; GRANT ALL ON ALL SEQUENCES IN SCHEMA public TO loja_sem_estado; REVOKE INSERT, UPDATE ON "
        "reposicao_estado FROM loja_sem_estado"));
    loja.config();
    QSettings(loja.arquivoConfig(), QSettings::IniFormat)
        .setValue(QStringLiteral("Cloud/User_Name"), QStringLiteral("loja_sem_estado"));
    const Saida s = roda({QStringLiteral("--check"), QStringLiteral("--config"), loja.arquivoConfig()});
    nuvem().executa(QStringLiteral("DROP TABLE reposicao_estado; DROP OWNED BY loja_sem_estado; DROP ROLE "
                                   "loja_sem_estado"));
    EXPECT_TRUE(s.saida.contains(QStringLiteral("aviso  Monitoramento      A tabela reposicao_estado existe, mas o "
                                                "usuário loja_sem_estado não pode gravar nela")))
        << s.saida.toStdString();
}

// ---- --lojas -------------------------------------------------------------------------------

// Control rows as the agent writes them: date with a zero time, time with the zero date.
void controle(const QString& cnpj, int minutosAtras) {
    const QDateTime t = QDateTime::currentDateTime().addSecs(-qint64(minutosAtras) * 60);
    nuvem().executa(QStringLiteral("INSERT INTO loja_ctrlatualizacao (cnpj, data, hora) VALUES ('%1', '%2 00:00:00', "
                                   "'1899-12-30 %3')")
                        .arg(cnpj, t.toString(QStringLiteral("yyyy-MM-dd")), t.toString(QStringLiteral("HH:mm:ss"))));
}

class Lojas : public ::testing::Test {
protected:
    void SetUp() override {
        nuvem().limpa();
        nuvem().executa(QStringLiteral("DROP TABLE IF EXISTS reposicao_estado"));
        // A: fresh, with older rows; B: two hours late; C: only rows without a date; D: fresh.
        for (int m : {600, 300, 4})
            controle(QStringLiteral("11111111111111"), m);
        controle(QStringLiteral("22222222222222"), 121);
        nuvem().executa(QStringLiteral("INSERT INTO loja_ctrlatualizacao (cnpj) VALUES ('33333333333333')"));
        controle(QStringLiteral("44444444444444"), 1);
        nuvem().executa(QStringLiteral("INSERT INTO crm_cadclientes (cpfcnpj, nome) VALUES ('11111111111111', 'Mercado "
                                       "Azul'), ('22222222222222', 'Padaria Sol')"));
    }
    void TearDown() override { nuvem().executa(QStringLiteral("DROP TABLE IF EXISTS reposicao_estado")); }
    // Only the cloud settings, as at the office.
    QString escritorio(int porta) {
        QFile f(dir.filePath(QStringLiteral("escritorio.ini")));
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(QStringLiteral("[Cloud]\nServer=127.0.0.1\nPort=%1\nConnectTimeout=5\n").arg(porta).toUtf8());
        return f.fileName();
    }
    QTemporaryDir dir;
};

TEST_F(Lojas, AtrasadasPrimeiroEOCodigoDaRede) {
    Saida s = roda({QStringLiteral("--lojas"), QStringLiteral("--config"), escritorio(nuvem().porta())});
    EXPECT_EQ(s.codigo, 2) << s.saida.toStdString() << s.erro.toStdString();
    QStringList l = s.saida.split(QLatin1Char('\n'));
    ASSERT_GE(l.size(), 7) << s.saida.toStdString();
    // Never dated first, then the oldest; the fresh ones by name.
    EXPECT_TRUE(l[1].startsWith(QStringLiteral("ATRASADA  33333333333333"))) << s.saida.toStdString();
    EXPECT_TRUE(l[2].startsWith(QStringLiteral("ATRASADA  22222222222222")) &&
                l[2].contains(QStringLiteral("Padaria Sol")) && l[2].contains(QStringLiteral("2 h")))
        << s.saida.toStdString();
    EXPECT_TRUE(l[3].startsWith(QStringLiteral("ok        44444444444444"))) << s.saida.toStdString();
    EXPECT_TRUE(l[4].contains(QStringLiteral("Mercado Azul")) && l[4].contains(QStringLiteral("4 min")))
        << s.saida.toStdString();
    EXPECT_TRUE(s.saida.contains(
        QStringLiteral("REPOSICAO CRITICAL - 2 de 4 lojas sem registro de controle há mais de 30 min")))
        << s.saida.toStdString();
    // The schema's control table has only an index on cnpj: said, with the statement to make it.
    EXPECT_TRUE(s.erro.contains(QStringLiteral("(cnpj, data, hora)"))) << s.erro.toStdString();

    // With the index, and a longer limit: only the store never dated is late.
    nuvem().executa(QStringLiteral("CREATE INDEX ctrl_cdh ON loja_ctrlatualizacao (cnpj, data, hora)"));
    s = roda({QStringLiteral("--lojas"), QStringLiteral("--stale"), QStringLiteral("180"), QStringLiteral("--config"),
              escritorio(nuvem().porta())});
    EXPECT_EQ(s.codigo, 2);
    EXPECT_TRUE(s.saida.contains(QStringLiteral("- 1 de 4 lojas"))) << s.saida.toStdString();
    EXPECT_FALSE(s.erro.contains(QStringLiteral("(cnpj, data, hora)"))) << s.erro.toStdString();
    nuvem().executa(QStringLiteral("DELETE FROM loja_ctrlatualizacao WHERE cnpj = '33333333333333'"));
    s = roda({QStringLiteral("--lojas"), QStringLiteral("--stale"), QStringLiteral("180"), QStringLiteral("--config"),
              escritorio(nuvem().porta())});
    EXPECT_EQ(s.codigo, 0) << s.saida.toStdString();
    nuvem().executa(QStringLiteral("DROP INDEX ctrl_cdh"));

    // Arguments it refuses.
    EXPECT_EQ(roda({QStringLiteral("--lojas"), QStringLiteral("--stale"), QStringLiteral("0")}).codigo, 2);
    EXPECT_EQ(roda({QStringLiteral("--stale"), QStringLiteral("5")}).codigo, 2);
    EXPECT_EQ(roda({QStringLiteral("--lojas"), QStringLiteral("--once")}).codigo, 2);
    // A cloud that cannot be reached is UNKNOWN to the monitoring.
    s = roda({QStringLiteral("--lojas"), QStringLiteral("--config"), escritorio(portaLivre())});
    EXPECT_EQ(s.codigo, 3);
    EXPECT_TRUE(s.saida.startsWith(QStringLiteral("REPOSICAO UNKNOWN - "))) << s.saida.toStdString();
}

TEST_F(Lojas, ComATabelaDeEstadoAtravesDoPgbouncer) {
    nuvem().executa(teste::le(teste::raizDoProjeto() + QStringLiteral("/schema/reposicao-estado.sql")));
    nuvem().executa(QStringLiteral(
        "INSERT INTO reposicao_estado VALUES ('11111111111111', 'producao', now(), now(), 'concluido', 0, "
        "'BACKUP_CaixaNorte_Mercado.zip', 5242880, now(), '1.0.0.0'), ('11111111111111', 'homologacao', now(), now(), "
        "'falhou', 2, NULL, NULL, NULL, '1.0.0.0')"));
    Pooler pooler(nuvem().porta(), 2);
    const Saida s = roda(
        {QStringLiteral("--lojas"), QStringLiteral("--csv"), QStringLiteral("--config"), escritorio(pooler.porta())});
    EXPECT_EQ(s.codigo, 2) << s.erro.toStdString();
    const QStringList l = s.saida.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    ASSERT_EQ(l.size(), 6) << s.saida.toStdString();
    EXPECT_EQ(l[0], QStringLiteral("Situação,CNPJ,Ambiente,Nome,Último registro,Há,Resultado,Retidas,Arquivo no "
                                   "servidor,Bytes,Hora no servidor,Versão"));
    // One line per store and environment.
    EXPECT_TRUE(l[4].startsWith(QStringLiteral("ok,11111111111111,homologação,Mercado Azul,")) &&
                l[4].contains(QStringLiteral(",falhou,2,")))
        << s.saida.toStdString();
    EXPECT_TRUE(l[5].startsWith(QStringLiteral("ok,11111111111111,produção,Mercado Azul,")) &&
                l[5].contains(QStringLiteral(",concluído,0,BACKUP_CaixaNorte_Mercado.zip,5242880,")))
        << s.saida.toStdString();
    EXPECT_TRUE(s.erro.contains(QStringLiteral("REPOSICAO CRITICAL - 2 de 4"))) << s.erro.toStdString();
}

TEST_F(Lojas, LojaAtrasadaEmDoisAmbientesContaUmaVez) {
    nuvem().executa(teste::le(teste::raizDoProjeto() + QStringLiteral("/schema/reposicao-estado.sql")));
    nuvem().executa(
        QStringLiteral("INSERT INTO reposicao_estado (cnpj, ambiente) VALUES ('22222222222222', 'producao'), "
                       "('22222222222222', 'homologacao')"));
    const Saida s = roda({QStringLiteral("--lojas"), QStringLiteral("--config"), escritorio(nuvem().porta())});
    EXPECT_EQ(s.codigo, 2) << s.erro.toStdString();
    EXPECT_EQ(s.saida.count(QStringLiteral("ATRASADA  22222222222222")), 2) << s.saida.toStdString();
    EXPECT_TRUE(s.saida.contains(QStringLiteral("REPOSICAO CRITICAL - 2 de 4 lojas ")) &&
                s.saida.contains(QStringLiteral("atrasadas=2;")))
        << s.saida.toStdString();
}

TEST_F(Lojas, CheckDizSeOIndiceEATabelaDeEstadoExistem) {
    const QString ini = escritorio(nuvem().porta());
    Saida s = roda({QStringLiteral("--check"), QStringLiteral("--config"), ini});
    EXPECT_TRUE(s.saida.contains(QStringLiteral("aviso  Monitoramento     loja_ctrlatualizacao não tem o índice (cnpj, "
                                                "data, hora)")))
        << s.saida.toStdString();
    EXPECT_TRUE(s.saida.contains(QStringLiteral("A tabela opcional reposicao_estado não existe")))
        << s.saida.toStdString();
    // No shop in these settings: its folder, record, FTP host and working folder are not asked for.
    EXPECT_EQ(s.codigo, 0) << s.saida.toStdString();
    EXPECT_TRUE(s.saida.contains(QStringLiteral("ok     Configurações     Sem loja configurada: só o lado do "
                                                "escritório foi verificado.")))
        << s.saida.toStdString();
    EXPECT_FALSE(s.saida.contains(QStringLiteral("erro "))) << s.saida.toStdString();
    EXPECT_TRUE(s.saida.contains(QStringLiteral("loja_ctrlatualizacao"))) << s.saida.toStdString();
    EXPECT_FALSE(s.saida.contains(QStringLiteral("CadLojas"))) << s.saida.toStdString();
    // A shop's settings that lack the folder still fail as a cycle would.
    {
        QFile f(ini);
        f.open(QIODevice::Append);
        f.write("[FTP]\nHost=127.0.0.1\n");
    }
    const Saida loja = roda({QStringLiteral("--check"), QStringLiteral("--config"), ini});
    EXPECT_EQ(loja.codigo, 1) << loja.saida.toStdString();
    EXPECT_TRUE(loja.saida.contains(QStringLiteral("A pasta das tabelas (Aliases/"))) << loja.saida.toStdString();
    EXPECT_FALSE(loja.saida.contains(QStringLiteral("Sem loja configurada"))) << loja.saida.toStdString();
    (void)escritorio(nuvem().porta());
    nuvem().executa(QStringLiteral("CREATE INDEX ctrl_cdh ON loja_ctrlatualizacao (cnpj, data, hora)"));
    nuvem().executa(teste::le(teste::raizDoProjeto() + QStringLiteral("/schema/reposicao-estado.sql")));
    s = roda({QStringLiteral("--check"), QStringLiteral("--config"), ini});
    nuvem().executa(QStringLiteral("DROP INDEX ctrl_cdh"));
    EXPECT_TRUE(s.saida.contains(QStringLiteral("ok     Monitoramento     loja_ctrlatualizacao tem o índice")))
        << s.saida.toStdString();
    EXPECT_TRUE(s.saida.contains(QStringLiteral("A tabela reposicao_estado existe"))) << s.saida.toStdString();
}

TEST(Rede, MomentoDoControleEmQualquerTipo) {
    const QDateTime t(QDate(2026, 3, 9), QTime(14, 25, 7));
    EXPECT_EQ(rede::momentoDoControle("2026-03-09 00:00:00", "1899-12-30 14:25:07"), t);
    EXPECT_EQ(rede::momentoDoControle("2026-03-09", "14:25:07.123"), t);
    EXPECT_EQ(rede::momentoDoControle("2026-03-09 00:00:00+00", "1899-12-30 14:25:07-03"), t);
    EXPECT_FALSE(rede::momentoDoControle(Valor(), "14:25:07").isValid());
}

} // namespace
