// Many statements in flight on the cloud connection at once (libpq pipeline mode), so that a
// batch costs one round trip instead of one per statement.
//
// Writes are grouped in units, each one transaction of its own. Units commit in the order they
// were queued, and a unit that fails stops every unit after it: the cloud ends exactly as if
// the units had been sent one after the other and the first failure had ended the sending.
// Nothing is ever sent twice: a unit whose answer was lost is reported, not repeated.
#pragma once

#include "Nuvem.h"

#include <QString>

#include <vector>

namespace rp {

class Lote {
public:
    explicit Lote(ConexaoNuvem& conn) : conn_(conn) {}
    Lote(const Lote&) = delete;
    Lote& operator=(const Lote&) = delete;

    // A read whose result is kept for Resultado after Executa; returns its number.
    int Consulta(const QByteArray& sql, std::vector<Valor> params);

    // Statements between AbreUnidade and FechaUnidade run in one transaction; `rotulo` names
    // the unit in errors.
    void AbreUnidade(const QString& rotulo);
    // A write of the open unit. When this statement fails with SQLSTATE `estado`, `explicacao`
    // stands in for the server's message.
    void Comando(const QByteArray& sql, std::vector<Valor> params, const QByteArray& estado = {},
                 const QString& explicacao = {});
    void FechaUnidade();

    // Statements queued and not yet sent.
    [[nodiscard]] int Pendentes() const { return int(fila_.size()); }

    // Sends everything queued in one pipeline and reads every answer. Throws on the first
    // failure, naming its unit: ErroBanco for a refused statement, ConexaoPerdida when the
    // connection broke before the unit could have committed, ResultadoIncerto when it broke
    // after the unit's commit was sent and before its answer came.
    void Executa();

    // The rows of a query sent by an earlier Executa.
    [[nodiscard]] PGresult* Resultado(int consulta) const;

    // Totals for the whole process, for tests and benchmarks: pipelines sent, statements in them.
    struct Contagem {
        quint64 envios = 0;
        quint64 comandos = 0;
    };
    static Contagem contagem();

private:
    enum class Tipo { Consulta, Inicio, Escrita, Fim };
    struct Cmd {
        Tipo tipo = Tipo::Consulta;
        QByteArray sql;
        std::vector<Valor> params;
        int unidade = -1;
        int consulta = -1;
        QByteArray estado;
        QString explicacao;
    };

    enum class Resposta { Nenhuma, Ok, Erro, Abortada };
    // What came back from one pipeline.
    struct Leitura {
        std::vector<Resposta> resp;
        size_t enviados = 0;
        bool perdida = false;
        size_t erroEm = ~size_t(0);
        QString erroMsg;
        QByteArray erroEstado;
        QString msgPerda;
    };

    void enfileira(Cmd c);
    // Queues every statement and the sync; false when the line broke or stalled on the way.
    bool envia(const std::vector<Cmd>& fila, size_t& enviados);
    void le(const std::vector<Cmd>& fila, Leitura& l);
    // Throws what the answers say: the first refusal, or the outcome of a broken line.
    void classifica(const std::vector<Cmd>& fila, const Leitura& l);

    ConexaoNuvem& conn_;
    std::vector<Cmd> fila_;
    std::vector<QString> rotulos_;
    int aberta_ = -1;
    std::vector<ResultadoPg> consultas_;
};

} // namespace rp
