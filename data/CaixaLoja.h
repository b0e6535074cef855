// The shop's cash entries (TabelaEntSai) as the upload reads and marks them. Values are handed
// over as the table holds them, as text; the cloud side converts them for its columns.
#pragma once

#include "Local.h"

#include <QString>

#include <vector>

namespace rp {

// A row of TabelaEntSai.
struct EntradaDeCaixa {
    qint64 numero = 0;   // NumeroLanc as a number, to find and mark the entry by
    QString numeroTexto; // NumeroLanc as the table holds it, for texts and the cloud
    QString data;
    QString descricao;
    QString valor;
    QString sinal;
};

class CaixaLoja {
public:
    explicit CaixaLoja(ConexaoLocal& conexao) : conexao_(conexao) {}

    // The entries not yet sent (enviado "N"), in the order the table gives them; an entry whose
    // NumeroLanc is not a whole number is refused, naming the value.
    std::vector<EntradaDeCaixa> naoEnviadas();
    // Marks sent, all or none, the entries numbered `numeros` that still read "N".
    void marcaEnviadas(const std::vector<qint64>& numeros);

private:
    ConexaoLocal& conexao_;
};

} // namespace rp
