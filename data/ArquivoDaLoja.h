// One of the shop's table files, read without writing a byte to the shop's folder: what table
// it holds, its fields and their declared types, whether it is sound, and its rows. For the
// installation check, which must leave the folder exactly as it found it.
#pragma once

#include "Local.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

namespace rp {

class ArquivoDaLoja {
public:
    // Looks the table's file up in `pasta` (the name without regard to case) and opens it
    // read-only. Nothing throws: what failed is in falha().
    ArquivoDaLoja(const QString& pasta, const QString& tabela);

    // The file is there (it may still be unreadable).
    [[nodiscard]] bool encontrado() const { return !caminho_.isEmpty(); }
    // The file opened and holds the table.
    [[nodiscard]] bool legivel() const { return !tabela_.isEmpty(); }
    [[nodiscard]] const QString& caminho() const { return caminho_; }
    // Why the file could not be found, opened or read.
    [[nodiscard]] const QString& falha() const { return falha_; }

    // The field's declared type, matched without regard to case; a null text when the table
    // has no such field.
    [[nodiscard]] QString tipoDe(const QString& campo) const;
    // What the file's integrity check reports: the single line "ok" for a sound file; nullopt
    // and *falha when the check cannot run.
    std::optional<QStringList> integridade(QString* falha);
    // The values of `campos` in each row, as text, at most `limite` rows when it is above zero;
    // nullopt and *falha when the read fails.
    std::optional<std::vector<QStringList>> linhas(const QStringList& campos, int limite, QString* falha);

private:
    std::optional<std::vector<QStringList>> consulta(const QByteArray& sql, const QStringList& args, QString* falha);

    QString caminho_;
    sqlite::Banco db_;
    QString tabela_; // the table's own name in the file
    std::vector<std::pair<QString, QString>> campos_;
    QString falha_;
};

} // namespace rp
