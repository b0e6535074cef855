// The technician's restore: a backup archive unpacked the way the office does it, and every
// table file checked.
#pragma once

#include <QString>
#include <QTextStream>

namespace rp::backup {

// Unpacks `arquivo` (the outer archive) into `pasta`, which must not exist or be empty:
// DADOS.zip into `pasta`, XML.zip into `pasta`/XML. Entries whose names would leave their
// folder, absolute names and links are refused. Prints each table with its row count, the
// receipts' count and every table that fails SQLite's integrity check to `saida`; problems
// to `erros`. Returns 0 when everything is sound, 1 otherwise.
int Restaura(const QString& arquivo, const QString& pasta, QTextStream& saida, QTextStream& erros);

} // namespace rp::backup
