/*
 * Picks the table a store works on: the base name in production, otherwise its "_tmp" twin where
 * the list here has one. It also strips punctuation from text and recognises the production
 * folder.
 */
#include "Loja.h"

namespace rp {

QString RetiraMascara(QString texto) {
    static const QChar mascara[] = {u',',  u';', u'^', u'~', QChar(0x00B4), u'`', u'_',
                                    u'\\', u'.', u'-', u'/', u':',          u' '};
    for (QChar c : mascara)
        texto.remove(c);
    return texto;
}

// The match is exact, so "/loja" and "/Loja/" do not count as production.
bool ehProducao(const QString& diretorioFtp) {
    return diretorioFtp == QLatin1String("/Loja");
}

bool temGemeaHomologacao(const QString& base) {
    static const char* gemeas[] = {
        "loja_transfprodloja", "loja_transfprodnovoloja", "loja_cadprodutos", "loja_cadprodutostabtamanholoja",
        "loja_vendas",         "loja_vendasitens",        "loja_vendaspagto", "loja_vendasdigenc",
        "loja_tabelaentsai",   "loja_cadprodutosfiscal"};
    for (const char* g : gemeas)
        if (base == QLatin1String(g))
            return true;
    return false;
}

QString RegistroDaLoja::NomeAmbiente() const {
    return Producao() ? QStringLiteral("PRODUÇÃO") : QStringLiteral("HOMOLOGAÇÃO");
}

// Outside production "loja_vendas" becomes "loja_vendas_tmp"; an unlisted table keeps its name in
// both environments.
QString RegistroDaLoja::Tabela(const QString& base) const {
    if (!Producao() && temGemeaHomologacao(base))
        return base + QStringLiteral("_tmp");
    return base;
}

} // namespace rp
