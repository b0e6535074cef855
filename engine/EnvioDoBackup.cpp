#include "EnvioDoBackup.h"

#include "Andamento.h"
#include "Credenciais.h"
#include "Historico.h"
#include "Instancia.h"
#include "Monitor.h"
#include "Parada.h"
#include "ProgressoConsole.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QLoggingCategory>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>

namespace rp {

Q_LOGGING_CATEGORY(lcEnvioFora, "reposicao.backup.beside")

namespace {

using backup::AndamentoDoEnvio;
using backup::RegistroDoAndamento;
using Fase = AndamentoDoEnvio::Fase;

// A process handed an archive has this long to take the upload lock.
constexpr qint64 kPrazoParaComecarMs = 120000;

QString mib(qint64 bytes) {
    return QLocale(QLocale::Portuguese, QLocale::Brazil).toString(double(bytes) / (1 << 20), 'f', 0);
}

// The upload's outcome where the office reads it: the history's row of the cycle that made the
// archive, and the backup's lines of the metrics file (the cycle wrote them before the upload ended).
void registraDesfecho(const QDateTime& ciclo, const backup::ResultadoBackup& r, const QString& config,
                      const QString& historico = Historico::arquivoPadrao()) {
    anotaEnvio(ciclo, r, historico);
    Config cfg;
    QString erro;
    if (!QFileInfo::exists(config) || !Config::load(config, cfg, &erro) || cfg.monitor.metricsFile.isEmpty())
        return;
    const QString falha = monitor::atualizaMetricasDoBackup(cfg.monitor.metricsFile, historico, config);
    if (!falha.isEmpty())
        qCWarning(lcEnvioFora).noquote() << falha;
}

// The upload's own lock, beside the settings file's: a cycle and an upload run at once.
QString chaveDoEnvio(const QString& config) {
    QString caminho = QFileInfo(config).canonicalFilePath();
    if (caminho.isEmpty())
        caminho = QFileInfo(config).absoluteFilePath();
    return caminho + QStringLiteral("#envio");
}

Instancia travaDoEnvio(const QString& config) {
    return Instancia(chaveDoEnvio(config), QStringLiteral("reposicao --upload-backup"));
}

// The process that sends, in a session of its own so that the end of the run that started it
// (a terminal closed, the timer's unit ending with KillMode=process) leaves it be.
bool lancaProcesso(const QString& config) {
    const QByteArray exe = QFile::encodeName(QCoreApplication::applicationFilePath());
    const QByteArray arquivo = QFile::encodeName(QFileInfo(config).absoluteFilePath());
    const char* argv[] = {exe.constData(), "--upload-backup", "--config", arquivo.constData(), nullptr};
    const pid_t pid = ::fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        ::setsid();
        const int nulo = ::open("/dev/null", O_RDWR);
        if (nulo >= 0) {
            ::dup2(nulo, 0);
            ::dup2(nulo, 1);
            ::dup2(nulo, 2);
        }
        ::execv(exe.constData(), const_cast<char* const*>(argv));
        ::_exit(127);
    }
    qCInfo(lcEnvioFora).noquote() << "envio do backup entregue ao processo" << pid;
    return true;
}

backup::ResultadoBackup resultadoDe(const AndamentoDoEnvio& a) {
    backup::ResultadoBackup r;
    r.estado = a.fase == Fase::Enviado ? backup::ResultadoBackup::Estado::Enviado
                                       : backup::ResultadoBackup::Estado::FalhaNoEnvio;
    r.detalhe = a.erro;
    r.arquivo = a.arquivo;
    r.segundosDoEnvio = a.segundos();
    r.bytesEnviados = a.fase == Fase::Enviado ? a.bytes : -1;
    return r;
}

// An archive handed over that no upload will send: its record, the history's row and the
// metrics say it failed.
void registraFalha(const RegistroDoAndamento& registro, AndamentoDoEnvio& a, const QString& erro,
                   const QString& config) {
    a.fase = Fase::Falhou;
    a.erro = erro;
    a.fim = QDateTime::currentMSecsSinceEpoch();
    try {
        registro.grava(a);
    } catch (const std::exception& e) {
        qCWarning(lcEnvioFora).noquote() << e.what();
    }
    registraDesfecho(a.ciclo, resultadoDe(a), config);
}

} // namespace

// Written by the upload's thread, read by the window's.
class EnvioNaLinha::Progresso : public IProgresso {
public:
    void Mostra(const QString& texto) override { Texto(texto); }
    void Texto(const QString& texto) override {
        const std::lock_guard<std::mutex> trava(m_);
        texto_ = texto;
    }
    [[nodiscard]] QString TextoAtual() const override {
        const std::lock_guard<std::mutex> trava(m_);
        return texto_;
    }
    void Maximo(qint64 max) override { max_ = max; }
    void Posicao(qint64 pos) override { pos_ = pos; }
    [[nodiscard]] qint64 PosicaoAtual() const override { return pos_; }
    [[nodiscard]] qint64 MaximoAtual() const override { return max_; }
    void ProcessaMensagens() override {}

private:
    mutable std::mutex m_;
    QString texto_;
    std::atomic<qint64> max_{0}, pos_{0};
};

EnvioNaLinha::EnvioNaLinha(QString historico, QString config, QObject* parent)
    : QObject(parent), historico_(std::move(historico)), config_(std::move(config)),
      progresso_(std::make_unique<Progresso>()) {}

bool EnvioNaLinha::emAndamento() {
    if (rodando_)
        return true;
    // An upload process that a timer-mode run left, still sending this shop's archive.
    Instancia trava = travaDoEnvio(config_);
    return !trava.trava();
}

EnvioNaLinha::~EnvioNaLinha() {
    if (rodando_) {
        // The program ends: the upload ends with it, as a stop would end it.
        if (!parada::pedida())
            parada::pede(SIGTERM);
    }
    if (linha_.joinable())
        linha_.join();
}

void EnvioNaLinha::espera() {
    if (linha_.joinable())
        linha_.join();
    QCoreApplication::sendPostedEvents(this);
}

void EnvioNaLinha::inicia(backup::EnvioPendente p) {
    if (linha_.joinable())
        linha_.join(); // the last one has ended: rodando_ said so
    rodando_ = true;
    progresso_->Maximo(QFileInfo(p.arquivo).size());
    progresso_->Posicao(0);
    linha_ = std::thread([this, p = std::move(p)] {
        qint64 bytes = 0;
        const backup::ResultadoBackup r = backup::EnviaPendente(p, *progresso_, bytes);
        registraDesfecho(p.ciclo, r, config_, historico_);
        rodando_ = false;
        QMetaObject::invokeMethod(
            this, [this, r] { Q_EMIT terminou(r); }, Qt::QueuedConnection);
    });
}

QString EnvioNaLinha::andamento() {
    if (!rodando_)
        return {};
    const qint64 max = progresso_->MaximoAtual();
    const qint64 pos = progresso_->PosicaoAtual();
    return QStringLiteral("Enviando o backup: %1 de %2 MiB (%3%)")
        .arg(mib(pos), mib(max))
        .arg(max > 0 ? int(100 * pos / max) : 0);
}

// With the upload lock held: true when an archive handed over moments ago waits for its process.
// A hand-over whose process ended without recording how is recorded as failed.
bool entregaAguarda(const Config& cfg) {
    const RegistroDoAndamento registro = RegistroDoAndamento::para(cfg.arquivo);
    std::optional<AndamentoDoEnvio> a = registro.le();
    if (!a || a->terminou())
        return false;
    const qint64 agora = QDateTime::currentMSecsSinceEpoch();
    if (a->fase == Fase::Aguardando && agora >= a->desde && agora - a->desde < kPrazoParaComecarMs)
        return true; // handed over moments ago; the process has not taken the lock yet
    // The process ended without recording how: the history says so, and the next archive may go.
    const QString erro = a->inicio < 0
                             ? QStringLiteral("o processo de envio não começou")
                             : QStringLiteral("o processo de envio (%1) terminou sem registrar o desfecho").arg(a->pid);
    qCWarning(lcEnvioFora).noquote() << "envio do backup falhou:" << erro;
    registraFalha(registro, *a, erro, cfg.arquivo);
    return false;
}

bool EnvioNoProcesso::emAndamento() {
    Instancia trava = travaDoEnvio(cfg_.arquivo);
    if (!trava.trava())
        return true;
    return entregaAguarda(cfg_);
}

void EnvioNoProcesso::inicia(backup::EnvioPendente p) {
    const RegistroDoAndamento registro = RegistroDoAndamento::para(cfg_.arquivo);
    AndamentoDoEnvio a;
    a.fase = Fase::Aguardando;
    a.ciclo = p.ciclo;
    a.desde = QDateTime::currentMSecsSinceEpoch();
    a.bytes = QFileInfo(p.arquivo).size();
    a.arquivo = p.arquivo;
    a.pasta = p.pasta;
    a.cnpjNormalizado = p.cnpjNormalizado;
    a.nomeFinal = p.nomeFinal;
    try {
        backup::RegistroDeEnvio(registro.arquivoDaImpressao()).grava({p.impressao, 0, -1, {}});
        registro.grava(a);
    } catch (const std::exception& e) {
        // Nothing was handed over: the next cycle makes the archive again.
        qCWarning(lcEnvioFora).noquote() << "envio do backup não entregue:" << e.what();
        a.fase = Fase::Falhou;
        a.erro = QString::fromUtf8(e.what());
        registraDesfecho(a.ciclo, resultadoDe(a), cfg_.arquivo);
        return;
    }
    if (!lancaProcesso(cfg_.arquivo)) {
        const QString erro = QStringLiteral("não foi possível iniciar o processo de envio");
        qCWarning(lcEnvioFora).noquote() << "envio do backup falhou:" << erro;
        registraFalha(registro, a, erro, cfg_.arquivo);
    }
}

EnvioNoProprioCiclo::EnvioNoProprioCiclo(const Config& cfg) : cfg_(cfg) {}
EnvioNoProprioCiclo::~EnvioNoProprioCiclo() = default;

bool EnvioNoProprioCiclo::emAndamento() {
    trava_.reset(); // the last cycle's
    auto trava = std::make_unique<Instancia>(chaveDoEnvio(cfg_.arquivo), QStringLiteral("reposicao --once"));
    if (!trava->trava())
        return true;
    if (entregaAguarda(cfg_))
        return true;
    trava_ = std::move(trava);
    return false;
}

void EnvioNoProprioCiclo::inicia(backup::EnvioPendente /*p*/) {
    // Never handed anything: enviaNoCiclo sent it.
}

std::optional<backup::ResultadoBackup>
EnvioNoProprioCiclo::enviaNoCiclo(const backup::EnvioPendente& p, IProgresso& ui, qint64& bytes,
                                  const std::function<void(backup::EtapaBackup)>& etapa) {
    backup::ResultadoBackup r = backup::EnviaPendente(p, ui, bytes, etapa);
    trava_.reset();
    return r;
}

int executaEnvioPendente(const Config& cfg) {
    Instancia trava = travaDoEnvio(cfg.arquivo);
    if (!trava.trava()) {
        qCInfo(lcEnvioFora).noquote() << "outro envio está em andamento:" << trava.quemTem();
        return 3;
    }
    parada::instala();
    const RegistroDoAndamento registro = RegistroDoAndamento::para(cfg.arquivo);
    std::optional<AndamentoDoEnvio> a = registro.le();
    if (!a || a->fase != Fase::Aguardando) {
        qCInfo(lcEnvioFora) << "nenhum backup aguarda envio";
        return 0;
    }
    const auto falha = [&](const QString& erro) {
        qCWarning(lcEnvioFora).noquote() << "envio falhou:" << erro;
        registraFalha(registro, *a, erro, cfg.arquivo);
        return 1;
    };
    const std::optional<backup::EnvioRegistrado> impressao =
        backup::RegistroDeEnvio(registro.arquivoDaImpressao()).le();
    if (!impressao)
        return falha(QStringLiteral("o registro do que o arquivo contém (%1) não pode ser lido")
                         .arg(registro.arquivoDaImpressao()));
    QString senha;
    try {
        credenciais::carrega(cfg);
        senha = credenciais::senhaFtp(cfg);
    } catch (const std::exception& e) {
        return falha(QString::fromUtf8(e.what()));
    }
    const backup::EnvioPendente p{.ftp = cfg.ftp,
                                  .senha = senha,
                                  .config = cfg.arquivo,
                                  .arquivo = a->arquivo,
                                  .pasta = a->pasta,
                                  .cnpjNormalizado = a->cnpjNormalizado,
                                  .nomeFinal = a->nomeFinal,
                                  .impressao = impressao->impressao,
                                  .ciclo = a->ciclo};
    ProgressoConsole ui;
    qint64 bytes = 0;
    const backup::ResultadoBackup r = backup::EnviaPendente(p, ui, bytes);
    registraDesfecho(p.ciclo, r, cfg.arquivo);
    QFile::remove(registro.arquivoDaImpressao());
    if (const int s = parada::sinal())
        return 128 + s;
    return r.estado == backup::ResultadoBackup::Estado::Enviado ? 0 : 1;
}

} // namespace rp
