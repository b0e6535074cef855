// reposicao: the store agent. With no arguments it is the tray program; --once runs one cycle
// without a window.
#include "ProgressoConsole.h"
#include "Reposicao.h"

#include <QApplication>
#include <QCommandLineParser>

#include <cstdio>

using namespace rp;

namespace {

int umCiclo(const Config& cfg) {
    ProgressoConsole ui;
    TMD_FD md(cfg);
    MD_FD = &md;
    TMD_Zedu zedu;
    MD_Zedu = &zedu;
    TCiclo ciclo(md, ui, cfg);
    QString erro;
    QObject::connect(&ciclo, &TCiclo::erro, [&](const QString& t, bool) { erro = t; });
    try {
        md.AbreLojas();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "reposicao: %s\n", e.what());
        return 1;
    }
    ciclo.Timer1Timer();
    MD_FD = nullptr;
    if (!ciclo.falhaDoUltimoCiclo().isEmpty()) {
        std::fprintf(stderr, "reposicao: %s\n", ciclo.falhaDoUltimoCiclo().toUtf8().constData());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Parse first without a display: --once, --help and --version need none.
    bool once = false;
    for (int i = 1; i < argc; ++i)
        if (qstrcmp(argv[i], "--once") == 0 || qstrcmp(argv[i], "--help") == 0 || qstrcmp(argv[i], "-h") == 0 ||
            qstrcmp(argv[i], "--version") == 0 || qstrcmp(argv[i], "-v") == 0)
            once = true;
    std::unique_ptr<QCoreApplication> app;
    if (once)
        app = std::make_unique<QCoreApplication>(argc, argv);
    else
        app = std::make_unique<QApplication>(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Reposicao"));
    QCoreApplication::setOrganizationName(QStringLiteral("reposicao"));
    QCoreApplication::setApplicationVersion(QStringLiteral(REPOSICAO_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Keeps the shop's point-of-sale database and the cloud database in step, and backs the shop up."));
    parser.addHelpOption();
    parser.addVersionOption();
    QCommandLineOption optOnce(QStringLiteral("once"), QStringLiteral("Run one cycle now, without a window, and exit."));
    QCommandLineOption optConfig(QStringLiteral("config"), QStringLiteral("Settings file (default: %1).").arg(Config::defaultFile()),
                                 QStringLiteral("FILE"));
    parser.addOption(optOnce);
    parser.addOption(optConfig);
    if (!parser.parse(QCoreApplication::arguments())) {
        std::fprintf(stderr, "reposicao: %s\n", parser.errorText().toUtf8().constData());
        return 2;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(parser.helpText().toUtf8().constData(), stdout);
        return 0;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        std::printf("reposicao %s\n", REPOSICAO_VERSION);
        return 0;
    }
    if (!parser.positionalArguments().isEmpty()) {
        std::fprintf(stderr, "reposicao: unexpected argument '%s'\n",
                     parser.positionalArguments().first().toUtf8().constData());
        return 2;
    }

    Config cfg;
    QString erro;
    const QString arquivo = parser.isSet(optConfig) ? parser.value(optConfig) : Config::defaultFile();
    if (!Config::load(arquivo, cfg, &erro)) {
        std::fprintf(stderr, "reposicao: %s\n", erro.toUtf8().constData());
        return 2;
    }
    if (parser.isSet(optOnce))
        return umCiclo(cfg);

    // The tray program, in the start-up order of the original.
    auto* gui = static_cast<QApplication*>(app.get());
    TReposicaoForm1::aplicaAparencia();
    QApplication::setApplicationDisplayName(QStringLiteral("Reposicao"));
    // Hidden in the tray is not closed: only the window's close or the menu ends the program.
    gui->setQuitOnLastWindowClosed(false);

    TReposicaoForm1 form(cfg);
    TMD_FD md(cfg);
    MD_FD = &md;
    TMD_Zedu zedu;
    MD_Zedu = &zedu;
    form.LigaDados(md);
    form.FormCreate();
    form.show();
    const int rc = QApplication::exec();
    MD_FD = nullptr;
    return rc;
}
