// reposicao: the store agent. main only reads the command line, chooses a mode and hands over:
// the tray program and the settings dialog to gui/, the modes without a window to engine/.
#include "Comandos.h"
#include "Credenciais.h"
#include "DefineSenha.h"
#include "EnvioDoBackup.h"
#include "Instancia.h"
#include "ModoJanela.h"
#include "Monitor.h"
#include "Rede.h"
#include "Registro.h"
#include "Restauracao.h"
#include "Traducao.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QFileInfo>
#include <QTextStream>
#include <QTranslator>

#include <algorithm>
#include <cstdio>
#include <optional>

using namespace rp;

namespace {

// The names are kept without dashes and shared by the declarations in opcoes and the isSet and
// value look-ups below, so an option is spelled in one place only.
const QString kOnce = QStringLiteral("once");
const QString kCiclos = QStringLiteral("cycles");
const QString kConfig = QStringLiteral("config");
const QString kRestore = QStringLiteral("restore");
const QString kSetup = QStringLiteral("setup");
const QString kSenha = QStringLiteral("set-password");
const QString kQuiet = QStringLiteral("quiet");
const QString kDestaca = QStringLiteral("detach-upload");
const QString kCheck = QStringLiteral("check");
const QString kHistory = QStringLiteral("history");
const QString kHelp = QStringLiteral("help");
const QString kVersion = QStringLiteral("version");
const QString kEnvio = QStringLiteral("upload-backup");
const QString kStatus = QStringLiteral("status");
const QString kLojas = QStringLiteral("lojas");
const QString kStale = QStringLiteral("stale");
const QString kCsv = QStringLiteral("csv");

// Every option, once: the parser reads them and the help lists them.
QList<QCommandLineOption> opcoes(const QString& configPadrao) {
    // An empty valor makes a plain switch; a filled one makes the option take the next argument. A
    // padrao is what value() returns when the option was not given, while isSet() stays false:
    // without --cycles the parser still answers "1".
    const auto opcao = [](const QStringList& nomes, const char* descricao, const QString& valor = {},
                          const QString& padrao = {}) {
        return QCommandLineOption(nomes, QString::fromUtf8(descricao), valor, padrao);
    };
    return {
        opcao({QStringLiteral("h"), kHelp}, "Mostra esta ajuda."),
        opcao({QStringLiteral("v"), kVersion}, "Mostra a versão."),
        opcao({kOnce}, "Executa um ciclo agora, sem janela, e termina."),
        opcao({kCiclos}, "Com --once: executa N ciclos seguidos no mesmo processo (padrão 1).", QStringLiteral("N"),
              QStringLiteral("1")),
        QCommandLineOption({kConfig}, QStringLiteral("Arquivo de configurações (padrão: %1).").arg(configPadrao),
                           QStringLiteral("ARQUIVO")),
        opcao({kRestore},
              "Descompacta o backup ARQUIVO na PASTA (nova ou vazia), confere cada arquivo de tabela e lista o que "
              "foi restaurado: --restore ARQUIVO PASTA. Sai com 0 quando tudo está íntegro.",
              QStringLiteral("ARQUIVO")),
        opcao({kSetup}, "Abre a janela de configurações e termina."),
        opcao({kSenha},
              "Guarda a senha da nuvem ou do FTP, lida como uma linha da entrada padrão, no chaveiro ou, onde não "
              "houver um, no arquivo de credenciais.",
              QStringLiteral("cloud|ftp")),
        opcao({kQuiet}, "Com --once: nada num ciclo bom, uma linha de resumo que nomeia as linhas retidas num ciclo "
                        "com avisos, uma linha de resumo com o erro num ciclo que falhou; sob o systemd, uma linha "
                        "por ciclo. Com --check: só o que não está ok."),
        opcao({kDestaca}, "Com --once: entrega o arquivo do backup a um processo próprio, que o envia ao servidor FTP, "
                          "e termina sem esperar o envio; a saída cobre o ciclo e a montagem do arquivo, o desfecho "
                          "do envio fica no histórico. Sem ela, --once espera o envio."),
        opcao({kCheck}, "Confere se esta loja, o banco de dados da nuvem e o servidor FTP estão prontos para um "
                        "ciclo, uma linha por verificação; não grava nada. Sai com 0 quando pronto ou só com "
                        "avisos, 1 quando algo falharia."),
        opcao({kHistory}, "Mostra os últimos N ciclos (padrão 20) numa tabela: reposicao --history [N]."),
        // Started by a cycle in timer mode: sends the archive that cycle made, beside the next ones.
        [&] {
            // Hidden only from the help: the parser accepts it like the others, and ajuda skips it
            // by this flag.
            QCommandLineOption o = opcao({kEnvio}, "Envia o backup que um ciclo de --once deixou pronto.");
            o.setFlags(QCommandLineOption::HiddenFromHelp);
            return o;
        }(),
        opcao({kStatus}, "Para o agente de monitoramento: uma linha REPOSICAO OK|WARNING|CRITICAL|UNKNOWN, tirada do "
                         "histórico e do registro do backup, e a saída 0, 1, 2 ou 3; não grava nada."),
        opcao({kLojas}, "No escritório, só com as configurações da nuvem: o último registro de controle de cada "
                        "loja, as atrasadas primeiro; sai com 2 quando alguma está atrasada."),
        opcao({kStale}, "Com --lojas: minutos sem registro de controle para uma loja estar atrasada (padrão 30).",
              QStringLiteral("MINUTOS"), QStringLiteral("30")),
        opcao({kCsv}, "Com --lojas: a lista em CSV."),
    };
}

// The help, from the same options.
QString ajuda(const QList<QCommandLineOption>& lista) {
    QString texto = QStringLiteral("Uso: reposicao [opções] [N]\nMantém o banco de dados do caixa da loja e o da "
                                   "nuvem em dia, e faz o backup da loja.\n\nOpções:\n");
    for (const QCommandLineOption& o : lista) {
        if (o.flags() & QCommandLineOption::HiddenFromHelp)
            continue;
        QStringList nomes;
        // One-letter names get one dash and longer ones two, so the names h and help become "-h,
        // --help".
        for (const QString& n : o.names())
            nomes << (n.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + n;
        QString cabeca = QStringLiteral("  ") + nomes.join(QStringLiteral(", "));
        if (!o.valueName().isEmpty())
            cabeca += QStringLiteral(" <%1>").arg(o.valueName());
        // Padding never cuts: "  -h, --help" has 12 characters and is filled up to 26, while "
        // --set-password <cloud|ftp>" has 28 and is followed by its description after a single
        // space.
        texto += cabeca.leftJustified(26) + QLatin1Char(' ') + o.description() + QLatin1Char('\n');
    }
    // The five characters of "  [N]" and 22 spaces reach the same column as the 26 and one space
    // used above.
    return texto + QStringLiteral("\nArgumentos:\n  [N]%1 Com --history: quantos ciclos.\n").arg(QString(22, u' '));
}

// Only the tray program and the settings dialog need a display: decided before any
// application object exists, so that --once, --help and wrong arguments work without one.
bool precisaDeJanela(const QStringList& argumentos) {
    // A parser of its own works on the raw arguments, since no application object exists yet. The
    // empty default path changes nothing here: it appears only in the help text of --config.
    QCommandLineParser previa;
    previa.addOptions(opcoes(QString()));
    // Arguments that do not parse need no window: main parses them again under the plain
    // application object and reports the error there.
    if (!previa.parse(argumentos) || !previa.positionalArguments().isEmpty())
        return false;
    // --setup and --config are left out of this list because they go with a window. One listed
    // option is enough to refuse it, so --setup with --once gives false, and executaModo later
    // turns that pair into an error.
    for (const QString& o : {kOnce, kHelp, kVersion, kCiclos, kRestore, kSenha, kHistory, kQuiet, kCheck, kStatus,
                             kLojas, kStale, kCsv, kEnvio, kDestaca})
        if (previa.isSet(o))
            return false;
    return true;
}

// Returns the exit code for wrong arguments, so that callers can report and leave in one
// statement. It writes straight to stderr and works before the log is installed.
int falhaDeArgumentos(const QString& texto) {
    std::fprintf(stderr, "reposicao: %s\n", texto.toUtf8().constData());
    return 2;
}

// --status and --lojas: read-only, for monitoring agents and cron; they leave no trace in the log.
std::optional<int> doMonitor(const QCommandLineParser& p) {
    // An empty result means that neither mode was asked for and the caller goes on; a number, 0
    // included, is the exit code of the program.
    const bool lojas = p.isSet(kLojas);
    if (!p.isSet(kStatus) && !lojas) {
        // Checked here because no later mode reads these two: without this, --once --csv would run
        // and drop --csv silently.
        if (p.isSet(kStale) || p.isSet(kCsv))
            return falhaDeArgumentos(QStringLiteral("--stale e --csv vão com --lojas"));
        return std::nullopt;
    }
    const QString arquivo = p.isSet(kConfig) ? p.value(kConfig) : Config::defaultFile();
    const QStringList outros{kOnce, kCiclos, kSetup, kSenha, kCheck, kQuiet, kRestore, kHistory, kDestaca};
    const bool outro = std::any_of(outros.begin(), outros.end(), [&](const QString& o) { return p.isSet(o); });
    if (outro || (p.isSet(kStatus) && lojas))
        return falhaDeArgumentos(QStringLiteral("--status e --lojas vão sozinhos, só com --config"));
    if (!p.positionalArguments().isEmpty())
        return falhaDeArgumentos(QStringLiteral("argumento inesperado '%1'").arg(p.positionalArguments().first()));
    if (!lojas) {
        if (p.isSet(kStale) || p.isSet(kCsv))
            return falhaDeArgumentos(QStringLiteral("--stale e --csv vão com --lojas"));
        return monitor::mostraStatus(arquivo);
    }
    bool ok = false;
    // Without --stale the parser's default of 30 is read. "abc" and "1.5" fail the conversion, and
    // 0 converts but is refused by the lower limit.
    const int minutos = p.value(kStale).toInt(&ok);
    if (!ok || minutos < 1)
        return falhaDeArgumentos(QStringLiteral("--stale recebe um número inteiro de minutos, de 1 para cima"));
    return mostraLojas(arquivo, minutos, p.isSet(kCsv));
}

// What is answered before the log is installed. Empty when a mode that logs is to run.
std::optional<int> semRegistro(const QCommandLineParser& p, const QList<QCommandLineOption>& lista) {
    // The order of these tests is the order of precedence: --help with --once prints the help and
    // runs no cycle. Help, version, restore and history come before the check for stray arguments,
    // since the last two take arguments without a dash.
    if (p.isSet(kHelp)) {
        // The help contains the default settings path, and a percent sign in it would be taken for
        // a format by printf; fputs writes the text as it is.
        std::fputs(ajuda(lista).toUtf8().constData(), stdout);
        return 0;
    }
    if (p.isSet(kVersion)) {
        std::printf("reposicao %s\n", REPOSICAO_VERSION);
        return 0;
    }
    if (p.isSet(kRestore)) {
        // The parser gives --restore only its first argument as a value. In "--restore b.zip
        // pasta" the folder is therefore the one positional argument, and none or two of them is
        // an error.
        if (p.positionalArguments().size() != 1)
            return falhaDeArgumentos(
                QStringLiteral("--restore recebe um arquivo e uma pasta: --restore ARQUIVO PASTA"));
        QTextStream saida(stdout);
        QTextStream erros(stderr);
        return backup::Restaura(p.value(kRestore), p.positionalArguments().first(), saida, erros);
    }
    if (p.isSet(kHistory))
        return mostraHistorico(p.positionalArguments());
    // The condition tests whether there is a result, not whether it is zero, so a monitor mode
    // that ends with 0 also stops here.
    if (const std::optional<int> rc = doMonitor(p))
        return *rc;
    // The modes that accept a positional argument have returned by now, so whatever is left over
    // is a mistake, such as a forgotten pair of dashes.
    if (!p.positionalArguments().isEmpty())
        return falhaDeArgumentos(QStringLiteral("argumento inesperado '%1'").arg(p.positionalArguments().first()));
    const bool usoDoCheck = p.isSet(kOnce) || p.isSet(kCiclos) || p.isSet(kSetup) || p.isSet(kSenha);
    if (p.isSet(kCheck) && usoDoCheck)
        return falhaDeArgumentos(QStringLiteral("--check vai sozinho, só com --config e --quiet"));
    if (p.isSet(kQuiet) && !p.isSet(kOnce) && !p.isSet(kCheck))
        return falhaDeArgumentos(QStringLiteral("--quiet vai com --once ou --check"));
    if (p.isSet(kDestaca) && !p.isSet(kOnce))
        return falhaDeArgumentos(QStringLiteral("--detach-upload vai com --once"));
    return std::nullopt;
}

void instalaRegistro(const QCommandLineParser& p) {
    registro::Opcoes log;
    log.pasta = Config::pastaEstado();
    // --check says all it has to say in its table; an upload beside the cycles has no one to tell.
    log.eco = !p.isSet(kQuiet) && !p.isSet(kCheck) && !p.isSet(kEnvio);
    // A plain --once sets both echoes, --once --quiet clears both, and the tray program keeps eco
    // alone.
    log.ecoStatus = p.isSet(kOnce) && !p.isSet(kQuiet);
    registro::instala(log);
}

// --set-password: the settings file may not exist yet; the credentials file then goes beside
// where it will be.
int guardaSenha(const QString& arquivo, const QString& qual) {
    Config cfg;
    QString erro;
    // A missing file leaves cfg at its defaults and is no error. A file that exists but does not
    // load stops here, before any password is read.
    if (QFileInfo::exists(arquivo) && !Config::load(arquivo, cfg, &erro))
        return falhaDeArgumentos(erro);
    // When the file is missing, load was not called and nothing else has told cfg where its
    // settings belong; DefineSenha gets the path through this field.
    cfg.arquivo = arquivo;
    return DefineSenha(cfg, qual);
}

// The cycles without a window, or the tray program, on settings that load.
int executaCiclos(const QCommandLineParser& p, const QString& arquivo, Instancia* instancia) {
    // instancia is borrowed from executaModo, which keeps it until this call returns. It is null
    // in a run without a window.
    Config cfg;
    QString erro;
    // The settings are loaded before --cycles is checked, so with both wrong the settings error is
    // the one reported.
    if (!Config::load(arquivo, cfg, &erro)) {
        // The tray program never vanishes over a setting: it waits, failed, for the dialog.
        if (!p.isSet(kOnce) && !p.isSet(kCiclos))
            return executaBandeja(cfg, instancia, erro);
        return falhaAntesDoCiclo(QStringLiteral("configurações"), erro, 2);
    }
    bool valido = false;
    // Without --cycles this reads the default "1", so a plain --once makes one cycle. The test on
    // isSet below refuses --cycles 3 given without --once, which the number alone would let
    // through.
    const int ciclos = p.value(kCiclos).toInt(&valido);
    if (!valido || ciclos < 1 || (p.isSet(kCiclos) && !p.isSet(kOnce)))
        return falhaDeArgumentos(QStringLiteral("--cycles recebe um número inteiro, de 1 para cima, com --once"));
    if (!p.isSet(kOnce))
        return executaBandeja(cfg, instancia);
    // The keychain is read here, before any connection waits on it.
    credenciais::carrega(cfg);
    // Only --once gets this far, the tray program having left above. Unusable settings end with 2,
    // the same code as wrong arguments.
    if (!configuracaoUtilizavel(cfg))
        return 2;
    return executaSemJanela(cfg, ciclos, p.isSet(kQuiet), p.isSet(kDestaca));
}

// Everything that leaves a trace in the log.
int executaModo(const QCommandLineParser& p, bool janela) {
    // The modes are tried in a fixed order: check, upload, tray lock, password, settings dialog,
    // cycles. The check and the upload return before the lock is considered, so a running tray
    // program does not hold them back.
    const QString arquivo = p.isSet(kConfig) ? p.value(kConfig) : Config::defaultFile();
    if (p.isSet(kCheck))
        return verificaInstalacao(arquivo, p.isSet(kQuiet));
    if (p.isSet(kEnvio)) {
        Config cfg;
        QString erro;
        // The upload process does not echo its log to the console, so a settings error is written
        // to the log, and the exit code 2 is all its starter could see.
        if (!Config::load(arquivo, cfg, &erro)) {
            registro::erro(erro);
            return 2;
        }
        return executaEnvioPendente(cfg);
    }
    // The tray program takes the settings file before anything else: a second start only
    // brings the first one's window to the front.
    std::unique_ptr<Instancia> instancia;
    // --setup asks for a window but takes no lock here, and the modes without a window skip it as
    // well.
    if (janela && !p.isSet(kSetup)) {
        int codigo = 0;
        // A null result means this process is not to go on, and codigo then holds the exit code,
        // filled in through the reference.
        instancia = travaParaABandeja(arquivo, codigo);
        if (!instancia)
            return codigo;
    }
    if (p.isSet(kSenha))
        return guardaSenha(arquivo, p.value(kSenha));
    // --setup without a window means it came with an option that precisaDeJanela lists. Only a
    // QCoreApplication exists then, and widgets cannot be created on it.
    if (p.isSet(kSetup) && !janela)
        return falhaDeArgumentos(
            QStringLiteral("--setup abre uma janela; não vai com --once, --cycles nem --set-password"));
    // A result of 0 or more is the exit code and ends the program; a negative one lets the start
    // go on to the cycles with the file now expected in place.
    if (p.isSet(kSetup) || (janela && !QFileInfo::exists(arquivo))) {
        // The settings dialog: asked for, or the first start of the tray program.
        if (const int rc = configuracaoInicial(arquivo, p.isSet(kSetup)); rc >= 0)
            return rc;
    }
    return executaCiclos(p, arquivo, instancia.get());
}

} // namespace

int main(int argc, char** argv) {
    // Collected by hand because QCoreApplication::arguments() works only once an application
    // object exists, and the kind of object depends on these very arguments.
    QStringList argumentos;
    for (int i = 0; i < argc; ++i)
        argumentos << QString::fromLocal8Bit(argv[i]);
    const bool janela = precisaDeJanela(argumentos);
    // Declared before the translator, the parser and the log guard, so it is destroyed after them.
    // The base pointer holds either kind of application.
    std::unique_ptr<QCoreApplication> app;
    if (janela)
        app = std::make_unique<QApplication>(argc, argv);
    else
        app = std::make_unique<QCoreApplication>(argc, argv);
    // Qt builds its per-application paths from these names, so they are set before the default
    // settings file is asked for below.
    QCoreApplication::setApplicationName(QStringLiteral("Reposicao"));
    QCoreApplication::setOrganizationName(QStringLiteral("reposicao"));
    QCoreApplication::setApplicationVersion(QStringLiteral(REPOSICAO_VERSION));
    // An installed translator is not owned by the application, so it lives here for the whole run.
    QTranslator traducao;
    (void)traduzQt(traducao); // without the package, Qt's texts stay in English

    const QList<QCommandLineOption> lista = opcoes(Config::defaultFile());
    QCommandLineParser parser;
    parser.addOptions(lista);
    // parse() only reports failure, whereas process() would print and exit by itself; this way the
    // message and the code 2 come from falhaDeArgumentos.
    if (!parser.parse(QCoreApplication::arguments()))
        return falhaDeArgumentos(QStringLiteral("argumentos inválidos: ") + parser.errorText());
    if (const std::optional<int> rc = semRegistro(parser, lista))
        return *rc;
    instalaRegistro(parser);
    // The destructor runs after executaModo has returned its code, so the log stays installed for
    // the whole mode and is taken down while the application object still exists.
    struct Desinstala {
        ~Desinstala() { registro::desinstala(); }
    } desinstala;
    return executaModo(parser, janela);
}
