/*
 * Keeps one running instance per settings file by holding an flock on a lock file, and lets a
 * later start reach the running one through a local socket. The constructor derives both names
 * from a hash of the settings file's path. trava() has to succeed before escuta() will listen,
 * since holding the lock is what entitles an instance to replace the socket. A start that is
 * refused the lock can read quemTem() and call pedeParaMostrar(), which makes the listening
 * instance emit mostrarPedido().
 */
#include "Instancia.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QLoggingCategory>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace rp {

Q_LOGGING_CATEGORY(lcInstancia, "reposicao.instance")

QString Instancia::pastaDeExecucao() {
    QString pasta = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!pasta.isEmpty() && QFileInfo(pasta).isDir())
        return pasta;
    // Cron sets no XDG_RUNTIME_DIR; the session's folder is still the one the tray program uses.
    const QString sessao = QStringLiteral("/run/user/%1").arg(::getuid());
    struct stat st {};
    if (::stat(QFile::encodeName(sessao).constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid())
        return sessao;
    pasta = QDir::tempPath() + QStringLiteral("/reposicao-%1").arg(::getuid());
    ::mkdir(QFile::encodeName(pasta).constData(), 0700);
    return pasta;
}

Instancia::Instancia(const QString& arquivoConfig, const QString& modo, QObject* parent)
    : QObject(parent), config_(QFileInfo(arquivoConfig).absoluteFilePath()), modo_(modo) {
    // The same file reached by another path is the same shop.
    const QString canonico = QFileInfo(config_).canonicalFilePath();
    // canonicalFilePath() is empty when the settings file does not exist; the absolute path then
    // stays, so a name can still be derived.
    if (!canonico.isEmpty())
        config_ = canonico;
    // Sixteen hex digits keep the name short and free of path separators, and the same path gives
    // the same name in each run.
    const QByteArray hash = QCryptographicHash::hash(config_.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    base_ = QDir(pastaDeExecucao()).filePath(QStringLiteral("reposicao-") + QString::fromLatin1(hash));
    servidor_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&servidor_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* s = servidor_.nextPendingConnection()) {
            connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
            connect(s, &QLocalSocket::readyRead, this, [this, s] {
                if (s->readAll().startsWith("mostrar")) {
                    qCInfo(lcInstancia) << "outro início do programa pediu a janela";
                    Q_EMIT mostrarPedido();
                }
            });
        }
    });
}

Instancia::~Instancia() {
    servidor_.close();
    if (fd_ >= 0)
        ::close(fd_); // the lock goes with the descriptor; the file stays for the next one
}

bool Instancia::trava() {
    // A second open() would be a separate lock owner, and flock would refuse it even inside this
    // process.
    if (fd_ >= 0)
        return true;
    const QByteArray caminho = QFile::encodeName(arquivoDeTrava());
    const int fd = ::open(caminho.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        dono_ = QStringLiteral("(a trava %1 não pode ser aberta: %2)")
                    .arg(arquivoDeTrava(), QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    // LOCK_NB turns a held lock into an immediate refusal. The kernel drops the lock when its
    // holder dies, so a leftover file does not block a start.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        char buf[512] = {};
        const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
        // An empty file means the holder has the lock but has not yet written its line, as happens
        // further down.
        dono_ = n > 0 ? QString::fromUtf8(buf, int(n)).trimmed() : QStringLiteral("uma instância que está começando");
        ::close(fd);
        return false;
    }
    const QByteArray quem = QStringLiteral("pid %1, %2").arg(QCoreApplication::applicationPid()).arg(modo_).toUtf8();
    // Truncated only once the lock is won, so a refused start cannot wipe the holder's line. A
    // failure here costs the name, not the lock.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, quem.constData(), size_t(quem.size()), 0) != quem.size())
        qCWarning(lcInstancia).noquote() << "a trava" << arquivoDeTrava() << "não pode registrar quem a tem";
    fd_ = fd;
    dono_.clear();
    return true;
}

bool Instancia::escuta() {
    if (fd_ < 0)
        return false;
    // Holding the lock, a socket left by a killed instance is ours to replace.
    QLocalServer::removeServer(nomeDoSocket());
    if (!servidor_.listen(nomeDoSocket())) {
        qCWarning(lcInstancia).noquote() << "não é possível escutar em" << nomeDoSocket() << ":"
                                         << servidor_.errorString();
        return false;
    }
    return true;
}

bool Instancia::pedeParaMostrar(int esperaMs) {
    QLocalSocket s;
    s.connectToServer(nomeDoSocket());
    if (!s.waitForConnected(esperaMs))
        return false;
    s.write("mostrar\n");
    const bool ok = s.waitForBytesWritten(esperaMs);
    s.disconnectFromServer();
    if (s.state() != QLocalSocket::UnconnectedState)
        s.waitForDisconnected(esperaMs);
    return ok;
}

} // namespace rp
