#include "Local.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>

#include <sqlite3.h>

namespace rp {

void SqliteCloser::operator()(sqlite3* db) const {
    sqlite3_close_v2(db);
}
void StmtFinalizer::operator()(sqlite3_stmt* st) const {
    sqlite3_finalize(st);
}

using valores::identificador;

static QByteArray interrogacao(int i) {
    return "?" + QByteArray::number(i + 1);
}

// The engine's hidden row id travels as an extra first column of a result.
static const char* kRowid = "__reposicao_rowid";

TipoDeValor kindDaDeclaracao(const QByteArray& declIn) {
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

QStringList tabelasDoTexto(const QString& sql) {
    static const QRegularExpression re(
        QStringLiteral(R"((?:^|\s)(?:FROM|JOIN|UPDATE|INTO)\s+("[^"]+"|[A-Za-z_][A-Za-z0-9_]*))"),
        QRegularExpression::CaseInsensitiveOption);
    QStringList out;
    auto it = re.globalMatch(sql);
    while (it.hasNext()) {
        QString t = it.next().captured(1);
        if (t.startsWith(QLatin1Char('"')))
            t = t.mid(1, t.size() - 2);
        if (!out.contains(t, Qt::CaseInsensitive))
            out << t;
    }
    return out;
}

// ---- ConexaoLocal -------------------------------------------------------------------------

QString ConexaoLocal::ConnectionPath() const {
    QString p = QDir::cleanPath(folder_);
    while (p.size() > 1 && (p.endsWith(QLatin1Char('/')) || p.endsWith(QLatin1Char('\\'))))
        p.chop(1);
    return p;
}

void ConexaoLocal::Connect() {
    if (connected_)
        return;
    if (folder_.isEmpty())
        throw ErroBanco(QStringLiteral("o alias do banco local não tem pasta: defina [Aliases] CAIXANORTE no arquivo "
                                       "de configurações"));
    if (!QFileInfo(folder_).isDir())
        throw ErroBanco(QStringLiteral("a pasta do banco local %1 não existe").arg(ConnectionPath()));
    connected_ = true;
}

void ConexaoLocal::Disconnect() {
    dbs_.clear();
    connected_ = false;
}

QString ConexaoLocal::arquivo(const QString& tabela) {
    Connect();
    const QString want = tabela + QStringLiteral(".ADT");
    QDir dir(ConnectionPath());
    const QFileInfo exact(dir.filePath(want));
    if (exact.isFile())
        return exact.filePath();
    QString pasta;
    for (const QFileInfo& fi :
         dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
        if (fi.fileName().compare(want, Qt::CaseInsensitive) != 0)
            continue;
        if (!fi.isDir())
            return fi.filePath();
        pasta = fi.filePath();
    }
    if (!pasta.isEmpty())
        throw ErroBanco(
            QStringLiteral("a tabela local '%1' não pode ser aberta: %2 é uma pasta, não um arquivo de tabela")
                .arg(tabela, pasta));
    throw ErroBanco(QStringLiteral("a tabela local '%1' não foi encontrada: não há arquivo %2 em %3")
                        .arg(tabela, want, ConnectionPath()));
}

sqlite3* ConexaoLocal::banco(const QString& tabela) {
    const QString key = tabela.toLower();
    auto it = dbs_.find(key);
    if (it != dbs_.end())
        return it->second.get();
    const QString path = arquivo(tabela);
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(QFile::encodeName(path).constData(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    SqliteDb db(raw);
    if (rc != SQLITE_OK)
        throw ErroBanco(QStringLiteral("a tabela local '%1' (%2) não pode ser aberta: %3")
                            .arg(tabela, path, QString::fromUtf8(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc))));
    // The point-of-sale software writes these files at the same time.
    sqlite3_busy_timeout(raw, busyTimeoutMs);
    sqlite3_extended_result_codes(raw, 1);
    // Switching a file out of rollback journaling needs it to itself; SQLite gives up at once
    // (no busy handler) while the point-of-sale holds a write open, so wait that out here.
    QElapsedTimer espera;
    espera.start();
    for (;;) {
        char* err = nullptr;
        const int rc = sqlite3_exec(raw, "PRAGMA journal_mode=WAL", nullptr, nullptr, &err);
        const QString msg = QString::fromUtf8(err ? err : "erro desconhecido");
        sqlite3_free(err);
        if (rc == SQLITE_OK)
            break;
        if ((rc & 0xff) != SQLITE_BUSY && (rc & 0xff) != SQLITE_LOCKED)
            throw ErroBanco(QStringLiteral("a tabela local '%1' (%2) não é um arquivo de tabela utilizável: %3")
                                .arg(tabela, path, msg));
        if (espera.elapsed() >= busyTimeoutMs)
            throw ErroBanco(QStringLiteral("a tabela local '%1' (%2) ficou travada por outro programa por %3 s: %4")
                                .arg(tabela, path)
                                .arg(busyTimeoutMs / 1000)
                                .arg(msg));
        sqlite3_sleep(20);
    }
    return dbs_.emplace(key, std::move(db)).first->second.get();
}

void ConexaoLocal::executa(const QString& tabela, const char* sql) {
    sqlite3* db = banco(tabela);
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        const QString msg = QString::fromUtf8(err ? err : sqlite3_errmsg(db));
        sqlite3_free(err);
        throw ErroBanco(QStringLiteral("tabela local '%1': %2 (comando: %3)").arg(tabela, msg, QLatin1String(sql)));
    }
}

TransacaoLocal::TransacaoLocal(ConexaoLocal& c, QString tabela) : c_(c), tabela_(std::move(tabela)) {
    c_.executa(tabela_, "BEGIN IMMEDIATE");
}

TransacaoLocal::~TransacaoLocal() {
    if (aberta_) {
        try {
            c_.executa(tabela_, "ROLLBACK");
        } catch (...) {
        }
    }
}

void TransacaoLocal::commit() {
    c_.executa(tabela_, "COMMIT");
    aberta_ = false;
}

// ---- ConjuntoLocal ----------------------------------------------------------------------------

QString ConjuntoLocal::erro(const QString& what) const {
    return QStringLiteral("%1 (tabela local %2): %3").arg(Name(), tabela_, what);
}

static Valor valorDaColuna(sqlite3_stmt* st, int c) {
    switch (sqlite3_column_type(st, c)) {
    case SQLITE_NULL:
        return {};
    case SQLITE_INTEGER:
        return valores::deInteiro(sqlite3_column_int64(st, c));
    case SQLITE_FLOAT:
        return valores::deReal(sqlite3_column_double(st, c));
    default: {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
        const int n = sqlite3_column_bytes(st, c);
        return p ? QByteArray(p, n) : QByteArray("");
    }
    }
}

void ConjuntoLocal::lerTudo(sqlite3_stmt* st, bool comRowid) {
    sqlite3* db = sqlite3_db_handle(st);
    const int nc = sqlite3_column_count(st);
    const int first = comRowid ? 1 : 0;
    if (cols_.empty()) {
        for (int c = first; c < nc; ++c) {
            const char* decl = sqlite3_column_decltype(st, c);
            cols_.push_back({QByteArray(sqlite3_column_name(st, c)), kindDaDeclaracao(decl ? decl : "")});
        }
    }
    for (;;) {
        const int rc = sqlite3_step(st);
        if (rc == SQLITE_DONE)
            break;
        if (rc != SQLITE_ROW)
            throw ErroBanco(erro(QString::fromUtf8(sqlite3_errmsg(db))));
        Linha l;
        l.v.reserve(size_t(nc - first));
        if (comRowid)
            l.id = sqlite3_column_int64(st, 0);
        for (int c = first; c < nc; ++c)
            l.v.push_back(valorDaColuna(st, c));
        rows_.push_back(std::move(l));
    }
}

void ConjuntoLocal::lerColunasDaTabela() {
    sqlite3* db = conn_->banco(tabela_);
    sqlite3_stmt* raw = nullptr;
    const QByteArray sql = "PRAGMA table_info(" + identificador(tabela_.toUtf8()) + ")";
    if (sqlite3_prepare_v2(db, sql.constData(), -1, &raw, nullptr) != SQLITE_OK)
        throw ErroBanco(erro(QString::fromUtf8(sqlite3_errmsg(db))));
    SqliteStmt st(raw);
    cols_.clear();
    while (sqlite3_step(raw) == SQLITE_ROW) {
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(raw, 1));
        const auto* decl = reinterpret_cast<const char*>(sqlite3_column_text(raw, 2));
        cols_.push_back({QByteArray(name), kindDaDeclaracao(decl ? decl : "")});
    }
    if (cols_.empty())
        throw ErroBanco(QStringLiteral("tabela local '%1': o arquivo %2 não contém tabela com esse nome")
                            .arg(tabela_, conn_->arquivo(tabela_)));
}

static void ligaValor(sqlite3_stmt* st, int idx, TipoDeValor k, const Valor& v) {
    if (v.isNull()) {
        sqlite3_bind_null(st, idx);
        return;
    }
    switch (k) {
    case TipoDeValor::Integer:
        sqlite3_bind_int64(st, idx, valores::paraInteiro(v).value_or(0));
        return;
    case TipoDeValor::Numeric:
        sqlite3_bind_double(st, idx, valores::paraReal(v).value_or(0));
        return;
    case TipoDeValor::Boolean:
        sqlite3_bind_int(st, idx, valores::paraBooleano(v).value_or(false) ? 1 : 0);
        return;
    default:
        sqlite3_bind_text(st, idx, v.constData(), int(v.size()), SQLITE_TRANSIENT);
    }
}

static SqliteStmt compilaSql(sqlite3* db, const QByteArray& sql, const QString& ctx) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.constData(), int(sql.size()), &raw, nullptr) != SQLITE_OK)
        throw ErroBanco(QStringLiteral("%1: %2 (comando: %3)")
                            .arg(ctx, QString::fromUtf8(sqlite3_errmsg(db)), QString::fromUtf8(sql).simplified()));
    return SqliteStmt(raw);
}

static void executaAteOFim(sqlite3_stmt* st, const QString& ctx) {
    const int rc = sqlite3_step(st);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw ErroBanco(QStringLiteral("%1: %2").arg(ctx, QString::fromUtf8(sqlite3_errmsg(sqlite3_db_handle(st)))));
}

ConjuntoDeDados::Linha ConjuntoLocal::releLinha(qint64 rowid) {
    sqlite3* db = conn_->banco(tabela_);
    auto st = compilaSql(db, "SELECT rowid, * FROM " + identificador(tabela_.toUtf8()) + " WHERE rowid = ?1", erro({}));
    sqlite3_bind_int64(st.get(), 1, rowid);
    std::vector<Linha> keep;
    keep.swap(rows_);
    const auto colsBefore = cols_;
    lerTudo(st.get(), true);
    cols_ = colsBefore;
    Linha out = rows_.empty() ? Linha{} : rows_.front();
    rows_.swap(keep);
    return out;
}

ConjuntoDeDados::Linha ConjuntoLocal::doInsert(const std::vector<int>& cols, const Linha& values) {
    if (tabela_.isEmpty())
        throw ErroBanco(
            QStringLiteral("%1: não é possível incluir linhas: o resultado não é de uma só tabela").arg(Name()));
    sqlite3* db = conn_->banco(tabela_);
    QByteArray sql = "INSERT INTO " + identificador(tabela_.toUtf8());
    if (cols.empty()) {
        sql += " DEFAULT VALUES";
    } else {
        QByteArray names, marks;
        int i = 0;
        for (int c : cols) {
            if (i)
                names += ", ", marks += ", ";
            names += identificador(cols_[size_t(c)].nome);
            marks += interrogacao(i++);
        }
        sql += " (" + names + ") VALUES (" + marks + ")";
    }
    auto st = compilaSql(db, sql, erro({}));
    int i = 1;
    for (int c : cols)
        ligaValor(st.get(), i++, cols_[size_t(c)].kind, values.v[size_t(c)]);
    executaAteOFim(st.get(), erro(QStringLiteral("não foi possível incluir a linha")));
    return releLinha(sqlite3_last_insert_rowid(db));
}

ConjuntoDeDados::Linha ConjuntoLocal::doUpdate(const Linha& original, const std::vector<int>& cols,
                                               const Linha& values) {
    if (tabela_.isEmpty() || !temRowid_)
        throw ErroBanco(
            QStringLiteral("%1: não é possível alterar linhas: o resultado não é de uma só tabela").arg(Name()));
    sqlite3* db = conn_->banco(tabela_);
    QByteArray sets;
    int i = 0;
    for (int c : cols) {
        if (i)
            sets += ", ";
        sets += identificador(cols_[size_t(c)].nome) + " = " + interrogacao(i++);
    }
    auto st = compilaSql(
        db, "UPDATE " + identificador(tabela_.toUtf8()) + " SET " + sets + " WHERE rowid = " + interrogacao(i),
        erro({}));
    i = 1;
    for (int c : cols)
        ligaValor(st.get(), i++, cols_[size_t(c)].kind, values.v[size_t(c)]);
    sqlite3_bind_int64(st.get(), i, original.id);
    executaAteOFim(st.get(), erro(QStringLiteral("não foi possível alterar a linha")));
    if (sqlite3_changes(db) != 1)
        throw ErroBanco(erro(QStringLiteral("a linha a alterar não existe mais")));
    return releLinha(original.id);
}

void ConjuntoLocal::doDelete(const Linha& row) {
    if (tabela_.isEmpty() || !temRowid_)
        throw ErroBanco(
            QStringLiteral("%1: não é possível excluir linhas: o resultado não é de uma só tabela").arg(Name()));
    sqlite3* db = conn_->banco(tabela_);
    auto st = compilaSql(db, "DELETE FROM " + identificador(tabela_.toUtf8()) + " WHERE rowid = ?1", erro({}));
    sqlite3_bind_int64(st.get(), 1, row.id);
    executaAteOFim(st.get(), erro(QStringLiteral("não foi possível excluir a linha")));
    if (sqlite3_changes(db) != 1)
        throw ErroBanco(erro(QStringLiteral("a linha a excluir não existe mais")));
}

// ---- TabelaLocal ------------------------------------------------------------------------------

void TabelaLocal::doOpen() {
    tabela_ = tableName_;
    temRowid_ = true;
    lerColunasDaTabela(); // fails here, naming the table, when its file is missing
    described_ = true;
}

void TabelaLocal::doDescribe() {
    lerColunasDaTabela();
}

void TabelaLocal::doFetch() {
    sqlite3* db = conn_->banco(tabela_);
    auto st = compilaSql(db, "SELECT rowid, * FROM " + identificador(tabela_.toUtf8()) + " ORDER BY rowid", erro({}));
    cols_.clear();
    lerTudo(st.get(), true);
}

void TabelaLocal::percorre(const QStringList& colunas, const std::function<void(const std::vector<Valor>&)>& linha) {
    sqlite3* db = conn_->banco(tabela_);
    QByteArray lista;
    for (const QString& c : colunas)
        lista += (lista.isEmpty() ? "" : ", ") + identificador(cols_[size_t(colIndex(c))].nome);
    auto st =
        compilaSql(db, "SELECT " + lista + " FROM " + identificador(tabela_.toUtf8()) + " ORDER BY rowid", erro({}));
    std::vector<Valor> valores(size_t(colunas.size()));
    for (;;) {
        const int rc = sqlite3_step(st.get());
        if (rc == SQLITE_DONE)
            return;
        if (rc != SQLITE_ROW)
            throw ErroBanco(erro(QString::fromUtf8(sqlite3_errmsg(db))));
        for (int c = 0; c < int(valores.size()); ++c)
            valores[size_t(c)] = valorDaColuna(st.get(), c);
        linha(valores);
    }
}

void TabelaLocal::doFetchWhere(const std::vector<int>& cols, const std::vector<Valor>& vals) {
    sqlite3* db = conn_->banco(tabela_);
    QByteArray where;
    for (size_t i = 0; i < cols.size(); ++i) {
        if (i)
            where += " AND ";
        where += identificador(cols_[size_t(cols[i])].nome) + " = " + interrogacao(int(i));
    }
    auto st = compilaSql(
        db, "SELECT rowid, * FROM " + identificador(tabela_.toUtf8()) + " WHERE " + where + " ORDER BY rowid",
        erro({}));
    for (size_t i = 0; i < cols.size(); ++i) {
        // Compare as text so that the match is exact, as it is on a fetched table.
        const TipoDeValor k = cols_[size_t(cols[i])].kind;
        ligaValor(st.get(), int(i) + 1, k == TipoDeValor::Boolean ? TipoDeValor::Boolean : TipoDeValor::Text, vals[i]);
    }
    lerTudo(st.get(), true);
}

// ---- ConsultaLocal ------------------------------------------------------------------------------

QByteArray ConsultaLocal::marcador(int i) {
    return interrogacao(i);
}

void ConsultaLocal::prepara() {
    cmd_.prepara();
    if (cmd_.SQL().Generation() == tabelaGen_)
        return;
    const QStringList tabelas = tabelasDoTexto(cmd_.SQL().Text());
    if (tabelas.size() > 1)
        throw ErroBanco(QStringLiteral("%1: um comando local pode citar uma só tabela, este cita %2")
                            .arg(Name(), tabelas.join(QStringLiteral(", "))));
    tabelaDoTexto_ = tabelas.value(0);
    tabelaGen_ = cmd_.SQL().Generation();
}

SqliteStmt ConsultaLocal::compila(const QByteArray& sql, sqlite3* db) {
    return compilaSql(db, sql, Name());
}

void ConsultaLocal::liga(sqlite3_stmt* st) {
    const auto& params = cmd_.params();
    for (size_t i = 0; i < params.size(); ++i) {
        const ParametroDoComando& p = params[i];
        const int idx = int(i) + 1;
        switch (p.kind) {
        case TipoDeParametro::Unset:
            throw ErroBanco(QStringLiteral("%1: o parâmetro :Par%2 não foi definido").arg(Name()).arg(i));
        case TipoDeParametro::Integer:
            sqlite3_bind_int64(st, idx, valores::paraInteiro(p.value).value_or(0));
            break;
        case TipoDeParametro::Float:
            sqlite3_bind_double(st, idx, valores::paraReal(p.value).value_or(0));
            break;
        case TipoDeParametro::Boolean:
            sqlite3_bind_int(st, idx, valores::paraBooleano(p.value).value_or(false) ? 1 : 0);
            break;
        default:
            sqlite3_bind_text(st, idx, p.value.constData(), int(p.value.size()), SQLITE_TRANSIENT);
        }
    }
}

void ConsultaLocal::doOpen() {
    prepara();
    if (tabelaDoTexto_.isEmpty())
        throw ErroBanco(QStringLiteral("%1: o comando não cita nenhuma tabela local").arg(Name()));
    tabela_ = tabelaDoTexto_;
    sqlite3* db = conn_->banco(tabela_);
    // "SELECT * FROM <table>" results can be written back: carry each row's id along.
    static const QRegularExpression selectStar(QStringLiteral(R"(^\s*SELECT\s+\*\s)"),
                                               QRegularExpression::CaseInsensitiveOption);
    QByteArray sql = cmd_.texto();
    const auto m = selectStar.match(QString::fromUtf8(sql));
    temRowid_ = m.hasMatch();
    if (temRowid_)
        sql = "SELECT rowid AS " + QByteArray(kRowid) + ", * " + sql.mid(m.capturedLength());
    else
        tabela_.clear();
    auto st = compila(sql, db);
    liga(st.get());
    lerTudo(st.get(), temRowid_);
    fetched_ = described_ = true;
    if (temRowid_)
        tabela_ = tabelaDoTexto_;
}

qint64 ConsultaLocal::ExecSQL() {
    Close();
    prepara();
    if (tabelaDoTexto_.isEmpty())
        throw ErroBanco(QStringLiteral("%1: o comando não cita nenhuma tabela local").arg(Name()));
    sqlite3* db = conn_->banco(tabelaDoTexto_);
    auto st = compila(cmd_.texto(), db);
    liga(st.get());
    executaAteOFim(st.get(), QStringLiteral("%1 (tabela local %2)").arg(Name(), tabelaDoTexto_));
    return sqlite3_changes(db);
}

} // namespace rp
