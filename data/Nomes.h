// Host name lookups that never hold the calling thread longer than its own bound.
#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <vector>

namespace rp::nomes {

struct Resolucao {
    enum class Estado { Resolvido, NaoResolvido, SemResposta };
    Estado estado = Estado::SemResposta;
    std::vector<QByteArray> enderecos; // numeric, in the resolver's order
    QString erro;                      // the resolver's words, for NaoResolvido
};

// False for what needs no lookup: a numeric address, or a socket folder ("/..." or "@...").
bool precisaDeBusca(const QByteArray& host);

// Looks `nome` up on a worker thread and waits for it at most `limiteMs`, calling `aoEsperar`
// between slices of a tenth of a second. A lookup cannot be stopped: one that outlives its
// waiter keeps running, and a later call for the same name waits for it rather than starting
// another, so a resolver that never answers holds one thread per name at most.
Resolucao resolve(const QByteArray& nome, qint64 limiteMs, const std::function<void()>& aoEsperar);

// Lookups started since the process began, and those still running (for tests).
int buscasIniciadas();
int buscasEmCurso();

} // namespace rp::nomes
