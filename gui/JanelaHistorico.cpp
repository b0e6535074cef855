/*
 * Shows the recorded cycles in a read-only table, with a line above it about the last backup sent
 * to the server. The constructor builds the widgets and then calls recarrega, which the Atualizar
 * button also runs; each run opens the history file again and refills everything. The headings,
 * cell texts and column traits come from Historico, while this code adds colours, alignment and
 * tooltips.
 */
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
    aviso = new QLabel(this);
    aviso->setWordWrap(true);
    layout->addWidget(aviso);
    tabela = new QTableWidget(this);
    tabela->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tabela->setSelectionBehavior(QAbstractItemView::SelectRows);
    tabela->setAlternatingRowColors(true);
    tabela->verticalHeader()->hide();
    tabela->horizontalHeader()->setStretchLastSection(true);
    layout->addWidget(tabela);
    auto* botoes = new QDialogButtonBox(this);
    QPushButton* atualizar = botoes->addButton(QStringLiteral("Atualizar"), QDialogButtonBox::ActionRole);
    QPushButton* fechar = botoes->addButton(QStringLiteral("Fechar"), QDialogButtonBox::RejectRole);
    connect(atualizar, &QPushButton::clicked, this, &JanelaHistorico::recarrega);
    connect(fechar, &QPushButton::clicked, this, &QDialog::close);
    layout->addWidget(botoes);
    resize(1180, 420);
    // Comes last because it fills the label and the table created above.
    recarrega();
}

void JanelaHistorico::recarrega() {
    QList<LinhaHistorico> linhas;
    std::optional<QDateTime> backup;
    // A failure to read becomes the text of the notice and does not leave the window; if it
    // strikes before the rows are fetched, the table is left empty.
    try {
        Historico h(arquivo_);
        linhas = h.ultimos(kLinhasNaJanela);
        backup = h.ultimoBackupEnviado();
        aviso->setText(backup ? QStringLiteral("Último backup no servidor: %1").arg(backup->toString(kFormatoDataHora))
                              : QStringLiteral("Nenhum backup chegou ao servidor ainda."));
    } catch (const std::exception& e) {
        aviso->setText(QStringLiteral("O histórico não pôde ser lido: %1").arg(QString::fromUtf8(e.what())));
    }
    const QStringList cab = Historico::cabecalhos();
    // clear drops the headings along with the cells, so they are set again on every reload.
    tabela->clear();
    tabela->setColumnCount(int(cab.size()));
    tabela->setHorizontalHeaderLabels(cab);
    tabela->setRowCount(int(linhas.size()));
    for (int i = 0; i < linhas.size(); ++i)
        mostraLinha(i, linhas[i]);
    tabela->resizeColumnsToContents();
    // The archive's long name must leave room for the failure; its tooltip has it whole.
    const int arquivo = int(Historico::Coluna::Arquivo);
    // Capped at 200 pixels after the fit to contents: a column of 350 shrinks to 200, one of 120
    // stays.
    tabela->setColumnWidth(arquivo, std::min(tabela->columnWidth(arquivo), 200));
}

// The row must already exist, as setRowCount ensures, because setItem ignores cells outside the
// table.
void JanelaHistorico::mostraLinha(int linha, const LinhaHistorico& l) {
    const QStringList c = Historico::celulas(l);
    const bool falhou = l.resultado == ResumoCiclo::Resultado::Falhou;
    const bool avisos = l.resultado == ResumoCiclo::Resultado::ConcluidoComAvisos;
    for (int j = 0; j < c.size(); ++j) {
        const auto coluna = Historico::Coluna(j);
        auto* item = new QTableWidgetItem(c[j]);
        if (Historico::numerica(coluna))
            item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        if (falhou)
            item->setForeground(QColor(0xb0, 0x1c, 0x1c));
        else if (avisos)
            item->setForeground(QColor(0x8a, 0x5a, 0x00));
        if (Historico::longa(coluna))
            item->setToolTip(c[j]);
        // The table takes ownership of the item and deletes it on the next clear.
        tabela->setItem(linha, j, item);
    }
}

} // namespace rp
