#include "Config.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace rp {

QString Config::defaultFile() {
    // Not AppConfigLocation: that adds the organisation and the application name as two folders.
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
        .filePath(QStringLiteral("reposicao/reposicao.ini"));
}

QString Config::pastaEstado() {
    // Qt 6.4 has no state location of its own; follow the XDG rule by hand.
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (base.isEmpty() || QDir::isRelativePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/state");
    return QDir(base).filePath(QStringLiteral("reposicao"));
}

QString Config::pastaBackup() const {
    return QDir(root).filePath(QStringLiteral("Backup"));
}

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
    auto str = [&](const QString& key, QString& dst) {
        if (s.contains(key))
            dst = s.value(key).toString().trimmed();
    };
    str(QStringLiteral("Cloud/DriverID"), out.nuvem.driverId);
    str(QStringLiteral("Cloud/Server"), out.nuvem.server);
    str(QStringLiteral("Cloud/Database"), out.nuvem.database);
    str(QStringLiteral("Cloud/User_Name"), out.nuvem.userName);
    str(QStringLiteral("Cloud/SSLMode"), out.nuvem.sslMode);
    str(QStringLiteral("Cloud/SSLRootCert"), out.nuvem.sslRootCert);
    if (!lerInteiro(s, QStringLiteral("Cloud/Port"), out.nuvem.port, 1, 65535, error) ||
        !lerInteiro(s, QStringLiteral("Cloud/ConnectTimeout"), out.nuvem.connectTimeout, 1, 3600, error) ||
        !lerInteiro(s, QStringLiteral("Cloud/AnswerTimeout"), out.nuvem.answerTimeout, 1, 3600, error) ||
        !lerInteiro(s, QStringLiteral("Cloud/LowSpeedLimit"), out.nuvem.lowSpeedLimit, 0, 100000000, error) ||
        !lerInteiro(s, QStringLiteral("Cloud/LowSpeedTime"), out.nuvem.lowSpeedTime, 1, 3600, error))
        return false;
    if (out.nuvem.driverId.compare(QLatin1String("PG"), Qt::CaseInsensitive) != 0) {
        if (error)
            *error = QStringLiteral("setting Cloud/DriverID must be PG, not '%1'").arg(out.nuvem.driverId);
        return false;
    }

    str(QStringLiteral("Local/Alias"), out.localAlias);
    out.aliasPath = s.value(QStringLiteral("Aliases/") + out.localAlias).toString().trimmed();

    str(QStringLiteral("FTP/Host"), out.ftp.host);
    str(QStringLiteral("FTP/Username"), out.ftp.username);
    str(QStringLiteral("FTP/TLS"), out.ftp.tls);
    out.ftp.tls = out.ftp.tls.toLower();
    str(QStringLiteral("FTP/CAFile"), out.ftp.caFile);
    str(QStringLiteral("FTP/PinnedPublicKey"), out.ftp.pinnedPublicKey);
    if (!lerInteiro(s, QStringLiteral("FTP/Port"), out.ftp.port, 1, 65535, error) ||
        !lerInteiro(s, QStringLiteral("FTP/ConnectTimeout"), out.ftp.connectTimeout, 1, 3600, error) ||
        !lerInteiro(s, QStringLiteral("FTP/StallTimeout"), out.ftp.stallTimeout, 1, 3600, error) ||
        !lerInteiro(s, QStringLiteral("FTP/LowSpeedLimit"), out.ftp.lowSpeedLimit, 1, 100000000, error))
        return false;
    if (out.ftp.tls != QLatin1String("off") && out.ftp.tls != QLatin1String("try") &&
        out.ftp.tls != QLatin1String("require")) {
        if (error)
            *error = QStringLiteral("setting FTP/TLS must be off, try or require, not '%1'").arg(out.ftp.tls);
        return false;
    }

    out.root = QDir::homePath() + QStringLiteral("/CaixaNorte");
    str(QStringLiteral("Paths/Root"), out.root);
    str(QStringLiteral("Paths/Credentials"), out.credentialsFile);
    str(QStringLiteral("Cycle/Connectivity"), out.connectivity);
    if (!lerInteiro(s, QStringLiteral("Cycle/Timeout"), out.cycleTimeout, 10, 86400, error))
        return false;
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
    auto absoluto = [&](QString& caminho) {
        if (!caminho.isEmpty())
            caminho = QDir::cleanPath(base.absoluteFilePath(caminho));
    };
    absoluto(out.aliasPath);
    out.root = QDir::cleanPath(base.absoluteFilePath(out.root)); // blank: the file's own folder
    absoluto(out.credentialsFile);
    absoluto(out.nuvem.sslRootCert);
    absoluto(out.ftp.caFile);
    // A pinned key is either "sha256//<base64>" hashes or a key file.
    if (!out.ftp.pinnedPublicKey.startsWith(QLatin1String("sha256//")))
        absoluto(out.ftp.pinnedPublicKey);
    return true;
}

} // namespace rp
