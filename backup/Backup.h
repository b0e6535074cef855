// The backup: permission check in the customer register, archives of the shop's table files
// and fiscal receipt files, and the upload to the backup FTP host.
#pragma once

#include "Dados.h"
#include "Envio.h"
#include "Impressao.h"
#include "Progresso.h"
#include "Relogio.h"

#include <QDate>
#include <QDateTime>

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

// An archive made and not yet sent: what its upload needs, handed from the cycle to whatever
// sends it beside the later cycles (a thread of the tray program, a process of its own).
struct EnvioPendente {
    ConfigFtp ftp;
    QString senha;
    QString config;  // the settings file: the records of the uploads are kept per settings file
    QString arquivo; // the final archive, in the working folder
    QString pasta;   // the customer's folder on the host (PastaRemota)
    QString cnpjNormalizado;
    QString nomeFinal;
    Impressao impressao; // read before the archive was made
    QDateTime ciclo;     // start of the cycle that made it: its row in the history
};

struct [[nodiscard]] ResultadoBackup {
    enum class Estado {
        SemPermissao,     // the register does not allow a backup: nothing was made
        Enviado,          // the archive is on the FTP host
        FalhaNoEnvio,     // the archive was made but did not reach the host
        CaminhoRecusado,  // the register's folder is unusable: nothing was uploaded
        SemAlteracoes,    // nothing changed since the archive the host holds: nothing was made or sent,
                          // and the archive of that upload stays in the working folder
        EmEnvio,          // the archive was made and handed to an upload that runs beside the cycles
        EnvioEmAndamento, // an earlier archive is still on its way: nothing was made
        Adiado,           // changes wait: the last upload started less than Backup/MinutesBetweenUploads ago
    };
    Estado estado = Estado::SemPermissao;
    QString detalhe; // what failed, for the status bar
    QString arquivo; // full path of the final archive, when one was made or kept from the last upload
    // The upload, once it ended: how long it took and how many bytes it stored (-1: none ran).
    double segundosDoEnvio = -1;
    qint64 bytesEnviados = -1;
    [[nodiscard]] bool falhou() const { return estado == Estado::FalhaNoEnvio || estado == Estado::CaminhoRecusado; }
    // The outcome as the shop reads it (status bar, history).
    [[nodiscard]] QString desfecho() const;
};

// Every state, as the enum lists them: where a stored value is read back.
inline constexpr ResultadoBackup::Estado kEstadosDoBackup[] = {
    ResultadoBackup::Estado::SemPermissao,     ResultadoBackup::Estado::Enviado,
    ResultadoBackup::Estado::FalhaNoEnvio,     ResultadoBackup::Estado::CaminhoRecusado,
    ResultadoBackup::Estado::SemAlteracoes,    ResultadoBackup::Estado::EmEnvio,
    ResultadoBackup::Estado::EnvioEmAndamento, ResultadoBackup::Estado::Adiado};

// Raises on the failures of the database and of the archives; upload errors are reported in
// the result and never raise.
ResultadoBackup ExecutaBackup(ContextoBackup& ctx);

// The same up to the upload: an archive to send comes back as EmEnvio with what its upload needs
// in `pendente`, for EnviaPendente to send outside the cycle.
ResultadoBackup PreparaBackup(ContextoBackup& ctx, EnvioPendente& pendente);

// The upload of an archive PreparaBackup made, its records kept (the host's copy, the upload's own
// progress and outcome). Enviado or FalhaNoEnvio; never raises. A stop asked for during it leaves the
// host's earlier archive whole and says so.
ResultadoBackup EnviaPendente(const EnvioPendente& p, IProgresso& ui, qint64& BytesToTransfer,
                              const std::function<void(EtapaBackup)>& etapa = {});

} // namespace rp::backup
