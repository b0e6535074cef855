/*
 * Runs a Python FTP server as a child process over a temporary folder and exchanges state with it
 * mainly through files in that folder. The constructor passes the settings as arguments and
 * environment and returns only once the child has printed its port, so the other methods can count
 * on a known port. The remaining code binds loopback sockets to supply ports that are closed or
 * stay mute.
 */
#include "Ftp.h"

#include "Suporte.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace rp::teste {

FtpTeste::FtpTeste() : FtpTeste(Opcoes{}) {}

FtpTeste::FtpTeste(Opcoes o) : o_(std::move(o)), dir_(QDir::tempPath() + QStringLiteral("/reposicao-ftp-XXXXXX")) {
    raiz_ = dir_.path() + QStringLiteral("/raiz");
    log_ = dir_.path() + QStringLiteral("/comandos.log");
    QDir().mkpath(raiz_);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The password travels in the environment, never on a command line that others can read.
    env.insert(QStringLiteral("FTP_TESTE_USUARIO"), o_.usuario);
    env.insert(QStringLiteral("FTP_TESTE_SENHA"), o_.senha);
    env.insert(QStringLiteral("FTP_TESTE_FALHAS"), dir_.path() + QStringLiteral("/falhas"));
    if (!o_.certificado.isEmpty())
        env.insert(QStringLiteral("FTP_TESTE_CERT"), o_.certificado);
    env.insert(QStringLiteral("FTP_TESTE_RITMO"), QString::number(o_.recebeBytesPorSegundo));
    p_.setProcessEnvironment(env);
    p_.setStandardErrorFile(dir_.path() + QStringLiteral("/servidor.log"));
    // pyftpdlib is in Debian's Python, not necessarily in the first python3 on PATH.
    p_.start(QStringLiteral("/usr/bin/python3"),
             {raizDoProjeto() + QStringLiteral("/tests/support/ftp_teste.py"), raiz_, log_, o_.permissoes,
              QString::number(o_.truncaEnviosEm),
              o_.renomeiaSoParaNomeLivre ? QStringLiteral("1") : QStringLiteral("0")});
    QByteArray linha;
    // The port line may arrive in pieces, so output is gathered until a newline. The 30 seconds
    // apply to each wait, not to the whole loop.
    while (!linha.contains('\n') && p_.waitForReadyRead(30000))
        linha += p_.readAllStandardOutput();
    // Empty or non-numeric text converts to 0, so a timeout, an early exit and unexpected output
    // all reach the failure branch.
    porta_ = linha.trimmed().toInt();
    if (porta_ <= 0) {
        // The destructor does not run when this constructor throws, so the child is ended here
        // before its error output is read.
        p_.kill();
        p_.waitForFinished();
        QFile err(dir_.path() + QStringLiteral("/servidor.log"));
        err.open(QIODevice::ReadOnly);
        throw std::runtime_error("the test FTP server did not start: " + err.readAll().toStdString());
    }
}

FtpTeste::~FtpTeste() {
    p_.terminate();
    // The child has to be gone before dir_ removes the folder it serves.
    if (!p_.waitForFinished(10000)) {
        p_.kill();
        p_.waitForFinished();
    }
}

QStringList FtpTeste::comandos() const {
    QFile f(log_);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void FtpTeste::limpaComandos() {
    QFile::remove(log_);
}

void FtpTeste::falhas(const QStringList& falhas) {
    QFile f(dir_.path() + QStringLiteral("/falhas"));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(falhas.join(QLatin1Char('\n')).toUtf8()) < 0)
        throw std::runtime_error("cannot write the test FTP server's faults");
}

QString FtpTeste::ini() const {
    return QStringLiteral("[FTP]\nHost=127.0.0.1\nPort=%1\nUsername=%2\n").arg(porta_).arg(o_.usuario);
}

static int socketLoopback(int& porta) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        throw std::runtime_error("socket() failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // sin_port stays 0 from the zeroed struct, which lets the kernel choose a free port;
    // getsockname then tells which one.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot bind a loopback port");
    }
    porta = ntohs(a.sin_port);
    return fd;
}

// Binds only to learn a free number and closes it without listening. The number is not reserved
// afterwards.
int portaFechada() {
    int porta = 0;
    ::close(socketLoopback(porta));
    return porta;
}

PortaMuda::PortaMuda() {
    fd_ = socketLoopback(porta_);
    if (::listen(fd_, 16) != 0) {
        ::close(fd_);
        throw std::runtime_error("listen() failed");
    }
}

PortaMuda::~PortaMuda() {
    ::close(fd_);
}

} // namespace rp::teste
