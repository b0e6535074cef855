/*
 * Starts a pgbouncer process whose configuration, account file and logs lie in a temporary folder,
 * and returns from the constructor only once a login through it succeeds. Tests then connect to
 * porta(), and the pooler passes their work on to the cluster at destino. The destructor stops the
 * process before the folder goes.
 */
#pragma once
// pgbouncer as the chain runs it, for the tests that go through a pooler.

#include <libpq-fe.h>

#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace rp::teste {

// A loopback port free when asked: for a server the test starts, or for nothing to listen on.
inline int portaLivre() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which makes bind pick a free one; getsockname then
    // tells which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(s);
    return ntohs(a.sin_port);
}

// pgbouncer on a free port in transaction mode with a small pool, in front of the test cluster.
class Pooler {
public:
    explicit Pooler(int destino, int pool) : dir_(QStringLiteral("/tmp/reposicao-pgb-XXXXXX")) {
        // As root, pgbouncer runs as postgres, which must enter this folder and create its log and
        // pid files there.
        QFile::setPermissions(dir_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther |
                                               QFile::WriteOther | QFile::ExeOther);
        porta_ = portaLivre();
        escreve(QStringLiteral("users.txt"), QStringLiteral("\"tarvimtec\" \"segredo1\"\n"));
        // In transaction mode a server connection goes back to the pool at the end of each
        // transaction. With a pool of 2, a third client that opens a transaction waits until one
        // of the other two finishes.
        escreve(QStringLiteral("pgbouncer.ini"),
                QStringLiteral("[databases]\nzirudevozidoriduv = host=127.0.0.1 port=%1\n"
                               "[pgbouncer]\nlisten_addr = 127.0.0.1\nlisten_port = %2\nunix_socket_dir =\n"
                               "auth_type = md5\nauth_file = %3/users.txt\npool_mode = transaction\n"
                               "default_pool_size = %4\nmax_client_conn = 100\nlogfile = %3/pgbouncer.log\n"
                               "pidfile = %3/pgbouncer.pid\n")
                    .arg(destino)
                    .arg(porta_)
                    .arg(dir_.path())
                    .arg(pool));
        QStringList args{QStringLiteral("/usr/sbin/pgbouncer"), dir_.path() + QStringLiteral("/pgbouncer.ini")};
        if (geteuid() == 0) // pgbouncer refuses to run as root
            args = QStringList{QStringLiteral("runuser"), QStringLiteral("-u"), QStringLiteral("postgres"),
                               QStringLiteral("--")} +
                   args;
        // takeFirst shortens the list that the second argument refers to, so the program is not
        // passed to itself. As root the program is runuser, and pgbouncer's path follows the -- as
        // an argument.
        proc_.start(args.takeFirst(), args);
        if (!proc_.waitForStarted())
            throw std::runtime_error("pgbouncer did not start");
        // Ready once it accepts a login.
        for (int i = 0; i < 500; ++i) {
            // A started process may not listen yet, so whole logins are tried: up to 500, with 20
            // ms between them, about 10 seconds of pauses.
            PGconn* c = PQconnectdb(QStringLiteral("host=127.0.0.1 port=%1 dbname=zirudevozidoriduv user=tarvimtec "
                                                   "password=segredo1")
                                        .arg(porta_)
                                        .toUtf8()
                                        .constData());
            const bool ok = PQstatus(c) == CONNECTION_OK;
            // Needed after a failed login too, because libpq allocates the connection object
            // either way.
            PQfinish(c);
            if (ok)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        throw std::runtime_error("pgbouncer does not accept logins: " + proc_.readAllStandardError().toStdString());
    }
    ~Pooler() {
        proc_.terminate();
        proc_.waitForFinished(10000);
    }
    [[nodiscard]] int porta() const { return porta_; }

private:
    void escreve(const QString& nome, const QString& texto) {
        QFile f(dir_.path() + QLatin1Char('/') + nome);
        f.open(QIODevice::WriteOnly);
        f.write(texto.toUtf8());
        f.close();
        // Others may read the file, since postgres is not its owner when the test runs as root.
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
    }
    // Declared before proc_, so it is destroyed after it: the process has ended when the folder is
    // removed.
    QTemporaryDir dir_;
    QProcess proc_;
    int porta_ = 0;
};

} // namespace rp::teste
