#ifdef REPOSICAO_TESTE_JANELA
#include <QApplication>
using Aplicacao = QApplication; // widgets need it, drawn on the offscreen platform
#else
#include <QCoreApplication>
using Aplicacao = QCoreApplication;
#endif

#include "Suporte.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

int main(int argc, char** argv) {
    // Tests must never reach a real keychain or a real display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The offscreen platform has no tray; Qt's complaint about it is noise here.
    qputenv("QT_LOGGING_RULES", "qt.core.qobject.connect=false");
    // The log, the history and the instance locks of the programs the tests start stay in
    // the test's own folders, never the user's.
    QTemporaryDir estado;
    qputenv("XDG_STATE_HOME", QFile::encodeName(estado.filePath(QStringLiteral("state"))));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(estado.path()));
    Aplicacao app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    rp::teste::encerraNuvem();
    return rc;
}
