// The FTP servers that shops' hosts run (vsftpd, ProFTPD, Pure-FTPd), from Debian's packages
// that scripts/install-deps.sh unpacks into its cache folder. Each runs in the foreground on a
// free loopback port with a configuration of the test's own: one account chrooted to a home
// that holds /BACKUP, passive mode, explicit TLS offered (or demanded) with a certificate of a
// test CA. A relay in front of the control port counts the logins.
#pragma once

#include "Rele.h"

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace rp::teste {

class FtpReal {
public:
    enum class Tipo { Vsftpd, Proftpd, PureFtpd };
    struct Opcoes {
        Tipo tipo = Tipo::Vsftpd;
        bool tls = false;      // offers AUTH TLS
        bool exigeTls = false; // refuses a login on a plain connection (its own words)
        // The server's restrictive default: vsftpd without write_enable, ProFTPD without
        // AllowOverwrite (no rename onto an existing name), Pure-FTPd with renames refused (-G).
        bool restritivo = false;
    };

    [[nodiscard]] static QString nome(Tipo t);
    // Why this server cannot run here (not root, not unpacked), or an empty text.
    [[nodiscard]] static QString indisponivel(Tipo t);

    explicit FtpReal(Opcoes o);
    ~FtpReal();
    FtpReal(const FtpReal&) = delete;
    FtpReal& operator=(const FtpReal&) = delete;

    [[nodiscard]] const Opcoes& opcoes() const { return o_; }
    [[nodiscard]] int porta() const { return rele_->porta(); }
    [[nodiscard]] QString usuario() const { return QStringLiteral("tarvimtec"); }
    [[nodiscard]] QString senha() const { return QStringLiteral("segredo-do-ftp-1"); }
    // The account's home; a remote path "/a/b" is local("/a/b").
    [[nodiscard]] QString local(const QString& remoto) const { return home_ + remoto; }
    // A file or folder on the host as the account's own, as if the server had written it.
    void grava(const QString& remoto, const QByteArray& dados) const;
    void criaPasta(const QString& remoto) const;
    // The [FTP] section for this server: with TLS, FTP/TLS=require and the test CA.
    [[nodiscard]] QString ini() const;
    [[nodiscard]] QString iniSemTls() const;
    // The test CA, and a CA that did not sign the server's certificate.
    [[nodiscard]] static QString ca();
    [[nodiscard]] static QString outraCa();
    // Logins so far: every connection logs in once.
    [[nodiscard]] int logins() const { return rele_->conexoes(); }
    // USER commands the server logged, or -1 where it logs none (Pure-FTPd logs to syslog only).
    [[nodiscard]] int usuariosNoLog() const;
    // What the server wrote about itself, for a failure's message.
    [[nodiscard]] QString registro() const;

private:
    void iniciaVsftpd(int portaServidor);
    void iniciaProftpd(int portaServidor);
    void iniciaPureFtpd(int portaServidor);
    void espera(int portaServidor);

    Opcoes o_;
    QTemporaryDir dir_;
    QString home_;
    QString log_;
    QProcess p_;
    std::unique_ptr<Rele> rele_;
};

} // namespace rp::teste
