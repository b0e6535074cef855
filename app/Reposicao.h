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
    QSystemTrayIcon* TrayIcon1;
    std::unique_ptr<TCiclo> Ciclo;

    void FormCreate();
    void FormShow();
    void ApplicationEvents1Minimize();
    void TrayIcon1DblClick();
    void ForarBackupAgora1Click();
    void FinalizarBackupARKIV71Click();
    void Configuracoes1Click();

    ProgressoJanela& progresso() { return progresso_; }
    [[nodiscard]] static QIcon iconeDoAplicativo();
    // The light-sky look on the Fusion style, and the application icon.
    static void aplicaAparencia();

protected:
    void showEvent(QShowEvent* e) override;
    void changeEvent(QEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    void mostraErro(const QString& texto, bool keepAlive);
    void mostraResultado(const QString& texto, bool falhou);

    const Config& cfg_;
    TMD_FD* md_ = nullptr;
    ProgressoJanela progresso_{*this};
    QPointer<QMessageBox> caixaKeepAlive_;
    bool escondendo_ = false;
};

extern TReposicaoForm1* ReposicaoForm1;

} // namespace rp
