// The files of a backup: the folder listings, the consistent copy of a table file, and the ZIP
// archives.
#pragma once

#include "Erro.h"
#include "Progresso.h"

#include <QString>
#include <QStringList>

struct zip;

namespace rp::backup {

// Every failure of the backup's own files, naming the file.
class ErroBackup : public Erro {
public:
    explicit ErroBackup(const QString& msg) : Erro(Tipo::Backup, msg) {}
};

struct EntradaPasta {
    QString nome;
    bool pasta = false;
};

// Entries of a folder whose names end in "." + extensao, in any letter case, hidden ones
// included, sorted by name. A folder that does not exist has none.
QList<EntradaPasta> EntradasDaPasta(const QString& pasta, const QString& extensao);

// What the archive holds: the table files (the database itself, its indexes, its memo files)
// and the receipts. The archive and the check for changes since the last one both read these.
inline const char* const kExtensoesTabelas[] = {"ADT", "ADI", "ADM"};
inline const char* const kExtensaoXml = "xml";

// Deletes the non-folder entries of a folder (all of them when extensao is empty) but the one
// named `exceto`; failures are ignored. Lets the window process messages once per entry.
void ApagaArquivos(const QString& pasta, const QString& extensao, IProgresso& ui, const QString& exceto = QString());

// Whether the file is a SQLite database (by its header).
bool EhSqlite(const QString& arquivo);

// Copies a table file. A SQLite database is copied through its online backup, so the copy is
// one consistent state even while the point-of-sale writes it; any other file byte for byte.
void CopiaTabela(const QString& origem, const QString& destino);

// An archive being written. Entries are read and deflated when it is finished; an archive that
// is destroyed unfinished leaves no file behind.
class ArquivoZip {
public:
    // nivel: zlib's level 1 to 9; 0 for files that are deflated already (other archives),
    // whose entries then hold deflate data in stored blocks.
    ArquivoZip(QString caminho, int nivel, IProgresso& ui);
    ~ArquivoZip();
    ArquivoZip(const ArquivoZip&) = delete;
    ArquivoZip& operator=(const ArquivoZip&) = delete;

    void adiciona(const QString& arquivo, const QString& nomeEntrada);
    // Writes the archive; one without entries is written as an empty ZIP file.
    void fecha();

private:
    QString caminho_;
    int nivel_;
    IProgresso& ui_;
    zip* za_ = nullptr;
};

} // namespace rp::backup
