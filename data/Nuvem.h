// The cloud side: a PostgreSQL connection over libpq, its statements, transactions and
// pipelines. Its definition is split by job: connect, statements and the catalogue in
// Nuvem.cpp, every wait on the server and its bounds in EsperaNuvem.cpp, the type map in
// TiposNuvem.cpp.
#pragma once

#include "Bloqueio.h"
#include "Config.h"
#include "Sql.h"
#include "TiposNuvem.h"

#include <libpq-fe.h>

#include <QLoggingCategory>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class QElapsedTimer;

namespace rp {

Q_DECLARE_LOGGING_CATEGORY(lcNuvem)

struct LiberaResultadoPg {
    void operator()(PGresult* r) const { PQclear(r); }
};
using ResultadoPg = std::unique_ptr<PGresult, LiberaResultadoPg>;

// A column as the catalogue declares it: its type (a domain's base type) and modifier as a
// result describes them, and its default's expression (null without one).
struct ColunaDaTabela {
    QByteArray nome;
    Oid tipo = 0;
    int modificador = -1;
    Valor padrao;
};

struct TabelaInfo {
    QByteArray nome; // quoted, schema-qualified where needed
    std::vector<QByteArray> chave;
    std::vector<ColunaDaTabela> colunas; // only where conheceTabelas was asked for them
};

// Whether a statement can change the cloud: a write whose answer is lost is never sent again.
enum class Efeito { Leitura, Escrita };

class ConexaoNuvem {
public:
    ConexaoNuvem() = default;
    ~ConexaoNuvem();
    ConexaoNuvem(const ConexaoNuvem&) = delete;
    ConexaoNuvem& operator=(const ConexaoNuvem&) = delete;

    // The password is asked for once, before the first connect, and kept while this object
    // lives; it is asked for again only after the server refused it.
    void defineParametros(const ConfigNuvem& cfg, std::function<QString()> senha);
    // Conninfo without any password, for messages.
    [[nodiscard]] QString describe() const;

    [[nodiscard]] bool conectada() const;
    // Counts the connections made: what is learnt once per connection is kept with its number.
    [[nodiscard]] quint64 Geracao() const { return geracao_; }
    void defineConectada(bool on);
    void conecta();
    void desconecta();

    // Called between the slices of every wait on the server (a few times a second at most), so
    // that the window keeps handling its events. It must not use this connection: while a wait
    // runs, Ocupada() is true and every command here refuses to start.
    std::function<void()> aoEsperar;
    [[nodiscard]] bool Ocupada() const { return ocupada_ > 0; }

    // Bounds every wait of a cycle's cloud work to `segundos` from now (the setting named in
    // messages is Cycle/Timeout); once past it, nothing more is sent. LimpaPrazo lifts it.
    void DefinePrazo(int segundos);
    void LimpaPrazo() { prazo_ = 0; }
    // What is left of that bound, in ms (0 once past it); -1 without one.
    [[nodiscard]] qint64 RestaDoPrazoMs() const;
    // The statements that open a transaction and bound it on the server for itself only (SET
    // LOCAL, which a transaction-mode pooler keeps), so that the server ends a transaction whose
    // client went slow or quiet, and releases its locks, even when nothing reaches it any more.
    [[nodiscard]] QByteArray inicioDeTransacao() const;
    // The same bounds as one statement, for a unit of a pipeline, where BEGIN goes on its own.
    [[nodiscard]] QByteArray limitesDaTransacao() const;

    // Runs one statement. A read or write is sent again after reconnecting only when the
    // connection was seen to be lost before the statement went out.
    ResultadoPg executa(const QByteArray& sql, const std::vector<Valor>& params, Efeito efeito);
    // The columns a statement returns (prepared and described in one exchange). Kept, like
    // the table info below, for as long as the connection lasts: an everyday cycle describes
    // nothing again. Valid until the next statement on this connection.
    const PGresult* describePrepared(const QByteArray& sql);
    // Runs "COPY ... FROM STDIN" and sends the rows, already in COPY's text format; returns the
    // number of rows copied. Like any write, it is never sent twice.
    qint64 copyIn(const QByteArray& sql, const QByteArray& dados);

    // `ajustes`: a statement that goes with BEGIN in its exchange (SET LOCAL's set_config calls).
    void iniciaTransacao(const QByteArray& ajustes = {});
    void confirma();
    // Sends the open transaction's last statement and its COMMIT together, so that the server
    // commits (and lets go of the rows it locked) without waiting for another word from a link
    // that may stall. A failure of either leaves the transaction rolled back; an answer lost
    // on the way is a write in doubt.
    ResultadoPg executaEConfirma(const QByteArray& sql, const std::vector<Valor>& params);
    void desfaz();
    [[nodiscard]] bool emTransacao() const { return inTx_; }

    const TabelaInfo& tabela(Oid oid);
    const TabelaInfo& tabela(const QString& nome);
    // What is known of the table on this connection, without asking; null when nothing is.
    [[nodiscard]] const TabelaInfo* tabelaConhecida(const QString& nome) const;
    // Reads the name and key of every table named that is not known yet (or, of `comColunas`,
    // known without its columns), in one exchange, so
    // that a fresh connection's cycle does not look its tables up one by one. A name the server
    // does not know is left for tabela() to refuse when a statement needs it.
    // The columns of the tables `comColunas` are read too.
    void conheceTabelas(const QStringList& nomes, const QStringList& comColunas = {});
    // Drops the kept descriptions and table info. Done on every new connection and whenever the
    // server refuses a statement, since the schema may have changed under them.
    void EsqueceCatalogo();
    // Number of statements sent since the connection was made (for tests and benchmarks).
    [[nodiscard]] quint64 statements() const { return statements_; }

    // ---- The gate a pipeline (Lote.h) goes through: statements sent without waiting for
    // each answer, then the answers read one by one, every wait bounded like any other.
    void abrePipeline();
    // Queues one statement; with `respostaJa`, asks the server to answer what it has so far.
    // False when the connection broke.
    bool enviaNoPipeline(const QByteArray& sql, const std::vector<Valor>& params, bool respostaJa);
    // Ends what was queued with a sync and sends it all. False when the connection broke.
    bool sincronizaPipeline();
    // The next answer of the pipeline (null between statements). Null with the connection
    // dropped when the server went silent or the line broke.
    ResultadoPg proximoResultado();
    // Leaves pipeline mode after a whole exchange, rolling back a unit it left open; false
    // when that failed. After a broken exchange, drops the connection.
    bool fechaPipeline(bool perdida);
    // What broke the connection, for messages.
    [[nodiscard]] QString motivoDaPerda() const;
    // The one wording of a statement the server refused with `sqlState` for `motivo`: after
    // waiting on a lock (lock or statement time-out), it first says who held it, as a probe
    // asked while it waited.
    QString recusa(const QByteArray& sqlState, const QString& motivo);
    // The one wording of every lost-connection error: "the connection to the cloud database
    // <where> was lost" followed by `depois`.
    [[nodiscard]] QString conexaoPerdida(const QString& depois) const;

private:
    // Marks the connection busy for one wait.
    class Uso {
    public:
        explicit Uso(ConexaoNuvem& c) : c_(c) { ++c_.ocupada_; }
        ~Uso() { --c_.ocupada_; }
        Uso(const Uso&) = delete;
        Uso& operator=(const Uso&) = delete;

    private:
        ConexaoNuvem& c_;
    };
    void entra(const char* oQue) const;
    // Reads the answers of the `n` statements of a pipeline exchange into `respostas`, each
    // followed by its null, then the sync; false when any of them did not come.
    bool leAteOSync(size_t n, std::vector<ResultadoPg>& respostas);
    void iniciaConexao();
    // Polls the connection started by iniciaConexao() until it is made, within `limite` ms of
    // `relogio`'s start; throws ConexaoPerdida otherwise.
    void aguardaConexao(const QElapsedTimer& relogio, qint64 limite);
    [[noreturn]] void falhaAoConectar(const QString& msg);
    void garanteConexao();
    bool envia(const QByteArray& sql, const std::vector<Valor>& params);
    // Waits until libpq holds the next whole answer (or, with `soEnvio`, until everything
    // queued went out), in slices. False when the server stayed silent for the answer time-out:
    // the statement is then cancelled on the server and the connection dropped.
    bool aguarda(const QString& espera, bool soEnvio = false);
    void esperou();
    // Why a wait must be given up now (a stop asked for, the cycle's limit, the server silent,
    // the link too slow), or an empty text to keep waiting.
    QString motivoParaDesistir(const QString& espera, qint64 silencioMs) const;
    // Refuses a new statement once a stop was asked for or the cycle's limit passed.
    void confereLimites() const;
    // Sends BEGIN with the transaction's bounds; rolls back and throws when that fails.
    void abreTransacao(const QByteArray& ajustes);
    // Counts the bytes the link moved during the wait (starting the clock at the first one
    // unless `jaRespondendo`); with `inicio`, starts counting for a new wait.
    void medeRitmo(bool inicio, bool jaRespondendo);
    // Every answer of the statement sent last: the first error, else the last one.
    ResultadoPg colhe(const QString& espera);
    [[noreturn]] void perdida(Efeito efeito, const QString& oQue);
    [[noreturn]] void falha(PGresult* r, const QByteArray& sql);
    // Reads one table's name and key into tabelas_; returns its oid.
    Oid carregaTabela(const QByteArray& sql, const Valor& arg, Oid oid);

    // How long a transaction's statement waits for a lock before the server refuses it.
    [[nodiscard]] qint64 limiteDeTravaMs() const;

    ConfigNuvem cfg_;
    std::function<QString()> fornecedorSenha_;
    // Who holds the lock the statements of this exchange wait for, asked once a wait has lasted
    // half the lock bound, on a connection made like this one.
    SondaDeBloqueio sonda_;
    SondaDeBloqueio::Parametros parametrosDaSonda_;
    std::vector<QByteArray> emEspera_; // the statements of this exchange, each once
    std::optional<QString> senha_;
    PGconn* conn_ = nullptr;
    int ocupada_ = 0;
    qint64 ultimaEspera_ = 0; // when aoEsperar last ran (ms since the epoch)
    QString perda_;           // why the connection was dropped, when it was us
    qint64 prazo_ = 0;        // when the cycle's cloud work must end (ms since the epoch), 0: none
    int prazoSegundos_ = 0;
    // The link's rate over one exchange (a statement and its answers, a pipeline, a copy):
    // waiting time once bytes began to move, and the bytes moved, sampled along it.
    struct Ritmo {
        bool medindo = false;                            // the socket tells its byte counts
        bool respondendo = false;                        // bytes moved in this wait: the clock runs
        qint64 ultimoMs = 0;                             // when it was last measured
        quint64 ultimoTotal = 0;                         // the socket's byte count then
        qint64 contadoMs = 0;                            // waiting time counted in this exchange
        quint64 movidos = 0;                             // bytes moved in this exchange
        std::deque<std::pair<qint64, quint64>> amostras; // (contadoMs, movidos)
    } ritmo_;
    bool inTx_ = false;
    quint64 geracao_ = 0;   // counts connections made
    quint64 txGeracao_ = 0; // the connection the open transaction began on
    quint64 statements_ = 0;
    std::map<Oid, TabelaInfo> tabelas_;
    std::map<QString, Oid> nomes_;
    std::map<QByteArray, ResultadoPg> descricoes_;
};

// Waits up to `prazoMs` for the cancel requests still on their way to the server, so that a
// process about to exit does not take them with it.
void esperaCancelamentos(int prazoMs);

// One cloud transaction; rolled back unless committed.
class TransacaoNuvem {
public:
    explicit TransacaoNuvem(ConexaoNuvem& c, const QByteArray& ajustes = {}) : c_(c) { c_.iniciaTransacao(ajustes); }
    ~TransacaoNuvem();
    TransacaoNuvem(const TransacaoNuvem&) = delete;
    TransacaoNuvem& operator=(const TransacaoNuvem&) = delete;
    void confirma();
    // The last statement and the commit together (ConexaoNuvem::executaEConfirma).
    ResultadoPg confirmaCom(const QByteArray& sql, const std::vector<Valor>& params);

private:
    ConexaoNuvem& c_;
    bool aberta_ = true;
};

// One cell of a result as a value: a null QByteArray for NULL.
inline Valor valorDe(const PGresult* r, int linha, int coluna) {
    return PQgetisnull(r, linha, coluna) ? Valor() : Valor(PQgetvalue(r, linha, coluna), PQgetlength(r, linha, coluna));
}

} // namespace rp
