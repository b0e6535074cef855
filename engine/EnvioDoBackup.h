// The upload of an archive, outside the cycle's path: while it is on its way the next cycles
// synchronise on time and make no other archive. The tray program sends it from a thread of its
// own; timer mode from a process of its own (reposicao --upload-backup) with its own lock, so that
// the run the timer started ends and the next one starts on time.
#pragma once

#include "Backup.h"
#include "Config.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace rp {

class Instancia;

class EnvioForaDoCiclo {
public:
    virtual ~EnvioForaDoCiclo() = default;
    // An upload is on its way: no other archive may be made or sent until it ends.
    [[nodiscard]] virtual bool emAndamento() = 0;
    // Starts the upload; it records its outcome (history, records) when it ends.
    virtual void inicia(backup::EnvioPendente p) = 0;
    // How far it is, for the tray ("Enviando o backup: 95 de 212 MiB"); empty when none runs.
    [[nodiscard]] virtual QString andamento() { return {}; }
    // Sends within the cycle and gives its outcome; none when the upload goes beside the cycles
    // (inicia, once the cycle is recorded).
    virtual std::optional<backup::ResultadoBackup>
    enviaNoCiclo(const backup::EnvioPendente& /*p*/, IProgresso& /*ui*/, qint64& /*bytes*/,
                 const std::function<void(backup::EtapaBackup)>& /*etapa*/) {
        return std::nullopt;
    }
};

// The tray program's: a thread. A stop asked for ends the upload at once, the host keeping its
// earlier archive; the program's end waits for that.
class EnvioNaLinha : public QObject, public EnvioForaDoCiclo {
    Q_OBJECT
public:
    // historico: the history file, where the upload records its outcome; config: the settings
    // file, whose upload a process of its own (left by timer mode) may still be sending.
    EnvioNaLinha(QString historico, QString config, QObject* parent = nullptr);
    ~EnvioNaLinha() override;
    EnvioNaLinha(const EnvioNaLinha&) = delete;
    EnvioNaLinha& operator=(const EnvioNaLinha&) = delete;

    [[nodiscard]] bool emAndamento() override;
    void inicia(backup::EnvioPendente p) override;
    [[nodiscard]] QString andamento() override;
    // Waits for the upload to end (tests).
    void espera();

Q_SIGNALS:
    // On the thread that owns this object, once the upload has ended and been recorded.
    void terminou(const rp::backup::ResultadoBackup& r);

private:
    class Progresso;
    QString historico_, config_;
    std::unique_ptr<Progresso> progresso_;
    std::thread linha_;
    std::atomic<bool> rodando_{false};
};

// Timer mode's: a process of its own, under systemd a unit of its own (systemd-run), so that
// the timer's run ends when its cycle does. The hand-over is a record in the state folder; the
// process takes the upload lock of the settings file.
class EnvioNoProcesso : public EnvioForaDoCiclo {
public:
    explicit EnvioNoProcesso(const Config& cfg) : cfg_(cfg) {}
    [[nodiscard]] bool emAndamento() override;
    void inicia(backup::EnvioPendente p) override;

private:
    const Config& cfg_;
};

// --once's own (without --detach-upload): the cycle sends its archive itself and waits for it,
// under the upload lock that an upload process or the tray's thread takes, so the exit code, the
// status lines and the history row carry the upload's outcome.
class EnvioNoProprioCiclo : public EnvioForaDoCiclo {
public:
    explicit EnvioNoProprioCiclo(const Config& cfg);
    ~EnvioNoProprioCiclo() override;
    EnvioNoProprioCiclo(const EnvioNoProprioCiclo&) = delete;
    EnvioNoProprioCiclo& operator=(const EnvioNoProprioCiclo&) = delete;
    // Takes the upload lock and keeps it for the cycle; true when another upload holds it or an
    // archive handed over moments ago waits for its process.
    [[nodiscard]] bool emAndamento() override;
    void inicia(backup::EnvioPendente p) override;
    std::optional<backup::ResultadoBackup> enviaNoCiclo(const backup::EnvioPendente& p, IProgresso& ui, qint64& bytes,
                                                        const std::function<void(backup::EtapaBackup)>& etapa) override;

private:
    const Config& cfg_;
    std::unique_ptr<Instancia> trava_;
};

// --upload-backup: sends the archive a cycle handed over, under the upload lock. 0 sent (or
// nothing to send), 1 failed, 3 another upload holds the lock, 128 + the signal when stopped.
int executaEnvioPendente(const Config& cfg);

} // namespace rp
