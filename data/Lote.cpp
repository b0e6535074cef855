/*
 * Queues statements, sends them down one libpq pipeline and turns the answers into a single
 * outcome. Queries are queued on their own; writes go between AbreUnidade and FechaUnidade, which
 * put BEGIN and COMMIT around them. Executa takes the queue, envia sends it, le records what came
 * back, and classifica throws the first refusal or says what a broken connection means. Answers
 * are matched to statements by position alone, so the reading order must follow the sending order.
 */
#include "Lote.h"

namespace rp {

static Lote::Contagem g_contagem;

Lote::Contagem Lote::contagem() {
    return g_contagem;
}

void Lote::enfileira(Cmd c) {
    fila_.push_back(std::move(c));
}

int Lote::Consulta(const QByteArray& sql, std::vector<Valor> params) {
    // Queries carry no unit number, and classifica takes such a statement to be outside any
    // transaction, so none may sit between a BEGIN and its COMMIT.
    if (aberta_ >= 0)
        throw ErroBanco(QStringLiteral("%1: uma consulta não pode entrar na fila entre as escritas de uma unidade")
                            .arg(rotulos_[size_t(aberta_)]));
    Cmd c;
    c.tipo = Tipo::Consulta, c.sql = sql, c.params = std::move(params);
    // The number is the index of a slot reserved empty here and filled by le. Slots are not
    // cleared by Executa, so numbers keep growing and earlier results stay readable.
    c.consulta = int(consultas_.size());
    consultas_.emplace_back();
    enfileira(std::move(c));
    return int(consultas_.size()) - 1;
}

void Lote::AbreUnidade(const QString& rotulo) {
    if (aberta_ >= 0)
        throw ErroBanco(QStringLiteral("%1: a unidade anterior não foi fechada").arg(rotulo));
    rotulos_.push_back(rotulo);
    // Index of the open unit's label, -1 when none is open. Labels outlive their unit because
    // classifica names units after they are closed.
    aberta_ = int(rotulos_.size()) - 1;
    Cmd c;
    c.tipo = Tipo::Inicio, c.sql = "BEGIN";
    c.unidade = aberta_;
    enfileira(c);
    // A statement of its own, since a parameterised libpq send takes one command at a time; it
    // inherits the type and unit set above.
    c.sql = conn_.limitesDaTransacao();
    enfileira(std::move(c));
}

void Lote::Comando(const QByteArray& sql, std::vector<Valor> params, const QByteArray& estado,
                   const QString& explicacao) {
    if (aberta_ < 0)
        throw ErroBanco(QStringLiteral("uma escrita na nuvem entrou na fila fora de uma unidade"));
    Cmd c;
    c.tipo = Tipo::Escrita, c.sql = sql, c.params = std::move(params);
    c.unidade = aberta_;
    c.estado = estado;
    c.explicacao = explicacao;
    enfileira(std::move(c));
}

void Lote::FechaUnidade() {
    if (aberta_ < 0)
        throw ErroBanco(QStringLiteral("não há unidade de escritas na nuvem aberta"));
    Cmd c;
    c.tipo = Tipo::Fim, c.sql = "COMMIT";
    c.unidade = aberta_;
    enfileira(std::move(c));
    aberta_ = -1;
}

PGresult* Lote::Resultado(int consulta) const {
    // An empty slot means the query was not sent yet or did not succeed.
    if (consulta < 0 || consulta >= int(consultas_.size()) || !consultas_[size_t(consulta)])
        throw ErroBanco(QStringLiteral("a consulta %1 na nuvem não tem resultado").arg(consulta));
    return consultas_[size_t(consulta)].get();
}

void Lote::Executa() {
    if (aberta_ >= 0)
        throw ErroBanco(QStringLiteral("%1: a unidade não foi fechada").arg(rotulos_[size_t(aberta_)]));
    if (fila_.empty())
        return;
    std::vector<Cmd> fila;
    // Emptied before anything is sent, so that after an exception a later Executa cannot send
    // these statements again.
    fila.swap(fila_);
    conn_.abrePipeline();
    ++g_contagem.envios;
    Leitura l;
    l.resp.assign(fila.size(), Resposta::Nenhuma);
    const bool enviouTudo = envia(fila, l.enviados);
    g_contagem.comandos += l.enviados;
    le(fila, l);
    // Answers are read even after an incomplete send, so that the units already committed are
    // known; only then does the send's failure count.
    l.perdida = l.perdida || !enviouTudo;
    if (!conn_.fechaPipeline(l.perdida))
        l.perdida = true;
    if (l.perdida && l.msgPerda.isEmpty())
        l.msgPerda = conn_.motivoDaPerda();
    classifica(fila, l);
}

bool Lote::envia(const std::vector<Cmd>& fila, size_t& enviados) {
    enviados = 0;
    for (const Cmd& c : fila) {
        // The server answers each unit as soon as it has committed: a connection that breaks
        // later leaves no doubt about the units before it.
        if (!conn_.enviaNoPipeline(c.sql, c.params, c.tipo == Tipo::Fim))
            return false;
        ++enviados;
    }
    // Whatever the server answers meanwhile is read into memory, so that neither side can
    // stall waiting for the other to read.
    return conn_.sincronizaPipeline();
}

void Lote::le(const std::vector<Cmd>& fila, Leitura& l) {
    // Each statement's answer comes in order, followed by a null result; then the sync.
    for (size_t i = 0; i < l.enviados; ++i) {
        ResultadoPg r = conn_.proximoResultado();
        if (!r) {
            l.perdida = true;
            break;
        }
        const auto st = PQresultStatus(r.get());
        const char* estado = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
        // A refusal by the server carries an SQLSTATE; its absence is what tells libpq's own error
        // apart.
        if (st == PGRES_FATAL_ERROR && !estado) {
            // libpq's own report: the connection broke and the server's answer never came.
            l.msgPerda = QString::fromUtf8(PQresultErrorMessage(r.get())).trimmed();
            l.perdida = true;
            break;
        }
        if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
            l.resp[i] = Resposta::Ok;
            if (fila[i].tipo == Tipo::Consulta)
                consultas_[size_t(fila[i].consulta)] = std::move(r);
        } else if (st == PGRES_PIPELINE_ABORTED) {
            // After an error the server skips everything up to the next sync, and the only sync is
            // at the end, so the later units are aborted too.
            l.resp[i] = Resposta::Abortada;
        } else {
            l.resp[i] = Resposta::Erro;
            // erroEm starts at the largest size_t, so this holds only until the first error is
            // recorded.
            if (l.erroEm >= fila.size()) {
                l.erroEm = i;
                l.erroMsg = QString::fromUtf8(PQresultErrorMessage(r.get())).trimmed();
                l.erroEstado = estado ? QByteArray(estado) : QByteArray();
            }
        }
        // Reads up to the null that closes this statement's answer; the bound of four keeps an
        // unexpected stream of results from looping here.
        for (int guarda = 0; guarda < 4 && conn_.proximoResultado(); ++guarda) {
        }
        if (!conn_.conectada()) {
            l.perdida = true;
            break;
        }
    }
    if (!l.perdida && l.enviados == fila.size()) {
        ResultadoPg s = conn_.proximoResultado();
        if (!s || PQresultStatus(s.get()) != PGRES_PIPELINE_SYNC)
            l.perdida = true;
    }
}

void Lote::classifica(const std::vector<Cmd>& fila, const Leitura& l) {
    const size_t n = fila.size();
    auto prefixo = [&](const Cmd& c) {
        return c.unidade >= 0 ? rotulos_[size_t(c.unidade)] + QStringLiteral(": ") : QString();
    };
    if (l.erroEm < n) {
        const Cmd& c = fila[l.erroEm];
        QString msg;
        if (!c.explicacao.isEmpty() && l.erroEstado == c.estado)
            msg = c.explicacao;
        else
            msg = QStringLiteral("%1 (comando: %2)").arg(l.erroMsg, QString::fromUtf8(c.sql).simplified());
        if (l.perdida) // the server ended the session with this answer
            throw ConexaoPerdida(prefixo(c) + conn_.conexaoPerdida(QStringLiteral("; nada disto foi gravado: ") + msg));
        throw ErroBanco(prefixo(c) + conn_.recusa(l.erroEstado, msg), l.erroEstado);
    }
    if (!l.perdida)
        return;
    // k is the first statement without an answer. For one unit of four statements (0 to 3) with
    // three answers read, k and fim are both 3: if all four were sent, the COMMIT at 3 is in
    // doubt; if only three were, it never left and nothing was written.
    size_t k = 0;
    while (k < n && l.resp[k] != Resposta::Nenhuma)
        ++k;
    if (k == n)
        return; // only the final sync went unanswered: every statement's outcome is known
    const Cmd& c = fila[k];
    if (c.unidade < 0)
        throw ConexaoPerdida(conn_.conexaoPerdida(QStringLiteral(": ") + l.msgPerda));
    size_t fim = k;
    while (fim < n && !(fila[fim].tipo == Tipo::Fim && fila[fim].unidade == c.unidade))
        ++fim;
    if (fim < l.enviados)
        throw ResultadoIncerto(prefixo(c) +
                               conn_.conexaoPerdida(QStringLiteral(" antes da resposta; as escritas podem ter "
                                                                   "sido confirmadas ou não, e não foram "
                                                                   "reenviadas: ") +
                                                    l.msgPerda));
    throw ConexaoPerdida(prefixo(c) + conn_.conexaoPerdida(QStringLiteral(" antes de estas escritas serem confirmadas; "
                                                                          "nada delas foi gravado: ") +
                                                           l.msgPerda));
}

} // namespace rp
