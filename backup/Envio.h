// The upload of the final archive to the backup FTP host.
#pragma once

#include "Config.h"
#include "Progresso.h"

#include <QByteArray>
#include <QList>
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
    QString cnpjNormalizado; // no longer asked: the folder is made whatever /BACKUP holds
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

// How every message names the host: "FTP host:port".
QString ondeFtp(const ConfigFtp& ftp);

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
// The size of a SIZE reply, from a request's reply lines as the host sent them (one line each,
// line break dropped): the last "213 <digits>" line. libcurl reads "213 1234 bytes" as 0 bytes;
// the size it gives stands only where this agrees.
qint64 tamanhoNoSize(const QList<QByteArray>& linhas);
// The size fact of an MLST reply, from the request's reply lines (facts line included).
qint64 tamanhoNoMlst(const QList<QByteArray>& linhas);
// The names of a name list (NLST) reply, without a folder some hosts put in front of each.
QStringList nomesDaLista(const QByteArray& dados);

// Never raises: every failure comes back in the result, after the connection was closed.
ResultadoEnvio EnviaBackup(const PedidoEnvio& p);

// What the host holds under the final name of p.arquivo (the local file need not exist), in
// noHost; ok is false only when the host could not be asked. Never raises.
ResultadoEnvio ConsultaBackup(const PedidoEnvio& p);

// What --check learns by doing what an upload does, with a small file instead of the archive:
// the same client, the same folder step, the same store, size check and final name; then the
// file, and every folder made for it, removed again.
struct ResultadoDaSonda {
    enum class Falha {
        Nenhuma,
        Login,        // user or password refused
        Inalcancavel, // no answer, or no such host
        Tls,          // the encrypted link could not be made or checked
        ExigeTls,     // the host takes no login on a plain link
        Pasta,        // the folder is missing and could not be made
        Gravacao,     // the store failed
        Tamanho,      // the host keeps another size than was sent
        NomeFinal,    // the file could not be put under its final name
        Outra,
    };
    Falha falha = Falha::Nenhuma; // the first step that failed; the later ones did not run
    QString erro;                 // its words; never the password
    bool cifrado = false;
    QString pasta;          // where the upload stores, "/BACKUP/x"
    QStringList criadas;    // missing folders the upload makes, made and removed here ("/BACKUP/x")
    QString recusaDoRenome; // the host refused the rename: the upload stores again under the final name
    QStringList restos;     // what the probe could not remove again
};

// How an upload and --check name a host that takes no login on a plain link.
inline constexpr const char* kExigeTls = "o servidor FTP exige conexão criptografada: ative FTP/TLS";

// Never raises.
ResultadoDaSonda SondaEnvio(const PedidoEnvio& p);

// The settings dialog's connection test: the upload's client logs in as the probe's first step
// does (an account root it may not list is no failure: the upload never lists it).
struct TesteFtp {
    enum class Falha { Nenhuma, Login, Inacessivel, Certificado, Tls, SemTls, ExigeTls, Outra };
    Falha falha = Falha::Outra;
    QString detalhe; // what failed, libcurl's words among them; never the password
};

// Never raises.
TesteFtp TestaFtp(const ConfigFtp& ftp, const QString& senha);

} // namespace rp::backup
