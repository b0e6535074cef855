// The upload of the final archive to the backup FTP host.
#pragma once

#include "Config.h"
#include "Progresso.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

namespace rp::backup {

// The steps of a backup, as whoever shows it follows them.
enum class EtapaBackup {
    Permissao,   // the customer register is read
    Compactacao, // the archives are made
    Envio,       // the archive is stored on the host, with its bytes on the progress bar
};

struct PedidoEnvio {
    const ConfigFtp& ftp;
    QString senha;
    QString arquivo;         // full local path of the final archive
    QString caminhobkp;      // the customer's folder on the host, below its root (PastaRemota)
    QString cnpjNormalizado; // the name looked for in /BACKUP
    IProgresso& ui;
    qint64& BytesToTransfer;
    std::function<void(EtapaBackup)> etapa;
};

// A file on the host as its SIZE and MDTM answers describe it, or, where the host does not
// answer SIZE, its listing (MLST, else LIST).
struct ArquivoRemoto {
    bool existe = false;
    // The host answered neither SIZE, nor MDTM, nor a listing: whether the file is there is
    // not known.
    bool incerto = false;
    qint64 tamanho = -1; // -1: the host does not say
    qint64 data = -1;    // modification time, seconds since the epoch; -1: the host does not say
};

struct [[nodiscard]] ResultadoEnvio {
    bool ok = false;
    QString erro;         // what failed; never holds the password
    ArquivoRemoto noHost; // the archive under its final name, once ok
};

// The register's folder as a path below the host's root: the folder is joined to "/", so
// leading "/" add nothing and are dropped.
QString PastaRemota(const QString& caminhobkp);

// Why the register's folder cannot be used as a remote path, or an empty text when it can.
QString MotivoCaminhoRecusado(const QString& caminhobkp);

// The host's replies as the upload reads them. Sizes are -1 where the reply gives none.
// The size that one LIST line gives for the file `nome`: the Unix ("-rw-r--r-- 1 owner group
// 1234 Dec 16 12:00 name") and MS-DOS ("12-16-25 12:00PM 1234 name") forms.
qint64 tamanhoNaLista(const QString& linha, const QString& nome);
// The size of `nome` in a whole LIST reply.
qint64 tamanhoNaListagem(const QByteArray& lista, const QString& nome);
// The size of a SIZE reply: the last "213 <digits>" line of the request's control-connection
// lines. libcurl reads "213 1234 bytes" as 0 bytes; the size it gives stands only where this
// agrees.
qint64 tamanhoNoSize(const QByteArray& respostas);
// The size fact of an MLST reply (its control-connection lines, facts line included).
qint64 tamanhoNoMlst(const QByteArray& respostas);
// The names of a name list (NLST) reply.
QStringList nomesDaLista(const QByteArray& dados);

// Never raises: every failure comes back in the result, after the connection was closed.
ResultadoEnvio EnviaBackup(const PedidoEnvio& p);

// What the host holds under the final name of p.arquivo (the local file need not exist), in
// noHost; ok is false only when the host could not be asked. Never raises.
ResultadoEnvio ConsultaBackup(const PedidoEnvio& p);

} // namespace rp::backup
