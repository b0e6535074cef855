/*
 * Runs a real vsftpd, ProFTPD or Pure-FTPd as a child process, with its accounts, configuration
 * and logs in a temporary folder. The constructor checks that the server can run, builds the home,
 * picks a port, hands over to the start method of the chosen type, waits until the port accepts
 * and then puts the relay in front. Clients get the relay's port, while the server's own port
 * stays inside the constructor. Certificates come from one set shared by the whole process. Setup
 * steps that fail throw std::runtime_error with the command, path or server log in the text.
 */
#include "FtpReal.h"

#include "Ftp.h"
#include "Suporte.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace rp::teste {

namespace {

// The account's files belong to this user (nobody): the servers drop to it after the login.
constexpr uid_t kUid = 65534;
// The ProFTPD group file spells this number out as text (nogroup:x:65534), so the two have to
// change together.
constexpr gid_t kGid = 65534;

// An unset and an empty variable both fall back to the project's own cache folder, so the paths
// built on the result do not start at the root of the file system.
QString cache() {
    const QString env = qEnvironmentVariable("REPOSICAO_FTP_SERVERS");
    return env.isEmpty() ? raizDoProjeto() + QStringLiteral("/.cache/ftp-servers") : env;
}

// With the cache at /opt/ftp, vsftpd is /opt/ftp/usr/sbin/vsftpd: the packages keep their own
// folder layout below the cache.
QString binario(FtpReal::Tipo t) {
    switch (t) {
    case FtpReal::Tipo::Vsftpd:
        return cache() + QStringLiteral("/usr/sbin/vsftpd");
    case FtpReal::Tipo::Proftpd:
        return cache() + QStringLiteral("/usr/sbin/proftpd");
    case FtpReal::Tipo::PureFtpd:
        return cache() + QStringLiteral("/usr/sbin/pure-ftpd");
    }
    return {};
}

// Runs a program to its end and returns its standard output. The exception repeats the arguments
// and the error output but not entrada, so the password goes in through standard input.
QByteArray roda(const QString& programa, const QStringList& args, const QByteArray& entrada = {}) {
    QProcess p;
    p.start(programa, args);
    p.write(entrada);
    // Ends the program's input. Without it, one that reads to the end of its input, as openssl
    // passwd -stdin does, would wait until the timeout.
    p.closeWriteChannel();
    // A program that could not be started fails here too, since waitForFinished then returns
    // false. After a timeout the throw destroys p, and QProcess kills a program still running.
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        throw std::runtime_error((programa + QLatin1Char(' ') + args.join(QLatin1Char(' '))).toStdString() +
                                 " failed: " + p.readAllStandardError().toStdString());
    return p.readAllStandardOutput();
}

// With no modo the file keeps the mode that the umask gives. Files with password hashes or a
// private key pass an owner-only mode.
void escreve(const QString& arquivo, const QByteArray& dados, QFile::Permissions modo = QFile::Permissions()) {
    QFile f(arquivo);
    // A short write counts as a failure, so a server is not started on half a configuration.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(dados) != dados.size())
        throw std::runtime_error("cannot write " + arquivo.toStdString());
    f.close();
    if (modo && !QFile::setPermissions(arquivo, modo))
        throw std::runtime_error("cannot set the mode of " + arquivo.toStdString());
}

// Only root may give files away, which is why indisponivel asks for root before the constructor
// makes anything.
void daAoUsuario(const QString& caminho) {
    if (::chown(QFile::encodeName(caminho).constData(), kUid, kGid) != 0)
        throw std::runtime_error("cannot chown " + caminho.toStdString());
}

// A test CA, a certificate for 127.0.0.1 that it signed, and another CA; made once per process.
struct Autoridades {
    // Lives as long as the static instance, so the paths below stay valid for each server and test
    // until the process exits.
    QTemporaryDir dir{QDir::tempPath() + QStringLiteral("/reposicao-ca-XXXXXX")};
    QString ca, certificado, chave, outra;
    Autoridades() {
        ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
        const QString caChave = dir.filePath(QStringLiteral("ca.key"));
        ca = dir.filePath(QStringLiteral("ca.pem"));
        chave = dir.filePath(QStringLiteral("servidor.key"));
        certificado = dir.filePath(QStringLiteral("servidor.pem"));
        outra = dir.filePath(QStringLiteral("outra-ca.pem"));
        const QString pedido = dir.filePath(QStringLiteral("servidor.csr"));
        const QString ext = dir.filePath(QStringLiteral("ext"));
        // The tests connect by address, and a TLS client that checks the host compares it with the
        // IP entries of this extension. It is handed over again at signing, because openssl x509
        // does not copy extensions from the request by default.
        escreve(ext, "subjectAltName=IP:127.0.0.1\n");
        const QString o = QStringLiteral("openssl");
        // Makes a self-signed root. The lambda hides the member ca, so the member is written
        // this->ca in the rest of the constructor. -nodes leaves the key without a passphrase,
        // which nobody would be there to type.
        auto ca = [&](const QString& certificado, const QString& chave, const QString& nome) {
            roda(o, {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                     QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-keyout"), chave,
                     QStringLiteral("-out"), certificado, QStringLiteral("-days"), QStringLiteral("2"),
                     QStringLiteral("-subj"), QStringLiteral("/CN=") + nome});
        };
        ca(this->ca, caChave, QStringLiteral("Reposicao teste CA"));
        // This root signs nothing for the server, so a client that trusts it alone has to refuse
        // the server's certificate.
        ca(outra, dir.filePath(QStringLiteral("outra-ca.key")), QStringLiteral("Outra CA"));
        // The server's key and its signing request; this key is unencrypted too, since the servers
        // load it unattended.
        roda(o, {QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"), QStringLiteral("-nodes"),
                 QStringLiteral("-keyout"), chave, QStringLiteral("-out"), pedido, QStringLiteral("-subj"),
                 QStringLiteral("/CN=127.0.0.1")});
        // Signs the request with the first root, so both of its files must exist by now. Two days
        // of validity outlast a test run, and the set is made afresh in the next process.
        roda(o, {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), pedido, QStringLiteral("-CA"),
                 this->ca, QStringLiteral("-CAkey"), caChave, QStringLiteral("-CAcreateserial"), QStringLiteral("-out"),
                 certificado, QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-extfile"), ext});
    }
    // Built at the first call, whichever server or test makes it. The three start methods call it
    // even without TLS, so the first server of a process also pays for the key generation.
    static Autoridades& instancia() {
        static Autoridades a;
        return a;
    }
};

// A SHA-512 crypt hash with a random salt: the same password gives a different text at each call.
// The trim drops openssl's final newline, which would otherwise split the colon-separated account
// line in two.
QString hashDaSenha(const QString& senha) {
    return QString::fromUtf8(roda(QStringLiteral("openssl"),
                                  {QStringLiteral("passwd"), QStringLiteral("-6"), QStringLiteral("-stdin")},
                                  senha.toUtf8() + '\n')
                                 .trimmed());
}

} // namespace

QString FtpReal::nome(Tipo t) {
    switch (t) {
    case Tipo::Vsftpd:
        return QStringLiteral("vsftpd");
    case Tipo::Proftpd:
        return QStringLiteral("ProFTPD");
    case Tipo::PureFtpd:
        return QStringLiteral("Pure-FTPd");
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler with
    // switch warnings on can point at a Tipo added later.
    return {};
}

QString FtpReal::indisponivel(Tipo t) {
    // Each drops to the account's user after a chroot, and vsftpd reads its accounts in a mount
    // namespace of its own: both need root, as CI has.
    if (::geteuid() != 0)
        return QStringLiteral("%1 runs only as root here").arg(nome(t));
    // The path is part of the text, so a wrong REPOSICAO_FTP_SERVERS shows at once.
    if (!QFileInfo::exists(binario(t)))
        return QStringLiteral("%1 is not unpacked in %2 (scripts/install-deps.sh does it)").arg(binario(t), cache());
    return {};
}

FtpReal::FtpReal(Opcoes o) : o_(o), dir_(QDir::tempPath() + QStringLiteral("/reposicao-ftpreal-XXXXXX")) {
    // Comes before any folder is filled or process started, so a test that did not ask
    // indisponivel first gets the same reason as an exception.
    if (const QString motivo = indisponivel(o_.tipo); !motivo.isEmpty())
        throw std::runtime_error(motivo.toStdString());
    // The start methods write their TLS settings only under tls. With exigeTls alone, the demand
    // for TLS would not reach the configuration.
    if (o_.exigeTls)
        o_.tls = true;
    ::chmod(QFile::encodeName(dir_.path()).constData(), 0755);
    // The home is root's and read-only, as the servers want a chroot; /BACKUP is the account's.
    home_ = dir_.filePath(QStringLiteral("home"));
    log_ = dir_.filePath(QStringLiteral("comandos.log"));
    QDir().mkpath(home_);
    // Needs home_ in place, because criaPasta makes one level at a time. It also hands /BACKUP to
    // the account, while the home itself stays root's.
    criaPasta(QStringLiteral("/BACKUP"));
    p_.setProcessChannelMode(QProcess::MergedChannels);
    // Has to be set before the start. Both output channels land in this file, which registro reads
    // back when a server does not come up.
    p_.setStandardOutputFile(dir_.filePath(QStringLiteral("servidor.log")));
    const int portaServidor = portaFechada();
    switch (o_.tipo) {
    case Tipo::Vsftpd:
        iniciaVsftpd(portaServidor);
        break;
    case Tipo::Proftpd:
        iniciaProftpd(portaServidor);
        break;
    case Tipo::PureFtpd:
        iniciaPureFtpd(portaServidor);
        break;
    }
    // The relay comes after the wait, so the probing connections go straight to the server and are
    // not counted as logins.
    espera(portaServidor);
    rele_ = std::make_unique<Rele>(portaServidor);
}

// The relay goes first, then the server gets ten seconds to end by itself before it is killed.
// Both are over before the members are destroyed and dir_ removes the home and the logs.
FtpReal::~FtpReal() {
    rele_.reset();
    p_.terminate();
    if (!p_.waitForFinished(10000)) {
        p_.kill();
        p_.waitForFinished();
    }
}

void FtpReal::iniciaVsftpd(int portaServidor) {
    const Autoridades& a = Autoridades::instancia();
    // vsftpd knows only PAM and the system's accounts: in a mount namespace of its own it sees
    // a passwd and a shadow file that add the test's account, and a PAM service of the test's.
    const QString pam = dir_.filePath(QStringLiteral("pam.d"));
    QDir().mkpath(pam);
    escreve(pam + QStringLiteral("/reposicao-teste"),
            "auth required pam_unix.so\naccount required pam_unix.so\nsession required pam_permit.so\n");
    // The system's accounts are kept, except one with the test's name: a lookup takes the first
    // match, and that has to be the line added below.
    QByteArray passwd;
    for (const QByteArray& l : le(QStringLiteral("/etc/passwd")).toUtf8().split('\n'))
        if (!l.isEmpty() && !l.startsWith(usuario().toUtf8() + ':'))
            passwd += l + '\n';
    // Gives tarvimtec:x:65534:65534::<home>:/bin/sh, where the x sends PAM to the shadow file for
    // the hash.
    passwd += QStringLiteral("%1:x:%2:%3::%4:/bin/sh\n").arg(usuario()).arg(kUid).arg(kGid).arg(home_).toUtf8();
    // Readable by others, like the /etc/passwd it stands in for, since processes without root look
    // accounts up in it.
    escreve(dir_.filePath(QStringLiteral("passwd")), passwd, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
    // Holds the test's account alone, so no other account has a password hash inside the
    // namespace.
    escreve(dir_.filePath(QStringLiteral("shadow")),
            QStringLiteral("%1:%2:20000:0:99999:7:::\n").arg(usuario(), hashDaSenha(senha())).toUtf8(),
            QFile::ReadOwner | QFile::WriteOwner);
    // vsftpd wants an existing empty folder to lock its unprivileged process into.
    QDir().mkpath(dir_.filePath(QStringLiteral("vazia")));
    // background=NO keeps vsftpd as the process that p_ started, so the destructor's signal
    // reaches it. log_ftp_protocol puts each command in the log, where usuariosNoLog looks for
    // USER.
    QString c = QStringLiteral("listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=%1\nbackground=NO\n"
                               "anonymous_enable=NO\nlocal_enable=YES\nchroot_local_user=YES\nlocal_umask=022\n"
                               "pam_service_name=reposicao-teste\nsecure_chroot_dir=%2\npasv_enable=YES\n"
                               "seccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\ndelay_failed_login=0\n"
                               "log_ftp_protocol=YES\nvsftpd_log_file=%3\nxferlog_enable=YES\n"
                               "xferlog_std_format=NO\n")
                    .arg(portaServidor)
                    .arg(dir_.filePath(QStringLiteral("vazia")), log_);
    // Its default is no write at all.
    if (!o_.restritivo)
        c += QStringLiteral("write_enable=YES\n");
    // One answer fills both force settings, so login and data connections demand TLS together or
    // not at all. Session reuse is switched off so that a client may open its data connection with
    // a fresh TLS session.
    if (o_.tls)
        c += QStringLiteral("ssl_enable=YES\nrsa_cert_file=%1\nrsa_private_key_file=%2\nrequire_ssl_reuse=NO\n"
                            "force_local_logins_ssl=%3\nforce_local_data_ssl=%3\n")
                 .arg(a.certificado, a.chave, o_.exigeTls ? QStringLiteral("YES") : QStringLiteral("NO"));
    const QString conf = dir_.filePath(QStringLiteral("vsftpd.conf"));
    escreve(conf, c.toUtf8());
    // The && chain keeps vsftpd from starting on the system's real accounts when a mount fails.
    // exec then replaces the shell, so a signal to p_ goes to vsftpd itself.
    const QString script =
        QStringLiteral("mount --bind %1 /etc/pam.d && mount --bind %2 /etc/passwd && mount --bind %3 /etc/shadow && "
                       "exec %4 %5")
            .arg(pam, dir_.filePath(QStringLiteral("passwd")), dir_.filePath(QStringLiteral("shadow")),
                 binario(Tipo::Vsftpd), conf);
    // Private propagation keeps the bind mounts inside the new namespace. If they spread, the
    // whole machine would see the test's accounts in /etc.
    p_.start(QStringLiteral("unshare"),
             {QStringLiteral("-m"), QStringLiteral("--propagation"), QStringLiteral("private"), QStringLiteral("sh"),
              QStringLiteral("-c"), script});
}

void FtpReal::iniciaProftpd(int portaServidor) {
    const Autoridades& a = Autoridades::instancia();
    // Its own passwd-format file (mod_auth_file), not the system's accounts.
    escreve(dir_.filePath(QStringLiteral("usuarios")),
            QStringLiteral("%1:%2:%3:%4::%5:/bin/sh\n")
                .arg(usuario(), hashDaSenha(senha()))
                .arg(kUid)
                .arg(kGid)
                .arg(home_)
                .toUtf8(),
            QFile::ReadOwner | QFile::WriteOwner);
    // Gives the number in kGid the name that the Group line of the configuration uses.
    escreve(dir_.filePath(QStringLiteral("grupos")), "nogroup:x:65534:\n", QFile::ReadOwner | QFile::WriteOwner);
    // The comandos format writes the command first on its line, such as "USER tarvimtec", which
    // usuariosNoLog counts. Its %m and %J survive arg(), which replaces only a percent sign
    // followed by a number. ModulePath points into the cache, where the unpacked mod_tls lies.
    QString c = QStringLiteral("ServerType standalone\nServerName \"teste\"\nPort %1\nDefaultAddress 127.0.0.1\n"
                               "SocketBindTight on\nUseIPv6 off\nUser nobody\nGroup nogroup\nPidFile %2/proftpd.pid\n"
                               "ScoreboardFile %2/proftpd.scoreboard\nDelayTable none\nWtmpLog off\n"
                               "UseReverseDNS off\nAuthOrder mod_auth_file.c\nAuthUserFile %2/usuarios\n"
                               "AuthGroupFile %2/grupos\nRequireValidShell off\nDefaultRoot ~\n"
                               "LogFormat comandos \"%m %J\"\nExtendedLog %3 ALL comandos\n"
                               "ModulePath %4/usr/lib/proftpd\n")
                    .arg(portaServidor)
                    .arg(dir_.path(), log_, cache());
    // Its default refuses to overwrite, a rename onto an existing name included.
    if (!o_.restritivo)
        c += QStringLiteral("AllowOverwrite on\n");
    // LoadModule has to stand before the TLS lines, because ProFTPD does not know those directives
    // until the module is loaded.
    if (o_.tls)
        c += QStringLiteral("LoadModule mod_tls.c\nTLSEngine on\nTLSRSACertificateFile %1\n"
                            "TLSRSACertificateKeyFile %2\nTLSOptions NoSessionReuseRequired\nTLSRequired %3\n"
                            "TLSLog %4/tls.log\n")
                 .arg(a.certificado, a.chave, o_.exigeTls ? QStringLiteral("on") : QStringLiteral("off"), dir_.path());
    const QString conf = dir_.filePath(QStringLiteral("proftpd.conf"));
    escreve(conf, c.toUtf8());
    // -n keeps the standalone server in the foreground, so p_ stays the process to stop.
    p_.start(binario(Tipo::Proftpd), {QStringLiteral("-n"), QStringLiteral("-c"), conf});
}

void FtpReal::iniciaPureFtpd(int portaServidor) {
    const Autoridades& a = Autoridades::instancia();
    // Its own account database (puredb). A SHA-512 crypt hash: pure-pw's own argon2 takes
    // about 2 s a login.
    const QString usuarios = dir_.filePath(QStringLiteral("pureftpd.passwd"));
    const QString base = dir_.filePath(QStringLiteral("pureftpd.pdb"));
    // The text form of the account, which pure-pw compiles into the database below; the server
    // reads only the compiled file, so this order matters. The /./ after the home marks the
    // account as chrooted there.
    escreve(usuarios,
            QStringLiteral("%1:%2:%3:%4::%5/./::::::::::::\n")
                .arg(usuario(), hashDaSenha(senha()))
                .arg(kUid)
                .arg(kGid)
                .arg(home_)
                .toUtf8(),
            QFile::ReadOwner | QFile::WriteOwner);
    roda(cache() + QStringLiteral("/usr/bin/pure-pw"), {QStringLiteral("mkdb"), base, QStringLiteral("-f"), usuarios});
    QStringList args{QStringLiteral("-S"),
                     QStringLiteral("127.0.0.1,%1").arg(portaServidor),
                     QStringLiteral("-l"),
                     QStringLiteral("puredb:") + base,
                     QStringLiteral("-A"),
                     QStringLiteral("-E"),
                     QStringLiteral("-H"),
                     QStringLiteral("-u"),
                     QStringLiteral("1"),
                     QStringLiteral("-g"),
                     dir_.filePath(QStringLiteral("pure-ftpd.pid"))};
    if (o_.tls) {
        // Pure-FTPd takes the certificate and its key from one file, which is owner-only because
        // of the key.
        escreve(dir_.filePath(QStringLiteral("certificado.pem")), le(a.certificado).toUtf8() + le(a.chave).toUtf8(),
                QFile::ReadOwner | QFile::WriteOwner);
        // Level 1 offers TLS and still takes plain logins; level 2 refuses them.
        args << QStringLiteral("-Y") << (o_.exigeTls ? QStringLiteral("2") : QStringLiteral("1"))
             << QStringLiteral("-2") << dir_.filePath(QStringLiteral("certificado.pem"));
    }
    if (o_.restritivo)
        args << QStringLiteral("-G");
    p_.start(binario(Tipo::PureFtpd), args);
}

// Tries the server's own port until it accepts, for at most 15 seconds. A successful return means
// that connections are taken, not that a login has been tried.
void FtpReal::espera(int portaServidor) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 15000) {
        // A server that has already exited, over a bad configuration for instance, ends the wait
        // at once instead of using up the whole time.
        if (p_.state() == QProcess::NotRunning && !p_.waitForStarted(0))
            break;
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(quint16(portaServidor));
        const bool aceita = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (aceita)
            return;
        // Serves as the pause between tries. It returns early when the process ends, and lets
        // QProcess notice that end without an event loop, which the state check above depends on.
        p_.waitForFinished(50);
    }
    // The constructor is still running here, so a throw skips the destructor's body. The process
    // is ended first, and the logs are read after it.
    p_.kill();
    p_.waitForFinished();
    throw std::runtime_error(nome(o_.tipo).toStdString() + " did not start: " + registro().toStdString());
}

// The folder must exist already, through criaPasta. The test runs as root, so without the change
// of owner the account could not overwrite the file.
void FtpReal::grava(const QString& remoto, const QByteArray& dados) const {
    escreve(local(remoto), dados);
    daAoUsuario(local(remoto));
}

// Goes level by level, since mkpath would leave the folders in between to root. For /BACKUP/1 it
// looks at /BACKUP, then at /BACKUP/1, and only the ones it makes change owner. "/" does nothing,
// and a mkdir that fails shows as an exception from the chown.
void FtpReal::criaPasta(const QString& remoto) const {
    QString feito;
    for (const QString& parte : remoto.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        feito += QLatin1Char('/') + parte;
        if (!QFileInfo(local(feito)).isDir()) {
            QDir().mkdir(local(feito));
            daAoUsuario(local(feito));
        }
    }
}

// porta() is the relay's port, so sessions opened from this section are counted by logins().
QString FtpReal::ini() const {
    QString s = QStringLiteral("[FTP]\nHost=127.0.0.1\nPort=%1\nUsername=%2\nConnectTimeout=10\nStallTimeout=10\n")
                    .arg(porta())
                    .arg(usuario());
    if (o_.tls)
        s += QStringLiteral("TLS=require\nCAFile=%1\n").arg(ca());
    return s;
}

// Leaves the TLS keys out whatever the server offers, so a test can meet a server that demands TLS
// over a plain connection.
QString FtpReal::iniSemTls() const {
    return QStringLiteral("[FTP]\nHost=127.0.0.1\nPort=%1\nUsername=%2\nConnectTimeout=10\nStallTimeout=10\n")
        .arg(porta())
        .arg(usuario());
}

// May be called before any server exists; the first call then makes the certificates.
QString FtpReal::ca() {
    return Autoridades::instancia().ca;
}

QString FtpReal::outraCa() {
    return Autoridades::instancia().outra;
}

int FtpReal::usuariosNoLog() const {
    if (o_.tipo == Tipo::PureFtpd)
        return -1;
    int n = 0;
    // ProFTPD's lines start with the command, while vsftpd puts it in quotes further along, as in
    // "USER tarvimtec". A line counts once even if both forms match.
    for (const QString& l : le(log_).split(QLatin1Char('\n')))
        n += l.startsWith(QLatin1String("USER ")) || l.contains(QLatin1String("\"USER ")) ? 1 : 0;
    return n;
}

// The server's own output first, then its command log.
QString FtpReal::registro() const {
    return le(dir_.filePath(QStringLiteral("servidor.log"))) + le(log_);
}

} // namespace rp::teste
