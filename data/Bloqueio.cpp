/*
 * Finds out, beside a statement that is stuck, which session blocks it. inicia() starts a detached
 * thread that opens its own connection, runs the query and leaves a sentence in a shared Estado;
 * resposta() waits a bounded time for that sentence. The thread and the probe each hold the Estado
 * by shared pointer, so either may end first.
 */
#include "Bloqueio.h"

#include "Valores.h"

#include <QStringList>

#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace rp {

// `m` guards `feito` and `texto`; `feito` tells an answer that came back empty from one that has
// not come yet.
struct SondaDeBloqueio::Estado {
    std::mutex m;
    std::condition_variable pronto;
    bool feito = false;
    QString texto;
};

namespace {

// The waiting session of the program whose statement is one of $1 (pg_stat_activity keeps a
// statement's text cut at track_activity_query_size), the table it waits on (a partition named
// by its partitioned table), and the first session that blocks it: its application and how long
// its transaction has run, where the server lets this role see them.
const char* const kSonda =
    "SELECT coalesce((SELECT c.relname::text FROM pg_locks l JOIN pg_class c ON c.oid = "
    "coalesce(pg_partition_root(l.relation), l.relation) WHERE l.pid = w.pid AND l.relation IS NOT NULL AND "
    "(NOT l.granted OR l.locktype = 'tuple') ORDER BY l.granted LIMIT 1), ''), h.application_name, "
    "floor(extract(epoch FROM now() - h.xact_start))::bigint "
    "FROM pg_stat_activity w CROSS JOIN LATERAL unnest(pg_blocking_pids(w.pid)) AS b(pid) "
    "JOIN pg_stat_activity h ON h.pid = b.pid "
    "WHERE w.datname = current_database() AND w.wait_event_type = 'Lock' AND length(w.query) > 0 "
    "AND EXISTS (SELECT 1 FROM unnest($1::text[]) AS q(t) WHERE left(q.t, length(w.query)) = w.query) "
    "ORDER BY h.xact_start NULLS LAST LIMIT 1";

// Blocks for as long as the connection and the query take, which is why it runs only on the
// probe's thread. Failures are not reported: a refused connection or a failed query gives an empty
// text, the same as no lock found.
QString pergunta(const SondaDeBloqueio::Parametros& conexao, const std::vector<QByteArray>& comandos) {
    std::vector<const char*> chaves, valores;
    for (const auto& [k, v] : conexao)
        chaves.push_back(k.constData()), valores.push_back(v.constData());
    // libpq takes no count here: it reads the keywords up to the first null pointer.
    chaves.push_back(nullptr), valores.push_back(nullptr);
    PGconn* c = PQconnectdbParams(chaves.data(), valores.data(), 0);
    QString out;
    if (PQstatus(c) == CONNECTION_OK) {
        const QByteArray lista = rp::valores::literalDeArray(QList<Valor>(comandos.begin(), comandos.end()));
        const char* params[] = {lista.constData()};
        PGresult* r = PQexecParams(c, kSonda, 1, nullptr, params, nullptr, nullptr, 0);
        // The query ends in LIMIT 1, so no row means that no waiting session matched, and `out`
        // stays empty.
        if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) {
            const QString tabela = QString::fromUtf8(PQgetvalue(r, 0, 0));
            const QString programa = QString::fromUtf8(PQgetvalue(r, 0, 1));
            QStringList quem;
            if (!programa.isEmpty())
                quem << programa;
            // Null when the server shows no transaction start for the blocker; the age is then
            // left out and "(psql, há 32 s)" becomes "(psql)".
            if (!PQgetisnull(r, 0, 2))
                quem << QStringLiteral("há %1 s").arg(QString::fromLatin1(PQgetvalue(r, 0, 2)));
            const QString deQuem =
                quem.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(quem.join(QStringLiteral(", ")));
            out = tabela.isEmpty()
                      ? QStringLiteral("o comando espera um bloqueio de outra sessão%1").arg(deQuem)
                      : QStringLiteral("a tabela %1 está bloqueada por outra sessão%2").arg(tabela, deQuem);
        }
        PQclear(r);
    }
    // Needed after a failed connection too, since libpq still allocates the connection object.
    PQfinish(c);
    return out;
}

} // namespace

void SondaDeBloqueio::inicia(Parametros conexao, std::vector<QByteArray> comandos) {
    // A new Estado for each probe: a thread left over from an earlier one still writes to its own,
    // so its late answer cannot pass for this one's.
    estado_ = std::make_shared<Estado>();
    // Captures the state and the arguments, never `this`, because the detached thread may outlive
    // the probe.
    std::thread([e = estado_, conexao = std::move(conexao), comandos = std::move(comandos)] {
        // Asked before the mutex is taken; holding it through the query would keep resposta()
        // waiting past its bound.
        QString texto = pergunta(conexao, comandos);
        const std::lock_guard<std::mutex> l(e->m);
        e->texto = std::move(texto);
        e->feito = true;
        e->pronto.notify_all();
    }).detach();
}

QString SondaDeBloqueio::resposta(int esperaMs) {
    if (!estado_)
        return {};
    std::unique_lock<std::mutex> l(estado_->m);
    // The condition covers spurious wakeups, and an answer that arrived before this call returns
    // at once.
    estado_->pronto.wait_for(l, std::chrono::milliseconds(esperaMs), [&] { return estado_->feito; });
    return estado_->feito ? estado_->texto : QString();
}

} // namespace rp
