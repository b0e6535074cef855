// Who holds the lock a statement waits for. The office's programs lock the tables the shops
// write (maintenance, LOCK TABLE, a long ALTER TABLE); a wait that ends on a bound should say
// so, and by whom, rather than read as a silent server.
#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <utility>
#include <vector>

namespace rp {

class SondaDeBloqueio {
public:
    using Parametros = std::vector<std::pair<QByteArray, QByteArray>>;

    // Starts asking, on a connection of its own opened with `conexao` and from a thread of its
    // own, which session holds the lock one of `comandos` waits for. The program's statement is
    // found by its text among the waiting sessions of the program (a pooler hides which server
    // session is ours); any that waits with the same text waits for the same holder.
    void inicia(Parametros conexao, std::vector<QByteArray> comandos);
    [[nodiscard]] bool iniciada() const { return estado_ != nullptr; }
    // The answer ("a tabela loja_vendasitens está bloqueada por outra sessão (psql, há 32 s)"),
    // waiting up to `esperaMs` for it; empty when no lock was found or the answer is late.
    QString resposta(int esperaMs);
    // Forgets the probe (a new statement); one still running ends on its own.
    void limpa() { estado_.reset(); }

    struct Estado;

private:
    std::shared_ptr<Estado> estado_;
};

} // namespace rp
