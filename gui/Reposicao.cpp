#include "Reposicao.h"

#include "Comandos.h"
#include "Configuracao.h"
#include "EnvioDoBackup.h"
#include "Historico.h"
#include "JanelaHistorico.h"
#include "JanelaVerificacao.h"
#include "Registro.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPainter>
#include <QScreen>
#include <QStyleFactory>

#include <functional>
#include <limits>

namespace rp {

Q_LOGGING_CATEGORY(lcJanela, "reposicao.window")

static QPalette paletaCeu() {
    QPalette p;
    const QColor ceu(0xe3, 0xf0, 0xfb), botao(0xd4, 0xe7, 0xf8), texto(0x1b, 0x2b, 0x3c), destaque(0x3a, 0x8e, 0xd8);
    p.setColor(QPalette::Window, ceu);
    p.setColor(QPalette::WindowText, texto);
    p.setColor(QPalette::Base, Qt::white);
    p.setColor(QPalette::AlternateBase, botao);
    p.setColor(QPalette::Button, botao);
    p.setColor(QPalette::ButtonText, texto);
    p.setColor(QPalette::Text, texto);
    p.setColor(QPalette::Highlight, destaque);
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::ToolTipBase, Qt::white);
    p.setColor(QPalette::ToolTipText, texto);
    return p;
}

static const char* kCaptionDesenho = "Reposicao, Vendas e Backup";
// The outer height the window takes once a backup upload begins.
constexpr int kAlturaNoEnvio = 220;

void ProgressoJanela::Mostra(const QString& texto) {
    registro::status(texto);
    f_.linhaDeStatus->setText(texto);
    f_.linhaDeStatus->adjustSize();
    f_.linhaDeStatus->repaint(); // the work runs on this thread: paint now, not at the next idle moment
}
void ProgressoJanela::Texto(const QString& texto) {
    f_.linhaDeStatus->setText(texto);
    f_.linhaDeStatus->adjustSize();
}
QString ProgressoJanela::TextoAtual() const {
    return f_.linhaDeStatus->text();
}
// The bar holds int values: a larger maximum (an archive over 2 GiB) is shown in units of 2^escala_
// bytes, so the bar still runs from empty to full.
// A maximum of 0 (nothing to do) would turn the bar into a busy indicator: it shows 0..1.
void ProgressoJanela::Maximo(qint64 max) {
    maximo_ = max;
    escala_ = 0;
    while ((maximo_ >> escala_) > std::numeric_limits<int>::max())
        ++escala_;
    f_.barraDeProgresso->setMaximum(maximo_ <= 0 ? 1 : int(maximo_ >> escala_));
}
void ProgressoJanela::Posicao(qint64 pos) {
    // Out of the bar's range the value is ignored, as the bar itself ignores it.
    const qint64 v = pos >> escala_;
    if (v >= 0 && v <= std::numeric_limits<int>::max())
        f_.barraDeProgresso->setValue(int(v));
}
qint64 ProgressoJanela::PosicaoAtual() const {
    return qint64(std::max(0, f_.barraDeProgresso->value())) << escala_;
}
qint64 ProgressoJanela::MaximoAtual() const {
    return maximo_;
}
void ProgressoJanela::ProcessaMensagens() {
    QCoreApplication::processEvents();
}

// The program's box at every size the tray and the menus ask for; `sinal` draws what is on it.
static QIcon desenhaIcone(const QColor& fundo, const QColor& borda, const std::function<void(QPainter&, int)>& sinal) {
    QIcon icon;
    for (int s : {16, 24, 32, 48, 64}) {
        QPixmap pm(s, s);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        p.setBrush(fundo);
        p.setPen(QPen(borda, std::max(1, s / 16)));
        p.drawRoundedRect(QRectF(s * 0.06, s * 0.06, s * 0.88, s * 0.88), s * 0.18, s * 0.18);
        sinal(p, s);
        p.end();
        icon.addPixmap(pm);
    }
    return icon;
}

QIcon JanelaPrincipal::iconeDoAplicativo() {
    // Drawn here: a sky-blue box with two arrows, stock going up and coming down.
    return desenhaIcone(QColor(0x3a, 0x8e, 0xd8), QColor(0x1c, 0x4f, 0x86), [](QPainter& p, int s) {
        p.setPen(QPen(Qt::white, std::max(1.5, s / 10.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        const double a = s * 0.35, b = s * 0.65, t = s * 0.25, u = s * 0.75, w = s * 0.12;
        p.drawLine(QPointF(a, u), QPointF(a, t));
        p.drawLine(QPointF(a, t), QPointF(a - w, t + w));
        p.drawLine(QPointF(a, t), QPointF(a + w, t + w));
        p.drawLine(QPointF(b, t), QPointF(b, u));
        p.drawLine(QPointF(b, u), QPointF(b - w, u - w));
        p.drawLine(QPointF(b, u), QPointF(b + w, u - w));
    });
}

QIcon JanelaPrincipal::iconeDeFalha() {
    // The same box in red with an exclamation mark: seen at a glance among the tray's icons.
    return desenhaIcone(QColor(0xd8, 0x3a, 0x3a), QColor(0x86, 0x1c, 0x1c), [](QPainter& p, int s) {
        p.setPen(QPen(Qt::white, std::max(2.0, s / 7.0), Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(s * 0.5, s * 0.24), QPointF(s * 0.5, s * 0.56));
        p.drawPoint(QPointF(s * 0.5, s * 0.76));
    });
}

void JanelaPrincipal::aplicaAparencia() {
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setPalette(paletaCeu());
    QApplication::setWindowIcon(iconeDoAplicativo());
}

JanelaPrincipal::JanelaPrincipal(const Config& cfg) : cfg_(cfg) {
    setObjectName(QStringLiteral("JanelaPrincipal"));
    setWindowTitle(QString::fromUtf8(kCaptionDesenho));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    QFont fonte(QStringLiteral("Tahoma"));
    fonte.setPixelSize(11);
    setFont(fonte);
    setFixedWidth(484);
    resize(484, 151);
    setMinimumHeight(151);
    if (const QScreen* tela = QGuiApplication::primaryScreen())
        move(tela->availableGeometry().center() - QPoint(width() / 2, height() / 2));

    linhaDeStatus = new QLabel(QStringLiteral("Label1"), this); // the design caption, until the first status
    linhaDeStatus->setObjectName(QStringLiteral("linhaDeStatus"));
    linhaDeStatus->move(7, 48);
    linhaDeStatus->adjustSize();
    barraDeProgresso = new QProgressBar(this);
    barraDeProgresso->setObjectName(QStringLiteral("barraDeProgresso"));
    barraDeProgresso->setGeometry(7, 63, 470, 17);
    barraDeProgresso->setTextVisible(false);
    barraDeProgresso->setRange(0, 100);
    barraDeProgresso->setValue(0);
    barraDeStatus = new QStatusBar(this);
    barraDeStatus->setObjectName(QStringLiteral("barraDeStatus"));
    barraDeStatus->setSizeGripEnabled(false);

    criaMenu();
    criaBandeja();
    atualizaDica();
    iconeDaBandeja->show();
}

void JanelaPrincipal::criaMenu() {
    menuDaBandeja = new QMenu(this);
    acaoForcarAtualizacao = menuDaBandeja->addAction(QStringLiteral("Forçar Atualização do Estoque Agora"));
    acaoFinalizar = menuDaBandeja->addAction(QStringLiteral("Finalizar este Aplicativo"));
    connect(acaoForcarAtualizacao, &QAction::triggered, this, &JanelaPrincipal::forcaAtualizacao);
    connect(acaoFinalizar, &QAction::triggered, this, &JanelaPrincipal::finaliza);
    acaoConfiguracoes = menuDaBandeja->addAction(QStringLiteral("Configurações..."));
    connect(acaoConfiguracoes, &QAction::triggered, this, &JanelaPrincipal::abreConfiguracoes);
    acaoHistorico = menuDaBandeja->addAction(QStringLiteral("Histórico de Atualizações"));
    connect(acaoHistorico, &QAction::triggered, this, &JanelaPrincipal::abreHistorico);
    acaoVerificacao = menuDaBandeja->addAction(QStringLiteral("Verificar instalação"));
    connect(acaoVerificacao, &QAction::triggered, this, &JanelaPrincipal::abreVerificacao);
}

void JanelaPrincipal::criaBandeja() {
    iconeDaBandeja = new QSystemTrayIcon(iconeDoAplicativo(), this);
    iconeDaBandeja->setToolTip(QStringLiteral("Reposicao"));
    iconeDaBandeja->setContextMenu(menuDaBandeja);
    connect(iconeDaBandeja, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        if (r == QSystemTrayIcon::DoubleClick)
            mostraDaBandeja();
    });
}

void JanelaPrincipal::ligaDados(Dados& md) {
    md_ = &md;
    ciclo = std::make_unique<CicloDeAtualizacao>(md, progresso_, cfg_);
    // The archive goes up from a thread of its own, beside the next cycles; it ends with the cycle.
    ciclo->envio = new EnvioNaLinha(Historico::arquivoPadrao(), cfg_.arquivo, ciclo.get());
    connect(ciclo.get(), &CicloDeAtualizacao::envioDoBackup, this, [this](const QString& t) {
        envio_ = t;
        atualizaDica();
    });
    connect(ciclo.get(), &CicloDeAtualizacao::minimizar, this, &JanelaPrincipal::escondeNaBandeja);
    connect(ciclo.get(), &CicloDeAtualizacao::balao, this, [this](const QString& t) {
        iconeDaBandeja->showMessage(QStringLiteral("Informações da Atualização do Estoque"), t,
                                    QSystemTrayIcon::Information);
    });
    connect(ciclo.get(), &CicloDeAtualizacao::resultado, this, &JanelaPrincipal::mostraResultado);
    connect(ciclo.get(), &CicloDeAtualizacao::erro, this, &JanelaPrincipal::mostraErro);
    connect(ciclo.get(), &CicloDeAtualizacao::cicloTerminado, this, &JanelaPrincipal::cicloTerminou);
    // After the keep-alive's own slot: by then it has tried to reconnect.
    connect(&ciclo->temporizadorDaConexao, &QTimer::timeout, this, &JanelaPrincipal::verificaNuvem);
    connect(ciclo.get(), &CicloDeAtualizacao::etapaDoBackup, this, [this](backup::EtapaBackup e) {
        // The upload's byte count gets room: the window grows to 220 outer pixels, frame
        // included, and keeps that height.
        if (e != backup::EtapaBackup::Envio)
            return;
        const int moldura = frameGeometry().height() - geometry().height();
        setMinimumHeight(0);
        resize(width(), std::max(1, kAlturaNoEnvio - std::max(0, moldura)));
    });
}

void JanelaPrincipal::FormCreate() {
    if (ciclo)
        ciclo->inicia();
}

void JanelaPrincipal::FormShow() {
    if (!md_)
        return;
    try {
        md_->AbreLojas();
        const RegistroDaLoja& l = md_->Loja();
        setWindowTitle(QStringLiteral("Reposicao, Vendas e Backup | ") + l.NomeFantasia + QStringLiteral(" | ") +
                       l.NomeAmbiente());
    } catch (const std::exception& e) {
        mostraErro(QString::fromUtf8(e.what()), false);
    }
    setWindowState(windowState() & ~Qt::WindowMinimized);
}

void JanelaPrincipal::posicionaBarraDeStatus() {
    barraDeStatus->setGeometry(0, height() - 19, width(), 19);
}

void JanelaPrincipal::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    posicionaBarraDeStatus();
    FormShow();
}

void JanelaPrincipal::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    posicionaBarraDeStatus();
}

void JanelaPrincipal::changeEvent(QEvent* e) {
    QWidget::changeEvent(e);
    if (e->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized) && !escondendo_)
        escondeNaBandeja();
}

void JanelaPrincipal::escondeNaBandeja() {
    // Without a tray the window must stay reachable: keep it on the task bar.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        escondendo_ = true;
        setWindowState(windowState() | Qt::WindowMinimized);
        escondendo_ = false;
        return;
    }
    escondendo_ = true;
    hide(); // a hidden window has no task bar entry and is not in the task switcher
    setWindowState(windowState() | Qt::WindowMinimized);
    escondendo_ = false;
}

void JanelaPrincipal::trazParaFrente() {
    mostraDaBandeja();
}

void JanelaPrincipal::abreVerificacao() {
    if (!verificacao_) {
        auto* j = new JanelaVerificacao(cfg_, this);
        j->setAttribute(Qt::WA_DeleteOnClose);
        j->setWindowFlag(Qt::Window);
        verificacao_ = j;
    }
    static_cast<JanelaVerificacao*>(verificacao_.data())->verifica();
    verificacao_->show();
    verificacao_->raise();
    verificacao_->activateWindow();
}

void JanelaPrincipal::abreHistorico() {
    if (!historico_) {
        auto* j = new JanelaHistorico(Historico::arquivoPadrao(), this);
        j->setAttribute(Qt::WA_DeleteOnClose);
        j->setWindowFlag(Qt::Window);
        historico_ = j;
    } else {
        static_cast<JanelaHistorico*>(historico_.data())->recarrega();
    }
    historico_->show();
    historico_->raise();
    historico_->activateWindow();
}

void JanelaPrincipal::mostraDaBandeja() {
    show();
    setWindowState(windowState() & ~Qt::WindowMinimized);
    raise();
    activateWindow();
}

void JanelaPrincipal::forcaAtualizacao() {
    if (ciclo)
        ciclo->forcaCiclo();
}

void JanelaPrincipal::finaliza() {
    QCoreApplication::quit();
}

void JanelaPrincipal::abreConfiguracoes() {
    if (configuracoes_) {
        configuracoes_->raise();
        configuracoes_->activateWindow();
        return;
    }
    auto* d = new TConfiguracao(cfg_.arquivo, this);
    d->setAttribute(Qt::WA_DeleteOnClose);
    configuracoes_ = d;
    if (recusa_)
        d->mostraRecusa(recusa_->chave, recusa_->valor, recusa_->motivo);
    connect(d, &QDialog::accepted, this, [this] {
        if (recusa_) {
            // Nothing has run yet: the program starts on what was saved.
            recusa_.reset();
            Q_EMIT configuracaoGravada();
            return;
        }
        // The cycle and its connections were built from the settings read at start; a password
        // stored now is used from the next connection on.
        QMessageBox::information(this, QStringLiteral("Configurações do Reposicao"),
                                 QStringLiteral("Configurações gravadas. As senhas já valem a partir da próxima "
                                                "conexão; as demais configurações passam a valer quando o "
                                                "Reposicao for iniciado de novo."));
    });
    d->show();
    d->raise();
    d->activateWindow();
}

void JanelaPrincipal::configuracaoRecusada(const QString& motivo, const QString& chave, const QString& valor) {
    recusa_ = Recusa{motivo, chave, valor};
    falhaAntesDoCiclo(QStringLiteral("configurações"), motivo, 0);
    cicloFalhou_ = true;
    emFalha_ = true;
    iconeDaBandeja->setIcon(iconeDeFalha());
    const QString texto =
        QStringLiteral("As configurações não podem ser usadas: %1. Nada é sincronizado até que sejam corrigidas "
                       "na janela de configurações.")
            .arg(motivo);
    linhaDeStatus->setText(QStringLiteral("Configurações recusadas: corrija-as na janela de configurações."));
    linhaDeStatus->adjustSize();
    mostraResultado(texto, true);
    iconeDaBandeja->showMessage(QStringLiteral("Reposicao: configuração recusada"), texto, QSystemTrayIcon::Warning);
    abreConfiguracoes();
}

void JanelaPrincipal::closeEvent(QCloseEvent* e) {
    e->accept();
    QCoreApplication::quit();
}

void JanelaPrincipal::mostraResultado(const QString& texto, bool falhou) {
    barraDeStatus->showMessage(texto);
    barraDeStatus->setToolTip(texto);
    resultado_ = texto;
    (void)falhou;
    atualizaDica();
}

void JanelaPrincipal::atualizaDica() {
    QString dica = QStringLiteral("Reposicao");
    if (!resultado_.isEmpty())
        dica += QLatin1Char('\n') + resultado_;
    if (nuvemFora_)
        dica += QStringLiteral("\nSem conexão com o banco de dados da nuvem");
    if (!envio_.isEmpty())
        dica += QLatin1Char('\n') + envio_;
    try {
        // Reading creates no history: that is the first cycle's to do.
        const auto backup = QFileInfo::exists(Historico::arquivoPadrao()) ? Historico().ultimoBackupEnviado()
                                                                          : std::optional<QDateTime>();
        dica += backup ? QStringLiteral("\nÚltimo backup no servidor: %1").arg(backup->toString(kFormatoDataHoraCurto))
                       : QStringLiteral("\nNenhum backup chegou ao servidor ainda");
    } catch (const std::exception& e) {
        qCWarning(lcJanela).noquote() << e.what();
    }
    iconeDaBandeja->setToolTip(dica);
}

void JanelaPrincipal::cicloTerminou() {
    const ResumoCiclo& r = ciclo->resumoDoUltimoCiclo();
    anotaCiclo(r);
    if (r.resultado == ResumoCiclo::Resultado::Interrompido) {
        // Asked to stop: the cycle has rolled back and recorded itself; nothing more runs.
        QCoreApplication::exit(128 + r.sinal);
        return;
    }
    // A cycle skipped for want of internet says nothing about the program's own state.
    if (r.resultado != ResumoCiclo::Resultado::SemInternet) {
        cicloFalhou_ = r.resultado == ResumoCiclo::Resultado::Falhou;
        if (r.sincronizou && r.sincronizacao.ok)
            nuvemFora_ = false;
    }
    atualizaDica();
    QString motivo;
    if (cicloFalhou_) {
        if (!r.sincronizou || r.sincronizacao.ok)
            motivo = r.fezBackup && r.backup.falhou() ? QStringLiteral("O backup não chegou ao servidor.")
                                                      : QStringLiteral("O ciclo de atualização falhou.");
        else
            motivo = QStringLiteral("A sincronização falhou em: %1.").arg(r.sincronizacao.fase);
    }
    atualizaEstado(motivo);
}

void JanelaPrincipal::verificaNuvem() {
    if (!md_ || !nuvemFora_ || !md_->nuvem.conectada())
        return;
    qCInfo(lcJanela) << "o banco de dados da nuvem voltou a responder";
    nuvemFora_ = false;
    erroDaQueda_.clear();
    if (caixaKeepAlive_)
        caixaKeepAlive_->close();
    atualizaDica();
    atualizaEstado(QString());
}

// One notification per change of state, never one per cycle or per keep-alive tick.
void JanelaPrincipal::atualizaEstado(const QString& motivo) {
    const bool falha = cicloFalhou_ || nuvemFora_;
    if (falha == emFalha_)
        return;
    emFalha_ = falha;
    iconeDaBandeja->setIcon(falha ? iconeDeFalha() : iconeDoAplicativo());
    if (falha) {
        const QString texto = nuvemFora_ && motivo.isEmpty()
                                  ? QStringLiteral("Sem conexão com o banco de dados da nuvem. O programa continua "
                                                   "tentando sozinho.")
                                  : motivo + QStringLiteral(" Veja o histórico de atualizações.");
        qCWarning(lcJanela).noquote() << "estado: em falha:" << texto;
        iconeDaBandeja->showMessage(QStringLiteral("Reposicao: falha na atualização"), texto, QSystemTrayIcon::Warning);
    } else {
        qCInfo(lcJanela) << "estado: normal de novo";
        iconeDaBandeja->showMessage(QStringLiteral("Reposicao"), QStringLiteral("A atualização voltou a funcionar."),
                                    QSystemTrayIcon::Information);
    }
}

void JanelaPrincipal::mostraErro(const QString& texto, bool keepAlive) {
    if (keepAlive) {
        // Once per outage: the box is not shown again after it is closed, until the cloud has
        // answered once more. The technical text goes to the log, once per distinct error.
        if (texto != erroDaQueda_)
            qCWarning(lcJanela).noquote() << "manutenção da conexão: o banco de dados da nuvem não responde:" << texto;
        const bool novaQueda = !nuvemFora_;
        nuvemFora_ = true;
        atualizaDica();
        atualizaEstado(QString());
        if (caixaKeepAlive_)
            caixaKeepAlive_->setDetailedText(texto);
        erroDaQueda_ = texto;
        if (!novaQueda)
            return;
    } else if (emFalha_ && !caixa_) {
        // Already failing (the cloud away, the last cycle failed): the icon says so, and a box
        // every ten minutes would only bury the shop's screen. The log has the error.
        return;
    }
    const QString principal = keepAlive ? QStringLiteral("Sem conexão com o banco de dados da nuvem. O programa "
                                                         "continua tentando sozinho e avisa quando ela voltar.")
                                        : QStringLiteral("O ciclo de atualização falhou. Ele será repetido na "
                                                         "próxima verificação.");
    // One box at a time: a failure while one is open says itself in it.
    if (caixa_) {
        if (keepAlive || !caixaKeepAlive_) {
            caixa_->setText(principal);
            caixaKeepAlive_ = keepAlive ? caixa_ : nullptr;
        }
        caixa_->setDetailedText(texto);
        return;
    }
    auto* box = new QMessageBox(QMessageBox::Critical, QStringLiteral("Reposicao"), principal, QMessageBox::Ok, this);
    box->setInformativeText(
        QStringLiteral("Detalhes técnicos no registro: %1")
            .arg(registro::arquivo().isEmpty() ? QStringLiteral("reposicao.log") : registro::arquivo()));
    box->setDetailedText(texto);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    caixa_ = box;
    if (keepAlive)
        caixaKeepAlive_ = box;
    box->show();
}

} // namespace rp
