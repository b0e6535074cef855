// The upload of one file as the test store makes it (CNPJ 11111111111111, its folder
// BACKUP/11111111111111): what a dialog's or a check's verdict on a host is held against.
#pragma once

#include "Envio.h"
#include "Progresso.h"

namespace rp::teste {

inline backup::ResultadoEnvio enviaComoALoja(const ConfigFtp& ftp, const QString& senha, const QString& arquivo) {
    SemProgresso ui;
    qint64 bytes = 0;
    return backup::EnviaBackup({.ftp = ftp,
                                .senha = senha,
                                .arquivo = arquivo,
                                .caminhobkp = QStringLiteral("BACKUP/11111111111111"),
                                .cnpjNormalizado = QStringLiteral("11111111111111"),
                                .ui = ui,
                                .BytesToTransfer = bytes,
                                .etapa = {}});
}

} // namespace rp::teste
