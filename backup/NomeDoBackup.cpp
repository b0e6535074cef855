#include "NomeDoBackup.h"

namespace rp::backup {

namespace {

// The legal name keeps its dots and accents, but must stay one file name.
QString nomeParaArquivo(QString razaoSocial) {
    razaoSocial.remove(QLatin1Char(' '));
    for (QChar& c : razaoSocial)
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.category() == QChar::Other_Control)
            c = QLatin1Char('-');
    return razaoSocial;
}

} // namespace

QString nomeDoArquivoFinal(const RegistroDaLoja& loja, const QDate& hoje) {
    // The shop's short date, dd/MM/yyyy, without its slashes.
    return (loja.Producao() ? QStringLiteral("BACKUP_CaixaNorte_") : QStringLiteral("BACKUP_CaixaNorte_Teste_")) +
           hoje.toString(QStringLiteral("ddMMyyyy")) + QLatin1Char('_') + nomeParaArquivo(loja.RazaoSocial) +
           QStringLiteral(".zip");
}

} // namespace rp::backup
