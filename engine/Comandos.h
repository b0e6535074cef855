// The modes of the command line that need no window: one or more cycles (--once), the cycles'
// history (--history) and the installation check (--check). Each returns the exit status.
#pragma once

#include "Config.h"

#include <QStringList>

namespace rp {

// A failure before the cycle proper: the log, standard error and a history row, and with the
// settings at hand the office's ping and metrics too; returns codigo.
int falhaAntesDoCiclo(const QString& fase, const QString& erro, int codigo, const Config* cfg = nullptr);

// What is said of a settings file without the cloud's server, wherever it stops a run.
QString semServidorDaNuvem(const QString& arquivo);

// Unusable settings are found before anything runs: false, with the reason in the log and the
// history.
[[nodiscard]] bool configuracaoUtilizavel(const Config& cfg);

// --once [--cycles N]: the cycles back to back in this process, under the settings file's
// instance lock. 0 when every cycle went well (held rows are a warning), 1 when one failed,
// 3 when another instance holds the settings file, 128 + the signal when stopped. Each cycle
// waits for its upload unless destacaEnvio (--detach-upload) hands it to a process of its own.
int executaSemJanela(const Config& cfg, int ciclos, bool quieto, bool destacaEnvio = false);

// --history [N]: the last N cycles as a table on standard output.
int mostraHistorico(const QStringList& argumentos);

// --check: the table on standard output. It takes no instance lock: it runs beside the tray
// program and writes to neither database.
int verificaInstalacao(const QString& arquivo, bool quieto);

} // namespace rp
