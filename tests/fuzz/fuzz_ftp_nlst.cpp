// The name list of a folder, in which the upload looks for the store's folder: every name is
// one line of the reply without its CR, and without the folder some hosts write in front (what
// follows the line's last slash); never empty, never holding a line break or a slash.
#include "Envio.h"
#include "Fuzz.h"

namespace {

// A line as a name: its CR dropped, and all up to its last slash.
QByteArray semPasta(QByteArray l) {
    if (l.endsWith('\r'))
        l.chop(1);
    return l.mid(l.lastIndexOf('/') + 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t tamanho) {
    const QByteArray resposta = bytesDe(dados, tamanho);
    const QStringList nomes = rp::backup::nomesDaLista(resposta);
    CONFERE(nomes.size() <= resposta.count('\n') + 1);
    const QList<QByteArray> linhas = resposta.split('\n');
    qsizetype i = 0;
    for (const QString& nome : nomes) {
        CONFERE(!nome.isEmpty());
        CONFERE(!nome.contains(QLatin1Char('\n')));
        CONFERE(!nome.contains(QLatin1Char('/')));
        // In the reply's order, each the end of one line.
        while (i < linhas.size()) {
            const QByteArray l = semPasta(linhas[i++]);
            if (QString::fromUtf8(l) == nome)
                break;
            CONFERE(l.isEmpty(), "line %lld dropped", static_cast<long long>(i));
        }
    }
    for (; i < linhas.size(); ++i)
        CONFERE(semPasta(linhas[i]).isEmpty(), "line %lld dropped", static_cast<long long>(i + 1));
    return 0;
}
