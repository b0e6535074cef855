#include "Lote.h"

#include <cerrno>

#include <poll.h>

namespace rp {

static TLote::Contagem g_contagem;

TLote::Contagem TLote::contagem() {
    return g_contagem;
}

void TLote::enfileira(Cmd c) {
    fila_.push_back(std::move(c));
}

int TLote::Consulta(const QByteArray& sql, std::vector<Valor> params) {
    if (aberta_ >= 0)
        throw DbError(
            QStringLiteral("%1: a query cannot be queued among the writes of a unit").arg(rotulos_[size_t(aberta_)]));
    Cmd c;
    c.tipo = Tipo::Consulta, c.sql = sql, c.params = std::move(params);
    c.consulta = int(consultas_.size());
    consultas_.emplace_back();
    enfileira(std::move(c));
    return int(consultas_.size()) - 1;
}

void TLote::AbreUnidade(const QString& rotulo) {
    if (aberta_ >= 0)
        throw DbError(QStringLiteral("%1: the unit before it was not closed").arg(rotulo));
    rotulos_.push_back(rotulo);
    aberta_ = int(rotulos_.size()) - 1;
    Cmd c;
    c.tipo = Tipo::Inicio, c.sql = "BEGIN";
    c.unidade = aberta_;
    enfileira(std::move(c));
}

void TLote::Comando(const QByteArray& sql, std::vector<Valor> params, const QByteArray& estado,
                    const QString& explicacao) {
    if (aberta_ < 0)
        throw DbError(QStringLiteral("a cloud write was queued outside a unit"));
    Cmd c;
    c.tipo = Tipo::Escrita, c.sql = sql, c.params = std::move(params);
    c.unidade = aberta_;
    c.estado = estado;
    c.explicacao = explicacao;
    enfileira(std::move(c));
}

void TLote::FechaUnidade() {
    if (aberta_ < 0)
        throw DbError(QStringLiteral("no unit of cloud writes is open"));
    Cmd c;
    c.tipo = Tipo::Fim, c.sql = "COMMIT";
    c.unidade = aberta_;
    enfileira(std::move(c));
    aberta_ = -1;
}

PGresult* TLote::Resultado(int consulta) const {
    if (consulta < 0 || consulta >= int(consultas_.size()) || !consultas_[size_t(consulta)])
        throw DbError(QStringLiteral("cloud query %1 has no result").arg(consulta));
    return consultas_[size_t(consulta)].get();
}

void TLote::Executa() {
    if (aberta_ >= 0)
        throw DbError(QStringLiteral("%1: the unit was not closed").arg(rotulos_[size_t(aberta_)]));
    if (fila_.empty())
        return;
    std::vector<Cmd> fila;
    fila.swap(fila_);
    if (conn_.InTransaction())
        throw DbError(QStringLiteral("cloud statements cannot be sent together inside an open transaction"));
    conn_.garanteConexao();
    PGconn* pc = conn_.conn_;
    if (!PQenterPipelineMode(pc))
        throw DbError(QStringLiteral("cloud database %1: cannot send statements together: %2")
                          .arg(conn_.describe(), QString::fromUtf8(PQerrorMessage(pc)).trimmed()));
    ++g_contagem.envios;

    const size_t n = fila.size();
    enum class Resposta { Nenhuma, Ok, Erro, Abortada };
    std::vector<Resposta> resp(n, Resposta::Nenhuma);
    size_t erroEm = n;
    QString erroMsg;
    QByteArray erroEstado;
    QString msgPerda;
    size_t enviados = 0;
    bool falhaEnvio = false;

    // Sending never blocks: whatever the server answers meanwhile is read into memory, so that
    // neither side can stall waiting for the other to read.
    PQsetnonblocking(pc, 1);
    for (const Cmd& c : fila) {
        std::vector<const char*> vals;
        vals.reserve(c.params.size());
        for (const auto& p : c.params)
            vals.push_back(p.isNull() ? nullptr : p.constData());
        if (!PQsendQueryParams(pc, c.sql.constData(), int(vals.size()), nullptr, vals.data(), nullptr, nullptr, 0)) {
            falhaEnvio = true;
            break;
        }
        ++enviados;
        // The server answers each unit as soon as it has committed: a connection that breaks
        // later leaves no doubt about the units before it.
        if (c.tipo == Tipo::Fim && !PQsendFlushRequest(pc)) {
            falhaEnvio = true;
            break;
        }
    }
    if (!falhaEnvio && !PQpipelineSync(pc))
        falhaEnvio = true;
    while (!falhaEnvio) {
        const int f = PQflush(pc);
        if (f == 0)
            break;
        if (f < 0) {
            falhaEnvio = true;
            break;
        }
        pollfd p{PQsocket(pc), POLLIN | POLLOUT, 0};
        if (::poll(&p, 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            falhaEnvio = true;
            break;
        }
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) && !PQconsumeInput(pc)) {
            falhaEnvio = true;
            break;
        }
    }
    PQsetnonblocking(pc, 0);
    if (falhaEnvio)
        msgPerda = QString::fromUtf8(PQerrorMessage(pc)).trimmed();
    g_contagem.comandos += enviados;
    conn_.statements_ += enviados;

    // Each statement's answer comes in order, followed by a null result; then the sync.
    bool perdida = falhaEnvio;
    for (size_t i = 0; i < enviados; ++i) {
        PgResult r(PQgetResult(pc));
        if (!r) {
            perdida = true;
            break;
        }
        const auto st = PQresultStatus(r.get());
        const char* estado = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
        if (st == PGRES_FATAL_ERROR && !estado) {
            // libpq's own report: the connection broke and the server's answer never came.
            msgPerda = QString::fromUtf8(PQresultErrorMessage(r.get())).trimmed();
            perdida = true;
            break;
        }
        if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
            resp[i] = Resposta::Ok;
            if (fila[i].tipo == Tipo::Consulta)
                consultas_[size_t(fila[i].consulta)] = std::move(r);
        } else if (st == PGRES_PIPELINE_ABORTED) {
            resp[i] = Resposta::Abortada;
        } else {
            resp[i] = Resposta::Erro;
            if (erroEm == n) {
                erroEm = i;
                erroMsg = QString::fromUtf8(PQresultErrorMessage(r.get())).trimmed();
                erroEstado = estado ? QByteArray(estado) : QByteArray();
            }
        }
        for (int guarda = 0; guarda < 4; ++guarda) {
            PGresult* fim = PQgetResult(pc);
            if (!fim)
                break;
            PQclear(fim);
        }
        if (PQstatus(pc) != CONNECTION_OK) {
            perdida = true;
            break;
        }
    }
    if (!perdida) {
        PgResult s(PQgetResult(pc));
        if (!s || PQresultStatus(s.get()) != PGRES_PIPELINE_SYNC || !PQexitPipelineMode(pc))
            perdida = true;
    }
    if (perdida) {
        if (msgPerda.isEmpty())
            msgPerda = QString::fromUtf8(PQerrorMessage(pc)).trimmed();
        conn_.Disconnect();
    } else {
        // A failed unit leaves its transaction open and aborted.
        const auto ts = PQtransactionStatus(pc);
        if (ts == PQTRANS_INERROR || ts == PQTRANS_INTRANS) {
            PgResult rb(PQexec(pc, "ROLLBACK"));
            ++conn_.statements_;
        }
    }

    auto prefixo = [&](const Cmd& c) {
        return c.unidade >= 0 ? rotulos_[size_t(c.unidade)] + QStringLiteral(": ") : QString();
    };
    if (erroEm < n) {
        const Cmd& c = fila[erroEm];
        QString msg;
        if (!c.explicacao.isEmpty() && erroEstado == c.estado)
            msg = c.explicacao;
        else
            msg = QStringLiteral("%1 (statement: %2)").arg(erroMsg, QString::fromUtf8(c.sql).simplified());
        if (perdida) // the server ended the session with this answer
            throw ConnectionLost(prefixo(c) + QStringLiteral("the connection to the cloud database %1 was lost; "
                                                             "nothing of this was written: %2")
                                                  .arg(conn_.describe(), msg));
        throw DbError(prefixo(c) + QStringLiteral("cloud database: ") + msg, erroEstado);
    }
    if (!perdida)
        return;
    size_t k = 0;
    while (k < n && resp[k] != Resposta::Nenhuma)
        ++k;
    if (k == n)
        return; // only the final sync went unanswered: every statement's outcome is known
    const Cmd& c = fila[k];
    if (c.unidade < 0)
        throw ConnectionLost(
            QStringLiteral("the connection to the cloud database %1 was lost: %2").arg(conn_.describe(), msgPerda));
    size_t fim = k;
    while (fim < n && !(fila[fim].tipo == Tipo::Fim && fila[fim].unidade == c.unidade))
        ++fim;
    if (fim < enviados)
        throw OutcomeUnknown(prefixo(c) + QStringLiteral("the connection to the cloud database %1 was lost before "
                                                         "the answer came; the writes may or may not have been "
                                                         "committed, and were not sent again: %2")
                                              .arg(conn_.describe(), msgPerda));
    throw ConnectionLost(prefixo(c) + QStringLiteral("the connection to the cloud database %1 was lost before "
                                                     "these writes were committed; nothing of them was written: %2")
                                          .arg(conn_.describe(), msgPerda));
}

} // namespace rp
