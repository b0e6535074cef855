/*
 * Relays TCP between loopback clients and a server port, disturbing the traffic when asked, and
 * ends server backends through a libpq connection. One thread runs the poll loop and owns the
 * socket pairs; the test's thread raises atomic flags, or sets a mark under a mutex, and the loop
 * acts on them at its next turn. Cutting and releasing are handshakes: the caller raises a flag
 * and sleeps until the loop has closed the pairs and lowered it. The killer works apart from the
 * relay: a pid is found first by polling the server's activity view and is then terminated.
 */
#include "Rele.h"

#include <QElapsedTimer>

#include <chrono>
#include <stdexcept>
#include <string>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace rp::teste {

Rele::Rele(int destino) : destino_(destino) {
    escuta_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(escuta_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(escuta_, 16) != 0)
        throw std::runtime_error("relay: cannot listen");
    // The address was bound with port 0, so the kernel chose a free port; it is read back here for
    // porta().
    socklen_t n = sizeof a;
    ::getsockname(escuta_, reinterpret_cast<sockaddr*>(&a), &n);
    porta_ = ntohs(a.sin_port);
    // Started last: the loop uses the listening socket at once.
    fio_ = std::thread([this] { roda(); });
}

Rele::~Rele() {
    // The loop looks at this flag once a turn, so the join can take a poll timeout. The pairs are
    // closed only after it, when no other thread uses them.
    fim_ = true;
    fio_.join();
    fecha(pares_);
    ::close(escuta_);
}

void Rele::travaAo(const QByteArray& marca) {
    std::lock_guard<std::mutex> l(marcaMutex_);
    marca_ = marca;
    marcaGoteja_ = false;
}

// The mark and the hook are stored under one lock, so the loop cannot see the mark without its
// hook.
void Rele::pausaAo(const QByteArray& marca, std::function<void()> enquanto) {
    std::lock_guard<std::mutex> l(marcaMutex_);
    marca_ = marca;
    marcaGoteja_ = false;
    pausa_ = std::move(enquanto);
}

void Rele::gotejaAo(const QByteArray& marca, int intervaloMs) {
    std::lock_guard<std::mutex> l(marcaMutex_);
    intervaloMs_ = intervaloMs;
    marca_ = marca;
    marcaGoteja_ = true;
}

// Waits for the relay's thread to lower the flag. A pausaAo hook runs on that very thread and so
// must not call this: it would wait for itself.
void Rele::corta() {
    cortar_ = true;
    while (cortar_)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void Rele::destrava() {
    {
        std::lock_guard<std::mutex> l(marcaMutex_);
        marca_.clear();
        marcaGoteja_ = false;
    }
    soltar_ = true;
    // Wait until the relay thread has closed what it held.
    while (soltar_)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void Rele::fecha(std::vector<Par>& pares) {
    for (const Par& p : pares)
        ::close(p.cliente), ::close(p.servidor);
    pares.clear();
}

void Rele::roda() {
    while (!fim_) {
        if (cortar_) {
            fecha(pares_);
            cortar_ = false;
        }
        if (soltar_) {
            // The flag is lowered last, so destrava() returns only once the pairs are closed and
            // both faults are off.
            fecha(pares_);
            travado_ = false;
            gotejando_ = false;
            soltar_ = false;
        }
        const qint64 agora =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
        if (gotejando_) {
            for (Par& p : pares_) {
                // proximoMs starts at 0, so a pair's first held byte goes out at once and the
                // later ones at least intervaloMs_ apart.
                if (p.pendente.isEmpty() || agora < p.proximoMs)
                    continue;
                if (::send(p.cliente, p.pendente.constData(), 1, MSG_NOSIGNAL) == 1)
                    p.pendente.remove(0, 1);
                p.proximoMs = agora + intervaloMs_;
            }
        }
        // Entry 0 is the listener; pair i has its client at 1 + 2i and its server at 2 + 2i, so
        // pair 1 sits at 3 and 4. The reading loop below relies on this layout.
        std::vector<pollfd> fds{{escuta_, POLLIN, 0}};
        if (!travado_)
            for (const Par& p : pares_) {
                // While trickling, the server's bytes are taken only as fast as they are handed
                // over, so that its own buffers fill as on a slow line.
                const bool doServidor = !gotejando_ || p.pendente.isEmpty();
                fds.push_back({p.cliente, POLLIN, 0}), fds.push_back({p.servidor, short(doServidor ? POLLIN : 0), 0});
            }
        // The shorter wait while trickling keeps due bytes from being late. A quiet turn goes back
        // to the top, where the flags are read.
        if (::poll(fds.data(), fds.size(), gotejando_ ? 5 : 20) <= 0)
            continue;
        if (fds[0].revents & POLLIN) {
            Par p;
            p.cliente = ::accept(escuta_, nullptr, nullptr);
            p.servidor = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(uint16_t(destino_));
            ::connect(p.servidor, reinterpret_cast<sockaddr*>(&a), sizeof a);
            pares_.push_back(p);
            ++conexoes_;
            // The new pair has no entry in fds yet, so this turn must end before the loop below
            // indexes one for it.
            continue;
        }
        for (size_t i = 0; i < pares_.size() && !travado_ && !cortar_; ++i) {
            Par& p = pares_[i];
            for (int lado = 0; lado < 2 && !travado_ && !cortar_; ++lado) {
                const pollfd& fd = fds[1 + 2 * i + size_t(lado)];
                const int de = lado ? p.servidor : p.cliente, para = lado ? p.cliente : p.servidor;
                if (!(fd.revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                char buf[65536];
                const ssize_t n = ::read(de, buf, lado && gotejando_ ? 4096 : sizeof buf);
                // An end of stream or a read error is passed on as a half-close, which leaves the
                // other direction open.
                if (n <= 0) {
                    ::shutdown(para, SHUT_WR);
                    continue;
                }
                // Counts reads from the clients over all pairs: with cortarNo_ at 3 the third one
                // is dropped. The counter then runs past the number, so the cut happens once.
                if (!lado && cortarNo_ > 0 && ++envios_ == cortarNo_) {
                    cortou_ = true;
                    cortar_ = true; // closed at the top of the loop, before anything else moves
                    break;
                }
                if (!lado) {
                    std::function<void()> pausa;
                    {
                        std::lock_guard<std::mutex> l(marcaMutex_);
                        // The mark has to lie within one read; it is cleared when found, so each
                        // setting acts once.
                        if (!marca_.isEmpty() && QByteArray::fromRawData(buf, n).contains(marca_)) {
                            marca_.clear();
                            if (pausa_) {
                                pausa = std::move(pausa_);
                                pausa_ = nullptr;
                            } else if (!marcaGoteja_) {
                                travado_ = true;
                                break;
                            } else {
                                gotejando_ = true;
                            }
                        }
                    }
                    // Run outside the lock, so that the hook may itself set another mark.
                    if (pausa) {
                        pausa();
                        ++pausas_;
                    }
                }
                if (lado && gotejando_) {
                    p.pendente.append(buf, n);
                    continue;
                }
                // send() may take only part of the chunk; the rest is offered again from where it
                // stopped.
                for (ssize_t feito = 0; feito < n;) {
                    const ssize_t w = ::send(para, buf + feito, size_t(n - feito), MSG_NOSIGNAL);
                    if (w <= 0)
                        break;
                    feito += w;
                }
            }
        }
    }
}

// ---- Matador --------------------------------------------------------------------------------

Matador::Matador(int porta) {
    const QByteArray ci =
        QStringLiteral("host=127.0.0.1 port=%1 dbname=zirudevozidoriduv user=tarvimtec password=segredo1")
            .arg(porta)
            .toUtf8();
    conn_ = PQconnectdb(ci.constData());
    if (PQstatus(conn_) != CONNECTION_OK)
        throw std::runtime_error(std::string("killer: cannot connect: ") + PQerrorMessage(conn_));
}

Matador::~Matador() {
    PQfinish(conn_);
}

QByteArray Matador::espera(const QString& condicao, int prazoMs) {
    const QByteArray sql =
        ("SELECT pid FROM pg_stat_activity WHERE application_name = 'reposicao' AND (" + condicao + ") LIMIT 1")
            .toUtf8();
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < prazoMs) {
        PGresult* r = PQexec(conn_, sql.constData());
        // A query that fails has no rows either, so it is simply asked again until the deadline.
        const QByteArray pid = PQntuples(r) > 0 ? QByteArray(PQgetvalue(r, 0, 0)) : QByteArray();
        PQclear(r);
        if (!pid.isEmpty())
            return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
}

void Matador::mata(const QByteArray& pid, bool aguarda) {
    if (pid.isEmpty())
        return;
    PQclear(PQexec(conn_, ("SELECT pg_terminate_backend(" + pid + ")").constData()));
    // At most 1500 looks 20 ms apart, about 30 seconds.
    for (int j = 0; aguarda && j < 1500; ++j) {
        PGresult* v = PQexec(conn_, ("SELECT 1 FROM pg_stat_activity WHERE pid = " + pid).constData());
        const bool vivo = PQntuples(v) > 0;
        PQclear(v);
        if (!vivo)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The server forgets a backend a moment before its process, and with it the connection's
    // socket, is gone: only then does the program see the line closed.
    for (int j = 0; aguarda && j < 1500 && (::kill(pid_t(pid.toLongLong()), 0) == 0 || errno != ESRCH); ++j)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

} // namespace rp::teste
