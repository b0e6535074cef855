/*
 * Reports each cycle to the outside: a ping when it starts, then the metrics file and a second
 * ping when it ends. Both pings go through envia(), which runs them on threads of their own and
 * keeps the newest one in emVoo_; each thread first waits for the one before, so they arrive in
 * order. Failures end as warnings in the log and are not returned to the cycle. Apart from that,
 * the file builds the store's status row and reads the end of the log for failure pings.
 */
#include "Vigia.h"

#include "Http.h"
#include "Monitor.h"
#include "Registro.h"

#include <QFile>
#include <QLoggingCategory>
#include <QUrl>

#include <chrono>

namespace rp {

Q_LOGGING_CATEGORY(lcVigia, "reposicao.monitor")

namespace monitor {

namespace {

// <url>/start, <url>/fail: the suffix goes on the path, before any query.
QString comSufixo(const QString& base, const QString& sufixo) {
    // With "/start", a path /abc/ and query x=1 become /abc/start?x=1. Trailing slashes go first
    // so that no double slash appears, and they go even when the suffix is empty.
    QUrl u(base);
    QString caminho = u.path();
    while (caminho.endsWith(QLatin1Char('/')))
        caminho.chop(1);
    u.setPath(caminho + sufixo);
    return u.toString(QUrl::FullyEncoded);
}

} // namespace

QString enviaPing(const QString& url, const QByteArray& corpo, const QString& caFile) {
    return backup::PostaHttp({.url = url,
                              .corpo = corpo,
                              .caFile = caFile,
                              .prazoMs = kPrazoDoPingMs,
                              .configuracoes = QStringLiteral("Monitor/PingUrl, Monitor/CAFile")});
}

QByteArray fimDoRegistro(int linhas) {
    QFile f(registro::arquivo());
    if (f.fileName().isEmpty() || !f.open(QIODevice::ReadOnly))
        return {};
    // Reads at most the last 16 KiB, so a large log costs no more than a small one. A log of 20000
    // bytes is read from byte 3616, and its first piece is dropped below as a probable fragment.
    const qint64 bloco = qint64(16) * 1024;
    if (f.size() > bloco)
        f.seek(f.size() - bloco);
    QList<QByteArray> partes = f.readAll().split('\n');
    // The final newline leaves an empty last piece, which would otherwise count as one of the
    // `linhas`.
    while (!partes.isEmpty() && partes.last().isEmpty())
        partes.removeLast();
    if (f.size() > bloco && !partes.isEmpty())
        partes.removeFirst(); // cut in the middle
    if (partes.size() > linhas)
        partes = partes.mid(partes.size() - linhas);
    return partes.join('\n');
}

EstadoDaLoja estadoNaNuvem(const ResumoCiclo& r, const Config& cfg, const RegistroDaLoja& loja,
                           const QDateTime& agora) {
    const auto iso = [](const QDateTime& t) { return t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toUtf8(); };
    EstadoDaLoja e;
    e.cnpj = loja.CnpjPara(esquema::UsoDoCnpj::Estado);
    e.ambiente = loja.Producao() ? QStringLiteral("producao") : QStringLiteral("homologacao");
    e.inicio = iso(r.inicio);
    e.fim = iso(agora);
    const auto& s = r.sincronizacao;
    using Resultado = ResumoCiclo::Resultado;
    // Judged by the synchronization alone: the backup's outcome does not enter this row.
    e.resultado = QString::fromLatin1(valorDoResultado(!s.ok                ? Resultado::Falhou
                                                       : s.avisos.isEmpty() ? Resultado::Concluido
                                                                            : Resultado::ConcluidoComAvisos));
    // Counts the warnings by their "; " separator: "a; b" gives 2 and an empty text gives 0, so a
    // warning's own text must not contain it.
    e.retidas = s.avisos.split(QStringLiteral("; "), Qt::SkipEmptyParts).size();
    // Without an upload record the archive fields keep their defaults, and a host date of 0 leaves
    // only the date unset.
    if (const auto reg = backup::RegistroDeEnvio::para(cfg.arquivo).le()) {
        e.arquivo = reg->local.nome;
        e.bytes = reg->tamanhoNoHost;
        if (reg->dataNoHost > 0)
            e.arquivoNoHost = iso(QDateTime::fromSecsSinceEpoch(reg->dataNoHost));
    }
    e.versao = QStringLiteral(REPOSICAO_VERSION);
    return e;
}

} // namespace monitor

Vigia::~Vigia() {
    // Waiting for the newest ping is enough, as it has itself waited for those before it. If a
    // start and an end both run out of time, this takes about 10 seconds.
    if (emVoo_.valid())
        emVoo_.wait();
}

void Vigia::comeca() {
    envia(QStringLiteral("/start"), QByteArrayLiteral("reposicao ") + REPOSICAO_VERSION + ": ciclo iniciado", true);
}

void Vigia::termina(const ResumoCiclo& r) {
    const bool bom = concluiu(r.resultado);
    if (!cfg_.monitor.metricsFile.isEmpty()) {
        QString erro;
        monitor::Leitura l = monitor::le(Historico::arquivoPadrao(), cfg_.arquivo, &erro);
        // The history gets this cycle after the ping and the metrics.
        if (bom)
            l.ultimoBom = r.fim;
        // The upload record's date is kept when it falls within this cycle. With a start at 03:00
        // and an end at 03:05, a recorded 02:10 gives way to 03:05, while 03:04 stays.
        if (r.fezBackup && r.backup.estado == backup::ResultadoBackup::Estado::Enviado &&
            (!l.arquivoNoHost || *l.arquivoNoHost < r.inicio))
            l.arquivoNoHost = r.fim;
        using EstadoBackup = backup::ResultadoBackup::Estado;
        // A cycle that waited on an upload or on the cadence leaves the outcome it waited on.
        if (r.fezBackup && r.backup.estado != EstadoBackup::EnvioEmAndamento && r.backup.estado != EstadoBackup::Adiado)
            l.ultimoBackup = r.backup.estado;
        const QString falha = monitor::gravaAtomico(
            cfg_.monitor.metricsFile, monitor::metricas(r, l, QStringLiteral(REPOSICAO_VERSION)).toUtf8());
        if (!falha.isEmpty())
            qCWarning(lcVigia).noquote() << falha;
    }
    QByteArray corpo = resumoEmUmaLinha(LinhaHistorico::de(r)).toUtf8();
    if (!bom) {
        corpo += "\n\nerro: " + r.erro.toUtf8();
        const QByteArray fim = monitor::fimDoRegistro(20);
        if (!fim.isEmpty())
            corpo += "\n\núltimas linhas do log:\n" + fim;
    }
    envia(bom ? QString() : QStringLiteral("/fail"), corpo.left(10000), false);
}

void Vigia::envia(const QString& sufixo, const QByteArray& corpo, bool inicio) {
    const QString base = cfg_.monitor.pingUrl.trimmed();
    if (base.isEmpty())
        return;
    // emVoo_ stays valid after its ping has ended, since get() is not called, so only the zero
    // wait tells whether it is still running.
    const bool ocupado = emVoo_.valid() && emVoo_.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    if (inicio && ocupado) {
        // The receiver has not answered the last one: one request on its way at a time, never a pile.
        qCInfo(lcVigia).noquote() << "o aviso de início não foi enviado: o anterior ainda espera resposta de"
                                  << monitor::urlMascarada(base);
        return;
    }
    const QString url = monitor::comSufixo(base, sufixo);
    const QString ca = cfg_.monitor.caFile;
    // The end of a cycle follows its start, in order, whatever the start's wait.
    emVoo_ = std::async(std::launch::async, [anterior = std::move(emVoo_), url, corpo, ca]() mutable {
        if (anterior.valid())
            anterior.wait();
        const QString falha = monitor::enviaPing(url, corpo, ca);
        if (!falha.isEmpty())
            qCWarning(lcVigia).noquote() << QStringLiteral("o aviso de monitoramento %1 falhou: %2")
                                                .arg(monitor::urlMascarada(url),
                                                     QString(falha).replace(url, monitor::urlMascarada(url)));
    });
}

} // namespace rp
