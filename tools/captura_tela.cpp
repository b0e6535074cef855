// Saves a picture of the main window as a shop sees it after its first cycle, for the docs, and
// optionally one of the history window after it.
//   captura_tela --config FILE OUT.png [HISTORY.png]
#include "JanelaHistorico.h"
#include "Reposicao.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>

using namespace rp;

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QStringList args = QApplication::arguments();
    if (args.size() < 4 || args.size() > 5 || args[1] != QLatin1String("--config")) {
        std::fputs("usage: captura_tela --config FILE OUT.png [HISTORY.png]\n", stderr);
        return 2;
    }
    Config cfg;
    QString erro;
    if (!Config::load(args[2], cfg, &erro)) {
        std::fprintf(stderr, "captura_tela: %s\n", erro.toUtf8().constData());
        return 2;
    }
    JanelaPrincipal::aplicaAparencia();
    JanelaPrincipal form(cfg);
    Dados md(cfg);
    form.ligaDados(md);
    form.FormCreate();
    form.show();
    int rc = 0;
    QTimer::singleShot(300, [&] {
        // Stay on screen for the picture instead of going to the tray.
        QObject::disconnect(form.ciclo.get(), &CicloDeAtualizacao::minimizar, nullptr, nullptr);
        form.ciclo->executaCiclo();
    });
    // After the cycle: it handles events while it runs, so a plain timer could fire midway.
    QObject::connect(form.ciclo.get(), &CicloDeAtualizacao::cicloTerminado, [&] {
        QTimer::singleShot(300, [&] {
            if (!form.grab().save(args[3]))
                rc = 1;
            if (args.size() < 5) {
                QApplication::quit();
                return;
            }
            form.acaoHistorico->trigger();
            QTimer::singleShot(500, [&] {
                if (auto* h = form.findChild<JanelaHistorico*>(); !h || !h->grab().save(args[4]))
                    rc = 1;
                QApplication::quit();
            });
        });
    });
    QApplication::exec();
    return rc;
}
