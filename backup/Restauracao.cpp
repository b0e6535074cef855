/*
 * Unpacks a backup archive into a new or empty folder, then checks each table file found there.
 * Restaura vets both paths, opens the outer archive, and copies DADOS.zip and then XML.zip to one
 * temporary file in the folder, so that each can be opened as an archive and its entries
 * extracted. Once the extraction starts, a failure is reported and the rest carries on. What links
 * the stages is one flag, cleared by a failed entry or a damaged table, which decides the closing
 * line and the exit code.
 */
#include "Restauracao.h"

#include "Sqlite.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace rp::backup {

namespace {

// zip_discard frees the handle without writing anything back, which suits archives opened
// read-only. unique_ptr skips the deleter when the handle is null.
struct FechaZip {
    void operator()(zip_t* z) const { zip_discard(z); }
};
using Zip = std::unique_ptr<zip_t, FechaZip>;

class Restauracao {
public:
    Restauracao(QString pasta, QTextStream& saida, QTextStream& erros)
        : pasta_(std::move(pasta)), saida_(saida), erros_(erros) {}

    // Returns an empty Zip once the failure is reported, so callers only test it. ZIP_CHECKCONS
    // makes libzip compare the entry headers with the central directory, so an inconsistent
    // archive is refused here.
    Zip abre(const QString& arquivo) {
        int erro = 0;
        Zip z(zip_open(QFile::encodeName(arquivo).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &erro));
        if (!z) {
            // A failed zip_open leaves no handle to ask, only a code, so the text comes from an
            // error built from that code. It is copied into a QString before zip_error_fini
            // releases it.
            zip_error_t e;
            zip_error_init_with_code(&e, erro);
            const QString libzip = QString::fromUtf8(zip_error_strerror(&e));
            if (erro == ZIP_ER_NOZIP)
                falha(QStringLiteral("o arquivo %1 não é um arquivo ZIP, e um backup do Reposicao é um; confira se é o "
                                     "arquivo certo (%2)")
                          .arg(arquivo, libzip));
            else
                falha(QStringLiteral("não foi possível ler o arquivo %1 como ZIP: %2").arg(arquivo, libzip));
            zip_error_fini(&e);
        }
        return z;
    }

    // The entries of `z` as files of `destino`; returns how many were written.
    int extrai(zip_t* z, const QString& origem, const QString& destino) {
        int escritos = 0;
        const zip_int64_t n = zip_get_num_entries(z, 0);
        for (zip_int64_t i = 0; i < n; ++i) {
            // libzip hands the name back as UTF-8. A null name becomes an empty one, which
            // motivoRecusa refuses.
            const char* bruto = zip_get_name(z, zip_uint64_t(i), ZIP_FL_ENC_GUESS);
            const QString nome = bruto ? QString::fromUtf8(bruto) : QString();
            if (const QString motivo = motivoRecusa(z, i, nome); !motivo.isEmpty()) {
                falha(QStringLiteral("%1: entrada '%2' recusada: %3").arg(origem, visivel(nome), motivo));
                continue;
            }
            // The name must have passed motivoRecusa by now: QDir::filePath returns an absolute
            // name unchanged, which would drop the destination.
            if (extraiEntrada(z, i, QDir(destino).filePath(nome), origem + QLatin1Char(':') + nome))
                ++escritos;
        }
        return escritos;
    }

    // An entry of the outer archive as a file of its own, to be opened as an archive.
    bool extraiInterno(zip_t* z, const char* nome, const QString& destino) {
        // A missing entry returns false without a message; Restaura looks the name up first and
        // words that case itself.
        const zip_int64_t i = zip_name_locate(z, nome, 0);
        if (i < 0)
            return false;
        return extraiEntrada(z, i, destino, QString::fromLatin1(nome));
    }

    // Goes by what is in the folder rather than by a list of extracted entries. Subfolders are not
    // entered, so the receipts under XML are left out.
    void confereTabelas() {
        const QDir d(pasta_);
        for (const QFileInfo& fi : d.entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name)) {
            if (fi.suffix().compare(QLatin1String("ADT"), Qt::CaseInsensitive) != 0)
                continue;
            confereTabela(fi.filePath(), fi.fileName());
        }
    }

    // Nothing sets ok_ back to true, so one call makes the whole run end with 1.
    void falha(const QString& t) {
        erros_ << "reposicao: " << t << Qt::endl;
        ok_ = false;
    }

    [[nodiscard]] bool ok() const { return ok_; }

private:
    // Names and error texts may carry control characters from the archive; replacing them keeps
    // each report on one line, "a", newline, "b" becoming "a?b".
    static QString visivel(QString t) {
        for (QChar& c : t)
            if (c.category() == QChar::Other_Control)
                c = QLatin1Char('?');
        return t;
    }

    // Only plain files with plain names: nothing that could be written outside its folder.
    static QString motivoRecusa(zip_t* z, zip_int64_t i, const QString& nome) {
        if (nome.isEmpty())
            return QStringLiteral("não tem nome");
        if (nome == QLatin1String(".") || nome == QLatin1String(".."))
            return QStringLiteral("aponta uma pasta");
        // Folder entries end in a slash, so they are refused here too: "/a" counts as absolute,
        // "a/b" and "a/" as folders.
        if (nome.contains(QLatin1Char('/')) || nome.contains(QLatin1Char('\\')))
            return nome.startsWith(QLatin1Char('/')) || nome.startsWith(QLatin1Char('\\'))
                       ? QStringLiteral("é um caminho absoluto")
                       : QStringLiteral("aponta uma pasta");
        if (nome.size() >= 2 && nome[1] == QLatin1Char(':'))
            return QStringLiteral("é um caminho absoluto");
        for (QChar c : nome)
            if (c.category() == QChar::Other_Control)
                return QStringLiteral("contém um caractere de controle");
        // For entries made on Unix the upper 16 bits hold the file mode. 0xA1FF masked with S_IFMT
        // gives 0xA000, a link, and is refused; 0x81A4 gives 0x8000, a regular file, and passes. A
        // type of zero means none was recorded and passes as well.
        zip_uint8_t sistema = 0;
        zip_uint32_t atributos = 0;
        if (zip_file_get_external_attributes(z, zip_uint64_t(i), 0, &sistema, &atributos) == 0 &&
            sistema == ZIP_OPSYS_UNIX && ((atributos >> 16) & S_IFMT) != 0 && ((atributos >> 16) & S_IFMT) != S_IFREG)
            return QStringLiteral("é um link ou um arquivo especial");
        return {};
    }

    bool extraiEntrada(zip_t* z, zip_int64_t i, const QString& caminho, const QString& oque) {
        // A new file only, never through a link: nothing outside the folder is touched.
        const int fd =
            ::open(QFile::encodeName(caminho).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        // A second entry with the same name fails here because of O_EXCL. Returning at once
        // matters: the clean-up at the end would delete the first entry's file.
        if (fd < 0) {
            falha(
                QStringLiteral("não foi possível criar %1: %2").arg(caminho, QString::fromLocal8Bit(strerror(errno))));
            return false;
        }
        zip_file_t* f = zip_fopen_index(z, zip_uint64_t(i), 0);
        bool bom = f != nullptr;
        QString motivo = bom ? QString() : QString::fromUtf8(zip_strerror(z));
        // One mebibyte at a time, so memory use does not grow with the size of the entry.
        QByteArray buf(1 << 20, Qt::Uninitialized);
        while (bom) {
            const zip_int64_t n = zip_fread(f, buf.data(), zip_uint64_t(buf.size()));
            if (n < 0) {
                // Also where the content does not match its CRC.
                motivo = QString::fromUtf8(zip_file_strerror(f));
                bom = false;
            } else if (n == 0) {
                break;
            } else if (::write(fd, buf.constData(), size_t(n)) != ssize_t(n)) {
                motivo = QString::fromLocal8Bit(strerror(errno));
                bom = false;
            }
        }
        if (f)
            zip_fclose(f);
        // close comes first in the condition so that it runs even after a failure. It can report a
        // late write error, which counts only if no earlier reason is held.
        if (::close(fd) != 0 && bom) {
            motivo = QString::fromLocal8Bit(strerror(errno));
            bom = false;
        }
        // The partial file goes, so that confereTabelas does not later find half a table.
        if (!bom) {
            QFile::remove(caminho);
            falha(QStringLiteral("não foi possível extrair %1: %2").arg(oque, motivo));
        }
        return bom;
    }

    void confereTabela(const QString& caminho, const QString& nome) {
        QFile f(caminho);
        // The signature is 15 characters and a zero byte. It is tested first because SQLite would
        // accept an empty file as an empty database.
        if (!f.open(QIODevice::ReadOnly) || f.read(16) != QByteArray("SQLite format 3\0", 16)) {
            saida_ << nome << ": DANIFICADO: não é um arquivo de tabela" << Qt::endl;
            ok_ = false;
            return;
        }
        // Closed before SQLite opens the file: under POSIX, closing another descriptor of the same
        // file drops the process's locks on it.
        f.close();
        // Read-write so that the last connection's close removes the log files SQLite makes.
        sqlite::Banco db;
        QString erro;
        try {
            db = sqlite::Banco(caminho, sqlite::LeituraEEscrita, 0);
        } catch (const sqlite::ErroSqlite& e) {
            erro = e.motivo();
        }
        // Returns the first column of each row. An SQLite error ends the reading and goes to the
        // out-parameter falha, which hides the method of that name here.
        auto linhas = [&](const QString& sql, QString* falha) {
            QStringList r;
            try {
                sqlite::Comando c(db, sql.toUtf8());
                while (c.proxima())
                    r << c.texto(0);
            } catch (const sqlite::ErroSqlite& e) {
                if (falha)
                    *falha = e.motivo();
            }
            return r;
        };
        if (erro.isEmpty()) {
            // A sound database answers with the single row "ok"; otherwise each row describes a
            // problem, and the first three are enough for the report.
            const QStringList integridade = linhas(QStringLiteral("PRAGMA integrity_check"), &erro);
            if (erro.isEmpty() && integridade != QStringList{QStringLiteral("ok")})
                erro = integridade.mid(0, 3).join(QStringLiteral("; "));
        }
        if (!erro.isEmpty()) {
            saida_ << nome << ": DANIFICADO: " << visivel(erro) << Qt::endl;
            ok_ = false;
            return;
        }
        // In LIKE a bare underscore matches any character, so it is escaped; otherwise a table
        // named "sqliteX" would be skipped along with SQLite's own.
        const QStringList tabelas =
            linhas(QStringLiteral(
                       "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
                       "ORDER BY name"),
                   &erro);
        // A quote inside a table name is doubled to stay within the quoted identifier: a"b is
        // queried as "a""b". A table that cannot be counted is reported and the next one still
        // runs.
        for (const QString& t : tabelas) {
            QString erroContagem;
            const QStringList n = linhas(QStringLiteral("SELECT count(*) FROM \"%1\"")
                                             .arg(QString(t).replace(QLatin1Char('"'), QStringLiteral("\"\""))),
                                         &erroContagem);
            if (!erroContagem.isEmpty() || n.size() != 1) {
                saida_ << nome << ": DANIFICADO: tabela " << visivel(t) << ": " << visivel(erroContagem) << Qt::endl;
                ok_ = false;
            } else {
                saida_ << nome << ": tabela " << visivel(t) << ", " << n.first()
                       << (n.first() == QLatin1String("1") ? " linha" : " linhas") << Qt::endl;
            }
        }
        if (tabelas.isEmpty())
            saida_ << nome << ": nenhuma tabela" << Qt::endl;
    }

    QString pasta_;
    QTextStream& saida_;
    QTextStream& erros_;
    bool ok_ = true;
};

} // namespace

int Restaura(const QString& arquivo, const QString& pasta, QTextStream& saida, QTextStream& erros) {
    const QFileInfo alvo(pasta);
    // exists() follows links, so a dangling link seems absent; isSymLink catches it, and it is
    // then refused as not being a folder.
    if (alvo.exists() || alvo.isSymLink()) {
        if (!alvo.isDir()) {
            erros << "reposicao: " << pasta << " existe e não é uma pasta" << Qt::endl;
            return 1;
        }
        // Hidden files count too: a file already there could clash with an entry's name or be
        // checked as if it had been restored.
        if (!QDir(pasta).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).isEmpty()) {
            erros << "reposicao: " << pasta << " não está vazia: restaure numa pasta nova ou vazia" << Qt::endl;
            return 1;
        }
    }
    if (!QFileInfo(arquivo).isFile()) {
        erros << "reposicao: não existe o arquivo " << arquivo << Qt::endl;
        return 1;
    }
    Restauracao r(pasta, saida, erros);
    // Read before the folder is made: a file that is no archive leaves nothing behind.
    const Zip externo = r.abre(arquivo);
    if (!externo)
        return 1;
    // mkdir creates one level only, so the parent folder must already exist.
    if (!alvo.exists() && !QDir().mkdir(pasta)) {
        erros << "reposicao: não foi possível criar a pasta " << pasta << " (a pasta acima dela existe?)" << Qt::endl;
        return 1;
    }

    // The inner archives pass through a file of the folder, removed once unpacked.
    const QString temporario = QDir(pasta).filePath(QStringLiteral(".restaurando.zip"));
    int tabelas = 0;
    // A damaged DADOS.zip is named as such by its extraction; only a missing one is named here.
    if (zip_name_locate(externo.get(), "DADOS.zip", 0) < 0) {
        r.falha(QStringLiteral("o arquivo %1 não contém DADOS.zip").arg(arquivo));
    } else if (r.extraiInterno(externo.get(), "DADOS.zip", temporario)) {
        // The archive handle lives only as long as this if, so it is released before the temporary
        // file is removed. The removal is needed because XML.zip reuses the path and extraction
        // only creates new files.
        if (const Zip dados = r.abre(temporario))
            tabelas = r.extrai(dados.get(), QStringLiteral("DADOS.zip"), pasta);
        QFile::remove(temporario);
    }
    // -1 means the backup has no XML.zip, which is not a failure; from 0 up it is the number of
    // files extracted.
    int xmls = -1;
    if (zip_name_locate(externo.get(), "XML.zip", 0) >= 0) {
        const QString pastaXml = QDir(pasta).filePath(QStringLiteral("XML"));
        xmls = 0;
        // Fails also when the name is taken, as by an entry of DADOS.zip called "XML".
        if (!QDir().mkdir(pastaXml)) {
            r.falha(QStringLiteral("não foi possível criar a pasta %1").arg(pastaXml));
        } else if (r.extraiInterno(externo.get(), "XML.zip", temporario)) {
            if (const Zip xml = r.abre(temporario))
                xmls = r.extrai(xml.get(), QStringLiteral("XML.zip"), pastaXml);
            QFile::remove(temporario);
        }
    }

    saida << "Restaurado " << arquivo << " em " << pasta << ": " << tabelas
          << (tabelas == 1 ? " arquivo de tabela" : " arquivos de tabela") << Qt::endl;
    // Must come before the closing line and the return, since a damaged table clears the flag that
    // both read.
    r.confereTabelas();
    if (xmls >= 0)
        saida << "XML: " << xmls << (xmls == 1 ? " arquivo" : " arquivos") << Qt::endl;
    else
        saida << "XML: nenhum no arquivo" << Qt::endl;
    saida << (r.ok() ? "Todos os arquivos de tabela estão íntegros." : "Alguns arquivos falharam: veja acima.")
          << Qt::endl;
    return r.ok() ? 0 : 1;
}

} // namespace rp::backup
