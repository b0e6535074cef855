#include "Ciclo.h"

#include "Conectividade.h"
#include "Credenciais.h"
#include "Parada.h"

#include <QLocale>
#include <QLoggingCategory>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace rp {

Q_LOGGING_CATEGORY(lcCiclo, "reposicao.cycle")

static constexpr int kIntervaloCiclo = 600000;

QString HoraLonga(const QTime& hora, const QLocale& local) {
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

TCiclo::TCiclo(TMD_FD& md, IProgresso& ui, const Config& cfg, QObject* parent)
    : QObject(parent), md_(md), ui_(ui), cfg_(cfg) {
    internet = [this] { return TemInternet(cfg_.connectivity); };
    Timer1.setInterval(5000);
    Timer1.setSingleShot(false);
    Timer2.setInterval(10000);
    connect(&Timer1, &QTimer::timeout, this, &TCiclo::Timer1Timer);
    connect(&Timer2, &QTimer::timeout, this, &TCiclo::Timer2Timer);
    // Waits on the cloud let the window run between their slices; a no-op once this cycle is
    // gone, whichever of the two objects outlives the other.
    md_.ZConnection1.aoEsperar = [this, vivo = std::weak_ptr<int>(vida_)] {
        if (!vivo.expired())
            ui_.ProcessaMensagens();
    };
}

void TCiclo::FormCreate() {
    ui_.Mostra(QStringLiteral("Aguardando conexão..."));
    EmAtualizacao = false;
    Timer1.start();
    EstoqueCompletoEnviado = false;
    Timer2.start();
}

sync::ResultadoExecucao TCiclo::ExecutaAtualizacao() {
    sync::Contexto ctx{md_, ui_, EstoqueCompletoEnviado, agora, {}, {}, {}};
    auto r = sync::ExecutaAtualizacao(ctx);
    if (!r.ok)
        Timer1.start(); // as the run's own failure handler does; the backup switches it off again
    return r;
}

backup::ResultadoBackup TCiclo::ExecutaBackup() {
    Timer1.stop();
    if (backupSubstituto)
        return backupSubstituto();
    backup::ContextoBackup ctx{
        md_, ui_, cfg_, BytesToTransfer, agora, [this](backup::EtapaBackup e) { Q_EMIT etapaDoBackup(e); }};
    return backup::ExecutaBackup(ctx);
}

void TCiclo::gravaControle() {
    md_.ZTable1.Close();
    md_.ZTable1.SetTableName(QStringLiteral("loja_ctrlatualizacao"));
    md_.ZTable1.Open();
    md_.ZTable1.Append();
    const QDateTime t = agora();
    md_.ZTable1.FieldByName(QStringLiteral("cnpj")).SetAsString(md_.Loja().CnpjNormalizado());
    md_.ZTable1.FieldByName(QStringLiteral("data")).SetAsDateTime(QDateTime(t.date(), QTime(0, 0)));
    md_.ZTable1.FieldByName(QStringLiteral("hora")).SetAsDateTime(QDateTime(QDate(1899, 12, 30), t.time()));
    md_.ZTable1.Post();
    md_.ZTable1.Close();
}

QString TCiclo::avisos() const {
    if (resumo_.avisos.isEmpty())
        return {};
    return (falha_.isEmpty() ? QStringLiteral(": ") : QStringLiteral("; avisos: ")) + resumo_.avisos;
}

void TCiclo::rearma() {
    EmAtualizacao = false;
    Timer1.setInterval(kIntervaloCiclo);
    Timer1.start();
}

void TCiclo::Timer1Timer() {
    if (md_.ZConnection1.Ocupada()) {
        // The keep-alive is waiting on the cloud (this runs from inside its wait): start once
        // it is done.
        Timer1.start(1000);
        return;
    }
    EmAtualizacao = true;
    Timer1.stop();
    falha_.clear();
    resultado_.clear();
    resumo_ = ResumoCiclo{};
    resumo_.inicio = agora();
    QString etapa = QStringLiteral("sincronização");
    QStringList falhas;
    // The cloud work of a cycle ends within its bound however slow the link; the backup's own
    // transfer is bounded by its rate floor instead.
    md_.ZConnection1.DefinePrazo(cfg_.cycleTimeout);
    try {
        // The keychain is asked here, where waiting for it holds nothing open.
        credenciais::carrega(cfg_);
        if (!internet()) {
            resumo_.resultado = ResumoCiclo::Resultado::SemInternet;
            ui_.Mostra(QStringLiteral("Atualização não realizada. Sem acesso a internet!"));
        } else {
            Q_EMIT minimizar();
            bool permitida = false;
            for (const char* cnpj : kListaPermitida) {
                if (md_.Loja().CNPJ == QLatin1String(cnpj)) {
                    permitida = true;
                    break;
                }
            }
            if (permitida) {
                const auto r = ExecutaAtualizacao();
                resumo_.sincronizou = true;
                resumo_.sincronizacao = r;
                resumo_.avisos = r.avisos;
                if (!r.ok) {
                    etapa = r.fase;
                    // A stop ends the cycle where it is: nothing more goes to the cloud.
                    if (parada::pedida())
                        throw parada::Interrompido(r.erro);
                    falhas << QStringLiteral("sincronização falhou em %1: %2").arg(r.fase, r.erro);
                    resumo_.fase = r.fase;
                }
                parada::verifica();
                etapa = QStringLiteral("registro de controle");
                ui_.Mostra(QStringLiteral("Gravando registro de controle da atualização..."));
                gravaControle();
            }
            ui_.Posicao(0);
            etapa = QStringLiteral("backup");
            const auto b = ExecutaBackup();
            parada::verifica();
            resumo_.fezBackup = true;
            resumo_.backup = b;
            ui_.Posicao(0);
            if (b.falhou()) {
                falhas << QStringLiteral("backup não enviado: %1").arg(b.detalhe);
                if (resumo_.fase.isEmpty())
                    resumo_.fase = QStringLiteral("envio do backup");
            }
            const QDateTime proxima = agora().addSecs(600);
            ui_.Mostra(QStringLiteral("Próxima verificação às ") + HoraLonga(proxima.time()));
            falha_ = falhas.join(QStringLiteral("; "));
            QString desfecho = falha_;
            if (falha_.isEmpty()) {
                desfecho =
                    resumo_.avisos.isEmpty() ? QStringLiteral("concluído") : QStringLiteral("concluído com avisos");
                if (b.estado == backup::ResultadoBackup::Estado::SemAlteracoes)
                    desfecho += QStringLiteral(", ") + b.desfecho();
            }
            resultado_ = QStringLiteral("Último ciclo %1: %2")
                             .arg(agora().toString(QStringLiteral("dd/MM/yyyy HH:mm:ss")), desfecho + avisos());
            Q_EMIT resultado(resultado_, !falha_.isEmpty());
        }
        rearma();
    } catch (const parada::Interrompido& e) {
        resumo_.sinal = parada::sinal();
        falhas << QStringLiteral("interrompido em %1: %2").arg(etapa, QString::fromUtf8(e.what()));
        falha_ = falhas.join(QStringLiteral("; "));
        resultado_ =
            QStringLiteral("Último ciclo %1: %2").arg(agora().toString(QStringLiteral("dd/MM/yyyy HH:mm:ss")), falha_);
        qCWarning(lcCiclo).noquote() << "cycle interrupted:" << falha_;
        resumo_.fase = etapa;
        ui_.Mostra(QStringLiteral("Atualização interrompida."));
        rearma();
        Q_EMIT resultado(resultado_, true);
    } catch (const std::exception& e) {
        // The flag and the timer must never stay as a broken cycle left them. What failed
        // before this (the run, when the control record could not follow it) stays named.
        falhas << QString::fromUtf8(e.what());
        falha_ = falhas.join(QStringLiteral("; "));
        resultado_ = QStringLiteral("Último ciclo %1: falhou: %2")
                         .arg(agora().toString(QStringLiteral("dd/MM/yyyy HH:mm:ss")), falha_ + avisos());
        qCWarning(lcCiclo).noquote() << "cycle failed:" << falha_;
        if (resumo_.fase.isEmpty())
            resumo_.fase = etapa;
        rearma();
        Q_EMIT resultado(resultado_, true);
        Q_EMIT erro(falha_, false);
    }
#ifdef __GLIBC__
    // A first cycle's full upload frees tens of MiB that the allocator would keep for the
    // weeks the program runs; hand them back to the shop's PC.
    malloc_trim(0);
#endif
    md_.ZConnection1.LimpaPrazo();
    resumo_.fim = agora();
    resumo_.erro = falha_;
    if (resumo_.sinal)
        resumo_.resultado = ResumoCiclo::Resultado::Interrompido;
    else if (!falha_.isEmpty())
        resumo_.resultado = ResumoCiclo::Resultado::Falhou;
    else if (!resumo_.avisos.isEmpty())
        resumo_.resultado = ResumoCiclo::Resultado::ConcluidoComAvisos;
    Q_EMIT cicloTerminado();
}

void TCiclo::ForarBackupAgora1Click() {
    if (!EmAtualizacao)
        Timer1Timer();
    else
        Q_EMIT balao(QStringLiteral("Processo de atualização em andamento. Aguarde!"));
}

void TCiclo::Timer2Timer() {
    // A cycle keeps the connection busy and alive; the keep-alive never sends in the middle of
    // its statements, nor from inside another wait on the cloud.
    if (EmAtualizacao || md_.ZConnection1.Ocupada())
        return;
    try {
        TZQuery q(QStringLiteral("KeepAlive"), &md_.ZConnection1);
        q.SQL().Add(QStringLiteral("SELECT current_timestamp;"));
        q.Open();
        q.RecordCount();
    } catch (const std::exception& e) {
        qCInfo(lcCiclo).noquote() << "keep-alive failed:" << e.what();
        md_.ZConnection1.SetConnected(false);
    }
    try {
        if (!md_.ZConnection1.Connected())
            md_.ZConnection1.SetConnected(true);
    } catch (const std::exception& e) {
        Q_EMIT erro(QString::fromUtf8(e.what()), true);
    }
}

} // namespace rp
