// A LIST reply (Unix and MS-DOS lines) as the upload reads it when the host does not answer
// SIZE. The input's first line is the name looked for, the rest the reply. The size taken is
// never negative, is written on a line about that name, and a line in either form written for
// the name is always read back with its size.
#include "Envio.h"
#include "Fuzz.h"

#include <QRegularExpression>

namespace {

// Whether `linha`, about `nome`, holds `tamanho` as one of its words.
bool naLinha(const QString& linha, const QString& nome, qint64 tamanho) {
    if (!linha.endsWith(QLatin1Char(' ') + nome))
        return false;
    static const QRegularExpression brancos(QStringLiteral("\\s+"));
    const QStringList palavras = linha.left(linha.size() - nome.size()).split(brancos, Qt::SkipEmptyParts);
    for (QString p : palavras) {
        while (p.size() > 1 && p.startsWith(QLatin1Char('0')))
            p.remove(0, 1);
        if (p == QString::number(tamanho))
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t tamanho) {
    const QByteArray entrada = bytesDe(dados, tamanho);
    const qsizetype quebra = entrada.indexOf('\n');
    if (quebra < 0)
        return 0;
    const QString nome = QString::fromUtf8(entrada.left(quebra));
    const QByteArray lista = entrada.mid(quebra + 1);

    const qint64 n = rp::backup::tamanhoNaListagem(lista, nome);
    CONFERE(n >= -1, "size %lld", static_cast<long long>(n));
    if (n >= 0) {
        bool escrito = false;
        for (QByteArray linha : lista.split('\n')) {
            if (linha.endsWith('\r'))
                linha.chop(1);
            escrito = escrito || naLinha(QString::fromUtf8(linha), nome, n);
        }
        CONFERE(escrito, "size %lld is on no line about the name", static_cast<long long>(n));
    }

    // A name that a listing line can hold: the forms written for it give their size back.
    if (nome.isEmpty() || nome.contains(QLatin1Char('\r')))
        return 0;
    quint64 h = 14695981039346656037ULL; // FNV-1a: the same size for the same input, run after run
    for (char c : entrada)
        h = (h ^ quint8(c)) * 1099511628211ULL;
    const qint64 k = qint64(h % 100000000000ULL);
    const QString formas[] = {
        QStringLiteral("-rw-r--r--    1 ftp      ftp      %1 Dec 16 12:00 %2").arg(k).arg(nome),
        QStringLiteral("-rw-r--r-- 1 ftp %1 Dec 16  2025 %2").arg(k).arg(nome),
        QStringLiteral("12-16-25  12:00PM           %1 %2").arg(k).arg(nome),
        QStringLiteral("12-16-2025  09:05            %1 %2").arg(k).arg(nome),
    };
    for (const QString& linha : formas)
        CONFERE(rp::backup::tamanhoNaListagem(linha.toUtf8() + "\r\n", nome) == k, "line '%s' not read back",
                linha.toUtf8().constData());
    return 0;
}
