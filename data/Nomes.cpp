/*
 * Runs blocking getaddrinfo calls on detached threads and lets callers wait for them in bounded
 * slices. resolve asks buscaDe for the shared Busca of a name, which joins a running lookup
 * through the registry or starts trabalha on a new thread. The worker publishes the answer under
 * the Busca's mutex, wakes the waiters and then takes its entry out of the registry. Waiter and
 * worker each hold a shared_ptr, so either may finish first. The registry's own mutex guards the
 * map and the counter.
 */
#include "Nomes.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <netdb.h>
#include <sys/socket.h>

namespace rp::nomes {

namespace {

constexpr qint64 kFatiaMs = 100;

struct Busca {
    std::mutex m;
    std::condition_variable cv;
    bool pronta = false;
    Resolucao r;
};

struct Registro {
    std::mutex m;
    std::map<QByteArray, std::shared_ptr<Busca>> emCurso;
    int iniciadas = 0;
};

// Never destroyed: a lookup may still end while the process exits.
Registro& registro() {
    static auto* r = new Registro;
    return *r;
}

Resolucao consulta(const QByteArray& nome) {
    addrinfo dicas{};
    dicas.ai_family = AF_UNSPEC; // as libpq asks
    dicas.ai_socktype = SOCK_STREAM;
    addrinfo* lista = nullptr;
    const int rc = ::getaddrinfo(nome.constData(), nullptr, &dicas, &lista);
    Resolucao r;
    r.estado = Resolucao::Estado::NaoResolvido;
    if (rc != 0) {
        r.erro = QString::fromLocal8Bit(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
        return r;
    }
    for (const addrinfo* a = lista; a; a = a->ai_next) {
        char texto[NI_MAXHOST];
        if (::getnameinfo(a->ai_addr, a->ai_addrlen, texto, sizeof texto, nullptr, 0, NI_NUMERICHOST) != 0)
            continue;
        const QByteArray e(texto);
        // Repeated addresses are dropped and the first position is kept, so the caller does not
        // try the same address twice.
        if (std::find(r.enderecos.begin(), r.enderecos.end(), e) == r.enderecos.end())
            r.enderecos.push_back(e);
    }
    ::freeaddrinfo(lista);
    if (r.enderecos.empty())
        r.erro = QStringLiteral("o nome não tem endereço");
    else
        r.estado = Resolucao::Estado::Resolvido;
    return r;
}

void trabalha(const QByteArray& nome, const std::shared_ptr<Busca>& b) {
    Resolucao r = consulta(nome);
    {
        const std::lock_guard l(b->m);
        b->r = std::move(r);
        b->pronta = true;
    }
    b->cv.notify_all();
    Registro& reg = registro();
    const std::lock_guard l(reg.m);
    if (const auto it = reg.emCurso.find(nome); it != reg.emCurso.end() && it->second == b)
        reg.emCurso.erase(it);
}

// The lookup of `nome` that is running, or a new one.
std::shared_ptr<Busca> buscaDe(const QByteArray& nome) {
    Registro& reg = registro();
    const std::lock_guard l(reg.m);
    std::shared_ptr<Busca>& b = reg.emCurso[nome];
    if (b)
        return b;
    b = std::make_shared<Busca>();
    try {
        // The worker needs reg.m to erase its entry, and this function holds it until the return
        // value has been copied, so the reference b stays valid even if the lookup ends at once.
        std::thread(trabalha, nome, b).detach();
    } catch (const std::system_error& e) {
        // Moved out first, because erase destroys the map slot that b refers to.
        std::shared_ptr<Busca> falhou = std::move(b);
        reg.emCurso.erase(nome);
        falhou->pronta = true;
        falhou->r.estado = Resolucao::Estado::NaoResolvido;
        falhou->r.erro = QStringLiteral("não foi possível iniciar a busca: %1").arg(QString::fromLocal8Bit(e.what()));
        return falhou;
    }
    ++reg.iniciadas;
    return b;
}

} // namespace

bool precisaDeBusca(const QByteArray& host) {
    if (host.isEmpty() || host.startsWith('/') || host.startsWith('@'))
        return false;
    addrinfo dicas{};
    dicas.ai_flags = AI_NUMERICHOST; // never asks the network
    addrinfo* lista = nullptr;
    // A failure here means the text is not a numeric address, so it is treated as a name.
    if (::getaddrinfo(host.constData(), nullptr, &dicas, &lista) != 0)
        return true;
    ::freeaddrinfo(lista);
    return false;
}

Resolucao resolve(const QByteArray& nome, qint64 limiteMs, const std::function<void()>& aoEsperar) {
    const std::shared_ptr<Busca> b = buscaDe(nome);
    QElapsedTimer relogio;
    relogio.start();
    for (;;) {
        {
            std::unique_lock l(b->m);
            // With limiteMs 250 the waits are about 100, 100 and 50 ms, then the default
            // SemResposta is returned. A limit already spent gives a slice of 0, which still picks
            // up a finished answer.
            const qint64 fatia = std::clamp<qint64>(limiteMs - relogio.elapsed(), 0, kFatiaMs);
            if (b->cv.wait_for(l, std::chrono::milliseconds(fatia), [&] { return b->pronta; }))
                return b->r;
        }
        if (relogio.elapsed() >= limiteMs)
            return {};
        if (aoEsperar)
            aoEsperar();
    }
}

int buscasIniciadas() {
    Registro& reg = registro();
    const std::lock_guard l(reg.m);
    return reg.iniciadas;
}

int buscasEmCurso() {
    Registro& reg = registro();
    const std::lock_guard l(reg.m);
    return int(reg.emCurso.size());
}

} // namespace rp::nomes
