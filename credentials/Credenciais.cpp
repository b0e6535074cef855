/*
 * Finds, stores and caches the two passwords the program needs. A lookup tries the environment
 * variable, then the credentials file, then what the process remembers, and asks the keychain only
 * if it has not been asked yet. Storing prefers the keychain and turns to the file when there is
 * no keychain service or when the settings name a file. Calling carrega before a cycle moves the
 * possible keychain wait out of the later lookups. The remembered answers are shared by the whole
 * process behind a mutex, and failures reach the caller as ErroCredenciais.
 */
#include "Credenciais.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

#ifdef REPOSICAO_HAVE_KEYCHAIN
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <qt6keychain/keychain.h>
#endif

namespace rp {
namespace credenciais {

namespace {

// A read before a cycle must not hold it long; a store is made by a person who may have to
// type the keyring's password into its prompt first.
constexpr int kEsperaLeituraMs = 10000;
constexpr int kEsperaGravacaoMs = 60000;

// Whatever is not Nuvem is treated as the FTP account, here and in chave, nomeCurto and descricao,
// so a further account needs its own branch in all four.
const char* variavel(Conta c) {
    return c == Conta::Nuvem ? "REPOSICAO_CLOUD_PASSWORD" : "REPOSICAO_FTP_PASSWORD";
}

#ifdef REPOSICAO_HAVE_KEYCHAIN
// Turns QtKeychain's asynchronous jobs into blocking calls. Each operation first checks that a
// secrets service exists, then starts a job under the same service name; an entry stored under one
// name would not be found under another.
class ChaveiroDesktop : public Chaveiro {
public:
    Resposta le(const QString& chave) override {
        if (auto r = semServico())
            return *r;
        auto* job = new QKeychain::ReadPasswordJob(QStringLiteral("reposicao"));
        job->setKey(chave);
        // The password is read inside the finished handler, while the job still exists; after
        // espera returns, the pointer may already be dangling.
        return espera(job, kEsperaLeituraMs, [job] { return job->textData(); });
    }
    Resposta grava(const QString& chave, const QString& valor) override {
        if (auto r = semServico())
            return *r;
        auto* job = new QKeychain::WritePasswordJob(QStringLiteral("reposicao"));
        job->setKey(chave);
        job->setTextData(valor);
        // A store has nothing to hand back, so the reply carries a blank value instead of a second
        // copy of the password.
        return espera(job, kEsperaGravacaoMs, [] { return QString(); });
    }
    Resposta apaga(const QString& chave) override {
        if (auto r = semServico())
            return *r;
        auto* job = new QKeychain::DeletePasswordJob(QStringLiteral("reposicao"));
        job->setKey(chave);
        return espera(job, kEsperaGravacaoMs, [] { return QString(); });
    }

private:
    // QtKeychain reports a missing keyring as "Unknown error"; ask the session bus first, so
    // that "no keychain here" is told apart from a keychain that failed.
    static std::optional<Resposta> semServico() {
        // An empty optional means that some service can be reached and the job may go on; a filled
        // one is the final reply.
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected())
            return Resposta{Estado::SemServico, {}, QStringLiteral("não há barramento de sessão D-Bus")};
        QDBusConnectionInterface* i = bus.interface();
        if (!i)
            return Resposta{Estado::SemServico, {}, QStringLiteral("não há barramento de sessão D-Bus")};
        const QStringList ativaveis = i->activatableServiceNames();
        for (const char* s :
             {"org.freedesktop.secrets", "org.kde.kwalletd5", "org.kde.kwalletd6", "org.kde.kwalletd"}) {
            const QString nome = QLatin1String(s);
            // A service that is not running but can be activated counts as present, because D-Bus
            // starts it when it is first called.
            if (i->isServiceRegistered(nome) || ativaveis.contains(nome))
                return std::nullopt;
        }
        return Resposta{
            Estado::SemServico,
            {},
            QStringLiteral("não há serviço de segredos (gnome-keyring ou KWallet) no barramento de sessão")};
    }

    template <typename F> static Resposta espera(QKeychain::Job* job, int esperaMs, F valor) {
        // The job deletes itself when it ends, even after a timeout left it behind: nothing
        // here may be touched by its late answer.
        job->setAutoDelete(true);
        // Without a keyring, QtKeychain must report an error and not fall back to keeping the
        // password in plain text.
        job->setInsecureFallback(false);
        // The handler holds its own reference to the reply, so the storage does not depend on this
        // stack frame. The loop is different: it lives here, which is why it is also the
        // connection's context object.
        auto resposta = std::make_shared<std::optional<Resposta>>();
        QEventLoop loop;
        QObject::connect(job, &QKeychain::Job::finished, &loop, [&, resposta, valor](QKeychain::Job* j) {
            *resposta = traduz(j->error(), j->errorString(), valor());
            loop.quit();
        });
        // With the loop as context, the timer's call is dropped if the loop is destroyed first.
        // Other events of this thread are also handled while the loop runs, so callers can be
        // re-entered during the wait.
        QTimer::singleShot(esperaMs, &loop, &QEventLoop::quit);
        job->start();
        // A job may finish inside start. The quit call would then come before exec and have no
        // effect, and the loop would run until the timer, so the reply is checked first.
        if (!resposta->has_value())
            loop.exec();
        // Falhou here means that no answer came in time, not that nothing happened: the job is
        // left running and is only cut off from this loop.
        if (!resposta->has_value()) {
            QObject::disconnect(job, nullptr, &loop, nullptr);
            return {Estado::Falhou, {}, QStringLiteral("o chaveiro não respondeu em %1 s").arg(esperaMs / 1000)};
        }
        return **resposta;
    }

    // The choice of state steers the callers: SemServico lets grava turn to the file, while
    // Bloqueado, Negado and Falhou make it stop with an error. The value is passed on only when
    // there was no error.
    static Resposta traduz(QKeychain::Error e, const QString& texto, const QString& valor) {
        switch (e) {
        case QKeychain::NoError:
            return {Estado::Ok, valor, {}};
        case QKeychain::EntryNotFound:
            return {Estado::NaoExiste, {}, texto};
        case QKeychain::AccessDeniedByUser:
            return {Estado::Negado, {}, texto};
        case QKeychain::AccessDenied: // libsecret's "collection is locked" lands here
            return {Estado::Bloqueado, {}, texto};
        case QKeychain::NoBackendAvailable:
        case QKeychain::NotImplemented:
            return {Estado::SemServico, {}, texto};
        case QKeychain::CouldNotDeleteEntry:
        case QKeychain::OtherError:
            break;
        }
        return {Estado::Falhou, {}, texto};
    }
};
#endif

// Answers SemServico to everything, which sends grava to the credentials file and lets senha end
// with the message about an unreachable keychain.
class SemChaveiro : public Chaveiro {
    Resposta nenhum() { return {Estado::SemServico, {}, QStringLiteral("compilado sem suporte a chaveiro")}; }

public:
    Resposta le(const QString&) override { return nenhum(); }
    Resposta grava(const QString&, const QString&) override { return nenhum(); }
    Resposta apaga(const QString&) override { return nenhum(); }
};

// Stays null until chaveiro creates the default or usaChaveiro puts another in place.
std::unique_ptr<Chaveiro>& atual() {
    static std::unique_ptr<Chaveiro> c;
    return c;
}

// What this process learnt from the keychain or stored itself, so that a connection's password
// provider never has to wait.
struct Lembranca {
    // Set only for a password that is not blank; an entry without it can still say, in ultima, why
    // there is none.
    std::optional<QString> valor;
    // True after any question, even one that failed, so senha does not wait for the same keychain
    // again at each connection.
    bool perguntado = false;
    Chaveiro::Resposta ultima;
};
// Guards the map and is held only while an entry is copied in or out, never during a keychain
// call, which can take seconds.
std::mutex memoriaMutex;
QHash<QString, Lembranca>& memoria() {
    static QHash<QString, Lembranca> m;
    return m;
}

// An unset variable and a blank one look the same here, so a blank one does not hide the file or
// the keychain.
QString doAmbiente(Conta c) {
    return QString::fromUtf8(qgetenv(variavel(c)));
}

// A blank result means there is nothing to use: no file named, no file found or no such key. A
// file that exists but is open to others, unreadable or malformed throws instead, so the lookup
// does not quietly pass over it.
QString doArquivo(const QString& arquivo, const QString& chave) {
    if (arquivo.isEmpty())
        return {};
    struct stat st {};
    if (::stat(QFile::encodeName(arquivo).constData(), &st) != 0)
        return {};
    // Any permission bit for group or others is enough to refuse: mode 0640 leaves 040 after the
    // mask and throws, while 0600 leaves 0 and goes on.
    if (st.st_mode & (S_IRWXG | S_IRWXO))
        throw ErroCredenciais(QStringLiteral("o arquivo de senhas %1 pode ser lido pelo grupo ou por outros; "
                                             "restrinja-o com chmod 600 antes de usá-lo")
                                  .arg(arquivo));
    // Tested apart from the parsing, so that the message can tell a file without read access from
    // one with bad syntax.
    if (::access(QFile::encodeName(arquivo).constData(), R_OK) != 0)
        throw ErroCredenciais(QStringLiteral("o arquivo de senhas %1 não pode ser lido").arg(arquivo));
    QSettings s(arquivo, QSettings::IniFormat);
    if (s.status() != QSettings::NoError)
        throw ErroCredenciais(QStringLiteral("o arquivo de senhas %1 não é um arquivo INI válido").arg(arquivo));
    const QVariant v = s.value(chave);
    // An unquoted value with commas reads as a list: the password is the whole line.
    if (v.typeId() == QMetaType::QStringList)
        return v.toStringList().join(QLatin1Char(','));
    return v.toString();
}

// Rewrites the credentials file with one key set or removed, whole or not at all. The new file
// is written inside a private folder beside it and renamed into place, so no one else can
// open it while it is being written, and a crash leaves the old file.
void escreveArquivo(const QString& arquivo, const QString& chave, const std::optional<QString>& valor) {
    const QFileInfo info(arquivo);
    if (!QDir().mkpath(info.absolutePath()))
        throw ErroCredenciais(
            QStringLiteral("não foi possível criar a pasta %1 do arquivo de senhas").arg(info.absolutePath()));
    // The new file is written entirely from this map, so it starts with the keys QSettings reads
    // from the old one: setting Cloud/Password carries FTP/Password over.
    QHash<QString, QVariant> chaves;
    if (info.exists()) {
        QSettings s(arquivo, QSettings::IniFormat);
        for (const QString& k : s.allKeys())
            chaves.insert(k, s.value(k));
    }
    // Removing a key that is not there leaves the disk untouched and does not create an empty
    // file.
    if (!valor && !chaves.contains(chave))
        return;
    if (valor)
        chaves.insert(chave, *valor);
    else
        chaves.remove(chave);

    // The folder has to be on the same file system as the target, because rename cannot move a
    // file across file systems. Its destructor deletes it with its contents, also when one of the
    // steps below throws.
    QTemporaryDir privada(info.absolutePath() + QStringLiteral("/.credentials-XXXXXX"));
    if (!privada.isValid())
        throw ErroCredenciais(
            QStringLiteral("não foi possível gravar o arquivo de senhas %1: %2").arg(arquivo, privada.errorString()));
    const QString novo = privada.filePath(QStringLiteral("credentials.ini"));
    {
        // The inner block ends this object before the file is renamed, so its destructor cannot
        // write to the old name later. The explicit sync is what makes a write error visible in
        // status.
        QSettings s(novo, QSettings::IniFormat);
        for (auto it = chaves.cbegin(); it != chaves.cend(); ++it)
            s.setValue(it.key(), it.value());
        s.sync();
        if (s.status() != QSettings::NoError)
            throw ErroCredenciais(QStringLiteral("não foi possível gravar o arquivo de senhas %1").arg(arquivo));
    }
    const QByteArray n = QFile::encodeName(novo);
    QFile f(novo);
    // The order matters. The mode becomes 0600 before the file takes its final name, or doArquivo
    // could refuse it on the next read, and fsync puts the data on disk before rename replaces the
    // old file. The first step that fails skips the rest.
    if (::chmod(n.constData(), S_IRUSR | S_IWUSR) != 0 || !f.open(QIODevice::ReadOnly) || ::fsync(f.handle()) != 0 ||
        std::rename(n.constData(), QFile::encodeName(arquivo).constData()) != 0)
        throw ErroCredenciais(QStringLiteral("não foi possível gravar o arquivo de senhas %1: %2")
                                  .arg(arquivo, QString::fromLocal8Bit(std::strerror(errno))));
}

QString naoDefinida(const Config& cfg, Conta c, const Chaveiro::Resposta& chaveiro) {
    QString t = QStringLiteral("%1 não está definida: grave-a com reposicao --setup ou reposicao --set-password %2, "
                               "ou defina a variável de ambiente %3, ou %4 no arquivo de senhas %5")
                    .arg(descricao(c), nomeCurto(c), QLatin1String(variavel(c)), chave(c), arquivoDe(cfg));
    if (chaveiro.estado == Chaveiro::Estado::SemServico)
        // The usual case is a timer or cron run of a shop whose password is in the session's
        // keychain: it may well be stored, out of this run's reach.
        return QStringLiteral("%1 não pode ser lida: esta execução não alcança o chaveiro da sessão (sem "
                              "barramento D-Bus da sessão, como num timer ou no cron); se ela foi gravada no chaveiro, "
                              "defina Paths/Credentials nas configurações e grave-a de novo com reposicao "
                              "--set-password %2, para que fique no arquivo de senhas, ou defina a variável de "
                              "ambiente %3")
            .arg(descricao(c), nomeCurto(c), QLatin1String(variavel(c)));
    return t;
}

// Returns a copy, so the caller can use it without the lock. An unknown key gives a fresh entry
// with perguntado false.
Lembranca lembranca(const QString& k) {
    const std::lock_guard<std::mutex> trava(memoriaMutex);
    return memoria().value(k);
}

void lembra(const QString& k, const Lembranca& l) {
    const std::lock_guard<std::mutex> trava(memoriaMutex);
    memoria().insert(k, l);
}

// The reply is remembered whatever it is. A blank password in the keychain leaves valor unset
// although the state is Ok, and so ends as "not defined" in senha.
Lembranca perguntaAoChaveiro(Conta c) {
    Lembranca l;
    l.perguntado = true;
    l.ultima = chaveiro().le(chave(c));
    if (l.ultima.estado == Chaveiro::Estado::Ok && !l.ultima.valor.isEmpty())
        l.valor = l.ultima.valor;
    lembra(chave(c), l);
    return l;
}

// Never returns a blank password: it finds one or throws. The environment and the file are read on
// each call, so a change there takes effect at once, while a keychain answer is reused until
// esquece or a new store.
QString senha(const Config& cfg, Conta c) {
    QString v = doAmbiente(c);
    if (!v.isEmpty())
        return v;
    v = doArquivo(arquivoDe(cfg), chave(c));
    if (!v.isEmpty())
        return v;
    Lembranca l = lembranca(chave(c));
    if (!l.perguntado)
        l = perguntaAoChaveiro(c); // only when no one loaded it before the cycle
    if (l.valor)
        return *l.valor;
    using E = Chaveiro::Estado;
    // In these three states the password may well exist, so the message gives the keychain's
    // reason. The remaining cases go to naoDefinida, which tells the user how to set one.
    if (l.ultima.estado == E::Bloqueado || l.ultima.estado == E::Negado || l.ultima.estado == E::Falhou)
        throw ErroCredenciais(
            QStringLiteral("%1 não pôde ser lida do chaveiro: %2").arg(descricao(c), explica(l.ultima)));
    throw ErroCredenciais(naoDefinida(cfg, c, l.ultima));
}

} // namespace

// The same string is the key in the credentials file and the entry's name in the keychain.
// Changing it would leave passwords already stored under the old name unfound.
QString chave(Conta c) {
    return c == Conta::Nuvem ? QStringLiteral("Cloud/Password") : QStringLiteral("FTP/Password");
}

QString nomeCurto(Conta c) {
    return c == Conta::Nuvem ? QStringLiteral("cloud") : QStringLiteral("ftp");
}

QString variavelDeAmbiente(Conta c) {
    return QLatin1String(variavel(c));
}

QString descricao(Conta c) {
    return c == Conta::Nuvem ? QStringLiteral("a senha do banco da nuvem") : QStringLiteral("a senha do FTP");
}

// A file named in the settings wins; otherwise it sits beside the settings file, so
// /etc/loja/caixa.ini gives /etc/loja/credentials.ini. With neither known the result is blank,
// which doArquivo reads as no file and grava reports as an error if it needs one.
QString arquivoDe(const Config& cfg) {
    if (!cfg.credentialsFile.isEmpty())
        return cfg.credentialsFile;
    if (cfg.arquivo.isEmpty())
        return {};
    return QFileInfo(cfg.arquivo).absoluteDir().filePath(QStringLiteral("credentials.ini"));
}

Chaveiro& chaveiro() {
    auto& c = atual();
    if (!c) {
#ifdef REPOSICAO_HAVE_KEYCHAIN
        c = std::make_unique<ChaveiroDesktop>();
#else
        c = std::make_unique<SemChaveiro>();
#endif
    }
    return *c;
}

// Answers remembered from the previous keychain no longer apply, so they are dropped. References
// obtained from chaveiro before this call become invalid; passing null makes the next call create
// the default again.
void usaChaveiro(std::unique_ptr<Chaveiro> c) {
    atual() = std::move(c);
    esquece();
}

QString explica(const Chaveiro::Resposta& r) {
    const QString detalhe = r.erro.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(r.erro);
    switch (r.estado) {
    case Chaveiro::Estado::Ok:
        return QStringLiteral("sem erro");
    case Chaveiro::Estado::NaoExiste:
        return QStringLiteral("o chaveiro não tem essa entrada");
    case Chaveiro::Estado::SemServico:
        return QStringLiteral("nenhum serviço de chaveiro roda nesta sessão") + detalhe;
    case Chaveiro::Estado::Bloqueado:
        return QStringLiteral("o chaveiro está trancado ou recusou o acesso; destranque-o (entre na sessão com "
                              "a senha, ou abra-o no gerenciador de chaveiros) e tente de novo") +
               detalhe;
    case Chaveiro::Estado::Negado:
        return QStringLiteral("o acesso ao chaveiro foi negado") + detalhe;
    case Chaveiro::Estado::Falhou:
        break;
    }
    return QStringLiteral("o chaveiro falhou") + detalhe;
}

// Follows the order of senha, so the keychain is asked only for a password that neither the
// environment nor the file supplies. It reports nothing: a failure is remembered and comes up when
// senha is called.
void carrega(const Config& cfg) {
    for (Conta c : {Conta::Nuvem, Conta::Ftp}) {
        if (!doAmbiente(c).isEmpty())
            continue;
        try {
            if (!doArquivo(arquivoDe(cfg), chave(c)).isEmpty())
                continue;
        } catch (const ErroCredenciais&) {
            continue; // the password provider says so when the password is needed
        }
        // Tests the value and not perguntado, so a keychain that was locked at the last load is
        // asked again, while a password already known is not.
        if (!lembranca(chave(c)).valor)
            perguntaAoChaveiro(c);
    }
}

void esquece() {
    const std::lock_guard<std::mutex> trava(memoriaMutex);
    memoria().clear();
}

Destino grava(const Config& cfg, Conta c, const QString& senha) {
    // A blank value means "not set" throughout the lookup, so a stored blank could never be read
    // back.
    if (senha.isEmpty())
        throw ErroCredenciais(QStringLiteral("%1 não pode ser vazia").arg(descricao(c)));
    const QString arquivo = arquivoDe(cfg);
    // A file named in the settings is the technician's choice (an auto-login PC whose keyring
    // stays locked): the keychain is not asked.
    const Chaveiro::Resposta r = cfg.credentialsFile.isEmpty()
                                     ? chaveiro().grava(chave(c), senha)
                                     : Chaveiro::Resposta{Chaveiro::Estado::SemServico, {}, {}};
    Destino destino = Destino::Chaveiro;
    if (r.estado == Chaveiro::Estado::Ok) {
        // The file is read before the keychain: an old password left there would win.
        if (!arquivo.isEmpty() && QFileInfo::exists(arquivo))
            escreveArquivo(arquivo, chave(c), std::nullopt);
    } else if (r.estado == Chaveiro::Estado::SemServico) {
        if (arquivo.isEmpty())
            throw ErroCredenciais(QStringLiteral("%1 não pode ser gravada: %2, e nenhum arquivo de senhas foi indicado")
                                      .arg(descricao(c), explica(r)));
        escreveArquivo(arquivo, chave(c), senha);
        destino = Destino::Arquivo;
    } else {
        // A locked or failing keychain is an error and not a reason to use the file: the password
        // would otherwise end up on disk without the user having chosen that.
        throw ErroCredenciais(QStringLiteral("%1 não pode ser gravada no chaveiro: %2").arg(descricao(c), explica(r)));
    }
    // Reached only after the store succeeded. It replaces an older password or a remembered
    // failure, so later lookups in this process need no keychain call; the environment and the
    // file still go first.
    Lembranca l;
    l.perguntado = true;
    l.valor = senha;
    l.ultima.estado = Chaveiro::Estado::Ok;
    lembra(chave(c), l);
    return destino;
}

// Runs the full lookup, so it can wait for the keychain if nothing was loaded before. False covers
// a missing password as well as one that could not be read.
bool temSenha(const Config& cfg, Conta c) {
    try {
        return !senha(cfg, c).isEmpty();
    } catch (const ErroCredenciais&) {
        return false;
    }
}

} // namespace credenciais

QString credenciais::senhaNuvem(const Config& cfg) {
    return senha(cfg, Conta::Nuvem);
}

QString credenciais::senhaFtp(const Config& cfg) {
    return senha(cfg, Conta::Ftp);
}

} // namespace rp
