#include "Ciclo.h"

#include "Andamento.h"
#include "Conectividade.h"
#include "Credenciais.h"
#include "EnvioDoBackup.h"
#include "Historico.h"
#include "Vigia.h"

#include <QElapsedTimer>

#include <QLocale>
#include <QLoggingCategory>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <iterator>

namespace rp {

Q_LOGGING_CATEGORY(lcCiclo, "reposicao.cycle")

static constexpr int kIntervaloCiclo = 600000;
static constexpr int kAdiamentoMs = 1000;

QString horaLonga(const QTime& hora, const QLocale& local) {
    // The zone's letters go with what only frames them: the blanks and comma before them, the
    // brackets around them, the blanks after them when they come first ("HH:mm:ss t",
    // "HH:mm:ss (t)", "h:mm:ss AP, t", "t APh:mm:ss"). Quoted text is the locale's own.
    const QString formato = local.timeFormat(QLocale::LongFormat);
    const auto moldura = [](QChar c) { return c.isSpace() || c == u',' || c == u'(' || c == u'['; };
    QString sem;
    bool aspas = false;
    for (qsizetype i = 0; i < formato.size(); ++i) {
        const QChar c = formato[i];
        if (c == u'\'')
            aspas = !aspas;
        if (aspas || c != u't') {
            sem += c;
            continue;
        }
        while (i + 1 < formato.size() && formato[i + 1] == u't')
            ++i;
        while (!sem.isEmpty() && moldura(sem.back()))
            sem.chop(1);
        while (i + 1 < formato.size() && (formato[i + 1] == u')' || formato[i + 1] == u']'))
            ++i;
        while (sem.isEmpty() && i + 1 < formato.size() && formato[i + 1].isSpace())
            ++i;
    }
    return local.toString(hora, sem.trimmed());
}

CicloDeAtualizacao::CicloDeAtualizacao(Dados& md, IProgresso& ui, const Config& cfg, QObject* parent)
    : QObject(parent), md_(md), ui_(ui), cfg_(cfg), controle_(md.nuvem), vigia_(std::make_shared<Vigia>(cfg)) {
    internet = [this] { return temInternet(cfg_.connectivity); };
    passoDeBackup = [this] { return backupDaLoja(); };
    temporizadorDoCiclo.setInterval(5000);
    temporizadorDoCiclo.setSingleShot(false);
    temporizadorDaConexao.setInterval(10000);
    connect(&temporizadorDoCiclo, &QTimer::timeout, this, &CicloDeAtualizacao::executaCiclo);
    connect(&temporizadorDaConexao, &QTimer::timeout, this, &CicloDeAtualizacao::mantemConexao);
    temporizadorDoEnvio.setInterval(1000);
    connect(&temporizadorDoEnvio, &QTimer::timeout, this, &CicloDeAtualizacao::acompanhaEnvio);
    // Waits on the cloud let the window run between their slices; a no-op once this cycle is
    // gone, whichever of the two objects outlives the other.
    md_.nuvem.aoEsperar = [this, vivo = std::weak_ptr<int>(vida_)] {
        if (!vivo.expired())
            ui_.ProcessaMensagens();
    };
}

void CicloDeAtualizacao::inicia() {
    ui_.Mostra(QStringLiteral("Aguardando conexão..."));
    EmAtualizacao = false;
    temporizadorDoCiclo.start();
    EstoqueCompletoEnviado = false;
    temporizadorDaConexao.start();
}

sync::ResultadoExecucao CicloDeAtualizacao::ExecutaAtualizacao() {
    sync::Contexto ctx{md_, ui_, EstoqueCompletoEnviado, agora, {}, {}, {}};
    auto r = sync::ExecutaAtualizacao(ctx);
    if (!r.ok)
        temporizadorDoCiclo.start(); // as the run's own failure handler does; the backup switches it off again
    return r;
}

backup::ResultadoBackup CicloDeAtualizacao::ExecutaBackup() {
    temporizadorDoCiclo.stop();
    return passoDeBackup();
}

backup::ResultadoBackup CicloDeAtualizacao::backupDaLoja() {
    backup::ContextoBackup ctx{
        md_, ui_, cfg_, BytesToTransfer, agora, [this](backup::EtapaBackup e) { Q_EMIT etapaDoBackup(e); }};
    if (!envio)
        return backup::ExecutaBackup(ctx);
    if (envio->emAndamento()) {
        // One archive at a time: the working folder holds the one on its way.
        backup::ResultadoBackup r;
        r.estado = backup::ResultadoBackup::Estado::EnvioEmAndamento;
        ui_.Mostra(QStringLiteral("Backup: o envio anterior ainda está em andamento."));
        return r;
    }
    backup::EnvioPendente p;
    backup::ResultadoBackup r = backup::PreparaBackup(ctx, p);
    if (r.estado == backup::ResultadoBackup::Estado::EmEnvio) {
        p.ciclo = resumo_.inicio;
        if (const std::optional<backup::ResultadoBackup> e = envio->enviaNoCiclo(p, ui_, BytesToTransfer, ctx.etapa)) {
            r.estado = e->estado;
            r.detalhe = e->detalhe;
            r.segundosDoEnvio = e->segundosDoEnvio;
            r.bytesEnviados = e->bytesEnviados;
            return r;
        }
        pendente_ = std::move(p);
        ui_.Mostra(QStringLiteral("Backup pronto; o envio segue enquanto os próximos ciclos rodam."));
    }
    return r;
}

void CicloDeAtualizacao::entregaEnvio() {
    if (!pendente_ || !envio)
        return;
    backup::EnvioPendente p = std::move(*pendente_);
    pendente_.reset();
    envio->inicia(std::move(p));
    acompanhaEnvio();
    temporizadorDoEnvio.start();
}

void CicloDeAtualizacao::acompanhaEnvio() {
    if (!envio)
        return;
    QString texto = envio->andamento();
    if (texto.isEmpty()) {
        temporizadorDoEnvio.stop();
        const std::optional<backup::AndamentoDoEnvio> a = backup::RegistroDoAndamento::para(cfg_.arquivo).le();
        if (!a || !a->terminou())
            return;
        using Fase = backup::AndamentoDoEnvio::Fase;
        const QString quando = QDateTime::fromMSecsSinceEpoch(a->fim).toString(kFormatoDataHoraCurto);
        texto = a->fase == Fase::Enviado
                    ? QStringLiteral("Último envio do backup: %1, %2 em %3")
                          .arg(quando, Historico::tamanhoLegivel(a->bytes), backup::DuracaoLegivel(a->segundos()))
                    : QStringLiteral("Último envio do backup não chegou ao servidor (%1): %2").arg(quando, a->erro);
    }
    Q_EMIT envioDoBackup(texto);
}

// The last upload took longer than the cadence allows: the link is the backup's all day.
static QString avisoDoEnvio(const Config& cfg) {
    const std::optional<backup::AndamentoDoEnvio> a = backup::RegistroDoAndamento::para(cfg.arquivo).le();
    return a ? backup::AvisoDoUltimoEnvio(*a, cfg.minutesBetweenUploads) : QString();
}

QString CicloDeAtualizacao::avisos() const {
    if (resumo_.avisos.isEmpty())
        return {};
    return (falha_.isEmpty() ? QStringLiteral(": ") : QStringLiteral("; avisos: ")) + resumo_.avisos;
}

QString CicloDeAtualizacao::carimbo() const {
    return agora().toString(kFormatoDataHora);
}

void CicloDeAtualizacao::rearma() {
    EmAtualizacao = false;
    temporizadorDoCiclo.setInterval(kIntervaloCiclo);
    temporizadorDoCiclo.start();
}

void CicloDeAtualizacao::executaCiclo() {
    if (md_.nuvem.Ocupada()) {
        // The keep-alive is waiting on the cloud (this runs from inside its wait): start once
        // it is done.
        temporizadorDoCiclo.start(kAdiamentoMs);
        return;
    }
    comecaCiclo();
    Andamento a;
    try {
        // The keychain is asked here, where waiting for it holds nothing open.
        credenciais::carrega(cfg_);
        if (!internet()) {
            resumo_.resultado = ResumoCiclo::Resultado::SemInternet;
            ui_.Mostra(QStringLiteral("Atualização não realizada. Sem acesso a internet!"));
        } else {
            Q_EMIT minimizar();
            a.etapa = QLatin1String(kEtapaDaLoja);
            const bool permitida = lojaPermitida();
            a.etapa = QStringLiteral("sincronização");
            if (permitida)
                sincroniza(a);
            fazBackup(a);
            concluiCiclo(a);
        }
        rearma();
    } catch (const parada::Interrompido& e) {
        interrompido(a, e);
    } catch (const std::exception& e) {
        falhou(a, e);
    }
    terminaCiclo();
    // Only a cycle that ended as it should hands its archive on.
    if (resumo_.resultado == ResumoCiclo::Resultado::Interrompido)
        pendente_.reset();
    entregaEnvio();
}

void CicloDeAtualizacao::comecaCiclo() {
    EmAtualizacao = true;
    temporizadorDoCiclo.stop();
    falha_.clear();
    resultado_.clear();
    resumo_ = ResumoCiclo{};
    pendente_.reset();
    resumo_.inicio = agora();
    // The cloud work of a cycle ends within its bound however slow the link; the backup's own
    // transfer is bounded by its rate floor instead.
    md_.nuvem.DefinePrazo(cfg_.cycleTimeout);
    vigia_->comeca();
}

bool naListaPermitida(const RegistroDaLoja& loja) {
    const QString cnpj = loja.CnpjPara(esquema::UsoDoCnpj::ListaPermitida);
    return std::any_of(std::begin(kListaPermitida), std::end(kListaPermitida),
                       [&](const char* permitido) { return cnpj == QLatin1String(permitido); });
}

bool CicloDeAtualizacao::lojaPermitida() {
    return naListaPermitida(md_.Loja());
}

// The run, then its control record, whether the run went well or not.
void CicloDeAtualizacao::sincroniza(Andamento& a) {
    QElapsedTimer relogio;
    relogio.start();
    const auto r = ExecutaAtualizacao();
    resumo_.duracoes.sincronizacao = double(relogio.restart()) / 1000.0;
    resumo_.sincronizou = true;
    resumo_.sincronizacao = r;
    resumo_.avisos = r.avisos;
    if (!r.ok) {
        a.etapa = r.fase;
        // A stop ends the cycle where it is: nothing more goes to the cloud.
        if (parada::pedida())
            throw parada::Interrompido(r.erro);
        a.falhas << QStringLiteral("sincronização falhou em %1: %2").arg(r.fase, r.erro);
        resumo_.fase = r.fase;
    }
    parada::verifica();
    a.etapa = QStringLiteral("registro de controle");
    ui_.Mostra(QStringLiteral("Gravando registro de controle da atualização..."));
    controle_.gravaExecucao(md_.Loja().CnpjPara(u"loja_ctrlatualizacao"), agora());
    gravaEstado();
    resumo_.duracoes.controle = double(relogio.elapsed()) / 1000.0;
}

// The office's status table beside the control record, where it exists; it never fails a cycle.
void CicloDeAtualizacao::gravaEstado() {
    try {
        (void)controle_.gravaEstado(monitor::estadoNaNuvem(resumo_, cfg_, md_.Loja(), agora()));
    } catch (const parada::Interrompido&) {
        throw;
    } catch (const std::exception& e) {
        qCWarning(lcCiclo).noquote() << "a tabela reposicao_estado não pôde ser gravada:" << e.what();
    }
}

void CicloDeAtualizacao::fazBackup(Andamento& a) {
    ui_.Posicao(0);
    a.etapa = QStringLiteral("backup");
    // Of the last upload that ended, before this cycle's own may start.
    const QString aviso = avisoDoEnvio(cfg_);
    QElapsedTimer relogio;
    relogio.start();
    const auto b = ExecutaBackup();
    resumo_.duracoes.backup = double(relogio.elapsed()) / 1000.0;
    parada::verifica();
    resumo_.fezBackup = true;
    resumo_.backup = b;
    ui_.Posicao(0);
    if (!aviso.isEmpty()) {
        qCWarning(lcCiclo).noquote() << aviso;
        resumo_.avisos += (resumo_.avisos.isEmpty() ? QString() : QStringLiteral("; ")) + aviso;
    }
    if (b.falhou()) {
        a.falhas << b.desfecho();
        if (resumo_.fase.isEmpty())
            resumo_.fase = QStringLiteral("envio do backup");
    }
}

// The next cycle's time in the status line, and the outcome in the status bar.
void CicloDeAtualizacao::concluiCiclo(Andamento& a) {
    const QDateTime proxima = agora().addSecs(600);
    ui_.Mostra(QStringLiteral("Próxima verificação às ") + horaLonga(proxima.time()));
    falha_ = a.falhas.join(QStringLiteral("; "));
    QString desfecho = falha_;
    if (falha_.isEmpty()) {
        desfecho = textoDoResultado(resumo_.avisos.isEmpty() ? ResumoCiclo::Resultado::Concluido
                                                             : ResumoCiclo::Resultado::ConcluidoComAvisos);
        using Estado = backup::ResultadoBackup::Estado;
        const Estado e = resumo_.backup.estado;
        if (e == Estado::SemAlteracoes || e == Estado::EmEnvio || e == Estado::EnvioEmAndamento || e == Estado::Adiado)
            desfecho += QStringLiteral(", ") + resumo_.backup.desfecho();
    }
    resultado_ = QStringLiteral("Último ciclo %1: %2").arg(carimbo(), desfecho + avisos());
    Q_EMIT resultado(resultado_, !falha_.isEmpty());
}

void CicloDeAtualizacao::interrompido(Andamento& a, const parada::Interrompido& e) {
    resumo_.sinal = parada::sinal();
    a.falhas << QStringLiteral("interrompido em %1: %2").arg(a.etapa, QString::fromUtf8(e.what()));
    falha_ = a.falhas.join(QStringLiteral("; "));
    resultado_ = QStringLiteral("Último ciclo %1: %2").arg(carimbo(), falha_);
    qCWarning(lcCiclo).noquote() << "ciclo interrompido:" << falha_;
    resumo_.fase = a.etapa;
    ui_.Mostra(QStringLiteral("Atualização interrompida."));
    rearma();
    Q_EMIT resultado(resultado_, true);
}

void CicloDeAtualizacao::falhou(Andamento& a, const std::exception& e) {
    // The flag and the timer must never stay as a broken cycle left them. What failed
    // before this (the run, when the control record could not follow it) stays named.
    // The control record after a run that could not connect fails the same way: said once.
    const QString texto = QString::fromUtf8(e.what());
    if (!a.falhas.join(QLatin1Char('\n')).contains(texto))
        a.falhas << texto;
    falha_ = a.falhas.join(QStringLiteral("; "));
    resultado_ = QStringLiteral("Último ciclo %1: falhou: %2").arg(carimbo(), falha_ + avisos());
    qCWarning(lcCiclo).noquote() << "ciclo falhou:" << falha_;
    if (resumo_.fase.isEmpty())
        resumo_.fase = a.etapa;
    rearma();
    Q_EMIT resultado(resultado_, true);
    Q_EMIT erro(falha_, false);
}

void CicloDeAtualizacao::terminaCiclo() {
#ifdef __GLIBC__
    // A first cycle's full upload frees tens of MiB that the allocator would keep for the
    // weeks the program runs; hand them back to the shop's PC.
    malloc_trim(0);
#endif
    md_.nuvem.LimpaPrazo();
    resumo_.fim = agora();
    resumo_.erro = falha_;
    if (resumo_.sinal)
        resumo_.resultado = ResumoCiclo::Resultado::Interrompido;
    else if (!falha_.isEmpty())
        resumo_.resultado = ResumoCiclo::Resultado::Falhou;
    else if (!resumo_.avisos.isEmpty())
        resumo_.resultado = ResumoCiclo::Resultado::ConcluidoComAvisos;
    vigia_->termina(resumo_);
    Q_EMIT cicloTerminado();
}

void CicloDeAtualizacao::forcaCiclo() {
    if (!EmAtualizacao)
        executaCiclo();
    else
        Q_EMIT balao(QStringLiteral("Processo de atualização em andamento. Aguarde!"));
}

void CicloDeAtualizacao::mantemConexao() {
    // A cycle keeps the connection busy and alive; the keep-alive never sends in the middle of
    // its statements, nor from inside another wait on the cloud.
    if (EmAtualizacao || md_.nuvem.Ocupada())
        return;
    try {
        controle_.mantemViva();
    } catch (const std::exception& e) {
        qCInfo(lcCiclo).noquote() << "a manutenção da conexão com a nuvem falhou:" << e.what();
        md_.nuvem.defineConectada(false);
    }
    try {
        if (!md_.nuvem.conectada())
            md_.nuvem.defineConectada(true);
    } catch (const std::exception& e) {
        Q_EMIT erro(QString::fromUtf8(e.what()), true);
    }
}

} // namespace rp
