#include <QCoreApplication>

#include "Suporte.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // Tests must never reach a real keychain or a real display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    rp::teste::encerraNuvem();
    return rc;
}
