/*
 * Runs the installation checks on a worker thread and lists their results with the most urgent on
 * top. Building the window starts nothing: its owner calls verifica, which loads the passwords on
 * the window's thread, hands a copy of the settings to the worker and returns at once. When the
 * worker ends, its finished signal brings control back to the window's thread, where mostra sorts,
 * counts and draws the lines before verificacaoConcluida is emitted. The pointer to the worker
 * also marks that a run is in progress.
 */
#include "JanelaVerificacao.h"

#include "Credenciais.h"

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QThread>
#include <QVBoxLayout>

#include <algorithm>

namespace rp {

namespace {

// Erro leaves the switch for the last return, so a value outside the enumeration is painted red as
// well.
QColor corDe(verificacao::Estado e) {
    switch (e) {
    case verificacao::Estado::Ok:
        return {0x1b, 0x5e, 0x20};
    case verificacao::Estado::Aviso:
        return {0x9a, 0x5b, 0x00};
    case verificacao::Estado::Erro:
        break;
    }
    return {0xb0, 0x00, 0x20};
}

} // namespace

// A result takes one to three text lines: the state and text, then the action and the details,
// indented, when they are not empty. No results give an empty string.
QString TextoDasLinhas(const verificacao::Linhas& linhas) {
    QStringList out;
    for (const auto& l : linhas) {
        QString t = verificacao::NomeDoEstado(l.estado) + QStringLiteral(": ") + l.texto;
        if (!l.acao.isEmpty())
            t += QStringLiteral("\n    o que fazer: ") + l.acao;
        if (!l.detalhes.isEmpty())
            t += QStringLiteral("\n    detalhes: ") + l.detalhes;
        out << t;
    }
    return out.join(QLatin1Char('\n'));
}

JanelaVerificacao::JanelaVerificacao(const Config& cfg, QWidget* parent) : QDialog(parent), cfg_(cfg) {
    setObjectName(QStringLiteral("JanelaVerificacao"));
    setWindowTitle(QStringLiteral("Verificar instalação"));
    auto* layout = new QVBoxLayout(this);
    Resumo = new QLabel(this);
    Resumo->setWordWrap(true);
    layout->addWidget(Resumo);
    Tabela = new QTableWidget(this);
    Tabela->setColumnCount(5);
    Tabela->setHorizontalHeaderLabels({QStringLiteral("Estado"), QStringLiteral("Parte"), QStringLiteral("Resultado"),
                                       QStringLiteral("O que fazer"), QStringLiteral("Detalhes")});
    Tabela->setEditTriggers(QAbstractItemView::NoEditTriggers);
    Tabela->setSelectionBehavior(QAbstractItemView::SelectRows);
    Tabela->setWordWrap(true);
    Tabela->verticalHeader()->hide();
    Tabela->horizontalHeader()->setStretchLastSection(true);
    layout->addWidget(Tabela);
    auto* botoes = new QDialogButtonBox(this);
    VerificarDeNovo = botoes->addButton(QStringLiteral("Verificar de novo"), QDialogButtonBox::ActionRole);
    QPushButton* fechar = botoes->addButton(QStringLiteral("Fechar"), QDialogButtonBox::RejectRole);
    connect(VerificarDeNovo, &QPushButton::clicked, this, &JanelaVerificacao::verifica);
    connect(fechar, &QPushButton::clicked, this, &QDialog::close);
    layout->addWidget(botoes);
    resize(1180, 640);
}

JanelaVerificacao::~JanelaVerificacao() {
    if (trabalho_) {
        // A QThread must not be destroyed while it runs, so closing the window during a check
        // blocks here until the check ends. The finished slot can't run any more once the window
        // is gone, hence the delete here.
        trabalho_->wait();
        delete trabalho_;
    }
}

void JanelaVerificacao::verifica() {
    // The tray menu calls this each time it is chosen, even with the window already open; a second
    // call during a run changes nothing.
    if (trabalho_)
        return;
    VerificarDeNovo->setEnabled(false);
    Resumo->setText(QStringLiteral("Verificando a instalação..."));
    // The keychain answers through this thread's event loop: read it before the checks start.
    credenciais::carrega(cfg_);
    // Shared by the worker, which fills it, and the finished slot, which reads it only after the
    // worker has ended, so no lock is needed.
    auto resultado = std::make_shared<verificacao::Linhas>();
    trabalho_ = QThread::create([cfg = cfg_, resultado] {
        verificacao::Verificacao v(cfg);
        *resultado = v.Tudo();
    });
    // With the window as context, the slot runs on the window's thread, where widgets may be
    // touched.
    connect(trabalho_, &QThread::finished, this, [this, resultado] {
        trabalho_->deleteLater();
        // Cleared before the signal goes out, so a listener may call verifica again straight away.
        trabalho_ = nullptr;
        VerificarDeNovo->setEnabled(true);
        mostra(*resultado);
        Q_EMIT verificacaoConcluida();
    });
    trabalho_->start();
}

void JanelaVerificacao::mostra(const verificacao::Linhas& linhas) {
    // What needs doing comes first; each kind keeps the checks' order.
    linhas_ = linhas;
    // Relies on Estado growing with severity. Ok, Erro A, Aviso, Erro B becomes Erro A, Erro B,
    // Aviso, Ok.
    std::stable_sort(linhas_.begin(), linhas_.end(),
                     [](const verificacao::Linha& a, const verificacao::Linha& b) { return a.estado > b.estado; });
    Tabela->setRowCount(int(linhas_.size()));
    int avisos = 0, erros = 0;
    for (int i = 0; i < int(linhas_.size()); ++i) {
        const auto& l = linhas_[size_t(i)];
        // The comparison adds 1 or 0.
        avisos += l.estado == verificacao::Estado::Aviso;
        erros += l.estado == verificacao::Estado::Erro;
        const QStringList c{verificacao::NomeDoEstado(l.estado), l.grupo, l.texto, l.acao, l.detalhes};
        for (int j = 0; j < c.size(); ++j) {
            auto* item = new QTableWidgetItem(c[j]);
            item->setToolTip(c[j]);
            if (j == 0)
                item->setForeground(corDe(l.estado));
            Tabela->setItem(i, j, item);
        }
    }
    Tabela->resizeColumnToContents(0);
    Tabela->resizeColumnToContents(1);
    Tabela->setColumnWidth(2, 480);
    Tabela->setColumnWidth(3, 300);
    // Row heights depend on how the text wraps, so the column widths must be settled first.
    Tabela->resizeRowsToContents();
    // Errors decide the sentence: 2 errors and 3 warnings give the first form with both counts, 0
    // and 3 the second, 0 and 0 the last.
    Resumo->setText(erros ? QStringLiteral("%1 erro(s) e %2 aviso(s): um ciclo falharia assim.").arg(erros).arg(avisos)
                    : avisos ? QStringLiteral("Pronta para o ciclo, com %1 aviso(s).").arg(avisos)
                             : QStringLiteral("Tudo certo: a instalação está pronta para o ciclo."));
}

} // namespace rp
