// The history of cycles in a window, from the tray menu: the same rows as --history.
#pragma once

#include <QDialog>

class QTableWidget;
class QLabel;

namespace rp {

class JanelaHistorico : public QDialog {
    Q_OBJECT
public:
    explicit JanelaHistorico(const QString& arquivo, QWidget* parent = nullptr);
    void recarrega();
    QTableWidget* Tabela;
    QLabel* Aviso;

private:
    QString arquivo_;
};

} // namespace rp
