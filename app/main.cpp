// reposicao: the store agent. With no arguments it is the tray program; --once runs one cycle
// without a window.
#include "Configuracao.h"
#include "Credenciais.h"
#include "DefineSenha.h"
#include "ProgressoConsole.h"
#include "Reposicao.h"
#include "Restauracao.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QFileInfo>

#include <cstdio>

using namespace rp;

namespace {

int umCiclo(const Config& cfg, int ciclos) {
    ProgressoConsole ui;
    TMD_FD md(cfg);
    MD_FD = &md;
    TMD_Zedu zedu;
    MD_Zedu = &zedu;
    TCiclo ciclo(md, ui, cfg);
    try {
        md.AbreLojas();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "reposicao: %s\n", e.what());
        return 1;
    }
    // Later cycles of one process are the shop's everyday ones: no full stock upload, a warm
    // connection. Any failed cycle makes the exit status 1.
    QString falha;
    for (int i = 0; i < ciclos; ++i) {
        ciclo.Timer1Timer();
        if (!ciclo.falhaDoUltimoCiclo().isEmpty()) {
            falha = ciclo.falhaDoUltimoCiclo();
            std::fprintf(stderr, "reposicao: %s\n", falha.toUtf8().constData());
        }
    }
    MD_FD = nullptr;
    return falha.isEmpty() ? 0 : 1;
}

void declaraOpcoes(QCommandLineParser& parser, const QString& configPadrao) {
    parser.setApplicationDescription(QStringLiteral(
        "Keeps the shop's point-of-sale database and the cloud database in step, and backs the shop up."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption({QStringLiteral("once"), QStringLiteral("Run one cycle now, without a window, and exit.")});
    parser.addOption({QStringLiteral("cycles"),
                      QStringLiteral("With --once: run N cycles back to back in one process (default 1)."),
                      QStringLiteral("N"), QStringLiteral("1")});
    parser.addOption({QStringLiteral("config"), QStringLiteral("Settings file (default: %1).").arg(configPadrao),
                      QStringLiteral("FILE")});
    parser.addOption({QStringLiteral("restore"),
                      QStringLiteral("Unpack the backup ARCHIVE into FOLDER (new or empty), check every table file and "
                                     "list what was restored: --restore ARCHIVE FOLDER. Exit 0 when all is sound."),
                      QStringLiteral("ARCHIVE")});
    parser.addOption({QStringLiteral("setup"), QStringLiteral("Open the settings dialog, then exit.")});
    parser.addOption({QStringLiteral("set-password"),
                      QStringLiteral("Store the cloud or the FTP password, read as one line from standard input, "
                                     "in the keychain or, where none runs, in the credentials file."),
                      QStringLiteral("cloud|ftp")});
}

} // namespace

int main(int argc, char** argv) {
    // Only the tray program needs a display: decide before any application object exists, so
    // that --once, --help and wrong arguments work on a machine without one.
    QStringList argumentos;
    for (int i = 0; i < argc; ++i)
        argumentos << QString::fromLocal8Bit(argv[i]);
    bool janela = false;
    {
        QCommandLineParser previa;
        declaraOpcoes(previa, QString());
        janela = previa.parse(argumentos) && previa.positionalArguments().isEmpty() &&
                 !previa.isSet(QStringLiteral("once")) && !previa.isSet(QStringLiteral("help")) &&
                 !previa.isSet(QStringLiteral("version")) && !previa.isSet(QStringLiteral("cycles")) &&
                 !previa.isSet(QStringLiteral("restore")) &&
                 !previa.isSet(QStringLiteral("set-password"));
    }
    std::unique_ptr<QCoreApplication> app;
    if (janela)
        app = std::make_unique<QApplication>(argc, argv);
    else
        app = std::make_unique<QCoreApplication>(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Reposicao"));
    QCoreApplication::setOrganizationName(QStringLiteral("reposicao"));
    QCoreApplication::setApplicationVersion(QStringLiteral(REPOSICAO_VERSION));

    QCommandLineParser parser;
    declaraOpcoes(parser, Config::defaultFile());
    const QCommandLineOption optOnce(QStringLiteral("once"));
    const QCommandLineOption optCiclos(QStringLiteral("cycles"));
    const QCommandLineOption optConfig(QStringLiteral("config"));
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
    if (parser.isSet(QStringLiteral("restore"))) {
        if (parser.positionalArguments().size() != 1) {
            std::fprintf(stderr, "reposicao: --restore takes an archive and a folder: --restore ARCHIVE FOLDER\n");
            return 2;
        }
        QTextStream saida(stdout);
        QTextStream erros(stderr);
        return backup::Restaura(parser.value(QStringLiteral("restore")), parser.positionalArguments().first(), saida,
                                erros);
    }
    if (!parser.positionalArguments().isEmpty()) {
        std::fprintf(stderr, "reposicao: unexpected argument '%s'\n",
                     parser.positionalArguments().first().toUtf8().constData());
        return 2;
    }

    Config cfg;
    QString erro;
    const QString arquivo = parser.isSet(optConfig) ? parser.value(optConfig) : Config::defaultFile();
    if (parser.isSet(QStringLiteral("set-password"))) {
        // The settings file may not exist yet: the credentials file then goes beside where it will be.
        if (QFileInfo::exists(arquivo) && !Config::load(arquivo, cfg, &erro)) {
            std::fprintf(stderr, "reposicao: %s\n", erro.toUtf8().constData());
            return 2;
        }
        cfg.arquivo = arquivo;
        return DefineSenha(cfg, parser.value(QStringLiteral("set-password")));
    }
    if (parser.isSet(QStringLiteral("setup")) && !janela) {
        std::fprintf(stderr, "reposicao: --setup opens a window; it does not go with --once, --cycles or "
                             "--set-password\n");
        return 2;
    }
    if (parser.isSet(QStringLiteral("setup")) || (janela && !QFileInfo::exists(arquivo))) {
        // The settings dialog: asked for, or the first start of the tray program.
        TReposicaoForm1::aplicaAparencia();
        TConfiguracao dialogo(arquivo);
        const bool gravou = dialogo.exec() == QDialog::Accepted;
        if (parser.isSet(QStringLiteral("setup")))
            return gravou ? 0 : 1;
        if (!gravou) {
            std::fprintf(stderr, "reposicao: settings file %s does not exist; the settings were not saved\n",
                         arquivo.toUtf8().constData());
            return 2;
        }
    }
    if (!Config::load(arquivo, cfg, &erro)) {
        std::fprintf(stderr, "reposicao: %s\n", erro.toUtf8().constData());
        return 2;
    }
    bool cicloValido = false;
    const int ciclos = parser.value(optCiclos).toInt(&cicloValido);
    if (!cicloValido || ciclos < 1 || (parser.isSet(optCiclos) && !parser.isSet(optOnce))) {
        std::fprintf(stderr, "reposicao: --cycles takes a whole number of at least 1, with --once\n");
        return 2;
    }
    if (parser.isSet(optOnce)) {
        // A cloud password that cannot be had is an unusable setting, told before anything runs.
        credenciais::carrega(cfg);
        try {
            (void)credenciais::senhaNuvem(cfg);
        } catch (const CredentialsError& e) {
            std::fprintf(stderr, "reposicao: %s\n", e.what());
            return 2;
        }
        return umCiclo(cfg, ciclos);
    }

    // The tray program: window first, then the data modules, then the loop.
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
