// What every fuzz target shares: the input as Qt's types, and a property that must hold.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

// A property that failed is a finding: libFuzzer keeps the input that broke it.
#define CONFERE(condicao, ...)                                                                                         \
    do {                                                                                                               \
        if (!(condicao)) {                                                                                             \
            std::fprintf(stderr, "property broken: %s\n", #condicao);                                                  \
            std::fprintf(stderr, "" __VA_ARGS__);                                                                      \
            std::fprintf(stderr, "\n");                                                                                \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (0)

inline QByteArray bytesDe(const uint8_t* dados, size_t tamanho) {
    return QByteArray(reinterpret_cast<const char*>(dados), qsizetype(tamanho));
}

// A folder of its own, under $TMPDIR, for a target that writes files; removed at a normal exit.
inline const QString& pastaDoFuzz(const char* nome) {
    static const QString pasta = [nome] {
        QString p = QDir::tempPath() + QStringLiteral("/reposicao-fuzz-%1-%2").arg(QLatin1String(nome)).arg(getpid());
        QDir(p).removeRecursively();
        QDir().mkpath(p);
        return p;
    }();
    static const bool limpa = [] { return std::atexit([] { QDir(pasta).removeRecursively(); }) == 0; }();
    (void)limpa;
    return pasta;
}
