#include "Compactacao.h"

#include "Sqlite.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <zip.h>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

namespace fs = std::filesystem;

namespace rp::backup {

namespace {

fs::path caminhoFs(const QString& p) {
    return fs::path(QFile::encodeName(p).toStdString());
}

QString textoZip(int codigo) {
    zip_error_t e;
    zip_error_init_with_code(&e, codigo);
    QString t = QString::fromUtf8(zip_error_strerror(&e));
    zip_error_fini(&e);
    return t;
}

// Looks at the content, not the extension. A file that cannot be opened or is shorter than 16
// bytes counts as not SQLite, so CopiaTabela takes the plain copy and reports any error there.
bool ehSqlite(const QString& arquivo) {
    QFile f(arquivo);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    static const char kCabecalho[] = "SQLite format 3"; // 16 bytes with its terminating zero
    return f.read(16) == QByteArray(kCabecalho, 16);
}

sqlite::Banco abre(const QString& arquivo, int abertura, int esperaMs) {
    try {
        return {arquivo, abertura, esperaMs};
    } catch (const sqlite::ErroSqlite& e) {
        throw ErroBackup(QStringLiteral("não foi possível abrir %1: %2").arg(arquivo, e.motivo()));
    }
}

// Keeps the program responsive while zip_close works. The fraction done is ignored.
void progressoZip(zip_t*, double, void* ui) {
    try {
        static_cast<IProgresso*>(ui)->ProcessaMensagens();
    } catch (...) {
        // Nothing may unwind through libzip.
    }
}

// Deflate data made only of stored blocks (RFC 1951, BTYPE 00): what an entry holding an
// archive that is already deflated gets. libzip copies data it is told is deflated as it is,
// so the file is read twice (CRC, then data) but never run through the compressor, which
// gains nothing on it and costs as much time as the tables' own compression.
class FonteArmazenada {
public:
    // The largest length that fits the 16-bit length field of a stored block.
    static constexpr zip_uint64_t kBloco = 65535;

    // First of the two reads: size and CRC must be known before any data is delivered, because
    // libzip can ask for them through ZIP_SOURCE_STAT first.
    explicit FonteArmazenada(QString arquivo) : arquivo_(std::move(arquivo)) {
        zip_error_init(&erro_);
        QFile f(arquivo_);
        if (!f.open(QIODevice::ReadOnly))
            throw ErroBackup(QStringLiteral("não foi possível ler %1: %2").arg(arquivo_, f.errorString()));
        uLong crc = crc32(0L, Z_NULL, 0);
        QByteArray buf(1 << 20, Qt::Uninitialized);
        for (qint64 n; (n = f.read(buf.data(), buf.size())) > 0;) {
            crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.constData()), uInt(n));
            tamanho_ += zip_uint64_t(n);
        }
        if (f.error() != QFileDevice::NoError)
            throw ErroBackup(QStringLiteral("não foi possível ler %1: %2").arg(arquivo_, f.errorString()));
        crc_ = crc;
        mtime_ = QFileInfo(arquivo_).lastModified().toSecsSinceEpoch();
        // Rounds up: 65535 bytes make one block, 65536 make two. An empty file still gets one,
        // since deflate data needs a final block.
        blocos_ = tamanho_ == 0 ? 1 : (tamanho_ + kBloco - 1) / kBloco;
    }
    ~FonteArmazenada() {
        if (f_)
            std::fclose(f_);
        zip_error_fini(&erro_);
    }
    FonteArmazenada(const FonteArmazenada&) = delete;
    FonteArmazenada& operator=(const FonteArmazenada&) = delete;

    // The single entry point libzip calls, with ud being the object given to zip_source_function.
    // Once libzip has taken the source, ZIP_SOURCE_FREE is what deletes the object, so nobody else
    // may.
    static zip_int64_t chamada(void* ud, void* dados, zip_uint64_t n, zip_source_cmd_t cmd) {
        auto* self = static_cast<FonteArmazenada*>(ud);
        switch (cmd) {
        case ZIP_SOURCE_OPEN:
            return self->abre();
        case ZIP_SOURCE_READ:
            return self->le(static_cast<unsigned char*>(dados), n);
        case ZIP_SOURCE_CLOSE:
            if (self->f_)
                std::fclose(self->f_);
            self->f_ = nullptr;
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = static_cast<zip_stat_t*>(dados);
            zip_stat_init(st);
            st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC | ZIP_STAT_MTIME;
            st->size = self->tamanho_;
            // Must equal exactly what le delivers: the data plus a 5-byte header per block. For
            // 65536 bytes that is 65536 + 5 * 2 = 65546.
            st->comp_size = self->tamanho_ + 5 * self->blocos_;
            st->comp_method = ZIP_CM_DEFLATE;
            st->crc = self->crc_;
            st->mtime = time_t(self->mtime_);
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&self->erro_, dados, n);
        case ZIP_SOURCE_FREE:
            delete self;
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default:
            zip_error_set(&self->erro_, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }

private:
    zip_int64_t abre() {
        f_ = std::fopen(QFile::encodeName(arquivo_).constData(), "rb");
        if (!f_) {
            zip_error_set(&erro_, ZIP_ER_OPEN, errno);
            return -1;
        }
        bloco_ = 0;
        // Five means no header is pending, so the first le goes straight to building block 0.
        // Resetting all three counters lets the source be opened again from the start.
        cabecalhoFeito_ = 5;
        restante_ = 0;
        return 0;
    }

    // Fills out from three states in turn: the rest of a header, the rest of a block's data, then
    // a new header. The state lives in the fields, so a call may stop anywhere: with n = 3 a
    // header goes out as 3 bytes now and 2 in the next call. Less than n is returned only at the
    // end, and 0 after it.
    zip_int64_t le(unsigned char* out, zip_uint64_t n) {
        zip_uint64_t feito = 0;
        while (feito < n) {
            if (cabecalhoFeito_ < 5) {
                const zip_uint64_t k = std::min<zip_uint64_t>(5 - zip_uint64_t(cabecalhoFeito_), n - feito);
                std::memcpy(out + feito, cabecalho_ + cabecalhoFeito_, k);
                cabecalhoFeito_ += int(k);
                feito += k;
            } else if (restante_ > 0) {
                const size_t k = std::fread(out + feito, 1, size_t(std::min(restante_, n - feito)), f_);
                if (k == 0) {
                    // The file changed under us: shorter data would not match the CRC.
                    zip_error_set(&erro_, std::ferror(f_) ? ZIP_ER_READ : ZIP_ER_CHANGED, errno);
                    return -1;
                }
                restante_ -= k;
                feito += k;
            } else if (bloco_ < blocos_) {
                // The last block takes what is left. A file of 65536 bytes gives the header 00 FF
                // FF 00 00 and 65535 bytes, then 01 01 00 FE FF and 1 byte. An empty file gives
                // only 01 00 00 FF FF. The second pair is the length's complement, as the format
                // demands.
                const zip_uint64_t len = std::min(kBloco, tamanho_ - bloco_ * kBloco);
                cabecalho_[0] = bloco_ + 1 == blocos_ ? 1 : 0; // BFINAL on the last, BTYPE 00
                cabecalho_[1] = (unsigned char)(len & 0xff);
                cabecalho_[2] = (unsigned char)(len >> 8);
                cabecalho_[3] = (unsigned char)(~len & 0xff);
                cabecalho_[4] = (unsigned char)((~len >> 8) & 0xff);
                cabecalhoFeito_ = 0;
                restante_ = len;
                ++bloco_;
            } else {
                break;
            }
        }
        return zip_int64_t(feito);
    }

    QString arquivo_;
    zip_error_t erro_;
    FILE* f_ = nullptr;
    zip_uint64_t tamanho_ = 0;
    zip_uint32_t crc_ = 0;
    qint64 mtime_ = 0;
    zip_uint64_t blocos_ = 0;
    zip_uint64_t bloco_ = 0;
    unsigned char cabecalho_[5] = {};
    // Header bytes already handed out; below 5, le must finish the header before any data.
    int cabecalhoFeito_ = 5;
    // Data bytes of the current block still to be read from f_.
    zip_uint64_t restante_ = 0;
};

} // namespace

bool EhSqlite(const QString& arquivo) {
    return ehSqlite(arquivo);
}

// Folders are listed too, marked by pasta, and the caller must skip them. An empty extension
// matches every name, and a folder that does not exist gives an empty list.
QList<EntradaPasta> EntradasDaPasta(const QString& pasta, const QString& extensao) {
    QList<EntradaPasta> out;
    const QDir dir(pasta);
    // With the dot, "db" matches "A.DB" but not "Adb".
    const QString sufixo = QLatin1Char('.') + extensao;
    for (const QFileInfo& fi :
         dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted))
        if (extensao.isEmpty() || fi.fileName().endsWith(sufixo, Qt::CaseInsensitive))
            out.append({fi.fileName(), fi.isDir()});
    // The file system's order is arbitrary; sorting by name makes entries come in the same order
    // on each run.
    std::sort(out.begin(), out.end(), [](const EntradaPasta& a, const EntradaPasta& b) { return a.nome < b.nome; });
    return out;
}

// With an empty extension this removes all files directly in the folder except exceto, whose name
// must match in case as well. Subfolders stay. A file that cannot be removed is passed over
// without an error.
void ApagaArquivos(const QString& pasta, const QString& extensao, IProgresso& ui, const QString& exceto) {
    for (const EntradaPasta& e : EntradasDaPasta(pasta, extensao)) {
        ui.ProcessaMensagens();
        if (!e.pasta && e.nome != exceto)
            QFile::remove(QDir(pasta).filePath(e.nome));
    }
}

// The copy writes only into the working folder: a full disk there is that folder's, not the
// shop's, and the message must say so.
[[noreturn]] static void discoCheio(const QString& origem, const QString& destino, int erro) {
    const QString pasta = QFileInfo(destino).absolutePath();
    throw ErroBackup(erro == EFBIG
                         ? QStringLiteral("não foi possível copiar %1: o disco da pasta de trabalho do backup %2 "
                                          "não aceita um arquivo desse tamanho (veja Paths/Root); os arquivos da "
                                          "loja só foram lidos")
                               .arg(origem, pasta)
                         : QStringLiteral("não foi possível copiar %1: o disco da pasta de trabalho do backup %2 está "
                                          "cheio (veja Paths/Root); os arquivos da loja só foram lidos")
                               .arg(origem, pasta));
}

// Errors that concern the destination's disk, quota or file size limit, and so call for the
// message about the working folder.
static bool semEspaco(int erro) {
    return erro == ENOSPC || erro == EDQUOT || erro == EFBIG;
}

void CopiaTabela(const QString& origem, const QString& destino) {
    std::error_code ec;
    fs::remove(caminhoFs(destino), ec);
    if (!ehSqlite(origem)) {
        fs::copy_file(caminhoFs(origem), caminhoFs(destino), fs::copy_options::overwrite_existing, ec);
        if ((ec.category() == std::system_category() || ec.category() == std::generic_category()) &&
            semEspaco(ec.value()))
            discoCheio(origem, destino, ec.value());
        if (ec)
            throw ErroBackup(QStringLiteral("não foi possível copiar %1 para %2: %3")
                                 .arg(origem, destino, QString::fromLocal8Bit(ec.message().c_str())));
        return;
    }
    // Read-only: the copy must never change the shop's file, not even its journal mode.
    sqlite::Banco src = abre(origem, sqlite::SomenteLeitura, 10000);
    sqlite::Banco dst = abre(destino, sqlite::LeituraEEscrita | sqlite::Cria, 0);
    // A scratch copy: no journal, no syncs.
    dst.tenta("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF");
    // A megabyte of pages a step, each made durable before the next, so that the point-of-sale's
    // commits never wait behind one flush of the whole table.
    const int fd = ::open(QFile::encodeName(destino).constData(), O_WRONLY | O_CLOEXEC);
    const sqlite::Banco::Copia copia = src.copiaPara(dst, 1 << 20, [fd] {
        if (fd >= 0)
            ::fdatasync(fd);
    });
    if (fd >= 0) {
        ::fdatasync(fd);
        ::close(fd);
    }
    if (!copia.completa && semEspaco(copia.erroDoSistema))
        discoCheio(origem, destino, copia.erroDoSistema);
    if (!copia.completa)
        throw ErroBackup(QStringLiteral("não foi possível copiar %1: %2").arg(origem, copia.motivo));
    if (!dst.fecha())
        throw ErroBackup(QStringLiteral("não foi possível concluir a cópia %1").arg(destino));
}

// ui is kept by reference and handed to libzip, so it must outlive this object.
ArquivoZip::ArquivoZip(QString caminho, int nivel, IProgresso& ui)
    : caminho_(std::move(caminho)), nivel_(nivel), ui_(ui) {
    // libzip writes only when the archive is finished; a missing folder must show now.
    const QString pasta = QFileInfo(caminho_).absolutePath();
    if (!QFileInfo(pasta).isDir())
        throw ErroBackup(
            QStringLiteral("não foi possível criar o arquivo %1: a pasta %2 não existe").arg(caminho_, pasta));
    int erro = 0;
    za_ = zip_open(QFile::encodeName(caminho_).constData(), ZIP_CREATE | ZIP_TRUNCATE, &erro);
    if (!za_)
        throw ErroBackup(QStringLiteral("não foi possível criar o arquivo %1: %2").arg(caminho_, textoZip(erro)));
    // Calls progressoZip at steps of about one percent. &ui_ is the address of the IProgresso
    // itself, the type the callback casts back to.
    zip_register_progress_callback_with_state(za_, 0.01, &progressoZip, nullptr, &ui_);
}

// Without a successful fecha, as when an exception passes, the entries are dropped and no archive
// is written.
ArquivoZip::~ArquivoZip() {
    if (za_)
        zip_discard(za_);
}

// Only registers the entry, though level 0 already reads the file once for its CRC. A second entry
// of the same name replaces the first.
void ArquivoZip::adiciona(const QString& arquivo, const QString& nomeEntrada) {
    zip_error_t erro;
    zip_error_init(&erro);
    zip_source_t* fonte = nullptr;
    if (nivel_ == 0) {
        auto* a = new FonteArmazenada(arquivo);
        fonte = zip_source_function(za_, &FonteArmazenada::chamada, a);
        // libzip did not take the object, so it is still ours to delete.
        if (!fonte)
            delete a;
    } else {
        fonte = zip_source_file_create(QFile::encodeName(arquivo).constData(), 0, 0, &erro);
    }
    if (!fonte) {
        const QString t = QString::fromUtf8(zip_error_strerror(&erro));
        zip_error_fini(&erro);
        throw ErroBackup(QStringLiteral("não foi possível incluir %1 em %2: %3").arg(arquivo, caminho_, t));
    }
    zip_error_fini(&erro);
    const zip_int64_t i =
        zip_file_add(za_, nomeEntrada.toUtf8().constData(), fonte, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (i < 0) {
        // zip_file_add takes over the source only when it succeeds.
        zip_source_free(fonte);
        throw ErroBackup(QStringLiteral("não foi possível incluir %1 em %2: %3")
                             .arg(arquivo, caminho_, QString::fromUtf8(zip_strerror(za_))));
    }
    // Level 0 skips this: its source already declares its data deflated, so libzip copies it.
    if (nivel_ > 0 && zip_set_file_compression(za_, zip_uint64_t(i), ZIP_CM_DEFLATE, zip_uint32_t(nivel_)) != 0)
        throw ErroBackup(QStringLiteral("não foi possível compactar %1 em %2: %3")
                             .arg(arquivo, caminho_, QString::fromUtf8(zip_strerror(za_))));
}

// Here the sources are read, compressed and written. za_ ends up null on each path, so the
// destructor does not release it twice.
void ArquivoZip::fecha() {
    if (zip_get_num_entries(za_, 0) == 0) {
        // libzip writes no file for an archive without entries; a reader expects one.
        zip_discard(za_);
        za_ = nullptr;
        // A zip end record alone: the 4-byte signature and 18 zero bytes, which state zero entries
        // and no comment.
        static const char kVazio[22] = {'P', 'K', 5, 6};
        QFile f(caminho_);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(kVazio, sizeof kVazio) != sizeof kVazio ||
            !f.flush()) {
            // Taken before close, which resets the file's error.
            const QString motivo = f.errorString();
            f.close();
            QFile::remove(caminho_);
            throw ErroBackup(QStringLiteral("não foi possível gravar o arquivo %1: %2").arg(caminho_, motivo));
        }
        return;
    }
    if (zip_close(za_) != 0) {
        // libzip removes its own temporary file; the handle is still ours to release.
        const QString t = QString::fromUtf8(zip_strerror(za_));
        zip_discard(za_);
        za_ = nullptr;
        throw ErroBackup(QStringLiteral("não foi possível gravar o arquivo %1: %2").arg(caminho_, t));
    }
    za_ = nullptr;
}

} // namespace rp::backup
