// The cloud's sale tables (loja_vendas, loja_vendasitens, loja_vendaspagto, loja_vendasdigenc,
// or their "_tmp" twins for a homologation store), reached through one batch: lookups of which
// sales the cloud holds, and the writes of a sale or of one kind of its details, all sent in one
// round trip.
//
// Whatever is written for one sale (or one kind of its details) is one cloud transaction: the
// cloud holds all of it or none of it. Each unit commits on its own, in the order queued, and a
// unit that fails stops the units after it.
#pragma once

#include "Loja.h"
#include "Lote.h"
#include "Sql.h"
#include "VendasLoja.h"

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace rp {

class VendasNuvem;

// The writes of one sale, or of one kind of its details, built whole before any of it is
// queued, so that a value the cloud cannot take leaves nothing of the sale behind. Every value
// is converted for its cloud column here; an error names the unit and the column.
class EscritaDeVenda {
public:
    // A new header, with the sale's cnpj and number; `situacao` is left out when it has none.
    void insereCabecalho(const VendaLocal& venda, const std::optional<QString>& situacao);
    // Rewrites the first header row of the sale (in the table's key order, or as read); should
    // it be gone by then, the unit fails and nothing of it is written.
    void reescreveCabecalho(const VendaLocal& venda, const std::optional<QString>& situacao);
    // Deletes every item, payment and order-detail row of the sale.
    void apagaDetalhes(const VendaLocal& venda);
    // Deletes the sale's payment rows only.
    void apagaPagamentos(const VendaLocal& venda);
    // With `seAusente`, the item is left out where the cloud holds one equal to it on cnpj,
    // sale, item number, group and product (a null value matches nothing).
    void insereItem(const ItemLocal& item, bool seAusente);
    void inserePagamento(const PagamentoLocal& pagamento);
    // The sale's one order-detail row: its first cloud row (in key order, or as read) is
    // rewritten, or one is added.
    void gravaEncomenda(const EncomendaLocal& encomenda);

    [[nodiscard]] bool vazia() const { return comandos_.empty(); }
    // Into the batch, as one transaction.
    void enfileira();

private:
    friend class VendasNuvem;
    EscritaDeVenda(VendasNuvem& nuvem, QString rotulo) : nuvem_(nuvem), rotulo_(std::move(rotulo)) {}

    // A local text converted for its cloud column, or an error that names the unit.
    // The column is the listed one of that name in the table of `parte`.
    sql::Coluna coluna(ParteDaVenda parte, QStringView nome, const QString& texto);
    void apaga(ParteDaVenda parte, const VendaLocal& venda);
    std::vector<sql::Coluna> colunasDoCabecalho(const VendaLocal& v, const std::optional<QString>& situacao,
                                                bool comChave);
    void comando(QByteArray sql, std::vector<Valor> params, QByteArray estado = {}, QString explicacao = {});

    struct Comando {
        QByteArray sql;
        std::vector<Valor> params;
        QByteArray estado;
        QString explicacao;
    };
    VendasNuvem& nuvem_;
    QString rotulo_;
    std::vector<Comando> comandos_;
};

class VendasNuvem {
public:
    VendasNuvem(ConexaoNuvem& conexao, const RegistroDaLoja& loja);

    // Queues the column description of the four sale tables (no row is read).
    void pedeTipos();
    // Queues a lookup of which of these sales have a row of `parte` in the cloud; after
    // executa(), their numbers are in `achadas`, which must outlive it.
    void procuraVendas(ParteDaVenda parte, const std::vector<qint64>& numeros, std::set<qint64>& achadas);
    // Sends everything queued; then the lookups' answers are in place.
    void executa();
    // Statements queued and not yet sent.
    [[nodiscard]] int pendentes() const { return lote_.Pendentes(); }

    // The writes of one unit; `rotulo` names it in errors.
    [[nodiscard]] EscritaDeVenda escrita(QString rotulo) { return {*this, std::move(rotulo)}; }

    // What the store's cloud product table's qtdeatual column holds (described once per connection).
    [[nodiscard]] TipoDeValor tipoDaQuantidade();

private:
    friend class EscritaDeVenda;
    [[nodiscard]] QString tabela(ParteDaVenda parte) const;
    // The store's CNPJ in the form the table of `parte` takes.
    [[nodiscard]] QString cnpj(ParteDaVenda parte) const;
    // The listed column of that name of the table of `parte`.
    [[nodiscard]] static QByteArray coluna(ParteDaVenda parte, QStringView nome);
    // The kind of a cloud column, from the description asked for with pedeTipos.
    [[nodiscard]] TipoDeValor tipo(const QString& tabela, const QByteArray& coluna) const;

    ConexaoNuvem& conexao_;
    const RegistroDaLoja& loja_;
    Lote lote_;
    std::map<QString, std::map<QByteArray, TipoDeValor>> tipos_; // by cloud table name, lower-case column
    std::vector<std::pair<int, std::function<void(PGresult*)>>> leituras_;
};

} // namespace rp
