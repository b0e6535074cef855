// The latest upload of an archive, kept per settings file while it runs beside the cycles and
// after it ended: whether one is on its way, when the last one started (the cadence of
// Backup/MinutesBetweenUploads), how long it took (--check), and, for an upload run by a process
// of its own, what that process is to send.
#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace rp::backup {

struct AndamentoDoEnvio {
    enum class Fase {
        Aguardando,   // made and handed to a process that has not taken it yet
        Enviando,     // on its way
        Enviado,      // on the host under its final name
        Falhou,       // did not reach the host; the host keeps its earlier archive
        Interrompido, // stopped by a signal; the host keeps its earlier archive
    };
    Fase fase = Fase::Aguardando;
    QDateTime ciclo;    // start of the cycle that made the archive: its row in the history
    qint64 pid = 0;     // of whoever sends it
    qint64 desde = -1;  // when it was handed over, ms since the epoch
    qint64 inicio = -1; // when the upload started, ms since the epoch; -1 before
    qint64 fim = -1;    // when it ended; -1 while it runs
    qint64 bytes = -1;  // the archive's size
    QString arquivo, pasta, cnpjNormalizado, nomeFinal;
    QString erro;

    [[nodiscard]] bool terminou() const {
        return fase == Fase::Enviado || fase == Fase::Falhou || fase == Fase::Interrompido;
    }
    [[nodiscard]] double segundos() const { return inicio < 0 || fim < inicio ? -1 : double(fim - inicio) / 1000.0; }
    // Bytes a second; -1 when it did not end well.
    [[nodiscard]] double taxa() const;
};

class RegistroDoAndamento {
public:
    explicit RegistroDoAndamento(QString arquivo) : arquivo_(std::move(arquivo)) {}
    // For the settings file `config`, in the folder of what lasts between runs.
    static RegistroDoAndamento para(const QString& config);

    // Nothing when there is none or it cannot be read.
    [[nodiscard]] std::optional<AndamentoDoEnvio> le() const;
    // Whole or not at all; raises ErroBackup when it cannot be written.
    void grava(const AndamentoDoEnvio& a) const;
    [[nodiscard]] const QString& arquivo() const { return arquivo_; }
    // Beside it: what the archive handed to a process of its own was made of.
    [[nodiscard]] QString arquivoDaImpressao() const { return arquivo_ + QStringLiteral(".impressao"); }

private:
    QString arquivo_;
};

// "12 min" or "40 s".
QString DuracaoLegivel(double segundos);

// The warning when the last upload took longer than the cadence allows, or an empty text.
QString AvisoDoUltimoEnvio(const AndamentoDoEnvio& a, int minutosEntreEnvios);

} // namespace rp::backup
