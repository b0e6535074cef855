#include "Nuvem.h"

#include <QLoggingCategory>

#include <algorithm>
#include <list>

#include <poll.h>

namespace rp {

Q_LOGGING_CATEGORY(lcNuvem, "reposicao.cloud")

static QByteArray dollar(int i) {
    return "$" + QByteArray::number(i + 1);
}

Kind kindDoTipo(Oid type) {
    switch (type) {
    case 16:
        return Kind::Boolean;
    case 20:
    case 21:
    case 23:
        return Kind::Integer;
    case 700:
    case 701:
    case 1700:
        return Kind::Numeric;
    case 1082:
        return Kind::Date;
    case 1083:
        return Kind::Time;
    case 1114:
    case 1184:
        return Kind::Timestamp;
    case 25:
    case 1042:
    case 1043:
    case 19:
        return Kind::Text;
    default:
        return Kind::Other;
    }
}

// ---- TZConnection ---------------------------------------------------------------------------

TZConnection::~TZConnection() {
    Disconnect();
}

void TZConnection::SetParams(const ConfigNuvem& cfg, std::function<QString()> senha) {
    cfg_ = cfg;
    senha_ = std::move(senha);
}

QString TZConnection::describe() const {
    return QStringLiteral("%1@%2%3/%4")
        .arg(cfg_.userName, cfg_.server, cfg_.port ? QStringLiteral(":%1").arg(cfg_.port) : QString(), cfg_.database);
}

bool TZConnection::Connected() const {
    return conn_ && PQstatus(conn_) == CONNECTION_OK;
}

void TZConnection::SetConnected(bool on) {
    if (on)
        Connect();
    else
        Disconnect();
}

void TZConnection::Disconnect() {
    // An open transaction stays marked: its statements are gone with the connection, and
    // the next statement must fail rather than go on outside it.
    if (conn_)
        PQfinish(conn_);
    conn_ = nullptr;
}

void TZConnection::Connect() {
    if (Connected())
        return;
    Disconnect();
    if (cfg_.server.isEmpty())
        throw DbError(QStringLiteral("the cloud database server is not set: set Cloud/Server in the settings file"));
    const QString senha = senha_ ? senha_() : QString();
    const QByteArray host = cfg_.server.toUtf8(), port = cfg_.port ? QByteArray::number(cfg_.port) : QByteArray(),
                     db = cfg_.database.toUtf8(), user = cfg_.userName.toUtf8(), pass = senha.toUtf8(),
                     ssl = cfg_.sslMode.toUtf8(), timeout = QByteArray::number(cfg_.connectTimeout);
    std::vector<const char*> keys, vals;
    std::list<QByteArray> guarda; // keeps every value alive until the connection is made
    auto add = [&](const char* k, const QByteArray& v) {
        if (!v.isEmpty()) {
            keys.push_back(k);
            vals.push_back(guarda.emplace_back(v).constData());
        }
    };
    add("host", host);
    add("port", port);
    add("dbname", db);
    add("user", user);
    add("password", pass);
    add("sslmode", ssl);
    add("sslrootcert", cfg_.sslRootCert.toUtf8());
    add("connect_timeout", timeout);
    // A peer that vanishes without closing the connection is noticed within about a minute.
    add("keepalives", "1");
    add("keepalives_idle", "30");
    add("keepalives_interval", "10");
    add("keepalives_count", "3");
    add("tcp_user_timeout", "60000");
    add("options", "-c DateStyle=ISO,YMD");
    add("client_encoding", "UTF8");
    add("application_name", "reposicao");
    keys.push_back(nullptr);
    vals.push_back(nullptr);
    conn_ = PQconnectdbParams(keys.data(), vals.data(), 0);
    if (PQstatus(conn_) != CONNECTION_OK) {
        const QString msg = QString::fromUtf8(PQerrorMessage(conn_)).trimmed();
        Disconnect();
        throw ConnectionLost(QStringLiteral("cannot connect to the cloud database %1: %2").arg(describe(), msg));
    }
    if (!PQsslInUse(conn_))
        qCWarning(lcNuvem).noquote() << "the connection to the cloud database" << describe()
                                     << "is not encrypted (setting Cloud/SSLMode)";
    ++geracao_;
    statements_ = 0;
    EsqueceCatalogo();
}

void TZConnection::EsqueceCatalogo() {
    descricoes_.clear();
    tabelas_.clear();
    nomes_.clear();
}

void TZConnection::garanteConexao() {
    if (inTx_ && (!conn_ || geracao_ != txGeracao_))
        throw ConnectionLost(QStringLiteral("the connection to the cloud database %1 was lost during a "
                                            "transaction; the transaction was rolled back")
                                 .arg(describe()));
    if (conn_ && PQstatus(conn_) == CONNECTION_OK) {
        // Read whatever the server sent while we were idle: a closed connection shows here,
        // before anything is sent, so the statement can safely go out on a new one.
        for (int i = 0; i < 8 && PQstatus(conn_) == CONNECTION_OK; ++i) {
            pollfd p{PQsocket(conn_), POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0 || !PQconsumeInput(conn_))
                break;
        }
        if (PQstatus(conn_) == CONNECTION_OK && PQconsumeInput(conn_))
            return;
    }
    if (inTx_) {
        Disconnect();
        throw ConnectionLost(QStringLiteral("the connection to the cloud database %1 was lost during a "
                                            "transaction; the transaction was rolled back")
                                 .arg(describe()));
    }
    if (conn_)
        qCInfo(lcNuvem) << "cloud connection lost; reconnecting";
    Connect();
}

void TZConnection::falha(PGresult* r, const QByteArray& sql) {
    const QString msg = QString::fromUtf8(r ? PQresultErrorMessage(r) : PQerrorMessage(conn_)).trimmed();
    const QByteArray state = r ? QByteArray(PQresultErrorField(r, PG_DIAG_SQLSTATE)) : QByteArray();
    EsqueceCatalogo();
    throw DbError(QStringLiteral("cloud database: %1 (statement: %2)").arg(msg, QString::fromUtf8(sql).simplified()),
                  state);
}

PgResult TZConnection::exec(const QByteArray& sql, const std::vector<Valor>& params, bool escrita) {
    garanteConexao();
    std::vector<const char*> vals;
    vals.reserve(params.size());
    for (const auto& p : params)
        vals.push_back(p.isNull() ? nullptr : p.constData());
    ++statements_;
    PgResult r(PQexecParams(conn_, sql.constData(), int(vals.size()), nullptr, vals.data(), nullptr, nullptr, 0));
    const auto st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK)
        return r;
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
        const QString msg = QString::fromUtf8(conn_ ? PQerrorMessage(conn_) : "").trimmed();
        const bool wasTx = inTx_;
        Disconnect();
        if (escrita)
            throw OutcomeUnknown(
                QStringLiteral("the connection to the cloud database %1 was lost before the "
                               "answer to a write came; it was not sent again%2: %3")
                    .arg(describe(), wasTx ? QStringLiteral(" (its transaction was not committed)") : QString(), msg));
        throw ConnectionLost(
            QStringLiteral("the connection to the cloud database %1 was lost: %2").arg(describe(), msg));
    }
    falha(r.get(), sql);
}

const PGresult* TZConnection::describePrepared(const QByteArray& sql) {
    garanteConexao(); // may reconnect, which drops what was kept
    if (const auto it = descricoes_.find(sql); it != descricoes_.end())
        return it->second.get();
    ++statements_;
    PgResult p(PQprepare(conn_, "", sql.constData(), 0, nullptr));
    if (!p || PQresultStatus(p.get()) != PGRES_COMMAND_OK)
        falha(p.get(), sql);
    ++statements_;
    PgResult d(PQdescribePrepared(conn_, ""));
    if (!d || PQresultStatus(d.get()) != PGRES_COMMAND_OK)
        falha(d.get(), sql);
    if (descricoes_.size() >= 64) // statements are a fixed set; this only bounds a surprise
        descricoes_.clear();
    return (descricoes_[sql] = std::move(d)).get();
}

qint64 TZConnection::copyIn(const QByteArray& sql, const QByteArray& dados) {
    garanteConexao();
    ++statements_;
    auto perdida = [&] {
        const QString msg = QString::fromUtf8(conn_ ? PQerrorMessage(conn_) : "").trimmed();
        const bool wasTx = inTx_;
        Disconnect();
        return OutcomeUnknown(
            QStringLiteral("the connection to the cloud database %1 was lost before the "
                           "answer to a copy came; it was not sent again%2: %3")
                .arg(describe(), wasTx ? QStringLiteral(" (its transaction was not committed)") : QString(), msg));
    };
    PgResult r(PQexec(conn_, sql.constData()));
    if (!r || PQresultStatus(r.get()) != PGRES_COPY_IN) {
        if (PQstatus(conn_) != CONNECTION_OK)
            throw perdida();
        falha(r.get(), sql);
    }
    constexpr qsizetype passo = 1 << 20;
    for (qsizetype i = 0; i < dados.size(); i += passo)
        if (PQputCopyData(conn_, dados.constData() + i, int(std::min(passo, dados.size() - i))) != 1)
            throw perdida();
    if (PQputCopyEnd(conn_, nullptr) != 1)
        throw perdida();
    PgResult fim(PQgetResult(conn_));
    while (PGresult* resto = PQgetResult(conn_))
        PQclear(resto);
    if (fim && PQresultStatus(fim.get()) == PGRES_COMMAND_OK)
        return QByteArray(PQcmdTuples(fim.get())).toLongLong();
    if (PQstatus(conn_) != CONNECTION_OK)
        throw perdida();
    falha(fim.get(), sql);
}

void TZConnection::StartTransaction() {
    if (inTx_)
        throw DbError(QStringLiteral("a cloud transaction is already open"));
    exec("BEGIN", {}, false);
    inTx_ = true;
    txGeracao_ = geracao_;
}

void TZConnection::Commit() {
    if (!inTx_)
        throw DbError(QStringLiteral("no cloud transaction to commit"));
    PgResult r;
    try {
        r = exec("COMMIT", {}, true);
    } catch (...) {
        inTx_ = false;
        throw;
    }
    inTx_ = false;
    // COMMIT of a failed transaction answers ROLLBACK.
    if (QByteArray(PQcmdStatus(r.get())) == "ROLLBACK")
        throw DbError(QStringLiteral("the cloud transaction failed and was rolled back"));
}

void TZConnection::Rollback() {
    if (!inTx_)
        return;
    inTx_ = false;
    if (!Connected())
        return;
    PgResult r(PQexec(conn_, "ROLLBACK"));
    ++statements_;
}

Oid TZConnection::carregaTabela(const QByteArray& sql, const Valor& arg, Oid oid) {
    PgResult r = exec(sql, {arg}, false);
    if (PQntuples(r.get()) != 1 || PQgetisnull(r.get(), 0, 0))
        throw DbError(QStringLiteral("cloud table '%1' does not exist").arg(QString::fromUtf8(arg)));
    const Oid found = oid ? oid : Oid(QByteArray(PQgetvalue(r.get(), 0, 0)).toUInt());
    TabelaInfo info;
    info.nome = PQgetvalue(r.get(), 0, 1);
    const QByteArray keys = PQgetvalue(r.get(), 0, 2);
    for (const auto& k : keys.split(','))
        if (!k.isEmpty())
            info.chave.push_back(k);
    tabelas_[found] = std::move(info);
    return found;
}

static const char* kTabelaSql = "SELECT c.oid, quote_ident(n.nspname) || '.' || quote_ident(c.relname), "
                                "coalesce((SELECT string_agg(a.attname, ',' ORDER BY k.ord) FROM pg_index i "
                                "CROSS JOIN LATERAL unnest(i.indkey::int2[]) WITH ORDINALITY AS k(attnum, ord) "
                                "JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = k.attnum "
                                "WHERE i.indrelid = c.oid AND i.indisprimary), '') "
                                "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.oid = ";

const TabelaInfo& TZConnection::tabela(Oid oid) {
    auto it = tabelas_.find(oid);
    if (it != tabelas_.end())
        return it->second;
    return tabelas_[carregaTabela(QByteArray(kTabelaSql) + "$1::oid", QByteArray::number(oid), oid)];
}

const TabelaInfo& TZConnection::tabela(const QString& nome) {
    auto it = nomes_.find(nome);
    if (it != nomes_.end())
        return tabela(it->second);
    // Name and key in one exchange.
    const Oid oid = carregaTabela(QByteArray(kTabelaSql) + "to_regclass($1)", nome.toUtf8(), 0);
    nomes_[nome] = oid;
    return tabelas_[oid];
}

// ---- TZQuery --------------------------------------------------------------------------------

void TZQuery::prepara() {
    if (sql_.Generation() == preparedGen_ && !parsed_.sql.isEmpty())
        return;
    preparedGen_ = sql_.Generation();
    parsed_ = parseParams(sql_.Text(), &dollar);
    params_.assign(size_t(parsed_.placeholders), TParam{});
}

TParam& TZQuery::Param(int i) {
    prepara();
    if (i < 0 || i >= int(params_.size()))
        throw DbError(QStringLiteral("%1: the statement has no parameter :Par%2").arg(Name()).arg(i));
    return params_[size_t(i)];
}

int TZQuery::ParamCount() {
    prepara();
    return int(params_.size());
}

std::vector<Valor> TZQuery::valoresParams() {
    prepara();
    std::vector<Valor> out;
    for (size_t i = 0; i < params_.size(); ++i) {
        if (params_[i].kind == ParamKind::Unset)
            throw DbError(QStringLiteral("%1: parameter :Par%2 was not set").arg(Name()).arg(i));
        out.push_back(params_[i].value);
    }
    return out;
}

void TZQuery::doOpen() {
    if (sql_.IsEmpty())
        throw DbError(QStringLiteral("%1: no statement to open").arg(Name()));
    valoresParams(); // every parameter must be set before the statement may run
}

qint64 TZQuery::ExecSQL() {
    Close();
    if (sql_.IsEmpty())
        throw DbError(QStringLiteral("%1: no statement to execute").arg(Name()));
    auto vals = valoresParams();
    PgResult r = conn_->exec(parsed_.sql, vals, true);
    return QByteArray(PQcmdTuples(r.get())).toLongLong();
}

void TZQuery::lerResultado(const PGresult* r) {
    const int nf = PQnfields(r);
    cols_.clear();
    colTables_.clear();
    for (int c = 0; c < nf; ++c) {
        cols_.push_back({QByteArray(PQfname(r, c)), kindDoTipo(PQftype(r, c))});
        colTables_.push_back(PQftable(r, c));
    }
}

TDataSet::Linha TZQuery::linhaDe(PGresult* r, int row) const {
    Linha l;
    l.v.assign(cols_.size(), Valor());
    const int nf = PQnfields(r);
    for (int c = 0; c < nf; ++c) {
        const QByteArray nome(PQfname(r, c));
        for (size_t k = 0; k < cols_.size(); ++k) {
            if (cols_[k].nome == nome) {
                if (!PQgetisnull(r, row, c))
                    l.v[k] = QByteArray(PQgetvalue(r, row, c), PQgetlength(r, row, c));
                break;
            }
        }
    }
    return l;
}

void TZQuery::doFetch() {
    auto vals = valoresParams();
    PgResult r = conn_->exec(parsed_.sql, vals, false);
    lerResultado(r.get());
    const int n = PQntuples(r.get());
    rows_.reserve(size_t(n));
    const int nf = PQnfields(r.get());
    for (int i = 0; i < n; ++i) {
        Linha l;
        l.v.resize(size_t(nf));
        for (int c = 0; c < nf; ++c)
            if (!PQgetisnull(r.get(), i, c))
                l.v[size_t(c)] = QByteArray(PQgetvalue(r.get(), i, c), PQgetlength(r.get(), i, c));
        rows_.push_back(std::move(l));
    }
}

void TZQuery::doDescribe() {
    lerResultado(conn_->describePrepared(parsed_.sql));
}

TabelaInfo TZQuery::tabelaDoResultado() {
    if (!tabelaFixa_.isEmpty())
        return conn_->tabela(QString::fromUtf8(tabelaFixa_));
    Oid oid = 0;
    for (Oid t : colTables_) {
        if (t == 0 || (oid && t != oid))
            throw DbError(
                QStringLiteral("%1: rows cannot be written: the result is not the columns of one table").arg(Name()));
        oid = t;
    }
    if (!oid)
        throw DbError(QStringLiteral("%1: rows cannot be written: the result has no table").arg(Name()));
    return conn_->tabela(oid);
}

TDataSet::Linha TZQuery::doInsert(const std::vector<int>& cols, const Linha& values) {
    const TabelaInfo t = tabelaDoResultado();
    QByteArray sql = "INSERT INTO " + t.nome;
    std::vector<Valor> params;
    if (cols.empty()) {
        sql += " DEFAULT VALUES";
    } else {
        QByteArray names, marks;
        for (int c : cols) {
            if (!names.isEmpty())
                names += ", ", marks += ", ";
            names += valores::identificador(cols_[size_t(c)].nome);
            marks += dollar(int(params.size()));
            params.push_back(values.v[size_t(c)]);
        }
        sql += " (" + names + ") VALUES (" + marks + ")";
    }
    sql += " RETURNING *";
    PgResult r = conn_->exec(sql, params, true);
    return linhaDe(r.get(), 0);
}

TDataSet::Linha TZQuery::doUpdate(const Linha& original, const std::vector<int>& cols, const Linha& values) {
    const TabelaInfo t = tabelaDoResultado();
    if (t.chave.empty())
        throw DbError(QStringLiteral("%1: rows of %2 cannot be changed: the table has no primary key")
                          .arg(Name(), QString::fromUtf8(t.nome)));
    QByteArray sets;
    std::vector<Valor> params;
    for (int c : cols) {
        if (!sets.isEmpty())
            sets += ", ";
        sets += valores::identificador(cols_[size_t(c)].nome) + " = " + dollar(int(params.size()));
        params.push_back(values.v[size_t(c)]);
    }
    QByteArray where;
    for (const auto& k : t.chave) {
        const int c = colIndex(QString::fromUtf8(k), false);
        if (c < 0 || original.v[size_t(c)].isNull())
            throw DbError(QStringLiteral("%1: rows of %2 cannot be changed: the result lacks key column '%3'")
                              .arg(Name(), QString::fromUtf8(t.nome), QString::fromUtf8(k)));
        if (!where.isEmpty())
            where += " AND ";
        where += valores::identificador(k) + " = " + dollar(int(params.size()));
        params.push_back(original.v[size_t(c)]);
    }
    PgResult r = conn_->exec("UPDATE " + t.nome + " SET " + sets + " WHERE " + where + " RETURNING *", params, true);
    if (PQntuples(r.get()) != 1)
        throw DbError(
            QStringLiteral("%1: the row to change in %2 is no longer there").arg(Name(), QString::fromUtf8(t.nome)));
    return linhaDe(r.get(), 0);
}

void TZQuery::doDelete(const Linha& row) {
    const TabelaInfo t = tabelaDoResultado();
    if (t.chave.empty())
        throw DbError(QStringLiteral("%1: rows of %2 cannot be deleted: the table has no primary key")
                          .arg(Name(), QString::fromUtf8(t.nome)));
    QByteArray where;
    std::vector<Valor> params;
    for (const auto& k : t.chave) {
        const int c = colIndex(QString::fromUtf8(k), false);
        if (c < 0 || row.v[size_t(c)].isNull())
            throw DbError(QStringLiteral("%1: rows of %2 cannot be deleted: the result lacks key column '%3'")
                              .arg(Name(), QString::fromUtf8(t.nome), QString::fromUtf8(k)));
        if (!where.isEmpty())
            where += " AND ";
        where += valores::identificador(k) + " = " + dollar(int(params.size()));
        params.push_back(row.v[size_t(c)]);
    }
    PgResult r = conn_->exec("DELETE FROM " + t.nome + " WHERE " + where, params, true);
    if (QByteArray(PQcmdTuples(r.get())).toLongLong() != 1)
        throw DbError(
            QStringLiteral("%1: the row to delete from %2 is no longer there").arg(Name(), QString::fromUtf8(t.nome)));
}

// ---- TZTable --------------------------------------------------------------------------------

void TZTable::SetTableName(const QString& t) {
    if (Active())
        throw DbError(QStringLiteral("%1: the table can only be changed while it is closed").arg(Name()));
    tableName_ = t;
}

void TZTable::doOpen() {
    if (tableName_.isEmpty())
        throw DbError(QStringLiteral("%1: no table name").arg(Name()));
    tabelaFixa_ = tableName_.toUtf8();
    sql_.Clear();
    sql_.Add(QStringLiteral("SELECT * FROM ") + QString::fromUtf8(valores::identificador(tabelaFixa_)));
    prepara();
}

void TZTable::doFetchWhere(const std::vector<int>& cols, const std::vector<Valor>& vals) {
    QByteArray sql = "SELECT * FROM " + valores::identificador(tabelaFixa_) + " WHERE ";
    for (size_t i = 0; i < cols.size(); ++i) {
        if (i)
            sql += " AND ";
        sql += valores::identificador(cols_[size_t(cols[i])].nome) + " = " + dollar(int(i));
    }
    PgResult r = conn_->exec(sql, vals, false);
    lerResultado(r.get());
    const int n = PQntuples(r.get());
    for (int i = 0; i < n; ++i)
        rows_.push_back(linhaDe(r.get(), i));
}

} // namespace rp
