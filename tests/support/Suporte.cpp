/*
 * Builds what the tests run against: a PostgreSQL cluster driven through a shell script, and shop
 * folders whose table files are SQLite databases made from the project's schema files. The cluster
 * is created by the first call to instancia() and kept behind one static pointer until
 * encerraNuvem() destroys it, which also stops the server. Queries from the tests share one lazily
 * opened connection, which para() drops and admin() opens again. A shop's settings file points at
 * that cluster, so asking for the settings starts it if need be. Failures of the script, of SQL or
 * of loading the settings come out as std::runtime_error.
 */
#include "Suporte.h"

#include <QElapsedTimer>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTextStream>

#include "Sqlite.h"

#include <cstdlib>
#include <stdexcept>

namespace rp::teste {

// The condition is tested before the clock, so one that holds at the last look counts even past
// the limit.
bool espera(const std::function<bool()>& condicao, int ms) {
    QElapsedTimer t;
    t.start();
    while (!condicao()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

QString le(const QString& arquivo) {
    QFile f(arquivo);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

QString raizDoProjeto() {
    return QStringLiteral(REPOSICAO_SOURCE_DIR);
}

static QString script() {
    return raizDoProjeto() + QStringLiteral("/scripts/cloud-db.sh");
}

static QString rodaScript(const QStringList& args) {
    QProcess p;
    p.start(QStringLiteral("bash"), QStringList{script()} + args);
    if (!p.waitForFinished(120000) || p.exitCode() != 0)
        throw std::runtime_error(("cloud-db.sh failed: " + p.readAllStandardError()).toStdString());
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// Held by pointer so that encerraNuvem() can end the cluster at a chosen moment rather than during
// static destruction.
static std::unique_ptr<NuvemTeste>& nuvemGlobal() {
    static std::unique_ptr<NuvemTeste> n;
    return n;
}

NuvemTeste& NuvemTeste::instancia() {
    auto& n = nuvemGlobal();
    // The constructor is private, which rules out std::make_unique here.
    if (!n)
        n.reset(new NuvemTeste());
    return *n;
}

void encerraNuvem() {
    nuvemGlobal().reset();
}

NuvemTeste::NuvemTeste() : dir_(QStringLiteral("/tmp/reposicao-pg-XXXXXX")) {
    // Set before the script runs, since child processes inherit the environment of that moment.
    qputenv("REPOSICAO_CLOUD_PASSWORD", "segredo1");
    inicia();
}

NuvemTeste::~NuvemTeste() {
    if (conn_)
        PQfinish(conn_);
    rodaScript({QStringLiteral("stop"), dir_.path()});
}

void NuvemTeste::inicia() {
    // Port 0 means never started: the script's output is then the port to use. Later calls keep
    // that port, so settings already handed out stay valid.
    if (porta_ == 0) {
        porta_ = rodaScript({QStringLiteral("start"), dir_.path()}).toInt();
        return;
    }
    // Restart the same cluster on the same port; a start that fails ends the test here.
    rodaScript({QStringLiteral("restart"), dir_.path()});
}

void NuvemTeste::para() {
    if (conn_)
        PQfinish(conn_);
    // Cleared so that the destructor does not finish it again and admin() opens a new one.
    conn_ = nullptr;
    rodaScript({QStringLiteral("stop"), dir_.path()});
}

ConfigNuvem NuvemTeste::config() const {
    ConfigNuvem c;
    c.server = QStringLiteral("127.0.0.1");
    c.port = porta_;
    c.connectTimeout = 5;
    return c;
}

// Hands back the open connection while libpq still calls it good, and replaces it otherwise, for
// instance after a restart. The DateStyle option fixes how dates read as text, whatever the
// server's default.
PGconn* NuvemTeste::admin() {
    if (conn_ && PQstatus(conn_) == CONNECTION_OK)
        return conn_;
    if (conn_)
        PQfinish(conn_);
    const QByteArray ci = QStringLiteral("host=127.0.0.1 port=%1 dbname=zirudevozidoriduv user=tarvimtec "
                                         "password=segredo1 options='-c DateStyle=ISO,YMD'")
                              .arg(porta_)
                              .toUtf8();
    conn_ = PQconnectdb(ci.constData());
    if (PQstatus(conn_) != CONNECTION_OK)
        throw std::runtime_error(std::string("test connection failed: ") + PQerrorMessage(conn_));
    return conn_;
}

void NuvemTeste::executa(const QString& sql) {
    PGresult* r = PQexec(admin(), sql.toUtf8().constData());
    const auto st = PQresultStatus(r);
    // Copied before PQclear, which frees the result's own message.
    const std::string msg = PQresultErrorMessage(r);
    PQclear(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
        throw std::runtime_error("test SQL failed: " + msg + " in: " + sql.toStdString());
}

QStringList NuvemTeste::linhas(const QString& sql) {
    PGresult* r = PQexec(admin(), sql.toUtf8().constData());
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
        const std::string msg = PQresultErrorMessage(r);
        PQclear(r);
        throw std::runtime_error("test SQL failed: " + msg + " in: " + sql.toStdString());
    }
    QStringList out;
    for (int i = 0; i < PQntuples(r); ++i) {
        QStringList cols;
        // A null is spelled out, so that it differs from an empty text in what a test compares.
        for (int c = 0; c < PQnfields(r); ++c)
            cols << (PQgetisnull(r, i, c) ? QStringLiteral("<null>") : QString::fromUtf8(PQgetvalue(r, i, c)));
        out << cols.join(QLatin1Char('|'));
    }
    PQclear(r);
    return out;
}

QString NuvemTeste::valor(const QString& sql) {
    const QStringList l = linhas(sql);
    // Cut at the first separator: a value that holds "|" itself comes back only up to it.
    return l.isEmpty() ? QString() : l.first().section(QLatin1Char('|'), 0, 0);
}

void NuvemTeste::limpa() {
    // RESTART IDENTITY also sets the sequences back, so ids count from their start again in each
    // test.
    executa(
        QStringLiteral("DO $$ DECLARE t text; BEGIN FOR t IN SELECT tablename FROM pg_tables WHERE schemaname = "
                       "'public' LOOP EXECUTE 'TRUNCATE ' || quote_ident(t) || ' RESTART IDENTITY'; END LOOP; END $$"));
}

QString NuvemTeste::ordemDeInsercao(const QString& tabela) {
    const bool temId = conta(QStringLiteral("SELECT count(*) FROM pg_attribute WHERE attrelid = '%1'::regclass AND "
                                            "attname = 'id' AND NOT attisdropped")
                                 .arg(tabela)) > 0;
    return temId ? QStringLiteral("id") : QStringLiteral("ctid");
}

bool NuvemTeste::chaveDentroDe(const QString& tabela, const QStringList& colunas) {
    const QStringList chave =
        linhas(QStringLiteral("SELECT a.attname FROM pg_index i JOIN pg_attribute a ON a.attrelid "
                              "= i.indrelid AND a.attnum = ANY (i.indkey) WHERE i.indrelid = "
                              "'%1'::regclass AND i.indisprimary")
                   .arg(tabela));
    // Without a primary key nothing stops two equal rows, hence false; otherwise every key column
    // must be in the list. A key (a, b) lies within {a, b, c} but not within {a, c}.
    if (chave.isEmpty())
        return false;
    for (const QString& c : chave)
        if (!colunas.contains(c))
            return false;
    return true;
}

// ---- LojaTeste ------------------------------------------------------------------------------

static void sqliteExec(const QString& arquivo, const QString& sql) {
    try {
        sqlite::Banco db(arquivo, sqlite::LeituraEEscrita | sqlite::Cria, 0);
        db.executa(sql.toUtf8().constData());
    } catch (const sqlite::ErroSqlite& e) {
        throw std::runtime_error("local SQL failed: " + e.texto().toStdString());
    }
}

LojaTeste::LojaTeste(const QString& cnpj, const QString& diretorioFtp, const QString& nomeFantasia,
                     const QString& razaoSocial, const QString& modeloSat) {
    dados_ = dir_.path() + QStringLiteral("/Dados");
    QDir().mkpath(dados_);
    QDir().mkpath(dir_.path() + QStringLiteral("/Backup"));
    // The local layout of the run: schema/local, where the folder of schema/ that
    // $REPOSICAO_LOCAL_SCHEMA names (local-textcodes: product codes kept as text) holds no
    // table of its own.
    const QDir schema(raizDoProjeto() + QStringLiteral("/schema/local"));
    // With the variable unset both folders are the same one. Otherwise a table file found in the
    // variant wins over the one of the same name in schema/local.
    const QDir variante(raizDoProjeto() + QStringLiteral("/schema/") +
                        qEnvironmentVariable("REPOSICAO_LOCAL_SCHEMA", QStringLiteral("local")));
    for (const QString& f : schema.entryList({QStringLiteral("*.sql")}, QDir::Files)) {
        QFile in(variante.exists(f) ? variante.filePath(f) : schema.filePath(f));
        in.open(QIODevice::ReadOnly);
        // Drops ".sql": Vendas.sql makes Vendas.ADT, one database file for each table.
        const QString tabela = f.chopped(4);
        // The write-ahead mode is stored in the database file, so later connections find it
        // already on.
        sqliteExec(dados_ + QLatin1Char('/') + tabela + QStringLiteral(".ADT"),
                   QStringLiteral("PRAGMA journal_mode=WAL;") + QString::fromUtf8(in.readAll()));
    }
    // Quotes a text for SQL by doubling its apostrophes: D'Avila becomes 'D''Avila'.
    auto q = [](const QString& s) {
        return QStringLiteral("'") + QString(s).replace(QLatin1Char('\''), QStringLiteral("''")) + QLatin1Char('\'');
    };
    executa(QStringLiteral("CadLojas"),
            QStringLiteral("INSERT INTO CadLojas VALUES (%1, %2, %3, %4, %5)")
                .arg(q(cnpj), q(diretorioFtp), q(nomeFantasia), q(razaoSocial), q(modeloSat)));
}

void LojaTeste::executa(const QString& tabela, const QString& sql) {
    sqliteExec(dados_ + QLatin1Char('/') + tabela + QStringLiteral(".ADT"), sql);
}

QStringList LojaTeste::linhas(const QString& tabela, const QString& sql) {
    QStringList out;
    try {
        sqlite::Banco db(dados_ + QLatin1Char('/') + tabela + QStringLiteral(".ADT"),
                         sqlite::LeituraEEscrita | sqlite::Cria, 0);
        sqlite::Comando c(db, sql.toUtf8());
        while (c.proxima()) {
            QStringList cols;
            for (int i = 0; i < c.colunas(); ++i)
                cols << (c.nula(i) ? QStringLiteral("<null>") : c.texto(i));
            out << cols.join(QLatin1Char('|'));
        }
    } catch (const sqlite::ErroSqlite& e) {
        throw std::runtime_error("local SQL failed: " + e.texto().toStdString());
    }
    return out;
}

QString LojaTeste::valor(const QString& tabela, const QString& sql) {
    const QStringList l = linhas(tabela, sql);
    return l.isEmpty() ? QString() : l.first().section(QLatin1Char('|'), 0, 0);
}

bool LojaTeste::codigosDeTexto() {
    const QString tipo = valor(QStringLiteral("CadProdutos"),
                               QStringLiteral("SELECT upper(type) FROM pragma_table_info('CadProdutos') WHERE name = "
                                              "'CodProduto'"));
    // Any declared type without INT in it counts as text: INTEGER gives false, TEXT gives true.
    return !tipo.contains(QStringLiteral("INT"));
}

QString LojaTeste::arquivoConfig() const {
    return dir_.path() + QStringLiteral("/reposicao.ini");
}

Config LojaTeste::config(const QString& extra) {
    // Starts the cluster if no test has used it yet, since its port goes into the file.
    const ConfigNuvem n = NuvemTeste::instancia().config();
    QFile f(arquivoConfig());
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    QTextStream s(&f);
    // `extra` comes after [Backup], so it must open a section of its own unless its keys belong
    // there.
    s << "[Cloud]\nServer=" << n.server << "\nPort=" << n.port << "\nConnectTimeout=5\n"
      << "[Aliases]\nCAIXANORTE=" << dados_ << "\n"
      << "[Paths]\nRoot=" << dir_.path() << "\n"
      << "[Cycle]\nConnectivity=online\n"
      // Each test's cycles follow each other at once: an upload for each that changed something.
      << "[Backup]\nMinutesBetweenUploads=0\n"
      << extra << "\n";
    // The stream keeps text of its own; it has to reach the file before the file is closed and
    // loaded.
    s.flush();
    f.close();
    Config c;
    QString erro;
    if (!Config::load(arquivoConfig(), c, &erro))
        throw std::runtime_error(erro.toStdString());
    return c;
}

} // namespace rp::teste
