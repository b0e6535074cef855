// The program's one clock. The cycle, the synchronisation run and the backup all read the time
// through a Relogio, handed down from the cycle, so a test sets the time instead of waiting.
#pragma once

#include <QDateTime>
#include <QString>

#include <functional>

namespace rp {

using Relogio = std::function<QDateTime()>;

// How a moment is written for the shop: the status bar, the history, the check's clock line.
inline const QString kFormatoDataHora = QStringLiteral("dd/MM/yyyy HH:mm:ss");
// The same in the tray's tooltip, where space is short.
inline const QString kFormatoDataHoraCurto = QStringLiteral("dd/MM/yyyy HH:mm");

inline QDateTime agoraDoSistema() {
    return QDateTime::currentDateTime();
}

} // namespace rp
