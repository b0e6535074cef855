// One row per cycle, kept in an SQLite file beside the log: when it ran, how it ended, what it
// moved and what became of the backup. Read back by --history and the history window.
#pragma once

#include "Ciclo.h"
#include "Erro.h"
#include "Sqlite.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace rp {

struct LinhaHistorico {
    QDateTime inicio, fim;
    ResumoCiclo::Resultado resultado = ResumoCiclo::Resultado::Concluido;
    QString fase, erro;
    QString avisos; // the rows held back, named
    sync::Movimento movidos;
    // What became of the backup; none when the cycle made no backup.
    std::optional<backup::ResultadoBackup::Estado> backup;
    QString arquivo;      // the archive's file name
    qint64 tamanho = -1;  // its size in bytes, -1 when none was made
    bool enviado = false; // it reached the FTP host
    // The upload, once it ended: its length and the bytes it stored; -1 when none ran or ended.
    double segundosDoEnvio = -1;
    qint64 bytesEnviados = -1;

    static LinhaHistorico de(const ResumoCiclo& r);
    // The outcome as the shop reads it: concluído, concluído com avisos, falhou, sem internet.
    [[nodiscard]] QString textoDoResultado() const;
    // The backup as the shop reads it: enviado, não enviado, sem permissão, …; "-" for none.
    [[nodiscard]] QString textoDoBackup() const;
    // " em 14 min, 250 KiB/s" for an upload that ended; empty otherwise.
    [[nodiscard]] QString duracaoDoEnvio() const;
    // What failed, cause first and the phase after it: "<causa> (em <fase>)".
    [[nodiscard]] QString causaEFase() const;
};

// The history file could not be opened, read or written; the message names the file.
class ErroHistorico : public Erro {
public:
    explicit ErroHistorico(const QString& msg) : Erro(Tipo::Historico, msg) {}
};

class Historico {
public:
    // Opens or creates the file; throws ErroHistorico naming it when it cannot.
    explicit Historico(const QString& arquivo = arquivoPadrao());
    ~Historico();
    Historico(const Historico&) = delete;
    Historico& operator=(const Historico&) = delete;

    static QString arquivoPadrao();

    void grava(const LinhaHistorico& l);
    // The last n rows, newest first.
    [[nodiscard]] QList<LinhaHistorico> ultimos(int n);
    // When the last archive that was sent reached the host (an upload beside the cycles ends
    // after its cycle did).
    [[nodiscard]] std::optional<QDateTime> ultimoBackupEnviado();
    // The outcome of an upload that ran beside the cycles, in the row of the cycle (by its start)
    // that made the archive. False when that row is not there.
    bool gravaEnvio(const QDateTime& ciclo, const backup::ResultadoBackup& r);
    // For the office's monitoring: the end of the newest cycle that went through; the row of the
    // newest backup outcome; the time from which the host held the shop's current archive (its
    // upload's end, or the end of a cycle that found nothing changed).
    [[nodiscard]] std::optional<QDateTime> ultimoCicloBom();
    // A cycle that waited on an upload or on the cadence is passed over.
    [[nodiscard]] std::optional<LinhaHistorico> ultimoDesfechoDoBackup();
    [[nodiscard]] std::optional<QDateTime> ultimoBackupEmDia();

    // The columns of the table printed by --history and shown in the window, in order.
    enum class Coluna { Inicio, Fim, Resultado, Produtos, Vendas, Entradas, Fiscais, Backup, Arquivo, Tamanho, Falha };
    static constexpr int kColunas = int(Coluna::Falha) + 1;
    // Counts, aligned to the right.
    [[nodiscard]] static bool numerica(Coluna c);
    // Texts that may run long (the archive's name, the failure): the window gives them a tooltip.
    [[nodiscard]] static bool longa(Coluna c);
    static QStringList cabecalhos();
    // One text per column, in their order.
    static QStringList celulas(const LinhaHistorico& l);
    static QString tabela(const QList<LinhaHistorico>& linhas);
    static QString tamanhoLegivel(qint64 bytes);

private:
    // The first row's ISO time; none when there is no row or the file cannot answer.
    std::optional<QDateTime> momento(const char* sql);
    QList<LinhaHistorico> linhas(const char* onde, int n);
    void executa(const char* sql);
    void atualizaFormato();
    [[nodiscard]] int versao();
    QString arquivo_;
    sqlite::Banco db_;
};

} // namespace rp

namespace rp {

// Writes the cycle to the history file and its summary to the log. Never throws: a history
// that cannot be written is a warning in the log, and the shop goes on.
void anotaCiclo(const ResumoCiclo& r, const QString& arquivo = Historico::arquivoPadrao());
// The same for an upload that ended beside the cycles; never throws.
void anotaEnvio(const QDateTime& ciclo, const backup::ResultadoBackup& r,
                const QString& arquivo = Historico::arquivoPadrao());
// A failure found before the cycle proper could run (the settings, the store's tables): a
// history row of its own, so that the history never shows a healthy shop that is not.
ResumoCiclo anotaFalhaAntesDoCiclo(const QString& fase, const QString& erro,
                                   const QString& arquivo = Historico::arquivoPadrao());
// One line for the log and for a quiet run that failed or held rows back.
QString resumoEmUmaLinha(const LinhaHistorico& l);
// The outcome as the shop reads it (the history, the status bar).
QString textoDoResultado(ResumoCiclo::Resultado r);
// How an outcome is stored and named outside the program (the history, the metrics): a value of
// its own, never the words shown.
const char* valorDoResultado(ResumoCiclo::Resultado r);

} // namespace rp
