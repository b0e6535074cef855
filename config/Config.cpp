#include "Config.h"

#include "Definicoes.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSettings>
#include <QStandardPaths>

#include <algorithm>
#include <vector>

namespace rp {

Q_LOGGING_CATEGORY(lcConfig, "reposicao.config")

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

QString Config::arquivoDeEstado(const QString& config, const QString& prefixo) {
    const QByteArray id =
        QCryptographicHash::hash(QFileInfo(config).absoluteFilePath().toUtf8(), QCryptographicHash::Sha256).toHex();
    return QDir(pastaEstado()).filePath(QStringLiteral("%1-%2.txt").arg(prefixo, QString::fromLatin1(id.left(16))));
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
            out.chaveRecusada = chave;
            out.valorRecusado = escrito;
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
        out.chaveRecusada = chave;
        out.valorRecusado = escrito;
        if (error)
            *error = QStringLiteral("a configuração %1 deve ser %2, não '%3'").arg(chave, alternativas(d.escolhas), v);
        return false;
    }
    d.texto(out) = v;
    return true;
}

// Edits between two keys, without regard to case.
qsizetype distancia(const QString& a, const QString& b) {
    const QString x = a.toLower(), y = b.toLower();
    std::vector<qsizetype> linha(size_t(y.size()) + 1);
    for (qsizetype j = 0; j <= y.size(); ++j)
        linha[size_t(j)] = j;
    for (qsizetype i = 1; i <= x.size(); ++i) {
        qsizetype diagonal = linha[0];
        linha[0] = i;
        for (qsizetype j = 1; j <= y.size(); ++j) {
            const qsizetype acima = linha[size_t(j)];
            linha[size_t(j)] =
                std::min({acima + 1, linha[size_t(j - 1)] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
            diagonal = acima;
        }
    }
    return linha[size_t(y.size())];
}

// A key of the file that no setting has, with the nearest one that a slip of the keyboard
// could have meant. A key in the same section is named without its section, as it is written
// there; a key out of its section (or outside any) is named whole.
QString chaveDesconhecida(const QString& chave, const Config& cfg) {
    const QString secao = chave.section(QLatin1Char('/'), 0, -2), nome = chave.section(QLatin1Char('/'), -1);
    const config::Definicao* melhor = nullptr;
    qsizetype menor = 0;
    for (const config::Definicao& d : config::definicoes()) {
        const QString conhecida = d.chaveEm(cfg);
        const QString outraSecao = conhecida.section(QLatin1Char('/'), 0, -2);
        const qsizetype n =
            std::min(distancia(chave, conhecida), distancia(nome, conhecida.section(QLatin1Char('/'), -1)) +
                                                      (outraSecao.compare(secao, Qt::CaseInsensitive) == 0 ? 0 : 1));
        if (!melhor || n < menor) {
            melhor = &d;
            menor = n;
        }
    }
    const QString sugestao = melhor ? melhor->chaveEm(cfg) : QString();
    if (!melhor || menor > std::max<qsizetype>(2, sugestao.section(QLatin1Char('/'), -1).size() / 3))
        return QStringLiteral("`%1` não é uma configuração do Reposicao; é ignorada").arg(chave);
    if (sugestao.section(QLatin1Char('/'), 0, -2) == secao && !secao.isEmpty())
        return QStringLiteral("`%1` não é uma configuração; quis dizer `%2`?")
            .arg(nome, sugestao.section(QLatin1Char('/'), -1));
    return QStringLiteral("`%1` não é uma configuração; quis dizer `%2`?").arg(chave, sugestao);
}

// The keys of the file that the table does not describe. Any key under [Aliases] names a
// folder, the store's own or another's, and is known.
QStringList naoConhecidas(const QSettings& s, const Config& cfg) {
    QStringList conhecidas;
    for (const config::Definicao& d : config::definicoes())
        conhecidas << d.chaveEm(cfg);
    QStringList avisos;
    for (const QString& k : s.allKeys())
        if (!conhecidas.contains(k) && !k.startsWith(config::kChaveDoAlias))
            avisos << chaveDesconhecida(k.startsWith(QLatin1String("General/")) ? k.mid(8) : k, cfg);
    return avisos;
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
    out.chavesDesconhecidas = naoConhecidas(s, out);
    for (const QString& aviso : out.chavesDesconhecidas)
        qCWarning(lcConfig).noquote() << QStringLiteral("%1 (em %2)").arg(aviso, file);
    resolveCaminhos(file, out);
    return true;
}

} // namespace rp
