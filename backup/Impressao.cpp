#include "Impressao.h"

#include "Compactacao.h"
#include "Config.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QSaveFile>
#include <QSet>
#include <QUrl>

#include <sys/stat.h>
#include <zlib.h>

#include <ctime>

namespace rp::backup {

namespace {

const QByteArray kCabecalho = "reposicao ultimo-backup 1";

// Wider than any file system's time stamp step (FAT's is 2 s; ext4 takes the kernel's coarse
// clock, a few milliseconds): a file whose times fall this close to the reading may be written
// again without its times moving.
constexpr qint64 kJanelaNs = 3'000'000'000LL;

qint64 agoraNs() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return qint64(t.tv_sec) * 1'000'000'000LL + t.tv_nsec;
}

bool recente(const EstadoArquivo& e, qint64 momentoNs) {
    return std::max(e.mtimeNs, e.ctimeNs) >= momentoNs - kJanelaNs;
}

// CRC-32 and Adler-32 of the content: cheap, and together they miss a change only by chance.
QString somaDoConteudo(const QString& arquivo, IProgresso& ui) {
    QFile f(arquivo);
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("unreadable");
    uLong crc = crc32(0L, Z_NULL, 0);
    uLong adler = adler32(0L, Z_NULL, 0);
    QByteArray buf(1 << 20, Qt::Uninitialized);
    for (qint64 n; (n = f.read(buf.data(), buf.size())) > 0;) {
        crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.constData()), uInt(n));
        adler = adler32(adler, reinterpret_cast<const Bytef*>(buf.constData()), uInt(n));
        ui.ProcessaMensagens();
    }
    if (f.error() != QFileDevice::NoError)
        return QStringLiteral("unreadable");
    return QStringLiteral("%1%2").arg(crc, 8, 16, QLatin1Char('0')).arg(adler, 8, 16, QLatin1Char('0'));
}

// stat(2) rather than QFileInfo: nanoseconds, and the inode change time, which no program can
// set back (a write that restores size and modification time still moves it).
std::optional<EstadoArquivo> estado(const QString& arquivo, const QString& nome) {
    struct stat st {};
    if (::stat(QFile::encodeName(arquivo).constData(), &st) != 0)
        return std::nullopt;
    EstadoArquivo e;
    e.nome = nome;
    e.tamanho = qint64(st.st_size);
    e.mtimeNs = qint64(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
    e.ctimeNs = qint64(st.st_ctim.tv_sec) * 1'000'000'000LL + st.st_ctim.tv_nsec;
    e.inode = qint64(st.st_ino);
    return e;
}

QByteArray codifica(const QString& t) {
    return QUrl::toPercentEncoding(t);
}

QString decodifica(const QByteArray& t) {
    return QUrl::fromPercentEncoding(t);
}

} // namespace

std::optional<EstadoArquivo> EstadoDoArquivo(const QString& arquivo, const QString& nome) {
    return estado(arquivo, nome);
}

Impressao LeImpressao(const QString& chave, const QString& dados, const QString& xml, IProgresso& ui,
                      const Impressao* registrada) {
    Impressao imp;
    imp.chave = chave;
    imp.momentoNs = agoraNs();
    QList<QString> caminhos;
    auto junta = [&](const QString& caminho, const QString& nome) {
        if (auto e = estado(caminho, nome)) {
            imp.arquivos.append(*e);
            caminhos.append(caminho);
        }
    };
    for (const char* ext : kExtensoesTabelas)
        for (const EntradaPasta& e : EntradasDaPasta(dados, QLatin1String(ext))) {
            ui.ProcessaMensagens();
            if (e.pasta)
                continue;
            const QString caminho = QDir(dados).filePath(e.nome);
            junta(caminho, e.nome);
            // Commits the point-of-sale made since the last checkpoint live only here. Its
            // change time is left out: SQLite run as root hands the log back to the table's
            // owner at every open, which moves it, and only SQLite writes the log, never
            // putting a modification time back. An empty log holds nothing: reading a table
            // through SQLite may create one.
            const QString log = caminho + QStringLiteral("-wal");
            if (auto w = estado(log, e.nome + QStringLiteral("-wal")); w && w->tamanho > 0) {
                w->ctimeNs = 0;
                imp.arquivos.append(*w);
                caminhos.append(log);
            }
        }
    if (!xml.isEmpty())
        for (const EntradaPasta& e : EntradasDaPasta(xml, QLatin1String(kExtensaoXml))) {
            ui.ProcessaMensagens();
            if (!e.pasta)
                junta(QDir(xml).filePath(e.nome), QStringLiteral("XML/") + e.nome);
        }
    QSet<QString> somados;
    if (registrada)
        for (const EstadoArquivo& e : registrada->arquivos)
            if (!e.conteudo.isEmpty())
                somados.insert(e.nome);
    for (qsizetype i = 0; i < imp.arquivos.size(); ++i)
        if (recente(imp.arquivos[i], imp.momentoNs) || somados.contains(imp.arquivos[i].nome))
            imp.arquivos[i].conteudo = somaDoConteudo(caminhos[i], ui);
    return imp;
}

QString Diferenca(const Impressao& registrada, const Impressao& agora) {
    if (registrada.chave != agora.chave)
        return QStringLiteral("o nome ou o lugar do arquivo mudou");
    QMap<QString, const EstadoArquivo*> antes;
    for (const EstadoArquivo& e : registrada.arquivos)
        antes.insert(e.nome, &e);
    for (const EstadoArquivo& a : agora.arquivos) {
        const EstadoArquivo* r = antes.take(a.nome);
        if (!r)
            return QStringLiteral("%1 é novo").arg(a.nome);
        // A file that was recent when recorded is judged by its content too, read now.
        if (!r->conteudo.isEmpty() && r->conteudo != a.conteudo)
            return QStringLiteral("%1 tem outro conteúdo").arg(a.nome);
        if (r->tamanho != a.tamanho || r->mtimeNs != a.mtimeNs || r->ctimeNs != a.ctimeNs || r->inode != a.inode)
            return QStringLiteral("%1 foi gravado").arg(a.nome);
    }
    if (!antes.isEmpty())
        return QStringLiteral("%1 sumiu").arg(antes.firstKey());
    return {};
}

bool MesmoConteudo(const Impressao& registrada, const Impressao& agora) {
    return Diferenca(registrada, agora).isEmpty();
}

RegistroDeEnvio RegistroDeEnvio::para(const QString& config) {
    // One per settings file, as only one instance runs per settings file.
    return RegistroDeEnvio(Config::arquivoDeEstado(config, QStringLiteral("backup")));
}

std::optional<EnvioRegistrado> RegistroDeEnvio::le() const {
    QFile f(arquivo_);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QList<QByteArray> linhas = f.readAll().split('\n');
    if (linhas.size() < 4 || linhas[0] != kCabecalho)
        return std::nullopt;
    EnvioRegistrado e;
    bool ok = true;
    auto numero = [&ok](const QByteArray& t) {
        bool bom = false;
        const qint64 n = t.toLongLong(&bom);
        ok = ok && bom;
        return n;
    };
    for (qsizetype i = 1; i < linhas.size() && ok; ++i) {
        const QList<QByteArray> c = linhas[i].split(' ');
        if (c[0] == "chave" && c.size() == 2) {
            e.impressao.chave = decodifica(c[1]);
        } else if (c[0] == "momento" && c.size() == 2) {
            e.impressao.momentoNs = numero(c[1]);
        } else if (c[0] == "host" && c.size() == 3) {
            e.tamanhoNoHost = numero(c[1]);
            e.dataNoHost = numero(c[2]);
        } else if (c[0] == "local" && c.size() == 6) {
            e.local.nome = decodifica(c[1]);
            e.local.tamanho = numero(c[2]);
            e.local.mtimeNs = numero(c[3]);
            e.local.ctimeNs = numero(c[4]);
            e.local.inode = numero(c[5]);
        } else if (c[0] == "a" && c.size() == 7) {
            EstadoArquivo a;
            a.nome = decodifica(c[1]);
            a.tamanho = numero(c[2]);
            a.mtimeNs = numero(c[3]);
            a.ctimeNs = numero(c[4]);
            a.inode = numero(c[5]);
            if (c[6] != "-")
                a.conteudo = QString::fromLatin1(c[6]);
            e.impressao.arquivos.append(a);
        } else if (!linhas[i].isEmpty()) {
            ok = false;
        }
    }
    if (!ok || e.tamanhoNoHost < 0)
        return std::nullopt;
    return e;
}

void RegistroDeEnvio::grava(const EnvioRegistrado& e) const {
    QDir().mkpath(QFileInfo(arquivo_).absolutePath());
    QByteArray t = kCabecalho + '\n';
    t += "chave " + codifica(e.impressao.chave) + '\n';
    t += "momento " + QByteArray::number(e.impressao.momentoNs) + '\n';
    t += "host " + QByteArray::number(e.tamanhoNoHost) + ' ' + QByteArray::number(e.dataNoHost) + '\n';
    if (!e.local.nome.isEmpty())
        t += "local " + codifica(e.local.nome) + ' ' + QByteArray::number(e.local.tamanho) + ' ' +
             QByteArray::number(e.local.mtimeNs) + ' ' + QByteArray::number(e.local.ctimeNs) + ' ' +
             QByteArray::number(e.local.inode) + '\n';
    for (const EstadoArquivo& a : e.impressao.arquivos) {
        // A sum is kept only while it is needed, so that a large table's is not read forever.
        const bool comSoma = !a.conteudo.isEmpty() && recente(a, e.impressao.momentoNs);
        t += "a " + codifica(a.nome) + ' ' + QByteArray::number(a.tamanho) + ' ' + QByteArray::number(a.mtimeNs) + ' ' +
             QByteArray::number(a.ctimeNs) + ' ' + QByteArray::number(a.inode) + ' ' +
             (comSoma ? a.conteudo.toLatin1() : QByteArray("-")) + '\n';
    }
    QSaveFile f(arquivo_);
    if (!f.open(QIODevice::WriteOnly) || f.write(t) != t.size() || !f.commit())
        throw ErroBackup(QStringLiteral("não foi possível gravar %1: %2").arg(arquivo_, f.errorString()));
}

void RegistroDeEnvio::apaga() const {
    QFile::remove(arquivo_);
}

} // namespace rp::backup
