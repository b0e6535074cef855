// The update cycle and the keep-alive, without any widget: the window and the one-shot
// command line both drive this.
#pragma once

#include "Backup.h"
#include "ControleNuvem.h"
#include "Parada.h"
#include "Sincronizacao.h"

#include <QLocale>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

namespace rp {

class EnvioForaDoCiclo;

// Stores whose data is synchronised, compared with the CNPJ as stored, in this order.
inline const char* const kListaPermitida[] = {"31415926000110", "31415926000200", "31415926000390", "11111111111111"};
// Whether the cycle synchronises this store (its CNPJ in the list's form: as stored, mask and all).
[[nodiscard]] bool naListaPermitida(const RegistroDaLoja& loja);

// What one cycle did, for the history and the window's state.
struct ResumoCiclo {
    // Held rows make a cycle that went through "with warnings", never a failed one.
    enum class Resultado { Concluido, ConcluidoComAvisos, Falhou, SemInternet, Interrompido };
    QDateTime inicio, fim;
    Resultado resultado = Resultado::Concluido;
    QString fase;   // the first step that failed
    QString erro;   // everything that failed, as the status bar shows it
    QString avisos; // the rows held back, named
    int sinal = 0;  // the signal that stopped it, when interrupted
    bool sincronizou = false;
    sync::ResultadoExecucao sincronizacao;
    bool fezBackup = false;
    backup::ResultadoBackup backup;
    // Seconds each step took; -1 for a step that did not run.
    struct Duracoes {
        double sincronizacao = -1, controle = -1, backup = -1;
    } duracoes;
};

// Every outcome, as the enum lists them: where a stored value is read back or each is counted.
inline constexpr ResumoCiclo::Resultado kResultados[] = {
    ResumoCiclo::Resultado::Concluido, ResumoCiclo::Resultado::ConcluidoComAvisos, ResumoCiclo::Resultado::Falhou,
    ResumoCiclo::Resultado::SemInternet, ResumoCiclo::Resultado::Interrompido};

// A cycle that went through, with or without warnings.
[[nodiscard]] constexpr bool concluiu(ResumoCiclo::Resultado r) {
    return r == ResumoCiclo::Resultado::Concluido || r == ResumoCiclo::Resultado::ConcluidoComAvisos;
}

// The step that opens the store record, as the history names it wherever it fails.
inline constexpr char kEtapaDaLoja[] = "cadastro da loja";

class Vigia;

// A time of day in the locale's long time format, without its time-zone name ("14:35:07").
QString horaLonga(const QTime& hora, const QLocale& local = QLocale::system());

class CicloDeAtualizacao : public QObject {
    Q_OBJECT
public:
    CicloDeAtualizacao(Dados& md, IProgresso& ui, const Config& cfg, QObject* parent = nullptr);

    QTimer temporizadorDoCiclo;   // 5 s after start, then 10 min after each cycle
    QTimer temporizadorDaConexao; // keep-alive of the cloud connection, every 10 s
    QTimer temporizadorDoEnvio;   // how the upload beside the cycles goes, every second while it runs

    bool EmAtualizacao = false;
    bool EstoqueCompletoEnviado = false;
    qint64 BytesToTransfer = 0;

    // Clears the flags and arms the cycle's timer for the first cycle; the keep-alive starts
    // with it.
    void inicia();

    // One cycle. Never throws: an error that leaves it is shown and the timer re-armed.
    void executaCiclo();
    // Starts a cycle now, or shows the busy balloon while one runs.
    void forcaCiclo();
    // The keep-alive: one statement, and a reconnection when the connection is found closed.
    void mantemConexao();

    // The run and the backup, as the cycle calls them.
    sync::ResultadoExecucao ExecutaAtualizacao();
    backup::ResultadoBackup ExecutaBackup();

    // Failures of the last cycle: empty when it went well, with or without warnings.
    [[nodiscard]] const QString& falhaDoUltimoCiclo() const { return falha_; }
    [[nodiscard]] const QString& resultadoDoUltimoCiclo() const { return resultado_; }
    [[nodiscard]] const ResumoCiclo& resumoDoUltimoCiclo() const { return resumo_; }

    // What the cycle asks of the world outside it: the clock, the internet check and the
    // backup step. Each is the real one unless a test puts its own in.
    Relogio agora = agoraDoSistema;
    std::function<bool()> internet;
    std::function<backup::ResultadoBackup()> passoDeBackup;
    // Where the archive goes once made: an upload beside the later cycles. None: the cycle
    // sends it itself, in its own path.
    EnvioForaDoCiclo* envio = nullptr;
    // Hands the archive of the cycle that just ended to `envio`. executaCiclo does it once the
    // cycle is recorded (after cicloTerminado).
    void entregaEnvio();

Q_SIGNALS:
    // Hide to the tray, as the minimise handler does.
    void minimizar();
    void balao(const QString& texto);
    // The last cycle's outcome, for the status bar and the tray tooltip.
    void resultado(const QString& texto, bool falhou);
    // An error that reached the default display; keepAlive marks the keep-alive's own.
    void erro(const QString& texto, bool keepAlive);
    void etapaDoBackup(rp::backup::EtapaBackup etapa);
    void cicloTerminado();
    // How the upload beside the cycles goes ("Enviando o backup: 95 de 212 MiB (45%)"), and how
    // it ended; for the tray's tooltip.
    void envioDoBackup(const QString& texto);

private:
    // Where a cycle is and what has failed in it so far.
    struct Andamento {
        QString etapa = QStringLiteral("sincronização");
        QStringList falhas;
    };

    void comecaCiclo();
    [[nodiscard]] bool lojaPermitida();
    void sincroniza(Andamento& a);
    void gravaEstado();
    void fazBackup(Andamento& a);
    void concluiCiclo(Andamento& a);
    void interrompido(Andamento& a, const parada::Interrompido& e);
    void falhou(Andamento& a, const std::exception& e);
    void terminaCiclo();
    void acompanhaEnvio();
    backup::ResultadoBackup backupDaLoja();
    void rearma();
    [[nodiscard]] QString carimbo() const;
    // The held rows as the status bar adds them to the cycle's outcome.
    [[nodiscard]] QString avisos() const;

    Dados& md_;
    IProgresso& ui_;
    const Config& cfg_;
    ControleNuvem controle_;
    QString falha_;
    QString resultado_;
    ResumoCiclo resumo_;
    std::optional<backup::EnvioPendente> pendente_;
    std::shared_ptr<int> vida_ = std::make_shared<int>(0);
    // The office's watch on the cycle: its pings and its metrics file.
    std::shared_ptr<Vigia> vigia_;
};

} // namespace rp
