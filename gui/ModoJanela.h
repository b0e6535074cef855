// The modes of the command line that open windows: the tray program and the settings dialog.
// Each returns the exit status.
#pragma once

#include "Config.h"

#include <memory>

namespace rp {

class Instancia;

// Takes the settings file for the tray program. Null when another instance holds it; then
// `codigo` is the exit status: 0 when that one's window was brought to the front, 3 otherwise.
std::unique_ptr<Instancia> travaParaABandeja(const QString& arquivo, int& codigo);

// The settings dialog. Asked for (--setup): 0 saved, 1 not. On the tray program's first start,
// with no settings file yet: -1 saved, so the program goes on, 2 not saved.
int configuracaoInicial(const QString& arquivo, bool pedida);

// The tray program: window first, then the data, then the loop; returns when it ends. With
// `recusa` (why Config::load refused `cfg`'s file) it stays up in the failed state with the
// settings dialog open, and starts once the file is saved fit for use.
int executaBandeja(Config& cfg, Instancia* instancia, const QString& recusa = {});

} // namespace rp
