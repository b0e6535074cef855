// The name the day's archive takes, locally and on the host.
#pragma once

#include "Loja.h"

#include <QDate>
#include <QString>

namespace rp::backup {

// "BACKUP_CaixaNorte_<ddMMyyyy>_<legal name>.zip" ("BACKUP_CaixaNorte_Teste_..." for a
// homologation store): one file name, whatever the register holds.
QString nomeDoArquivoFinal(const RegistroDaLoja& loja, const QDate& hoje);

} // namespace rp::backup
