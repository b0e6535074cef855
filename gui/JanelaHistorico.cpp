#include "JanelaHistorico.h"

#include "Historico.h"

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace rp {

static constexpr int kLinhasNaJanela = 200;

JanelaHistorico::JanelaHistorico(const QString& arquivo, QWidget* parent) : QDialog(parent), arquivo_(arquivo) {
    setObjectName(QStringLiteral("JanelaHistorico"));
    setWindowTitle(QStringLiteral("Histórico de Atualizações"));
    auto* layout = new QVBoxLayout(this);
    Aviso = new QLabel(this);
    Aviso->setWordWrap(true);
    layout->addWidget(Aviso);
    Tabela = new QTableWidget(this);
    Tabela->setEditTriggers(QAbstractItemView::NoEditTriggers);
    Tabela->setSelectionBehavior(QAbstractItemView::SelectRows);
    Tabela->setAlternatingRowColors(true);
    Tabela->verticalHeader()->hide();
    Tabela->horizontalHeader()->setStretchLastSection(true);
    layout->addWidget(Tabela);
    auto* botoes = new QDialogButtonBox(this);
    QPushButton* atualizar = botoes->addButton(QStringLiteral("Atualizar"), QDialogButtonBox::ActionRole);
    QPushButton* fechar = botoes->addButton(QStringLiteral("Fechar"), QDialogButtonBox::RejectRole);
    connect(atualizar, &QPushButton::clicked, this, &JanelaHistorico::recarrega);
    connect(fechar, &QPushButton::clicked, this, &QDialog::close);
    layout->addWidget(botoes);
    resize(1180, 420);
    recarrega();
}

void JanelaHistorico::recarrega() {
    QList<LinhaHistorico> linhas;
    std::optional<QDateTime> backup;
    try {
        Historico h(arquivo_);
        linhas = h.ultimos(kLinhasNaJanela);
        backup = h.ultimoBackupEnviado();
        Aviso->setText(backup ? QStringLiteral("Último backup no servidor: %1")
                                    .arg(backup->toString(QStringLiteral("dd/MM/yyyy HH:mm:ss")))
                              : QStringLiteral("Nenhum backup chegou ao servidor ainda."));
    } catch (const std::exception& e) {
        Aviso->setText(QStringLiteral("O histórico não pôde ser lido: %1").arg(QString::fromUtf8(e.what())));
    }
    const QStringList cab = Historico::cabecalhos();
    Tabela->clear();
    Tabela->setColumnCount(int(cab.size()));
    Tabela->setHorizontalHeaderLabels(cab);
    Tabela->setRowCount(int(linhas.size()));
    for (int i = 0; i < linhas.size(); ++i) {
        const QStringList c = Historico::celulas(linhas[i]);
        const bool falhou = linhas[i].resultado == ResumoCiclo::Resultado::Falhou;
        const bool avisos = linhas[i].resultado == ResumoCiclo::Resultado::ConcluidoComAvisos;
        for (int j = 0; j < c.size(); ++j) {
            auto* item = new QTableWidgetItem(c[j]);
            if (j >= 3 && j <= 6)
                item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            if (falhou)
                item->setForeground(QColor(0xb0, 0x1c, 0x1c));
            else if (avisos)
                item->setForeground(QColor(0x8a, 0x5a, 0x00));
            if (j >= 8)
                item->setToolTip(c[j]);
            Tabela->setItem(i, j, item);
        }
    }
    Tabela->resizeColumnsToContents();
    // The archive's long name must leave room for the failure; its tooltip has it whole.
    Tabela->setColumnWidth(8, std::min(Tabela->columnWidth(8), 200));
}

} // namespace rp
