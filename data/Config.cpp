/*
 * Loads the settings from an INI file into a Config, checks them, and looks up the two passwords
 * separately. load works from top to bottom: defaults first, then the keys present in the file,
 * with checks that stop at the first bad value, and last the paths made absolute. It reads no
 * password; credenciais fetches one on each call, using the credentials path that load resolved.
 * Errors of load come back as false with a text, a password that cannot be had as a thrown
 * DbError.
 */
#include "Config.h"

#include "Valores.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <sys/stat.h>

#ifdef REPOSICAO_HAVE_KEYCHAIN
#include <QEventLoop>
#include <QTimer>
#include <qt6keychain/keychain.h>
#endif

namespace rp {

QString Config::defaultFile() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation))
        .filePath(QStringLiteral("reposicao.ini"));
}

QString Config::pastaEstado() {
    // Qt 6.4 has no state location of its own; follow the XDG rule by hand.
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    // The XDG rule ignores a relative path, so XDG_STATE_HOME=state counts as unset and the folder
    // becomes ~/.local/state/reposicao.
    if (base.isEmpty() || QDir::isRelativePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/state");
    return QDir(base).filePath(QStringLiteral("reposicao"));
}

QString Config::pastaBackup() const {
    return QDir(root).filePath(QStringLiteral("Backup"));
}

// A missing key is no error and leaves `out` at its default. A key that is there must hold a whole
// number within the limits: for a port of 1 to 65535, "70000", "21x" and an empty value are
// refused, and `out` stays as it was.
static bool lerInteiro(QSettings& s, const QString& key, int& out, int min, int max, QString* error) {
    if (!s.contains(key))
        return true;
    bool ok = false;
    const int v = s.value(key).toString().trimmed().toInt(&ok);
    if (!ok || v < min || v > max) {
        if (error)
            *error = QStringLiteral("setting %1 must be a number from %2 to %3, not '%4'")
                         .arg(key)
                         .arg(min)
                         .arg(max)
                         .arg(s.value(key).toString());
        return false;
    }
    out = v;
    return true;
}

bool Config::load(const QString& file, Config& out, QString* error) {
    // Starts from the defaults, so nothing of an earlier load survives. After a false return `out`
    // may be half filled and is not to be used.
    out = Config{};
    out.arquivo = file;
    if (!QFileInfo::exists(file)) {
        if (error)
            *error = QStringLiteral("settings file %1 does not exist").arg(file);
        return false;
    }
    QSettings s(file, QSettings::IniFormat);
    if (s.status() != QSettings::NoError) {
        if (error)
            *error = QStringLiteral("settings file %1 cannot be read").arg(file);
        return false;
    }
    // Overwrites only when the key exists, which is what lets the defaults stand.
    auto str = [&](const QString& key, QString& dst) {
        if (s.contains(key))
            dst = s.value(key).toString().trimmed();
    };
    str(QStringLiteral("Cloud/DriverID"), out.nuvem.driverId);
    str(QStringLiteral("Cloud/Server"), out.nuvem.server);
    str(QStringLiteral("Cloud/Database"), out.nuvem.database);
    str(QStringLiteral("Cloud/User_Name"), out.nuvem.userName);
    str(QStringLiteral("Cloud/SSLMode"), out.nuvem.sslMode);
    if (!lerInteiro(s, QStringLiteral("Cloud/Port"), out.nuvem.port, 1, 65535, error) ||
        !lerInteiro(s, QStringLiteral("Cloud/ConnectTimeout"), out.nuvem.connectTimeout, 1, 3600, error) ||
        !lerInteiro(s, QStringLiteral("Cloud/AnswerTimeout"), out.nuvem.answerTimeout, 1, 3600, error))
        return false;
    if (out.nuvem.driverId.compare(QLatin1String("PG"), Qt::CaseInsensitive) != 0) {
        if (error)
            *error = QStringLiteral("setting Cloud/DriverID must be PG, not '%1'").arg(out.nuvem.driverId);
        return false;
    }

    str(QStringLiteral("Local/Alias"), out.localAlias);
    // Needs the final alias, hence its place after Local/Alias: an alias of Loja is looked up as
    // Aliases/Loja, and with no such key the path is empty.
    out.aliasPath = s.value(QStringLiteral("Aliases/") + out.localAlias).toString().trimmed();

    str(QStringLiteral("FTP/Host"), out.ftp.host);
    str(QStringLiteral("FTP/Username"), out.ftp.username);
    str(QStringLiteral("FTP/TLS"), out.ftp.tls);
    // Lowered before the check below, so "Require" passes and is kept as "require".
    out.ftp.tls = out.ftp.tls.toLower();
    if (!lerInteiro(s, QStringLiteral("FTP/Port"), out.ftp.port, 1, 65535, error) ||
        !lerInteiro(s, QStringLiteral("FTP/ConnectTimeout"), out.ftp.connectTimeout, 1, 3600, error) ||
        !lerInteiro(s, QStringLiteral("FTP/StallTimeout"), out.ftp.stallTimeout, 1, 3600, error))
        return false;
    if (out.ftp.tls != QLatin1String("off") && out.ftp.tls != QLatin1String("try") &&
        out.ftp.tls != QLatin1String("require")) {
        if (error)
            *error = QStringLiteral("setting FTP/TLS must be off, try or require, not '%1'").arg(out.ftp.tls);
        return false;
    }

    // Set before Paths/Root is read, so that it holds only where the key is missing.
    out.root = QDir::homePath() + QStringLiteral("/CaixaNorte");
    str(QStringLiteral("Paths/Root"), out.root);
    str(QStringLiteral("Paths/Credentials"), out.credentialsFile);
    str(QStringLiteral("Cycle/Connectivity"), out.connectivity);
    out.connectivity = out.connectivity.toLower();
    if (out.connectivity != QLatin1String("auto") && out.connectivity != QLatin1String("online") &&
        out.connectivity != QLatin1String("offline")) {
        if (error)
            *error = QStringLiteral("setting Cycle/Connectivity must be auto, online or offline, not '%1'")
                         .arg(out.connectivity);
        return false;
    }
    // Relative paths in the file are taken from the file's own folder.
    const QDir base = QFileInfo(file).absoluteDir();
    // Empty means not set and must stay so: joined to `base` it would name the settings file's own
    // folder.
    if (!out.aliasPath.isEmpty())
        out.aliasPath = QDir::cleanPath(base.absoluteFilePath(out.aliasPath));
    out.root = QDir::cleanPath(base.absoluteFilePath(out.root));
    if (!out.credentialsFile.isEmpty())
        out.credentialsFile = QDir::cleanPath(base.absoluteFilePath(out.credentialsFile));
    return true;
}

namespace credenciais {

static QString doArquivo(const Config& cfg, const QString& key) {
    if (cfg.credentialsFile.isEmpty() || !QFileInfo::exists(cfg.credentialsFile))
        return {};
    struct stat st {};
    if (::stat(QFile::encodeName(cfg.credentialsFile).constData(), &st) != 0)
        return {};
    // One bit for group or others is enough to refuse: mode 0640 leaves 040 under the mask, 0600
    // leaves 0. Throwing, instead of returning empty, keeps the search from moving on to the
    // keychain unnoticed.
    if (st.st_mode & (S_IRWXG | S_IRWXO))
        throw DbError(QStringLiteral("credentials file %1 is readable by group or others; "
                                     "restrict it with chmod 600 before it can be used")
                          .arg(cfg.credentialsFile));
    QSettings s(cfg.credentialsFile, QSettings::IniFormat);
    return s.value(key).toString();
}

static QString doChaveiro([[maybe_unused]] const QString& key) {
#ifdef REPOSICAO_HAVE_KEYCHAIN
    // The job answers through a signal, so a local event loop waits for it, three seconds at most.
    // Auto-delete is off because the job lives on the stack.
    QKeychain::ReadPasswordJob job(QStringLiteral("reposicao"));
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    job.setKey(key);
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(3000, &loop, &QEventLoop::quit);
    job.start();
    loop.exec();
    if (job.error() == QKeychain::NoError)
        return job.textData();
#endif
    return {};
}

// The environment wins, then the credentials file, then the keychain; an empty value counts as
// missing at each step. With the variable set, the file is not opened, nor its mode checked.
static QString senha(const Config& cfg, const char* env, const QString& key, const QString& setting) {
    const QByteArray e = qgetenv(env);
    if (!e.isEmpty())
        return QString::fromUtf8(e);
    QString v = doArquivo(cfg, key);
    if (v.isEmpty())
        v = doChaveiro(key);
    if (v.isEmpty())
        throw DbError(QStringLiteral("%1 is not set: set the environment variable %2, or %3 in the credentials "
                                     "file named by Paths/Credentials, or the keychain entry reposicao/%3")
                          .arg(setting, QLatin1String(env), key));
    return v;
}

QString senhaNuvem(const Config& cfg) {
    return senha(cfg, "REPOSICAO_CLOUD_PASSWORD", QStringLiteral("Cloud/Password"),
                 QStringLiteral("the cloud database password"));
}

QString senhaFtp(const Config& cfg) {
    return senha(cfg, "REPOSICAO_FTP_PASSWORD", QStringLiteral("FTP/Password"), QStringLiteral("the FTP password"));
}

} // namespace credenciais
} // namespace rp
