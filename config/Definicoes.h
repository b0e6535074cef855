// Every setting of the settings file, once: its key, what it holds, its range or choices, its
// help line, and where it lands in Config. The loader, the settings dialog and the help about
// settings all read this table; defaults are Config's own member values.
#pragma once

#include "Config.h"

#include <QDir>
#include <QString>

#include <vector>

namespace rp::config {

enum class Tipo {
    Texto,
    Inteiro,
    Escolha,
    // A file or folder; a relative one is taken from the settings file's folder.
    Caminho,
    // "sha256//<base64>" as written, or else a file as Caminho.
    ChaveOuCaminho,
};

struct Escolha {
    QString valor;  // as the file holds it
    QString rotulo; // as the dialog shows it
};

struct Definicao {
    QString chave; // "Grupo/Nome"; for the local store's folder, "Aliases/" + the alias
    Tipo tipo = Tipo::Texto;
    QString ajuda;   // one line, for people
    int minimo = 0;  // Inteiro
    int maximo = 0;  // Inteiro
    QString unidade; // Inteiro: "s", "bytes/s"...
    std::vector<Escolha> escolhas;
    // Escolha: the loader refuses a value out of the list (compared without regard to case);
    // false where the library that takes it checks it itself.
    bool confere = true;
    bool minusculas = false; // Escolha: kept in lower case
    // Where the value lands (one of the two, by tipo).
    QString& (*texto)(Config&) = nullptr;
    int& (*inteiro)(Config&) = nullptr;
    // A default that Config{} cannot hold because it depends on the machine; empty: Config{}'s.
    QString (*padraoDaMaquina)() = nullptr;

    // The key in the file, for the settings `cfg` names (the alias picks the folder's key).
    [[nodiscard]] QString chaveEm(const Config& cfg) const;
    // The default as the file would spell it; empty when there is none (the library's own).
    [[nodiscard]] QString padrao() const;
    // The value `cfg` holds, as the file would spell it.
    [[nodiscard]] QString valorEm(const Config& cfg) const;
    // A path as the program uses it: `escrito` taken from `base` (the settings file's folder);
    // a blank one stays blank, except where the machine gives a default: then it is `base`.
    // A pinned key's hashes go through as written.
    [[nodiscard]] QString caminhoDe(const QString& escrito, const QDir& base) const;
};

// In the order the loader checks them, which is the order the dialog and the help show them in.
const std::vector<Definicao>& definicoes();
// The definition of `chave` ("Cloud/Server"; "Aliases/" for the store's folder); it must exist.
const Definicao& definicao(const QString& chave);

// The store's folder's key, under [Aliases].
inline const QString kChaveDoAlias = QStringLiteral("Aliases/");

// One line per setting: key, what it takes, default, help. For --help and the documentation.
QString textoDeAjuda();

} // namespace rp::config
