// The tables and columns the program names, on the cloud and in the shop. The gateways of this
// folder are the ones that name them in their statements, and take the names from here; the
// installation check reads the same list, so that a table or column a cycle would miss is found
// before the cycle trips on it. A column a gateway starts to name belongs here too, and one no
// statement names any more leaves: a test runs a cycle granted only these columns and reads the
// server's log of it for each of them. Each cloud table also says whether it has a homologation
// twin and in which form it keeps the store's CNPJ; the store record asks here for both.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace rp::esquema {

// The two forms of the store's CNPJ: the record's text as the shop wrote it, or that text with
// its mask characters taken away.
enum class FormaDoCnpj { ComoGravado, Normalizado };

// The uses of the store's CNPJ whose form is not that of a listed table's rows.
enum class UsoDoCnpj {
    ListaPermitida,         // the allow-list of synchronised stores
    PastaNoFtp,             // the store's folder on the backup host
    Estado,                 // the store's row of reposicao_estado
    ProdutoNovoDaAlteracao, // the cnpj of the product row an office change appends to loja_cadprodutos
};

struct TabelaDaNuvem {
    QString base;          // the name in production
    bool gemea = false;    // has a "_tmp" twin for homologation stores
    bool daLoja = false;   // used only by the synchronisation (stores of the allow-list)
    bool alterada = false; // the cycle changes or deletes its rows: how a row is identified matters
    QStringList colunas;   // as the cloud names them (lower case)
    // The form in which its rows carry the store's CNPJ: every statement on the table finds,
    // matches and writes it so (one use of UsoDoCnpj aside); none for a table not kept by store.
    std::optional<FormaDoCnpj> cnpj;

    // The table's name for a store of that environment: the twin's in homologation.
    [[nodiscard]] QString nome(bool producao) const;
    // The listed column of that name, as statements spell it; one that is not listed is a fault
    // of the program's own and throws std::logic_error.
    [[nodiscard]] QByteArray coluna(QStringView nome) const;
    // Its place in `colunas`, under the same rule.
    [[nodiscard]] size_t posicao(QStringView nome) const;
    // The listed columns, as statements spell them.
    [[nodiscard]] std::vector<QByteArray> nomesDasColunas() const;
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

// The form of the store's CNPJ a statement on the listed table `base` takes; a table not kept
// by store throws std::logic_error.
FormaDoCnpj formaDoCnpj(QStringView base);
FormaDoCnpj formaDoCnpj(UsoDoCnpj uso);

} // namespace rp::esquema
