// The backup: permission check in the customer register, archives of the shop's table files
// and fiscal receipt files, and the upload to the backup FTP host.
#pragma once

#include "Envio.h"
#include "MDFD.h"
#include "Progresso.h"
#include "Relogio.h"

#include <QDate>

#include <functional>

namespace rp::backup {

struct ContextoBackup {
    Dados& md;
    IProgresso& ui;
    const Config& cfg;
    // Size of the archive being uploaded; the progress bar's fallback maximum.
    qint64& BytesToTransfer;
    Relogio agora = agoraDoSistema;
    // Told as each step begins, for whoever shows the backup.
    std::function<void(EtapaBackup)> etapa;
};

struct [[nodiscard]] ResultadoBackup {
    enum class Estado {
        SemPermissao,    // the register does not allow a backup: nothing was made
        Enviado,         // the archive is on the FTP host
        FalhaNoEnvio,    // the archive was made but did not reach the host
        CaminhoRecusado, // the register's folder is unusable: nothing was uploaded
        SemAlteracoes,   // nothing changed since the archive the host holds: nothing was made or sent,
                         // and the archive of that upload stays in the working folder
    };
    Estado estado = Estado::SemPermissao;
    QString detalhe; // what failed, for the status bar
    QString arquivo; // full path of the final archive, when one was made or kept from the last upload
    [[nodiscard]] bool falhou() const { return estado == Estado::FalhaNoEnvio || estado == Estado::CaminhoRecusado; }
    // The outcome as the shop reads it (status bar, history).
    [[nodiscard]] QString desfecho() const;
};

// Raises on the failures of the database and of the archives; upload errors are reported in
// the result and never raise.
ResultadoBackup ExecutaBackup(ContextoBackup& ctx);

} // namespace rp::backup
