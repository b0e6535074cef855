// The office's view of its chain of shops: the last control record of every store, the store's
// name in the customer register, and the opt-in status table reposicao_estado, which the
// office creates from schema/reposicao-estado.sql and the agent writes only where it exists.
// Reads only the control table's named columns, through its (cnpj, data, hora) index.
#pragma once

#include "Valores.h"

#include <QString>
#include <QStringList>

#include <map>
#include <optional>
#include <vector>

namespace rp {

class ConexaoNuvem;

// The table of our own; nothing of the office's changes for it.
inline const QString kTabelaDeEstado = QStringLiteral("reposicao_estado");
// The index the office's control table needs for --lojas to stay fast.
inline const char* const kIndiceDoControle =
    "CREATE INDEX CONCURRENTLY loja_ctrlatualizacao_cnpj_data_hora ON loja_ctrlatualizacao (cnpj, data, hora);";

struct UltimoControle {
    QString cnpj;
    Valor data, hora; // as the server writes them; null when the store has no dated row
};

// One store and environment in reposicao_estado; texts as the server writes them.
struct EstadoDaLoja {
    QString cnpj, ambiente; // "producao" | "homologacao"
    Valor inicio, fim;
    QString resultado; // as the history stores it: concluido, falhou, ...
    qint64 retidas = 0;
    QString arquivo;
    qint64 bytes = -1;
    Valor arquivoNoHost;
    QString versao;
};

class RedeNuvem {
public:
    explicit RedeNuvem(ConexaoNuvem& c) : c_(c) {}

    // Every store of the control table with its newest dated record: one index probe per store
    // to find the next CNPJ, one to read its newest row, never the table's rows themselves.
    std::vector<UltimoControle> ultimosControles();
    // Whether the control table has a valid index whose first columns are cnpj, data, hora.
    bool temIndiceDoControle();
    // The names the customer register gives these CNPJs, where it has a name column (nome).
    std::map<QString, QString> nomes(const QStringList& cnpjs);

    [[nodiscard]] bool temEstado();
    // Whether this login may write its row there as the cycle does (INSERT … ON CONFLICT DO
    // UPDATE: insert, update, and read of the key).
    [[nodiscard]] bool podeGravarEstado();
    std::vector<EstadoDaLoja> estados();

private:
    ConexaoNuvem& c_;
};

} // namespace rp
