// The local side: the shop's folder of table files, one SQLite database per table, named
// <Table>.ADT, shared with the point-of-sale software that writes the same files.
#pragma once

#include "DataSet.h"

#include <QString>

#include <functional>
#include <map>
#include <memory>

struct sqlite3;
struct sqlite3_stmt;

namespace rp {

struct SqliteCloser {
    void operator()(sqlite3* db) const;
};
struct StmtFinalizer {
    void operator()(sqlite3_stmt* st) const;
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteCloser>;
using SqliteStmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

class ConexaoLocal {
public:
    // The folder that the alias names.
    void SetPath(const QString& folder) { Disconnect(), folder_ = folder; }
    // The folder of the tables, without a trailing separator.
    [[nodiscard]] QString ConnectionPath() const;
    [[nodiscard]] bool Connected() const { return connected_; }
    void Connect();
    void Disconnect();

    // The connection holding the named table; the name is matched without regard to case.
    sqlite3* banco(const QString& tabela);
    // Full path of the table's file; throws naming the table and folder when there is none.
    QString arquivo(const QString& tabela);
    int busyTimeoutMs = 10000;

    // Runs a plain statement (BEGIN, COMMIT...) on the table's connection.
    void executa(const QString& tabela, const char* sql);

private:
    QString folder_;
    bool connected_ = false;
    std::map<QString, SqliteDb> dbs_; // by lower-case table name
};

// One local transaction on a table's file; rolled back unless committed.
class TransacaoLocal {
public:
    TransacaoLocal(ConexaoLocal& c, QString tabela);
    ~TransacaoLocal();
    TransacaoLocal(const TransacaoLocal&) = delete;
    TransacaoLocal& operator=(const TransacaoLocal&) = delete;
    void commit();

private:
    ConexaoLocal& c_;
    QString tabela_;
    bool aberta_ = true;
};

TipoDeValor kindDaDeclaracao(const QByteArray& decl);

class ConjuntoLocal : public ConjuntoDeDados {
public:
    ConjuntoLocal(QString name, ConexaoLocal* conn) : ConjuntoDeDados(std::move(name)), conn_(conn) {}

protected:
    Linha doInsert(const std::vector<int>& cols, const Linha& values) override;
    Linha doUpdate(const Linha& original, const std::vector<int>& cols, const Linha& values) override;
    void doDelete(const Linha& row) override;

    // Runs a prepared statement to the end, reading rows when it has them.
    void lerTudo(sqlite3_stmt* st, bool comRowid);
    void lerColunasDaTabela();
    Linha releLinha(qint64 rowid);
    [[nodiscard]] QString erro(const QString& what) const;

    ConexaoLocal* conn_;
    QString tabela_; // the table a written row goes to; empty when the result cannot be written
    bool temRowid_ = false;
};

class TabelaLocal : public ConjuntoLocal {
public:
    TabelaLocal(QString name, ConexaoLocal* conn, QString tableName)
        : ConjuntoLocal(std::move(name), conn), tableName_(std::move(tableName)) {}
    [[nodiscard]] const QString& TableName() const { return tableName_; }
    // Reads the named columns of every row, in the table's order, one row at a time and none kept:
    // `linha` is handed each row's values as the file holds them. The table must be open.
    void percorre(const QStringList& colunas, const std::function<void(const std::vector<Valor>&)>& linha);

protected:
    void doOpen() override;
    void doFetch() override;
    void doDescribe() override;
    bool podeLocalizarRemoto() const override { return true; }
    void doFetchWhere(const std::vector<int>& cols, const std::vector<Valor>& vals) override;

private:
    QString tableName_;
};

class ConsultaLocal : public ConjuntoLocal {
public:
    using ConjuntoLocal::ConjuntoLocal;
    LinhasDoComando& SQL() { return cmd_.SQL(); }
    ParametroDoComando& Param(int i) { return cmd_.Param(i, Name()); }
    int ParamCount() { return cmd_.ParamCount(); }
    qint64 ExecSQL();

protected:
    void doOpen() override;
    void doFetch() override {}

private:
    void prepara();
    SqliteStmt compila(const QByteArray& sql, sqlite3* db);
    void liga(sqlite3_stmt* st);

    static QByteArray marcador(int i);
    ComandoComParametros cmd_{&ConsultaLocal::marcador};
    QString tabelaDoTexto_;
    quint64 tabelaGen_ = ~0ULL; // the text tabelaDoTexto_ was read from
};

// The table names that a statement reads or writes (after FROM, JOIN, UPDATE, INTO).
QStringList tabelasDoTexto(const QString& sql);

} // namespace rp
