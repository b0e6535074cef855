#include "ModoJanela.h"

#include "Configuracao.h"
#include "Instancia.h"
#include "Parada.h"
#include "Registro.h"
#include "Reposicao.h"

#include <QApplication>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QSessionManager>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>

#include <unistd.h>

namespace rp {

std::unique_ptr<Instancia> travaParaABandeja(const QString& arquivo, int& codigo) {
    auto instancia = std::make_unique<Instancia>(arquivo, QStringLiteral("o programa da bandeja"));
    if (instancia->trava()) {
        // Only the holder of the lock listens for later instances asking to see its window.
        instancia->escuta();
        return instancia;
    }
    if (instancia->pedeParaMostrar()) {
        qInfo().noquote() << "já em execução para" << arquivo << "(" << instancia->quemTem()
                          << "): a janela dele foi trazida para a frente";
        codigo = 0;
        return nullptr;
    }
    registro::erro(QStringLiteral("outra instância (%1) está usando o arquivo de configurações %2")
                       .arg(instancia->quemTem(), arquivo));
    QMessageBox::warning(nullptr, QStringLiteral("Reposicao"),
                         QStringLiteral("Outra instância do Reposicao está usando estas configurações (%1). "
                                        "Tente de novo quando ela terminar.")
                             .arg(instancia->quemTem()));
    codigo = 3;
    return nullptr;
}

int configuracaoInicial(const QString& arquivo, bool pedida) {
    JanelaPrincipal::aplicaAparencia();
    TConfiguracao dialogo(arquivo);
    // A value the program refuses is shown as refused, not only as the nearest the field takes.
    Config cfg;
    QString erro;
    if (QFileInfo::exists(arquivo) && !Config::load(arquivo, cfg, &erro) && !cfg.chaveRecusada.isEmpty())
        dialogo.mostraRecusa(cfg.chaveRecusada, cfg.valorRecusado, erro);
    const bool gravou = dialogo.exec() == QDialog::Accepted;
    if (pedida)
        return gravou ? 0 : 1;
    if (gravou)
        return -1;
    std::fprintf(stderr, "reposicao: o arquivo de configurações %s não existe; as configurações não foram gravadas\n",
                 arquivo.toUtf8().constData());
    return 2;
}

namespace {

// A stop (SIGTERM, SIGINT, the session's end) ends a running cycle cleanly at its next wait
// and the program after it; between cycles, at once.
void atendeParadas(JanelaPrincipal& janela, QSocketNotifier& aviso) {
    QObject::connect(&aviso, &QSocketNotifier::activated, &janela, [&janela] {
        char buf[64];
        // The bytes are thrown away, as the signal's number comes from parada::sinal. Left unread,
        // they would make the notifier fire again and again.
        while (::read(parada::descritor(), buf, sizeof buf) > 0) {
        }
        // During a cycle nothing exits here: the window's cicloTerminou does so once the cycle has
        // stopped. When idle, SIGTERM (15) gives status 143.
        if (const int s = parada::sinal(); s && !(janela.ciclo && janela.ciclo->EmAtualizacao))
            QCoreApplication::exit(128 + s);
    });
    QObject::connect(qApp, &QGuiApplication::commitDataRequest, &janela, [&janela](QSessionManager&) {
        // An idle program has no cycle to interrupt, so no stop is requested.
        if (janela.ciclo && janela.ciclo->EmAtualizacao)
            parada::pede(SIGHUP);
    });
}

} // namespace

int executaBandeja(Config& cfg, Instancia* instancia, const QString& recusa) {
    JanelaPrincipal::aplicaAparencia();
    // Hidden in the tray is not closed: only the window's close or the menu ends the program.
    QApplication::setQuitOnLastWindowClosed(false);

    JanelaPrincipal janela(cfg);
    // The data and the cycle are built on settings that load; until then the window waits in
    // the failed state for the settings dialog.
    std::unique_ptr<Dados> md;
    const auto comeca = [&janela, &md, &cfg] {
        md = std::make_unique<Dados>(cfg);
        janela.ligaDados(*md);
        janela.FormCreate();
    };
    if (instancia)
        QObject::connect(instancia, &Instancia::mostrarPedido, &janela, &JanelaPrincipal::trazParaFrente);
    QObject::connect(&janela, &JanelaPrincipal::configuracaoGravada, &janela, [&janela, &cfg, comeca] {
        QString erro;
        if (Config::load(cfg.arquivo, cfg, &erro))
            comeca();
        else
            janela.configuracaoRecusada(erro, cfg.chaveRecusada, cfg.valorRecusado);
    });
    if (recusa.isEmpty())
        comeca();
    janela.show();
    if (!recusa.isEmpty())
        janela.configuracaoRecusada(recusa, cfg.chaveRecusada, cfg.valorRecusado);
    parada::instala();
    QSocketNotifier aviso(parada::descritor(), QSocketNotifier::Read);
    atendeParadas(janela, aviso);
    const int rc = QApplication::exec();
    esperaCancelamentos(2000);
    return rc;
}

} // namespace rp
