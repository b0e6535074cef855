#include <QApplication>

#include "Suporte.h"

#include <gtest/gtest.h>

// Tests of the window: widgets need a QApplication, drawn on the offscreen platform.
int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The offscreen platform has no tray; Qt's complaint about it is noise here.
    qputenv("QT_LOGGING_RULES", "qt.core.qobject.connect=false");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    rp::teste::encerraNuvem();
    return rc;
}
