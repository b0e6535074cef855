// Saves a picture of the settings dialog after a connection test to the cloud, for the docs.
//   captura_configuracao --config FILE OUT.png
#include "Configuracao.h"
#include "Reposicao.h"

#include <QApplication>
#include <QPushButton>
#include <QTimer>

#include <cstdio>

using namespace rp;

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QStringList args = QApplication::arguments();
    if (args.size() != 4 || args[1] != QLatin1String("--config")) {
        std::fputs("usage: captura_configuracao --config FILE OUT.png\n", stderr);
        return 2;
    }
    JanelaPrincipal::aplicaAparencia();
    TConfiguracao d(args[2]);
    d.show();
    int rc = 1;
    QObject::connect(&d, &TConfiguracao::testeConcluido, &d, [&] {
        QTimer::singleShot(200, &d, [&] {
            rc = d.grab().save(args[3]) ? 0 : 1;
            QApplication::quit();
        });
    });
    QTimer::singleShot(300, &d, [&] { d.BotaoTestaNuvem->click(); });
    QTimer::singleShot(60000, &d, [] { QApplication::quit(); });
    QApplication::exec();
    return rc;
}
