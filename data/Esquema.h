// The tables and columns the program names, on the cloud and in the shop. The gateways of this
// folder are the ones that name them in their statements; this is the same knowledge as one
// list, which the installation check reads, so that a table or column a cycle would miss is
// found before the cycle trips on it. A column a gateway starts to name belongs here too, and
// one no statement names any more leaves: a test runs a cycle granted only these columns and
// reads the server's log of it for each of them.
#pragma once

#include <QString>
#include <QStringList>

#include <vector>

namespace rp::esquema {

struct TabelaDaNuvem {
    QString base;          // the name in production
    bool gemea = false;    // has a "_tmp" twin for homologation stores
    bool daLoja = false;   // used only by the synchronisation (stores of the allow-list)
    bool alterada = false; // the cycle changes or deletes its rows: how a row is identified matters
    QStringList colunas;   // as the cloud names them (lower case)
};

struct TabelaDaLoja {
    QString nome;         // the table, and its file <nome>.ADT
    bool daSincronizacao; // read only by the synchronisation (stores of the allow-list)
    QStringList campos;   // as the point-of-sale system names them

    // The listed field of that name (matched without regard to case), as listed; a field that
    // is not listed is a fault of the program's own and throws std::logic_error.
    [[nodiscard]] const QString& campo(QStringView nome) const;
};

// In the order a cycle first reaches them.
const std::vector<TabelaDaNuvem>& tabelasDaNuvem();
const std::vector<TabelaDaLoja>& tabelasDaLoja();

// The listed table of that name (the production name on the cloud); a name that is not listed
// is a fault of the program's own and throws std::logic_error.
const TabelaDaNuvem& daNuvem(QStringView base);
const TabelaDaLoja& daLoja(QStringView nome);

} // namespace rp::esquema
