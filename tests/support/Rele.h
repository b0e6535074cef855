// Faults of the line to the cloud, for the tests: a TCP relay on loopback that can cut every
// connection it carries or go silent, and a killer of the program's server backends.
#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <libpq-fe.h>

namespace rp::teste {

class Rele {
public:
    explicit Rele(int destino);
    ~Rele();
    Rele(const Rele&) = delete;
    Rele& operator=(const Rele&) = delete;

    [[nodiscard]] int porta() const { return porta_; }

    // Closes every connection at once, the way a line that drops does: no word from the
    // server, just a close. Returns once they are closed.
    void corta();
    // Goes silent: every connection, and every new one, stays open and nothing is forwarded,
    // the way a proxy or a load balancer that stops forwarding does.
    void trava() { travado_ = true; }
    // Goes silent as soon as the program sends bytes holding `marca` (that chunk is held back).
    void travaAo(const QByteArray& marca);
    // The office acting between two of the program's exchanges: when the program sends bytes
    // holding `marca`, that chunk waits while `enquanto` runs on the relay's thread, then goes
    // on, and the relay forwards as before. Whether it happened shows in pausas().
    void pausaAo(const QByteArray& marca, std::function<void()> enquanto);
    [[nodiscard]] int pausas() const { return pausas_; }
    // A link alive but useless: as soon as the program sends bytes holding `marca` (that chunk
    // still goes through), the server's answers on every connection, and on every new one, are
    // handed over one byte every `intervaloMs`; what the program sends still goes at once.
    void gotejaAo(const QByteArray& marca, int intervaloMs);
    [[nodiscard]] bool gotejando() const { return gotejando_; }
    // Cuts every connection when the program sends its `n`-th chunk of bytes from now on (that
    // chunk is dropped); 0 never. Whether it happened shows in cortou().
    void cortaNoEnvio(int n) {
        envios_ = 0;
        cortou_ = false;
        cortarNo_ = n;
    }
    [[nodiscard]] bool cortou() const { return cortou_; }
    // Forwards again; the connections held while silent or trickling are closed, as the proxy
    // gave up.
    void destrava();
    [[nodiscard]] bool travado() const { return travado_; }
    // Connections accepted so far.
    [[nodiscard]] int conexoes() const { return conexoes_; }

private:
    struct Par {
        int cliente = -1, servidor = -1;
        QByteArray pendente; // the server's bytes not yet handed over while trickling
        qint64 proximoMs = 0;
    };
    void roda();
    void fecha(std::vector<Par>& pares);

    int destino_, escuta_ = -1, porta_ = 0;
    std::vector<Par> pares_;
    std::mutex marcaMutex_;
    QByteArray marca_;
    bool marcaGoteja_ = false;
    std::function<void()> pausa_;
    std::atomic<int> pausas_{0};
    std::atomic<int> conexoes_{0}, envios_{0}, cortarNo_{0}, intervaloMs_{0};
    std::atomic<bool> cortou_{false}, cortar_{false}, travado_{false}, gotejando_{false}, soltar_{false}, fim_{false};
    std::thread fio_;
};

// A connection of the test's own that finds the program's backends and ends them, from a
// thread of its own while the program waits.
class Matador {
public:
    explicit Matador(int porta);
    ~Matador();
    Matador(const Matador&) = delete;
    Matador& operator=(const Matador&) = delete;

    // Waits until a backend of the program matches `condicao` (over pg_stat_activity) and
    // returns its pid; empty when none shows within `prazoMs`.
    QByteArray espera(const QString& condicao, int prazoMs = 30000);
    // Ends the backend and, with `aguarda`, waits until the server has rolled its work back.
    void mata(const QByteArray& pid, bool aguarda = true);

private:
    PGconn* conn_ = nullptr;
};

} // namespace rp::teste
