// reposicao --set-password cloud|ftp: one line from standard input into the password store.
#pragma once

#include "Config.h"

#include <QString>

namespace rp {

// qual: "cloud" or "ftp". Returns the exit status: 0 stored, 1 the store failed, 2 bad input.
int DefineSenha(const Config& cfg, const QString& qual);

} // namespace rp
