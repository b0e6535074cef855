#include "Reposicao.h"

#include "Configuracao.h"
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

TReposicaoForm1* ReposicaoForm1 = nullptr;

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
    f_.Label1->setText(texto);
    f_.Label1->adjustSize();
    f_.Label1->repaint(); // the work runs on this thread: paint now, not at the next idle moment
}
void ProgressoJanela::Texto(const QString& texto) {
    f_.Label1->setText(texto);
    f_.Label1->adjustSize();
}
QString ProgressoJanela::TextoAtual() const {
    return f_.Label1->text();
}
// The bar holds int values: a larger maximum (an archive over 2 GiB) is shown in units of 2^escala_
// bytes, so the bar still runs from empty to full.
// A maximum of 0 (nothing to do) would turn the bar into a busy indicator: it shows 0..1.
void ProgressoJanela::Maximo(qint64 max) {
    maximo_ = max;
    escala_ = 0;
    while ((maximo_ >> escala_) > std::numeric_limits<int>::max())
        ++escala_;
    f_.ProgressBar1->setMaximum(maximo_ <= 0 ? 1 : int(maximo_ >> escala_));
}
void ProgressoJanela::Posicao(qint64 pos) {
    // Out of the bar's range the value is ignored, as the bar itself ignores it.
    const qint64 v = pos >> escala_;
    if (v >= 0 && v <= std::numeric_limits<int>::max())
        f_.ProgressBar1->setValue(int(v));
}
qint64 ProgressoJanela::PosicaoAtual() const {
    return qint64(std::max(0, f_.ProgressBar1->value())) << escala_;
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

QIcon TReposicaoForm1::iconeDoAplicativo() {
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

QIcon TReposicaoForm1::iconeDeFalha() {
    // The same box in red with an exclamation mark: seen at a glance among the tray's icons.
    return desenhaIcone(QColor(0xd8, 0x3a, 0x3a), QColor(0x86, 0x1c, 0x1c), [](QPainter& p, int s) {
        p.setPen(QPen(Qt::white, std::max(2.0, s / 7.0), Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(s * 0.5, s * 0.24), QPointF(s * 0.5, s * 0.56));
        p.drawPoint(QPointF(s * 0.5, s * 0.76));
    });
}

void TReposicaoForm1::aplicaAparencia() {
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setPalette(paletaCeu());
    QApplication::setWindowIcon(iconeDoAplicativo());
}

TReposicaoForm1::TReposicaoForm1(const Config& cfg) : cfg_(cfg) {
    ReposicaoForm1 = this;
    setObjectName(QStringLiteral("ReposicaoForm1"));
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

    Label1 = new QLabel(QStringLiteral("Label1"), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->move(7, 48);
    Label1->adjustSize();
    ProgressBar1 = new QProgressBar(this);
    ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
    ProgressBar1->setGeometry(7, 63, 470, 17);
    ProgressBar1->setTextVisible(false);
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    StatusBar1 = new QStatusBar(this);
    StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
    StatusBar1->setSizeGripEnabled(false);

    PopupMenu1 = new QMenu(this);
    ForarBackupAgora1 = PopupMenu1->addAction(QStringLiteral("Forçar Atualização do Estoque Agora"));
    FinalizarBackupARKIV71 = PopupMenu1->addAction(QStringLiteral("Finalizar este Aplicativo"));
    connect(ForarBackupAgora1, &QAction::triggered, this, &TReposicaoForm1::ForarBackupAgora1Click);
    connect(FinalizarBackupARKIV71, &QAction::triggered, this, &TReposicaoForm1::FinalizarBackupARKIV71Click);
    Configuracoes1 = PopupMenu1->addAction(QStringLiteral("Configurações..."));
    connect(Configuracoes1, &QAction::triggered, this, &TReposicaoForm1::Configuracoes1Click);
    Historico1 = PopupMenu1->addAction(QStringLiteral("Histórico de Atualizações"));
    connect(Historico1, &QAction::triggered, this, &TReposicaoForm1::Historico1Click);
    Verificacao1 = PopupMenu1->addAction(QStringLiteral("Verificar instalação"));
    connect(Verificacao1, &QAction::triggered, this, &TReposicaoForm1::Verificacao1Click);

    TrayIcon1 = new QSystemTrayIcon(iconeDoAplicativo(), this);
    TrayIcon1->setToolTip(QStringLiteral("Reposicao"));
    TrayIcon1->setContextMenu(PopupMenu1);
    connect(TrayIcon1, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        if (r == QSystemTrayIcon::DoubleClick)
            TrayIcon1DblClick();
    });
    atualizaDica();
    TrayIcon1->show();
}

TReposicaoForm1::~TReposicaoForm1() {
    if (ReposicaoForm1 == this)
        ReposicaoForm1 = nullptr;
}

void TReposicaoForm1::LigaDados(TMD_FD& md) {
    md_ = &md;
    Ciclo = std::make_unique<TCiclo>(md, progresso_, cfg_);
    connect(Ciclo.get(), &TCiclo::minimizar, this, &TReposicaoForm1::ApplicationEvents1Minimize);
    connect(Ciclo.get(), &TCiclo::balao, this, [this](const QString& t) {
        TrayIcon1->showMessage(QStringLiteral("Informações da Atualização do Estoque"), t,
                               QSystemTrayIcon::Information);
    });
    connect(Ciclo.get(), &TCiclo::resultado, this, &TReposicaoForm1::mostraResultado);
    connect(Ciclo.get(), &TCiclo::erro, this, &TReposicaoForm1::mostraErro);
    connect(Ciclo.get(), &TCiclo::cicloTerminado, this, &TReposicaoForm1::cicloTerminou);
    // After the keep-alive's own slot: by then it has tried to reconnect.
    connect(&Ciclo->Timer2, &QTimer::timeout, this, &TReposicaoForm1::verificaNuvem);
    connect(Ciclo.get(), &TCiclo::etapaDoBackup, this, [this](backup::EtapaBackup e) {
        // The upload's byte count gets room: the window grows to 220 outer pixels, frame
        // included, and keeps that height.
        if (e != backup::EtapaBackup::Envio)
            return;
        const int moldura = frameGeometry().height() - geometry().height();
        setMinimumHeight(0);
        resize(width(), std::max(1, kAlturaNoEnvio - std::max(0, moldura)));
    });
}

void TReposicaoForm1::FormCreate() {
    if (Ciclo)
        Ciclo->FormCreate();
}

void TReposicaoForm1::FormShow() {
    if (!md_)
        return;
    try {
        md_->AbreLojas();
        const TLoja& l = md_->Loja();
        setWindowTitle(QStringLiteral("Reposicao, Vendas e Backup | ") + l.NomeFantasia + QStringLiteral(" | ") +
                       l.NomeAmbiente());
    } catch (const std::exception& e) {
        mostraErro(QString::fromUtf8(e.what()), false);
    }
    setWindowState(windowState() & ~Qt::WindowMinimized);
}

void TReposicaoForm1::posicionaBarraDeStatus() {
    StatusBar1->setGeometry(0, height() - 19, width(), 19);
}

void TReposicaoForm1::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    posicionaBarraDeStatus();
    FormShow();
}

void TReposicaoForm1::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    posicionaBarraDeStatus();
}

void TReposicaoForm1::changeEvent(QEvent* e) {
    QWidget::changeEvent(e);
    if (e->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized) && !escondendo_)
        ApplicationEvents1Minimize();
}

void TReposicaoForm1::ApplicationEvents1Minimize() {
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

void TReposicaoForm1::TrazParaFrente() {
    TrayIcon1DblClick();
}

void TReposicaoForm1::Verificacao1Click() {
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

void TReposicaoForm1::Historico1Click() {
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

void TReposicaoForm1::TrayIcon1DblClick() {
    show();
    setWindowState(windowState() & ~Qt::WindowMinimized);
    raise();
    activateWindow();
}

void TReposicaoForm1::ForarBackupAgora1Click() {
    if (Ciclo)
        Ciclo->ForarBackupAgora1Click();
}

void TReposicaoForm1::FinalizarBackupARKIV71Click() {
    QCoreApplication::quit();
}

void TReposicaoForm1::Configuracoes1Click() {
    TConfiguracao d(cfg_.arquivo, this);
    if (d.exec() == QDialog::Accepted)
        // The cycle and its connections were built from the settings read at start; a password
        // stored now is used from the next connection on.
        QMessageBox::information(this, QStringLiteral("Configurações do Reposicao"),
                                 QStringLiteral("Configurações gravadas. As senhas já valem a partir da próxima "
                                                "conexão; as demais configurações passam a valer quando o "
                                                "Reposicao for iniciado de novo."));
}

void TReposicaoForm1::closeEvent(QCloseEvent* e) {
    e->accept();
    QCoreApplication::quit();
}

void TReposicaoForm1::mostraResultado(const QString& texto, bool falhou) {
    StatusBar1->showMessage(texto);
    StatusBar1->setToolTip(texto);
    resultado_ = texto;
    (void)falhou;
    atualizaDica();
}

void TReposicaoForm1::atualizaDica() {
    QString dica = QStringLiteral("Reposicao");
    if (!resultado_.isEmpty())
        dica += QLatin1Char('\n') + resultado_;
    if (nuvemFora_)
        dica += QStringLiteral("\nSem conexão com o banco de dados da nuvem");
    try {
        // Reading creates no history: that is the first cycle's to do.
        const auto backup = QFileInfo::exists(Historico::arquivoPadrao()) ? Historico().ultimoBackupEnviado()
                                                                          : std::optional<QDateTime>();
        dica += backup ? QStringLiteral("\nÚltimo backup no servidor: %1")
                             .arg(backup->toString(QStringLiteral("dd/MM/yyyy HH:mm")))
                       : QStringLiteral("\nNenhum backup chegou ao servidor ainda");
    } catch (const std::exception& e) {
        qCWarning(lcJanela).noquote() << e.what();
    }
    TrayIcon1->setToolTip(dica);
}

void TReposicaoForm1::cicloTerminou() {
    const ResumoCiclo& r = Ciclo->resumoDoUltimoCiclo();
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

void TReposicaoForm1::verificaNuvem() {
    if (!md_ || !nuvemFora_ || !md_->ZConnection1.Connected())
        return;
    qCInfo(lcJanela) << "the cloud database answers again";
    nuvemFora_ = false;
    erroDaQueda_.clear();
    if (caixaKeepAlive_)
        caixaKeepAlive_->close();
    atualizaDica();
    atualizaEstado(QString());
}

// One notification per change of state, never one per cycle or per keep-alive tick.
void TReposicaoForm1::atualizaEstado(const QString& motivo) {
    const bool falha = cicloFalhou_ || nuvemFora_;
    if (falha == emFalha_)
        return;
    emFalha_ = falha;
    TrayIcon1->setIcon(falha ? iconeDeFalha() : iconeDoAplicativo());
    if (falha) {
        const QString texto = nuvemFora_ && motivo.isEmpty()
                                  ? QStringLiteral("Sem conexão com o banco de dados da nuvem. O programa continua "
                                                   "tentando sozinho.")
                                  : motivo + QStringLiteral(" Veja o histórico de atualizações.");
        qCWarning(lcJanela).noquote() << "state: failing:" << texto;
        TrayIcon1->showMessage(QStringLiteral("Reposicao: falha na atualização"), texto, QSystemTrayIcon::Warning);
    } else {
        qCInfo(lcJanela) << "state: good again";
        TrayIcon1->showMessage(QStringLiteral("Reposicao"), QStringLiteral("A atualização voltou a funcionar."),
                               QSystemTrayIcon::Information);
    }
}

void TReposicaoForm1::mostraErro(const QString& texto, bool keepAlive) {
    if (keepAlive) {
        // Once per outage: the box is not shown again after it is closed, until the cloud has
        // answered once more. The technical text goes to the log, once per distinct error.
        if (texto != erroDaQueda_)
            qCWarning(lcJanela).noquote() << "keep-alive: the cloud database cannot be reached:" << texto;
        const bool novaQueda = !nuvemFora_;
        nuvemFora_ = true;
        atualizaDica();
        atualizaEstado(QString());
        if (caixaKeepAlive_)
            caixaKeepAlive_->setDetailedText(texto);
        erroDaQueda_ = texto;
        if (!novaQueda)
            return;
    } else if (emFalha_) {
        // Already failing (the cloud away, the last cycle failed): the icon says so, and a box
        // every ten minutes would only bury the shop's screen. The log has the error.
        return;
    }
    auto* box = new QMessageBox(QMessageBox::Critical, QStringLiteral("Reposicao"),
                                keepAlive ? QStringLiteral("Sem conexão com o banco de dados da nuvem. O programa "
                                                           "continua tentando sozinho e avisa quando ela voltar.")
                                          : QStringLiteral("O ciclo de atualização falhou. Ele será repetido na "
                                                           "próxima verificação."),
                                QMessageBox::Ok, this);
    box->setInformativeText(
        QStringLiteral("Detalhes técnicos no registro: %1")
            .arg(registro::arquivo().isEmpty() ? QStringLiteral("reposicao.log") : registro::arquivo()));
    box->setDetailedText(texto);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    if (keepAlive)
        caixaKeepAlive_ = box;
    box->show();
}

} // namespace rp
