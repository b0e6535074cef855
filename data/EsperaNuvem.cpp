// The connection's waits on the server: every one in slices that let the window run, bounded
// by the answer time-out, the link's rate, the cycle's limit and a stop; and the bounds a
// transaction sets on the server for itself, sized to them.
#include "Nuvem.h"

#include "Parada.h"

#include <QDateTime>
#include <QElapsedTimer>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>

#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace rp {

// A wait on the server looks at the socket this often, and lets the window run in between.
static constexpr int kFatiaMs = 100;
static constexpr qint64 kIntervaloEsperaMs = 50;

// Asks the server to stop what the connection is doing. PQcancel opens a connection of its own
// and can block on a silent network for as long as it stays silent, so it runs apart; one at a
// time, so a network that never answers holds one thread at most.
static std::atomic<int> g_cancelamentos{0};

static void cancelaNoServidor(PGconn* conn) {
    std::atomic<int>& emCurso = g_cancelamentos;
    if (emCurso.load() > 0)
        return;
    PGcancel* c = PQgetCancel(conn);
    if (!c)
        return;
    ++emCurso;
    std::thread([c] {
        char erro[256];
        if (!PQcancel(c, erro, sizeof erro))
            qCInfo(lcNuvem) << "o pedido de cancelamento falhou:" << erro;
        PQfreeCancel(c);
        --emCurso;
    }).detach();
}

void esperaCancelamentos(int prazoMs) {
    QElapsedTimer t;
    t.start();
    while (g_cancelamentos.load() > 0 && t.elapsed() < prazoMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void ConexaoNuvem::esperou() {
    if (!aoEsperar)
        return;
    const qint64 agora = QDateTime::currentMSecsSinceEpoch();
    if (agora - ultimaEspera_ < kIntervaloEsperaMs)
        return;
    ultimaEspera_ = agora;
    aoEsperar();
}

void ConexaoNuvem::aguardaConexao(const QElapsedTimer& relogio, qint64 limite) {
    if (!conn_ || PQstatus(conn_) == CONNECTION_BAD)
        falhaAoConectar(QString::fromUtf8(conn_ ? PQerrorMessage(conn_) : "memória insuficiente").trimmed());
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK) {
        if (st == PGRES_POLLING_FAILED)
            falhaAoConectar(QString::fromUtf8(PQerrorMessage(conn_)).trimmed());
        pollfd p{PQsocket(conn_), short(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
        const int n = ::poll(&p, 1, kFatiaMs);
        if (n > 0)
            st = PQconnectPoll(conn_);
        else if (n < 0 && errno != EINTR)
            falhaAoConectar(QString::fromLocal8Bit(std::strerror(errno)));
        if (st != PGRES_POLLING_OK && relogio.elapsed() >= limite)
            falhaAoConectar(QStringLiteral("sem resposta em %1 s (Cloud/ConnectTimeout)").arg(cfg_.connectTimeout));
        if (const QString motivo = motivoParaDesistir(QStringLiteral("a conexão"), 0); !motivo.isEmpty())
            falhaAoConectar(motivo);
        esperou();
    }
}

bool ConexaoNuvem::aguarda(const QString& espera, bool soEnvio) {
    Uso uso(*this);
    QElapsedTimer silencio;
    silencio.start();
    // Sending, the link is at work from the first moment; awaiting an answer, only from its
    // first byte: before that the server is thinking, which the silence limit bounds.
    medeRitmo(true, soEnvio);
    for (;;) {
        const int f = PQflush(conn_);
        if (f < 0 || PQstatus(conn_) != CONNECTION_OK)
            return true; // broken: libpq's own report says how
        if (f == 0 && (soEnvio || !PQisBusy(conn_)))
            return true;
        pollfd p{PQsocket(conn_), short(POLLIN | (f ? POLLOUT : 0)), 0};
        const int n = ::poll(&p, 1, kFatiaMs);
        if (n > 0) {
            // Any byte either way is progress: a long copy still moving is not silence.
            silencio.restart();
            if ((p.revents & (POLLIN | POLLHUP | POLLERR)) && !PQconsumeInput(conn_))
                return true;
        } else if (n < 0 && errno != EINTR) {
            return true;
        }
        medeRitmo(false, false);
        if (!soEnvio && !sonda_.iniciada() && !emEspera_.empty() && silencio.elapsed() >= limiteDeTravaMs() / 2)
            sonda_.inicia(parametrosDaSonda_, emEspera_);
        if (const QString motivo = motivoParaDesistir(espera, silencio.elapsed()); !motivo.isEmpty()) {
            // Asked before the cancel, while the statement still waits for the lock.
            const QString bloqueio = sonda_.resposta(parada::sinal() ? 0 : 1500);
            cancelaNoServidor(conn_);
            desconecta();
            perda_ = (bloqueio.isEmpty() ? QString() : bloqueio + QStringLiteral("; ")) + motivo +
                     QStringLiteral("; o comando foi cancelado no servidor e a conexão, desfeita");
            qCWarning(lcNuvem).noquote() << perda_;
            return false;
        }
        esperou();
    }
}

// ---- Bounds of a wait beyond silence: the link's rate, the cycle's limit, a stop ------------

// Bytes the socket has moved both ways so far (received, and sent and acknowledged), as the
// kernel counts them; nothing for a socket that does not tell (a local one).
static std::optional<quint64> bytesDoSocket(int fd) {
    tcp_info info{};
    socklen_t n = sizeof info;
    if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &n) != 0 ||
        n < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
        return std::nullopt;
    return quint64(info.tcpi_bytes_received) + quint64(info.tcpi_bytes_acked);
}

void ConexaoNuvem::DefinePrazo(int segundos) {
    prazoSegundos_ = segundos;
    prazo_ = QDateTime::currentMSecsSinceEpoch() + qint64(segundos) * 1000;
}

qint64 ConexaoNuvem::RestaDoPrazoMs() const {
    return prazo_ ? std::max<qint64>(0, prazo_ - QDateTime::currentMSecsSinceEpoch()) : -1;
}

void ConexaoNuvem::medeRitmo(bool inicio, bool jaRespondendo) {
    Ritmo& r = ritmo_;
    const qint64 agora = QDateTime::currentMSecsSinceEpoch();
    const auto total = bytesDoSocket(conn_ ? PQsocket(conn_) : -1);
    if (inicio) {
        r.medindo = total.has_value();
        r.respondendo = jaRespondendo;
        r.ultimoMs = agora;
        r.ultimoTotal = total.value_or(0);
        return;
    }
    if (!r.medindo || !total)
        return;
    if (*total > r.ultimoTotal) {
        r.movidos += *total - r.ultimoTotal;
        r.respondendo = true;
    }
    if (r.respondendo)
        r.contadoMs += agora - r.ultimoMs;
    r.ultimoMs = agora;
    r.ultimoTotal = *total;
    // A sample every quarter second is fine enough; only one window's worth is kept.
    if (r.amostras.empty() || r.contadoMs - r.amostras.back().first >= 250)
        r.amostras.emplace_back(r.contadoMs, r.movidos);
    const qint64 janela = qint64(cfg_.lowSpeedTime) * 1000;
    while (r.amostras.size() > 1 && r.amostras[1].first <= r.contadoMs - janela)
        r.amostras.pop_front();
}

QString ConexaoNuvem::motivoParaDesistir(const QString& espera, qint64 silencioMs) const {
    if (const int s = parada::sinal())
        return QStringLiteral("interrompido por %1 enquanto esperava %2").arg(parada::nome(s), espera);
    if (prazo_ && QDateTime::currentMSecsSinceEpoch() >= prazo_)
        return QStringLiteral("o ciclo chegou ao seu limite de %1 s (Cycle/Timeout) enquanto esperava %2")
            .arg(prazoSegundos_)
            .arg(espera);
    if (silencioMs >= qint64(cfg_.answerTimeout) * 1000)
        return QStringLiteral("sem resposta por %1 s (Cloud/AnswerTimeout) enquanto esperava %2")
            .arg(cfg_.answerTimeout)
            .arg(espera);
    const Ritmo& r = ritmo_;
    const qint64 janela = qint64(cfg_.lowSpeedTime) * 1000;
    if (cfg_.lowSpeedLimit > 0 && r.medindo && r.contadoMs >= janela && !r.amostras.empty()) {
        const quint64 naJanela = r.movidos - r.amostras.front().second;
        const qint64 ms = r.contadoMs - r.amostras.front().first;
        if (naJanela * 1000 < quint64(cfg_.lowSpeedLimit) * quint64(std::max<qint64>(ms, 1)))
            return QStringLiteral("a ligação com o banco da nuvem %1 está lenta demais: %2 bytes em %3 s enquanto "
                                  "esperava %4, abaixo de %5 bytes/s (Cloud/LowSpeedLimit) em %6 s "
                                  "(Cloud/LowSpeedTime)")
                .arg(describe())
                .arg(naJanela)
                .arg(double(ms) / 1000.0, 0, 'f', 1)
                .arg(espera)
                .arg(cfg_.lowSpeedLimit)
                .arg(cfg_.lowSpeedTime);
    }
    return {};
}

void ConexaoNuvem::confereLimites() const {
    parada::verifica();
    if (prazo_ && QDateTime::currentMSecsSinceEpoch() >= prazo_)
        throw ErroBanco(QStringLiteral("o ciclo chegou ao seu limite de %1 s (Cycle/Timeout): nada mais é enviado "
                                       "ao banco da nuvem %2 neste ciclo")
                            .arg(prazoSegundos_)
                            .arg(describe()));
}

qint64 ConexaoNuvem::limiteDeTravaMs() const {
    return std::max<qint64>(500, qint64(cfg_.answerTimeout) * 750);
}

QString ConexaoNuvem::recusa(const QByteArray& sqlState, const QString& motivo) {
    const QString bloqueio = sqlState == "55P03" || sqlState == "57014" ? sonda_.resposta(1500) : QString();
    return (bloqueio.isEmpty() ? QString() : bloqueio + QStringLiteral(": ")) +
           QStringLiteral("o banco da nuvem recusou o comando: ") + motivo;
}

QByteArray ConexaoNuvem::limitesDaTransacao() const {
    // Sized to the cycle: no statement outlives what is left of it; a lock is waited for less
    // than the silence limit, so the refusal comes from the server and says why; a transaction
    // left idle longer than the link's rate window is the server's to end.
    const qint64 resta = prazo_ ? std::max<qint64>(1000, prazo_ - QDateTime::currentMSecsSinceEpoch())
                                : qint64(cfg_.answerTimeout) * 1000 * 10;
    const qint64 trava = limiteDeTravaMs();
    const qint64 ocioso = std::max<qint64>(1000, qint64(std::min(cfg_.lowSpeedTime, cfg_.answerTimeout)) * 1000);
    return "SELECT set_config('statement_timeout', '" + QByteArray::number(resta) +
           "', true), set_config('lock_timeout', '" + QByteArray::number(trava) +
           "', true), set_config('idle_in_transaction_session_timeout', '" + QByteArray::number(ocioso) + "', true)";
}

QByteArray ConexaoNuvem::inicioDeTransacao() const {
    return "BEGIN; " + limitesDaTransacao();
}

} // namespace rp
