// Saves a picture of the "Verificar instalação" window once its checks ended, for the docs.
//   captura_verificacao --config FILE OUT.png
#include "Credenciais.h"
#include "JanelaVerificacao.h"
#include "Reposicao.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>

using namespace rp;

// Opens the window, starts its checks from the event loop and, once they report their end, saves
// the picture and quits. The exit code is 0 only if the picture was saved, and 2 for unusable
// arguments or settings.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QStringList args = QApplication::arguments();
    Config cfg;
    QString erro;
    if (args.size() != 4 || args[1] != QLatin1String("--config") || !Config::load(args[2], cfg, &erro)) {
        std::fprintf(stderr, "usage: captura_verificacao --config FILE OUT.png %s\n", erro.toUtf8().constData());
        return 2;
    }
    JanelaPrincipal::aplicaAparencia();
    JanelaVerificacao j(cfg);
    j.show();
    int rc = 1;
    QObject::connect(&j, &JanelaVerificacao::verificacaoConcluida, &j, [&] {
        QTimer::singleShot(200, &j, [&] {
            rc = j.grab().save(args[3]) ? 0 : 1;
            QApplication::quit();
        });
    });
    QTimer::singleShot(300, &j, [&] { j.verifica(); });
    // If the checks never report their end, this ends the loop with rc still 1.
    QTimer::singleShot(120000, &j, [] { QApplication::quit(); });
    QApplication::exec();
    return rc;
}
