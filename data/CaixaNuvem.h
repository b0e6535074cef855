// The store's cash entries in the cloud (loja_tabelaentsai, or its homologation twin): which of
// the shop's entries the cloud holds, and the copy of one it lacks. Values go as text, each
// checked against its column's type first, so that a refusal names the column.
#pragma once

#include "CaixaLoja.h"
#include "Loja.h"
#include "Nuvem.h"

#include <set>
#include <utility>
#include <vector>

namespace rp {

class CaixaNuvem {
public:
    // The store's table and CNPJ as the description names them for its environment.
    CaixaNuvem(ConexaoNuvem& conexao, const RegistroDaLoja& loja);

    // Reads which of the entries numbered `numeros` the cloud holds for the store, in one
    // statement; comes before the other calls.
    void leEntradas(const std::vector<qint64>& numeros);
    // Whether the cloud holds the store's entry `numero` (as read, or copied since).
    [[nodiscard]] bool tem(qint64 numero) const;
    // Writes the entry into the cloud, at once.
    void copia(const EntradaDeCaixa& entrada);

private:
    // The value as its column compares it (valorComparavel).
    [[nodiscard]] Valor comparavel(size_t coluna, const Valor& v) const;

    ConexaoNuvem& conexao_;
    QString nome_;
    QByteArray tabela_; // quoted
    Valor cnpj_;
    std::vector<TipoDeValor> tipos_;             // of each column of the copy, as the cloud declares it
    std::set<std::pair<Valor, Valor>> entradas_; // (numerolanc, cnpj) of the store's cloud entries
};

} // namespace rp
