// The main window: status line, progress bar, status bar, tray icon and its menu.
#pragma once

#include "Ciclo.h"

#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QWidget>

#include <optional>

class QMessageBox;

namespace rp {

class JanelaPrincipal;

// Progress shown in the window.
class ProgressoJanela : public IProgresso {
public:
    explicit ProgressoJanela(JanelaPrincipal& f) : f_(f) {}
    void Mostra(const QString& texto) override;
    void Texto(const QString& texto) override;
    [[nodiscard]] QString TextoAtual() const override;
    void Maximo(qint64 max) override;
    void Posicao(qint64 pos) override;
    [[nodiscard]] qint64 PosicaoAtual() const override;
    [[nodiscard]] qint64 MaximoAtual() const override;
    void ProcessaMensagens() override;

private:
    JanelaPrincipal& f_;
    qint64 maximo_ = 100;
    int escala_ = 0; // the bar counts units of 2^escala_
};

class JanelaPrincipal : public QWidget {
    Q_OBJECT
public:
    explicit JanelaPrincipal(const Config& cfg);

    // Created after the window, as at start-up; the cycle needs it.
    void ligaDados(Dados& md);

    QLabel* linhaDeStatus;
    QProgressBar* barraDeProgresso;
    QStatusBar* barraDeStatus;
    QMenu* menuDaBandeja;
    QAction* acaoForcarAtualizacao;
    QAction* acaoFinalizar;
    QAction* acaoConfiguracoes;
    QAction* acaoHistorico;
    QAction* acaoVerificacao;
    QSystemTrayIcon* iconeDaBandeja;
    std::unique_ptr<CicloDeAtualizacao> ciclo;

    // Arms the cycle's timers, as at start-up.
    void FormCreate();
    // Each time the window is shown: the store's name and environment in the title, the
    // window back to its normal state.
    void FormShow();
    // Hides the window to the tray (or, without one, minimises it to the task bar).
    void escondeNaBandeja();
    // The tray icon's double click: the window again, in front.
    void mostraDaBandeja();
    void forcaAtualizacao();
    void finaliza();
    void abreConfiguracoes();
    void abreHistorico();
    // Verificar instalação: the table of reposicao --check in a window.
    void abreVerificacao();
    // A later start of the program asked for this window.
    void trazParaFrente();
    // The settings file could not be used (`motivo`; `chave` and `valor` the setting refused and
    // what the file holds): the failed icon, a notification naming the setting, a history row,
    // and the settings dialog open on that field. No cycle runs until the file is saved.
    void configuracaoRecusada(const QString& motivo, const QString& chave, const QString& valor);
    // The settings dialog opened from the menu (or by configuracaoRecusada), for tests.
    [[nodiscard]] QWidget* dialogoDeConfiguracoes() const { return configuracoes_; }

Q_SIGNALS:
    // The settings dialog saved the file while it was refused: the program may start with it.
    void configuracaoGravada();

public:
    // The last cycle failed or the cloud cannot be reached.
    [[nodiscard]] bool emFalha() const { return emFalha_; }

    ProgressoJanela& progresso() { return progresso_; }
    [[nodiscard]] static QIcon iconeDoAplicativo();
    [[nodiscard]] static QIcon iconeDeFalha();
    // The light-sky look on the Fusion style, and the application icon.
    static void aplicaAparencia();

protected:
    void showEvent(QShowEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void changeEvent(QEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    void criaMenu();
    void criaBandeja();
    void mostraErro(const QString& texto, bool keepAlive);
    void mostraResultado(const QString& texto, bool falhou);
    void cicloTerminou();
    void verificaNuvem();
    void atualizaEstado(const QString& motivo);
    void atualizaDica();
    void posicionaBarraDeStatus();

    const Config& cfg_;
    Dados* md_ = nullptr;
    ProgressoJanela progresso_{*this};
    QPointer<QMessageBox> caixa_;          // the one error box, while it is open
    QPointer<QMessageBox> caixaKeepAlive_; // the same box, while it tells of an outage
    bool escondendo_ = false;
    QString resultado_;
    QString envio_; // the upload beside the cycles, as it goes
    bool cicloFalhou_ = false;
    bool nuvemFora_ = false;
    bool emFalha_ = false;
    QString erroDaQueda_; // the keep-alive's error, once per outage
    QPointer<QWidget> historico_;
    QPointer<QWidget> verificacao_;
    QPointer<QWidget> configuracoes_;
    // The refused setting, while the file cannot be used.
    struct Recusa {
        QString motivo, chave, valor;
    };
    std::optional<Recusa> recusa_;
};

} // namespace rp
