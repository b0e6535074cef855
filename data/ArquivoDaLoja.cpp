#include "ArquivoDaLoja.h"

#include "Sql.h"

#include <QFileInfo>
#include <QUrl>

namespace rp {

namespace {

// A file that no one holds in WAL mode has all its rows in itself and is read as it stands
// (immutable): an ordinary read-only open would create the -wal and -shm files beside it and
// leave them. A file in use is read through the files its user keeps there.
sqlite::Banco abreSomenteLeitura(const QString& arquivo, QString* falha) {
    const bool emUso =
        QFileInfo::exists(arquivo + QStringLiteral("-wal")) || QFileInfo::exists(arquivo + QStringLiteral("-journal"));
    QByteArray uri = "file:" + QUrl::toPercentEncoding(QFileInfo(arquivo).absoluteFilePath(), "/") + "?mode=ro";
    if (!emUso)
        uri += "&immutable=1";
    try {
        sqlite::Banco db(QString::fromUtf8(uri), sqlite::SomenteLeitura | sqlite::Uri, 5000, arquivo);
        // A quoted name that is no field must fail, not read back as a text of that name.
        db.aspasDuplasSoParaNomes();
        return db;
    } catch (const sqlite::ErroSqlite& e) {
        *falha = e.motivo();
        return {};
    }
}

} // namespace

ArquivoDaLoja::ArquivoDaLoja(const QString& pasta, const QString& tabela) {
    ConexaoLocal c;
    c.definePasta(pasta);
    try {
        caminho_ = c.arquivo(tabela); // looks the name up; opens nothing
    } catch (const std::exception& e) {
        falha_ = QString::fromUtf8(e.what());
        return;
    }
    db_ = abreSomenteLeitura(caminho_, &falha_);
    if (!db_)
        return;
    const auto t =
        consulta("SELECT name FROM sqlite_master WHERE type = 'table' AND name = $1 COLLATE NOCASE", {tabela}, &falha_);
    if (!t)
        return;
    if (t->empty()) {
        falha_ = QStringLiteral("o arquivo não tem uma tabela chamada %1").arg(tabela);
        return;
    }
    const QString nome = t->front().first();
    const auto cols = consulta("SELECT name, type FROM pragma_table_info($1)", {nome}, &falha_);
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
    try {
        sqlite::Comando q(db_, sql);
        for (int i = 0; i < args.size(); ++i)
            q.texto(i + 1, args[i]);
        std::vector<QStringList> linhas;
        while (q.proxima()) {
            QStringList l;
            for (int c = 0; c < q.colunas(); ++c)
                l << q.texto(c);
            linhas.push_back(l);
        }
        return linhas;
    } catch (const sqlite::ErroSqlite& e) {
        *falha = e.motivo();
        return std::nullopt;
    }
}

} // namespace rp
