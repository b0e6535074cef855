// The program's log: every status text, warning and error, time-stamped, in a file that rotates
// by size, and in the journal when systemd started the program.
#pragma once

#include <QString>

namespace rp::registro {

struct Opcoes {
    QString pasta;                              // folder of reposicao.log
    qint64 tamanhoMaximo = qint64(1024) * 1024; // bytes before the file is rotated
    int arquivosGuardados = 4;                  // reposicao.log.1 .. .N
    bool eco = true;                            // echo warnings and errors to standard error
    bool ecoStatus = true;                      // echo status texts too (--once on a terminal)
};

// Installs the Qt message handler; from here on warnings and errors land in the log too.
void instala(const Opcoes& opcoes);
// Restores Qt's own handler and closes the file.
void desinstala();
[[nodiscard]] bool instalado();

// A status text shown to the shop: logged at "info", echoed like any message.
void status(const QString& texto);

// An error the user must see whatever the echo settings: the log, and standard error.
void erro(const QString& texto);
// Standard error only (the journal's priority prefix when it is the journal: 3 error, 4
// warning, 6 info).
void aoConsole(const QString& texto, int prioridade = 3);

// Standard error is the journal (systemd sets JOURNAL_STREAM to its device and inode).
[[nodiscard]] bool stderrEhJournal();

[[nodiscard]] QString arquivo();

} // namespace rp::registro
