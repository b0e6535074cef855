// What the cloud server and its catalogue say about themselves: who and where the connection
// is, the server's clock, a table's columns and the key its rows are told apart by. Reads
// only; each question is one statement.
#pragma once

#include "Valores.h"

#include <QString>
#include <QStringList>

#include <map>
#include <optional>

namespace rp {

class ConexaoNuvem;

class CatalogoNuvem {
public:
    explicit CatalogoNuvem(ConexaoNuvem& c) : c_(c) {}

    struct Servidor {
        QString versao;  // server_version
        QString banco;   // current_database()
        QString usuario; // current_user
        bool cifrada = false;
        QString versaoTls; // "TLSv1.3"; empty without encryption
    };
    Servidor servidor();

    struct Relogio {
        qint64 msDesdeEpoca = 0; // the server's clock_timestamp()
        QString fuso;            // its TimeZone setting
        QString texto;           // the same instant as "dd/mm/yyyy hh:mm:ss" in that zone
    };
    Relogio relogio();

    // The table's columns and the kind of text each takes; nullopt when there is no such table.
    std::optional<std::map<QString, TipoDeValor>> colunas(const QString& tabela);
    // The table's primary key; empty for a table without one, whose rows are told apart by
    // their position.
    QStringList chave(const QString& tabela);

private:
    ConexaoNuvem& c_;
};

} // namespace rp
