// The office's watch on every cycle: the dead man's switch (Monitor/PingUrl, healthchecks'
// protocol: <url>/start, <url>, <url>/fail) and the metrics file (Monitor/MetricsFile). Neither
// can fail a cycle, and neither holds it: a ping runs on a thread of its own, bounded in time,
// and is never sent again.
#pragma once

#include "Ciclo.h"
#include "RedeNuvem.h"

#include <QByteArray>
#include <QString>

#include <future>

namespace rp {

// A request's bound, connect and answer included.
inline constexpr int kPrazoDoPingMs = 5000;

class Vigia {
public:
    explicit Vigia(const Config& cfg) : cfg_(cfg) {}
    // Waits for a ping still on its way, within its bound.
    ~Vigia();
    Vigia(const Vigia&) = delete;
    Vigia& operator=(const Vigia&) = delete;

    void comeca();
    void termina(const ResumoCiclo& r);

private:
    void envia(const QString& sufixo, const QByteArray& corpo, bool inicio);
    const Config& cfg_;
    std::future<void> emVoo_;
};

namespace monitor {

// One ping: POST of `corpo` to `url`, within kPrazoDoPingMs, trusting `caFile` instead of the
// system's authorities when given. Returns what failed, empty when the receiver took it.
QString enviaPing(const QString& url, const QByteArray& corpo, const QString& caFile);
// The end of the log, for a failure's ping.
QByteArray fimDoRegistro(int linhas);
// The store's row of reposicao_estado as the control record is written: the run's outcome
// and the last archive on the host as the upload record knows it.
EstadoDaLoja estadoNaNuvem(const ResumoCiclo& r, const Config& cfg, const RegistroDaLoja& loja, const QDateTime& agora);

} // namespace monitor

} // namespace rp
