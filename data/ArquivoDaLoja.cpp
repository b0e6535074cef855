/*
 * Opens one SQLite table file read-only and answers questions about it. The constructor resolves
 * the path, opens the file, looks the table up and loads its fields, stopping at the first failure
 * with the reason in falha_. tabela_ is filled only after those queries succeed, so legivel()
 * vouches for the connection, and integridade() and linhas() test it first. Queries go through
 * consulta(), which returns rows as text and needs an open db_.
 */
#include "ArquivoDaLoja.h"

#include "Sql.h"

#include <QFileInfo>
#include <QUrl>

#include <sqlite3.h>

namespace rp {

namespace {

// A file that no one holds in WAL mode has all its rows in itself and is read as it stands
// (immutable): an ordinary read-only open would create the -wal and -shm files beside it and
// leave them. A file in use is read through the files its user keeps there.
SqliteDb abreSomenteLeitura(const QString& arquivo, QString* falha) {
    const bool emUso =
        QFileInfo::exists(arquivo + QStringLiteral("-wal")) || QFileInfo::exists(arquivo + QStringLiteral("-journal"));
    // Percent-encoding keeps a '?', '#' or '%' in the path from being read as URI syntax: "a?b.db"
    // becomes "a%3Fb.db".
    QByteArray uri = "file:" + QUrl::toPercentEncoding(QFileInfo(arquivo).absoluteFilePath(), "/") + "?mode=ro";
    if (!emUso)
        uri += "&immutable=1";
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(uri.constData(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    // SQLite usually hands back a handle even when the open fails, so it gets its owner before rc
    // is checked; raw is null only when memory ran out.
    SqliteDb db(raw);
    if (rc != SQLITE_OK) {
        *falha = QString::fromUtf8(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
        return {};
    }
    sqlite3_busy_timeout(raw, 5000);
    // A quoted name that is no field must fail, not read back as a text of that name.
    sqlite3_db_config(raw, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    return db;
}

} // namespace

ArquivoDaLoja::ArquivoDaLoja(const QString& pasta, const QString& tabela) {
    ConexaoLocal c;
    c.SetPath(pasta);
    try {
        caminho_ = c.arquivo(tabela); // looks the name up; opens nothing
    } catch (const std::exception& e) {
        falha_ = QString::fromUtf8(e.what());
        return;
    }
    db_ = abreSomenteLeitura(caminho_, &falha_);
    if (!db_)
        return;
    // This is the first read of the contents: a file that is no database can open without error
    // and fail here.
    const auto t =
        consulta("SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?1 COLLATE NOCASE", {tabela}, &falha_);
    if (!t)
        return;
    if (t->empty()) {
        falha_ = QStringLiteral("o arquivo não tem uma tabela chamada %1").arg(tabela);
        return;
    }
    const QString nome = t->front().first();
    const auto cols = consulta("SELECT name, type FROM pragma_table_info(?1)", {nome}, &falha_);
    if (!cols)
        return;
    tabela_ = nome;
    for (const QStringList& l : *cols)
        campos_.emplace_back(l.value(0), l.value(1));
}

QString ArquivoDaLoja::tipoDe(const QString& campo) const {
    for (const auto& [nome, tipo] : campos_)
        if (nome.compare(campo, Qt::CaseInsensitive) == 0)
            return tipo;
    return {};
}

std::optional<QStringList> ArquivoDaLoja::integridade(QString* falha) {
    if (!legivel()) {
        *falha = falha_;
        return std::nullopt;
    }
    // quick_check does not compare indexes with their tables, which makes it faster than
    // integrity_check.
    const auto r = consulta("PRAGMA quick_check", {}, falha);
    if (!r)
        return std::nullopt;
    QStringList out;
    for (const QStringList& l : *r)
        out << l.value(0);
    return out;
}

std::optional<std::vector<QStringList>> ArquivoDaLoja::linhas(const QStringList& campos, int limite, QString* falha) {
    if (!legivel()) {
        *falha = falha_;
        return std::nullopt;
    }
    // There is no ORDER BY, so which rows a limit keeps is up to SQLite. A limit of 5 adds " LIMIT
    // 5"; zero or less reads the whole table.
    QByteArray sql = "SELECT " + sql::lista(campos) + " FROM " + valores::identificador(tabela_);
    if (limite > 0)
        sql += " LIMIT " + QByteArray::number(limite);
    return consulta(sql, {}, falha);
}

std::optional<std::vector<QStringList>> ArquivoDaLoja::consulta(const QByteArray& sql, const QStringList& args,
                                                                QString* falha) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.constData(), -1, &raw, nullptr) != SQLITE_OK) {
        *falha = QString::fromUtf8(sqlite3_errmsg(db_.get()));
        return std::nullopt;
    }
    SqliteStmt st(raw);
    // SQLITE_STATIC makes SQLite keep pointers into these bytes, so they must live until the last
    // step.
    std::vector<QByteArray> guarda;
    guarda.reserve(size_t(args.size()));
    for (int i = 0; i < args.size(); ++i) {
        guarda.push_back(args[i].toUtf8());
        sqlite3_bind_text(raw, i + 1, guarda.back().constData(), int(guarda.back().size()), SQLITE_STATIC);
    }
    std::vector<QStringList> linhas;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        QStringList l;
        // An SQL NULL becomes a null QString, while empty text becomes an empty one that is not
        // null.
        for (int c = 0; c < sqlite3_column_count(raw); ++c)
            l << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(raw, c)));
        linhas.push_back(l);
    }
    // An error midway drops the rows already read: the result is complete or nullopt.
    if (rc != SQLITE_DONE) {
        *falha = QString::fromUtf8(sqlite3_errmsg(db_.get()));
        return std::nullopt;
    }
    return linhas;
}

} // namespace rp
