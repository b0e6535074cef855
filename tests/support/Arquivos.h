#pragma once
// Files the backup tests write and read back whole.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QString>

namespace rp::teste {

inline QByteArray conteudo(const QString& arquivo) {
    QFile f(arquivo);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

inline void grava(const QString& arquivo, const QByteArray& dados) {
    QDir().mkpath(QFileInfo(arquivo).absolutePath());
    QFile f(arquivo);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << arquivo.toStdString();
    f.write(dados);
}

// Bytes that do not compress, the same for the same seed.
inline QByteArray aleatorio(qsizetype n, quint32 semente) {
    QByteArray b(n, Qt::Uninitialized);
    QRandomGenerator g(semente);
    g.fillRange(reinterpret_cast<quint32*>(b.data()), n / 4);
    return b;
}

} // namespace rp::teste
