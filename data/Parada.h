// A stop asked for from outside (SIGTERM, SIGINT, the desktop session ending): every wait on the
// cloud and every long step looks at it, so the cycle ends cleanly instead of being killed.
#pragma once

#include "Erro.h"
#include "Valores.h"

namespace rp::parada {

// Catches SIGTERM, SIGINT and SIGHUP from now on. The handler only records the signal and wakes
// whoever watches descritor(); everything else happens on the program's own thread.
void instala();
// The read end of a pipe that becomes readable when a stop is asked for; -1 before instala().
int descritor();

// Asks for a stop as a signal would (tests, the session's end).
void pede(int sinal);
// The signal that asked for the stop, or 0.
[[nodiscard]] int sinal();
[[nodiscard]] inline bool pedida() {
    return sinal() != 0;
}
// Forgets the request (tests).
void limpa();
// "SIGTERM", "SIGINT", or "signal N".
[[nodiscard]] QString nome(int sinal);

// Raised where a step notices the stop; the cycle records it as interrupted. Not a database
// error: whoever names the record at hand on a database error names it on a stop too.
class Interrompido : public Erro {
public:
    explicit Interrompido(const QString& msg) : Erro(Tipo::Interrompido, msg) {}
    [[noreturn]] void relancaCom(const QString& contexto) const {
        throw Interrompido(contexto + QStringLiteral(": ") + texto());
    }
};

// Throws Interrompido naming the signal when a stop was asked for.
void verifica();

} // namespace rp::parada
