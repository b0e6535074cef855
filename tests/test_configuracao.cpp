// Setting the program up: the password store, --set-password, the settings dialog with its
// connection tests, and the encrypted links a technician sets up (root certificate, CA file,
// pinned key), against a real cluster and a real FTP(S) server.
#include "Avisos.h"
#include "Configuracao.h"
#include "Credenciais.h"
#include "Definicoes.h"
#include "Envio.h"
#include "EnvioDeTeste.h"
#include "Ftp.h"
#include "Suporte.h"
#include "Verificacao.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

using namespace rp;
using namespace rp::teste;

namespace {

// Replaces whatever the file held and creates its missing folders first. The ASSERT needs a void
// function and, on failure, leaves only this helper: the calling test goes on without the file.
void escreve(const QString& arquivo, const QString& texto) {
    QDir().mkpath(QFileInfo(arquivo).absolutePath());
    QFile f(arquivo);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(texto.toUtf8());
}

// Gives the permission bits alone, so a private regular file compares equal to 0600 rather than
// 0100600. The structure starts zeroed, so a file that cannot be examined gives 0 and fails a
// comparison with 0600.
mode_t modo(const QString& arquivo) {
    struct stat st {};
    ::stat(QFile::encodeName(arquivo).constData(), &st);
    return st.st_mode & 0777;
}

// A keychain that answers as told and counts what it was asked.
class ChaveiroFalso : public credenciais::Chaveiro {
public:
    // Any state other than Ok is the answer to both le and grava, before the stored values are
    // looked at. apaga does not consult it and succeeds even for a key that was not there.
    Estado estado = Estado::Ok;
    QHash<QString, QString> guardado;
    // Counted on entry to le, so refused reads and reads of absent keys count as well. Tests
    // compare it to prove that a password came from somewhere else.
    int leituras = 0;
    Resposta le(const QString& chave) override {
        ++leituras;
        if (estado != Estado::Ok)
            return {estado, {}, QStringLiteral("as told")};
        // An absent key has its own state, so it cannot be mistaken for a key stored with an empty
        // value.
        if (!guardado.contains(chave))
            return {Estado::NaoExiste, {}, {}};
        return {Estado::Ok, guardado.value(chave), {}};
    }
    Resposta grava(const QString& chave, const QString& valor) override {
        if (estado != Estado::Ok)
            return {estado, {}, QStringLiteral("as told")};
        guardado.insert(chave, valor);
        return {Estado::Ok, {}, {}};
    }
    Resposta apaga(const QString& chave) override {
        guardado.remove(chave);
        return {Estado::Ok, {}, {}};
    }
};

// A self-signed certificate for 127.0.0.1 (its own CA), made with the openssl command.
struct Certificado {
    // The folder and the files in it are deleted with this object, so it has to outlive any server
    // that reads them: declare it before the server or the TLS switch that uses it.
    QTemporaryDir dir{QStringLiteral("/tmp/reposicao-cert-XXXXXX")};
    QString crt, key, pem, chavePublica;
    Certificado() {
        ::chmod(QFile::encodeName(dir.path()).constData(), 0755); // the cluster's user reads it
        crt = dir.filePath(QStringLiteral("server.crt"));
        key = dir.filePath(QStringLiteral("server.key"));
        pem = dir.filePath(QStringLiteral("server.pem"));
        chavePublica = dir.filePath(QStringLiteral("server.pub"));
        // The key is left without a passphrase because nobody is there to type one. The address
        // goes into subjectAltName as an IP entry since clients that check the host look for a
        // numeric address there; the common name alone may not do.
        roda({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
              QStringLiteral("-nodes"), QStringLiteral("-keyout"), key, QStringLiteral("-out"), crt,
              QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
              QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1")});
        // Extracts the public key into a file of its own, which the FTPS test passes as a pin.
        // Without -noout the certificate would be written along with it.
        roda({QStringLiteral("x509"), QStringLiteral("-in"), crt, QStringLiteral("-pubkey"), QStringLiteral("-noout"),
              QStringLiteral("-out"), chavePublica});
        // Certificate and key in one file, the form handed to the FTP test server; the database
        // cluster gets the two separate files instead.
        escreve(pem, le(crt) + le(key));
    }
    // Throws on a missing program, a timeout or a non-zero exit, so the constructor fails with
    // openssl's own message and no test goes on with half a certificate.
    static void roda(const QStringList& args) {
        QProcess p;
        p.start(QStringLiteral("openssl"), args);
        if (!p.waitForFinished(60000) || p.exitCode() != 0)
            throw std::runtime_error("openssl failed: " + p.readAllStandardError().toStdString());
    }
};

class Configuracao : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so no test writes its settings
    // anywhere but in a valid temporary folder.
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        // Settings, credentials and the autostart entry all land in the test's own folder.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir_.filePath(QStringLiteral("config"))));
        // A password in the environment wins over the file and the keychain, so one inherited from
        // the developer's shell would hide what these tests store and read.
        qunsetenv("REPOSICAO_CLOUD_PASSWORD");
        qunsetenv("REPOSICAO_FTP_PASSWORD");
        credenciais::usaChaveiro(nullptr);
    }
    // Drops the fake keychain a test may have installed and the variable that points into dir_,
    // which is about to be deleted; tests that run later in this process must inherit neither.
    void TearDown() override {
        credenciais::usaChaveiro(nullptr);
        qunsetenv("XDG_CONFIG_HOME");
    }
    QString caminho(const QString& nome) const { return dir_.filePath(nome); }

    // The harness's cluster; its start puts the password in the environment, which these
    // tests keep out of the way.
    static NuvemTeste& nuvem() {
        // The qualified name is required: inside the class, plain nuvem() means this very method
        // and would call itself without end.
        NuvemTeste& n = rp::teste::nuvem();
        // Has to come after the call above, since it is the start of the cluster that sets the
        // variable.
        qunsetenv("REPOSICAO_CLOUD_PASSWORD");
        return n;
    }

    QTemporaryDir dir_;
};

// ---- the password store -------------------------------------------------------------------

TEST_F(Configuracao, SemChaveiroASenhaVaiParaOArquivoPrivado) {
    Config cfg;
    cfg.arquivo = caminho(QStringLiteral("r/reposicao.ini"));
    const QString arquivo = caminho(QStringLiteral("r/credentials.ini"));
    // Without a Credentials setting the password file sits beside the settings file. The settings
    // file itself is not created in this test; its path is enough.
    ASSERT_EQ(credenciais::arquivoDe(cfg), arquivo);

    // The tests have no keyring: the real keychain says so and the file takes the password.
    EXPECT_EQ(credenciais::grava(cfg, credenciais::Conta::Nuvem, QStringLiteral("a,b;c \"d\"")),
              credenciais::Destino::Arquivo);
    EXPECT_EQ(credenciais::grava(cfg, credenciais::Conta::Ftp, QStringLiteral("ftp1")), credenciais::Destino::Arquivo);
    EXPECT_EQ(modo(arquivo), 0600u);
    // Hidden entries are listed too, so a dot-named temporary would show up. The exact comparison
    // also proves that storing a password creates no settings file.
    EXPECT_TRUE(QDir(caminho(QStringLiteral("r"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot) ==
                QStringList{QStringLiteral("credentials.ini")})
        << "no temporary left behind";
    // Read back by a fresh process state, from the file alone.
    credenciais::esquece();
    // The comma, semicolon, blank and quotes all mean something in an INI file, so getting the
    // same text back proves that the writer quotes and the reader unquotes them.
    EXPECT_EQ(credenciais::senhaNuvem(cfg), QStringLiteral("a,b;c \"d\""));
    EXPECT_EQ(credenciais::senhaFtp(cfg), QStringLiteral("ftp1"));

    // A new password replaces the old one and keeps the other.
    credenciais::grava(cfg, credenciais::Conta::Ftp, QStringLiteral("ftp2"));
    // esquece drops what this process remembers; without it the next reads could be answered from
    // memory and would prove nothing about the file.
    credenciais::esquece();
    EXPECT_EQ(credenciais::senhaFtp(cfg), QStringLiteral("ftp2"));
    EXPECT_EQ(credenciais::senhaNuvem(cfg), QStringLiteral("a,b;c \"d\""));

    // Others able to read it: refused with a reason, not taken as "not set".
    ::chmod(QFile::encodeName(arquivo).constData(), 0644);
    // Written out by hand because EXPECT_THROW does not give access to the message, and the
    // message must tell the user how to repair the permissions.
    try {
        // There is no esquece before this call although the same password was read just above: the
        // file's permissions must count on this read, not only on the first one.
        credenciais::senhaNuvem(cfg);
        FAIL() << "a group-readable credentials file was used";
    } catch (const ErroCredenciais& e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).contains(QStringLiteral("chmod 600"))) << e.what();
    }
    // Storing again makes it private once more.
    credenciais::grava(cfg, credenciais::Conta::Nuvem, QStringLiteral("n2"));
    // Storing works even while reading is refused, so entering the password again is a way out
    // that needs no chmod.
    EXPECT_EQ(modo(arquivo), 0600u);
    EXPECT_EQ(credenciais::senhaNuvem(cfg), QStringLiteral("n2"));
}

// Each keychain state has to reach the user as its own message. No credentials file exists at
// first, so the keychain is the only place that can answer.
TEST_F(Configuracao, FalhasDoChaveiroDizemOQueFalhou) {
    Config cfg;
    cfg.arquivo = caminho(QStringLiteral("reposicao.ini"));
    using E = credenciais::Chaveiro::Estado;
    const struct {
        E estado;
        const char* texto;
    } casos[] = {{E::Bloqueado, "trancado"},
                 {E::Negado, "negado"},
                 {E::Falhou, "chaveiro falhou"},
                 // A timer's run without the session bus: the password may be stored, out of reach.
                 {E::SemServico, "não alcança o chaveiro da sessão"},
                 {E::NaoExiste, "não está definida"}};
    for (const auto& c : casos) {
        // A new fake for each case, because usaChaveiro takes ownership and the previous one must
        // not be touched after the move.
        auto falso = std::make_unique<ChaveiroFalso>();
        falso->estado = c.estado;
        credenciais::usaChaveiro(std::move(falso));
        try {
            credenciais::senhaNuvem(cfg);
            // ADD_FAILURE rather than FAIL, so one wrong state does not hide the results of the
            // cases after it.
            ADD_FAILURE() << "no error for " << c.texto;
        } catch (const ErroCredenciais& e) {
            EXPECT_TRUE(QString::fromUtf8(e.what()).contains(QString::fromUtf8(c.texto))) << e.what();
            // With a locked or refusing keychain the password may well be stored. Telling the user
            // it is not set would send them to type it again instead of unlocking the keychain.
            if (c.estado == E::Bloqueado || c.estado == E::Negado) {
                EXPECT_FALSE(QString::fromUtf8(e.what()).contains(QStringLiteral("não está definida"))) << e.what();
            }
        }
    }
    // A keychain that refuses a store is an error, not a silent fall back to a file.
    auto falso = std::make_unique<ChaveiroFalso>();
    falso->estado = E::Bloqueado;
    credenciais::usaChaveiro(std::move(falso));
    EXPECT_THROW(credenciais::grava(cfg, credenciais::Conta::Ftp, QStringLiteral("x")), ErroCredenciais);
    // The exception alone is not enough: the refused password must not have been left in a plain
    // file either.
    EXPECT_FALSE(QFileInfo::exists(credenciais::arquivoDe(cfg)));
    // An auto-login PC whose keyring stays locked: a credentials file named in the settings
    // takes the password without asking the keychain, and serves it.
    cfg.credentialsFile = caminho(QStringLiteral("senhas.ini"));
    // The locked fake is still installed here, so a store that consulted it would throw as it did
    // above. A named credentials file therefore has to bypass the keychain completely.
    EXPECT_EQ(credenciais::grava(cfg, credenciais::Conta::Ftp, QStringLiteral("x")), credenciais::Destino::Arquivo);
    credenciais::esquece();
    EXPECT_EQ(credenciais::senhaFtp(cfg), QStringLiteral("x"));
}

TEST_F(Configuracao, ChaveiroLidoAntesDoCicloEAFonteMaisNovaVence) {
    Config cfg;
    cfg.arquivo = caminho(QStringLiteral("reposicao.ini"));
    // An old password in the file, from before a keychain ran.
    escreve(credenciais::arquivoDe(cfg), QStringLiteral("[Cloud]\nPassword=velha\n[FTP]\nPassword=f\n"));
    ::chmod(QFile::encodeName(credenciais::arquivoDe(cfg)).constData(), 0600);
    auto dono = std::make_unique<ChaveiroFalso>();
    // Kept to read the counter once ownership has moved to the store. It stays valid until the
    // next usaChaveiro call, which is the one in TearDown.
    ChaveiroFalso* falso = dono.get();
    credenciais::usaChaveiro(std::move(dono));

    EXPECT_EQ(credenciais::grava(cfg, credenciais::Conta::Nuvem, QStringLiteral("nova")),
              credenciais::Destino::Chaveiro);
    // The old entry must go, not merely be outranked: loading asks the keychain just for what the
    // file lacks, so a leftover entry would be served in place of the new password.
    EXPECT_FALSE(le(credenciais::arquivoDe(cfg)).contains(QStringLiteral("velha")));
    // Removing one account's entry rewrites the file, and the other account's password has to
    // survive that.
    EXPECT_TRUE(le(credenciais::arquivoDe(cfg)).contains(QStringLiteral("Password=f")));

    // Loaded before the cycle, then the connection's provider answers without asking again.
    credenciais::esquece();
    credenciais::carrega(cfg);
    // The count runs from the fake's installation. The file still answers for FTP and lacks the
    // cloud password, so loading makes one read; a total of 1 also shows that the earlier store
    // read nothing.
    const int lidas = falso->leituras;
    EXPECT_EQ(lidas, 1) << "only the password the file lacks is asked for";
    EXPECT_EQ(credenciais::senhaNuvem(cfg), QStringLiteral("nova"));
    EXPECT_EQ(credenciais::senhaNuvem(cfg), QStringLiteral("nova"));
    // Two requests for the password and still one read: a locked keychain cannot interrupt a cycle
    // halfway to ask for something already loaded.
    EXPECT_EQ(falso->leituras, lidas);
    // The environment wins over both.
    qputenv("REPOSICAO_CLOUD_PASSWORD", "do-ambiente");
    // The cloud password is already remembered at this point and esquece is not called, so the
    // variable has to be looked at on each request, ahead of the remembered value.
    EXPECT_EQ(credenciais::senhaNuvem(cfg), QStringLiteral("do-ambiente"));
    qunsetenv("REPOSICAO_CLOUD_PASSWORD");
}

// ---- the command line ---------------------------------------------------------------------

struct Saida {
    int codigo = -1;
    QString erro;
};

// Runs the real program with a settings home of its own and entrada as its standard input. Display
// and password variables are removed, so success shows that the command needs no window and took
// the password from the input.
Saida roda(const QStringList& args, const QByteArray& entrada, const QString& configHome) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome);
    env.remove(QStringLiteral("REPOSICAO_CLOUD_PASSWORD"));
    env.remove(QStringLiteral("REPOSICAO_FTP_PASSWORD"));
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(REPOSICAO_EXE), args);
    p.write(entrada);
    // Sends end of input once the pending bytes are written. With empty input this is what lets a
    // program that waits for a password line finish, instead of running into the timeout below.
    p.closeWriteChannel();
    EXPECT_TRUE(p.waitForFinished(60000));
    return {p.exitCode(), QString::fromUtf8(p.readAllStandardError())};
}

TEST_F(Configuracao, DefinirSenhaPelaLinhaDeComando) {
    const QString home = caminho(QStringLiteral("config"));
    const QString padrao = home + QStringLiteral("/reposicao/credentials.ini");
    // Without --config: the default settings folder, even before a settings file exists.
    Saida s = roda({QStringLiteral("--set-password"), QStringLiteral("cloud")}, "nuvem secreta\r\n", home);
    EXPECT_EQ(s.codigo, 0) << s.erro.toStdString();
    // The message must name the file that took the password, so the user knows where it went,
    // while the check after it makes sure the password itself is not echoed.
    EXPECT_TRUE(s.erro.contains(padrao)) << s.erro.toStdString();
    EXPECT_FALSE(s.erro.contains(QStringLiteral("nuvem secreta")));
    EXPECT_EQ(modo(padrao), 0600u);

    // With --config and Paths/Credentials naming another file (relative to the settings file).
    const QString ini = caminho(QStringLiteral("loja/r.ini"));
    escreve(ini, QStringLiteral("[Cloud]\nServer=127.0.0.1\n[Paths]\nCredentials=senhas/c.ini\n"));
    s = roda({QStringLiteral("--config"), ini, QStringLiteral("--set-password"), QStringLiteral("ftp")}, "f1\n", home);
    EXPECT_EQ(s.codigo, 0) << s.erro.toStdString();
    Config cfg;
    ASSERT_TRUE(Config::load(ini, cfg, nullptr));
    // A relative Credentials path counts from the settings file's folder, not from the working
    // directory: senhas/c.ini named in loja/r.ini becomes loja/senhas/c.ini.
    EXPECT_EQ(credenciais::arquivoDe(cfg), caminho(QStringLiteral("loja/senhas/c.ini")));
    // Read by this process from what the child wrote. The input was "f1" plus a newline, so the
    // line end must have been cut off before storing.
    EXPECT_EQ(credenciais::senhaFtp(cfg), QStringLiteral("f1"));
    EXPECT_FALSE(le(ini).contains(QStringLiteral("f1")));

    // Nothing to store, or a wrong account: exit 2 and a reason.
    s = roda({QStringLiteral("--set-password"), QStringLiteral("ftp")}, "", home);
    EXPECT_EQ(s.codigo, 2);
    EXPECT_TRUE(s.erro.contains(QStringLiteral("nenhuma senha"))) << s.erro.toStdString();
    s = roda({QStringLiteral("--set-password"), QStringLiteral("banco")}, "x\n", home);
    EXPECT_EQ(s.codigo, 2);
    EXPECT_TRUE(s.erro.contains(QStringLiteral("cloud ou ftp"))) << s.erro.toStdString();
    // A run without a cloud password stops before anything runs, naming where to set it.
    const QString semSenha = caminho(QStringLiteral("sem-senha/r.ini"));
    // Server and table folder are both filled in, so that the refusal can be put down to the
    // password and not to another missing setting.
    escreve(semSenha, QStringLiteral("[Cloud]\nServer=127.0.0.1\n[Aliases]\nCAIXANORTE=Dados\n"));
    s = roda({QStringLiteral("--once"), QStringLiteral("--config"), semSenha}, "", home);
    EXPECT_EQ(s.codigo, 2);
    EXPECT_TRUE(s.erro.contains(QStringLiteral("--set-password cloud"))) << s.erro.toStdString();
    // The dialog is a window: not with a run that needs none.
    EXPECT_EQ(roda({QStringLiteral("--setup"), QStringLiteral("--once")}, "", home).codigo, 2);
}

TEST_F(Configuracao, ArquivoPadraoNaPastaDeConfiguracaoDoUsuario) {
    // The names are set as the expected path needs them: the application's is capitalised, yet
    // folder and file must come out in lower case. Both stay set for the rest of this process.
    QCoreApplication::setApplicationName(QStringLiteral("Reposicao"));
    QCoreApplication::setOrganizationName(QStringLiteral("reposicao"));
    EXPECT_EQ(Config::defaultFile(), caminho(QStringLiteral("config/reposicao/reposicao.ini")));
}

// ---- the settings file --------------------------------------------------------------------

TEST_F(Configuracao, ValorRecusadoNomeiaAConfiguracaoEOValor) {
    const QString ini = caminho(QStringLiteral("r/reposicao.ini"));
    // The numbers probe the edges: 0 is below a port's minimum of 1 and 9 below the cycle's
    // minimum of 10. Zero is refused for the FTP speed limit, whose range starts at 1, while the
    // cloud's starts at 0. "Talvez" is quoted back in lower case, because that value is folded
    // before it is checked.
    const struct {
        const char* texto;
        const char* mensagem;
    } casos[] = {
        {"[Cloud]\nPort=0\n", "Cloud/Port deve ser um número de 1 a 65535, não '0'"},
        {"[Cloud]\nAnswerTimeout=trinta\n", "Cloud/AnswerTimeout deve ser um número de 1 a 3600, não 'trinta'"},
        {"[Cloud]\nLowSpeedLimit=-1\n", "Cloud/LowSpeedLimit deve ser um número de 0 a 100000000"},
        {"[Cloud]\nDriverID=MySQL\n", "Cloud/DriverID deve ser PG, não 'MySQL'"},
        {"[FTP]\nTLS=Talvez\n", "FTP/TLS deve ser off, try ou require, não 'talvez'"},
        {"[FTP]\nLowSpeedLimit=0\n", "FTP/LowSpeedLimit deve ser um número de 1 a 100000000"},
        {"[Cycle]\nTimeout=9\n", "Cycle/Timeout deve ser um número de 10 a 86400, não '9'"},
        {"[Cycle]\nConnectivity=sempre\n", "Cycle/Connectivity deve ser auto, online ou offline, não 'sempre'"},
    };
    for (const auto& c : casos) {
        escreve(ini, QString::fromUtf8(c.texto));
        Config cfg;
        QString erro;
        EXPECT_FALSE(Config::load(ini, cfg, &erro)) << c.texto;
        EXPECT_TRUE(erro.contains(QString::fromUtf8(c.mensagem))) << erro.toStdString();
    }
    Config cfg;
    QString erro;
    // A file that is not there is an error with its name in it, not a silent start on default
    // values.
    EXPECT_FALSE(Config::load(caminho(QStringLiteral("nenhum.ini")), cfg, &erro));
    EXPECT_TRUE(erro.contains(QStringLiteral("nenhum.ini não existe"))) << erro.toStdString();
}

// A misspelled key is named with the key it was likely meant as; the file still loads, and the
// refused value of another line is kept for the dialog to show.
TEST_F(Configuracao, ChaveDesconhecidaNomeiaAMaisProxima) {
    const QString ini = caminho(QStringLiteral("r/reposicao.ini"));
    // One line per kind of mistake: a key outside any section, misspelled keys inside one, a key
    // in the wrong case and an unknown section. OUTRA must go unreported, since the names under
    // Aliases are the user's own choice.
    escreve(ini, QStringLiteral("Sever=x\n[Cloud]\nServer=db\nConectTimeout=5\nport=5433\n[Cycle]\n"
                                "Conectivity=offline\n[Aliases]\nOUTRA=/tmp\n[Nada]\nQualquerCoisa=1\n"));
    Config cfg;
    QString erro;
    ASSERT_TRUE(Config::load(ini, cfg, &erro)) << erro.toStdString();
    EXPECT_EQ(cfg.connectivity, QStringLiteral("auto")) << "the misspelled key is ignored";
    // The suggestion carries the section only when the key stood outside it: Sever is led to
    // Cloud/Server, while ConectTimeout, already under Cloud, is led to plain ConnectTimeout. A
    // key that resembles nothing gets no suggestion, just the note that it is ignored.
    const QStringList esperados{
        QStringLiteral("`Sever` não é uma configuração; quis dizer `Cloud/Server`?"),
        QStringLiteral("`ConectTimeout` não é uma configuração; quis dizer `ConnectTimeout`?"),
        QStringLiteral("`port` não é uma configuração; quis dizer `Port`?"),
        QStringLiteral("`Conectivity` não é uma configuração; quis dizer `Connectivity`?"),
        QStringLiteral("`Nada/QualquerCoisa` não é uma configuração do Reposicao; é ignorada"),
    };
    for (const QString& e : esperados)
        EXPECT_TRUE(cfg.chavesDesconhecidas.contains(e))
            << e.toStdString() << " in " << cfg.chavesDesconhecidas.join(u'|').toStdString();
    // The count closes the list: five messages and no more, so neither the correct Server key nor
    // the free alias name was reported.
    EXPECT_EQ(cfg.chavesDesconhecidas.size(), esperados.size()) << cfg.chavesDesconhecidas.join(u'|').toStdString();
    // --check says it too, as a warning: nothing refuses to run for it.
    verificacao::Verificacao v(cfg);
    const verificacao::Linhas linhas = v.Configuracoes();
    // Looks for one line having both the warning state and the exact text, so the same message
    // reported as an error would not pass.
    EXPECT_TRUE(std::any_of(linhas.begin(), linhas.end(), [](const verificacao::Linha& l) {
        return l.estado == verificacao::Estado::Aviso &&
               l.texto == QStringLiteral("`Conectivity` não é uma configuração; quis dizer `Connectivity`?");
    })) << verificacao::Tabela(linhas, false).toStdString();

    escreve(ini, QStringLiteral("[Cloud]\nPort=70000\n"));
    EXPECT_FALSE(Config::load(ini, cfg, &erro));
    // Even when loading fails, the refused key and its text are left in the configuration; 70000
    // is over the port limit of 65535.
    EXPECT_EQ(cfg.chaveRecusada, QStringLiteral("Cloud/Port"));
    EXPECT_EQ(cfg.valorRecusado, QStringLiteral("70000"));
}

TEST_F(Configuracao, ValoresLidosCaminhosRelativosAoArquivo) {
    const QString ini = caminho(QStringLiteral("r/reposicao.ini"));
    escreve(ini, QStringLiteral("[Cloud]\nServer= nuvem \nDriverID=pg\nSSLMode=Require\nLowSpeedLimit=0\n"
                                "[Local]\nAlias=LOJA2\n[Aliases]\nCAIXANORTE=/nao/esta\nLOJA2=dados/../tabelas\n"
                                "[FTP]\nTLS=REQUIRE\nCAFile=ca.pem\nPinnedPublicKey=sha256//xyz=\n"
                                "[Paths]\nCredentials=s/c.ini\n[Cycle]\nConnectivity=Offline\n"));
    Config cfg;
    QString erro;
    ASSERT_TRUE(Config::load(ini, cfg, &erro)) << erro.toStdString();
    // Blanks around a value are cut. What happens to case depends on the setting: the driver name
    // is accepted in either case and kept as written, the SSL mode is kept too, while the FTP mode
    // and connectivity are folded to lower case.
    EXPECT_EQ(cfg.nuvem.server, QStringLiteral("nuvem"));
    EXPECT_EQ(cfg.nuvem.driverId, QStringLiteral("pg"));
    EXPECT_EQ(cfg.nuvem.sslMode, QStringLiteral("Require")) << "passed to libpq as written";
    EXPECT_EQ(cfg.nuvem.lowSpeedLimit, 0);
    EXPECT_EQ(cfg.nuvem.database, QStringLiteral("zirudevozidoriduv"));
    // Two aliases are present and Alias names LOJA2, so the other one's path must not be used. The
    // relative path is joined to the settings folder and tidied: r/dados/../tabelas becomes
    // r/tabelas.
    EXPECT_EQ(cfg.aliasPath, caminho(QStringLiteral("r/tabelas"))) << "the alias picks its own key";
    EXPECT_EQ(cfg.ftp.tls, QStringLiteral("require"));
    EXPECT_EQ(cfg.ftp.caFile, caminho(QStringLiteral("r/ca.pem")));
    // A pin may be a hash instead of a file, so this form must come through untouched and not be
    // joined to the settings folder like the CA file above.
    EXPECT_EQ(cfg.ftp.pinnedPublicKey, QStringLiteral("sha256//xyz="));
    EXPECT_EQ(cfg.credentialsFile, caminho(QStringLiteral("r/s/c.ini")));
    EXPECT_EQ(cfg.connectivity, QStringLiteral("offline"));
    EXPECT_EQ(cfg.root, QDir::homePath() + QStringLiteral("/CaixaNorte"));
    // Compare with the blank Root below: there blank means the settings folder, but a certificate
    // path turned into a folder would no longer mean "not set".
    EXPECT_EQ(cfg.nuvem.sslRootCert, QString()) << "a blank path stays blank";
    // A root written blank is the settings file's own folder.
    escreve(ini, QStringLiteral("[Paths]\nRoot=\n"));
    ASSERT_TRUE(Config::load(ini, cfg, &erro)) << erro.toStdString();
    EXPECT_EQ(cfg.root, caminho(QStringLiteral("r")));
    // A name that begins with ':' is a file of that folder too, not one of Qt's resources.
    escreve(ini, QStringLiteral("[Paths]\nRoot=:loja\nCredentials=:/c.ini\n"));
    ASSERT_TRUE(Config::load(ini, cfg, &erro)) << erro.toStdString();
    EXPECT_EQ(cfg.root, caminho(QStringLiteral("r/:loja")));
    EXPECT_EQ(cfg.credentialsFile, caminho(QStringLiteral("r/:/c.ini")));
    // Several servers, as the help offers, and a comma in a name: the whole value, not nothing.
    escreve(ini, QStringLiteral("[Cloud]\nServer=a.example,b.example\nUser_Name=loja,norte\n"));
    ASSERT_TRUE(Config::load(ini, cfg, &erro)) << erro.toStdString();
    // QSettings takes an unquoted comma as a list separator, and asking such a list for its plain
    // text gives an empty string. The whole value has to survive that, or the server would look
    // unset.
    EXPECT_EQ(cfg.nuvem.server, QStringLiteral("a.example,b.example"));
    EXPECT_EQ(cfg.nuvem.userName, QStringLiteral("loja,norte"));
}

TEST_F(Configuracao, AjudaListaCadaConfiguracaoComSeuPadrao) {
    const QString ajuda = config::textoDeAjuda();
    // The line for Cloud/Port ends in a line break on purpose: it proves that no default is
    // printed after the range, unlike the AnswerTimeout line.
    for (const char* linha :
         {"Cloud/Server = texto", "Cloud/Port = número de 1 a 65535\n",
          "Cloud/AnswerTimeout = número de 1 a 3600 s (padrão: 30)", "FTP/TLS = off|try|require (padrão: off)",
          "Aliases/<alias> = caminho", "Cycle/Connectivity = auto|online|offline (padrão: auto)"})
        EXPECT_TRUE(ajuda.contains(QString::fromUtf8(linha))) << linha << "\n" << ajuda.toStdString();
    // This default depends on the user's home folder, so the expected text is put together at run
    // time.
    EXPECT_TRUE(ajuda.contains(QStringLiteral("Paths/Root = caminho (relativo à pasta deste arquivo) (padrão: ") +
                               QDir::homePath() + QStringLiteral("/CaixaNorte)")))
        << ajuda.toStdString();
}

// ---- the dialog ---------------------------------------------------------------------------

TEST_F(Configuracao, DialogoCarregaEGravaSemSenhaNoArquivoDeConfiguracao) {
    const QString ini = caminho(QStringLiteral("r/reposicao.ini"));
    // AnswerTimeout is here because the dialog has no field for it, and the certificate path is
    // relative so that the test can see whether the dialog rewrites it.
    escreve(ini, QStringLiteral("[Cloud]\nServer=nuvem.exemplo\nPort=6543\nSSLMode=verify-full\n"
                                "SSLRootCert=certs/raiz.crt\nAnswerTimeout=40\n"
                                "[FTP]\nHost=ftp.exemplo\nTLS=require\nPinnedPublicKey=sha256//abc=\n"
                                "[Aliases]\nCAIXANORTE=/srv/loja\n[Cycle]\nConnectivity=offline\n"));
    {
        // The program path contains a blank, which forces the quoting checked in the autostart
        // entry further down.
        TConfiguracao d(ini, nullptr, QStringLiteral("/opt/meu programa/reposicao"));
        EXPECT_EQ(d.CloudServer->text(), QStringLiteral("nuvem.exemplo"));
        EXPECT_EQ(d.CloudPort->value(), 6543);
        // Compares the data behind the entry, which is what the file holds, so the visible label
        // can be reworded or translated freely.
        EXPECT_EQ(d.CloudSSLMode->currentData().toString(), QStringLiteral("verify-full"));
        // Shown exactly as written in the file. Only loading turns it into a full path, as the
        // check on the saved configuration shows, so opening and saving the dialog does not tie
        // the file to one folder.
        EXPECT_EQ(d.CloudSSLRootCert->text(), QStringLiteral("certs/raiz.crt"));
        EXPECT_EQ(d.CloudDatabase->text(), QStringLiteral("zirudevozidoriduv"));
        EXPECT_EQ(d.FtpHost->text(), QStringLiteral("ftp.exemplo"));
        EXPECT_EQ(d.FtpTLS->currentData().toString(), QStringLiteral("require"));
        EXPECT_EQ(d.FtpPort->value(), 21);
        EXPECT_EQ(d.AliasPath->text(), QStringLiteral("/srv/loja"));
        EXPECT_EQ(d.Connectivity->currentData().toString(), QStringLiteral("offline"));
        EXPECT_EQ(d.CloudPassword->placeholderText(), QStringLiteral("não gravada"));
        EXPECT_FALSE(d.IniciarComSessao->isChecked());

        d.CloudUser->setText(QStringLiteral("loja7"));
        d.FtpCAFile->setText(QStringLiteral("/etc/ftp-ca.pem"));
        d.FtpTLS->setCurrentIndex(d.FtpTLS->findData(QStringLiteral("try")));
        d.CloudPassword->setText(QStringLiteral("senha-da-nuvem"));
        d.FtpPassword->setText(QStringLiteral("senha-do-ftp"));
        d.IniciarComSessao->setChecked(true);
        QString erro;
        ASSERT_TRUE(d.salva(&erro)) << erro.toStdString();
        // After a save the typed password leaves the field and the placeholder says it is stored.
        // From then on an empty field means "keep the stored one", not "erase it".
        EXPECT_TRUE(d.CloudPassword->text().isEmpty());
        EXPECT_EQ(d.CloudPassword->placeholderText(), QStringLiteral("gravada (deixe em branco para manter)"));
    }
    Config cfg;
    QString erro;
    ASSERT_TRUE(Config::load(ini, cfg, &erro)) << erro.toStdString();
    EXPECT_EQ(cfg.nuvem.userName, QStringLiteral("loja7"));
    EXPECT_EQ(cfg.nuvem.sslRootCert, caminho(QStringLiteral("r/certs/raiz.crt")));
    EXPECT_EQ(cfg.ftp.caFile, QStringLiteral("/etc/ftp-ca.pem"));
    EXPECT_EQ(cfg.ftp.tls, QStringLiteral("try"));
    EXPECT_EQ(cfg.ftp.pinnedPublicKey, QStringLiteral("sha256//abc="));
    EXPECT_EQ(cfg.connectivity, QStringLiteral("offline"));
    // Read through QSettings straight from the file, because a loaded Config could not tell who
    // wrote the number. Saving has to update the existing file, not build a new one from the
    // fields.
    EXPECT_EQ(QSettings(ini, QSettings::IniFormat).value(QStringLiteral("Cloud/AnswerTimeout")).toInt(), 40)
        << "a setting the dialog does not show is kept";
    const QString texto = le(ini);
    EXPECT_FALSE(texto.contains(QStringLiteral("senha-da")));
    // Complements the text search above: whatever its value, no password key of either account may
    // appear in the settings file.
    EXPECT_FALSE(texto.contains(QStringLiteral("Password")));
    credenciais::esquece();
    EXPECT_EQ(credenciais::senhaNuvem(cfg), QStringLiteral("senha-da-nuvem"));
    EXPECT_EQ(credenciais::senhaFtp(cfg), QStringLiteral("senha-do-ftp"));

    const QString autostart = TConfiguracao::arquivoAutostart();
    EXPECT_EQ(autostart, caminho(QStringLiteral("config/autostart/reposicao.desktop")));
    const QString entrada = le(autostart);
    // The program path is in quotes because of its blank, which would otherwise split the command
    // in a desktop entry. The settings path is passed too, so the session starts the program with
    // the same file the dialog edited.
    EXPECT_TRUE(entrada.contains(QStringLiteral("Exec=\"/opt/meu programa/reposicao\" --config ") + ini))
        << entrada.toStdString();
    // Opened again: the choice shows, and unticking it removes the entry.
    TConfiguracao d(ini);
    // A new dialog has only the disk to go by, so the tick must come from the autostart entry
    // written by the first one.
    EXPECT_TRUE(d.IniciarComSessao->isChecked());
    d.IniciarComSessao->setChecked(false);
    ASSERT_TRUE(d.salva(&erro)) << erro.toStdString();
    EXPECT_FALSE(QFileInfo::exists(autostart));
}

TEST_F(Configuracao, DialogoAbreComChaveiroTrancadoOuArquivoDeSenhasAberto) {
    const QString ini = caminho(QStringLiteral("r/reposicao.ini"));
    escreve(ini, QStringLiteral("[Cloud]\nServer=127.0.0.1\n[Aliases]\nCAIXANORTE=Dados\n"));
    auto falso = std::make_unique<ChaveiroFalso>();
    falso->estado = credenciais::Chaveiro::Estado::Bloqueado;
    credenciais::usaChaveiro(std::move(falso));
    {
        // The dialog is where a technician repairs such problems, so a keychain error must not
        // escape from its constructor; the password is shown as not stored instead.
        TConfiguracao d(ini);
        EXPECT_EQ(d.CloudPassword->placeholderText(), QStringLiteral("não gravada"));
    }
    // A credentials file others can read is refused, and the dialog still opens.
    escreve(caminho(QStringLiteral("r/credentials.ini")), QStringLiteral("[Cloud]\nPassword=x\n"));
    ::chmod(QFile::encodeName(caminho(QStringLiteral("r/credentials.ini"))).constData(), 0644);
    // The locked fake has to go first, so that what the second dialog meets is the refused
    // credentials file.
    credenciais::usaChaveiro(nullptr);
    TConfiguracao d(ini);
    EXPECT_EQ(d.FtpPassword->placeholderText(), QStringLiteral("não gravada"));
}

TEST_F(Configuracao, DialogoRecusaConfiguracaoIncompleta) {
    const QString ini = caminho(QStringLiteral("novo/reposicao.ini"));
    // The settings file does not exist yet: a first set-up has to open with defaults, unlike
    // Config::load, which reports a missing file.
    TConfiguracao d(ini);
    QString erro;
    EXPECT_FALSE(d.salva(&erro));
    EXPECT_TRUE(erro.contains(QStringLiteral("servidor da nuvem"))) << erro.toStdString();
    d.CloudServer->setText(QStringLiteral("127.0.0.1"));
    EXPECT_FALSE(d.salva(&erro));
    EXPECT_TRUE(erro.contains(QStringLiteral("pasta das tabelas"))) << erro.toStdString();
    // Both refusals came before anything was written; a half-filled file would otherwise be picked
    // up by the next run.
    EXPECT_FALSE(QFileInfo::exists(ini));
    d.AliasPath->setText(QStringLiteral("Dados"));
    ASSERT_TRUE(d.salva(&erro)) << erro.toStdString();
    Config cfg;
    ASSERT_TRUE(Config::load(ini, cfg, &erro)) << erro.toStdString();
    // A relative folder typed in the dialog follows the same rule as one written by hand and
    // counts from the settings file's folder.
    EXPECT_EQ(cfg.aliasPath, caminho(QStringLiteral("novo/Dados")));
}

// Clicks a test button and waits for its answer.
ResultadoTeste testa(TConfiguracao& d, bool nuvem) {
    // The spy must exist before the click: some answers, such as a missing password, may arrive
    // while click() is still running and would be missed afterwards.
    QSignalSpy espera(&d, &TConfiguracao::testeConcluido);
    (nuvem ? d.BotaoTestaNuvem : d.BotaoTestaFtp)->click();
    // Waiting is right only when nothing has arrived, because wait() looks for a further signal
    // and would sit out the full minute after an immediate answer.
    if (espera.isEmpty()) {
        EXPECT_TRUE(espera.wait(60000));
    }
    // Reached after a timeout, already recorded as a failure above; first() on an empty list is
    // not allowed, so a default result is returned.
    if (espera.isEmpty())
        return {};
    return espera.first().at(1).value<ResultadoTeste>();
}

TEST_F(Configuracao, TesteDeConexaoDaNuvem) {
    const ConfigNuvem n = nuvem().config();
    const QString ini = caminho(QStringLiteral("reposicao.ini"));
    // Only server and port are given. The table folder is left out on purpose, so that a
    // successful connection still has something to complain about below.
    escreve(ini, QStringLiteral("[Cloud]\nServer=127.0.0.1\nPort=%1\n").arg(n.port));
    TConfiguracao d(ini);

    // No password typed and none stored.
    ResultadoTeste r = testa(d, true);
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(d.ResultadoNuvem->text().contains(QStringLiteral("Informe a senha")));

    d.CloudPassword->setText(QStringLiteral("errada"));
    r = testa(d, true);
    // A wrong password must be told apart from an unreachable host or a missing database, since
    // each of them is corrected in a different field.
    EXPECT_EQ(r.falha, ResultadoTeste::Falha::Login) << r.detalhe.toStdString();
    EXPECT_TRUE(d.ResultadoNuvem->text().contains(QStringLiteral("recusou"))) << d.ResultadoNuvem->text().toStdString();

    d.CloudPassword->setText(QStringLiteral("segredo1"));
    r = testa(d, true);
    // ok() speaks for the connection alone. The label can still be red, as checked below, because
    // it also reports on the rest of the settings.
    EXPECT_TRUE(r.ok()) << r.detalhe.toStdString();
    EXPECT_TRUE(d.BotaoTestaNuvem->isEnabled());
    // Connected, but the shop's tab is not filled: not green, and the hint names the dialog's
    // field rather than a key of the file. However long, the answer scrolls inside the dialog.
    const QString resposta = d.ResultadoNuvem->text();
    EXPECT_TRUE(d.ResultadoNuvem->styleSheet().contains(QStringLiteral("#b00020"))) << resposta.toStdString();
    EXPECT_TRUE(resposta.contains(QStringLiteral("verificaç"))) << resposta.toStdString();
    EXPECT_TRUE(resposta.contains(QStringLiteral("o campo “Pasta das tabelas” (aba Loja)"))) << resposta.toStdString();
    EXPECT_FALSE(resposta.contains(QStringLiteral("[Aliases]"))) << resposta.toStdString();
    // A scroll area puts its widget inside a viewport, so the label's parent is the viewport and
    // the parent of that is the scroll area. Another container in between would break this check.
    EXPECT_TRUE(qobject_cast<QScrollArea*>(d.ResultadoNuvem->parentWidget()->parentWidget()));
    d.ResultadoNuvem->setText(QStringList(200, QStringLiteral("uma linha longa da resposta")).join(u'\n'));
    d.show();
    // Showing and laying out the window happen through events, so without this the frame would be
    // measured before the long text has had its effect.
    QCoreApplication::processEvents();
    EXPECT_LE(d.frameGeometry().height(), d.screen()->availableGeometry().height());
    d.hide();

    // The password stored earlier serves when the field is left blank.
    Config cfg;
    ASSERT_TRUE(Config::load(ini, cfg, nullptr));
    // Stored through the same configuration file the dialog was opened with, so that the dialog
    // looks for it in the same place once its own field is empty.
    credenciais::grava(cfg, credenciais::Conta::Nuvem, QStringLiteral("segredo1"));
    d.CloudPassword->clear();
    EXPECT_TRUE(testa(d, true).ok());

    d.CloudDatabase->setText(QStringLiteral("nao_existe"));
    EXPECT_EQ(testa(d, true).falha, ResultadoTeste::Falha::Banco);
    // The right database is put back before the port is spoilt, so the last answer has a single
    // possible cause.
    d.CloudDatabase->setText(QStringLiteral("zirudevozidoriduv"));
    d.CloudPort->setValue(portaFechada());
    EXPECT_EQ(testa(d, true).falha, ResultadoTeste::Falha::Inacessivel);
}

TEST_F(Configuracao, TesteDeConexaoDoFtp) {
    FtpTeste ftp;
    const QString ini = caminho(QStringLiteral("reposicao.ini"));
    escreve(ini, QStringLiteral("[Cloud]\nServer=127.0.0.1\n") + ftp.ini());
    TConfiguracao d(ini);
    d.FtpPassword->setText(QStringLiteral("errada"));
    ResultadoTeste r = testa(d, false);
    EXPECT_EQ(r.falha, ResultadoTeste::Falha::Login) << r.detalhe.toStdString();
    // The server's answer is shown and may be copied elsewhere, so the typed password must not be
    // part of it.
    EXPECT_FALSE(r.detalhe.contains(QStringLiteral("errada")));

    d.FtpPassword->setText(ftp.opcoes().senha);
    r = testa(d, false);
    EXPECT_TRUE(r.ok()) << r.detalhe.toStdString();
    EXPECT_TRUE(d.ResultadoFtp->text().contains(QStringLiteral("bem-sucedida")));

    // Trying TLS with a host that declines it still works, and the log says so once.
    d.FtpTLS->setCurrentIndex(d.FtpTLS->findData(QStringLiteral("try")));
    {
        // Collects the log messages of this block alone. The count must be exactly one: none would
        // hide that the password travels in clear text, and more would repeat it for a single
        // test.
        Avisos avisos;
        EXPECT_TRUE(testa(d, false).ok());
        EXPECT_EQ(avisos.contendo(QStringLiteral("não é criptografada")), 1)
            << avisos.textos().join('\n').toStdString();
    }
    // This server speaks no TLS: demanding it names that check.
    d.FtpTLS->setCurrentIndex(d.FtpTLS->findData(QStringLiteral("require")));
    // The same server was accepted with "try" a moment ago; with "require" the lack of TLS has to
    // be a failure of its own kind and not a quiet step down to clear text.
    EXPECT_EQ(testa(d, false).falha, ResultadoTeste::Falha::SemTls);
    // Turned off again so that the closed port, and not the missing TLS, decides the next result.
    d.FtpTLS->setCurrentIndex(d.FtpTLS->findData(QStringLiteral("off")));
    d.FtpPort->setValue(portaFechada());
    EXPECT_EQ(testa(d, false).falha, ResultadoTeste::Falha::Inacessivel);
}

// The dialog's test logs in through the upload's own client: what it says of a host is what the
// upload meets there. A root the account may not list stops no upload, and so no test.
TEST_F(Configuracao, TesteDoFtpDizOQueOEnvioEncontra) {
    FtpTeste ftp;
    // The upload needs its target folder on the server. It is made here directly on the server's
    // disk, so the comparison does not depend on the upload creating it.
    QDir().mkpath(ftp.local(QStringLiteral("/BACKUP/11111111111111")));
    ConfigFtp c;
    c.host = QStringLiteral("127.0.0.1");
    c.port = ftp.porta();
    c.connectTimeout = 10;
    c.stallTimeout = 10;
    QTemporaryDir local;
    const QString arquivo = local.filePath(QStringLiteral("b.zip"));
    escreve(arquivo, QStringLiteral("conteudo"));
    using F = ResultadoTeste::Falha;
    // Each row names the commands the server is to refuse. With NLST refused, both the test and
    // the upload must still succeed; with PASS refused, both must fail.
    const struct {
        QStringList falhas;
        F esperado;
    } casos[] = {
        {{}, F::Nenhuma},
        {{QStringLiteral("NLST")}, F::Nenhuma},
        {{QStringLiteral("PASS")}, F::Login},
    };
    for (const auto& k : casos) {
        SCOPED_TRACE(k.falhas.join(u' ').toStdString());
        ftp.falhas(k.falhas);
        const ResultadoTeste t = TestaFtp(c, ftp.opcoes().senha);
        EXPECT_EQ(t.falha, k.esperado) << t.detalhe.toStdString();
        const backup::ResultadoEnvio envio = enviaComoALoja(c, ftp.opcoes().senha, arquivo);
        // The point of the test: success of the dialog's check and of a real upload are compared
        // with each other, so a check that grows stricter or laxer than the upload fails here.
        EXPECT_EQ(envio.ok, t.ok()) << envio.erro.toStdString();
        EXPECT_FALSE(t.detalhe.contains(ftp.opcoes().senha));
    }
}

// ---- encrypted links ----------------------------------------------------------------------

TEST_F(Configuracao, FtpsComCertificadoProprio) {
    Certificado cert;
    FtpTeste::Opcoes o;
    // The server uses a file in the certificate's folder, so cert is declared before ftp and is
    // therefore destroyed after it.
    o.certificado = cert.pem;
    FtpTeste ftp(o);
    ConfigFtp c;
    c.host = QStringLiteral("127.0.0.1");
    c.port = ftp.porta();
    c.connectTimeout = 10;
    c.stallTimeout = 10;
    c.tls = QStringLiteral("require");
    const QString senha = ftp.opcoes().senha;
    using F = ResultadoTeste::Falha;

    // Self-signed: refused until the host's certificate is trusted or its key pinned.
    const struct {
        // The rows show that the two settings add up. The CA file alone is enough, and the
        // matching key file as a pin changes nothing, but a differing pin is refused even though
        // the CA file vouches for the certificate.
        QString caFile, pin;
        F esperado;
    } casos[] = {
        {QString(), QString(), F::Certificado},
        {cert.crt, QString(), F::Nenhuma},
        {cert.crt, cert.chavePublica, F::Nenhuma},
        {cert.crt, QStringLiteral("sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="), F::Certificado},
    };
    for (const auto& k : casos) {
        c.caFile = k.caFile;
        c.pinnedPublicKey = k.pin;
        const ResultadoTeste r = TestaFtp(c, senha);
        EXPECT_EQ(r.falha, k.esperado) << k.caFile.toStdString() << " " << k.pin.toStdString() << ": "
                                       << r.detalhe.toStdString();
    }

    // The upload itself honours the same settings, and says nothing about clear text over TLS.
    QTemporaryDir local;
    const QString arquivo = local.filePath(QStringLiteral("b.zip"));
    escreve(arquivo, QStringLiteral("conteudo"));
    QDir().mkpath(ftp.local(QStringLiteral("/BACKUP/11111111111111")));
    auto envia = [&](const ConfigFtp& f) { return enviaComoALoja(f, senha, arquivo); };
    c.caFile = cert.crt;
    // The loop above ended on the differing pin, which would make every upload below fail for the
    // wrong reason.
    c.pinnedPublicKey.clear();
    c.tls = QStringLiteral("try");
    {
        Avisos avisos;
        const auto r = envia(c);
        EXPECT_TRUE(r.ok) << r.erro.toStdString();
        // "try" found a server that offers TLS, so the link is encrypted and the clear-text notice
        // must stay away.
        EXPECT_EQ(avisos.contendo(QStringLiteral("não é criptografada")), 0)
            << avisos.textos().join('\n').toStdString();
    }
    // The mode is still "try" here. It allows a host without TLS, but a host that offers TLS with
    // an unknown certificate must be refused, not retried in clear text.
    c.caFile.clear();
    EXPECT_FALSE(envia(c).ok) << "a host whose certificate is not trusted gets no backup";
    // Plain FTP still works, and the log says once that the link is clear.
    c.tls = QStringLiteral("off");
    {
        Avisos avisos;
        const auto r = envia(c);
        EXPECT_TRUE(r.ok) << r.erro.toStdString();
        // The CA file is still blank and does not matter with TLS off; the same server also takes
        // plain connections, so the upload succeeds and the notice appears once.
        EXPECT_EQ(avisos.contendo(QStringLiteral("não é criptografada")), 1)
            << avisos.textos().join('\n').toStdString();
    }
}

// Turns TLS on in the harness's cluster for the test's duration.
class NuvemComTls {
public:
    explicit NuvemComTls(const Certificado& cert) {
        // Only root can give the key away. In any other case the owner is left as it is and just
        // the permissions are narrowed below, since PostgreSQL refuses a private key that others
        // can read.
        if (::geteuid() == 0) {
            // The server runs as postgres and reads its key only when it owns it.
            if (const passwd* pw = ::getpwnam("postgres"))
                if (::chown(QFile::encodeName(cert.key).constData(), pw->pw_uid, pw->pw_gid) != 0)
                    throw std::runtime_error("chown of the key failed");
        }
        ::chmod(QFile::encodeName(cert.key).constData(), 0600);
        // One statement per call, because PostgreSQL does not accept ALTER SYSTEM inside a
        // transaction block and statements sent together would share one. The settings take effect
        // only with the reload at the end, so the paths are in place by the time TLS starts.
        NuvemTeste::instancia().executa(QStringLiteral("ALTER SYSTEM SET ssl_cert_file = '%1'").arg(cert.crt));
        NuvemTeste::instancia().executa(QStringLiteral("ALTER SYSTEM SET ssl_key_file = '%1'").arg(cert.key));
        NuvemTeste::instancia().executa(QStringLiteral("ALTER SYSTEM SET ssl = on"));
        NuvemTeste::instancia().executa(QStringLiteral("SELECT pg_reload_conf()"));
    }
    // The cluster is shared with other tests, so the overrides are removed and the configuration
    // read again. This must happen while the certificate files still exist, which is why the test
    // declares its certificate first.
    ~NuvemComTls() {
        NuvemTeste::instancia().executa(QStringLiteral("ALTER SYSTEM RESET ssl"));
        NuvemTeste::instancia().executa(QStringLiteral("ALTER SYSTEM RESET ssl_cert_file"));
        NuvemTeste::instancia().executa(QStringLiteral("ALTER SYSTEM RESET ssl_key_file"));
        NuvemTeste::instancia().executa(QStringLiteral("SELECT pg_reload_conf()"));
    }
};

TEST_F(Configuracao, NuvemComCertificadoRaizProprio) {
    // A copy, so changing the SSL mode and the root certificate below does not alter the settings
    // other tests get from the harness.
    ConfigNuvem n = nuvem().config();
    // Without TLS on the server: a plain link works and is logged once; demanding TLS names it.
    {
        Avisos avisos;
        EXPECT_TRUE(TestaNuvem(n, QStringLiteral("segredo1")).ok());
        EXPECT_EQ(avisos.contendo(QStringLiteral("não é criptografada")), 1)
            << avisos.textos().join('\n').toStdString();
    }
    n.sslMode = QStringLiteral("require");
    // The server speaks no TLS at this point, so the checks up to here must stay ahead of
    // NuvemComTls.
    EXPECT_EQ(TestaNuvem(n, QStringLiteral("segredo1")).falha, ResultadoTeste::Falha::SemTls);

    Certificado cert;
    const NuvemComTls tls(cert);
    // The home folder's root.crt is not where this certificate is: only the setting finds it.
    n.sslMode = QStringLiteral("verify-full");
    // verify-full needs a root certificate to check against. With none set the connection must
    // fail as a certificate problem, not as a generic connection error.
    const ResultadoTeste semRaiz = TestaNuvem(n, QStringLiteral("segredo1"));
    EXPECT_EQ(semRaiz.falha, ResultadoTeste::Falha::Certificado) << semRaiz.detalhe.toStdString();
    n.sslRootCert = cert.crt;
    Avisos avisos;
    const ResultadoTeste r = TestaNuvem(n, QStringLiteral("segredo1"));
    // verify-full also compares the host with the certificate; this passes because the certificate
    // carries the address the cluster is reached at.
    EXPECT_TRUE(r.ok()) << r.detalhe.toStdString();
    EXPECT_EQ(avisos.contendo(QStringLiteral("não é criptografada")), 0);
    // Another authority's certificate does not vouch for this server.
    Certificado outro;
    n.sslRootCert = outro.crt;
    // The second certificate is made by the same commands and has the same subject, but another
    // key. Failing here shows that the signature is checked and a matching name is not enough.
    EXPECT_EQ(TestaNuvem(n, QStringLiteral("segredo1")).falha, ResultadoTeste::Falha::Certificado);
}

} // namespace
