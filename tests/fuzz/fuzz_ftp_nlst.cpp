// The name list of /BACKUP, in which the upload looks for the store's folder: every name is
// one whole line of the reply, never empty, never holding a line break.
#include "Envio.h"
#include "Fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t tamanho) {
    const QByteArray resposta = bytesDe(dados, tamanho);
    const QStringList nomes = rp::backup::nomesDaLista(resposta);
    CONFERE(nomes.size() <= resposta.count('\n') + 1);
    const QList<QByteArray> linhas = resposta.split('\n');
    qsizetype i = 0;
    for (const QString& nome : nomes) {
        CONFERE(!nome.isEmpty());
        CONFERE(!nome.contains(QLatin1Char('\n')));
        // In the reply's order, each the text of one line without its CR.
        while (i < linhas.size()) {
            QByteArray l = linhas[i++];
            if (l.endsWith('\r'))
                l.chop(1);
            if (QString::fromUtf8(l) == nome)
                break;
            CONFERE(l.isEmpty(), "line %lld dropped", static_cast<long long>(i));
        }
    }
    for (; i < linhas.size(); ++i)
        CONFERE(linhas[i] == "" || linhas[i] == "\r", "line %lld dropped", static_cast<long long>(i + 1));
    return 0;
}
