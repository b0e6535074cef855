/*
 * Builds the table of settings on first use and answers questions about its entries. Small factory
 * functions fill an entry from a key, a help line and an accessor into Config; four group
 * functions return lists that definicoes joins, in a fixed order, into one static vector. An entry
 * reaches its Config field through the accessor that matches its tipo, so the type and the
 * accessor must be set together. Values and defaults are read through those accessors and the help
 * text is printed from the same vector, so a setting added to a group appears there with no
 * further change.
 */
#include "Definicoes.h"

#include <QDir>

#include <cstdlib>

namespace rp::config {

namespace {

// Fills the text accessor and leaves inteiro null, so tipo must never be Tipo::Inteiro here:
// valorEm would then call a null pointer. The key is plain ASCII and read as Latin-1, while the
// help carries accents and has to be read as UTF-8.
Definicao texto(const char* chave, QString& (*campo)(Config&), const char* ajuda, Tipo tipo = Tipo::Texto) {
    Definicao d;
    d.chave = QString::fromLatin1(chave);
    d.tipo = tipo;
    d.texto = campo;
    d.ajuda = QString::fromUtf8(ajuda);
    return d;
}

Definicao caminho(const char* chave, QString& (*campo)(Config&), const char* ajuda) {
    return texto(chave, campo, ajuda, Tipo::Caminho);
}

// Both ends of the range are allowed values. The minimum also decides how padrao shows a default:
// one below it is reported as blank.
Definicao inteiro(const char* chave, int& (*campo)(Config&), int minimo, int maximo, const char* unidade,
                  const char* ajuda) {
    Definicao d;
    d.chave = QString::fromLatin1(chave);
    d.tipo = Tipo::Inteiro;
    d.inteiro = campo;
    d.minimo = minimo;
    d.maximo = maximo;
    d.unidade = QString::fromUtf8(unidade);
    d.ajuda = QString::fromUtf8(ajuda);
    return d;
}

// Goes through texto because a choice is stored as a string. Lower case is the rule for choices; a
// group function that needs another spelling clears the flag on the returned entry before pushing
// it.
Definicao escolha(const char* chave, QString& (*campo)(Config&), std::vector<Escolha> escolhas, const char* ajuda) {
    Definicao d = texto(chave, campo, ajuda, Tipo::Escolha);
    d.escolhas = std::move(escolhas);
    d.minusculas = true;
    return d;
}

QString raizDaMaquina() {
    return QDir::homePath() + QStringLiteral("/CaixaNorte");
}

std::vector<Definicao> daNuvem() {
    std::vector<Definicao> v;
    // The accessors are lambdas without captures, since only those convert to the plain function
    // pointers an entry holds. The explicit reference return type is needed too: left to
    // deduction, a lambda would return a copy and no longer fit the pointer type.
    v.push_back(texto(
        "Cloud/Server", [](Config& c) -> QString& { return c.nuvem.server; },
        "servidor do banco da nuvem (nome ou endereço; vários, separados por vírgula)"));
    v.push_back(texto(
        "Cloud/Database", [](Config& c) -> QString& { return c.nuvem.database; }, "banco de dados da nuvem"));
    v.push_back(texto(
        "Cloud/User_Name", [](Config& c) -> QString& { return c.nuvem.userName; }, "usuário do banco da nuvem"));
    // The first choice has a blank value, so that leaving the mode to libpq can be picked like the
    // others. textoDeAjuda skips blank values, so the help lists only disable to verify-full.
    Definicao ssl = escolha(
        "Cloud/SSLMode", [](Config& c) -> QString& { return c.nuvem.sslMode; },
        {{QString(), QStringLiteral("padrão da libpq (prefer)")},
         {QStringLiteral("disable"), QStringLiteral("disable: sem criptografia")},
         {QStringLiteral("allow"), QStringLiteral("allow")},
         {QStringLiteral("prefer"), QStringLiteral("prefer: criptografa se o servidor aceitar")},
         {QStringLiteral("require"), QStringLiteral("require: sempre criptografada")},
         {QStringLiteral("verify-ca"), QStringLiteral("verify-ca: confere o certificado")},
         {QStringLiteral("verify-full"), QStringLiteral("verify-full: confere o certificado e o nome")}},
        "criptografia da conexão com a nuvem, como a libpq a entende");
    ssl.confere = false; // libpq checks it, and knows modes this list may lack
    ssl.minusculas = false;
    v.push_back(std::move(ssl));
    v.push_back(caminho(
        "Cloud/SSLRootCert", [](Config& c) -> QString& { return c.nuvem.sslRootCert; },
        "certificado(s) da autoridade que assina o do servidor da nuvem"));
    v.push_back(inteiro(
        "Cloud/Port", [](Config& c) -> int& { return c.nuvem.port; }, 1, 65535, "", "porta do servidor da nuvem"));
    v.push_back(inteiro(
        "Cloud/ConnectTimeout", [](Config& c) -> int& { return c.nuvem.connectTimeout; }, 1, 3600, "s",
        "tempo máximo para conectar à nuvem, busca do nome incluída"));
    v.push_back(inteiro(
        "Cloud/AnswerTimeout", [](Config& c) -> int& { return c.nuvem.answerTimeout; }, 1, 3600, "s",
        "tempo de silêncio do servidor da nuvem antes de desistir da espera"));
    // The range starts at 0 because 0 is a real setting here, the one that turns the check off.
    // padrao therefore spells a default of 0 as "0" instead of treating it as blank.
    v.push_back(inteiro(
        "Cloud/LowSpeedLimit", [](Config& c) -> int& { return c.nuvem.lowSpeedLimit; }, 0, 100000000, "bytes/s",
        "ritmo mínimo da conexão com a nuvem durante Cloud/LowSpeedTime; 0 desliga"));
    v.push_back(inteiro(
        "Cloud/LowSpeedTime", [](Config& c) -> int& { return c.nuvem.lowSpeedTime; }, 1, 3600, "s",
        "janela em que se mede o ritmo mínimo da conexão com a nuvem"));
    Definicao driver = escolha(
        "Cloud/DriverID", [](Config& c) -> QString& { return c.nuvem.driverId; },
        {{QStringLiteral("PG"), QStringLiteral("PostgreSQL")}}, "tipo do banco da nuvem");
    // The only listed value is in capitals, and lower-casing it would give "pg", which no longer
    // equals the list's spelling.
    driver.minusculas = false;
    v.push_back(std::move(driver));
    return v;
}

std::vector<Definicao> daLojaEDoFtp() {
    std::vector<Definicao> v;
    v.push_back(texto(
        "Local/Alias", [](Config& c) -> QString& { return c.localAlias; }, "alias das tabelas do ponto de venda"));
    // The key is only a prefix: chaveEm adds the alias to it. Code that looks this entry up with
    // definicao passes the bare "Aliases/".
    v.push_back(caminho(
        "Aliases/", [](Config& c) -> QString& { return c.aliasPath; },
        "pasta das tabelas do ponto de venda, na chave do alias"));
    v.push_back(texto(
        "FTP/Host", [](Config& c) -> QString& { return c.ftp.host; }, "servidor FTP do backup"));
    v.push_back(texto(
        "FTP/Username", [](Config& c) -> QString& { return c.ftp.username; }, "usuário do FTP"));
    v.push_back(caminho(
        "FTP/CAFile", [](Config& c) -> QString& { return c.ftp.caFile; },
        "certificado(s) da autoridade do servidor FTP, no lugar das do sistema"));
    // The type is passed explicitly because the value may be a hash instead of a file name;
    // caminhoDe relies on it to leave "sha256//" values alone.
    v.push_back(texto(
        "FTP/PinnedPublicKey", [](Config& c) -> QString& { return c.ftp.pinnedPublicKey; },
        "chave pública do servidor FTP: arquivo PEM/DER ou sha256//<base64>", Tipo::ChaveOuCaminho));
    v.push_back(inteiro(
        "FTP/Port", [](Config& c) -> int& { return c.ftp.port; }, 1, 65535, "", "porta do FTP"));
    v.push_back(inteiro(
        "FTP/ConnectTimeout", [](Config& c) -> int& { return c.ftp.connectTimeout; }, 1, 3600, "s",
        "tempo máximo para conectar ao FTP e receber a saudação"));
    v.push_back(inteiro(
        "FTP/StallTimeout", [](Config& c) -> int& { return c.ftp.stallTimeout; }, 1, 3600, "s",
        "tempo abaixo de FTP/LowSpeedLimit antes de abandonar uma transferência"));
    // Unlike Cloud/LowSpeedLimit, this range starts at 1, so 0 is not among the values that turn
    // something off.
    v.push_back(inteiro(
        "FTP/LowSpeedLimit", [](Config& c) -> int& { return c.ftp.lowSpeedLimit; }, 1, 100000000, "bytes/s",
        "ritmo mínimo de uma transferência de FTP"));
    v.push_back(escolha(
        "FTP/TLS", [](Config& c) -> QString& { return c.ftp.tls; },
        {{QStringLiteral("off"), QStringLiteral("desligado: FTP simples")},
         {QStringLiteral("try"), QStringLiteral("tentar: criptografa se o servidor aceitar")},
         {QStringLiteral("require"), QStringLiteral("exigir: sempre criptografado (FTPS)")}},
        "criptografia do FTP"));
    // The unit is KiB/s, while the low speed limits are in bytes/s. At the top of the range
    // 10000000 * 1024 = 10240000000 bytes/s, more than a 32-bit int holds, so a conversion to
    // bytes needs a wider type.
    v.push_back(inteiro(
        "FTP/MaxUploadRate", [](Config& c) -> int& { return c.ftp.maxUploadRate; }, 0, 10000000, "KiB/s",
        "teto do envio do backup, para o link da loja não ficar só para ele; 0: sem teto"));
    return v;
}

std::vector<Definicao> daMaquina() {
    std::vector<Definicao> v;
    Definicao raiz = caminho(
        "Paths/Root", [](Config& c) -> QString& { return c.root; },
        "pasta raiz do CaixaNorte; a pasta de trabalho do backup é <raiz>/Backup");
    // The home folder is known only at run time, so the default is a function that padrao calls.
    // Setting it also changes how caminhoDe treats a blank path for this entry.
    raiz.padraoDaMaquina = raizDaMaquina;
    v.push_back(std::move(raiz));
    v.push_back(caminho(
        "Paths/Credentials", [](Config& c) -> QString& { return c.credentialsFile; },
        "arquivo de senhas; preenchido, as senhas ficam nele mesmo onde há chaveiro "
        "(padrão: credentials.ini ao lado deste arquivo, quando não há chaveiro)"));
    v.push_back(inteiro(
        "Cycle/Timeout", [](Config& c) -> int& { return c.cycleTimeout; }, 10, 86400, "s",
        "tempo máximo do trabalho de um ciclo na nuvem"));
    v.push_back(escolha(
        "Cycle/Connectivity", [](Config& c) -> QString& { return c.connectivity; },
        {{QStringLiteral("auto"), QStringLiteral("automática (pela rota de rede)")},
         {QStringLiteral("online"), QStringLiteral("sempre conectado")},
         {QStringLiteral("offline"), QStringLiteral("sempre desconectado")}},
        "como saber se há internet"));
    v.push_back(inteiro(
        "Backup/MinutesBetweenUploads", [](Config& c) -> int& { return c.minutesBetweenUploads; }, 0, 10080, "min",
        "intervalo mínimo entre o início de dois envios de um backup alterado"));
    return v;
}

std::vector<Definicao> doMonitor() {
    std::vector<Definicao> v;
    v.push_back(texto(
        "Monitor/PingUrl", [](Config& c) -> QString& { return c.monitor.pingUrl; },
        "endereço de aviso (estilo healthchecks): <url>/start no início, <url> ou <url>/fail no fim; vazio desliga"));
    v.push_back(caminho(
        "Monitor/CAFile", [](Config& c) -> QString& { return c.monitor.caFile; },
        "certificado(s) da autoridade do endereço de aviso HTTPS, no lugar das do sistema"));
    v.push_back(caminho(
        "Monitor/MetricsFile", [](Config& c) -> QString& { return c.monitor.metricsFile; },
        "arquivo de métricas no formato do Prometheus, gravado após cada ciclo; vazio desliga"));
    // The help promises a warning at half this time; a minimum of 2 keeps that half at one whole
    // minute or more.
    v.push_back(inteiro(
        "Monitor/CriticalMinutes", [](Config& c) -> int& { return c.monitor.criticalMinutes; }, 2, 100000, "min",
        "--status: crítico quando nenhum ciclo bom terminou neste tempo (aviso na metade)"));
    v.push_back(inteiro(
        "Monitor/BackupCriticalHours", [](Config& c) -> int& { return c.monitor.backupCriticalHours; }, 1, 100000, "h",
        "--status: crítico quando o último backup no servidor é mais velho que isto (aviso na metade)"));
    return v;
}

} // namespace

// Only the store's folder has a key that varies: with the alias "loja" it becomes "Aliases/loja".
// The other keys come back unchanged.
QString Definicao::chaveEm(const Config& cfg) const {
    return chave == kChaveDoAlias ? chave + cfg.localAlias : chave;
}

QString Definicao::valorEm(const Config& cfg) const {
    Config c = cfg; // the accessors hand out references to write through
    // Exactly one accessor is set, so the type has to be tested before either is called. Numbers
    // are written in plain decimal, without the unit.
    if (tipo == Tipo::Inteiro)
        return QString::number(inteiro(c));
    return texto(c);
}

QString Definicao::padrao() const {
    // The machine's default goes first, because the value in a fresh Config does not include it.
    if (padraoDaMaquina)
        return padraoDaMaquina();
    Config vazio;
    if (tipo == Tipo::Inteiro) {
        // If Config starts Cloud/Port at 0, that is below its minimum of 1 and the result is
        // blank; a start of 5432 would give "5432".
        const int v = inteiro(vazio);
        return v >= minimo ? QString::number(v) : QString(); // 0 below the range: the library's own
    }
    return valorEm(vazio);
}

// Resolves against the given base, never the process's working folder. With base /etc/loja,
// "certs/ca.pem" becomes /etc/loja/certs/ca.pem and "../ca.pem" becomes /etc/ca.pem, while an
// absolute path keeps its place and is only tidied.
QString Definicao::caminhoDe(const QString& escrito, const QDir& base) const {
    if (tipo == Tipo::ChaveOuCaminho && escrito.startsWith(QLatin1String("sha256//")))
        return escrito;
    // Without this test a blank path would resolve to the base folder itself, and an optional file
    // left unset would look like a folder.
    if (escrito.isEmpty() && !padraoDaMaquina)
        return escrito;
    // To QDir a name that begins with ':' is one of Qt's resources; in the file it is relative.
    if (escrito.startsWith(QLatin1Char(':')))
        return QDir::cleanPath(base.absolutePath() + QLatin1Char('/') + escrito);
    return QDir::cleanPath(base.absoluteFilePath(escrito));
}

const std::vector<Definicao>& definicoes() {
    // Built on the first call and never changed afterwards, so references to its entries stay
    // valid until the program ends. The language runs this initialiser once even if several
    // threads arrive together.
    static const std::vector<Definicao> todas = [] {
        std::vector<Definicao> v = daNuvem();
        // The order of this list is the order of the table. Each group returns its own temporary
        // vector, so its entries can be moved out instead of copied.
        for (auto* parte : {daLojaEDoFtp, daMaquina, doMonitor})
            for (Definicao& d : parte())
                v.push_back(std::move(d));
        return v;
    }();
    return todas;
}

// A linear search with an exact, case-sensitive match. An unknown key ends the program, so this is
// for keys written in the code and not for names read from a file or typed by a person.
const Definicao& definicao(const QString& chave) {
    for (const Definicao& d : definicoes())
        if (d.chave == chave)
            return d;
    qFatal("no setting %s", qPrintable(chave)); // a key the program itself misspelled
    std::abort();
}

QString textoDeAjuda() {
    QString out = QStringLiteral("Configurações (arquivo INI, seção/chave):\n");
    for (const Definicao& d : definicoes()) {
        QString toma;
        switch (d.tipo) {
        case Tipo::Inteiro:
            // Cloud/Port gives "número de 1 a 65535"; Cloud/ConnectTimeout has a unit and gives
            // "número de 1 a 3600 s".
            toma = QStringLiteral("número de %1 a %2").arg(d.minimo).arg(d.maximo);
            if (!d.unidade.isEmpty())
                toma += QLatin1Char(' ') + d.unidade;
            break;
        case Tipo::Escolha: {
            QStringList valores;
            for (const Escolha& e : d.escolhas)
                if (!e.valor.isEmpty())
                    valores << e.valor;
            toma = valores.join(QLatin1Char('|'));
            break;
        }
        case Tipo::Caminho:
        case Tipo::ChaveOuCaminho:
            toma = QStringLiteral("caminho (relativo à pasta deste arquivo)");
            break;
        case Tipo::Texto:
            toma = QStringLiteral("texto");
            break;
        }
        const QString chave = d.chave == kChaveDoAlias ? d.chave + QStringLiteral("<alias>") : d.chave;
        const QString padrao = d.padrao();
        // One arg call with all four strings replaces the markers in a single pass, so a percent
        // sign inside a default or a help line is not taken for another marker.
        out +=
            QStringLiteral("  %1 = %2%3\n      %4\n")
                .arg(chave, toma, padrao.isEmpty() ? QString() : QStringLiteral(" (padrão: %1)").arg(padrao), d.ajuda);
    }
    return out;
}

} // namespace rp::config
