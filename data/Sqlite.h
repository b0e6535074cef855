// The program's one way to SQLite: the shop's table files, the history of cycles, the backup's
// copy and the restore's check all open, prepare and step through these few classes, so that
// how a file is opened, how a busy file is waited out and what an error names is decided once.
#pragma once

#include "Valores.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

struct sqlite3;
struct sqlite3_stmt;

namespace rp::sqlite {

// What SQLite refused, naming the file and, when there was one, the statement.
class ErroSqlite : public ErroBanco {
public:
    ErroSqlite(int codigo, QString arquivo, QString motivo, const QByteArray& comando = {});
    // The engine's extended result code.
    [[nodiscard]] int codigo() const { return codigo_; }
    // Another connection holds the file (busy or locked) past the wait.
    [[nodiscard]] bool ocupado() const;
    // The engine's own words, without the file or statement around them.
    [[nodiscard]] const QString& motivo() const { return motivo_; }
    [[nodiscard]] const QString& arquivo() const { return arquivo_; }

private:
    int codigo_;
    QString arquivo_;
    QString motivo_;
};

// How a file is opened; combined with |.
enum Abertura : int {
    SomenteLeitura = 1,
    LeituraEEscrita = 2,
    Cria = 4,         // with LeituraEEscrita: made when missing
    Uri = 8,          // the name is a file: URI (mode=ro, immutable=1...)
    SerializaUso = 16 // one connection used from more than one thread
};

// An open database file; closed when it goes.
class Banco {
public:
    Banco() = default;
    // Opens `nome` (a path, or a URI with Abertura::Uri); `arquivo` names the file in errors
    // (the path itself when empty). A file someone else writes is waited on up to `esperaMs`.
    Banco(const QString& nome, int abertura, int esperaMs, const QString& arquivo = {});
    Banco(Banco&&) noexcept = default;
    Banco& operator=(Banco&&) noexcept = default;
    ~Banco() = default;
    Banco(const Banco&) = delete;
    Banco& operator=(const Banco&) = delete;

    explicit operator bool() const { return bool(db_); }
    [[nodiscard]] const QString& arquivo() const { return arquivo_; }

    // Runs plain statements (no parameters, no rows wanted); throws naming the file and text.
    void executa(const char* sql);
    // The same where a failure changes nothing that matters (a rollback, a scratch setting):
    // answers whether it went through, never throws.
    bool tenta(const char* sql) noexcept;
    // Rows the last INSERT, UPDATE or DELETE changed.
    [[nodiscard]] qint64 alteradas() const;
    // A double-quoted name that is no column fails rather than reading back as a text.
    void aspasDuplasSoParaNomes();
    // Switches the file to write-ahead logging. That needs the file to itself, and SQLite gives
    // up at once (no busy handler) while another program holds a write open: that is waited out
    // here, up to `esperaMs`; past it the error is ocupado().
    void passaParaWal(int esperaMs);
    // Closes now; false when the engine could not finish the file.
    bool fecha();

    // A consistent copy of this file into `destino`: one read transaction held over every step,
    // so the copy is a single committed state whatever is written meanwhile; about
    // `bytesPorPasso` a step, `aposPasso` run after each one that went through. A writer holding
    // the file is waited out (a hundred tries a tenth of a second apart, at the start and on
    // each step).
    struct Copia {
        bool completa = false;
        int erroDoSistema = 0; // errno of the failed write to `destino`; ENOSPC for a full file
        QString motivo;        // the engine's words when incomplete
    };
    Copia copiaPara(Banco& destino, int bytesPorPasso, const std::function<void()>& aposPasso);

private:
    friend class Comando;
    struct Fecha {
        void operator()(sqlite3* db) const;
    };
    [[noreturn]] void falha(int rc, const QByteArray& comando = {}) const;

    std::unique_ptr<sqlite3, Fecha> db_;
    QString arquivo_;
};

// A prepared statement. Parameters are named "$1", "$2"... (as sql::Parametros hands them out)
// and bound by name, in any order; one left unbound is NULL.
class Comando {
public:
    Comando(Banco& banco, const QByteArray& sql);
    Comando(Comando&&) noexcept = default;
    ~Comando() = default;
    Comando(const Comando&) = delete;
    Comando& operator=(const Comando&) = delete;
    Comando& operator=(Comando&&) = delete;

    // A text ("$n" of the statement); a null Valor binds NULL.
    Comando& texto(int n, const Valor& v);
    Comando& texto(int n, const QString& v);
    Comando& inteiro(int n, qint64 v);
    Comando& real(int n, double v);
    Comando& nulo(int n);
    // The value in the storage a column of kind `k` keeps it in: a number for integer, numeric
    // and truth-value columns, text otherwise.
    Comando& valor(int n, TipoDeValor k, const Valor& v);
    // $1, $2... in order, each as text.
    Comando& textos(const std::vector<Valor>& valores);

    // The next row: true when there is one, false at the end; throws naming file and statement.
    bool proxima();
    // Runs to the end; the rows changed.
    qint64 executa();
    // Back to before the first row, with the same bindings.
    void reinicia();

    [[nodiscard]] int colunas() const;
    [[nodiscard]] QByteArray nomeDaColuna(int c) const;
    // The column's declared type, empty for an expression.
    [[nodiscard]] QByteArray tipoDeclarado(int c) const;
    // The value of the current row in its canonical text form (null for NULL).
    [[nodiscard]] Valor valor(int c) const;
    [[nodiscard]] bool nula(int c) const;
    [[nodiscard]] QString texto(int c) const;
    [[nodiscard]] qint64 inteiro(int c) const;
    [[nodiscard]] double real(int c) const;

private:
    struct Finaliza {
        void operator()(sqlite3_stmt* st) const;
    };
    int indice(int n);
    void confere(int rc, int n);

    Banco& banco_;
    QByteArray sql_;
    std::unique_ptr<sqlite3_stmt, Finaliza> st_;
};

// What a declared column type holds, as far as text conversion is concerned.
TipoDeValor tipoDaDeclaracao(const QByteArray& decl);

} // namespace rp::sqlite
