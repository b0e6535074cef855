/*
 * Strips codes of their mask characters and lets one directory field decide both the environment's
 * label and the cloud table names.
 */
#include "Loja.h"

namespace rp {

QString RetiraMascara(QString texto) {
    static const QChar mascara[] = {u',',  u';', u'^', u'~', QChar(0x00B4), u'`', u'_',
                                    u'\\', u'.', u'-', u'/', u':',          u' '};
    // Removed wherever it occurs, not only at fixed positions: "12.345/6-7" becomes "1234567".
    for (QChar c : mascara)
        texto.remove(c);
    return texto;
}

bool ehProducao(const QString& diretorioFtp) {
    return diretorioFtp == QLatin1String("/Loja");
}

QString RegistroDaLoja::NomeAmbiente() const {
    return Producao() ? QStringLiteral("PRODUÇÃO") : QStringLiteral("HOMOLOGAÇÃO");
}

QString RegistroDaLoja::Tabela(const QString& base) const {
    return esquema::daNuvem(base).nome(Producao());
}

} // namespace rp
