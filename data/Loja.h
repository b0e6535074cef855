// The store the program runs in: its record, the two forms of its CNPJ, its environment and
// the names its cloud tables take there.
#pragma once

#include <QString>

namespace rp {

// Removes the 13 mask characters , ; ^ ~ ´ ` _ \ . - / : and blank; nothing else changes.
QString RetiraMascara(QString texto);

// Production exactly when the directory field is "/Loja", case and blanks significant.
bool ehProducao(const QString& diretorioFtp);

// Cloud tables that have a "_tmp" twin for homologation stores.
bool temGemeaHomologacao(const QString& base);

struct RegistroDaLoja {
    QString CNPJ; // as stored
    QString DiretorioFTP;
    QString NomeFantasia;
    QString RazaoSocial;
    QString ModeloSat;

    [[nodiscard]] QString CnpjNormalizado() const { return RetiraMascara(CNPJ); }
    [[nodiscard]] bool Producao() const { return ehProducao(DiretorioFTP); }
    [[nodiscard]] QString NomeAmbiente() const;
    // The base name in production, base + "_tmp" in homologation (only for twin tables).
    [[nodiscard]] QString Tabela(const QString& base) const;
};

} // namespace rp
