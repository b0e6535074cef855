/*
 * Keeps one libpq connection to the cloud database and runs statements, copies, pipelines and
 * transactions on it. An exchange starts in garanteConexao, which replaces a dead connection
 * unless a transaction is open; envia then sends and colhe gathers the answer. Failures part in
 * two: falha throws what the server refused, perdida what a broken connection leaves known or
 * unknown. inTx_ and txGeracao_ tie a transaction to the connection it began on. Table and
 * statement descriptions are kept between calls and dropped together on a new connection or a
 * refusal.
 */
#include "Nuvem.h"

#include "Nomes.h"
#include "Sql.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <list>

#include <poll.h>

namespace rp {

Q_LOGGING_CATEGORY(lcNuvem, "reposicao.cloud")

// ---- ConexaoNuvem ---------------------------------------------------------------------------

// libpq's text as one line: its lines (a hint after a tab, one line per host or per try of
// the encryption) joined, each said once.
static QString umaLinha(const QString& libpq) {
    QStringList linhas;
    for (const QString& l : libpq.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        if (const QString t = l.simplified(); !t.isEmpty() && !linhas.contains(t))
            linhas << t;
    return linhas.join(QLatin1Char(' '));
}

// What a refused connection means and what to do, said before libpq's own words.
static QString causaDaRecusa(const QString& libpq) {
    // The fragments are English wording from libpq and the server, and the first one found
    // decides.
    if (libpq.contains(QLatin1String("authentication")))
        return QStringLiteral("o servidor recusou o usuário ou a senha; confira o usuário (Cloud/User_Name) e grave "
                              "a senha de novo (reposicao --set-password cloud)");
    if (libpq.contains(QLatin1String("Connection refused")))
        return QStringLiteral("o servidor não aceita conexões nesse endereço e porta; confira se o banco da nuvem "
                              "está no ar e os valores de Cloud/Server e Cloud/Port");
    if (libpq.contains(QLatin1String("could not translate host name")))
        return QStringLiteral("o nome do servidor não foi encontrado; confira Cloud/Server e a rede");
    if (libpq.contains(QLatin1String("does not exist")))
        return QStringLiteral("o banco de dados ou o usuário não existe no servidor; confira Cloud/Database e "
                              "Cloud/User_Name");
    // Nothing recognised: falhaAoConectar then shows libpq's text alone.
    return {};
}

ConexaoNuvem::~ConexaoNuvem() {
    desconecta();
}

void ConexaoNuvem::defineParametros(const ConfigNuvem& cfg, std::function<QString()> senha) {
    cfg_ = cfg;
    fornecedorSenha_ = std::move(senha);
    // The kept password belonged to the former settings. A connection already open is left as it
    // is; the new settings count from the next connect.
    senha_.reset();
}

QString ConexaoNuvem::describe() const {
    return QStringLiteral("%1@%2%3/%4")
        .arg(cfg_.userName, cfg_.server, cfg_.port ? QStringLiteral(":%1").arg(cfg_.port) : QString(), cfg_.database);
}

// libpq's last known state, read without touching the network: a connection the server closed
// while idle still counts as up until input is read, which garanteConexao does before sending.
bool ConexaoNuvem::conectada() const {
    return conn_ && PQstatus(conn_) == CONNECTION_OK;
}

void ConexaoNuvem::defineConectada(bool on) {
    entra("mudar a conexão");
    if (on)
        conecta();
    else
        desconecta();
}

void ConexaoNuvem::desconecta() {
    // An open transaction stays marked: its statements are gone with the connection, and
    // the next statement must fail rather than go on outside it.
    if (conn_)
        PQfinish(conn_);
    conn_ = nullptr;
}

// Refuses a call that arrives while another is waiting for the server: a second statement, or
// closing the connection, would break the exchange in progress.
void ConexaoNuvem::entra(const char* oQue) const {
    if (ocupada_)
        throw ErroBanco(QStringLiteral("não é possível %1 na conexão com a nuvem enquanto ela espera o servidor")
                            .arg(QLatin1String(oQue)));
}

void ConexaoNuvem::conecta() {
    entra("conectar");
    if (conectada())
        return;
    // Frees a connection that exists but has failed; iniciaConexao overwrites conn_ without
    // releasing it.
    desconecta();
    iniciaConexao();
}

// libpq looks a host name up inside PQconnectStartParams, unbounded, on the calling thread (the
// window's). Names are looked up here instead, on a worker and within the connect's bound, and
// libpq gets each address as `hostaddr` beside its name, which still serves TLS verification
// and messages. A name with several addresses gives one pair each, tried in order as libpq
// would try them; numeric addresses and socket folders go through as they are.
struct Destino {
    // Comma-separated lists paired by position, so when hostaddr is given both need the same
    // number of entries.
    QByteArray host, hostaddr;
    QString erro;
};

static Destino destinoDoServidor(const ConfigNuvem& cfg, qint64 limiteMs, const std::function<void()>& espera) {
    const QList<QByteArray> servidores = cfg.server.toUtf8().split(',');
    Destino d;
    // With no name to look up, hostaddr stays empty and libpq receives the server setting as
    // written.
    if (std::none_of(servidores.begin(), servidores.end(), nomes::precisaDeBusca)) {
        d.host = cfg.server.toUtf8();
        return d;
    }
    QElapsedTimer relogio;
    relogio.start();
    QList<QByteArray> hosts, enderecos;
    for (const QByteArray& nome : servidores) {
        if (!nomes::precisaDeBusca(nome)) {
            hosts << nome;
            enderecos << QByteArray(); // libpq uses the host itself
            continue;
        }
        // All names share one limit: with 10000 ms in total and 4000 spent on the first name, the
        // second gets 6000.
        const nomes::Resolucao r = nomes::resolve(nome, limiteMs - relogio.elapsed(), espera);
        if (r.estado == nomes::Resolucao::Estado::SemResposta) {
            d.erro = QStringLiteral("o nome %1 não foi resolvido em %2 s (Cloud/ConnectTimeout)")
                         .arg(QString::fromUtf8(nome))
                         .arg(cfg.connectTimeout);
            return d;
        }
        if (r.estado == nomes::Resolucao::Estado::NaoResolvido) {
            // The lookup's own words after ours; the settings dialog's check reads ours.
            d.erro = QStringLiteral("não foi possível traduzir o nome \"%1\" em endereço: %2")
                         .arg(QString::fromUtf8(nome), r.erro);
            return d;
        }
        for (const QByteArray& e : r.enderecos) {
            hosts << nome;
            enderecos << e;
        }
    }
    // A name db with addresses A1 and A2, followed by a numeric address N, gives host "db,db,N"
    // and hostaddr "A1,A2,", the last entry being empty.
    d.host = hosts.join(',');
    d.hostaddr = enderecos.join(',');
    return d;
}

// The connection's parameters, password included, as libpq takes them. Holds every value for as
// long as it lives.
struct ParametrosDeConexao {
    // The two arrays are paired by index and hold bare pointers. The values live in guarda, a list
    // because its elements do not move as it grows; the keys must be string literals or otherwise
    // outlive this object.
    std::vector<const char*> chaves, valores;
    std::list<QByteArray> guarda;
    void add(const char* k, const QByteArray& v) {
        // An empty value is left out together with its key, which leaves libpq to its own default.
        if (!v.isEmpty()) {
            chaves.push_back(k);
            valores.push_back(guarda.emplace_back(v).constData());
        }
    }
};

static void parametrosDe(const ConfigNuvem& cfg, const Destino& destino, const QString& senha, ParametrosDeConexao& p) {
    p.add("host", destino.host);
    p.add("hostaddr", destino.hostaddr);
    // One port serves every host of the list.
    p.add("port", cfg.port ? QByteArray::number(cfg.port) : QByteArray());
    p.add("dbname", cfg.database.toUtf8());
    p.add("user", cfg.userName.toUtf8());
    p.add("password", senha.toUtf8());
    p.add("sslmode", cfg.sslMode.toUtf8());
    p.add("sslrootcert", cfg.sslRootCert.toUtf8());
    // A peer that vanishes without closing the connection is noticed within about a minute.
    p.add("keepalives", "1");
    // An idle connection is probed after 30 s, then three times 10 s apart: 30 + 3 × 10 = 60 s.
    // tcp_user_timeout, in milliseconds, sets the same 60 s for data sent and not acknowledged.
    p.add("keepalives_idle", "30");
    p.add("keepalives_interval", "10");
    p.add("keepalives_count", "3");
    p.add("tcp_user_timeout", "60000");
    p.add("client_encoding", "UTF8");
    p.add("application_name", "reposicao");
    // libpq reads the arrays up to the first null key, so nothing may be added after this.
    p.chaves.push_back(nullptr);
    p.valores.push_back(nullptr);
}

// Opens a new connection into conn_, which the caller must have released first, and gives it a new
// generation number with an empty catalogue.
void ConexaoNuvem::iniciaConexao() {
    ritmo_ = Ritmo{};
    if (cfg_.server.isEmpty())
        throw ErroBanco(
            QStringLiteral("o servidor do banco da nuvem não está definido: defina Cloud/Server no arquivo de "
                           "configurações"));
    Uso uso(*this);
    // Read before the connection starts, never inside its wait.
    if (!senha_)
        senha_ = fornecedorSenha_ ? fornecedorSenha_() : QString();
    // The whole connect, name lookup included, within Cloud/ConnectTimeout.
    QElapsedTimer relogio;
    relogio.start();
    // The setting is in seconds, the limit in milliseconds: 10 gives 10000. The same clock goes on
    // to aguardaConexao, so time spent on names comes off the rest of the connect.
    const qint64 limite = qint64(cfg_.connectTimeout) * 1000;
    const Destino destino = destinoDoServidor(cfg_, limite, [this] { esperou(); });
    if (!destino.erro.isEmpty())
        throw ConexaoPerdida(
            QStringLiteral("não foi possível conectar ao banco da nuvem %1: %2").arg(describe(), destino.erro));
    ParametrosDeConexao parametros;
    parametrosDe(cfg_, destino, *senha_, parametros);
    parametrosDaSonda_.clear();
    // Stops one short of the end, where the null terminator is.
    for (size_t i = 0; i + 1 < parametros.chaves.size(); ++i)
        parametrosDaSonda_.emplace_back(parametros.chaves[i], parametros.valores[i]);
    // At least 1, because libpq takes a connect_timeout of zero as waiting without limit.
    parametrosDaSonda_.emplace_back("connect_timeout", QByteArray::number(std::max(1, cfg_.connectTimeout)));
    // Dates travel in ISO form whatever the server's default. libpq sends PGDATESTYLE as the
    // startup parameter DateStyle, which poolers accept and keep for this client on every
    // server connection they lend it (unlike "options", which they refuse).
    if (qgetenv("PGDATESTYLE") != "ISO, YMD")
        qputenv("PGDATESTYLE", "ISO, YMD");

    perda_.clear();
    // The final 0 makes libpq take the database name literally, even when it looks like a
    // connection string. This call only starts the connect; aguardaConexao sees it through.
    conn_ = PQconnectStartParams(parametros.chaves.data(), parametros.valores.data(), 0);
    aguardaConexao(relogio, limite);
    if (!PQsslInUse(conn_))
        qCWarning(lcNuvem).noquote() << "a conexão com o banco da nuvem" << describe()
                                     << "não é criptografada (configuração Cloud/SSLMode)";
    // Nothing waits inside libpq: every wait is ours, bounded, in slices.
    PQsetnonblocking(conn_, 1);
    // garanteConexao compares this number with the one noted at BEGIN to see whether the
    // transaction's connection was replaced. What was learnt of tables and statements is dropped,
    // as it may not hold on the new connection.
    ++geracao_;
    statements_ = 0;
    EsqueceCatalogo();
}

void ConexaoNuvem::falhaAoConectar(const QString& msg) {
    // Only a refused login makes the password worth asking for again.
    if (conn_ && PQconnectionUsedPassword(conn_) && PQstatus(conn_) == CONNECTION_BAD &&
        QByteArray(PQerrorMessage(conn_)).contains("authentication"))
        senha_.reset();
    // Comes after the checks above, which still read conn_.
    desconecta();
    const QString texto = umaLinha(msg);
    const QString causa = causaDaRecusa(texto);
    throw ConexaoPerdida(
        QStringLiteral("não foi possível conectar ao banco da nuvem %1: %2")
            .arg(describe(), causa.isEmpty() ? texto : causa + QStringLiteral(" (") + texto + QLatin1Char(')')));
}

// nomes_ leads into tabelas_ by oid, so they are emptied together. References and pointers handed
// out by tabela, tabelaConhecida and describePrepared are no longer valid after this.
void ConexaoNuvem::EsqueceCatalogo() {
    descricoes_.clear();
    tabelas_.clear();
    nomes_.clear();
}

// Returns with a connection ready for a statement, or throws. Outside a transaction a dead
// connection is replaced; inside one it is not, since the remaining statements would then run
// without the ones before them.
void ConexaoNuvem::garanteConexao() {
    entra("enviar um comando");
    confereLimites();
    perda_.clear();
    ritmo_ = Ritmo{}; // a new exchange
    sonda_.limpa();
    emEspera_.clear();
    // Built only when thrown: this runs before every statement.
    auto perdidaNaTransacao = [this] {
        return ConexaoPerdida(conexaoPerdida(QStringLiteral(" durante uma transação; a transação foi desfeita")));
    };
    // inTx_ stays set when this throws, so further statements keep failing until the transaction
    // is ended by confirma, executaEConfirma or desfaz.
    if (inTx_ && (!conn_ || geracao_ != txGeracao_))
        throw perdidaNaTransacao();
    if (conn_ && PQstatus(conn_) == CONNECTION_OK) {
        // Read whatever the server sent while we were idle: a closed connection shows here,
        // before anything is sent, so the statement can safely go out on a new one.
        for (int i = 0; i < 8 && PQstatus(conn_) == CONNECTION_OK; ++i) {
            // A zero timeout only looks and does not wait. Up to eight reads are made, so a server
            // with much to say cannot hold the caller here.
            pollfd p{PQsocket(conn_), POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0 || !PQconsumeInput(conn_))
                break;
        }
        if (PQstatus(conn_) == CONNECTION_OK && PQconsumeInput(conn_))
            return;
    }
    if (inTx_) {
        desconecta();
        throw perdidaNaTransacao();
    }
    if (conn_)
        qCInfo(lcNuvem) << "a conexão com a nuvem caiu; reconectando";
    desconecta();
    iniciaConexao();
}

QString ConexaoNuvem::conexaoPerdida(const QString& depois) const {
    return QStringLiteral("a conexão com o banco da nuvem %1 caiu").arg(describe()) + depois;
}

// perda_ comes first because it was noted before the connection was freed, when libpq's own
// message was still there to read.
QString ConexaoNuvem::motivoDaPerda() const {
    if (!perda_.isEmpty())
        return umaLinha(perda_);
    return umaLinha(QString::fromUtf8(conn_ ? PQerrorMessage(conn_) : ""));
}

// Sends without waiting for the answer. Parameters travel as text with their types left to the
// server; a null Valor goes as SQL NULL, an empty one as an empty string. False means libpq did
// not take the statement.
bool ConexaoNuvem::envia(const QByteArray& sql, const std::vector<Valor>& params) {
    std::vector<const char*> vals;
    vals.reserve(params.size());
    for (const auto& p : params)
        vals.push_back(p.isNull() ? nullptr : p.constData());
    // Distinct statement texts of the current exchange, capped at 32 so that a large batch does
    // not grow the list; garanteConexao empties it.
    if (emEspera_.size() < 32 && std::find(emEspera_.begin(), emEspera_.end(), sql) == emEspera_.end())
        emEspera_.push_back(sql);
    ++statements_;
    return PQsendQueryParams(conn_, sql.constData(), int(vals.size()), nullptr, vals.data(), nullptr, nullptr, 0) == 1;
}

// Reads to the null that ends the exchange and returns one result: the last, or the first error
// when there is one. Null means that the wait failed or nothing came.
ResultadoPg ConexaoNuvem::colhe(const QString& espera) {
    ResultadoPg escolhido;
    for (;;) {
        if (!aguarda(espera))
            return nullptr;
        ResultadoPg r(PQgetResult(conn_));
        if (!r)
            return escolhido;
        const auto st = PQresultStatus(r.get());
        // Returned at once: until the copy is carried out, PQgetResult would give this same state
        // again and the loop would not end.
        if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH)
            return r;
        if (!escolhido || PQresultStatus(escolhido.get()) != PGRES_FATAL_ERROR)
            escolhido = std::move(r);
        if (PQstatus(conn_) != CONNECTION_OK)
            return escolhido;
    }
}

// Always throws. A write may have taken effect before the line broke, so it is reported as
// uncertain; a read is reported as a plain loss. The reason is taken before desconecta, which
// frees the connection holding it.
void ConexaoNuvem::perdida(Efeito efeito, const QString& oQue) {
    const QString msg = motivoDaPerda();
    const bool wasTx = inTx_;
    desconecta();
    if (efeito == Efeito::Escrita)
        throw ResultadoIncerto(conexaoPerdida(
            QStringLiteral(" sem resposta para %1; nada foi reenviado%2: %3")
                .arg(oQue, wasTx ? QStringLiteral(" (sua transação não foi confirmada)") : QString(), msg)));
    throw ConexaoPerdida(conexaoPerdida(QStringLiteral(": ") + msg));
}

// Always throws, and leaves r to the caller. A null r means no answer object, so the connection's
// message is used without an SQLSTATE.
void ConexaoNuvem::falha(PGresult* r, const QByteArray& sql) {
    const QString msg = umaLinha(QString::fromUtf8(r ? PQresultErrorMessage(r) : PQerrorMessage(conn_)));
    const QByteArray state = r ? QByteArray(PQresultErrorField(r, PG_DIAG_SQLSTATE)) : QByteArray();
    // The refusal may come from a table changed on the server since it was described, so the next
    // call reads everything afresh.
    EsqueceCatalogo();
    throw ErroBanco(recusa(state, QStringLiteral("%1 (comando: %2)").arg(msg, QString::fromUtf8(sql).simplified())),
                    state);
}

ResultadoPg ConexaoNuvem::executa(const QByteArray& sql, const std::vector<Valor>& params, Efeito efeito) {
    garanteConexao();
    ResultadoPg r;
    if (envia(sql, params))
        r = colhe(QStringLiteral("a resposta a um comando"));
    const auto st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK)
        return r;
    // The state of the connection decides: down, the outcome depends on efeito; still up, the
    // server or libpq refused the statement.
    if (!conectada())
        perdida(efeito, QStringLiteral("uma escrita"));
    falha(r.get(), sql);
}

// The result remains owned by descricoes_, so the caller must not free it nor keep it past the
// next call that may empty the catalogue.
const PGresult* ConexaoNuvem::describePrepared(const QByteArray& sql) {
    garanteConexao(); // may reconnect, which drops what was kept
    if (const auto it = descricoes_.find(sql); it != descricoes_.end())
        return it->second.get();
    // Prepared and described in one exchange: a pooler may lend the next exchange another
    // server connection, which knows nothing of this statement.
    abrePipeline();
    statements_ += 2;
    // The empty name is the unnamed statement, which the next prepare replaces, so nothing has to
    // be deallocated.
    bool sincronizado = PQsendPrepare(conn_, "", sql.constData(), 0, nullptr) && PQsendDescribePrepared(conn_, "") &&
                        sincronizaPipeline();
    // The prepare's answer, the description's.
    std::vector<ResultadoPg> respostas;
    sincronizado = sincronizado && leAteOSync(2, respostas);
    if (!fechaPipeline(!sincronizado))
        perdida(Efeito::Leitura, QStringLiteral("um comando"));
    // A refused prepare makes the describe come back aborted; going in order throws the prepare's
    // error, which holds the cause.
    for (auto& r : respostas)
        if (PQresultStatus(r.get()) != PGRES_COMMAND_OK)
            falha(r.get(), sql);
    ResultadoPg d = std::move(respostas[1]);
    if (descricoes_.size() >= 64) // statements are a fixed set; this only bounds a surprise
        descricoes_.clear();
    return (descricoes_[sql] = std::move(d)).get();
}

// Runs a COPY from the client and returns the number of rows the server counted. dados goes out
// unchanged, so it must already be in the format that sql declares.
qint64 ConexaoNuvem::copyIn(const QByteArray& sql, const QByteArray& dados) {
    garanteConexao();
    const QString copia = QStringLiteral("uma cópia");
    ++statements_;
    ResultadoPg r;
    if (PQsendQuery(conn_, sql.constData()))
        r = colhe(QStringLiteral("o início de uma cópia"));
    if (!r || PQresultStatus(r.get()) != PGRES_COPY_IN) {
        if (!conectada())
            perdida(Efeito::Escrita, copia);
        falha(r.get(), sql);
    }
    // Pieces of 1 MiB, so 2.5 MiB goes as 1, 1 and 0.5. Waiting after each piece keeps libpq's
    // buffer from taking in the whole data, and each length fits an int. Empty data skips the
    // loop.
    constexpr qsizetype passo = 1 << 20;
    for (qsizetype i = 0; i < dados.size(); i += passo) {
        if (PQputCopyData(conn_, dados.constData() + i, int(std::min(passo, dados.size() - i))) != 1 ||
            !aguarda(QStringLiteral("o servidor receber as linhas da cópia"), true))
            perdida(Efeito::Escrita, copia);
    }
    // The null ends the copy normally; a text here would make the server fail it.
    if (PQputCopyEnd(conn_, nullptr) != 1)
        perdida(Efeito::Escrita, copia);
    ResultadoPg fim = colhe(QStringLiteral("a resposta a uma cópia"));
    if (fim && PQresultStatus(fim.get()) == PGRES_COMMAND_OK)
        return QByteArray(PQcmdTuples(fim.get())).toLongLong();
    if (!conectada())
        perdida(Efeito::Escrita, copia);
    falha(fim.get(), sql);
}

void ConexaoNuvem::abrePipeline() {
    // A batch brings its own BEGIN and COMMIT, which would end the outer transaction. Hence
    // describePrepared, inside a transaction, can only return a description already kept.
    if (inTx_)
        throw ErroBanco(
            QStringLiteral("comandos da nuvem não podem ser enviados juntos dentro de uma transação aberta"));
    garanteConexao();
    if (!PQenterPipelineMode(conn_))
        throw ErroBanco(QStringLiteral("banco da nuvem %1: não foi possível enviar comandos juntos: %2")
                            .arg(describe(), QString::fromUtf8(PQerrorMessage(conn_)).trimmed()));
}

bool ConexaoNuvem::enviaNoPipeline(const QByteArray& sql, const std::vector<Valor>& params, bool respostaJa) {
    // Without the flush request the server may hold its answers back until the sync.
    return envia(sql, params) && (!respostaJa || PQsendFlushRequest(conn_));
}

bool ConexaoNuvem::sincronizaPipeline() {
    return PQpipelineSync(conn_) == 1 &&
           aguarda(QStringLiteral("o servidor receber os comandos enviados juntos"), true) && conectada();
}

// Expects n statements, each answered by a result and a null, then the sync. On false, respostas
// still holds the answers that did arrive, which executaEConfirma uses to recognise a refusal.
bool ConexaoNuvem::leAteOSync(size_t n, std::vector<ResultadoPg>& respostas) {
    while (respostas.size() < n) {
        ResultadoPg r = proximoResultado();
        if (!r)
            return false;
        respostas.push_back(std::move(r));
        for (int guarda = 0; guarda < 4 && proximoResultado(); ++guarda) {
        }
        if (!conectada())
            return false;
    }
    const ResultadoPg s = proximoResultado();
    return s && PQresultStatus(s.get()) == PGRES_PIPELINE_SYNC;
}

// Null has two meanings, the end of one statement's answers or a failed wait, so callers go by
// position and by conectada.
ResultadoPg ConexaoNuvem::proximoResultado() {
    if (!conn_ || !aguarda(QStringLiteral("as respostas aos comandos enviados juntos")))
        return nullptr;
    return ResultadoPg(PQgetResult(conn_));
}

// True leaves the connection out of pipeline mode with no transaction open. Otherwise the
// connection is dropped, which makes the server undo whatever was not committed.
bool ConexaoNuvem::fechaPipeline(bool perdida) {
    if (!perdida && conn_ && PQexitPipelineMode(conn_)) {
        // A failed unit leaves its transaction open and aborted.
        const auto ts = PQtransactionStatus(conn_);
        if (ts != PQTRANS_INERROR && ts != PQTRANS_INTRANS)
            return true;
        if (envia("ROLLBACK", {}) && colhe(QStringLiteral("a resposta a um ROLLBACK")) && conectada())
            return true;
    }
    // Noted before the connection is freed, and without replacing an earlier reason; motivoDaPerda
    // reads it afterwards.
    if (perda_.isEmpty() && conn_)
        perda_ = QString::fromUtf8(PQerrorMessage(conn_)).trimmed();
    desconecta();
    return false;
}

void ConexaoNuvem::iniciaTransacao(const QByteArray& ajustes) {
    if (inTx_)
        throw ErroBanco(QStringLiteral("já há uma transação aberta na nuvem"));
    // Comes first because it may reconnect, and the generation noted below must be that of the
    // connection that gets the BEGIN.
    garanteConexao();
    // Set before the BEGIN goes out: when that fails, abreTransacao calls desfaz, which does
    // nothing unless this is true.
    inTx_ = true;
    txGeracao_ = geracao_;
    abreTransacao(ajustes);
}

void ConexaoNuvem::abreTransacao(const QByteArray& ajustes) {
    // BEGIN and its bounds in one exchange: statements of the simple protocol.
    ++statements_;
    ResultadoPg r;
    const QByteArray texto = inicioDeTransacao() + (ajustes.isEmpty() ? QByteArray() : "; " + ajustes);
    if (PQsendQuery(conn_, texto.constData()))
        r = colhe(QStringLiteral("a resposta ao início de uma transação"));
    const auto st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK)
        return;
    // Read before desfaz, which may itself drop the connection and so hide which of the two
    // failures happened.
    const bool conectado = conectada();
    desfaz();
    if (!conectado)
        perdida(Efeito::Leitura, QStringLiteral("o início de uma transação"));
    falha(r.get(), "BEGIN");
}

// A connection found down before the COMMIT leaves gives ConexaoPerdida; one lost while waiting
// for its answer gives ResultadoIncerto, since the server may have committed.
void ConexaoNuvem::confirma() {
    if (!inTx_)
        throw ErroBanco(QStringLiteral("não há transação na nuvem para confirmar"));
    ResultadoPg r;
    try {
        r = executa("COMMIT", {}, Efeito::Escrita);
    } catch (...) {
        inTx_ = false;
        throw;
    }
    inTx_ = false;
    // COMMIT of a failed transaction answers ROLLBACK.
    if (QByteArray(PQcmdStatus(r.get())) == "ROLLBACK")
        throw ErroBanco(QStringLiteral("a transação na nuvem falhou e foi desfeita"));
}

// Sends the last write and the COMMIT in one exchange, saving a round trip. It enters pipeline
// mode itself because abrePipeline refuses an open transaction.
ResultadoPg ConexaoNuvem::executaEConfirma(const QByteArray& sql, const std::vector<Valor>& params) {
    if (!inTx_)
        throw ErroBanco(QStringLiteral("não há transação na nuvem para confirmar"));
    try {
        garanteConexao();
    } catch (...) {
        inTx_ = false;
        throw;
    }
    // From here the transaction ends by the COMMIT, by the ROLLBACK in fechaPipeline or by
    // dropping the connection, so a later desfaz has nothing to do.
    inTx_ = false;
    if (!PQenterPipelineMode(conn_)) {
        desconecta();
        throw ErroBanco(QStringLiteral("banco da nuvem %1: não foi possível enviar comandos juntos").arg(describe()));
    }
    std::vector<ResultadoPg> respostas;
    const bool inteiro = envia(sql, params) && envia("COMMIT", {}) && sincronizaPipeline() && leAteOSync(2, respostas);
    // The SQLSTATE shows that the server itself refused the write; libpq's report of a broken
    // connection is also a fatal error but has none.
    const bool recusado = !respostas.empty() && PQresultStatus(respostas[0].get()) == PGRES_FATAL_ERROR &&
                          PQresultErrorField(respostas[0].get(), PG_DIAG_SQLSTATE);
    // A refused statement leaves the transaction aborted; fechaPipeline rolls it back.
    if (!fechaPipeline(!inteiro) || !inteiro) {
        // A refused write was certainly not committed, even if the connection fell afterwards, so
        // the refusal below is thrown instead of an uncertain result.
        if (!recusado)
            perdida(Efeito::Escrita, QStringLiteral("uma escrita e sua confirmação"));
    }
    if (recusado)
        falha(respostas[0].get(), sql);
    // Both answers exist here, as inteiro was true. The COMMIT can still be refused after a good
    // write, for example by a deferred constraint.
    if (PQresultStatus(respostas[1].get()) != PGRES_COMMAND_OK)
        falha(respostas[1].get(), "COMMIT");
    return std::move(respostas[0]);
}

// Does nothing without an open transaction, so the destructor of TransacaoNuvem may call it after
// the connection has already ended the transaction.
void ConexaoNuvem::desfaz() {
    if (!inTx_)
        return;
    inTx_ = false;
    if (!conectada() || ocupada_)
        return;
    // A rollback that gets no answer leaves the connection dropped, which rolls back too.
    if (!envia("ROLLBACK", {}) || !colhe(QStringLiteral("a resposta a um ROLLBACK")))
        desconecta();
}

TransacaoNuvem::~TransacaoNuvem() {
    if (aberta_)
        c_.desfaz();
}

void TransacaoNuvem::confirma() {
    // Cleared before the attempt: whatever its outcome, the destructor must not try to roll back.
    aberta_ = false;
    c_.confirma();
}

ResultadoPg TransacaoNuvem::confirmaCom(const QByteArray& sql, const std::vector<Valor>& params) {
    aberta_ = false;
    return c_.executaEConfirma(sql, params);
}

// The quoted name and primary key of the pg_class row `c`, as two columns; every look-up of a
// table reads them so.
static const QByteArray kNomeEChaveSql = "quote_ident(n.nspname) || '.' || quote_ident(c.relname), "
                                         "coalesce((SELECT string_agg(a.attname, ',' ORDER BY k.ord) FROM pg_index i "
                                         "CROSS JOIN LATERAL unnest(i.indkey::int2[]) WITH ORDINALITY AS k(attnum, "
                                         "ord) JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = k.attnum "
                                         "WHERE i.indrelid = c.oid AND i.indisprimary), '')";

// What those two columns, from `coluna` on, say of the table.
static TabelaInfo nomeEChaveDe(const PGresult* r, int linha, int coluna) {
    TabelaInfo info;
    info.nome = PQgetvalue(r, linha, coluna);
    // "CodGrupo,CodProduto" gives two entries. A table without a primary key yields an empty text,
    // which splits into one empty part, so the key stays empty.
    for (const auto& k : QByteArray(PQgetvalue(r, linha, coluna + 1)).split(','))
        if (!k.isEmpty())
            info.chave.push_back(k);
    return info;
}

// Runs a look-up whose columns are oid, name and key, and stores the table under its oid. Callers
// that do not know the oid pass 0 and take it from the return value.
Oid ConexaoNuvem::carregaTabela(const QByteArray& sql, const Valor& arg, Oid oid) {
    ResultadoPg r = executa(sql, {arg}, Efeito::Leitura);
    // to_regclass gives null for an unknown name, which matches no row, so a missing table ends
    // here.
    if (PQntuples(r.get()) != 1 || PQgetisnull(r.get(), 0, 0))
        throw ErroBanco(QStringLiteral("a tabela '%1' não existe na nuvem").arg(QString::fromUtf8(arg)));
    const Oid found = oid ? oid : Oid(QByteArray(PQgetvalue(r.get(), 0, 0)).toUInt());
    tabelas_[found] = nomeEChaveDe(r.get(), 0, 1);
    return found;
}

// Left open at the end for each caller to add its own condition. It must stay below
// kNomeEChaveSql, since objects in one source file are initialised in order of appearance.
static const QByteArray kTabelaSql =
    "SELECT c.oid, " + kNomeEChaveSql + " FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.oid = ";

const TabelaInfo& ConexaoNuvem::tabela(Oid oid) {
    auto it = tabelas_.find(oid);
    if (it != tabelas_.end())
        return it->second;
    return tabelas_[carregaTabela(kTabelaSql + "$1::oid", QByteArray::number(oid), oid)];
}

// Looks only at what is already kept and does not ask the server; null means not known yet, not
// that the table is missing.
const TabelaInfo* ConexaoNuvem::tabelaConhecida(const QString& nome) const {
    const auto n = nomes_.find(nome);
    if (n == nomes_.end())
        return nullptr;
    const auto t = tabelas_.find(n->second);
    return t == tabelas_.end() ? nullptr : &t->second;
}

// Fetches all the tables not yet known in one exchange, so that later calls of tabela find them
// without one each. Names that do not exist bring no row and no error here; tabela throws when one
// is asked for.
void ConexaoNuvem::conheceTabelas(const QStringList& nomes, const QStringList& comColunas) {
    QStringList novos;
    for (const QString& n : nomes) {
        const TabelaInfo* t = tabelaConhecida(n);
        // A table known without its columns is fetched again once they are wanted, and a name
        // given twice is asked for once.
        if ((!t || (t->colunas.empty() && comColunas.contains(n))) && !novos.contains(n))
            novos << n;
    }
    if (novos.isEmpty())
        return;
    // Columns come as one JSON array per table, in declaration order. A column of a domain type is
    // given the domain's base type and modifier, and dropped columns are left out.
    const ResultadoPg r = executa(
        "SELECT q.nome, c.oid, " + kNomeEChaveSql +
            ", CASE WHEN q.nome = ANY ($2::text[]) THEN (SELECT json_agg(json_build_array(a.attname, (CASE WHEN "
            "y.typtype = 'd' THEN y.typbasetype ELSE a.atttypid END)::int8, CASE WHEN y.typtype = 'd' THEN "
            "y.typtypmod ELSE a.atttypmod END, pg_get_expr(d.adbin, d.adrelid)) ORDER BY a.attnum) FROM "
            "pg_attribute a JOIN pg_type y ON y.oid = a.atttypid LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid "
            "AND d.adnum = a.attnum WHERE a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped) END FROM "
            "unnest($1::text[]) AS q(nome) JOIN pg_class c ON c.oid = to_regclass(q.nome) JOIN pg_namespace n "
            "ON n.oid = c.relnamespace",
        {valores::literalDeArray(novos), valores::literalDeArray(comColunas)}, Efeito::Leitura);
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        const Oid oid = Oid(QByteArray(PQgetvalue(r.get(), i, 1)).toUInt());
        TabelaInfo info = nomeEChaveDe(r.get(), i, 2);
        // For a table whose columns were not asked for, the value is null and reads as an empty
        // text, which parses to an empty array and leaves colunas empty.
        for (const QJsonValue& c : QJsonDocument::fromJson(PQgetvalue(r.get(), i, 4)).array()) {
            const QJsonArray a = c.toArray();
            // The positions follow json_build_array in the query: name, type, modifier, default. A
            // column without a default gets a null Valor, distinct from an empty one.
            info.colunas.push_back({a[0].toString().toUtf8(), Oid(a[1].toInteger()), int(a[2].toInteger()),
                                    a[3].isNull() ? Valor() : a[3].toString().toUtf8()});
        }
        tabelas_[oid] = std::move(info);
        // Kept under the name as it was asked for, so two spellings of one table lead to the same
        // oid.
        nomes_[QString::fromUtf8(PQgetvalue(r.get(), i, 0))] = oid;
    }
}

const TabelaInfo& ConexaoNuvem::tabela(const QString& nome) {
    auto it = nomes_.find(nome);
    if (it != nomes_.end())
        return tabela(it->second);
    // Name and key in one exchange.
    const Oid oid = carregaTabela(kTabelaSql + "to_regclass($1)", nome.toUtf8(), 0);
    // Recorded only after the look-up, which may reconnect and empty the maps on its way; an
    // unknown name throws before this and is asked for again next time.
    nomes_[nome] = oid;
    return tabelas_[oid];
}

} // namespace rp
