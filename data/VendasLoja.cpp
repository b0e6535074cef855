#include "VendasLoja.h"

#include <algorithm>

namespace rp {

namespace {

QString campo(ConsultaLocal& q, const char* nome) {
    return q.FieldByName(QLatin1String(nome)).AsString();
}

std::vector<VendaLocal> leVendas(ConsultaLocal& q) {
    q.Open();
    std::vector<VendaLocal> out;
    for (q.First(); !q.Eof(); q.Next()) {
        VendaLocal v;
        v.numero = q.FieldByName(QStringLiteral("NumeroVenda")).AsInteger();
        v.numeroTexto = campo(q, "NumeroVenda");
        v.dataEmissao = campo(q, "DataEmissao");
        v.horaSaida = campo(q, "HoraSaida");
        v.totalGeral = campo(q, "TotalGeral");
        v.vendedor = campo(q, "Vendedor");
        v.totalDesc = campo(q, "TotalDesc");
        v.vendaCancelada = campo(q, "VendaCancelada");
        v.situacao = campo(q, "Situacao");
        v.motivo = campo(q, "Motivo");
        v.qtdeItens = campo(q, "qtdeitens");
        out.push_back(std::move(v));
    }
    return out;
}

// Opens one sale's rows of a detail table; `ordem` is the last line, when there is one.
void abreDetalhe(ConsultaLocal& q, const QString& tabela, qint64 venda, const QString& ordem = {}) {
    defineComando(q, {QStringLiteral("SELECT *"), QStringLiteral("FROM ") + tabela, QStringLiteral("WHERE"),
                      QStringLiteral("NumeroVenda = :Par0")});
    if (!ordem.isEmpty())
        q.SQL().Add(ordem);
    q.Param(0).SetAsInteger(venda);
    q.Open();
}

void abreItens(ConsultaLocal& q, qint64 venda) {
    abreDetalhe(q, QStringLiteral("VendasItens"), venda, QStringLiteral("Order By NumeroLanc"));
}

} // namespace

std::vector<VendaLocal> VendasLoja::naoTransmitidas() {
    ConsultaLocal q(QStringLiteral("Vendas"), &conexao_);
    defineComando(q, {QStringLiteral("SELECT *"), QStringLiteral("FROM Vendas"), QStringLiteral("WHERE"),
                      QStringLiteral("Transmitido  = :Par0 and"), QStringLiteral("Situacao    <> :Par1 and"),
                      QStringLiteral("Situacao    <> :Par2 and"), QStringLiteral("Situacao    <> :Par3"),
                      QStringLiteral("Order By NumeroVenda")});
    q.Param(0).SetAsString(QStringLiteral("N"));
    q.Param(1).SetAsString(QStringLiteral("CP"));
    q.Param(2).SetAsString(QStringLiteral("OCP"));
    q.Param(3).SetAsString(QStringLiteral("TFT"));
    return leVendas(q);
}

std::vector<VendaLocal> VendasLoja::doDia(const QDate& dia) {
    ConsultaLocal q(QStringLiteral("Vendas"), &conexao_);
    defineComando(q, {QStringLiteral("SELECT *"), QStringLiteral("FROM Vendas"),
                      QStringLiteral("WHERE dataemissao = :Par0"), QStringLiteral("Order By NumeroVenda")});
    q.Param(0).SetAsDateTime(QDateTime(dia, QTime(0, 0)));
    return leVendas(q);
}

std::vector<ItemLocal> VendasLoja::itens(qint64 venda) {
    ConsultaLocal q(QStringLiteral("VendasItens"), &conexao_);
    abreItens(q, venda);
    std::vector<ItemLocal> out;
    for (q.First(); !q.Eof(); q.Next())
        out.push_back({campo(q, "NumeroVenda"), campo(q, "NumeroLanc"), campo(q, "CodGrupo"), campo(q, "CodProduto"),
                       campo(q, "Descricao"), campo(q, "Unidade"), campo(q, "Quantidade"), campo(q, "ValorUnitItem"),
                       campo(q, "ValorTotalItem")});
    return out;
}

std::vector<PagamentoLocal> VendasLoja::pagamentos(qint64 venda) {
    ConsultaLocal q(QStringLiteral("VendasPagto"), &conexao_);
    abreDetalhe(q, QStringLiteral("VendasPagto"), venda);
    std::vector<PagamentoLocal> out;
    for (q.First(); !q.Eof(); q.Next())
        out.push_back({campo(q, "NumeroVenda"), campo(q, "FormaPagto"), campo(q, "Parcelas"), campo(q, "CodOperadora"),
                       campo(q, "ParcelasCartao"), campo(q, "QtdeDiasCredito"), campo(q, "NumeroCV")});
    return out;
}

std::vector<EncomendaLocal> VendasLoja::encomendas(qint64 venda) {
    ConsultaLocal q(QStringLiteral("VendasDigEnc"), &conexao_);
    abreDetalhe(q, QStringLiteral("VendasDigEnc"), venda);
    std::vector<EncomendaLocal> out;
    for (q.First(); !q.Eof(); q.Next())
        out.push_back({campo(q, "NumeroVenda"), campo(q, "DetalhesEnc")});
    return out;
}

std::vector<std::pair<QString, QString>> VendasLoja::produtosVendidos(qint64 venda) {
    ConsultaLocal q(QStringLiteral("VendasItens"), &conexao_);
    abreItens(q, venda);
    std::vector<std::pair<QString, QString>> out;
    for (q.First(); !q.Eof(); q.Next())
        out.emplace_back(campo(q, "CodGrupo"), campo(q, "CodProduto"));
    return out;
}

std::map<qint64, int> VendasLoja::linhasPorVenda(ParteDaVenda parte, qint64 de, qint64 ate) {
    QString tabela;
    switch (parte) {
    case ParteDaVenda::Itens:
        tabela = QStringLiteral("VendasItens");
        break;
    case ParteDaVenda::Pagamentos:
        tabela = QStringLiteral("VendasPagto");
        break;
    case ParteDaVenda::Encomendas:
        tabela = QStringLiteral("VendasDigEnc");
        break;
    case ParteDaVenda::Cabecalho:
        throw ErroBanco(QStringLiteral("o cabeçalho da venda não é uma tabela de detalhes"));
    }
    ConsultaLocal q(tabela, &conexao_);
    defineComando(q, {QStringLiteral("SELECT NumeroVenda, count(*) AS Linhas"), QStringLiteral("FROM ") + tabela,
                      QStringLiteral("WHERE NumeroVenda >= :Par0 and"), QStringLiteral("NumeroVenda <= :Par1"),
                      QStringLiteral("Group By NumeroVenda")});
    q.Param(0).SetAsInteger(de);
    q.Param(1).SetAsInteger(ate);
    q.Open();
    std::map<qint64, int> out;
    if (!q.Eof()) {
        const CampoDoConjunto numero = q.FieldByName(QStringLiteral("NumeroVenda"));
        const CampoDoConjunto linhas = q.FieldByName(QStringLiteral("Linhas"));
        for (; !q.Eof(); q.Next())
            out[numero.AsInteger()] = int(linhas.AsInteger());
    }
    return out;
}

std::optional<EstoqueLocal> VendasLoja::estoque(const QString& codGrupo, const QString& codProduto) {
    // Read from the table itself, not from a copy an earlier phase fetched.
    ConsultaLocal q(QStringLiteral("CadProdutos"), &conexao_);
    defineComando(q, {QStringLiteral("SELECT *"), QStringLiteral("FROM CadProdutos"), QStringLiteral("WHERE"),
                      QStringLiteral("CodGrupo = :Par0 and"), QStringLiteral("CodProduto = :Par1")});
    q.Param(0).SetAsString(codGrupo);
    q.Param(1).SetAsString(codProduto);
    q.Open();
    if (q.RecordCount() == 0)
        return std::nullopt;
    return EstoqueLocal{campo(q, "CodGrupo"), campo(q, "CodProduto"), campo(q, "QtdeAtual")};
}

std::vector<EstoqueLocal> VendasLoja::estoques(const std::vector<std::pair<QString, QString>>& chaves) {
    // Keys go in as they are stored: whole numbers as numbers, anything else as text, so that an
    // integer column and a text one both find their rows by value.
    const auto liga = [](ParametroDoComando& p, const QString& v) {
        if (const auto inteiro = valores::paraInteiro(v.toUtf8()); inteiro && QString::number(*inteiro) == v)
            p.SetAsInteger(*inteiro);
        else
            p.SetAsString(v);
    };
    std::map<std::pair<QString, QString>, EstoqueLocal> achados;
    constexpr size_t porComando = 400; // within the engine's limit on parameters
    ConsultaLocal q(QStringLiteral("CadProdutos"), &conexao_);
    for (size_t i = 0; i < chaves.size(); i += porComando) {
        const size_t n = std::min(porComando, chaves.size() - i);
        QStringList pares;
        for (size_t k = 0; k < n; ++k)
            pares << QStringLiteral("(:Par%1, :Par%2)").arg(2 * k).arg(2 * k + 1);
        defineComando(q, {QStringLiteral("SELECT CodGrupo, CodProduto, QtdeAtual FROM CadProdutos"),
                          QStringLiteral("WHERE (CodGrupo, CodProduto) IN (VALUES ") +
                              pares.join(QStringLiteral(", ")) + QLatin1Char(')')});
        for (size_t k = 0; k < n; ++k) {
            liga(q.Param(int(2 * k)), chaves[i + k].first);
            liga(q.Param(int(2 * k + 1)), chaves[i + k].second);
        }
        q.Open();
        for (q.First(); !q.Eof(); q.Next()) {
            EstoqueLocal e{campo(q, "CodGrupo"), campo(q, "CodProduto"), campo(q, "QtdeAtual")};
            achados.emplace(std::pair{e.codGrupo, e.codProduto}, std::move(e));
        }
    }
    std::vector<EstoqueLocal> out;
    for (const auto& c : chaves)
        if (const auto it = achados.find(c); it != achados.end())
            out.push_back(it->second);
    return out;
}

void VendasLoja::marcaTransmitidas(const std::vector<qint64>& numeros) {
    if (numeros.empty())
        return;
    TransacaoLocal tx(conexao_, QStringLiteral("Vendas"));
    ConsultaLocal q(QStringLiteral("Vendas"), &conexao_);
    defineComando(q, {QStringLiteral("UPDATE Vendas"), QStringLiteral("SET Transmitido = :Par0"),
                      QStringLiteral("WHERE NumeroVenda = :Par1 and"), QStringLiteral("Transmitido = :Par2")});
    for (qint64 n : numeros) {
        q.Param(0).SetAsString(QStringLiteral("S"));
        q.Param(1).SetAsInteger(n);
        q.Param(2).SetAsString(QStringLiteral("N"));
        q.ExecSQL();
    }
    tx.commit();
}

} // namespace rp
