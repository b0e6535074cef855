#include "Comandos.h"

#include "Ciclo.h"
#include "Credenciais.h"
#include "EnvioDoBackup.h"
#include "Historico.h"
#include "Instancia.h"
#include "Parada.h"
#include "ProgressoConsole.h"
#include "Registro.h"
#include "Verificacao.h"
#include "Vigia.h"

#include <QFileInfo>

#include <cstdio>

namespace rp {

namespace {

// The cycles of one process: the first is a start's, the later ones the shop's everyday ones (no
// full stock upload, a warm connection). Returns the last failure, empty when none failed.
QString executaCiclos(CicloDeAtualizacao& ciclo, int ciclos, bool quieto) {
    QString falha;
    // Recorded as it ends, before its archive is handed to the upload that updates its row.
    QObject::connect(&ciclo, &CicloDeAtualizacao::cicloTerminado, &ciclo,
                     [&ciclo] { anotaCiclo(ciclo.resumoDoUltimoCiclo()); });
    for (int i = 0; i < ciclos && !parada::pedida(); ++i) {
        ciclo.executaCiclo();
        const ResumoCiclo& r = ciclo.resumoDoUltimoCiclo();
        if (r.resultado == ResumoCiclo::Resultado::Interrompido) {
            registro::aoConsole(ciclo.falhaDoUltimoCiclo());
            break;
        }
        // Quiet: the one summary line that a cron mail needs, the held rows and the failure in it;
        // under systemd, one for every cycle, the journal's trace that the timer runs.
        const bool comAlgo =
            r.resultado == ResumoCiclo::Resultado::Falhou || r.resultado == ResumoCiclo::Resultado::ConcluidoComAvisos;
        if (quieto && (comAlgo || registro::stderrEhJournal()))
            registro::aoConsole(resumoEmUmaLinha(LinhaHistorico::de(r)), r.resultado == ResumoCiclo::Resultado::Falhou
                                                                             ? 3
                                                                         : comAlgo ? 4
                                                                                   : 6);
        if (!ciclo.falhaDoUltimoCiclo().isEmpty()) {
            falha = ciclo.falhaDoUltimoCiclo();
            if (!quieto)
                registro::aoConsole(falha);
        }
    }
    return falha;
}

} // namespace

int falhaAntesDoCiclo(const QString& fase, const QString& erro, int codigo, const Config* cfg) {
    registro::erro(erro);
    const ResumoCiclo r = anotaFalhaAntesDoCiclo(fase, erro);
    // A timer-run shop whose table folder is gone must not read as healthy at the office.
    if (cfg)
        Vigia(*cfg).termina(r);
    return codigo;
}

QString semServidorDaNuvem(const QString& arquivo) {
    return QStringLiteral("a configuração Cloud/Server não está definida em %1").arg(arquivo);
}

bool configuracaoUtilizavel(const Config& cfg) {
    const QString fase = QStringLiteral("configurações");
    if (cfg.nuvem.server.isEmpty()) {
        falhaAntesDoCiclo(fase, semServidorDaNuvem(cfg.arquivo), 2, &cfg);
        return false;
    }
    try {
        (void)credenciais::senhaNuvem(cfg);
        if (!cfg.ftp.host.isEmpty())
            (void)credenciais::senhaFtp(cfg);
    } catch (const std::exception& e) {
        falhaAntesDoCiclo(fase, QString::fromUtf8(e.what()), 2, &cfg);
        return false;
    }
    return true;
}

int executaSemJanela(const Config& cfg, int ciclos, bool quieto, bool destacaEnvio) {
    Instancia unica(cfg.arquivo, QStringLiteral("reposicao --once"));
    if (!unica.trava()) {
        registro::erro(QStringLiteral("outra instância (%1) está usando o arquivo de configurações %2; tente de "
                                      "novo quando ela terminar")
                           .arg(unica.quemTem(), cfg.arquivo));
        return 3;
    }
    parada::instala();
    ProgressoConsole ui;
    Dados md(cfg);
    CicloDeAtualizacao ciclo(md, ui, cfg);
    // Each cycle waits for its upload, and the exit code covers it; detached, the upload goes to a
    // process of its own and this run ends with its cycles, on time for the timer's next.
    EnvioNoProcesso destacado(cfg);
    EnvioNoProprioCiclo proprio(cfg);
    ciclo.envio = destacaEnvio ? static_cast<EnvioForaDoCiclo*>(&destacado) : &proprio;
    try {
        md.AbreLojas();
    } catch (const std::exception& e) {
        return falhaAntesDoCiclo(QLatin1String(kEtapaDaLoja), QString::fromUtf8(e.what()), 1, &cfg);
    }
    const QString falha = executaCiclos(ciclo, ciclos, quieto);
    if (const int s = parada::sinal()) {
        // The statement cancelled on the server, not only abandoned here.
        esperaCancelamentos(2000);
        return 128 + s;
    }
    return falha.isEmpty() ? 0 : 1;
}

int mostraHistorico(const QStringList& argumentos) {
    int n = 20;
    bool ok = true;
    if (argumentos.size() > 1 || (argumentos.size() == 1 && (n = argumentos.first().toInt(&ok), !ok || n < 1))) {
        std::fprintf(stderr, "reposicao: --history aceita no máximo um número inteiro, de 1 para cima\n");
        return 2;
    }
    const QString arquivo = Historico::arquivoPadrao();
    if (!QFileInfo::exists(arquivo)) {
        std::printf("Nenhum ciclo foi registrado ainda (%s).\n", arquivo.toUtf8().constData());
        return 0;
    }
    try {
        Historico h(arquivo);
        std::fputs(Historico::tabela(h.ultimos(n)).toUtf8().constData(), stdout);
        const auto backup = h.ultimoBackupEnviado();
        std::printf("\nÚltimo backup que chegou ao servidor: %s\n",
                    backup ? backup->toString(kFormatoDataHora).toUtf8().constData() : "nenhum");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "reposicao: %s\n", e.what());
        return 1;
    }
    return 0;
}

int verificaInstalacao(const QString& arquivo, bool quieto) {
    if (!QFileInfo::exists(arquivo)) {
        std::fprintf(stderr, "reposicao: o arquivo de configurações %s não existe\n", arquivo.toUtf8().constData());
        return 2;
    }
    Config cfg;
    (void)Config::load(arquivo, cfg, nullptr); // a value it refuses is the first line of the table
    credenciais::carrega(cfg);
    verificacao::Verificacao v(cfg);
    const verificacao::Linhas linhas = v.Tudo();
    std::fputs(verificacao::Tabela(linhas, quieto).toUtf8().constData(), stdout);
    // Taken from all the rows, whatever quieto made the table show.
    return verificacao::CodigoDeSaida(linhas);
}

} // namespace rp
