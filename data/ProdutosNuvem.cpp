#include "ProdutosNuvem.h"

#include "Sql.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <string_view>

namespace rp {

namespace {

const QString kProdutos = QStringLiteral("loja_cadprodutos");

// The columns of a product-change row that the phase reads.
const char* const kColunasAlteracao[] = {
    "cnpj", "quantidade", "tipo",    "codgrupo",  "codproduto",   "descricao",   "unidade",    "codsittrib",
    "ncm",  "cor",        "tamanho", "codbarras", "precoatacado", "precovarejo", "fabricacao", "permitedesc"};

// The cloud product's columns an office change sets as text, and those read to find and create
// the row.
const std::pair<const char*, QString DadosDoProduto::*> kColunasDaAlteracao[] = {
    {"descricao", &DadosDoProduto::descricao},       {"cor", &DadosDoProduto::cor},
    {"tamanho", &DadosDoProduto::tamanho},           {"codbarras", &DadosDoProduto::codbarras},
    {"precoatacado", &DadosDoProduto::precoatacado}, {"precovarejo", &DadosDoProduto::precovarejo},
    {"fabricacao", &DadosDoProduto::fabricacao}};
const char* const kColunasProdutoNuvem[] = {"cnpj",        "codgrupo",   "codproduto", "qtdeminima", "qtdeatual",
                                            "descricao",   "cor",        "tamanho",    "codbarras",  "precoatacado",
                                            "precovarejo", "fabricacao", "permitedesc"};

QStringList nomes(const auto& colunas) {
    QStringList out;
    for (const char* c : colunas)
        out << QLatin1String(c);
    return out;
}

std::vector<ChaveProduto> chavesDe(const ResultadoPg& r) {
    std::vector<ChaveProduto> out;
    for (int i = 0; i < PQntuples(r.get()); ++i)
        out.push_back({QString::fromUtf8(PQgetvalue(r.get(), i, 0)), QString::fromUtf8(PQgetvalue(r.get(), i, 1))});
    return out;
}

} // namespace

ProdutosNuvem::ProdutosNuvem(ConexaoNuvem& c, RegistroDaLoja loja) : c_(c), loja_(std::move(loja)) {}

QString ProdutosNuvem::produtos() const {
    return loja_.Tabela(kProdutos);
}

std::pair<TipoDeValor, TipoDeValor> ProdutosNuvem::tiposDosCodigos() {
    const PGresult* r = c_.describePrepared("SELECT " + sql::lista(std::vector<QByteArray>{"codgrupo", "codproduto"}) +
                                            " FROM " + valores::identificador(produtos()));
    return {kindDoTipo(PQftype(r, 0)), kindDoTipo(PQftype(r, 1))};
}

// ---- Product changes ------------------------------------------------------------------------

AlteracoesPendentes ProdutosNuvem::alteracoesPendentes(const QString& base) {
    AlteracoesPendentes out;
    out.tabela = loja_.Tabela(base);
    // The table's own key, where it has one, is read to name the rows when they are deleted.
    const IdentidadeDaTabela id = IdentidadeDaTabela::de(c_, out.tabela);
    out.colunas = id.comChave(nomes(kColunasAlteracao));
    ConsultaNuvem q(QStringLiteral("alterações de produtos"), &c_);
    q.SQL().Add(QStringLiteral("SELECT ") + QString::fromUtf8(id.listaComChave(nomes(kColunasAlteracao))));
    q.SQL().Add(QStringLiteral("FROM ") + out.tabela);
    q.SQL().Add(QStringLiteral("WHERE cnpj = :Par0 and quantidade = :Par1"));
    // Of two rows naming one product, the later (in key order, or by position where the table
    // has no key) comes last, so that its change is the one that stays.
    q.SQL().Add(QStringLiteral("Order By codproduto, ") + QString::fromUtf8(id.colunas({})));
    q.Param(0).SetAsString(loja_.CNPJ);
    q.Param(1).SetAsFloat(0);
    q.Open();
    out.linhas.reserve(size_t(q.RecordCount()));
    std::vector<CampoDoConjunto> lidos;
    for (const QString& c : out.colunas)
        lidos.push_back(q.FieldByName(c));
    auto de = [&](const char* c) { return q.FieldByName(QLatin1String(c)).AsString(); };
    for (q.First(); !q.Eof(); q.Next()) {
        AlteracaoDeProduto a;
        a.tipo = de("tipo");
        a.chave = {de("codgrupo"), de("codproduto")};
        a.dados = {de("descricao"),
                   de("unidade"),
                   de("codsittrib"),
                   de("ncm"),
                   de("cor"),
                   de("tamanho"),
                   de("codbarras"),
                   de("precoatacado"),
                   de("precovarejo"),
                   de("fabricacao"),
                   q.FieldByName(QStringLiteral("permitedesc")).AsValor()};
        for (const CampoDoConjunto& f : lidos)
            a.lida.push_back(f.AsValor());
        out.linhas.push_back(std::move(a));
    }
    return out;
}

void ProdutosNuvem::apagaConsumidas(const QString& base, const LinhasLidas& lidas) {
    // The cnpj is the first parameter; the condition's follow it.
    sql::Parametros p({loja_.CNPJ.toUtf8()});
    const QByteArray pendentes = sql::igualdades({{"quantidade", valores::deReal(0)}}, p, "t");
    const std::vector<Valor> daCondicao(p.valores().begin() + 1, p.valores().end());
    // A delete of no rows removes nothing: the idle cycle is spared its round trip.
    escreveLidas(c_, IdentidadeDaTabela::de(c_, loja_.Tabela(base)), p.valores().front(), pendentes, daCondicao, {}, {},
                 lidas);
}

void ProdutosNuvem::gravaProduto(const ChaveProduto& chave, const DadosDoProduto& dados) {
    const QString tabela = produtos();
    // Should the table hold the product twice, the row meant is the first in the table's key
    // order; the rewrite below names the same one.
    const IdentidadeDaTabela id = IdentidadeDaTabela::de(c_, tabela);
    ConsultaNuvem q(QStringLiteral("produto na nuvem"), &c_);
    q.SQL().Add(QStringLiteral("SELECT ") + QString::fromUtf8(sql::lista(nomes(kColunasProdutoNuvem))));
    q.SQL().Add(QStringLiteral("FROM ") + tabela);
    q.SQL().Add(QStringLiteral("WHERE cnpj = :Par0 and codgrupo = :Par1 and codproduto = :Par2"));
    q.SQL().Add(QString::fromUtf8(id.ordem({})) + QStringLiteral(" LIMIT 1"));
    q.Param(0).SetAsString(loja_.CnpjNormalizado());
    q.Param(1).SetAsString(chave.grupo);
    q.Param(2).SetAsString(chave.produto);
    q.Open();
    auto para = [&](const char* c) { return q.FieldByName(QLatin1String(c)); };
    const bool nova = q.RecordCount() == 0;
    try {
        if (nova) {
            q.Append();
            para("cnpj").SetAsString(loja_.CNPJ);
            para("codgrupo").SetAsString(chave.grupo);
            para("codproduto").SetAsString(chave.produto);
            para("qtdeminima").SetAsString(QStringLiteral("0"));
            para("qtdeatual").SetAsString(QStringLiteral("0"));
        } else {
            q.First();
            q.Edit();
        }
        // Set on the dataset's row, each value is converted as its cloud column takes it.
        for (const auto& [coluna, campo] : kColunasDaAlteracao)
            para(coluna).SetAsString(dados.*campo);
        para("permitedesc").SetAsBoolean(verdadeiro(dados.permitedesc, QStringLiteral("permitedesc")));
        if (nova) {
            q.Post();
            return;
        }
    } catch (...) {
        q.Cancel();
        throw;
    }
    std::vector<sql::Coluna> sets;
    auto escrita = [&](const char* c) {
        const CampoDoConjunto f = para(c);
        sets.push_back({c, f.IsNull() ? Valor() : f.AsString().toUtf8()});
    };
    for (const auto& c : kColunasDaAlteracao)
        escrita(c.first);
    escrita("permitedesc");
    // The key as the cloud holds it.
    const Valor grupo = para("codgrupo").AsString().toUtf8(), produto = para("codproduto").AsString().toUtf8();
    q.Cancel();
    sql::Parametros p;
    const QByteArray atribuicoes = sql::atribuicoes(sets, p);
    const QByteArray onde = sql::igualdades(
        {{"cnpj", loja_.CnpjNormalizado().toUtf8()}, {"codgrupo", grupo}, {"codproduto", produto}}, p, "t");
    const QByteArray primeira = id.primeiraEntre("t", {QStringLiteral("codgrupo"), QStringLiteral("codproduto")});
    const ResultadoPg r = c_.executa("UPDATE " + id.nome() + " t SET " + atribuicoes + " WHERE " + onde +
                                         (primeira.isEmpty() ? QByteArray() : " AND " + primeira),
                                     p.valores(), Efeito::Escrita);
    if (QByteArray(PQcmdTuples(r.get())) != "1")
        throw ErroBanco(QStringLiteral("a linha de %1 a alterar não estava mais lá").arg(tabela));
}

void ProdutosNuvem::removeProduto(const ChaveProduto& chave) {
    TransacaoNuvem tx(c_);
    for (const char* base : {"loja_cadprodutos", "loja_cadprodutostabtamanholoja"}) {
        sql::Parametros p;
        const QByteArray onde = sql::igualdades({{"cnpj", loja_.CnpjNormalizado().toUtf8()},
                                                 {"codgrupo", chave.grupo.toUtf8()},
                                                 {"codproduto", chave.produto.toUtf8()}},
                                                p);
        const QByteArray apaga =
            "DELETE FROM " + valores::identificador(loja_.Tabela(QLatin1String(base))) + " WHERE " + onde;
        // The product's rows stay locked no longer than the last delete's own exchange.
        if (base == std::string_view("loja_cadprodutos"))
            c_.executa(apaga, p.valores(), Efeito::Escrita);
        else
            tx.confirmaCom(apaga, p.valores());
    }
}

// ---- Quantities -----------------------------------------------------------------------------

std::vector<ChaveProduto> ProdutosNuvem::gravaQuantidades(const std::vector<QuantidadeDoProduto>& linhas,
                                                          bool soAsDiferentes) {
    // As text the cloud columns convert, so the key columns may be integer or text.
    QJsonArray json;
    for (const QuantidadeDoProduto& l : linhas)
        json.append(QJsonObject{{QStringLiteral("codgrupo"), l.chave.grupo},
                                {QStringLiteral("codproduto"), l.chave.produto},
                                {QStringLiteral("qtdeatual"),
                                 l.qtdeatual.isNull() ? QJsonValue() : QJsonValue(QString::fromUtf8(l.qtdeatual))}});
    const IdentidadeDaTabela id = IdentidadeDaTabela::de(c_, produtos());
    const QByteArray primeira = id.primeiraEntre("t", {QStringLiteral("codgrupo"), QStringLiteral("codproduto")});
    sql::Parametros p;
    const QByteArray cnpj = p.adiciona(loja_.CnpjNormalizado().toUtf8());
    const QByteArray valoresJson = p.adiciona(QJsonDocument(json).toJson(QJsonDocument::Compact));
    const ResultadoPg r = c_.executa(
        "UPDATE " + id.nome() + " t SET \"qtdeatual\" = v.\"qtdeatual\" FROM jsonb_populate_recordset(NULL::" +
            id.nome() + ", " + valoresJson + ") v WHERE t.\"cnpj\" = " + cnpj +
            " AND t.\"codgrupo\" = v.\"codgrupo\" AND t.\"codproduto\" = v.\"codproduto\"" +
            (soAsDiferentes ? QByteArray(" AND t.\"qtdeatual\" IS DISTINCT FROM v.\"qtdeatual\"") : QByteArray()) +
            (primeira.isEmpty() ? QByteArray() : " AND " + primeira) + " RETURNING t.\"codgrupo\", t.\"codproduto\"",
        p.valores(), Efeito::Escrita);
    return chavesDe(r);
}

QuantidadesNaNuvem::QuantidadesNaNuvem(ConexaoNuvem& c, const RegistroDaLoja& loja, const QList<ChaveProduto>& chaves)
    : linhas_(QStringLiteral("quantidades na nuvem"), &c) {
    const QString tabela = loja.Tabela(kProdutos);
    const IdentidadeDaTabela id = IdentidadeDaTabela::de(c, tabela);
    // The untyped arrays take the key columns' own types, integer or text, so the same statement
    // serves either cloud; a product of both lists that was not asked for is read for nothing
    // and never looked for.
    QList<Valor> grupos, produtos;
    for (const ChaveProduto& k : chaves)
        grupos << k.grupo.toUtf8(), produtos << k.produto.toUtf8();
    linhas_.SQL().Add(QStringLiteral("SELECT codgrupo, codproduto, qtdeatual"));
    linhas_.SQL().Add(QStringLiteral("FROM ") + tabela);
    linhas_.SQL().Add(QStringLiteral("WHERE cnpj = :Par0 and codgrupo = ANY (:Par1) and codproduto = ANY (:Par2)") +
                      QString::fromUtf8(id.ordem({})));
    linhas_.Param(0).SetAsString(loja.CnpjNormalizado());
    linhas_.Param(1).SetAsString(QString::fromUtf8(valores::literalDeArray(grupos)));
    linhas_.Param(2).SetAsString(QString::fromUtf8(valores::literalDeArray(produtos)));
    linhas_.Open();
}

std::optional<QuantidadeDoProduto> QuantidadesNaNuvem::linhaDe(const ChaveProduto& chave, const QString& qtde) {
    if (!linhas_.Locate(QStringLiteral("codgrupo;codproduto"), {chave.grupo, chave.produto}))
        return std::nullopt;
    QuantidadeDoProduto out;
    out.chave = {linhas_.FieldByName(QStringLiteral("codgrupo")).AsString(),
                 linhas_.FieldByName(QStringLiteral("codproduto")).AsString()};
    // Set on the row, the quantity is converted as the column takes it; the row is never posted.
    try {
        linhas_.Edit();
        const CampoDoConjunto f = linhas_.FieldByName(QStringLiteral("qtdeatual"));
        f.SetAsString(qtde);
        out.qtdeatual = f.IsNull() ? Valor() : f.AsString().toUtf8();
    } catch (...) {
        linhas_.Cancel();
        throw;
    }
    linhas_.Cancel();
    return out;
}

} // namespace rp
