/*
 * Condenses the cycle history and the upload register into one status line with an exit code for a
 * monitoring plugin, and into a metrics file in the Prometheus text format. le gathers the facts
 * into a Leitura; avalia judges them against the configured limits without reading any file;
 * mostraStatus joins the two and prints. The metrics take the same Leitura, with the backup block
 * kept at the end so that atualizaMetricasDoBackup can replace it without the ResumoCiclo of the
 * cycle. Missing facts travel as empty optionals and come out as U, as an omitted metric or as a
 * finding, not as zero.
 */
#include "Monitor.h"

#include "ArquivoDaLoja.h"
#include "Esquema.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUrl>

#include <cstdio>

namespace rp::monitor {

// Both constants count minutes, not seconds. A unit is used from two of it upwards and fractions
// are dropped: 7199 s gives "119 min", 7200 s gives "2 h", and 2880 minutes give "2 dias".
QString idade(qint64 segundos) {
    constexpr qint64 kHora = 60;
    constexpr qint64 kDia = 24 * kHora;
    const qint64 minutos = segundos / 60;
    if (minutos < 2 * kHora)
        return QStringLiteral("%1 min").arg(minutos);
    if (minutos < 2 * kDia)
        return QStringLiteral("%1 h").arg(minutos / kHora);
    return QStringLiteral("%1 dias").arg(minutos / kDia);
}

namespace {

using Resultado = ResumoCiclo::Resultado;
using EstadoBackup = backup::ResultadoBackup::Estado;

// The plugin line is one line, and "|" begins its performance data.
QString umaLinha(QString t, int maximo = 240) {
    // Line breaks must be replaced before simplified() runs, which would turn them into plain
    // spaces and lose the visible " / " between the lines.
    t.replace(QLatin1Char('\n'), QStringLiteral(" / ")).replace(QLatin1Char('|'), QLatin1Char('/'));
    t = t.simplified();
    // The ellipsis counts towards the limit: 300 characters with a maximum of 240 become 239 and
    // the ellipsis.
    if (t.size() > maximo)
        t = t.left(maximo - 1) + QChar(0x2026);
    return t;
}

// A time later than agora, as after the clock was set back, counts as age 0 and not as a negative
// one.
qint64 segundosDesde(const QDateTime& t, const QDateTime& agora) {
    return std::max<qint64>(0, t.secsTo(agora));
}

QString quando(const QDateTime& t) {
    return t.toString(QStringLiteral("dd/MM HH:mm"));
}

// 'rótulo'=valor[unidade];aviso;crítico;mínimo, with U for a value not known.
QString medida(const char* rotulo, std::optional<qint64> valor, const char* unidade, std::optional<qint64> aviso = {},
               std::optional<qint64> critico = {}) {
    // A limit that is not given leaves its field empty but keeps the semicolons: 90 s with limits
    // 1800 and 3600 gives "=90s;1800;3600;0", without limits "=90s;;;0".
    const auto numero = [](std::optional<qint64> v) { return v ? QString::number(*v) : QString(); };
    return QStringLiteral("%1=%2;%3;%4;0")
        .arg(QLatin1String(rotulo), valor ? QString::number(*valor) + QLatin1String(unidade) : QStringLiteral("U"),
             numero(aviso), numero(critico));
}

// No recorded outcome counts the same as SemPermissao: in both cases the age of the backup raises
// no finding and its measure carries no limits.
bool pedeBackup(const Leitura& l) {
    return l.ultimoBackup && *l.ultimoBackup != EstadoBackup::SemPermissao;
}

} // namespace

Leitura le(const QString& historico, const QString& config, QString* erro) {
    Leitura l;
    if (const auto r = backup::RegistroDeEnvio::para(config).le()) {
        l.bytesNoHost = r->tamanhoNoHost;
        if (r->dataNoHost > 0)
            l.arquivoNoHost = QDateTime::fromSecsSinceEpoch(r->dataNoHost);
    }
    // Historico creates the file it is given when there is none, so without this test a mere
    // status query would leave an empty history behind.
    if (!QFileInfo::exists(historico)) {
        if (erro)
            *erro = QStringLiteral("nenhum ciclo registrado (%1 não existe)").arg(historico);
        return l;
    }
    try {
        Historico h(historico);
        const QList<LinhaHistorico> ultimos = h.ultimos(1);
        if (ultimos.isEmpty()) {
            if (erro)
                *erro = QStringLiteral("nenhum ciclo registrado em %1").arg(historico);
            return l;
        }
        l.ultimo = ultimos.first();
        l.ultimoBom = h.ultimoCicloBom();
        // This row may be older than l.ultimo, because cycles that waited on an upload or on the
        // cadence are passed over.
        l.desfechoDoBackup = h.ultimoDesfechoDoBackup();
        if (l.desfechoDoBackup)
            l.ultimoBackup = l.desfechoDoBackup->backup;
        l.backupEmDia = h.ultimoBackupEmDia();
        // The date in the register wins; the history fills in when the register had none.
        if (!l.arquivoNoHost)
            l.arquivoNoHost = h.ultimoBackupEnviado();
    } catch (const std::exception& e) {
        // An exception may come after ultimo was set. Clearing it keeps avalia from judging a
        // half-filled reading, in which an absent ultimoBom would pass for "no cycle was ever
        // concluded".
        l.ultimo.reset();
        if (erro)
            *erro = QString::fromUtf8(e.what());
        return l;
    }
    return l;
}

namespace {

// What is wrong, worst first: the critical findings and the warnings.
struct Achados {
    // Order of insertion is order of display: avalia joins the critical findings first, then the
    // warnings.
    QStringList criticos, avisos;
};

// Adds at most one finding, for the way the newest cycle ended; a cycle concluded without warnings
// adds none.
void achaNoUltimo(const LinhaHistorico& u, Achados& a) {
    const QString fim = quando(u.fim);
    switch (u.resultado) {
    case Resultado::Falhou:
        // The texts go in with a single arg call, so a "%1" inside the error message is not taken
        // for a placeholder.
        a.criticos << QStringLiteral("o último ciclo (%1) falhou em %2: %3").arg(fim, u.fase, umaLinha(u.erro, 160));
        break;
    case Resultado::Interrompido:
        a.avisos << QStringLiteral("o último ciclo (%1) foi interrompido em %2").arg(fim, u.fase);
        break;
    case Resultado::SemInternet:
        a.avisos << QStringLiteral("o último ciclo (%1) não teve acesso à internet").arg(fim);
        break;
    case Resultado::ConcluidoComAvisos:
        // Held rows, or a phase run again after a conflict: the warnings say which.
        a.avisos << QStringLiteral("o último ciclo (%1) terminou com avisos: %2").arg(fim, umaLinha(u.avisos, 160));
        break;
    case Resultado::Concluido:
        break;
    }
}

// Each age has two steps: a warning from half the limit, critical from the limit itself. With
// CriticalMinutes at 60, a good cycle 1800 s old warns and one 3600 s old is critical. A time that
// is absent altogether is critical at once.
void achaNasIdades(const Leitura& l, const QDateTime& agora, const ConfigMonitor& m, Achados& a) {
    const qint64 critico = qint64(m.criticalMinutes) * 60;
    if (!l.ultimoBom)
        a.criticos << QStringLiteral("nenhum ciclo foi concluído");
    else if (const qint64 idadeBom = segundosDesde(*l.ultimoBom, agora); idadeBom >= critico)
        a.criticos << QStringLiteral("nenhum ciclo concluído há %1 (limite %2 min, Monitor/CriticalMinutes)")
                          .arg(idade(idadeBom))
                          .arg(m.criticalMinutes);
    else if (idadeBom >= critico / 2)
        a.avisos << QStringLiteral("nenhum ciclo concluído há %1").arg(idade(idadeBom));
    // Everything below concerns the backup, so a shop without permission for it stops here.
    if (!pedeBackup(l))
        return;
    // An upload that failed after its cycle ended: the newest row is a later cycle that waited.
    if (const auto& d = l.desfechoDoBackup;
        d && (d->backup == EstadoBackup::FalhaNoEnvio || d->backup == EstadoBackup::CaminhoRecusado) && l.ultimo &&
        d->inicio != l.ultimo->inicio)
        a.criticos << QStringLiteral("o backup do ciclo de %1 não chegou ao servidor: %2")
                          .arg(quando(d->inicio), umaLinha(d->erro, 160));
    // Widened before the multiplication, so that a large number of hours does not overflow an int.
    const qint64 criticoBackup = qint64(m.backupCriticalHours) * 3600;
    // backupEmDia is also renewed by a cycle that found nothing changed, so a shop that stands
    // still does not grow an overdue backup.
    if (!l.backupEmDia)
        a.criticos << QStringLiteral("nenhum backup chegou ao servidor");
    else if (const qint64 emDia = segundosDesde(*l.backupEmDia, agora); emDia >= criticoBackup)
        a.criticos << QStringLiteral("o backup do servidor tem %1 (limite %2 h, Monitor/BackupCriticalHours)")
                          .arg(idade(emDia))
                          .arg(m.backupCriticalHours);
    else if (emDia >= criticoBackup / 2)
        a.avisos << QStringLiteral("o backup do servidor tem %1").arg(idade(emDia));
}

// Builds the performance data after the "|". The limits are worked out as in achaNasIdades, and a
// change to the halving there has to be made here too, or graphs and findings part ways.
QString desempenho(const Leitura& l, const QDateTime& agora, const ConfigMonitor& m) {
    const qint64 critico = qint64(m.criticalMinutes) * 60;
    const qint64 criticoBackup = qint64(m.backupCriticalHours) * 3600;
    const auto desde = [&agora](const std::optional<QDateTime>& t) {
        return t ? std::optional(segundosDesde(*t, agora)) : std::nullopt;
    };
    // Stays empty when there is no cycle, which prints U; a 0 would say that a cycle ran and moved
    // nothing.
    std::optional<qint64> linhas;
    if (l.ultimo) {
        const sync::Movimento& mv = l.ultimo->movidos;
        linhas = qint64(mv.produtos) + mv.vendas + mv.entradas + mv.fiscais;
    }
    const bool backup = pedeBackup(l);
    // idade_backup measures the archive's own date on the host, not backupEmDia, so it goes on
    // growing while nothing changes in the shop.
    const QStringList perf{
        medida("idade_ciclo_bom", desde(l.ultimoBom), "s", critico / 2, critico),
        medida("idade_backup", desde(l.arquivoNoHost), "s", backup ? std::optional(criticoBackup / 2) : std::nullopt,
               backup ? std::optional(criticoBackup) : std::nullopt),
        medida("linhas_enviadas", linhas, ""),
        medida("bytes_arquivo", l.bytesNoHost >= 0 ? std::optional(l.bytesNoHost) : std::nullopt, "B"),
    };
    return perf.join(QLatin1Char(' '));
}

} // namespace

// The time comes in as a parameter and nothing is read here, so the same input gives the same
// result. Findings are sought only when there is a last cycle; otherwise the level is Desconhecido
// whatever else the reading holds.
Situacao avalia(const Leitura& l, const QDateTime& agora, const ConfigMonitor& m) {
    Achados a;
    if (l.ultimo) {
        achaNoUltimo(*l.ultimo, a);
        achaNasIdades(l, agora, m, a);
        if (l.lojaSemRegistro)
            a.avisos << QStringLiteral("o registro da loja (CadLojas) está vazio ou sem CNPJ: a loja não sincroniza "
                                       "nem faz backup");
    }
    Situacao s;
    QString frase;
    if (!l.ultimo) {
        s.nivel = Nivel::Desconhecido;
        frase = QStringLiteral("nenhum ciclo registrado");
    } else if (!a.criticos.isEmpty()) {
        s.nivel = Nivel::Critico;
        // Warnings are still told beside the critical findings, though the level follows the
        // worst.
        frase = (a.criticos + a.avisos).join(QStringLiteral("; "));
    } else if (!a.avisos.isEmpty()) {
        s.nivel = Nivel::Aviso;
        frase = a.avisos.join(QStringLiteral("; "));
    } else {
        s.nivel = Nivel::Ok;
        // ultimoBom can be dereferenced here: when it is empty, achaNasIdades has added a critical
        // finding and this branch is not reached.
        frase = QStringLiteral("último ciclo concluído às %1 (há %2)")
                    .arg(quando(*l.ultimoBom), idade(segundosDesde(*l.ultimoBom, agora)));
        if (!pedeBackup(l))
            frase += QStringLiteral("; o cadastro não pede backup");
        else if (l.arquivoNoHost)
            frase += QStringLiteral("; backup no servidor há %1").arg(idade(segundosDesde(*l.arquivoNoHost, agora)));
        // An upload under way is told beside the age of the archive the host already has, since
        // that one stays the current backup until the new one arrives.
        if (pedeBackup(l) && l.ultimoBackup == EstadoBackup::EmEnvio && l.desfechoDoBackup)
            frase += QStringLiteral("; backup novo em envio desde %1").arg(quando(l.desfechoDoBackup->fim));
    }
    // Indexed by the value of Nivel, so the names must keep the order of that enum; mostraStatus
    // returns the same number as the exit code.
    static const char* const kNomes[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
    // umaLinha takes any "|" out of the sentence, which leaves the one written here as the sole
    // start of the performance data.
    s.linha = QStringLiteral("REPOSICAO %1 - %2 | %3")
                  .arg(QLatin1String(kNomes[int(s.nivel)]), umaLinha(frase, 400), desempenho(l, agora, m));
    return s;
}

int mostraStatus(const QString& arquivoConfig) {
    Config cfg;
    QString erro;
    // A settings file that does not exist is no error: cfg keeps its defaults and the history is
    // still judged. One that exists but cannot be loaded ends here as UNKNOWN.
    if (QFileInfo::exists(arquivoConfig) && !Config::load(arquivoConfig, cfg, &erro)) {
        std::printf("REPOSICAO UNKNOWN - %s\n", umaLinha(erro).toUtf8().constData());
        return int(Nivel::Desconhecido);
    }
    Leitura l = le(Historico::arquivoPadrao(), arquivoConfig, &erro);
    // A folder that cannot be read fails the cycle, which the history says already.
    if (!cfg.aliasPath.isEmpty() && QFileInfo(cfg.aliasPath).isDir()) {
        QString falha;
        const esquema::TabelaDaLoja& lojas = esquema::daLoja(u"CadLojas");
        const auto r = ArquivoDaLoja(cfg.aliasPath, lojas.nome).linhas({lojas.campo(u"CNPJ")}, 1, &falha);
        // True when the table was read and has no row, or a first row with a blank CNPJ. A failed
        // read gives false, so it raises no finding of its own.
        l.lojaSemRegistro = r && (r->empty() || r->front().value(0).trimmed().isEmpty());
    }
    Situacao s = avalia(l, QDateTime::currentDateTime(), cfg.monitor);
    // Puts the reason given by le in place of avalia's general sentence. section(…, 1) keeps what
    // follows the first " | ", so the performance data survives.
    if (!l.ultimo && !erro.isEmpty())
        s.linha = QStringLiteral("REPOSICAO UNKNOWN - %1 | %2")
                      .arg(umaLinha(erro), s.linha.section(QStringLiteral(" | "), 1));
    std::printf("%s\n", s.linha.toUtf8().constData());
    return int(s.nivel);
}

// ---- Metrics

namespace {

// Gathers metrics in the Prometheus text format. metrica writes the HELP and TYPE lines and must
// come once, before the valor lines of the same name; unico does both for a metric with a single
// value.
class Texto {
public:
    void metrica(const char* nome, const char* ajuda) {
        t_ += QStringLiteral("# HELP %1 %2\n# TYPE %1 gauge\n").arg(QLatin1String(nome), QString::fromUtf8(ajuda));
    }
    void valor(const char* nome, double v, const QString& rotulos = {}) {
        // Fifteen digits are needed for times: with the default of six, 1700000123 would be
        // written as 1.7e+09.
        t_ += QLatin1String(nome) + (rotulos.isEmpty() ? QString() : QLatin1Char('{') + rotulos + QLatin1Char('}')) +
              QLatin1Char(' ') + QString::number(v, 'g', 15) + QLatin1Char('\n');
    }
    void unico(const char* nome, const char* ajuda, double v) {
        metrica(nome, ajuda);
        valor(nome, v);
    }
    [[nodiscard]] const QString& texto() const { return t_; }

private:
    QString t_;
};

QString rotulo(const char* nome, const QString& valor) {
    QString v = valor;
    // The backslash has to be escaped first. Done after the quotes, it would double the
    // backslashes just added, and a"b would come out as a\\"b, which ends the label early.
    v.replace(QLatin1Char('\\'), QStringLiteral("\\\\"))
        .replace(QLatin1Char('"'), QStringLiteral("\\\""))
        .replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    return QStringLiteral("%1=\"%2\"").arg(QLatin1String(nome), v);
}

// Keeps the milliseconds as a fraction: 1500 ms become 1.5.
double epoca(const QDateTime& t) {
    return double(t.toMSecsSinceEpoch()) / 1000.0;
}

// The backup's metrics come last, so that the end of an upload can write them again alone.
const QString kInicioDoBackup = QStringLiteral("# HELP reposicao_backup_upload_running ");

// reposicao_backup_upload_running must stay the first metric and be written every time, because
// its HELP line is the mark (kInicioDoBackup) at which atualizaMetricasDoBackup cuts the old block
// off.
QString metricasDoBackup(const Leitura& l) {
    Texto t;
    const std::optional<EstadoBackup> e = l.ultimoBackup;
    t.unico("reposicao_backup_upload_running", "1 enquanto um arquivo de backup está em envio, senão 0.",
            e == EstadoBackup::EmEnvio ? 1 : 0);
    // Written for outcomes that are settled. While an upload runs, or without permission or any
    // outcome, the metric is left out, since neither 1 nor 0 would be true.
    if (e == EstadoBackup::Enviado || e == EstadoBackup::SemAlteracoes || e == EstadoBackup::FalhaNoEnvio ||
        e == EstadoBackup::CaminhoRecusado)
        t.unico("reposicao_last_backup_success",
                "1 quando o último backup chegou ao servidor (ou nada mudou desde ele), 0 quando não chegou.",
                e == EstadoBackup::Enviado || e == EstadoBackup::SemAlteracoes ? 1 : 0);
    if (l.bytesNoHost >= 0)
        t.unico("reposicao_last_backup_size_bytes", "Tamanho do último arquivo de backup no servidor.",
                double(l.bytesNoHost));
    if (l.arquivoNoHost)
        t.unico("reposicao_last_backup_timestamp_seconds",
                "Hora do último arquivo de backup no servidor (segundos desde 1970).", epoca(*l.arquivoNoHost));
    return t.texto();
}

} // namespace

// Describes the cycle from r and the longer view (last good cycle, backup) from l. The backup
// block has to remain the last piece: whatever came after it would be lost at the next update of
// the backup alone.
QString metricas(const ResumoCiclo& r, const Leitura& l, const QString& versao) {
    Texto t;
    t.metrica("reposicao_info", "Versão do programa que escreveu este arquivo.");
    t.valor("reposicao_info", 1, rotulo("version", versao));
    t.unico("reposicao_last_cycle_start_timestamp_seconds", "Início do último ciclo (segundos desde 1970).",
            epoca(r.inicio));
    t.unico("reposicao_last_cycle_end_timestamp_seconds", "Fim do último ciclo (segundos desde 1970).", epoca(r.fim));
    t.unico("reposicao_last_cycle_duration_seconds", "Duração do último ciclo.",
            double(r.inicio.msecsTo(r.fim)) / 1000.0);
    t.unico("reposicao_last_cycle_success", "1 quando o último ciclo foi concluído (com ou sem avisos), senão 0.",
            concluiu(r.resultado) ? 1 : 0);
    t.metrica("reposicao_last_cycle_outcome", "Desfecho do último ciclo: 1 no desfecho que ele teve.");
    // Writes a sample for each outcome, 1 for the one that happened and 0 for the rest, so that a
    // series falls back to 0 and does not vanish when the outcome changes.
    for (const Resultado x : kResultados)
        t.valor("reposicao_last_cycle_outcome", x == r.resultado ? 1 : 0,
                rotulo("outcome", QLatin1String(valorDoResultado(x))));
    if (l.ultimoBom)
        t.unico("reposicao_last_success_timestamp_seconds", "Fim do último ciclo concluído (segundos desde 1970).",
                epoca(*l.ultimoBom));
    t.metrica("reposicao_last_cycle_phase_duration_seconds", "Duração de cada etapa do último ciclo que rodou.");
    const std::pair<const char*, double> etapas[] = {{"sincronizacao", r.duracoes.sincronizacao},
                                                     {"registro_de_controle", r.duracoes.controle},
                                                     {"backup", r.duracoes.backup}};
    // A negative duration leaves the phase out; 0 is a real duration and is written.
    for (const auto& [nome, s] : etapas)
        if (s >= 0)
            t.valor("reposicao_last_cycle_phase_duration_seconds", s, rotulo("phase", QLatin1String(nome)));
    t.metrica("reposicao_last_cycle_rows", "Linhas que o último ciclo moveu, por tipo.");
    const sync::Movimento& m = r.sincronizacao.movidos;
    const std::pair<const char*, int> tipos[] = {
        {"produtos", m.produtos}, {"vendas", m.vendas}, {"entradas", m.entradas}, {"fiscais", m.fiscais}};
    for (const auto& [nome, n] : tipos)
        t.valor("reposicao_last_cycle_rows", n, rotulo("kind", QLatin1String(nome)));
    // Warnings are counted by their "; " separator: "a; b" gives 2. Skipping empty parts makes an
    // empty text count 0 and not 1.
    const QStringList avisos = r.avisos.split(QStringLiteral("; "), Qt::SkipEmptyParts);
    t.unico("reposicao_last_cycle_warnings", "Avisos (linhas retidas) do último ciclo.", double(avisos.size()));
    return t.texto() + metricasDoBackup(l);
}

// Keeps the cycle's metrics as they stand in the file and writes the backup block anew from the
// history and the register. Returns an empty text on success and the error message otherwise.
QString atualizaMetricasDoBackup(const QString& arquivo, const QString& historico, const QString& config) {
    QFile f(arquivo);
    // Without a configured path or a readable file there are no cycle metrics to keep, so nothing
    // is written and no error is given.
    if (arquivo.isEmpty() || !f.open(QIODevice::ReadOnly))
        return {};
    QString texto = QString::fromUtf8(f.readAll());
    f.close();
    const qsizetype corte = texto.indexOf(kInicioDoBackup);
    // When the mark is not found the whole text is kept and the block is appended.
    if (corte >= 0)
        texto.truncate(corte);
    return gravaAtomico(arquivo, (texto + metricasDoBackup(le(historico, config, nullptr))).toUtf8());
}

// QSaveFile writes to a temporary file and puts it in place at commit(), so a collector reading
// meanwhile gets the old text or the new one, not a part. An empty return means success.
QString gravaAtomico(const QString& arquivo, const QByteArray& texto) {
    QSaveFile f(arquivo);
    if (!f.open(QIODevice::WriteOnly))
        return QStringLiteral("o arquivo de métricas %1 não pode ser criado: %2").arg(arquivo, f.errorString());
    // A short write skips commit(), and the previous file stays as it was.
    if (f.write(texto) != texto.size() || !f.commit())
        return QStringLiteral("o arquivo de métricas %1 não pode ser gravado: %2").arg(arquivo, f.errorString());
    // The collector runs as another user.
    QFile::setPermissions(arquivo, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    return {};
}

// Makes a web address fit to be shown. One that does not parse is replaced by a fixed text, so
// that nothing of it is repeated.
QString urlMascarada(const QString& url) {
    QUrl u(url);
    if (!u.isValid())
        return QStringLiteral("(endereço inválido)");
    if (!u.password().isEmpty())
        u.setPassword(QStringLiteral("***"));
    if (u.hasQuery())
        u.setQuery(QStringLiteral("***"));
    // A healthchecks URL is its secret: /ping/<uuid> or /ping/<key>/<slug>. Long segments of
    // letters, digits and dashes are masked, the host and the short words stay.
    static const QRegularExpression kSegredo(QStringLiteral("^[A-Za-z0-9_-]{16,}$"));
    // The leading slash yields an empty first part, which the pattern does not match and the join
    // turns back into the slash. "/ping/0123456789abcdef" becomes "/ping/0123***", while "ping",
    // under 16 characters, stays.
    QStringList partes = u.path().split(QLatin1Char('/'));
    for (QString& p : partes)
        if (kSegredo.match(p).hasMatch())
            p = p.left(4) + QStringLiteral("***");
    u.setPath(partes.join(QLatin1Char('/')));
    return u.toDisplayString();
}

} // namespace rp::monitor
