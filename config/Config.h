// The program's settings: one INI file read through QSettings, each value checked as it is read
// by the rules of Definicoes.h. The members' initial values are the defaults. Passwords never
// live here; see Credenciais.h.
#pragma once

#include <QString>
#include <QStringList>

namespace rp {

struct ConfigNuvem {
    QString driverId = QStringLiteral("PG");
    QString server; // no default
    int port = 0;   // 0: libpq's default
    QString database = QStringLiteral("zirudevozidoriduv");
    QString userName = QStringLiteral("tarvimtec");
    QString sslMode;     // empty: libpq's default
    QString sslRootCert; // CA certificate(s) the server's certificate must chain to; empty: libpq's default
    int connectTimeout = 15;
    int answerTimeout = 30; // seconds of silence from the server before a wait is given up
    // A wait that moves fewer than lowSpeedLimit bytes a second over lowSpeedTime seconds is
    // given up: a link alive but too slow to finish anything, as libcurl's low-speed limit.
    int lowSpeedLimit = 1024;
    int lowSpeedTime = 30;
};

struct ConfigFtp {
    QString host; // no default
    int port = 21;
    QString username = QStringLiteral("tarvimtec");
    QString tls = QStringLiteral("off"); // off | try | require
    QString caFile;                      // CA certificate(s) trusted for the host; empty: the system's
    QString pinnedPublicKey;             // the host's public key: a PEM/DER file or "sha256//<base64>"
    int connectTimeout = 30;             // seconds to connect and be greeted
    int stallTimeout = 60;               // seconds below lowSpeedLimit before a transfer is abandoned
    int lowSpeedLimit = 1024;            // bytes a second a transfer must keep up over stallTimeout
    int maxUploadRate = 0;               // KiB a second an upload may take of the shop's link; 0: no cap
};

// What the office watches: the check's thresholds, the dead man's switch and the metrics file.
struct ConfigMonitor {
    QString pingUrl;              // healthchecks-style: <url>/start, <url>, <url>/fail; empty: off
    QString caFile;               // CA certificate(s) trusted for an HTTPS ping; empty: the system's
    QString metricsFile;          // Prometheus text file written after every cycle; empty: off
    int criticalMinutes = 60;     // no good cycle for this long: critical (half: warning)
    int backupCriticalHours = 24; // the host's archive this old: critical (half: warning)
};

struct Config {
    QString arquivo; // the settings file that was read
    ConfigNuvem nuvem;
    QString localAlias = QStringLiteral("CAIXANORTE");
    QString aliasPath; // folder of the local table files, from [Aliases]
    ConfigFtp ftp;
    QString root;                                  // installation root; the working folder is <root>/Backup
    QString connectivity = QStringLiteral("auto"); // auto | online | offline
    int cycleTimeout = 300;                        // seconds a cycle's cloud work may take in all
    QString credentialsFile;                       // Paths/Credentials; empty: credentials.ini beside the file
    int minutesBetweenUploads = 10;                // least time between the starts of two uploads
    ConfigMonitor monitor;

    // Keys of the file the program does not know, each as one warning naming the nearest known
    // key; they are ignored, never a reason to refuse the file.
    QStringList chavesDesconhecidas;
    // When load refused the file: the setting at fault and the value the file holds for it.
    QString chaveRecusada, valorRecusado;

    // Reads the file; returns false and a message naming the setting when a value is unusable.
    static bool load(const QString& file, Config& out, QString* error);
    static QString defaultFile();
    // Where the program keeps what lasts between runs (log, history, what the last backup
    // sent): $XDG_STATE_HOME/reposicao, by default ~/.local/state/reposicao. Created on demand.
    static QString pastaEstado();
    // A file of that folder kept per settings file `config`: <prefixo>-<a digest of its absolute
    // path>.txt, so that two shops on one account never share it.
    static QString arquivoDeEstado(const QString& config, const QString& prefixo);
    [[nodiscard]] QString pastaBackup() const;
};

} // namespace rp
