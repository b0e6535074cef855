// What --check found, one line per check, and how it is printed: the table on standard output
// and the exit code it leads to.
#pragma once

#include <QString>

#include <vector>

namespace rp::verificacao {

enum class Estado { Ok, Aviso, Erro };

struct Linha {
    Estado estado = Estado::Ok;
    QString grupo;    // the part checked, as the shop names it
    QString texto;    // what was found (Portuguese)
    QString acao;     // what to do about it, when not ok (Portuguese)
    QString detalhes; // the libraries' own words
};
using Linhas = std::vector<Linha>;

// "ok", "aviso", "erro".
QString NomeDoEstado(Estado e);
// The table printed on standard output; `soProblemas` leaves the ok lines out, and prints
// nothing at all when every line is ok.
QString Tabela(const Linhas& linhas, bool soProblemas);
// 0 when every line is ok or a warning, 1 when something would make a cycle fail.
int CodigoDeSaida(const Linhas& linhas);

} // namespace rp::verificacao
