/*
 * A stop request is one atomic number plus a pipe. The signal handler and pede() both store the
 * number and then write a byte, so a thread polling descritor() wakes, while one busy working
 * finds the request through sinal() or verifica(). It stays set until limpa() zeroes it.
 */
#include "Parada.h"

#include <atomic>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace rp::parada {

namespace {

std::atomic<int> g_sinal{0};
int g_pipe[2] = {-1, -1};

void acorda() {
    if (g_pipe[1] >= 0) {
        // write() may change errno, which the code interrupted by the handler could be about to
        // test.
        const int salvo = errno;
        const char c = 1;
        (void)!::write(g_pipe[1], &c, 1);
        errno = salvo;
    }
}

extern "C" void aoSinal(int s) {
    g_sinal.store(s);
    acorda();
}

} // namespace

void instala() {
    // A repeated call keeps the open pipe, so descriptors already handed out stay valid.
    if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        g_pipe[0] = g_pipe[1] = -1;
    struct sigaction sa {};
    sa.sa_handler = aoSinal;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a wait in poll() returns at once and looks at the request.
    sa.sa_flags = 0;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    // A terminal or a desktop session that ends.
    ::sigaction(SIGHUP, &sa, nullptr);
}

int descritor() {
    return g_pipe[0];
}

void pede(int s) {
    g_sinal.store(s);
    acorda();
}

int sinal() {
    return g_sinal.load();
}

void limpa() {
    g_sinal.store(0);
    char buf[64];
    // O_NONBLOCK makes read() fail once the pipe is empty, which ends the loop.
    while (g_pipe[0] >= 0 && ::read(g_pipe[0], buf, sizeof buf) > 0) {
    }
}

QString nome(int s) {
    switch (s) {
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    case SIGINT:
        return QStringLiteral("SIGINT");
    case SIGHUP:
        return QStringLiteral("SIGHUP (a sessão terminou)");
    default:
        return QStringLiteral("sinal %1").arg(s);
    }
}

void verifica() {
    if (const int s = sinal())
        throw Interrompido(QStringLiteral("interrompido por %1").arg(nome(s)));
}

} // namespace rp::parada
