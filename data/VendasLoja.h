// The shop's sale tables as the sending reads them: the sales to send or to check, their detail
// rows, the products they sold, and the flag that says a sale went to the cloud. Values are
// handed over as the tables hold them, as text; the cloud side converts them for its columns.
#pragma once

#include "Local.h"

#include <QDate>
#include <QString>

#include <map>
#include <utility>
#include <vector>

namespace rp {

// The parts of a sale, each a table on either side.
enum class ParteDaVenda { Cabecalho, Itens, Pagamentos, Encomendas };

// A row of Vendas.
struct VendaLocal {
    qint64 numero = 0;   // NumeroVenda as a number, to find the sale by
    QString numeroTexto; // NumeroVenda as the table holds it, for texts and the cloud
    QString dataEmissao;
    QString horaSaida;
    QString totalGeral;
    QString vendedor;
    QString totalDesc;
    QString vendaCancelada;
    QString situacao;
    QString motivo;
    QString qtdeItens;
};

// A row of VendasItens.
struct ItemLocal {
    QString numeroVenda;
    QString numeroLanc;
    QString codGrupo;
    QString codProduto;
    QString descricao;
    QString unidade;
    QString quantidade;
    QString valorUnitItem;
    QString valorTotalItem;
};

// A row of VendasPagto.
struct PagamentoLocal {
    QString numeroVenda;
    QString formaPagto;
    QString parcelas;
    QString codOperadora;
    QString parcelasCartao;
    QString qtdeDiasCredito;
    QString numeroCv;
};

// A row of VendasDigEnc.
struct EncomendaLocal {
    QString numeroVenda;
    QString detalhesEnc;
};

// A product's current stock, from CadProdutos.
struct EstoqueLocal {
    QString codGrupo;
    QString codProduto;
    QString qtdeAtual;
};

class VendasLoja {
public:
    explicit VendasLoja(ConexaoLocal& conexao) : conexao_(conexao) {}

    // Sales still to send (Transmitido "N") whose Situacao is none of CP, OCP, TFT, by number.
    std::vector<VendaLocal> naoTransmitidas();
    // Sales issued on `dia`, by number.
    std::vector<VendaLocal> doDia(const QDate& dia);

    // A sale's detail rows: items by NumeroLanc, payments and order details as the table holds them.
    std::vector<ItemLocal> itens(qint64 venda);
    std::vector<PagamentoLocal> pagamentos(qint64 venda);
    std::vector<EncomendaLocal> encomendas(qint64 venda);
    // The products (CodGrupo, CodProduto) of a sale's items, by NumeroLanc.
    std::vector<std::pair<QString, QString>> produtosVendidos(qint64 venda);
    // How many rows of one kind of detail (not the header) each sale numbered from `de` to `ate` has.
    std::map<qint64, int> linhasPorVenda(ParteDaVenda parte, qint64 de, qint64 ate);

    // The stock of each product as the product table holds it now, read in a few statements (a
    // few hundred keys each), in the order asked; a product the table does not hold is left out.
    std::vector<EstoqueLocal> estoques(const std::vector<std::pair<QString, QString>>& chaves);

    // Marks these sales as sent, each only while it still reads "N", in one transaction.
    void marcaTransmitidas(const std::vector<qint64>& numeros);

private:
    ConexaoLocal& conexao_;
};

} // namespace rp
