// A real FTP server for the tests (pyftpdlib on a free loopback port), and the two ways a
// host can be unusable: a closed port, and a port that accepts connections and never answers.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace rp::teste {

class FtpTeste {
public:
    struct Opcoes {
        QString usuario = QStringLiteral("tarvimtec");
        QString senha = QStringLiteral("ftp-segredo");
        QString permissoes = QStringLiteral("elradfmw"); // pyftpdlib's letters
        // Keeps only this many bytes of each upload while reporting success (a faulty server).
        qint64 truncaEnviosEm = -1;
        // Refuses a rename onto an existing name, as some servers do.
        bool renomeiaSoParaNomeLivre = false;
        // A PEM file with the certificate and its key: the server then also speaks TLS.
        QString certificado;
        // Takes uploads no faster than this many bytes a second; 0 as fast as they come.
        int recebeBytesPorSegundo = 0;
    };

    FtpTeste();
    explicit FtpTeste(Opcoes o);
    ~FtpTeste();
    FtpTeste(const FtpTeste&) = delete;
    FtpTeste& operator=(const FtpTeste&) = delete;

    [[nodiscard]] int porta() const { return porta_; }
    [[nodiscard]] const Opcoes& opcoes() const { return o_; }
    // The local folder served as "/"; a remote path "/a/b" is raiz() + "/a/b".
    [[nodiscard]] QString raiz() const { return raiz_; }
    [[nodiscard]] QString local(const QString& remoto) const { return raiz_ + remoto; }
    // Commands received so far, one per line as sent ("PASS ****" for the password).
    [[nodiscard]] QStringList comandos() const;
    void limpaComandos();
    // Faults of the host from now on, one per entry (see ftp_falhas.py); none restores it.
    void falhas(const QStringList& falhas);
    // The [FTP] section of a settings file for this server (the password is never in it).
    [[nodiscard]] QString ini() const;

private:
    Opcoes o_;
    QTemporaryDir dir_;
    QString raiz_;
    QString log_;
    QProcess p_;
    int porta_ = 0;
};

// A loopback port that nothing listens on.
int portaFechada();

// A loopback port that accepts connections (the kernel completes them) and never says a word.
class PortaMuda {
public:
    PortaMuda();
    ~PortaMuda();
    PortaMuda(const PortaMuda&) = delete;
    PortaMuda& operator=(const PortaMuda&) = delete;
    [[nodiscard]] int porta() const { return porta_; }

private:
    int fd_ = -1;
    int porta_ = 0;
};

} // namespace rp::teste
