// The connection tests of the settings dialog: one try at the cloud and at the FTP host with the
// settings and password given, and an answer a technician can act on.
#pragma once

#include "Config.h"

#include <QMetaType>
#include <QString>

namespace rp {

struct ResultadoTeste {
    enum class Falha { Nenhuma, Login, Inacessivel, Certificado, Tls, SemTls, ExigeTls, Banco, Outra };
    Falha falha = Falha::Outra;
    QString resumo;  // Portuguese, for the shop
    QString detalhe; // the library's own words
    [[nodiscard]] bool ok() const { return falha == Falha::Nenhuma; }
};

// Both may take as long as the settings' connect timeout: run them off the window's thread.
ResultadoTeste TestaNuvem(const ConfigNuvem& cfg, const QString& senha);
ResultadoTeste TestaFtp(const ConfigFtp& cfg, const QString& senha);

// The kind of a cloud connection failure, from libpq's message.
ResultadoTeste::Falha classificaNuvem(const QString& msg);

// The Portuguese sentence for a kind of failure.
QString resumoDaFalha(ResultadoTeste::Falha f);

} // namespace rp

Q_DECLARE_METATYPE(rp::ResultadoTeste)
