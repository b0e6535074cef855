// "Verificar instalação": the whole table of reposicao --check in a window, from the tray menu.
#pragma once

#include "Config.h"
#include "Verificacao.h"

#include <QDialog>

class QLabel;
class QPushButton;
class QTableWidget;
class QThread;

namespace rp {

class JanelaVerificacao : public QDialog {
    Q_OBJECT
public:
    explicit JanelaVerificacao(const Config& cfg, QWidget* parent = nullptr);
    ~JanelaVerificacao() override;

    // Runs every check again, off the window's thread (a connect may wait its whole time-out).
    void verifica();
    // The lines shown, errors first, then warnings, then what is ok.
    [[nodiscard]] const verificacao::Linhas& linhas() const { return linhas_; }

    QLabel* Resumo;
    QTableWidget* Tabela;
    QPushButton* VerificarDeNovo;

Q_SIGNALS:
    void verificacaoConcluida();

private:
    void mostra(const verificacao::Linhas& linhas);
    Config cfg_;
    verificacao::Linhas linhas_;
    QThread* trabalho_ = nullptr;
};

// The lines as the settings dialog's label shows them, one per line.
QString TextoDasLinhas(const verificacao::Linhas& linhas);

} // namespace rp
