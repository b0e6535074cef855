/*
 * Reads sales, their detail rows and product stock from the shop's local tables into structs of
 * text, and flags sales as sent. Rows are read by position, so each SELECT must list its columns
 * in the order in which the struct's fields are filled. The detail readers share one helper that
 * binds the sale number; the stock lookup takes a list of keys and works in blocks. The connection
 * is held by reference and must outlive the object.
 */
#include "VendasLoja.h"

#include <algorithm>

namespace rp {

namespace {

const QString kVendas = QStringLiteral("Vendas");
const QString kItens = QStringLiteral("VendasItens");
const QString kPagamentos = QStringLiteral("VendasPagto");
const QString kEncomendas = QStringLiteral("VendasDigEnc");
const QString kProdutos = QStringLiteral("CadProdutos");

QByteArray de(const QString& tabela) {
    return " FROM " + valores::identificador(tabela);
}

// leVendas reads these columns by index, 0 for NumeroVenda up to 9 for qtdeitens, so a change of
// order here needs the same change there and in VendaLocal.
QByteArray camposDaVenda() {
    return colunasDaLoja(kVendas, {u"NumeroVenda", u"DataEmissao", u"HoraSaida", u"TotalGeral", u"Vendedor",
                                   u"TotalDesc", u"VendaCancelada", u"Situacao", u"Motivo", u"qtdeitens"});
}

std::vector<VendaLocal> leVendas(sqlite::Comando& q) {
    std::vector<VendaLocal> out;
    while (q.proxima()) {
        const auto t = [&](int c) { return textoDaLoja(q, c); };
        // Column 0 is read twice, as the number to search by and as the text the table holds; the
        // other columns then follow the order of the fields.
        out.push_back({inteiroDaLoja(q, 0, kVendas), t(0), t(1), t(2), t(3), t(4), t(5), t(6), t(7), t(8), t(9)});
    }
    return out;
}

// One sale's rows of a detail table, `campos` of each, in `ordem` when there is one.
sqlite::Comando detalhe(ConexaoLocal& c, const QString& tabela, const QByteArray& campos, qint64 venda,
                        const QByteArray& ordem = {}) {
    // The command is returned before its first step, so the caller's loop starts at the first row.
    // With an empty `ordem` no ORDER BY is written and the order is left to the database.
    sqlite::Comando q(c.banco(tabela), "SELECT " + campos + de(tabela) + " WHERE " +
                                           colunaDaLoja(tabela, u"NumeroVenda") + " = $1" +
                                           (ordem.isEmpty() ? QByteArray() : " ORDER BY " + ordem));
    q.inteiro(1, venda);
    return q;
}

} // namespace

std::vector<VendaLocal> VendasLoja::naoTransmitidas() {
    sqlite::Comando q(conexao_.banco(kVendas),
                      "SELECT " + camposDaVenda() + de(kVendas) + " WHERE " + colunaDaLoja(kVendas, u"Transmitido") +
                          " = $1 AND " + colunaDaLoja(kVendas, u"Situacao") + " <> $2 AND " +
                          colunaDaLoja(kVendas, u"Situacao") + " <> $3 AND " + colunaDaLoja(kVendas, u"Situacao") +
                          " <> $4 ORDER BY " + colunaDaLoja(kVendas, u"NumeroVenda"));
    // The three exclusions are joined by AND, so a single matching state is enough to leave a sale
    // out.
    q.texto(1, kMarcaPendente).texto(2, Valor("CP")).texto(3, Valor("OCP")).texto(4, Valor("TFT"));
    return leVendas(q);
}

std::vector<VendaLocal> VendasLoja::doDia(const QDate& dia) {
    sqlite::Comando q(conexao_.banco(kVendas), "SELECT " + camposDaVenda() + de(kVendas) + " WHERE " +
                                                   colunaDaLoja(kVendas, u"DataEmissao") + " = $1 ORDER BY " +
                                                   colunaDaLoja(kVendas, u"NumeroVenda"));
    // deDataHora writes midnight as a bare date, so the column is compared for equality with a
    // text such as "2024-05-01".
    q.texto(1, valores::deDataHora(QDateTime(dia, QTime(0, 0))));
    return leVendas(q);
}

std::vector<ItemLocal> VendasLoja::itens(qint64 venda) {
    sqlite::Comando q =
        detalhe(conexao_, kItens,
                colunasDaLoja(kItens, {u"NumeroVenda", u"NumeroLanc", u"CodGrupo", u"CodProduto", u"Descricao",
                                       u"Unidade", u"Quantidade", u"ValorUnitItem", u"ValorTotalItem"}),
                venda, colunaDaLoja(kItens, u"NumeroLanc"));
    std::vector<ItemLocal> out;
    while (q.proxima()) {
        const auto t = [&](int c) { return textoDaLoja(q, c); };
        // Positions follow the column list above, which is also the field order of ItemLocal.
        out.push_back({t(0), t(1), t(2), t(3), t(4), t(5), t(6), t(7), t(8)});
    }
    return out;
}

std::vector<PagamentoLocal> VendasLoja::pagamentos(qint64 venda) {
    sqlite::Comando q = detalhe(conexao_, kPagamentos,
                                colunasDaLoja(kPagamentos, {u"NumeroVenda", u"FormaPagto", u"Parcelas", u"CodOperadora",
                                                            u"ParcelasCartao", u"QtdeDiasCredito", u"NumeroCV"}),
                                venda);
    std::vector<PagamentoLocal> out;
    while (q.proxima()) {
        const auto t = [&](int c) { return textoDaLoja(q, c); };
        out.push_back({t(0), t(1), t(2), t(3), t(4), t(5), t(6)});
    }
    return out;
}

std::vector<EncomendaLocal> VendasLoja::encomendas(qint64 venda) {
    sqlite::Comando q =
        detalhe(conexao_, kEncomendas, colunasDaLoja(kEncomendas, {u"NumeroVenda", u"DetalhesEnc"}), venda);
    std::vector<EncomendaLocal> out;
    while (q.proxima())
        out.push_back({textoDaLoja(q, 0), textoDaLoja(q, 1)});
    return out;
}

// A product sold on two lines of the sale appears twice; nothing is merged here.
std::vector<std::pair<QString, QString>> VendasLoja::produtosVendidos(qint64 venda) {
    sqlite::Comando q = detalhe(conexao_, kItens, colunasDaLoja(kItens, {u"CodGrupo", u"CodProduto"}), venda,
                                colunaDaLoja(kItens, u"NumeroLanc"));
    std::vector<std::pair<QString, QString>> out;
    while (q.proxima())
        out.emplace_back(textoDaLoja(q, 0), textoDaLoja(q, 1));
    return out;
}

// The parameter is `de_` because a plain `de` would hide the helper de() that the statement below
// calls. Both ends of the range count, and a sale without rows has no entry in the map, so callers
// must read absence as zero.
std::map<qint64, int> VendasLoja::linhasPorVenda(ParteDaVenda parte, qint64 de_, qint64 ate) {
    QString tabela;
    switch (parte) {
    case ParteDaVenda::Itens:
        tabela = kItens;
        break;
    case ParteDaVenda::Pagamentos:
        tabela = kPagamentos;
        break;
    case ParteDaVenda::Encomendas:
        tabela = kEncomendas;
        break;
    case ParteDaVenda::Cabecalho:
        // Thrown before any SQL is built, as `tabela` would still be empty.
        throw ErroBanco(QStringLiteral("o cabeçalho da venda não é uma tabela de detalhes"));
    }
    const QByteArray numero = colunaDaLoja(tabela, u"NumeroVenda");
    sqlite::Comando q(conexao_.banco(tabela), "SELECT " + numero + ", count(*)" + de(tabela) + " WHERE " + numero +
                                                  " >= $1 AND " + numero + " <= $2 GROUP BY " + numero);
    q.inteiro(1, de_).inteiro(2, ate);
    std::map<qint64, int> out;
    while (q.proxima())
        out[inteiroDaLoja(q, 0, tabela)] = int(q.inteiro(1));
    return out;
}

std::vector<EstoqueLocal> VendasLoja::estoques(const std::vector<std::pair<QString, QString>>& chaves) {
    std::map<std::pair<QString, QString>, EstoqueLocal> achados;
    // Blocks bound the number of parameters per statement, two for each key. If kChavesPorComando
    // were 500, 1200 keys would go as 500, 500 and 200.
    for (size_t i = 0; i < chaves.size(); i += kChavesPorComando) {
        const size_t n = std::min(kChavesPorComando, chaves.size() - i);
        sqlite::Comando q(conexao_.banco(kProdutos),
                          "SELECT " + colunasDaLoja(kProdutos, {u"CodGrupo", u"CodProduto", u"QtdeAtual"}) +
                              de(kProdutos) + " WHERE " + chaveNaLista(kProdutos, n, 1));
        for (size_t k = 0; k < n; ++k) {
            // Parameters count from 1, matching the start given to chaveNaLista: key 0 takes $1
            // and $2, key 1 takes $3 and $4.
            ligaCodigo(q, int(2 * k + 1), chaves[i + k].first);
            ligaCodigo(q, int(2 * k + 2), chaves[i + k].second);
        }
        while (q.proxima()) {
            EstoqueLocal e{textoDaLoja(q, 0), textoDaLoja(q, 1), textoDaLoja(q, 2)};
            // The pair copies both codes before emplace runs; std::move(e) by itself moves
            // nothing, so the codes are still there to copy. For a repeated key the first row
            // stays.
            achados.emplace(std::pair{e.codGrupo, e.codProduto}, std::move(e));
        }
    }
    std::vector<EstoqueLocal> out;
    // Walking the asked list restores the caller's order, and a product asked twice is answered
    // twice. The lookup is exact, so a row counts only when its codes read back just as they were
    // asked.
    for (const auto& c : chaves)
        if (const auto it = achados.find(c); it != achados.end())
            out.push_back(it->second);
    return out;
}

void VendasLoja::marcaTransmitidas(const std::vector<qint64>& numeros) {
    // An empty list ends here, before marcaFeitas is given anything to do.
    if (numeros.empty())
        return;
    marcaFeitas(conexao_, kVendas, u"NumeroVenda", u"Transmitido", numeros);
}

} // namespace rp
