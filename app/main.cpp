// reposicao: the store agent. With no arguments it is the tray program; --once runs one cycle
// without a window.
#include "Configuracao.h"
#include "Credenciais.h"
#include "DefineSenha.h"
#include "Historico.h"
#include "Instancia.h"
#include "Parada.h"
#include "ProgressoConsole.h"
#include "Registro.h"
#include "Reposicao.h"
#include "Restauracao.h"
#include "Verificacao.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QFileInfo>
#include <QMessageBox>
#include <QSessionManager>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>

#include <unistd.h>

using namespace rp;

namespace {

int umCiclo(const Config& cfg, int ciclos, bool quieto) {
    ProgressoConsole ui;
    TMD_FD md(cfg);
    MD_FD = &md;
    TMD_Zedu zedu;
    MD_Zedu = &zedu;
    TCiclo ciclo(md, ui, cfg);
    try {
        md.AbreLojas();
    } catch (const std::exception& e) {
        registro::erro(QString::fromUtf8(e.what()));
        return 1;
    }
    // Later cycles of one process are the shop's everyday ones: no full stock upload, a warm
    // connection. Any failed cycle makes the exit status 1; rows held back do not.
    QString falha;
    for (int i = 0; i < ciclos && !parada::pedida(); ++i) {
        ciclo.Timer1Timer();
        const ResumoCiclo& r = ciclo.resumoDoUltimoCiclo();
        anotaCiclo(r);
        if (r.resultado == ResumoCiclo::Resultado::Interrompido) {
            registro::aoConsole(ciclo.falhaDoUltimoCiclo());
            break;
        }
        // Quiet: the one summary line that a cron mail needs (it names held rows), then the error.
        if (quieto && (r.resultado == ResumoCiclo::Resultado::Falhou ||
                       r.resultado == ResumoCiclo::Resultado::ConcluidoComAvisos))
            registro::aoConsole(resumoEmUmaLinha(LinhaHistorico::de(r)));
        if (!ciclo.falhaDoUltimoCiclo().isEmpty()) {
            falha = ciclo.falhaDoUltimoCiclo();
            registro::aoConsole(falha);
        }
    }
    MD_FD = nullptr;
    if (const int s = parada::sinal()) {
        // The statement cancelled on the server, not only abandoned here.
        esperaCancelamentos(2000);
        return 128 + s;
    }
    return falha.isEmpty() ? 0 : 1;
}

// Unusable settings are found before anything runs: exit 2, not a failed first phase.
bool configuracaoUtilizavel(const Config& cfg) {
    if (cfg.nuvem.server.isEmpty()) {
        registro::erro(QStringLiteral("setting Cloud/Server is not set in %1").arg(cfg.arquivo));
        return false;
    }
    try {
        (void)credenciais::senhaNuvem(cfg);
        if (!cfg.ftp.host.isEmpty())
            (void)credenciais::senhaFtp(cfg);
    } catch (const std::exception& e) {
        registro::erro(QString::fromUtf8(e.what()));
        return false;
    }
    return true;
}

// --check: the table on standard output. It takes no instance lock: it runs beside the tray
// program and writes to neither database.
int verifica(const QString& arquivo, bool quieto) {
    if (!QFileInfo::exists(arquivo)) {
        std::fprintf(stderr, "reposicao: settings file %s does not exist\n", arquivo.toUtf8().constData());
        return 2;
    }
    Config cfg;
    (void)Config::load(arquivo, cfg, nullptr); // a value it refuses is the first line of the table
    credenciais::carrega(cfg);
    verificacao::Verificacao v(cfg);
    const verificacao::Linhas linhas = v.Tudo();
    std::fputs(verificacao::Tabela(linhas, quieto).toUtf8().constData(), stdout);
    return verificacao::CodigoDeSaida(linhas);
}

int historico(const QStringList& argumentos) {
    int n = 20;
    bool ok = true;
    if (argumentos.size() > 1 || (argumentos.size() == 1 && (n = argumentos.first().toInt(&ok), !ok || n < 1))) {
        std::fprintf(stderr, "reposicao: --history takes at most one whole number of at least 1\n");
        return 2;
    }
    const QString arquivo = Historico::arquivoPadrao();
    if (!QFileInfo::exists(arquivo)) {
        std::printf("No cycle has been recorded yet (%s).\n", arquivo.toUtf8().constData());
        return 0;
    }
    try {
        Historico h(arquivo);
        std::fputs(Historico::tabela(h.ultimos(n)).toUtf8().constData(), stdout);
        const auto backup = h.ultimoBackupEnviado();
        std::printf("\nLast backup that reached the host: %s\n",
                    backup ? backup->toString(QStringLiteral("dd/MM/yyyy HH:mm:ss")).toUtf8().constData() : "none");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "reposicao: %s\n", e.what());
        return 1;
    }
    return 0;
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
    parser.addOption({QStringLiteral("quiet"),
                      QStringLiteral("With --once: print nothing on a good run, one summary line naming the rows "
                                     "held back on a run with warnings, one summary line and the error on a failed "
                                     "one. With --check: print only what is not ok.")});
    parser.addOption({QStringLiteral("check"),
                      QStringLiteral("Check whether this shop, the cloud database and the FTP host are fit for a "
                                     "cycle, one line per check; writes nothing. Exit 0 fit or only warnings, 1 "
                                     "something would fail.")});
    parser.addOption({QStringLiteral("history"),
                      QStringLiteral("Print the last N cycles (default 20) as a table: reposicao --history [N].")});
    parser.addPositionalArgument(QStringLiteral("N"), QStringLiteral("With --history: how many cycles."),
                                 QStringLiteral("[N]"));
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
                 !previa.isSet(QStringLiteral("restore")) && !previa.isSet(QStringLiteral("set-password")) &&
                 !previa.isSet(QStringLiteral("history")) && !previa.isSet(QStringLiteral("quiet")) &&
                 !previa.isSet(QStringLiteral("check"));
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
    if (parser.isSet(QStringLiteral("history")))
        return historico(parser.positionalArguments());
    if (!parser.positionalArguments().isEmpty()) {
        std::fprintf(stderr, "reposicao: unexpected argument '%s'\n",
                     parser.positionalArguments().first().toUtf8().constData());
        return 2;
    }

    const bool quieto = parser.isSet(QStringLiteral("quiet"));
    const bool verificar = parser.isSet(QStringLiteral("check"));
    if (verificar && (parser.isSet(optOnce) || parser.isSet(optCiclos) || parser.isSet(QStringLiteral("setup")) ||
                      parser.isSet(QStringLiteral("set-password")))) {
        std::fprintf(stderr, "reposicao: --check goes alone, with --config and --quiet only\n");
        return 2;
    }
    if (quieto && !parser.isSet(optOnce) && !verificar) {
        std::fprintf(stderr, "reposicao: --quiet goes with --once or --check\n");
        return 2;
    }
    // Everything from here on leaves a trace in the log.
    registro::Opcoes log;
    log.pasta = Config::pastaEstado();
    log.eco = !quieto && !verificar; // --check says all it has to say in its table
    log.ecoStatus = parser.isSet(optOnce) && !quieto;
    registro::instala(log);
    struct Desinstala {
        ~Desinstala() { registro::desinstala(); }
    } desinstala;

    const QString arquivo = parser.isSet(optConfig) ? parser.value(optConfig) : Config::defaultFile();
    if (verificar)
        return verifica(arquivo, quieto);
    // The tray program takes the settings file before anything else: a second start only
    // brings the first one's window to the front.
    std::unique_ptr<Instancia> instancia;
    if (janela && !parser.isSet(QStringLiteral("setup"))) {
        instancia = std::make_unique<Instancia>(arquivo, QStringLiteral("the tray program"));
        if (!instancia->trava()) {
            if (instancia->pedeParaMostrar()) {
                qInfo().noquote() << "already running for" << arquivo << "(" << instancia->quemTem()
                                  << "): its window was brought to the front";
                return 0;
            }
            const QString texto = QStringLiteral("another instance (%1) is using the settings file %2")
                                      .arg(instancia->quemTem(), arquivo);
            registro::erro(texto);
            QMessageBox::warning(nullptr, QStringLiteral("Reposicao"),
                                 QStringLiteral("Outra instância do Reposicao está usando estas configurações (%1). "
                                                "Tente de novo quando ela terminar.")
                                     .arg(instancia->quemTem()));
            return 3;
        }
        instancia->escuta();
    }

    Config cfg;
    QString erro;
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
        registro::erro(erro);
        return 2;
    }
    bool cicloValido = false;
    const int ciclos = parser.value(optCiclos).toInt(&cicloValido);
    if (!cicloValido || ciclos < 1 || (parser.isSet(optCiclos) && !parser.isSet(optOnce))) {
        std::fprintf(stderr, "reposicao: --cycles takes a whole number of at least 1, with --once\n");
        return 2;
    }
    if (parser.isSet(optOnce)) {
        // The keychain is read here, before any connection waits on it.
        credenciais::carrega(cfg);
        if (!configuracaoUtilizavel(cfg))
            return 2;
        Instancia unica(arquivo, QStringLiteral("reposicao --once"));
        if (!unica.trava()) {
            registro::erro(QStringLiteral("another instance (%1) is using the settings file %2; try again when it "
                                          "ends")
                               .arg(unica.quemTem(), arquivo));
            return 3;
        }
        parada::instala();
        return umCiclo(cfg, ciclos, quieto);
    }

    // The tray program: window first, then the data modules, then the loop.
    auto* gui = static_cast<QApplication*>(app.get());
    TReposicaoForm1::aplicaAparencia();
    // Hidden in the tray is not closed: only the window's close or the menu ends the program.
    gui->setQuitOnLastWindowClosed(false);

    TReposicaoForm1 form(cfg);
    TMD_FD md(cfg);
    MD_FD = &md;
    TMD_Zedu zedu;
    MD_Zedu = &zedu;
    form.LigaDados(md);
    QObject::connect(instancia.get(), &Instancia::mostrarPedido, &form, &TReposicaoForm1::TrazParaFrente);
    form.FormCreate();
    form.show();
    // A stop (SIGTERM, SIGINT, the session's end) ends a running cycle cleanly at its next wait
    // and the program after it; between cycles, at once.
    parada::instala();
    QSocketNotifier aviso(parada::descritor(), QSocketNotifier::Read);
    QObject::connect(&aviso, &QSocketNotifier::activated, &form, [&form] {
        char buf[64];
        while (::read(parada::descritor(), buf, sizeof buf) > 0) {
        }
        if (const int s = parada::sinal(); s && !(form.Ciclo && form.Ciclo->EmAtualizacao))
            QCoreApplication::exit(128 + s);
    });
    QObject::connect(gui, &QGuiApplication::commitDataRequest, &form, [&form](QSessionManager&) {
        if (form.Ciclo && form.Ciclo->EmAtualizacao)
            parada::pede(SIGHUP);
    });
    const int rc = QApplication::exec();
    MD_FD = nullptr;
    esperaCancelamentos(2000);
    return rc;
}
