// The program's one clock. The cycle, the synchronisation run and the backup all read the time
// through a Relogio, handed down from the cycle, so a test sets the time instead of waiting.
#pragma once

#include <QDateTime>

#include <functional>

namespace rp {

using Relogio = std::function<QDateTime()>;

inline QDateTime agoraDoSistema() {
    return QDateTime::currentDateTime();
}

} // namespace rp
