/*
 * Writes the final archive in one pass: a ZIP whose entries, DADOS.zip and XML.zip, are ZIPs built
 * on the fly, never as files of their own. ArquivoInterno cuts each file into pieces, the threads
 * of Oficina deflate them, EntradaArmazenada wraps the result in stored blocks and Saida puts it
 * on disk. CRCs and sizes are known only after the data, so headers leave room that is filled in
 * later. This fixes the closing order: inner directory, last stored block, outer sizes, outer
 * directory, file. All of it runs on an idle-priority thread while the calling thread serves
 * IProgresso.
 */
#include "Montagem.h"

#include "Compactacao.h"
#include "Parada.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace rp::backup {

namespace {

// What is written before the next fdatasync(): small steps, so that the point-of-sale's own
// commit never queues behind a large flush.
constexpr qint64 kPassoDuravel = 1 << 20;
// The unit of parallel deflate: each is deflated on its own, primed with the 32 KiB before it.
constexpr qsizetype kPedaco = 1 << 20;
// Deflate refers back at most 32 KiB, so a longer dictionary would gain nothing.
constexpr qsizetype kDicionario = 32 << 10;
constexpr int kNivel = 6;
// The length field of a stored block has 16 bits, which makes this the largest block.
constexpr quint32 kBlocoArmazenado = 65535;
constexpr qint64 kLimiteSimples = 0xFFFFFFFFLL - (64LL << 20); // room for headers and growth

// ZIP numbers are little-endian: poe32 of 0x04034b50 appends the bytes 50 4B 03 04.
void poe16(QByteArray& b, quint32 v) {
    b.append(char(v & 0xff)).append(char((v >> 8) & 0xff));
}
void poe32(QByteArray& b, quint32 v) {
    poe16(b, v & 0xffff);
    poe16(b, v >> 16);
}

// The file's time as the ZIP format keeps it (local time, 2-s steps).
std::pair<quint16, quint16> horaDos(const QDateTime& quando) {
    const QDateTime t = quando.toLocalTime();
    const QDate d = t.date();
    const QTime h = t.time();
    // The year has 7 bits counted from 1980, hence the clamp to 1980..2107; month and day stay as
    // they are. For 2025-12-16 13:45:30 the time is 13<<11 | 45<<5 | 15 = 28079 and the date 45<<9
    // | 12<<5 | 16 = 23440.
    const int ano = std::clamp(d.year(), 1980, 2107);
    return {quint16((h.hour() << 11) | (h.minute() << 5) | (h.second() / 2)),
            quint16(((ano - 1980) << 9) | (d.month() << 5) | d.day())};
}

QString erroDoSistema(int e) {
    return QString::fromLocal8Bit(std::strerror(e));
}

// A file written in order, made durable a step at a time; a few places written again at the end.
class Saida {
public:
    explicit Saida(QString caminho) : caminho_(std::move(caminho)) {
        // An existing file at this path is emptied at once. When the open fails the constructor
        // throws, so the destructor does not run and nothing is unlinked.
        fd_ = ::open(QFile::encodeName(caminho_).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0)
            falha(errno);
        buf_.reserve(256 << 10);
    }
    ~Saida() {
        // An fd_ still open here means fecha() was not completed, as when an exception unwinds the
        // writer: the partial file is removed, so that it cannot pass for an archive.
        if (fd_ >= 0) {
            ::close(fd_);
            ::unlink(QFile::encodeName(caminho_).constData());
        }
    }
    Saida(const Saida&) = delete;
    Saida& operator=(const Saida&) = delete;

    void escreve(const char* p, qint64 n) {
        buf_.append(p, n);
        pos_ += n;
        if (buf_.size() >= (256 << 10))
            esvazia();
    }
    void escreve(const QByteArray& b) { escreve(b.constData(), b.size()); }
    [[nodiscard]] qint64 posicao() const { return pos_; }
    // Places written already (headers whose sizes are known only now).
    void escreveEm(qint64 onde, const char* p, qint64 n) {
        // The buffer must reach the disk first, or the place to be rewritten might still be in
        // memory and later be written over the new bytes. pwrite() leaves the file offset alone,
        // so the next write still appends, and pos_ does not change. Only positions below
        // posicao() may be given.
        esvazia();
        while (n > 0) {
            const ssize_t k = ::pwrite(fd_, p, size_t(n), onde);
            if (k < 0 && errno == EINTR)
                continue;
            if (k <= 0)
                falha(k < 0 ? errno : EIO);
            p += k;
            n -= k;
            onde += k;
        }
    }
    void fecha() {
        esvazia();
        sincroniza();
        if (::close(fd_) != 0) {
            fd_ = -1;
            falha(errno);
        }
        fd_ = -1;
    }

private:
    void esvazia() {
        const char* p = buf_.constData();
        qint64 n = buf_.size();
        while (n > 0) {
            // A write may take only part of the buffer, so the loop goes on from where it stopped;
            // an interrupted call is repeated.
            const ssize_t k = ::write(fd_, p, size_t(n));
            if (k < 0 && errno == EINTR)
                continue;
            if (k <= 0)
                falha(k < 0 ? errno : EIO);
            p += k;
            n -= k;
            naoDuravel_ += k;
        }
        buf_.clear();
        // Four full stored blocks (4 x 65540 = 262160 bytes) are enough to pass the 256 KiB buffer
        // limit, and four such flushes (1048640 bytes) to pass kPassoDuravel and cause a sync.
        if (naoDuravel_ >= kPassoDuravel)
            sincroniza();
    }
    void sincroniza() {
        if (::fdatasync(fd_) != 0)
            falha(errno);
        naoDuravel_ = 0;
    }
    [[noreturn]] void falha(int e) const {
        const QString pasta = QFileInfo(caminho_).absolutePath();
        if (e == ENOSPC || e == EDQUOT || e == EFBIG)
            throw ErroBackup(QStringLiteral("não foi possível gravar o arquivo %1: o disco da pasta de trabalho do "
                                            "backup %2 está cheio ou não aceita um arquivo desse tamanho (veja "
                                            "Paths/Root); os arquivos da loja só foram lidos")
                                 .arg(caminho_, pasta));
        throw ErroBackup(QStringLiteral("não foi possível gravar o arquivo %1: %2").arg(caminho_, erroDoSistema(e)));
    }

    QString caminho_;
    int fd_ = -1;
    QByteArray buf_;
    qint64 pos_ = 0;
    qint64 naoDuravel_ = 0;
};

// An entry of the final archive whose data is another archive: deflate data made only of stored
// blocks (BTYPE 00) of 65535 bytes, the last one shorter and final. Its CRC is kept by segment,
// so that the places left for the inner entries' sizes can be filled in at the end.
class EntradaArmazenada {
public:
    // inicio_ is taken from the current position, so the entry's local header must be written
    // before this object is made. Nothing else may append to s until fecha() returns, because the
    // block positions are computed from inicio_.
    EntradaArmazenada(Saida& s) : s_(s), inicio_(s.posicao()) { bloco_.reserve(kBlocoArmazenado); }

    void escreve(const char* p, qint64 n) {
        crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(p), size_t(n));
        tamanhoSegmento_ += n;
        guarda(p, n);
    }
    void escreve(const QByteArray& b) { escreve(b.constData(), b.size()); }
    [[nodiscard]] qint64 interno() const { return interno_; }

    // Leaves 12 bytes to be filled in by preenche(); returns the place's number.
    int reserva() {
        // The running segment is closed and the place gets a segment of its own, since its CRC
        // depends on bytes not known yet. The zeros go through guarda() and not escreve(), which
        // would count them in the CRC of the next segment.
        segmentos_.push_back({crc_, tamanhoSegmento_, -1});
        segmentos_.push_back({0, 12, int(lugares_.size())});
        lugares_.push_back({interno_, {}});
        crc_ = crc32(0L, Z_NULL, 0);
        tamanhoSegmento_ = 0;
        static const char zeros[12] = {};
        guarda(zeros, 12);
        return int(lugares_.size()) - 1;
    }
    void preenche(int lugar, const std::array<char, 12>& valor) { lugares_[size_t(lugar)].valor = valor; }

    // The last block goes out; the places are written. Returns the CRC of the inner archive.
    quint32 fecha() {
        // The final block goes out before any place is written, because a place may lie in it.
        // Then crc32_combine joins the segments in order, taking the filled-in values for the
        // places, so the data need not be read again.
        emite(true);
        segmentos_.push_back({crc_, tamanhoSegmento_, -1});
        uLong crc = crc32(0L, Z_NULL, 0);
        for (const Segmento& g : segmentos_) {
            if (g.lugar >= 0) {
                const auto& v = lugares_[size_t(g.lugar)].valor;
                crc = crc32_combine(crc, crc32(0L, reinterpret_cast<const Bytef*>(v.data()), 12), 12);
            } else {
                crc = crc32_combine(crc, g.crc, z_off_t(g.tamanho));
            }
        }
        for (const Lugar& l : lugares_)
            for (qint64 i = 0; i < 12;) {
                // A place may straddle two blocks: each run inside one block.
                const qint64 o = l.interno + i;
                const qint64 dentro = o % kBlocoArmazenado;
                const qint64 k = std::min<qint64>(12 - i, kBlocoArmazenado - dentro);
                // Each full block takes 65540 bytes in the file, 5 of them header. A place at
                // inner offset 65530 is split: 5 bytes go to inicio_ + 65535, the end of the first
                // block, and the other 7 to inicio_ + 65545, just past the second block's header.
                s_.escreveEm(inicio_ + (o / kBlocoArmazenado) * (kBlocoArmazenado + 5) + 5 + dentro, l.valor.data() + i,
                             k);
                i += k;
            }
        return quint32(crc);
    }
    // Right only after fecha(): until then the pending block is not counted.
    [[nodiscard]] qint64 comprimido() const { return s_.posicao() - inicio_; }

private:
    struct Segmento {
        uLong crc;
        qint64 tamanho;
        int lugar;
    };
    struct Lugar {
        qint64 interno;
        std::array<char, 12> valor;
    };

    void guarda(const char* p, qint64 n) {
        while (n > 0) {
            // A full block is held back until more bytes come, so that fecha() can still mark it
            // as the final one. An inner archive of exactly 65535 bytes thus makes one block, not
            // a full one and an empty one.
            if (bloco_.size() == qsizetype(kBlocoArmazenado))
                emite(false);
            const qint64 k = std::min<qint64>(n, kBlocoArmazenado - bloco_.size());
            bloco_.append(p, k);
            p += k;
            n -= k;
            interno_ += k;
        }
    }
    void emite(bool final) {
        const quint32 n = quint32(bloco_.size());
        // The header is the final bit with type 00, then the length and its complement. A final
        // block of 10 bytes starts with 01 0A 00 F5 FF.
        const char cabeca[5] = {char(final ? 1 : 0), char(n & 0xff), char(n >> 8), char(~n & 0xff),
                                char((~n >> 8) & 0xff)};
        s_.escreve(cabeca, 5);
        s_.escreve(bloco_);
        bloco_.clear();
    }

    Saida& s_;
    const qint64 inicio_;
    QByteArray bloco_;
    qint64 interno_ = 0;
    uLong crc_ = crc32(0L, Z_NULL, 0);
    qint64 tamanhoSegmento_ = 0;
    std::vector<Segmento> segmentos_;
    std::vector<Lugar> lugares_;
};

// Threads at idle priority that deflate pieces of a file.
class Oficina {
public:
    explicit Oficina(int n) {
        for (int i = 0; i < n; ++i)
            linhas_.emplace_back([this] {
                PrioridadeOciosa();
                for (;;) {
                    std::function<void()> t;
                    {
                        std::unique_lock<std::mutex> trava(m_);
                        cv_.wait(trava, [this] { return fim_ || !fila_.empty(); });
                        // The wait also ends when fim_ is set, but a thread leaves only once the
                        // queue is empty, so the destructor lets every queued task run before it
                        // joins.
                        if (fila_.empty())
                            return;
                        t = std::move(fila_.front());
                        fila_.pop_front();
                    }
                    // The task runs with the mutex released, or the threads would deflate one at a
                    // time. It must not throw, as nothing here would catch it; adiciona() hands
                    // over packaged tasks, which keep an exception in their future.
                    t();
                }
            });
    }
    ~Oficina() {
        {
            const std::lock_guard<std::mutex> trava(m_);
            fim_ = true;
        }
        cv_.notify_all();
        for (std::thread& t : linhas_)
            t.join();
    }
    Oficina(const Oficina&) = delete;
    Oficina& operator=(const Oficina&) = delete;

    void entrega(std::function<void()> t) {
        {
            const std::lock_guard<std::mutex> trava(m_);
            fila_.push_back(std::move(t));
        }
        cv_.notify_one();
    }
    [[nodiscard]] int tamanho() const { return int(linhas_.size()); }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> fila_;
    std::vector<std::thread> linhas_;
    bool fim_ = false;
};

struct Pedaco {
    QByteArray saida;
    uLong crc = 0;
    qint64 tamanho = 0;
};

// One piece as raw deflate data that the next piece's data may follow: primed with what came
// before it, ended on a byte boundary (a sync flush), the last one with the final block.
Pedaco deflatePedaco(const QByteArray& entrada, const QByteArray& antes, bool ultimo) {
    z_stream z{};
    // Negative window bits ask for raw deflate, without zlib header or trailer, which is what a
    // ZIP entry holds.
    if (deflateInit2(&z, kNivel, Z_DEFLATED, -MAX_WBITS, MAX_MEM_LEVEL, Z_DEFAULT_STRATEGY) != Z_OK)
        throw ErroBackup(QStringLiteral("não foi possível iniciar a compressão"));
    // The dictionary is the tail of the previous piece. A reader has those bytes in its window
    // when it gets here, so matches may reach back into them even though the pieces are deflated
    // separately.
    if (!antes.isEmpty())
        deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(antes.constData()), uInt(antes.size()));
    Pedaco p;
    p.saida.resize(qsizetype(deflateBound(&z, uLong(entrada.size()))) + 16);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(entrada.constData()));
    z.avail_in = uInt(entrada.size());
    int rc = Z_OK;
    // zlib asks to be called again, with more room, for as long as it fills all it was given.
    for (;;) {
        // Set again on each turn, because resize() may have moved the buffer; total_out tells how
        // much is already in it.
        z.next_out = reinterpret_cast<Bytef*>(p.saida.data()) + z.total_out;
        z.avail_out = uInt(p.saida.size() - qsizetype(z.total_out));
        rc = deflate(&z, ultimo ? Z_FINISH : Z_SYNC_FLUSH);
        if (rc == Z_STREAM_ERROR || rc == Z_STREAM_END || z.avail_out != 0)
            break;
        p.saida.resize(p.saida.size() * 2);
    }
    // Z_BUF_ERROR is no failure after a sync flush: when the output filled the buffer exactly, the
    // extra call finds nothing left to do. The last piece must reach Z_STREAM_END, or the stream
    // would have no final block.
    const bool bom = ultimo ? rc == Z_STREAM_END : (rc == Z_OK || rc == Z_BUF_ERROR) && z.avail_in == 0;
    p.saida.resize(qsizetype(z.total_out));
    deflateEnd(&z);
    if (!bom)
        throw ErroBackup(QStringLiteral("a compressão falhou (%1)").arg(rc));
    p.crc = crc32_z(0L, reinterpret_cast<const Bytef*>(entrada.constData()), size_t(entrada.size()));
    p.tamanho = entrada.size();
    return p;
}

struct Central {
    QByteArray nome;
    quint32 crc = 0, comprimido = 0, tamanho = 0, local = 0, atributos = 0;
    quint16 hora = 0, data = 0;
    quint16 marcas = 0; // general purpose flags: bit 11 for a name beyond ASCII
};

// A name beyond ASCII is marked as UTF-8, as libzip marks it.
quint16 marcasDoNome(const QByteArray& nome) {
    for (const char ch : nome)
        if (static_cast<unsigned char>(ch) >= 0x80)
            return 0x0800;
    return 0;
}

// An entry's local header, around the CRC and sizes (12 bytes) that are known only once its
// data is: each writer leaves that room its own way.
QByteArray inicioDoLocal(const Central& c) {
    // These fields take 14 bytes, so the CRC and sizes start 14 bytes into the entry;
    // MontaArquivoFinal counts on that when it fills them in. Version 20 and method 8 stand for
    // ZIP 2.0 and deflate.
    QByteArray b;
    poe32(b, 0x04034b50);
    poe16(b, 20);
    poe16(b, c.marcas);
    poe16(b, 8);
    poe16(b, c.hora);
    poe16(b, c.data);
    return b;
}
QByteArray fimDoLocal(const Central& c) {
    QByteArray b;
    poe16(b, quint32(c.nome.size()));
    poe16(b, 0);
    b += c.nome;
    return b;
}

// Repeats the fields of the local header with the final CRC and sizes, and adds the attributes and
// the offset of that local header. The zeros are the extra field, the comment, the disk number and
// the internal attributes.
QByteArray cabecalhoCentral(const Central& c) {
    QByteArray b;
    poe32(b, 0x02014b50);
    poe16(b, 0x033F); // made by: Unix, ZIP 6.3
    poe16(b, 20);
    poe16(b, c.marcas);
    poe16(b, 8);
    poe16(b, c.hora);
    poe16(b, c.data);
    poe32(b, c.crc);
    poe32(b, c.comprimido);
    poe32(b, c.tamanho);
    poe16(b, quint32(c.nome.size()));
    poe16(b, 0);
    poe16(b, 0);
    poe16(b, 0);
    poe16(b, 0);
    poe32(b, c.atributos);
    poe32(b, c.local);
    b += c.nome;
    return b;
}

QByteArray fimDoArquivo(quint32 entradas, quint32 tamanhoCentral, quint32 inicioCentral) {
    QByteArray b;
    poe32(b, 0x06054b50);
    poe16(b, 0);
    poe16(b, 0);
    // The count appears twice, for this disk and for the whole archive, which are the same in a
    // single-file ZIP.
    poe16(b, entradas);
    poe16(b, entradas);
    poe32(b, tamanhoCentral);
    poe32(b, inicioCentral);
    poe16(b, 0);
    return b;
}

// The 12 bytes in the order a local header keeps them, for both the inner and the outer entries.
std::array<char, 12> tamanhos(quint32 crc, quint32 comprimido, quint32 tamanho) {
    QByteArray b;
    poe32(b, crc);
    poe32(b, comprimido);
    poe32(b, tamanho);
    std::array<char, 12> v{};
    std::memcpy(v.data(), b.constData(), 12);
    return v;
}

// An inner archive (DADOS.zip, XML.zip) written into an entry of the final one.
class ArquivoInterno {
public:
    ArquivoInterno(EntradaArmazenada& e, Oficina& oficina) : e_(e), oficina_(oficina) {}

    void adiciona(const QString& caminho, const QString& nome) {
        struct stat st {};
        if (::stat(QFile::encodeName(caminho).constData(), &st) != 0)
            throw ErroBackup(QStringLiteral("não foi possível incluir %1: %2").arg(caminho, erroDoSistema(errno)));
        QFile f(caminho);
        if (!f.open(QIODevice::ReadOnly))
            throw ErroBackup(QStringLiteral("não foi possível incluir %1: %2").arg(caminho, f.errorString()));
        Central c;
        c.nome = nome.toUtf8();
        // Offsets inside an inner archive count from its own first byte, not from the start of the
        // final file, so that it opens on its own once extracted.
        c.local = quint32(e_.interno());
        // The upper 16 bits hold the Unix mode, so type and permissions go into the archive.
        c.atributos = quint32(st.st_mode & 0xffff) << 16;
        std::tie(c.hora, c.data) = horaDos(QDateTime::fromSecsSinceEpoch(st.st_mtim.tv_sec));
        c.marcas = marcasDoNome(c.nome);
        e_.escreve(inicioDoLocal(c));
        const int lugar = e_.reserva();
        e_.escreve(fimDoLocal(c));

        uLong crc = crc32(0L, Z_NULL, 0);
        qint64 lido = 0, comprimido = 0;
        std::deque<std::future<Pedaco>> emCurso;
        // Takes the oldest piece, waiting for it if needed. Pieces may finish in any order, but
        // must be written in file order, both for the deflate stream and for crc32_combine. get()
        // also raises here what failed in deflatePedaco.
        const auto recolhe = [&] {
            const Pedaco p = emCurso.front().get();
            emCurso.pop_front();
            e_.escreve(p.saida);
            crc = crc32_combine(crc, p.crc, z_off_t(p.tamanho));
            comprimido += p.saida.size();
        };
        QByteArray antes;
        QByteArray pedaco = f.read(kPedaco);
        for (;;) {
            parada::verifica();
            if (f.error() != QFileDevice::NoError)
                throw ErroBackup(QStringLiteral("não foi possível ler %1: %2").arg(caminho, f.errorString()));
            // Reading one piece ahead tells whether the current one is the last, which must carry
            // the final block. A file of exactly 1 MiB makes one piece, one of 2.5 MiB makes
            // three, and an empty file still makes one empty piece, whose output is a valid empty
            // stream.
            QByteArray proximo = pedaco.size() == kPedaco ? f.read(kPedaco) : QByteArray();
            const bool ultimo = proximo.isEmpty();
            lido += pedaco.size();
            // std::function needs a callable that can be copied and packaged_task cannot be, hence
            // the shared pointer. The task holds its own piece and dictionary, so it stays valid
            // if adiciona() leaves early by an exception.
            auto tarefa = std::make_shared<std::packaged_task<Pedaco()>>(
                [pedaco, antes, ultimo] { return deflatePedaco(pedaco, antes, ultimo); });
            emCurso.push_back(tarefa->get_future());
            oficina_.entrega([tarefa] { (*tarefa)(); });
            // Bounds the memory in use: with 8 threads, the sixteenth piece in flight makes the
            // reader wait for the oldest. Twice the number of threads keeps work queued while one
            // piece is being written.
            if (qsizetype(emCurso.size()) >= 2 * qsizetype(oficina_.tamanho()))
                recolhe();
            if (ultimo)
                break;
            antes = pedaco.right(kDicionario);
            pedaco = std::move(proximo);
        }
        while (!emCurso.empty())
            recolhe();
        // The file may have grown since it was planned. This check must come before the casts to
        // 32 bits below, which would cut larger values silently.
        if (lido > kLimiteSimples || comprimido > kLimiteSimples)
            throw ErroBackup(QStringLiteral("%1 passou de 4 GiB enquanto era lido").arg(caminho));
        c.crc = quint32(crc);
        c.comprimido = quint32(comprimido);
        c.tamanho = quint32(lido);
        e_.preenche(lugar, tamanhos(c.crc, c.comprimido, c.tamanho));
        centrais_.push_back(std::move(c));
    }

    void fecha() {
        // The directory starts where the last entry ended, and its size is measured before the end
        // record is appended: arguments are computed before escreve() is entered. No adiciona()
        // may follow.
        const qint64 inicio = e_.interno();
        for (const Central& c : centrais_)
            e_.escreve(cabecalhoCentral(c));
        e_.escreve(fimDoArquivo(quint32(centrais_.size()), quint32(e_.interno() - inicio), quint32(inicio)));
    }

private:
    EntradaArmazenada& e_;
    Oficina& oficina_;
    std::vector<Central> centrais_;
};

// The copies of one backup go as soon as they are packed, and on every way out.
struct Copia {
    QString caminho;
    // Removes whatever caminho names, so it must be a copy and never a file of the shop.
    ~Copia() {
        if (!caminho.isEmpty())
            QFile::remove(caminho);
    }
};

int nucleos() {
    // hardware_concurrency() may answer 0 when it cannot tell; that becomes 1 thread, and 16 cores
    // become 8.
    const unsigned n = std::thread::hardware_concurrency();
    return int(std::clamp(n, 1U, 8U));
}

} // namespace

void PrioridadeOciosa() {
    // Acts on the calling thread alone, so each worker calls it for itself. The results are
    // ignored: where the system refuses, the work goes on at the priority it had.
    sched_param p{};
    p.sched_priority = 0;
    pthread_setschedparam(pthread_self(), SCHED_IDLE, &p);
    // ioprio_set(IOPRIO_WHO_PROCESS, 0 = this thread, IOPRIO_CLASS_IDLE << IOPRIO_CLASS_SHIFT)
    syscall(SYS_ioprio_set, 1, 0, 3 << 13);
}

bool CabeNoZipSimples(const PlanoDoArquivo& plano) {
    // Adds 1/64 to the sizes as margin: 4000000000 bytes count as 4062500000 and fit below
    // 4227858431, while 4200000000 count as 4265625000 and do not. Each inner archive must also
    // stay below 65535 entries, as the end record counts them in 16 bits.
    qint64 total = 0;
    qsizetype entradas = 0;
    for (const GrupoDoArquivo& g : plano.tabelas)
        for (const ItemDoArquivo& i : g.itens) {
            total += QFileInfo(i.caminho).size();
            ++entradas;
        }
    qint64 xml = 0;
    for (const ItemDoArquivo& i : plano.xml.itens)
        xml += QFileInfo(i.caminho).size();
    // Deflate may grow what does not compress by a few bytes in 16 KiB.
    return total + total / 64 + xml + xml / 64 < kLimiteSimples && entradas < 65535 && plano.xml.itens.size() < 65535;
}

void EmPrioridadeOciosa(IProgresso& ui,
                        const std::function<void(const std::function<void(const QString&)>& mostra)>& trabalho) {
    std::mutex m;
    std::condition_variable cv;
    std::deque<QString> textos;
    bool feito = false;
    std::exception_ptr erro;
    std::thread linha([&] {
        PrioridadeOciosa();
        try {
            trabalho([&](const QString& t) {
                const std::lock_guard<std::mutex> trava(m);
                textos.push_back(t);
                cv.notify_all();
            });
        } catch (...) {
            // An exception must not leave the thread function, which would end the program. It is
            // kept here and raised again on the calling thread after join(), which also makes
            // reading erro without the lock correct.
            erro = std::current_exception();
        }
        const std::lock_guard<std::mutex> trava(m);
        feito = true;
        cv.notify_all();
    });
    for (bool acabou = false; !acabou;) {
        std::deque<QString> mostrar;
        {
            std::unique_lock<std::mutex> trava(m);
            cv.wait_for(trava, std::chrono::milliseconds(50), [&] { return feito || !textos.empty(); });
            // Texts and feito are taken under one lock, so texts queued before the end are still
            // shown in the last round. They are shown after the lock is released, so that a slow
            // window does not hold up the worker. The 50 ms limit keeps messages processed when no
            // text comes.
            mostrar.swap(textos);
            acabou = feito;
        }
        for (const QString& t : mostrar)
            ui.Mostra(t);
        try {
            ui.ProcessaMensagens();
        } catch (...) {
            // The window's own trouble waits until the archive is done.
        }
    }
    linha.join();
    if (erro)
        std::rethrow_exception(erro);
}

void MontaArquivoFinal(const QString& destino, const PlanoDoArquivo& plano, IProgresso& ui) {
    const QString pasta = QFileInfo(destino).absolutePath();
    if (!QFileInfo(pasta).isDir())
        throw ErroBackup(
            QStringLiteral("não foi possível criar o arquivo %1: a pasta %2 não existe").arg(destino, pasta));
    EmPrioridadeOciosa(ui, [&](const std::function<void(const QString&)>& mostra) {
        // Declared before s, so it is destroyed after it: on an exception the partial file goes
        // first, then the threads finish what is queued and are joined.
        Oficina oficina(nucleos());
        Saida s(destino);
        std::vector<Central> externas;
        // Writes one outer entry: header with 12 empty bytes, inner archive, then the real values
        // over those bytes. Positions and sizes are cast to 32 bits, so the plan must fit what
        // CabeNoZipSimples accepts.
        const auto entrada = [&](const QString& nome, const std::function<void(ArquivoInterno&)>& enche) {
            Central c;
            c.nome = nome.toUtf8();
            c.local = quint32(s.posicao());
            c.atributos = quint32(0100644) << 16;
            std::tie(c.hora, c.data) = horaDos(QDateTime::currentDateTime());
            c.marcas = marcasDoNome(c.nome);
            s.escreve(inicioDoLocal(c) + QByteArray(12, '\0') + fimDoLocal(c));
            EntradaArmazenada e(s);
            ArquivoInterno interno(e, oficina);
            enche(interno);
            interno.fecha();
            // Read after interno.fecha(), as the inner directory is part of the entry's data. The
            // stored size below must wait for e.fecha(), which writes the last block.
            c.tamanho = quint32(e.interno());
            c.crc = e.fecha();
            c.comprimido = quint32(e.comprimido());
            const std::array<char, 12> v = tamanhos(c.crc, c.comprimido, c.tamanho);
            s.escreveEm(c.local + 14, v.data(), 12);
            externas.push_back(std::move(c));
        };
        entrada(QStringLiteral("DADOS.zip"), [&](ArquivoInterno& dados) {
            for (const GrupoDoArquivo& g : plano.tabelas) {
                mostra(g.texto);
                for (const ItemDoArquivo& i : g.itens) {
                    parada::verifica();
                    if (!i.copia) {
                        dados.adiciona(i.caminho, i.nome);
                        continue;
                    }
                    // Made before the copy starts, so a copy that fails halfway is removed too. It
                    // goes at the end of each turn, so these copies never pile up. plano.trabalho
                    // must not be the folder of the table itself, or the removal would hit the
                    // original.
                    Copia copia{QDir(plano.trabalho).filePath(i.nome)};
                    CopiaTabela(i.caminho, copia.caminho);
                    dados.adiciona(copia.caminho, i.nome);
                }
            }
            mostra(plano.textoDepoisDasTabelas);
        });
        if (plano.comXml)
            entrada(QStringLiteral("XML.zip"), [&](ArquivoInterno& xml) {
                mostra(plano.xml.texto);
                for (const ItemDoArquivo& i : plano.xml.itens) {
                    parada::verifica();
                    xml.adiciona(i.caminho, i.nome);
                }
            });
        const qint64 inicio = s.posicao();
        for (const Central& c : externas)
            s.escreve(cabecalhoCentral(c));
        s.escreve(fimDoArquivo(quint32(externas.size()), quint32(s.posicao() - inicio), quint32(inicio)));
        // Must be the last step: it flushes and syncs what remains, and only after it does the
        // destructor of s leave the file in place.
        s.fecha();
    });
}

} // namespace rp::backup
