// The history of cycles in a window, from the tray menu: the same rows as --history.
#pragma once

#include <QDialog>

class QTableWidget;
class QLabel;

namespace rp {

struct LinhaHistorico;

class JanelaHistorico : public QDialog {
    Q_OBJECT
public:
    explicit JanelaHistorico(const QString& arquivo, QWidget* parent = nullptr);
    void recarrega();
    QTableWidget* tabela;
    QLabel* aviso;

private:
    void mostraLinha(int linha, const LinhaHistorico& l);
    QString arquivo_;
};

} // namespace rp
