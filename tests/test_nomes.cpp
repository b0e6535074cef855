// Host names when the name server never answers (a shop whose uplink is down while its router
// still takes queries): every connect, lookup included, ends within its own time-out, the window
// keeps running all along, and the next cycle connects once the resolver is back.
//
// Each test runs again in a private mount namespace (`unshare -m`, root only) whose
// /etc/resolv.conf names a resolver of the test's own on a loopback address; nothing outside
// that process and its children sees it.
#include "Envio.h"
#include "Nomes.h"
#include "ProgressoGravado.h"
#include "Reposicao.h"
#include "Suporte.h"
#include "TesteConexao.h"
#include "Verificacao.h"

#include "Ftp.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <iostream>

#include <sys/mount.h>
#include <unistd.h>

using namespace rp;
using rp::teste::espera;
using rp::teste::FtpTeste;
using rp::teste::le;
using rp::teste::LojaTeste;
using rp::teste::ProgressoGravado;

namespace {

const QString kNuvem = QStringLiteral("nuvem.loja.test");
const QString kFtp = QStringLiteral("ftp.loja.test");
const char* const kMarca = "REPOSICAO_TESTE_BOLHA"; // holds the parent's mount namespace

QString namespaceDeMontagem() {
    char buf[64] = {};
    const ssize_t n = ::readlink("/proc/self/ns/mnt", buf, sizeof buf - 1);
    return n > 0 ? QString::fromLatin1(buf, int(n)) : QString();
}

void figura(const std::string& texto) {
    std::cout << "[ figures  ] " << texto << std::endl;
}

enum class Onde { AquiDentro, FeitoLaDentro, SemBolha };

// Runs the current test again inside a private mount namespace and reports its outcome here.
Onde rodaNaBolha() {
    if (qEnvironmentVariableIsSet(kMarca))
        return Onde::AquiDentro;
    if (::geteuid() != 0 ||
        QProcess::execute(QStringLiteral("unshare"), {QStringLiteral("-m"), QStringLiteral("true")}) != 0)
        return Onde::SemBolha;
    const auto* t = ::testing::UnitTest::GetInstance()->current_test_info();
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kMarca), namespaceDeMontagem());
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("unshare"),
            {QStringLiteral("-m"), QStringLiteral("--propagation"), QStringLiteral("private"),
             QCoreApplication::applicationFilePath(),
             QStringLiteral("--gtest_filter=%1.%2")
                 .arg(QString::fromUtf8(t->test_suite_name()), QString::fromUtf8(t->name()))});
    EXPECT_TRUE(p.waitForFinished(600000));
    const QString saida = QString::fromUtf8(p.readAll());
    std::cout << saida.toStdString();
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_TRUE(saida.contains(QStringLiteral("[  PASSED  ] 1 test"))) << "the test did not run in the namespace";
    return Onde::FeitoLaDentro;
}

#define NA_BOLHA()                                                                                                     \
    switch (rodaNaBolha()) {                                                                                           \
    case Onde::AquiDentro:                                                                                             \
        break;                                                                                                         \
    case Onde::FeitoLaDentro:                                                                                          \
        return;                                                                                                        \
    case Onde::SemBolha:                                                                                               \
        GTEST_SKIP() << "needs root and a private mount namespace (unshare -m) to give this test a resolver of its "   \
                        "own in /etc/resolv.conf";                                                                     \
    }

// The test's resolver (tests/support/dns_teste.py) on a loopback address of its own, named in
// this namespace's /etc/resolv.conf with the given time per try and tries. It starts silent.
class Resolvedor {
public:
    Resolvedor(int segundosPorTentativa, int tentativas) {
        // Never over the machine's own file: only inside the namespace the parent made.
        const QString pai = qEnvironmentVariable(kMarca);
        if (pai.isEmpty() || pai == namespaceDeMontagem())
            throw std::runtime_error("not in a private mount namespace");
        for (int i = 0; i < 8 && endereco_.isEmpty(); ++i) {
            auto* r = QRandomGenerator::global();
            const QString e =
                QStringLiteral("127.%1.%2.%3").arg(r->bounded(1, 255)).arg(r->bounded(0, 256)).arg(r->bounded(1, 255));
            p_.start(QStringLiteral("/usr/bin/python3"),
                     {teste::raizDoProjeto() + QStringLiteral("/tests/support/dns_teste.py"), e,
                      QStringLiteral("loja.test")});
            if (p_.waitForReadyRead(20000) && p_.readLine().trimmed() == "pronto")
                endereco_ = e;
            else
                encerra();
        }
        if (endereco_.isEmpty())
            throw std::runtime_error("the test resolver did not start");
        QFile f(dir_.filePath(QStringLiteral("resolv.conf")));
        if (!f.open(QIODevice::WriteOnly) || f.write(QStringLiteral("nameserver %1\noptions timeout:%2 attempts:%3\n")
                                                         .arg(endereco_)
                                                         .arg(segundosPorTentativa)
                                                         .arg(tentativas)
                                                         .toUtf8()) < 0)
            throw std::runtime_error("cannot write resolv.conf");
        f.close();
        if (::mount(QFile::encodeName(f.fileName()).constData(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
            throw std::runtime_error("cannot bind-mount /etc/resolv.conf");
    }
    ~Resolvedor() { encerra(); }
    Resolvedor(const Resolvedor&) = delete;
    Resolvedor& operator=(const Resolvedor&) = delete;

    void responde() { p_.write("responde\n"), p_.waitForBytesWritten(); }
    void cala() { p_.write("cala\n"), p_.waitForBytesWritten(); }

private:
    void encerra() {
        p_.closeWriteChannel(); // it ends with its input
        if (!p_.waitForFinished(5000)) {
            p_.kill();
            p_.waitForFinished();
        }
    }
    QTemporaryDir dir_;
    QProcess p_;
    QString endereco_;
};

// The longest time between two ticks of a 100 ms timer, as the window's event loop runs it.
struct Pulso {
    Pulso() {
        QObject::connect(&t, &QTimer::timeout, [this] {
            maior = std::max(maior, ultimo.restart());
            ++tiques;
        });
        ultimo.start();
        t.start(100);
    }
    qint64 fecha() {
        t.stop();
        return std::max(maior, ultimo.elapsed());
    }
    QTimer t;
    QElapsedTimer ultimo;
    qint64 maior = 0;
    int tiques = 0;
};

void escreve(const QString& arquivo, const QString& texto) {
    QFile f(arquivo);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(texto.toUtf8());
}

} // namespace

TEST(Nomes, ComandoUnicoFalhaDentroDoLimiteEDepoisConecta) {
    NA_BOLHA();
    // The resolver's own default: 5 s a try, two tries; the cloud's connect bound is 3 s.
    Resolvedor dns(5, 2);
    LojaTeste loja;
    (void)loja.config();
    QString ini = le(loja.arquivoConfig());
    ini.replace(QStringLiteral("Server=127.0.0.1"), QStringLiteral("Server=") + kNuvem);
    ini.replace(QStringLiteral("ConnectTimeout=5"), QStringLiteral("ConnectTimeout=3"));
    escreve(loja.arquivoConfig(), ini);
    auto roda = [&] {
        QProcess p;
        QElapsedTimer t;
        t.start();
        p.start(QStringLiteral(REPOSICAO_EXE),
                {QStringLiteral("--once"), QStringLiteral("--config"), loja.arquivoConfig()});
        EXPECT_TRUE(p.waitForFinished(120000));
        return std::tuple{p.exitCode(), QString::fromUtf8(p.readAllStandardError()), t.elapsed()};
    };
    const auto [rc, erro, ms] = roda();
    figura("--once with a silent resolver failed after " + std::to_string(ms) + " ms (Cloud/ConnectTimeout=3 s)");
    EXPECT_EQ(rc, 1) << erro.toStdString();
    EXPECT_TRUE(erro.contains(QStringLiteral("o nome nuvem.loja.test não foi resolvido em 3 s"))) << erro.toStdString();
    // The run's connect and the control record's: each bounded, where the lookups alone held
    // the resolver's 10 s each before.
    EXPECT_LT(ms, 9000);

    dns.responde();
    const auto [rc2, erro2, ms2] = roda();
    EXPECT_FALSE(erro2.contains(QStringLiteral("não foi resolvido"))) << erro2.toStdString();
    EXPECT_FALSE(erro2.contains(QStringLiteral("sincronização falhou"))) << erro2.toStdString();
    EXPECT_TRUE(erro2.contains(QStringLiteral("Próxima verificação"))) << erro2.toStdString();
}

TEST(Nomes, JanelaSegueVivaDuranteAQuedaEOCicloSeguinteConecta) {
    NA_BOLHA();
    // A lookup lasts 6 s; connects give up after 2 s and the keep-alive ticks every second.
    Resolvedor dns(3, 2);
    LojaTeste loja;
    Config cfg = loja.config();
    cfg.nuvem.server = kNuvem;
    cfg.nuvem.connectTimeout = 2;
    JanelaPrincipal form(cfg);
    Dados md(cfg);
    form.ligaDados(md);
    CicloDeAtualizacao& ciclo = *form.ciclo;
    ciclo.passoDeBackup = [] { return backup::ResultadoBackup{}; };
    int baloes = 0;
    QObject::connect(&ciclo, &CicloDeAtualizacao::balao, [&](const QString&) { ++baloes; });
    form.FormCreate();
    form.show();
    ciclo.temporizadorDoCiclo.start(300);
    ciclo.temporizadorDaConexao.start(1000);
    // The shop asks for a cycle while one waits on the lookup: the window answers.
    QTimer::singleShot(1500, &form, [&] { ciclo.forcaCiclo(); });

    const int antes = nomes::buscasIniciadas();
    Pulso pulso;
    QElapsedTimer queda;
    queda.start();
    espera([] { return false; }, 8000);
    const qint64 maior = pulso.fecha();
    const int buscas = nomes::buscasIniciadas() - antes;
    figura("longest gap of a 100 ms window timer during an 8 s resolver outage: " + std::to_string(maior) +
           " ms, ticks " + std::to_string(pulso.tiques) + ", lookups started " + std::to_string(buscas));
    EXPECT_LT(maior, 1000);
    EXPECT_GE(pulso.tiques, 40);
    EXPECT_EQ(baloes, 1);
    EXPECT_TRUE(ciclo.falhaDoUltimoCiclo().contains(QStringLiteral("o nome nuvem.loja.test não foi resolvido em 2 s")))
        << ciclo.falhaDoUltimoCiclo().toStdString();
    // The cycle's connects and a keep-alive every second, yet no lookup while one runs: one
    // per 6 s of outage.
    EXPECT_GE(buscas, 1);
    EXPECT_LE(buscas, 2);

    // The resolver back: once the lookup left from the outage has ended, the next cycle connects.
    ciclo.temporizadorDaConexao.stop();
    dns.responde();
    ASSERT_TRUE(espera([] { return nomes::buscasEmCurso() == 0; }, 10000));
    ciclo.executaCiclo();
    EXPECT_TRUE(ciclo.falhaDoUltimoCiclo().isEmpty()) << ciclo.falhaDoUltimoCiclo().toStdString();
    EXPECT_TRUE(md.nuvem.conectada());
}

TEST(Nomes, FtpEConexoesDoDialogoDentroDoLimite) {
    NA_BOLHA();
    Resolvedor dns(5, 2);
    FtpTeste servidor;
    ConfigFtp ftp;
    ftp.host = kFtp;
    ftp.port = servidor.porta();
    ftp.username = servidor.opcoes().usuario;
    ftp.connectTimeout = 2;
    QTemporaryDir dir;
    const QString arquivo = dir.filePath(QStringLiteral("BACKUP_Loja.zip"));
    escreve(arquivo, QStringLiteral("arquivo"));
    QDir().mkpath(servidor.local(QStringLiteral("/BACKUP")));
    ProgressoGravado ui;
    ui.aoProcessar = [] { QCoreApplication::processEvents(); };
    qint64 bytes = 0;
    const backup::PedidoEnvio pedido{
        ftp, servidor.opcoes().senha, arquivo, QStringLiteral("loja"), QStringLiteral("1"), ui, bytes, {}};

    // The upload: its connect bound covers the lookup, and the window runs meanwhile.
    Pulso pulso;
    QElapsedTimer t;
    t.start();
    const auto r = backup::EnviaBackup(pedido);
    const qint64 ms = t.elapsed(), maior = pulso.fecha();
    figura("FTP upload with a silent resolver failed after " + std::to_string(ms) +
           " ms (FTP/ConnectTimeout=2 s); longest window timer gap " + std::to_string(maior) + " ms");
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.erro.contains(QStringLiteral("o nome ftp.loja.test não foi resolvido em 2 s")))
        << r.erro.toStdString();
    EXPECT_LT(ms, 4000);
    EXPECT_LT(maior, 1000);

    // The settings dialog's checks (run off the window's thread) end within their bounds too,
    // and name the lookup as a host that cannot be reached.
    ConfigNuvem nuvem = teste::NuvemTeste::instancia().config();
    nuvem.server = kNuvem;
    nuvem.connectTimeout = 2;
    const struct {
        const char* oQue;
        std::function<ResultadoTeste()> testa;
        QString nome;
    } casos[] = {
        {"nuvem", [&] { return TestaNuvem(nuvem, qEnvironmentVariable("REPOSICAO_CLOUD_PASSWORD")); },
         QStringLiteral("o nome nuvem.loja.test não foi resolvido em 2 s")},
        {"ftp", [&] { return TestaFtp(ftp, servidor.opcoes().senha); },
         QStringLiteral("o nome ftp.loja.test não foi resolvido em 2 s")},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.oQue);
        t.restart();
        const ResultadoTeste rt = c.testa();
        EXPECT_LT(t.elapsed(), 4000);
        EXPECT_EQ(rt.falha, ResultadoTeste::Falha::Inacessivel) << rt.detalhe.toStdString();
        EXPECT_TRUE(rt.detalhe.contains(c.nome)) << rt.detalhe.toStdString();
    }
    // The --check probe too: a name server that never answers is no host that can be reached.
    {
        Config cfg;
        cfg.nuvem = teste::NuvemTeste::instancia().config();
        cfg.ftp = ftp;
        verificacao::Verificacao v(cfg);
        v.senhaNuvem = [] { return qEnvironmentVariable("REPOSICAO_CLOUD_PASSWORD"); };
        v.senhaFtp = [&] { return servidor.opcoes().senha; };
        t.restart();
        const verificacao::Linhas linhas = v.Ftp();
        const qint64 ms = t.elapsed();
        figura("reposicao --check's FTP probe with a silent resolver ended after " + std::to_string(ms) + " ms");
        EXPECT_LT(ms, 4000);
        ASSERT_FALSE(linhas.empty());
        EXPECT_EQ(linhas.front().estado, verificacao::Estado::Erro);
        EXPECT_TRUE(linhas.front().detalhes.contains(QStringLiteral("o nome ftp.loja.test não foi resolvido em 2 s")))
            << linhas.front().detalhes.toStdString();
    }

    // The resolver back: the name leads to the host.
    dns.responde();
    ASSERT_TRUE(espera([] { return nomes::buscasEmCurso() == 0; }, 15000));
    const auto r2 = backup::EnviaBackup(pedido);
    EXPECT_TRUE(r2.ok) << r2.erro.toStdString();
    EXPECT_TRUE(QFile::exists(servidor.local(QStringLiteral("/loja/BACKUP_Loja.zip"))));
    EXPECT_TRUE(TestaNuvem(nuvem, qEnvironmentVariable("REPOSICAO_CLOUD_PASSWORD")).ok());
}

TEST(Nomes, CadaEnderecoDoNomeETentadoENomeInexistenteDito) {
    NA_BOLHA();
    Resolvedor dns(5, 2);
    dns.responde();
    // Two addresses, the first where nothing listens: libpq gets both, each beside the name,
    // and goes on to the second as it would with a name of its own lookup.
    const nomes::Resolucao r = nomes::resolve("dois.loja.test", 5000, {});
    ASSERT_EQ(r.estado, nomes::Resolucao::Estado::Resolvido) << r.erro.toStdString();
    EXPECT_EQ(r.enderecos.size(), 2U);
    ConfigNuvem cfg = teste::NuvemTeste::instancia().config();
    cfg.server = QStringLiteral("dois.loja.test");
    ConexaoNuvem c;
    c.defineParametros(cfg, [] { return qEnvironmentVariable("REPOSICAO_CLOUD_PASSWORD"); });
    c.conecta();
    EXPECT_TRUE(c.conectada());

    // A name that does not exist fails at once, naming it, as a host not reached.
    cfg.server = QStringLiteral("nao-existe.example");
    QElapsedTimer t;
    t.start();
    const ResultadoTeste rt = TestaNuvem(cfg, qEnvironmentVariable("REPOSICAO_CLOUD_PASSWORD"));
    EXPECT_LT(t.elapsed(), 2000);
    EXPECT_EQ(rt.falha, ResultadoTeste::Falha::Inacessivel) << rt.detalhe.toStdString();
    EXPECT_TRUE(rt.detalhe.contains(QStringLiteral("não foi possível traduzir o nome \"nao-existe.example\"")))
        << rt.detalhe.toStdString();
}
