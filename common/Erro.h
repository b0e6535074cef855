// The one root of the program's errors. The kind says what failed, so that callers decide by it
// and never by the words; the words are for the people who read them.
#pragma once

#include <QByteArray>
#include <QString>

#include <stdexcept>

namespace rp {

class Erro : public std::runtime_error {
public:
    enum class Tipo {
        BancoDeDados,     // either database refused or failed a command
        ConexaoPerdida,   // the cloud connection broke before a command could take effect
        ResultadoIncerto, // a write went out and its answer never came
        Credenciais,      // a password store could not be read or written
        Backup,           // the backup's own files
        Ftp,              // the upload to the backup host
        Historico,        // the history of cycles, the program's own file
        Interrompido,     // a stop asked for from outside; nothing failed
    };

    Erro(Tipo tipo, const QString& msg) : std::runtime_error(msg.toStdString()), tipo_(tipo) {}
    [[nodiscard]] Tipo tipo() const { return tipo_; }
    [[nodiscard]] QString texto() const { return QString::fromUtf8(what()); }

private:
    Tipo tipo_;
};

// Every database error, on either side, carries the engine's message.
class ErroBanco : public Erro {
public:
    explicit ErroBanco(const QString& msg, QByteArray sqlState = {}) : ErroBanco(Tipo::BancoDeDados, msg, sqlState) {}
    [[nodiscard]] const QByteArray& sqlState() const { return state_; }
    // Throws the same kind of error with `contexto` before the message, so that naming what
    // was at hand never turns an in-doubt write or a lost connection into a plain error.
    [[noreturn]] virtual void relancaCom(const QString& contexto) const { relanca<ErroBanco>(contexto); }

protected:
    ErroBanco(Tipo tipo, const QString& msg, QByteArray sqlState) : Erro(tipo, msg), state_(std::move(sqlState)) {}
    template <class T> [[noreturn]] void relanca(const QString& contexto) const {
        throw T(contexto + QStringLiteral(": ") + texto(), state_);
    }

private:
    QByteArray state_;
};

// The cloud connection broke before a command could have taken effect; safe to try again.
class ConexaoPerdida : public ErroBanco {
public:
    explicit ConexaoPerdida(const QString& msg, QByteArray sqlState = {})
        : ErroBanco(Tipo::ConexaoPerdida, msg, std::move(sqlState)) {}
    [[noreturn]] void relancaCom(const QString& contexto) const override { relanca<ConexaoPerdida>(contexto); }
};

// A write was sent but its answer never came: it may or may not have taken effect. Not a
// lost connection: whoever retries those must never send this write again.
class ResultadoIncerto : public ErroBanco {
public:
    explicit ResultadoIncerto(const QString& msg, QByteArray sqlState = {})
        : ErroBanco(Tipo::ResultadoIncerto, msg, std::move(sqlState)) {}
    [[noreturn]] void relancaCom(const QString& contexto) const override { relanca<ResultadoIncerto>(contexto); }
};

// The password store could not be read or written: the keychain is locked, absent or refused,
// or the credentials file is unusable. Says which, never "not set" for a store that failed.
class ErroCredenciais : public Erro {
public:
    explicit ErroCredenciais(const QString& msg) : Erro(Tipo::Credenciais, msg) {}
};

} // namespace rp
