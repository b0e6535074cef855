// The MLST reply as the upload reads it when the host does not answer SIZE: the size it takes
// is one that a facts line wrote, never negative. The input is the host's bytes; the upload gets
// them as lines, one per line break, with the line's end dropped.
#include "Envio.h"
#include "Fuzz.h"

namespace {

// Whether a facts line (one that starts with a blank) writes "size=<n>;" with n the size.
bool escritoNosFatos(const QList<QByteArray>& linhas, qint64 tamanho) {
    const QByteArray esperado = QByteArray::number(tamanho);
    for (const QByteArray& linha : linhas) {
        if (!linha.startsWith(' '))
            continue;
        const QByteArray l = linha.toLower();
        for (qsizetype i = l.indexOf("size="); i >= 0; i = l.indexOf("size=", i + 1)) {
            qsizetype fim = i + 5;
            while (fim < l.size() && l[fim] >= '0' && l[fim] <= '9')
                ++fim;
            QByteArray digitos = l.mid(i + 5, fim - i - 5);
            while (digitos.size() > 1 && digitos.startsWith('0'))
                digitos.remove(0, 1);
            if (fim < l.size() && l[fim] == ';' && digitos == esperado)
                return true;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t tamanho) {
    QList<QByteArray> respostas = bytesDe(dados, tamanho).split('\n');
    for (QByteArray& linha : respostas)
        while (linha.endsWith('\r'))
            linha.chop(1);
    const qint64 n = rp::backup::tamanhoNoMlst(respostas);
    CONFERE(n >= -1, "size %lld", static_cast<long long>(n));
    if (n >= 0)
        CONFERE(escritoNosFatos(respostas, n), "size %lld is written nowhere", static_cast<long long>(n));
    return 0;
}
