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

class QMessageBox;

namespace rp {

class TReposicaoForm1;

// Progress shown in the window.
class ProgressoJanela : public IProgresso {
public:
    explicit ProgressoJanela(TReposicaoForm1& f) : f_(f) {}
    void Mostra(const QString& texto) override;
    void Texto(const QString& texto) override;
    [[nodiscard]] QString TextoAtual() const override;
    void Maximo(qint64 max) override;
    void Posicao(qint64 pos) override;
    [[nodiscard]] qint64 PosicaoAtual() const override;
    [[nodiscard]] qint64 MaximoAtual() const override;
    void ProcessaMensagens() override;

private:
    TReposicaoForm1& f_;
    qint64 maximo_ = 100;
    int escala_ = 0; // the bar counts units of 2^escala_
};

class TReposicaoForm1 : public QWidget {
    Q_OBJECT
public:
    explicit TReposicaoForm1(const Config& cfg);
    ~TReposicaoForm1() override;

    // Created after the window, as at start-up; the cycle needs it.
    void LigaDados(TMD_FD& md);

    QLabel* Label1;
    QProgressBar* ProgressBar1;
    QStatusBar* StatusBar1;
    QMenu* PopupMenu1;
    QAction* ForarBackupAgora1;
    QAction* FinalizarBackupARKIV71;
    QAction* Configuracoes1;
    QAction* Historico1;
    QAction* Verificacao1;
    QSystemTrayIcon* TrayIcon1;
    std::unique_ptr<TCiclo> Ciclo;

    void FormCreate();
    void FormShow();
    void ApplicationEvents1Minimize();
    void TrayIcon1DblClick();
    void ForarBackupAgora1Click();
    void FinalizarBackupARKIV71Click();
    void Configuracoes1Click();
    void Historico1Click();
    // Verificar instalação: the table of reposicao --check in a window.
    void Verificacao1Click();
    // A later start of the program asked for this window.
    void TrazParaFrente();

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
    void mostraErro(const QString& texto, bool keepAlive);
    void mostraResultado(const QString& texto, bool falhou);
    void cicloTerminou();
    void verificaNuvem();
    void atualizaEstado(const QString& motivo);
    void atualizaDica();
    void posicionaBarraDeStatus();

    const Config& cfg_;
    TMD_FD* md_ = nullptr;
    ProgressoJanela progresso_{*this};
    QPointer<QMessageBox> caixaKeepAlive_;
    bool escondendo_ = false;
    QString resultado_;
    bool cicloFalhou_ = false;
    bool nuvemFora_ = false;
    bool emFalha_ = false;
    QString erroDaQueda_; // the keep-alive's error, once per outage
    QPointer<QWidget> historico_;
    QPointer<QWidget> verificacao_;
};

extern TReposicaoForm1* ReposicaoForm1;

} // namespace rp
