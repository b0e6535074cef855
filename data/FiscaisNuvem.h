// The office's fiscal codes for the store's products (loja_cadprodutosfiscal, or its
// homologation twin): the rows still pending, and their marking once the shop applied them.
#pragma once

#include "Identidade.h"
#include "Loja.h"

#include <optional>
#include <vector>

namespace rp {

// One pending instruction, as read.
struct LinhaFiscal {
    QString codgrupo;
    QString codproduto;
    QString codsittrib;
    QString ncm;
    std::vector<Valor> lida; // the row as the server wrote it, to mark it received
};

class FiscaisNuvem {
public:
    // The store's table and CNPJ as the description names them for its environment.
    FiscaisNuvem(ConexaoNuvem& conexao, const RegistroDaLoja& loja);

    // The store's pending rows (recebido "N"), by codproduto and then in the table's key order
    // (by position where it has none), so that of one product's rows the latest comes last.
    std::vector<LinhaFiscal> pendentes();
    // Marks received those of `linhas` (read by pendentes()) that are still pending, through
    // the store's cnpj and the table's key, or without one their position read again in one
    // transaction. A row the office added since is not among them.
    void marcaRecebidas(const std::vector<LinhaFiscal>& linhas);

private:
    // The columns a row is read with: the named ones and the table's key.
    static QStringList colunasLidas(const IdentidadeDaTabela& id);

    ConexaoNuvem& conexao_;
    QString tabela_;
    Valor cnpj_;
    std::optional<IdentidadeDaTabela> id_;
    QStringList colunas_;
};

} // namespace rp
