// What the office's monitoring reads of this shop: the check for monitoring agents (--status,
// the plugin line and exit codes), the Prometheus text file written after every cycle, and the
// ping URL as the log may show it.
#pragma once

#include "Config.h"
#include "Historico.h"
#include "Impressao.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace rp::monitor {

// The monitoring-plugin exit codes.
enum class Nivel { Ok = 0, Aviso = 1, Critico = 2, Desconhecido = 3 };

// What --status reads: the history's last rows and the record of the last upload.
struct Leitura {
    std::optional<LinhaHistorico> ultimo;
    std::optional<QDateTime> ultimoBom; // end of the last cycle that went through
    // The last backup outcome a cycle reached; none when no cycle made one.
    std::optional<backup::ResultadoBackup::Estado> ultimoBackup;
    // The row of that outcome: an upload that ended after its cycle turned it sent or failed.
    std::optional<LinhaHistorico> desfechoDoBackup;
    // End of the last cycle at which the host held the shop's current archive (sent, or
    // found unchanged).
    std::optional<QDateTime> backupEmDia;
    std::optional<QDateTime> arquivoNoHost; // the archive's time on the host, or when it was sent
    qint64 bytesNoHost = -1;
    // The shop's CadLojas holds no store or no CNPJ: each cycle goes through with nothing to do.
    bool lojaSemRegistro = false;
};

struct Situacao {
    Nivel nivel = Nivel::Desconhecido;
    QString linha; // "REPOSICAO OK - … | …"
};

// Reads the history file and the upload record of settings file `config`; a history that
// cannot be read leaves `ultimo` empty and says why in *erro.
Leitura le(const QString& historico, const QString& config, QString* erro);
Situacao avalia(const Leitura& l, const QDateTime& agora, const ConfigMonitor& m);

// "12 min", "5 h", "3 dias": an age as a technician reads it at a glance.
QString idade(qint64 segundos);

// reposicao --status [--config FILE]: the line on standard output, the level as exit code.
int mostraStatus(const QString& arquivoConfig);

// The metrics of a cycle that just ended, in Prometheus' text format. `l` is read after the
// cycle was written to the history.
QString metricas(const ResumoCiclo& r, const Leitura& l, const QString& versao);
// When an upload beside the cycles ended: the backup's metrics of Monitor/MetricsFile read again
// from the history and the upload record, the cycle's left as the cycle wrote them. Returns what
// failed; nothing when there is no file yet (the next cycle writes it whole).
QString atualizaMetricasDoBackup(const QString& arquivo, const QString& historico, const QString& config);
// Writes `texto` to `arquivo` through a temporary file renamed over it: a reader sees the old
// file or the new one, never part of one. Returns what failed, empty when it was written.
QString gravaAtomico(const QString& arquivo, const QByteArray& texto);

// A URL with its password, and any path segment or query that looks like a token, masked.
QString urlMascarada(const QString& url);

} // namespace rp::monitor
