#include "ProdutosNuvem.h"

#include "Esquema.h"
#include "Sql.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <string_view>

namespace rp {

namespace {

const QString kProdutos = QStringLiteral("loja_cadprodutos");

// The cloud product's columns an office change sets as text.
const std::pair<const char*, QString DadosDoProduto::*> kColunasDaAlteracao[] = {
    {"descricao", &DadosDoProduto::descricao},       {"cor", &DadosDoProduto::cor},
    {"tamanho", &DadosDoProduto::tamanho},           {"codbarras", &DadosDoProduto::codbarras},
    {"precoatacado", &DadosDoProduto::precoatacado}, {"precovarejo", &DadosDoProduto::precovarejo},
    {"fabricacao", &DadosDoProduto::fabricacao}};
// The columns the write reads: to find the row, to take each value as its column does, and to
// create the row; those the change sets among them.
std::vector<QByteArray> colunasDoProdutoNuvem() {
    const esquema::TabelaDaNuvem& t = esquema::daNuvem(kProdutos);
    std::vector<QByteArray> out;
    for (const char16_t* c : {u"cnpj", u"codgrupo", u"codproduto", u"qtdeminima", u"qtdeatual"})
        out.push_back(t.coluna(c));
    for (const auto& [coluna, campo] : kColunasDaAlteracao)
        out.push_back(t.coluna(QString::fromLatin1(coluna)));
    out.push_back(t.coluna(u"permitedesc"));
    return out;
}

// A text parameter: an empty text is '' rather than NULL, so that it is compared as text.
Valor comoParametro(const QString& t) {
    Valor v = t.toUtf8();
    return v.isNull() ? Valor("") : v;
}

// The kind of a column of the result, by name.
TipoDeValor tipoDe(const PGresult* r, const QByteArray& coluna) {
    return kindDoTipo(PQftype(r, PQfnumber(r, coluna.constData())));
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
    out.colunas = id.comChave(esquema::daNuvem(base).colunas);
    sql::Parametros p;
    const QByteArray onde =
        sql::igualdades({{"cnpj", comoParametro(loja_.CnpjPara(base))}, {"quantidade", valores::deReal(0)}}, p);
    // Of two rows naming one product, the later (in key order, or by position where the table
    // has no key) comes last, so that its change is the one that stays.
    const ResultadoPg r = c_.executa("SELECT " + sql::lista(out.colunas) + " FROM " + id.nome() + " WHERE " + onde +
                                         " ORDER BY " + sql::coluna("codproduto") + ", " + id.colunas({}),
                                     p.valores(), Efeito::Leitura);
    const int linhas = PQntuples(r.get());
    out.linhas.reserve(size_t(linhas));
    for (int i = 0; i < linhas; ++i) {
        auto valor = [&](const char* c) { return valorDe(r.get(), i, int(out.colunas.indexOf(QLatin1String(c)))); };
        auto de = [&](const char* c) { return valores::comoTexto(tipoDe(r.get(), c), valor(c)); };
        AlteracaoDeProduto a;
        a.tipo = de("tipo");
        a.chave = {de("codgrupo"), de("codproduto")};
        a.dados = {de("descricao"),   de("unidade"),    de("codsittrib"),    de("ncm"),
                   de("cor"),         de("tamanho"),    de("codbarras"),     de("precoatacado"),
                   de("precovarejo"), de("fabricacao"), valor("permitedesc")};
        for (int c = 0; c < int(out.colunas.size()); ++c)
            a.lida.push_back(valorDe(r.get(), i, c));
        out.linhas.push_back(std::move(a));
    }
    return out;
}

void ProdutosNuvem::apagaConsumidas(const QString& base, const LinhasLidas& lidas) {
    // The cnpj is the first parameter; the condition's follow it.
    sql::Parametros p({comoParametro(loja_.CnpjPara(base))});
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
    sql::Parametros busca;
    const QByteArray doProduto = sql::igualdades({{"cnpj", comoParametro(loja_.CnpjPara(kProdutos))},
                                                  {"codgrupo", comoParametro(chave.grupo)},
                                                  {"codproduto", comoParametro(chave.produto)}},
                                                 busca);
    const ResultadoPg r = c_.executa("SELECT " + sql::lista(colunasDoProdutoNuvem()) + " FROM " + id.nome() +
                                         " WHERE " + doProduto + id.ordem({}) + " LIMIT 1",
                                     busca.valores(), Efeito::Leitura);
    const bool nova = PQntuples(r.get()) == 0;
    // Each value as its cloud column takes it.
    std::vector<sql::Coluna> colunas;
    auto poe = [&](const QByteArray& coluna, const QString& valor) {
        colunas.push_back({coluna, sql::valorParaColuna(tipoDe(r.get(), coluna), valor, coluna, tabela)});
    };
    if (nova) {
        poe("cnpj", loja_.CnpjPara(esquema::UsoDoCnpj::ProdutoNovoDaAlteracao));
        poe("codgrupo", chave.grupo);
        poe("codproduto", chave.produto);
        poe("qtdeminima", QStringLiteral("0"));
        poe("qtdeatual", QStringLiteral("0"));
    }
    for (const auto& [coluna, campo] : kColunasDaAlteracao)
        poe(esquema::daNuvem(kProdutos).coluna(QString::fromLatin1(coluna)), dados.*campo);
    poe("permitedesc",
        QString::fromLatin1(valores::deBooleano(verdadeiro(dados.permitedesc, QStringLiteral("permitedesc")))));
    sql::Parametros p;
    if (nova) {
        c_.executa(sql::insercao(id.nome(), colunas, p), p.valores(), Efeito::Escrita);
        return;
    }
    const QByteArray atribuicoes = sql::atribuicoes(colunas, p);
    // The key as the cloud holds it.
    auto daNuvem = [&](const QByteArray& c) {
        return valores::comoTexto(tipoDe(r.get(), c), valorDe(r.get(), 0, PQfnumber(r.get(), c.constData()))).toUtf8();
    };
    const QByteArray onde = sql::igualdades({{"cnpj", comoParametro(loja_.CnpjPara(kProdutos))},
                                             {"codgrupo", daNuvem("codgrupo")},
                                             {"codproduto", daNuvem("codproduto")}},
                                            p, "t");
    const QByteArray primeira = id.primeiraEntre("t", {QStringLiteral("codgrupo"), QStringLiteral("codproduto")});
    const ResultadoPg escrita = c_.executa("UPDATE " + id.nome() + " t SET " + atribuicoes + " WHERE " + onde +
                                               (primeira.isEmpty() ? QByteArray() : " AND " + primeira),
                                           p.valores(), Efeito::Escrita);
    if (QByteArray(PQcmdTuples(escrita.get())) != "1")
        throw ErroBanco(QStringLiteral("a linha de %1 a alterar não estava mais lá").arg(tabela));
}

void ProdutosNuvem::removeProduto(const ChaveProduto& chave) {
    TransacaoNuvem tx(c_);
    for (const char* base : {"loja_cadprodutos", "loja_cadprodutostabtamanholoja"}) {
        sql::Parametros p;
        const QByteArray onde = sql::igualdades({{"cnpj", comoParametro(loja_.CnpjPara(QString::fromLatin1(base)))},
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
    const QByteArray cnpj = p.adiciona(comoParametro(loja_.CnpjPara(kProdutos)));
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
    : tabela_(loja.Tabela(kProdutos)) {
    const IdentidadeDaTabela id = IdentidadeDaTabela::de(c, tabela_);
    // The untyped arrays take the key columns' own types, integer or text, so the same statement
    // serves either cloud; a product of both lists that was not asked for is read for nothing
    // and never looked for.
    QList<Valor> grupos, produtos;
    for (const ChaveProduto& k : chaves)
        grupos << k.grupo.toUtf8(), produtos << k.produto.toUtf8();
    sql::Parametros p;
    const QByteArray daLoja = sql::igualdades({{"cnpj", comoParametro(loja.CnpjPara(kProdutos))}}, p);
    const QByteArray dosProdutos = sql::coluna("codgrupo") + " = ANY (" + p.adiciona(valores::literalDeArray(grupos)) +
                                   ") AND " + sql::coluna("codproduto") + " = ANY (" +
                                   p.adiciona(valores::literalDeArray(produtos)) + ")";
    const ResultadoPg r =
        c.executa("SELECT " + sql::lista(std::vector<QByteArray>{"codgrupo", "codproduto", "qtdeatual"}) + " FROM " +
                      id.nome() + " WHERE " + daLoja + " AND " + dosProdutos + id.ordem({}),
                  p.valores(), Efeito::Leitura);
    grupo_ = kindDoTipo(PQftype(r.get(), 0));
    produto_ = kindDoTipo(PQftype(r.get(), 1));
    qtde_ = kindDoTipo(PQftype(r.get(), 2));
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        const Valor grupo = valorDe(r.get(), i, 0), produto = valorDe(r.get(), i, 1);
        const Valor g = valorComparavel(grupo_, grupo), pr = valorComparavel(produto_, produto);
        // The first of two rows of one product is the one meant.
        if (!g.isNull() && !pr.isNull())
            linhas_.emplace(std::pair{g, pr},
                            ChaveProduto{valores::comoTexto(grupo_, grupo), valores::comoTexto(produto_, produto)});
    }
}

std::optional<QuantidadeDoProduto> QuantidadesNaNuvem::linhaDe(const ChaveProduto& chave, const QString& qtde) {
    const auto achada = linhas_.find(
        {valorComparavel(grupo_, chave.grupo.toUtf8()), valorComparavel(produto_, chave.produto.toUtf8())});
    if (achada == linhas_.end())
        return std::nullopt;
    QuantidadeDoProduto out;
    out.chave = achada->second;
    out.qtdeatual = sql::valorParaColuna(qtde_, qtde, "qtdeatual", tabela_);
    return out;
}

} // namespace rp
