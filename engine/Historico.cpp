#include "Historico.h"

#include "Andamento.h"
#include "Config.h"
#include "Tamanho.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QLoggingCategory>

namespace rp {

// A cycle every ten minutes: some four months of rows.
static constexpr int kLinhasGuardadas = 20000;

namespace {

using Resultado = ResumoCiclo::Resultado;

const char* valor(Resultado r) {
    return valorDoResultado(r);
}

using EstadoBackup = backup::ResultadoBackup::Estado;

// How a backup's outcome is stored: a value of its own, never the words shown.
const char* valor(EstadoBackup e) {
    switch (e) {
    case EstadoBackup::SemPermissao:
        return "sem_permissao";
    case EstadoBackup::Enviado:
        return "enviado";
    case EstadoBackup::FalhaNoEnvio:
        return "falha_no_envio";
    case EstadoBackup::CaminhoRecusado:
        return "caminho_recusado";
    case EstadoBackup::SemAlteracoes:
        return "sem_alteracoes";
    case EstadoBackup::EmEnvio:
        return "em_envio";
    case EstadoBackup::EnvioEmAndamento:
        return "envio_em_andamento";
    case EstadoBackup::Adiado:
        return "adiado";
    }
    return "falha_no_envio";
}

// None when the cycle made no backup. A value this build does not know (written by a later one)
// reads as not sent: shown, not hidden.
std::optional<EstadoBackup> backupGravado(const QString& v) {
    if (v.isEmpty())
        return std::nullopt;
    for (const EstadoBackup e : backup::kEstadosDoBackup)
        if (v == QLatin1String(valor(e)))
            return e;
    return EstadoBackup::FalhaNoEnvio;
}

// A value this build does not know (written by a later one) reads as a failure: shown, not hidden.
Resultado resultadoGravado(const QString& v) {
    for (const Resultado r : kResultados)
        if (v == QLatin1String(valor(r)))
            return r;
    return Resultado::Falhou;
}

QString noArquivo(const QString& arquivo) {
    return QStringLiteral("o histórico de ciclos ") + arquivo;
}

// A statement on the history file; what the file refuses is the history's own error.
sqlite::Comando comando(sqlite::Banco& db, const char* sql, const QString& arquivo) {
    try {
        return {db, QByteArray(sql)};
    } catch (const sqlite::ErroSqlite& e) {
        throw ErroHistorico(noArquivo(arquivo) + QStringLiteral(": ") + e.motivo());
    }
}

// The next row; a failure says what it stopped (`oque`: "gravado", "lido").
bool proxima(sqlite::Comando& c, const QString& arquivo, const char* oque) {
    try {
        return c.proxima();
    } catch (const sqlite::ErroSqlite& e) {
        throw ErroHistorico(noArquivo(arquivo) + QStringLiteral(" não pode ser ") + QLatin1String(oque) +
                            QStringLiteral(": ") + e.motivo());
    }
}

// The next row, none when the file cannot answer: for what only informs.
bool temLinha(sqlite::Comando& c) {
    try {
        return c.proxima();
    } catch (const sqlite::ErroSqlite&) {
        return false;
    }
}

// Whole seconds, as in 2024-05-03T14:35:07; the milliseconds are dropped. The readers below parse
// with the same format.
QString quando(const QDateTime& t) {
    return t.toString(Qt::ISODate);
}

} // namespace

QString LinhaHistorico::textoDoResultado() const {
    return rp::textoDoResultado(resultado);
}

QString textoDoResultado(ResumoCiclo::Resultado r) {
    switch (r) {
    case Resultado::Concluido:
        return QStringLiteral("concluído");
    case Resultado::ConcluidoComAvisos:
        return QStringLiteral("concluído com avisos");
    case Resultado::Falhou:
        return QStringLiteral("falhou");
    case Resultado::SemInternet:
        return QStringLiteral("sem internet");
    case Resultado::Interrompido:
        return QStringLiteral("interrompido");
    }
    return {};
}

QString LinhaHistorico::textoDoBackup() const {
    if (!backup)
        return QStringLiteral("-");
    switch (*backup) {
    case EstadoBackup::SemPermissao:
        return QStringLiteral("sem permissão");
    case EstadoBackup::Enviado:
        return QStringLiteral("enviado") + duracaoDoEnvio();
    case EstadoBackup::FalhaNoEnvio:
        return QStringLiteral("não enviado") + duracaoDoEnvio();
    case EstadoBackup::CaminhoRecusado:
        return QStringLiteral("pasta recusada");
    case EstadoBackup::SemAlteracoes:
        return QStringLiteral("sem alterações");
    case EstadoBackup::EmEnvio:
        return QStringLiteral("em envio");
    case EstadoBackup::EnvioEmAndamento:
        return QStringLiteral("aguarda envio anterior");
    case EstadoBackup::Adiado:
        return QStringLiteral("adiado");
    }
    return {};
}

QString LinhaHistorico::duracaoDoEnvio() const {
    if (segundosDoEnvio < 0)
        return {};
    QString t = QStringLiteral(" em ") + backup::DuracaoLegivel(segundosDoEnvio);
    if (bytesEnviados >= 0 && segundosDoEnvio > 0)
        t += QStringLiteral(", %1 KiB/s").arg(qRound64(double(bytesEnviados) / 1024.0 / segundosDoEnvio));
    return t;
}

LinhaHistorico LinhaHistorico::de(const ResumoCiclo& r) {
    LinhaHistorico l;
    l.inicio = r.inicio;
    l.fim = r.fim;
    l.resultado = r.resultado;
    l.fase = r.fase;
    l.erro = r.erro;
    l.avisos = r.avisos;
    l.movidos = r.sincronizacao.movidos;
    if (r.fezBackup) {
        l.backup = r.backup.estado;
        l.enviado = r.backup.estado == backup::ResultadoBackup::Estado::Enviado;
        l.segundosDoEnvio = r.backup.segundosDoEnvio;
        l.bytesEnviados = r.backup.bytesEnviados;
        if (!r.backup.arquivo.isEmpty()) {
            const QFileInfo fi(r.backup.arquivo);
            l.arquivo = fi.fileName();
            l.tamanho = fi.exists() ? fi.size() : -1;
        }
    }
    return l;
}

QString LinhaHistorico::causaEFase() const {
    // The run names its phase before the cause ("sincronização falhou em <fase>: <causa>"); the
    // phase is in its own column, so a cut cell still shows what went wrong.
    QString causa = erro;
    const QString prefixo = QStringLiteral("sincronização falhou em %1: ").arg(fase);
    if (!fase.isEmpty() && causa.startsWith(prefixo))
        causa.remove(0, prefixo.size());
    if (fase.isEmpty() || causa.isEmpty())
        return causa.isEmpty() && !fase.isEmpty() ? QStringLiteral("falhou em %1").arg(fase) : causa;
    return QStringLiteral("%1 (em %2)").arg(causa, fase);
}

QString Historico::arquivoPadrao() {
    return QDir(Config::pastaEstado()).filePath(QStringLiteral("historico.db"));
}

Historico::Historico(const QString& arquivo) : arquivo_(arquivo) {
    QDir().mkpath(QFileInfo(arquivo).absolutePath());
    try {
        // --history may read while the tray program writes.
        db_ = sqlite::Banco(arquivo, sqlite::LeituraEEscrita | sqlite::Cria | sqlite::SerializaUso, 5000);
    } catch (const sqlite::ErroSqlite& e) {
        throw ErroHistorico(noArquivo(arquivo) + QStringLiteral(" não pode ser aberto: ") + e.motivo());
    }
    try {
        executa("CREATE TABLE IF NOT EXISTS ciclos ("
                " id INTEGER PRIMARY KEY, inicio TEXT NOT NULL, fim TEXT NOT NULL, resultado TEXT NOT NULL,"
                " fase TEXT, erro TEXT, produtos INTEGER, vendas INTEGER, entradas INTEGER, fiscais INTEGER,"
                " backup TEXT, arquivo TEXT, tamanho INTEGER, enviado INTEGER NOT NULL DEFAULT 0, avisos TEXT)");
        atualizaFormato();
    } catch (...) {
        db_ = {};
        throw;
    }
}

// Files written before warnings were kept stored the outcome as the words shown and had no
// column for warnings; files of version 1 stored the backup's outcome as the words shown. The
// tray program and --history may open the file at once: the write lock makes one of them do
// it, and the other find it done.
void Historico::atualizaFormato() {
    if (versao() >= 3)
        return;
    executa("BEGIN IMMEDIATE");
    try {
        if (versao() < 1) {
            bool temAvisos = false;
            {
                sqlite::Comando c =
                    comando(db_, "SELECT 1 FROM pragma_table_info('ciclos') WHERE name = 'avisos'", arquivo_);
                temAvisos = temLinha(c);
            }
            if (!temAvisos)
                executa("ALTER TABLE ciclos ADD COLUMN avisos TEXT");
            executa("UPDATE ciclos SET resultado = CASE resultado WHEN 'concluído' THEN 'concluido'"
                    " WHEN 'sem internet' THEN 'sem_internet' ELSE resultado END");
            executa("PRAGMA user_version = 1");
        }
        if (versao() < 2) {
            executa("UPDATE ciclos SET backup = CASE backup WHEN 'não enviado' THEN 'falha_no_envio'"
                    " WHEN 'sem permissão' THEN 'sem_permissao' WHEN 'pasta recusada' THEN 'caminho_recusado'"
                    " WHEN 'sem alterações' THEN 'sem_alteracoes' ELSE backup END");
            executa("PRAGMA user_version = 2");
        }
        if (versao() < 3) {
            // Uploads that run beside the cycles: how long each took, what it stored, and when the
            // archive reached the host (the cycle's end is minutes or hours earlier).
            executa("ALTER TABLE ciclos ADD COLUMN envio_segundos REAL");
            executa("ALTER TABLE ciclos ADD COLUMN envio_bytes INTEGER");
            executa("ALTER TABLE ciclos ADD COLUMN envio_fim TEXT");
            executa("PRAGMA user_version = 3");
        }
        executa("COMMIT");
    } catch (...) {
        db_.tenta("ROLLBACK");
        throw;
    }
}

int Historico::versao() {
    sqlite::Comando c = comando(db_, "PRAGMA user_version", arquivo_);
    return temLinha(c) ? int(c.inteiro(0)) : 0;
}

Historico::~Historico() = default;

void Historico::executa(const char* sql) {
    try {
        db_.executa(sql);
    } catch (const sqlite::ErroSqlite& e) {
        throw ErroHistorico(noArquivo(arquivo_) + QStringLiteral(": ") + e.motivo());
    }
}

void Historico::grava(const LinhaHistorico& l) {
    sqlite::Comando c =
        comando(db_,
                "INSERT INTO ciclos (inicio, fim, resultado, fase, erro, produtos, vendas, entradas, fiscais, backup,"
                " arquivo, tamanho, enviado, avisos, envio_segundos, envio_bytes)"
                " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16)",
                arquivo_);
    c.texto(1, quando(l.inicio));
    c.texto(2, quando(l.fim));
    c.texto(3, QString::fromUtf8(valor(l.resultado)));
    c.texto(4, l.fase);
    c.texto(5, l.erro);
    c.inteiro(6, l.movidos.produtos);
    c.inteiro(7, l.movidos.vendas);
    c.inteiro(8, l.movidos.entradas);
    c.inteiro(9, l.movidos.fiscais);
    c.texto(10, l.backup ? QString::fromUtf8(valor(*l.backup)) : QString());
    c.texto(11, l.arquivo);
    c.inteiro(12, l.tamanho);
    c.inteiro(13, l.enviado ? 1 : 0);
    c.texto(14, l.avisos);
    if (l.segundosDoEnvio >= 0) {
        c.real(15, l.segundosDoEnvio);
        c.inteiro(16, l.bytesEnviados);
    }
    proxima(c, arquivo_, "gravado");
    const QByteArray poda = QByteArray("DELETE FROM ciclos WHERE id <= (SELECT max(id) FROM ciclos) - ") +
                            QByteArray::number(kLinhasGuardadas);
    executa(poda.constData());
}

QList<LinhaHistorico> Historico::ultimos(int n) {
    return linhas("", n);
}

QList<LinhaHistorico> Historico::linhas(const char* onde, int n) {
    const QByteArray sql =
        QByteArray("SELECT inicio, fim, resultado, fase, erro, produtos, vendas, entradas, fiscais, backup, arquivo,"
                   " tamanho, enviado, avisos, coalesce(envio_segundos, -1), coalesce(envio_bytes, -1) FROM ciclos ") +
        onde + " ORDER BY id DESC LIMIT $1";
    sqlite::Comando c = comando(db_, sql.constData(), arquivo_);
    c.inteiro(1, n);
    QList<LinhaHistorico> linhas;
    while (proxima(c, arquivo_, "lido")) {
        LinhaHistorico l;
        l.inicio = QDateTime::fromString(c.texto(0), Qt::ISODate);
        l.fim = QDateTime::fromString(c.texto(1), Qt::ISODate);
        l.resultado = resultadoGravado(c.texto(2));
        l.fase = c.texto(3);
        l.erro = c.texto(4);
        l.movidos = {int(c.inteiro(5)), int(c.inteiro(6)), int(c.inteiro(7)), int(c.inteiro(8))};
        l.backup = backupGravado(c.texto(9));
        l.arquivo = c.texto(10);
        l.tamanho = c.inteiro(11);
        l.enviado = c.inteiro(12) != 0;
        l.avisos = c.texto(13);
        l.segundosDoEnvio = c.real(14);
        l.bytesEnviados = c.inteiro(15);
        linhas << l;
    }
    return linhas;
}

bool Historico::gravaEnvio(const QDateTime& ciclo, const backup::ResultadoBackup& r) {
    const bool enviado = r.estado == EstadoBackup::Enviado;
    sqlite::Comando c =
        comando(db_,
                "UPDATE ciclos SET backup = $2, enviado = $3, envio_segundos = $4, envio_bytes = $5, envio_fim = $7,"
                " resultado = CASE WHEN $3 = 0 AND resultado IN ('concluido', 'concluido_com_avisos') THEN 'falhou'"
                " ELSE resultado END,"
                " fase = CASE WHEN $3 = 0 AND coalesce(fase, '') = '' THEN 'envio do backup' ELSE fase END,"
                " erro = CASE WHEN $3 = 0 THEN ltrim(coalesce(erro, '') || '; ' || $6, '; ') ELSE erro END"
                " WHERE id = (SELECT max(id) FROM ciclos WHERE inicio = $1 AND backup = 'em_envio')",
                arquivo_);
    c.texto(1, quando(ciclo));
    c.texto(2, QString::fromUtf8(valor(r.estado)));
    c.inteiro(3, enviado ? 1 : 0);
    if (r.segundosDoEnvio >= 0)
        c.real(4, r.segundosDoEnvio);
    c.inteiro(5, r.bytesEnviados);
    c.texto(6, r.desfecho());
    c.texto(7, quando(QDateTime::currentDateTime()));
    proxima(c, arquivo_, "gravado");
    return db_.alteradas() > 0;
}

std::optional<QDateTime> Historico::momento(const char* sql) {
    sqlite::Comando c = comando(db_, sql, arquivo_);
    if (temLinha(c))
        return QDateTime::fromString(c.texto(0), Qt::ISODate);
    return std::nullopt;
}

std::optional<QDateTime> Historico::ultimoBackupEnviado() {
    return momento("SELECT coalesce(envio_fim, fim) FROM ciclos WHERE enviado = 1 ORDER BY id DESC LIMIT 1");
}

std::optional<QDateTime> Historico::ultimoCicloBom() {
    return momento("SELECT fim FROM ciclos WHERE resultado IN ('concluido', 'concluido_com_avisos')"
                   " ORDER BY id DESC LIMIT 1");
}

std::optional<LinhaHistorico> Historico::ultimoDesfechoDoBackup() {
    // A cycle that waited for another's upload, or for the cadence, made no archive of its own:
    // the outcome that counts is the one it waited on.
    const QList<LinhaHistorico> l = linhas("WHERE coalesce(backup, '') NOT IN ('', 'envio_em_andamento', 'adiado')", 1);
    if (l.isEmpty())
        return std::nullopt;
    return l.first();
}

std::optional<QDateTime> Historico::ultimoBackupEmDia() {
    return momento("SELECT coalesce(envio_fim, fim) FROM ciclos WHERE backup IN ('enviado', 'sem_alteracoes')"
                   " ORDER BY id DESC LIMIT 1");
}

QString Historico::tamanhoLegivel(qint64 bytes) {
    if (bytes < 0)
        return QString();
    return rp::tamanhoLegivel(bytes);
}

bool Historico::numerica(Coluna c) {
    // The size is not among them: its cell is text with a unit and is aligned to the left.
    return c == Coluna::Produtos || c == Coluna::Vendas || c == Coluna::Entradas || c == Coluna::Fiscais;
}

bool Historico::longa(Coluna c) {
    return c == Coluna::Arquivo || c == Coluna::Falha;
}

QStringList Historico::cabecalhos() {
    // The order must match celulas and the values of Coluna, because tabela pairs them by index
    // and casts that index to Coluna.
    return {QStringLiteral("Início"),   QStringLiteral("Fim"),           QStringLiteral("Resultado"),
            QStringLiteral("Produtos"), QStringLiteral("Vendas"),        QStringLiteral("Entradas"),
            QStringLiteral("Fiscais"),  QStringLiteral("Backup"),        QStringLiteral("Arquivo"),
            QStringLiteral("Tamanho"),  QStringLiteral("Falha ou aviso")};
}

QStringList Historico::celulas(const LinhaHistorico& l) {
    const QString formato = kFormatoDataHora;
    QString falha = l.causaEFase();
    if (!l.avisos.isEmpty())
        falha += (falha.isEmpty() ? QString() : QStringLiteral("; ")) + l.avisos;
    // A server's error runs over several lines; a row of the table is one.
    falha.replace(QLatin1Char('\n'), QStringLiteral(" | "));
    return {l.inicio.toString(formato),
            l.fim.date() == l.inicio.date() ? l.fim.toString(QStringLiteral("HH:mm:ss")) : l.fim.toString(formato),
            l.textoDoResultado(),
            QString::number(l.movidos.produtos),
            QString::number(l.movidos.vendas),
            QString::number(l.movidos.entradas),
            QString::number(l.movidos.fiscais),
            l.textoDoBackup(),
            l.arquivo,
            tamanhoLegivel(l.tamanho),
            falha};
}

QString Historico::tabela(const QList<LinhaHistorico>& linhas) {
    // The headings are the first row of the grid, so they count towards the widths, and an empty
    // list still prints them.
    QList<QStringList> grade{cabecalhos()};
    for (const LinhaHistorico& l : linhas)
        grade << celulas(l);
    const qsizetype colunas = grade.first().size();
    QList<qsizetype> largura(colunas, 0);
    // The widths need a full pass before anything is written, since the longest cell may be in the
    // last row.
    for (const QStringList& g : grade)
        for (qsizetype i = 0; i < colunas; ++i)
            largura[i] = std::max(largura[i], g[i].size());
    QString saida;
    for (const QStringList& g : grade) {
        QString linha;
        for (qsizetype i = 0; i < colunas; ++i) {
            // Counts right-aligned; the last column runs on unpadded.
            const bool numero = numerica(Coluna(i));
            if (i + 1 == colunas)
                linha += g[i];
            else
                linha +=
                    (numero ? g[i].rightJustified(largura[i]) : g[i].leftJustified(largura[i])) + QStringLiteral("  ");
        }
        // An empty last cell would otherwise leave the padding of the previous columns at the end
        // of the line.
        saida += linha.trimmed() + QLatin1Char('\n');
    }
    return saida;
}

} // namespace rp

namespace rp {

Q_LOGGING_CATEGORY(lcHistorico, "reposicao.history")

QString resumoEmUmaLinha(const LinhaHistorico& l) {
    const auto conta = [](int n, const char* um, const char* varios) {
        return QStringLiteral("%1 %2").arg(n).arg(QString::fromUtf8(n == 1 ? um : varios));
    };
    QString s = QStringLiteral("ciclo %1 (%2 a %3): %4, %5, %6, %7")
                    .arg(l.textoDoResultado(), l.inicio.toString(Qt::ISODate), l.fim.toString(Qt::ISODate),
                         conta(l.movidos.produtos, "produto", "produtos"), conta(l.movidos.vendas, "venda", "vendas"),
                         conta(l.movidos.entradas, "entrada de caixa", "entradas de caixa"),
                         conta(l.movidos.fiscais, "linha fiscal", "linhas fiscais"));
    if (l.backup) {
        s += QStringLiteral("; backup %1").arg(l.textoDoBackup());
        if (!l.arquivo.isEmpty())
            s += QStringLiteral(" (%1, %2)").arg(l.arquivo, Historico::tamanhoLegivel(l.tamanho));
    }
    if (!l.fase.isEmpty() || !l.erro.isEmpty())
        s += QStringLiteral("; falhou: %1")
                 .arg(QString(l.causaEFase()).replace(QLatin1Char('\n'), QStringLiteral(" | ")));
    if (!l.avisos.isEmpty())
        s += QStringLiteral("; aviso: %1").arg(QString(l.avisos).replace(QLatin1Char('\n'), QStringLiteral(" | ")));
    return s;
}

void anotaEnvio(const QDateTime& ciclo, const backup::ResultadoBackup& r, const QString& arquivo) {
    try {
        if (!Historico(arquivo).gravaEnvio(ciclo, r))
            qCWarning(lcHistorico).noquote() << "o ciclo de" << ciclo.toString(Qt::ISODate)
                                             << "não está no histórico; o envio terminou assim:" << r.desfecho();
    } catch (const std::exception& e) {
        qCWarning(lcHistorico).noquote() << e.what();
    }
}

ResumoCiclo anotaFalhaAntesDoCiclo(const QString& fase, const QString& erro, const QString& arquivo) {
    ResumoCiclo r;
    r.inicio = r.fim = QDateTime::currentDateTime();
    r.resultado = Resultado::Falhou;
    r.fase = fase;
    r.erro = erro;
    anotaCiclo(r, arquivo);
    return r;
}

void anotaCiclo(const ResumoCiclo& r, const QString& arquivo) {
    const LinhaHistorico l = LinhaHistorico::de(r);
    // An interrupted cycle or one without internet is logged as information, like a good one.
    if (l.resultado == Resultado::Falhou || l.resultado == Resultado::ConcluidoComAvisos)
        qCWarning(lcHistorico).noquote() << resumoEmUmaLinha(l);
    else
        qCInfo(lcHistorico).noquote() << resumoEmUmaLinha(l);
    // The summary is already in the log by now, so a history that cannot be opened or written
    // loses the row but not the trace, and the caller goes on.
    try {
        // The temporary closes the file at the end of the statement, so nothing stays open between
        // cycles.
        Historico(arquivo).grava(l);
    } catch (const std::exception& e) {
        qCWarning(lcHistorico).noquote() << e.what();
    }
}

const char* valorDoResultado(ResumoCiclo::Resultado r) {
    using Resultado = ResumoCiclo::Resultado;
    switch (r) {
    case Resultado::Concluido:
        return "concluido";
    case Resultado::ConcluidoComAvisos:
        return "concluido_com_avisos";
    case Resultado::Falhou:
        return "falhou";
    case Resultado::SemInternet:
        return "sem_internet";
    case Resultado::Interrompido:
        return "interrompido";
    }
    return "falhou";
}

} // namespace rp
