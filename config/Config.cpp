#include "Config.h"

#include "Definicoes.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <algorithm>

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

namespace {

// "a, b ou c", for a message.
QString alternativas(const std::vector<config::Escolha>& escolhas) {
    QStringList v;
    for (const config::Escolha& e : escolhas)
        v << e.valor;
    const QString ultima = v.takeLast();
    return v.isEmpty() ? ultima : v.join(QStringLiteral(", ")) + QStringLiteral(" ou ") + ultima;
}

// One setting from the file into `out`, checked as its definition says; false and the reason
// in *error when the file holds a value it cannot take. A missing key keeps the default.
bool le(const QSettings& s, const config::Definicao& d, Config& out, QString* error) {
    const QString chave = d.chaveEm(out);
    if (!s.contains(chave))
        return true;
    const QVariant valor = s.value(chave);
    // Unquoted commas make a list of the value ("a.example,b.example"), which toString() turns
    // into nothing: the value is the whole line.
    const QString escrito =
        valor.typeId() == QMetaType::QStringList ? valor.toStringList().join(QLatin1Char(',')) : valor.toString();
    if (d.tipo == config::Tipo::Inteiro) {
        bool ok = false;
        const int v = escrito.trimmed().toInt(&ok);
        if (!ok || v < d.minimo || v > d.maximo) {
            if (error)
                *error = QStringLiteral("a configuração %1 deve ser um número de %2 a %3, não '%4'")
                             .arg(chave)
                             .arg(d.minimo)
                             .arg(d.maximo)
                             .arg(escrito);
            return false;
        }
        d.inteiro(out) = v;
        return true;
    }
    QString v = escrito.trimmed();
    if (d.minusculas)
        v = v.toLower();
    if (d.tipo == config::Tipo::Escolha && d.confere &&
        std::none_of(d.escolhas.begin(), d.escolhas.end(),
                     [&](const config::Escolha& e) { return e.valor.compare(v, Qt::CaseInsensitive) == 0; })) {
        if (error)
            *error = QStringLiteral("a configuração %1 deve ser %2, não '%3'").arg(chave, alternativas(d.escolhas), v);
        return false;
    }
    d.texto(out) = v;
    return true;
}

// Relative paths in the file are taken from the file's own folder.
void resolveCaminhos(const QString& file, Config& out) {
    const QDir base = QFileInfo(file).absoluteDir();
    for (const config::Definicao& d : config::definicoes())
        if (d.tipo == config::Tipo::Caminho || d.tipo == config::Tipo::ChaveOuCaminho)
            d.texto(out) = d.caminhoDe(d.texto(out), base);
}

} // namespace

bool Config::load(const QString& file, Config& out, QString* error) {
    out = Config{};
    out.arquivo = file;
    if (!QFileInfo::exists(file)) {
        if (error)
            *error = QStringLiteral("o arquivo de configurações %1 não existe").arg(file);
        return false;
    }
    QSettings s(file, QSettings::IniFormat);
    if (s.status() != QSettings::NoError) {
        if (error)
            *error = QStringLiteral("o arquivo de configurações %1 não pode ser lido").arg(file);
        return false;
    }
    for (const config::Definicao& d : config::definicoes()) {
        if (d.padraoDaMaquina)
            d.texto(out) = d.padraoDaMaquina();
        if (!le(s, d, out, error))
            return false;
    }
    resolveCaminhos(file, out);
    return true;
}

} // namespace rp
