// What an archive would be made of, read cheaply, to tell whether a backup would hold anything
// the host does not have already; and the record of what the last upload sent.
#pragma once

#include "Progresso.h"

#include <QList>
#include <QString>

#include <optional>

namespace rp::backup {

struct EstadoArquivo {
    QString nome; // "XML/" in front for a receipt file
    qint64 tamanho = 0;
    qint64 mtimeNs = 0;
    qint64 ctimeNs = 0;
    qint64 inode = 0;
    // Only for a file changed moments before it was read: a second write in the same clock
    // tick may leave its size and times as they were, its content not.
    QString conteudo;
    bool operator==(const EstadoArquivo&) const = default;
};

struct Impressao {
    // Everything else the archive and its place depend on: its name (day, legal name), the
    // remote folder, the host, the data folder, whether it holds the receipts.
    QString chave;
    qint64 momentoNs = 0; // when the files were read
    QList<EstadoArquivo> arquivos;
};

// Reads the state of the table files of `dados` (and of each one's write-ahead log) and, when
// `xml` is not empty, of the receipt files there; the content of a file is summed when it
// changed moments before, or when `registrada` holds a sum for it. Lets the window process
// messages.
Impressao LeImpressao(const QString& chave, const QString& dados, const QString& xml, IProgresso& ui,
                      const Impressao* registrada = nullptr);

// What changed between the two readings, for the log; empty when nothing the archive is made
// of can have changed.
QString Diferenca(const Impressao& registrada, const Impressao& agora);
bool MesmoConteudo(const Impressao& registrada, const Impressao& agora);

struct EnvioRegistrado {
    Impressao impressao; // read before the archive was made
    qint64 tamanhoNoHost = -1;
    qint64 dataNoHost = -1; // -1: the host does not tell
    // The archive as it was left in the working folder (nome empty: not recorded).
    EstadoArquivo local;
};

// Size, times and inode of a file, named `nome`; nothing when it cannot be read.
std::optional<EstadoArquivo> EstadoDoArquivo(const QString& arquivo, const QString& nome);

// The record of the last upload that reached the host, kept per settings file.
class RegistroDeEnvio {
public:
    explicit RegistroDeEnvio(QString arquivo) : arquivo_(std::move(arquivo)) {}
    // For the settings file `config`, in the folder of what lasts between runs.
    static RegistroDeEnvio para(const QString& config);

    // Nothing when there is no record or it cannot be read: then everything is sent.
    [[nodiscard]] std::optional<EnvioRegistrado> le() const;
    // Raises ErroBackup when the record cannot be written.
    void grava(const EnvioRegistrado& e) const;
    void apaga() const;
    [[nodiscard]] const QString& arquivo() const { return arquivo_; }

private:
    QString arquivo_;
};

} // namespace rp::backup
