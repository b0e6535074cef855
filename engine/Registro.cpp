/*
 * Sends Qt's messages and the program's own texts to a rotating file and to standard error.
 * instala publishes one shared Estado and hooks manipulador into Qt; manipulador, status and erro
 * all end in escreve, which writes the file record first and then decides the echo. One mutex
 * guards the shared state, and desinstala takes it away before freeing it. Before instala or after
 * desinstala, erro still reaches the console, while status is dropped.
 */
#include "Registro.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMutex>

#include <sys/stat.h>

#include <cstdio>

namespace rp::registro {

namespace {

struct Estado {
    Opcoes opcoes;
    QFile arquivo;
    // Found out once, in instala; a later redirection of standard error is not noticed by escreve.
    bool journal = false;
    QtMessageHandler anterior = nullptr;
};

// Recursive, and a nested message is dropped: a warning raised while a record is written must
// neither deadlock nor loop.
QRecursiveMutex mutex;
// Null while no log is installed. Read and replaced under the mutex.
Estado* estado = nullptr;
// Per thread: the recursive mutex lets the same thread in again, and this flag is what stops it
// there.
thread_local bool escrevendo = false;

// Names are padded to five characters so that the categories line up in the file.
const char* nomeDoNivel(QtMsgType t) {
    switch (t) {
    case QtDebugMsg:
        return "DEBUG";
    case QtInfoMsg:
        return "INFO ";
    case QtWarningMsg:
        return "WARN ";
    case QtCriticalMsg:
        return "ERROR";
    case QtFatalMsg:
        return "FATAL";
    }
    return "?";
}

// sd-daemon(3) priorities.
int prioridade(QtMsgType t) {
    switch (t) {
    case QtDebugMsg:
        return 7;
    case QtInfoMsg:
        return 6;
    case QtWarningMsg:
        return 4;
    case QtCriticalMsg:
        return 3;
    case QtFatalMsg:
        return 2;
    }
    return 6;
}

QString nomeRotacionado(int n) {
    return estado->arquivo.fileName() + QLatin1Char('.') + QString::number(n);
}

// reposicao.log becomes .1, .1 becomes .2, and the oldest is dropped.
void rotaciona() {
    estado->arquivo.close();
    QFile::remove(nomeRotacionado(estado->opcoes.arquivosGuardados));
    // Runs from the highest number down, because QFile::rename does not overwrite: with 4 kept, .4
    // is removed, then .3 becomes .4, .2 becomes .3 and .1 becomes .2. With 0 kept the loop does
    // nothing and the current file is deleted.
    for (int n = estado->opcoes.arquivosGuardados - 1; n >= 1; --n)
        QFile::rename(nomeRotacionado(n), nomeRotacionado(n + 1));
    if (estado->opcoes.arquivosGuardados >= 1)
        QFile::rename(estado->arquivo.fileName(), nomeRotacionado(1));
    else
        QFile::remove(estado->arquivo.fileName());
    (void)estado->arquivo.open(QIODevice::Append | QIODevice::WriteOnly);
}

// Which setting rules the echo: Normal follows eco, Status follows ecoStatus, Sempre ignores both.
enum class Eco { Normal, Status, Sempre };

void escreve(QtMsgType tipo, const QString& categoria, const QString& texto, Eco eco) {
    QMutexLocker trava(&mutex);
    if (!estado || escrevendo)
        return;
    escrevendo = true;
    // One record per line, so that a multi-line error never looks like two records.
    QString linha = texto;
    linha.replace(QLatin1Char('\n'), QLatin1String(" | "));
    if (estado->arquivo.isOpen()) {
        const QByteArray registro = QDateTime::currentDateTime().toString(Qt::ISODateWithMs).toUtf8() + ' ' +
                                    nomeDoNivel(tipo) + ' ' + categoria.toUtf8() + ": " + linha.toUtf8() + '\n';
        // Checked before writing, so a record is not split between files. One larger than the
        // limit still goes whole into an empty file instead of rotating for nothing.
        if (estado->arquivo.size() > 0 && estado->arquivo.size() + registro.size() > estado->opcoes.tamanhoMaximo)
            rotaciona();
        estado->arquivo.write(registro);
        estado->arquivo.flush();
    }
    if (estado->journal) {
        // The journal keeps what the terminal would show: a quiet run's one line per cycle.
        if (eco == Eco::Sempre || (eco == Eco::Status ? estado->opcoes.ecoStatus : estado->opcoes.eco))
            std::fprintf(stderr, "<%d>%s\n", prioridade(tipo), linha.toUtf8().constData());
    } else if (eco == Eco::Status) {
        if (estado->opcoes.ecoStatus)
            std::fprintf(stderr, "%s\n", texto.toUtf8().constData());
    } else if (eco == Eco::Sempre || estado->opcoes.eco) {
        std::fprintf(stderr, "reposicao: %s\n", texto.toUtf8().constData());
    }
    std::fflush(stderr);
    escrevendo = false;
}

// Debug messages are dropped here. A fatal one is written and flushed before the abort.
void manipulador(QtMsgType tipo, const QMessageLogContext& ctx, const QString& texto) {
    if (tipo != QtDebugMsg)
        escreve(tipo, QString::fromUtf8(ctx.category ? ctx.category : "default"), texto, Eco::Normal);
    if (tipo == QtFatalMsg)
        std::abort();
}

} // namespace

bool stderrEhJournal() {
    // "device:inode" of the stream systemd connected; a program that redirected stderr since
    // (or inherited the variable) writes elsewhere, and plain lines are right there.
    const QByteArray v = qgetenv("JOURNAL_STREAM");
    const qsizetype sep = v.indexOf(':');
    // Covers both an unset variable and one with nothing before the colon.
    if (sep <= 0)
        return false;
    struct stat st {};
    if (::fstat(2, &st) != 0)
        return false;
    bool ok1 = false, ok2 = false;
    const qulonglong dev = v.left(sep).toULongLong(&ok1);
    const qulonglong ino = v.mid(sep + 1).toULongLong(&ok2);
    return ok1 && ok2 && dev == qulonglong(st.st_dev) && ino == qulonglong(st.st_ino);
}

void instala(const Opcoes& opcoes) {
    // Removes an earlier log first; otherwise anterior would be manipulador itself, and the old
    // Estado would leak.
    desinstala();
    auto* e = new Estado;
    e->opcoes = opcoes;
    e->journal = stderrEhJournal();
    // With no folder, or one that cannot be created, the file stays closed and escreve only
    // echoes.
    if (!opcoes.pasta.isEmpty() && QDir().mkpath(opcoes.pasta)) {
        e->arquivo.setFileName(QDir(opcoes.pasta).filePath(QStringLiteral("reposicao.log")));
        if (!e->arquivo.open(QIODevice::Append | QIODevice::WriteOnly))
            std::fprintf(stderr, "reposicao: o registro %s não pode ser gravado: %s\n",
                         e->arquivo.fileName().toUtf8().constData(), e->arquivo.errorString().toUtf8().constData());
    }
    {
        QMutexLocker trava(&mutex);
        estado = e;
    }
    e->anterior = qInstallMessageHandler(manipulador);
}

void desinstala() {
    Estado* e = nullptr;
    {
        QMutexLocker trava(&mutex);
        // Once swapped out under the lock, the Estado is out of reach of other threads, as escreve
        // holds the lock for as long as it uses it. Messages arriving before the handler is
        // restored find null and are dropped.
        std::swap(e, estado);
    }
    if (e) {
        qInstallMessageHandler(e->anterior);
        delete e;
    }
}

bool instalado() {
    QMutexLocker trava(&mutex);
    return estado != nullptr;
}

void status(const QString& texto) {
    if (!texto.isEmpty())
        escreve(QtInfoMsg, QStringLiteral("status"), texto, Eco::Status);
}

void erro(const QString& texto) {
    if (instalado())
        escreve(QtCriticalMsg, QStringLiteral("reposicao"), texto, Eco::Sempre);
    else
        aoConsole(texto);
}

void aoConsole(const QString& texto, int prioridade) {
    if (stderrEhJournal())
        std::fprintf(stderr, "<%d>%s\n", prioridade,
                     QString(texto).replace(QLatin1Char('\n'), QLatin1String(" | ")).toUtf8().constData());
    else
        std::fprintf(stderr, "reposicao: %s\n", texto.toUtf8().constData());
    std::fflush(stderr);
}

QString arquivo() {
    QMutexLocker trava(&mutex);
    return estado ? estado->arquivo.fileName() : QString();
}

} // namespace rp::registro
