/*
 * Keeps the state of one upload in a small text file, and words the durations and the warning
 * drawn from it. grava writes a header and then one line per field, a key, a space and a value; le
 * takes the same lines apart and gives nothing unless the header and a known phase are there. Both
 * use the words of valor for the phase. No state is kept in memory between calls, and each grava
 * replaces the whole file, so a caller must pass a complete record every time.
 */
#include "Andamento.h"

#include "Compactacao.h"
#include "Config.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QSaveFile>
#include <QUrl>

#include <algorithm>

namespace rp::backup {

namespace {

// Compared as a whole line: a file with any other first line counts as no record.
const QByteArray kCabecalho = "reposicao envio 1";

constexpr int kMinutosEntreCiclos = 10;

using Fase = AndamentoDoEnvio::Fase;

// These words are what the file holds. If one is changed, files written with the old word are read
// as having no phase, and le drops them.
const char* valor(Fase f) {
    switch (f) {
    case Fase::Aguardando:
        return "aguardando";
    case Fase::Enviando:
        return "enviando";
    case Fase::Enviado:
        return "enviado";
    case Fase::Falhou:
        return "falhou";
    case Fase::Interrompido:
        return "interrompido";
    }
    return "falhou";
}

// Whole mebibytes with Brazilian digit grouping: 1610612736 bytes give "1.536 MiB".
QString megas(qint64 bytes) {
    return QStringLiteral("%1 MiB").arg(
        QLocale(QLocale::Portuguese, QLocale::Brazil).toString(double(bytes) / (1 << 20), 'f', 0));
}

} // namespace

double AndamentoDoEnvio::taxa() const {
    const double s = segundos();
    // The test s > 0 covers both an unmeasured time, which is -1, and a division by zero. 60000000
    // bytes in 30 s give 2000000.
    return fase == Fase::Enviado && s > 0 && bytes >= 0 ? double(bytes) / s : -1;
}

RegistroDoAndamento RegistroDoAndamento::para(const QString& config) {
    return RegistroDoAndamento(Config::arquivoDeEstado(config, QStringLiteral("envio")));
}

std::optional<AndamentoDoEnvio> RegistroDoAndamento::le() const {
    QFile f(arquivo_);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QList<QByteArray> linhas = f.readAll().split('\n');
    if (linhas.isEmpty() || linhas[0] != kCabecalho)
        return std::nullopt;
    AndamentoDoEnvio a;
    bool temFase = false;
    for (qsizetype i = 1; i < linhas.size(); ++i) {
        // Only the first space separates, and an empty value is valid, as in "erro ". Lines
        // without a space are skipped, among them the empty piece after the last line break;
        // unknown keys are ignored too.
        const qsizetype sp = linhas[i].indexOf(' ');
        if (sp < 0)
            continue;
        const QByteArray chave = linhas[i].left(sp);
        const QByteArray v = linhas[i].mid(sp + 1);
        const QString t = QUrl::fromPercentEncoding(v);
        if (chave == "fase") {
            for (const Fase f : {Fase::Aguardando, Fase::Enviando, Fase::Enviado, Fase::Falhou, Fase::Interrompido})
                if (v == valor(f)) {
                    a.fase = f;
                    temFase = true;
                }
        } else if (chave == "ciclo") {
            a.ciclo = QDateTime::fromString(t, Qt::ISODateWithMs);
        } else if (chave == "pid") {
            a.pid = v.toLongLong();
        } else if (chave == "desde") {
            a.desde = v.toLongLong();
        } else if (chave == "inicio") {
            a.inicio = v.toLongLong();
        } else if (chave == "fim") {
            a.fim = v.toLongLong();
        } else if (chave == "bytes") {
            a.bytes = v.toLongLong();
        } else if (chave == "arquivo") {
            a.arquivo = t;
        } else if (chave == "pasta") {
            a.pasta = t;
        } else if (chave == "cnpj") {
            a.cnpjNormalizado = t;
        } else if (chave == "nome") {
            a.nomeFinal = t;
        } else if (chave == "erro") {
            a.erro = t;
        }
    }
    // Without this, a damaged file would pass for an upload still waiting, since that is the
    // default phase.
    if (!temFase)
        return std::nullopt;
    return a;
}

void RegistroDoAndamento::grava(const AndamentoDoEnvio& a) const {
    QDir().mkpath(QFileInfo(arquivo_).absolutePath());
    // Encoding keeps each text on its own line: a line break inside an error message becomes %0A,
    // and le turns it back.
    const auto texto = [](const QString& t) { return QUrl::toPercentEncoding(t); };
    QByteArray t = kCabecalho + '\n';
    t += QByteArray("fase ") + valor(a.fase) + '\n';
    t += "ciclo " + texto(a.ciclo.toString(Qt::ISODateWithMs)) + '\n';
    t += "pid " + QByteArray::number(a.pid) + '\n';
    t += "desde " + QByteArray::number(a.desde) + '\n';
    t += "inicio " + QByteArray::number(a.inicio) + '\n';
    t += "fim " + QByteArray::number(a.fim) + '\n';
    t += "bytes " + QByteArray::number(a.bytes) + '\n';
    t += "arquivo " + texto(a.arquivo) + '\n';
    t += "pasta " + texto(a.pasta) + '\n';
    t += "cnpj " + texto(a.cnpjNormalizado) + '\n';
    t += "nome " + texto(a.nomeFinal) + '\n';
    t += "erro " + texto(a.erro) + '\n';
    // QSaveFile writes to a temporary file and puts it in place only at commit. If a step fails,
    // the later ones are skipped and the earlier record stays.
    QSaveFile f(arquivo_);
    if (!f.open(QIODevice::WriteOnly) || f.write(t) != t.size() || !f.commit())
        throw ErroBackup(QStringLiteral("não foi possível gravar %1: %2").arg(arquivo_, f.errorString()));
}

QString DuracaoLegivel(double segundos) {
    // 89 s stay "89 s", while 90 s are 1.5 minutes and round to "2 min".
    if (segundos < 90)
        return QStringLiteral("%1 s").arg(qRound(segundos));
    return QStringLiteral("%1 min").arg(qRound(segundos / 60));
}

QString AvisoDoUltimoEnvio(const AndamentoDoEnvio& a, int minutosEntreEnvios) {
    // No upload starts more often than the cycles do.
    minutosEntreEnvios = std::max(minutosEntreEnvios, kMinutosEntreCiclos);
    // A cadence of 0 has become 10 minutes here, so the limit is 600 s: an upload of 600 s gives
    // no warning, one of 660 s is reported as "11 min". An unmeasured time of -1 stays below any
    // limit.
    if (a.fase != Fase::Enviado || a.segundos() <= double(minutosEntreEnvios) * 60)
        return {};
    return QStringLiteral("o último envio levou %1 para %2; com envio a cada %3 min o link fica ocupado o dia todo: "
                          "ajuste Backup/MinutesBetweenUploads ou FTP/MaxUploadRate")
        .arg(DuracaoLegivel(a.segundos()), megas(a.bytes))
        .arg(minutosEntreEnvios);
}

} // namespace rp::backup
