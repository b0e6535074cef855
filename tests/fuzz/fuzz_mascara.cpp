// The CNPJ and NCM masks taken off: exactly the 13 mask characters go, everything else stays
// in its order, and a text without a mask is left as it is.
#include "Fuzz.h"
#include "Loja.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t tamanho) {
    const QString texto = QString::fromUtf8(bytesDe(dados, tamanho));
    const QString limpo = rp::RetiraMascara(texto);
    const QString mascara = QStringLiteral(",;^~\u00B4`_\\.-/: ");
    QString esperado;
    for (QChar c : texto)
        if (!mascara.contains(c))
            esperado += c;
    CONFERE(limpo == esperado, "'%s' became '%s'", texto.toUtf8().constData(), limpo.toUtf8().constData());
    CONFERE(rp::RetiraMascara(limpo) == limpo);
    return 0;
}
