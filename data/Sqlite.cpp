/*
 * Wraps SQLite's C interface so that handles are released by their owners and refusals surface as
 * ErroSqlite. A Banco opens the file and sets its wait; a Comando is prepared on it, gets its
 * parameters bound, is stepped with proxima and has its columns read from the current row. A
 * Comando refers back to its Banco for error texts and change counts, so the Banco must outlive
 * its use. Only tenta, fecha and copiaPara report failure in their result.
 */
#include "Sqlite.h"

#include <QElapsedTimer>
#include <QFile>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>

namespace rp::sqlite {

namespace {

QString comandoVisivel(const QByteArray& sql) {
    return QString::fromUtf8(sql).simplified();
}

// The low byte holds the primary code. SQLITE_BUSY_SNAPSHOT, for instance, is 517, and 517 & 0xff
// is 5, SQLITE_BUSY.
bool codigoOcupado(int rc) {
    return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED;
}

} // namespace

// The base class is initialised first, so the message is built before the texts are moved into the
// members.
ErroSqlite::ErroSqlite(int codigo, QString arquivo, QString motivo, const QByteArray& comando)
    : ErroBanco(comando.isEmpty()
                    ? QStringLiteral("%1: %2").arg(arquivo, motivo)
                    : QStringLiteral("%1: %2 (comando: %3)").arg(arquivo, motivo, comandoVisivel(comando))),
      codigo_(codigo), arquivo_(std::move(arquivo)), motivo_(std::move(motivo)) {}

bool ErroSqlite::ocupado() const {
    return codigoOcupado(codigo_);
}

// ---- Banco ------------------------------------------------------------------------------------

void Banco::Fecha::operator()(sqlite3* db) const {
    sqlite3_close_v2(db);
}

Banco::Banco(const QString& nome, int abertura, int esperaMs, const QString& arquivo)
    : arquivo_(arquivo.isEmpty() ? nome : arquivo) {
    int flags = 0;
    if (abertura & SomenteLeitura)
        flags |= SQLITE_OPEN_READONLY;
    if (abertura & LeituraEEscrita)
        flags |= SQLITE_OPEN_READWRITE;
    if (abertura & Cria)
        flags |= SQLITE_OPEN_CREATE;
    if (abertura & Uri)
        flags |= SQLITE_OPEN_URI;
    if (abertura & SerializaUso)
        flags |= SQLITE_OPEN_FULLMUTEX;
    sqlite3* raw = nullptr;
    // A URI is passed as UTF-8, a plain path in the encoding Qt uses for file names.
    const QByteArray caminho = (abertura & Uri) ? nome.toUtf8() : QFile::encodeName(nome);
    const int rc = sqlite3_open_v2(caminho.constData(), &raw, flags, nullptr);
    // SQLite usually hands back a handle even when opening fails. Taking ownership before the
    // check gets it closed when the constructor throws; it is null only when no memory could be
    // had, and then the text comes from the code alone.
    db_.reset(raw);
    if (rc != SQLITE_OK)
        throw ErroSqlite(rc, arquivo_, QString::fromUtf8(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, esperaMs);
}

// Reads the connection's last message, so it must run before another call on that connection
// replaces it.
void Banco::falha(int rc, const QByteArray& comando) const {
    throw ErroSqlite(rc, arquivo_, QString::fromUtf8(sqlite3_errmsg(db_.get())), comando);
}

void Banco::executa(const char* sql) {
    char* err = nullptr;
    const int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, &err);
    if (rc == SQLITE_OK)
        return;
    // The text is copied before sqlite3_free releases it; freeing a null pointer does nothing.
    const QString msg = QString::fromUtf8(err ? err : sqlite3_errmsg(db_.get()));
    sqlite3_free(err);
    throw ErroSqlite(rc, arquivo_, msg, sql);
}

bool Banco::tenta(const char* sql) noexcept {
    return sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

qint64 Banco::alteradas() const {
    return sqlite3_changes64(db_.get());
}

void Banco::aspasDuplasSoParaNomes() {
    // Covers queries and data changes only; the separate setting for schema statements is left as
    // it is.
    sqlite3_db_config(db_.get(), SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
}

void Banco::passaParaWal(int esperaMs) {
    QElapsedTimer espera;
    espera.start();
    for (;;) {
        try {
            executa("PRAGMA journal_mode=WAL");
            return;
        } catch (const ErroSqlite& e) {
            // Only a busy file is tried again; other errors leave at once. With esperaMs 0 there
            // is a single try.
            if (!e.ocupado() || espera.elapsed() >= esperaMs)
                throw;
        }
        sqlite3_sleep(20);
    }
}

// Unlike the destructor's sqlite3_close_v2, sqlite3_close refuses while statements or backups are
// open, so finish every Comando first. The Banco is empty afterwards whatever the answer.
bool Banco::fecha() {
    return sqlite3_close(db_.release()) == SQLITE_OK;
}

Banco::Copia Banco::copiaPara(Banco& destino, int bytesPorPasso, const std::function<void()>& aposPasso) {
    sqlite3* src = db_.get();
    sqlite3* dst = destino.db_.get();
    sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
    if (!b)
        return {false, 0, QString::fromUtf8(sqlite3_errmsg(dst))};
    int rc = SQLITE_OK;
    for (int tentativa = 0; tentativa < 100; ++tentativa) {
        // BEGIN alone takes no lock; the SELECT is what starts the read transaction and fixes the
        // state to be copied. After a busy answer the transaction may still be open, and without
        // the ROLLBACK the next BEGIN would fail.
        rc = sqlite3_exec(src, "BEGIN; SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
        if (!codigoOcupado(rc))
            break;
        sqlite3_exec(src, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_sleep(100); // a writer holds the file in rollback-journal mode
    }
    int pagina = 4096;
    {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(src, "PRAGMA page_size", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            pagina = std::max(512, sqlite3_column_int(st, 0));
        sqlite3_finalize(st);
    }
    // With 4096-byte pages, 1000000 bytes make 244 pages a step. The minimum of 1 matters: a step
    // of 0 pages would never advance, and a negative count would copy everything at once.
    const int porPasso = std::max(1, bytesPorPasso / pagina);
    // Only busy steps use up tries, and the hundred are shared by the whole copy. Any other
    // failure, or SQLITE_DONE, leaves rc different from SQLITE_OK and ends the loop.
    for (int tentativa = 0; rc == SQLITE_OK && tentativa < 100;) {
        rc = sqlite3_backup_step(b, porPasso);
        if (rc == SQLITE_OK) {
            aposPasso();
        } else if (codigoOcupado(rc)) {
            ++tentativa;
            sqlite3_sleep(100);
            rc = SQLITE_OK;
        }
    }
    sqlite3_backup_finish(b);
    // Just ends the read transaction; if none was opened the command fails and its result is
    // ignored.
    sqlite3_exec(src, "COMMIT", nullptr, nullptr, nullptr);
    if (rc == SQLITE_DONE)
        return {true, 0, {}};
    return {false, (rc & 0xff) == SQLITE_FULL ? ENOSPC : sqlite3_system_errno(dst),
            QString::fromUtf8(sqlite3_errstr(rc))};
}

// ---- Comando ----------------------------------------------------------------------------------

void Comando::Finaliza::operator()(sqlite3_stmt* st) const {
    sqlite3_finalize(st);
}

// Only the first statement of `sql` is compiled; the rest of the text is not looked at.
Comando::Comando(Banco& banco, const QByteArray& sql) : banco_(banco), sql_(sql) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(banco_.db_.get(), sql.constData(), int(sql.size()), &raw, nullptr);
    st_.reset(raw);
    if (rc != SQLITE_OK)
        banco_.falha(rc, sql_);
}

// SQLite numbers named parameters by first appearance: in "b = $2 AND a = $1", $2 has index 1.
// Looking the name up keeps `n` tied to the name.
int Comando::indice(int n) {
    const QByteArray nome = '$' + QByteArray::number(n);
    const int i = sqlite3_bind_parameter_index(st_.get(), nome.constData());
    if (i == 0)
        throw ErroSqlite(SQLITE_RANGE, banco_.arquivo_,
                         QStringLiteral("o comando não tem o parâmetro %1").arg(QLatin1String(nome)), sql_);
    return i;
}

// Binding is also refused while a statement is in the middle of its rows; call reinicia before
// binding again.
void Comando::confere(int rc, int n) {
    if (rc != SQLITE_OK)
        throw ErroSqlite(
            rc, banco_.arquivo_,
            QStringLiteral("o parâmetro $%1 não pôde ser ligado: %2").arg(n).arg(QString::fromUtf8(sqlite3_errstr(rc))),
            sql_);
}

Comando& Comando::texto(int n, const Valor& v) {
    if (v.isNull())
        return nulo(n);
    // SQLITE_TRANSIENT makes SQLite keep its own copy, which the QString overload relies on, as
    // its bytes are gone when it returns.
    confere(sqlite3_bind_text(st_.get(), indice(n), v.constData(), int(v.size()), SQLITE_TRANSIENT), n);
    return *this;
}

Comando& Comando::texto(int n, const QString& v) {
    const QByteArray b = v.toUtf8();
    return texto(n, b.isNull() ? Valor("") : b); // a null QString is the empty text, not NULL
}

Comando& Comando::inteiro(int n, qint64 v) {
    confere(sqlite3_bind_int64(st_.get(), indice(n), v), n);
    return *this;
}

Comando& Comando::real(int n, double v) {
    confere(sqlite3_bind_double(st_.get(), indice(n), v), n);
    return *this;
}

Comando& Comando::nulo(int n) {
    confere(sqlite3_bind_null(st_.get(), indice(n)), n);
    return *this;
}

Comando& Comando::valor(int n, TipoDeValor k, const Valor& v) {
    if (v.isNull())
        return nulo(n);
    // Text that does not convert is bound as 0 or false; dates and times stay text.
    switch (k) {
    case TipoDeValor::Integer:
        return inteiro(n, valores::paraInteiro(v).value_or(0));
    case TipoDeValor::Numeric:
        return real(n, valores::paraReal(v).value_or(0));
    case TipoDeValor::Boolean:
        return inteiro(n, valores::paraBooleano(v).value_or(false) ? 1 : 0);
    default:
        return texto(n, v);
    }
}

// More values than the statement has parameters throws; with fewer, the remaining parameters keep
// their earlier binding.
Comando& Comando::textos(const std::vector<Valor>& valores) {
    for (size_t i = 0; i < valores.size(); ++i)
        texto(int(i) + 1, valores[i]);
    return *this;
}

bool Comando::proxima() {
    const int rc = sqlite3_step(st_.get());
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    // falha does not return, so no value is needed here.
    banco_.falha(rc, sql_);
}

qint64 Comando::executa() {
    while (proxima()) {
    }
    // This is the connection's count for its last INSERT, UPDATE or DELETE, so after another kind
    // of statement it still shows the earlier figure.
    return banco_.alteradas();
}

void Comando::reinicia() {
    // The result repeats the error of the last step, which proxima has already thrown, so it is
    // not checked.
    sqlite3_reset(st_.get());
}

int Comando::colunas() const {
    return sqlite3_column_count(st_.get());
}

QByteArray Comando::nomeDaColuna(int c) const {
    return {sqlite3_column_name(st_.get(), c)};
}

QByteArray Comando::tipoDeclarado(int c) const {
    const char* d = sqlite3_column_decltype(st_.get(), c);
    return d ? QByteArray(d) : QByteArray();
}

// Goes by what the row actually stores, not by the declared type: a text kept in an INTEGER column
// comes back as that text.
Valor Comando::valor(int c) const {
    sqlite3_stmt* st = st_.get();
    switch (sqlite3_column_type(st, c)) {
    case SQLITE_NULL:
        return {};
    case SQLITE_INTEGER:
        return valores::deInteiro(sqlite3_column_int64(st, c));
    case SQLITE_FLOAT:
        return valores::deReal(sqlite3_column_double(st, c));
    default: {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
        // The length is asked for after the text, since fetching the text may convert the value
        // and change its size.
        const int n = sqlite3_column_bytes(st, c);
        return p ? QByteArray(p, n) : QByteArray("");
    }
    }
}

bool Comando::nula(int c) const {
    return sqlite3_column_type(st_.get(), c) == SQLITE_NULL;
}

// NULL reads as a null QString here and as 0 in inteiro and real; nula tells it apart.
QString Comando::texto(int c) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_.get(), c));
    return QString::fromUtf8(p, sqlite3_column_bytes(st_.get(), c));
}

qint64 Comando::inteiro(int c) const {
    return sqlite3_column_int64(st_.get(), c);
}

double Comando::real(int c) const {
    return sqlite3_column_double(st_.get(), c);
}

// The order of the tests decides: DATETIME contains both DATE and TIME, and TIMESTAMP contains
// TIME, so the longer names come first. DECIMAL(10,2) falls through to DEC and is Numeric; an
// empty or unknown declaration is Text.
TipoDeValor tipoDaDeclaracao(const QByteArray& declIn) {
    const QByteArray d = declIn.toUpper();
    if (d.contains("BOOL") || d.contains("LOGICAL"))
        return TipoDeValor::Boolean;
    if (d.contains("TIMESTAMP") || d.contains("DATETIME"))
        return TipoDeValor::Timestamp;
    if (d.contains("DATE"))
        return TipoDeValor::Date;
    if (d.contains("TIME"))
        return TipoDeValor::Time;
    if (d.contains("INT") || d.contains("AUTOINC"))
        return TipoDeValor::Integer;
    if (d.contains("CHAR") || d.contains("TEXT") || d.contains("CLOB") || d.contains("MEMO"))
        return TipoDeValor::Text;
    if (d.contains("REAL") || d.contains("FLOA") || d.contains("DOUB") || d.contains("NUM") || d.contains("DEC") ||
        d.contains("MONEY") || d.contains("CURDOUBLE"))
        return TipoDeValor::Numeric;
    return TipoDeValor::Text;
}

} // namespace rp::sqlite
