// The store the program runs in: its record, the two forms of its CNPJ, its environment and
// the names its cloud tables take there.
#pragma once

#include "Esquema.h"

#include <QString>

namespace rp {

// Removes the 13 mask characters , ; ^ ~ ´ ` _ \ . - / : and blank; nothing else changes.
QString RetiraMascara(QString texto);

// Production exactly when the directory field is "/Loja", case and blanks significant.
bool ehProducao(const QString& diretorioFtp);

struct RegistroDaLoja {
    QString CNPJ; // as stored
    QString DiretorioFTP;
    QString NomeFantasia;
    QString RazaoSocial;
    QString ModeloSat;

    [[nodiscard]] QString CnpjNormalizado() const { return RetiraMascara(CNPJ); }
    [[nodiscard]] QString Cnpj(esquema::FormaDoCnpj forma) const {
        return forma == esquema::FormaDoCnpj::ComoGravado ? CNPJ : CnpjNormalizado();
    }
    // The form a statement on the listed cloud table `base` takes, or a use of its own.
    [[nodiscard]] QString CnpjPara(QStringView base) const { return Cnpj(esquema::formaDoCnpj(base)); }
    [[nodiscard]] QString CnpjPara(esquema::UsoDoCnpj uso) const { return Cnpj(esquema::formaDoCnpj(uso)); }
    [[nodiscard]] bool Producao() const { return ehProducao(DiretorioFTP); }
    [[nodiscard]] QString NomeAmbiente() const;
    // The listed cloud table's name in the store's environment.
    [[nodiscard]] QString Tabela(const QString& base) const;
};

} // namespace rp
