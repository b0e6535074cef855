// The message boxes the window has open, for the window's tests.
#pragma once

#include <QApplication>
#include <QMessageBox>

namespace rp::teste {

inline int caixasVisiveis() {
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<QMessageBox*>(w) && w->isVisible())
            ++n;
    return n;
}

inline void fechaCaixas() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<QMessageBox*>(w))
            w->close();
    QApplication::processEvents();
}

} // namespace rp::teste
