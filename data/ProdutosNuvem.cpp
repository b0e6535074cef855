#include "ProdutosNuvem.h"

#include "Sql.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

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

// ---- The full upload ------------------------------------------------------------------------

namespace {

void textoCopia(QByteArray& out, const CampoDoConjunto& f) {
    if (f.IsNull()) {
        out += "\\N";
        return;
    }
    for (char c : f.AsString().toUtf8()) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
}

// A decimal written the shortest way ("+010.50" and "10.5" alike), or the text as it is when
// it is not a plain decimal.
QByteArray decimalCurto(QByteArray t) {
    t = t.trimmed();
    static const QRegularExpression plano(QStringLiteral(R"(^[+-]?\d*\.?\d*$)"));
    if (t.isEmpty() || !plano.match(QString::fromLatin1(t)).hasMatch())
        return t;
    bool negativo = t.startsWith('-');
    if (t.startsWith('-') || t.startsWith('+'))
        t.remove(0, 1);
    if (t.contains('.')) {
        while (t.endsWith('0'))
            t.chop(1);
        if (t.endsWith('.'))
            t.chop(1);
    }
    while (t.size() > 1 && t.startsWith('0') && t.at(1) != '.')
        t.remove(0, 1);
    if (t.isEmpty() || t == "0" || t.startsWith('.'))
        t.prepend('0');
    if (t == "0")
        negativo = false;
    return negativo ? "-" + t : t;
}

// Whether the value the cloud holds is the one a line's text would store. Where unsure, it
// is not: the full comparison on the server then decides.
bool mesmoNaNuvem(TipoDeValor k, const PGresult* r, int linha, int col, const std::optional<QByteArray>& local) {
    if (PQgetisnull(r, linha, col) || !local)
        return PQgetisnull(r, linha, col) && !local;
    const QByteArray nuvem(PQgetvalue(r, linha, col));
    switch (k) {
    case TipoDeValor::Integer:
    case TipoDeValor::Numeric:
        return decimalCurto(nuvem) == decimalCurto(*local);
    case TipoDeValor::Boolean: {
        const auto a = valores::paraBooleano(nuvem), b = valores::paraBooleano(*local);
        return a && b && *a == *b;
    }
    default:
        return nuvem == *local;
    }
}

// One COPY line back into its values (nullopt for \N).
std::vector<std::optional<QByteArray>> camposDaLinha(const QByteArray& linha) {
    std::vector<std::optional<QByteArray>> out;
    for (const QByteArray& bruto : linha.split('\t')) {
        if (bruto == "\\N") {
            out.emplace_back();
            continue;
        }
        QByteArray v;
        v.reserve(bruto.size());
        for (qsizetype i = 0; i < bruto.size(); ++i) {
            if (bruto[i] != '\\' || i + 1 == bruto.size()) {
                v += bruto[i];
                continue;
            }
            const char c = bruto[++i];
            v += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
        }
        out.emplace_back(std::move(v));
    }
    return out;
}

// The cloud product's columns the full upload does not send (fabricacao): an append leaves them
// at their defaults, and so must a rewrite. `valores` holds the defaults that are plain
// constants, the only ones a row can be compared with; `colunas` lists those same columns.
struct NaoEnviadas {
    QByteArray padrao;  // ", a = DEFAULT, b = DEFAULT" for every such column of the table
    QByteArray colunas; // those with a constant default, each with `t.`
    QByteArray valores; // their defaults
};

NaoEnviadas naoEnviadas(ConexaoNuvem& c, const QByteArray& tb) {
    static const QRegularExpression constante(
        QStringLiteral(
            R"(^\(?(NULL|true|false|-?\d+(\.\d+)?|'(?:[^']|'')*')\)?(::[a-z][a-z0-9_ ]*(\(\d+(,\d+)?\))?(\[\])?)*$)"),
        QRegularExpression::CaseInsensitiveOption);
    sql::Parametros p;
    const QByteArray tabela = p.adiciona(tb);
    const ResultadoPg r =
        c.executa("SELECT a.attname, pg_get_expr(d.adbin, d.adrelid) FROM pg_attribute a LEFT JOIN "
                  "pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum WHERE a.attrelid = CAST(" +
                      tabela + " AS regclass) AND a.attnum > 0 AND NOT a.attisdropped AND a.attname = 'fabricacao'",
                  p.valores(), Efeito::Leitura);
    NaoEnviadas out;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        const QByteArray nome = valores::identificador(QByteArray(PQgetvalue(r.get(), i, 0)));
        const QByteArray expr = PQgetisnull(r.get(), i, 1) ? "NULL" : PQgetvalue(r.get(), i, 1);
        out.padrao += ", " + nome + " = DEFAULT";
        if (!constante.match(QString::fromUtf8(expr)).hasMatch())
            continue;
        out.colunas += (out.colunas.isEmpty() ? "" : ", ") + QByteArray("t.") + nome;
        out.valores += (out.valores.isEmpty() ? "" : ", ") + expr;
    }
    return out;
}

// The store's rows by product key, each key once; nothing when a row has no key or two rows
// share one, since such rows cannot be paired one to one with the lines.
std::optional<QHash<QByteArray, int>> linhasPorChave(const PGresult* r, int iGrupo, int iProduto) {
    QHash<QByteArray, int> out;
    out.reserve(PQntuples(r));
    for (int i = 0; i < PQntuples(r); ++i) {
        if (PQgetisnull(r, i, iGrupo) || PQgetisnull(r, i, iProduto))
            return std::nullopt;
        const QByteArray chave = QByteArray(PQgetvalue(r, i, iGrupo)) + '\x1f' + PQgetvalue(r, i, iProduto);
        if (out.contains(chave))
            return std::nullopt;
        out.insert(chave, i);
    }
    return out;
}

// The lines the store's cloud rows lack, each line given by its index: those without a row
// and those whose row holds something else. Empty when the cloud holds every line as it is;
// nothing when the rows cannot be paired one to one with the lines, or the store has rows
// without a line: then only the whole merge on the server tells what to write. Only the
// columns the upload writes are compared: whatever else the office keeps in the table is its own.
std::optional<std::vector<int>> linhasQueFaltam(ConexaoNuvem& c, const QByteArray& tb, const QByteArray& cnpj,
                                                const QStringList& colunas, const NaoEnviadas& padroes,
                                                const QByteArray& copia) {
    const int iGrupo = int(colunas.indexOf(QStringLiteral("codgrupo")));
    const int iProduto = int(colunas.indexOf(QStringLiteral("codproduto")));
    if (iGrupo < 0 || iProduto < 0)
        return std::nullopt;
    sql::Parametros p;
    const QByteArray daLoja = p.adiciona(cnpj);
    const ResultadoPg r =
        c.executa("SELECT " + sql::lista(colunas) + ", " +
                      (padroes.colunas.isEmpty()
                           ? QByteArray("true")
                           : "ROW(" + padroes.colunas + ") IS NOT DISTINCT FROM ROW(" + padroes.valores + ")") +
                      " FROM " + tb + " t WHERE cnpj = " + daLoja,
                  p.valores(), Efeito::Leitura);
    const auto linhaDaChave = linhasPorChave(r.get(), iGrupo, iProduto);
    if (!linhaDaChave)
        return std::nullopt;
    const int fim = int(colunas.size());
    std::vector<TipoDeValor> tipos;
    for (int col = 0; col < fim; ++col)
        tipos.push_back(kindDoTipo(PQftype(r.get(), col)));
    std::vector<int> faltam;
    std::vector<bool> pareada(size_t(PQntuples(r.get())), false);
    int linha = 0;
    for (qsizetype de = 0; de < copia.size(); ++linha) {
        const qsizetype ate = copia.indexOf('\n', de);
        const auto campos = camposDaLinha(copia.mid(de, ate - de));
        de = ate + 1;
        if (qsizetype(campos.size()) != fim || !campos[size_t(iGrupo)] || !campos[size_t(iProduto)])
            return std::nullopt;
        const auto it = linhaDaChave->constFind(*campos[size_t(iGrupo)] + '\x1f' + *campos[size_t(iProduto)]);
        if (it == linhaDaChave->cend()) {
            faltam.push_back(linha);
            continue;
        }
        if (pareada[size_t(*it)])
            return std::nullopt;
        pareada[size_t(*it)] = true;
        bool igual = QByteArray(PQgetvalue(r.get(), *it, fim)) == "t";
        for (int col = 0; igual && col < fim; ++col)
            igual = mesmoNaNuvem(tipos[size_t(col)], r.get(), *it, col, campos[size_t(col)]);
        if (!igual)
            faltam.push_back(linha);
    }
    if (std::find(pareada.begin(), pareada.end(), false) != pareada.end())
        return std::nullopt;
    return faltam;
}

// The COPY lines of the given indexes, and the product of each.
std::pair<QByteArray, QStringList> soAsLinhas(const QByteArray& copia, const QStringList& nomes,
                                              const std::vector<int>& quais) {
    std::pair<QByteArray, QStringList> out;
    auto proxima = quais.begin();
    int linha = 0;
    for (qsizetype de = 0; de < copia.size() && proxima != quais.end(); ++linha) {
        const qsizetype ate = copia.indexOf('\n', de);
        if (linha == *proxima) {
            out.first += copia.mid(de, ate + 1 - de);
            out.second << nomes.value(linha);
            ++proxima;
        }
        de = ate + 1;
    }
    return out;
}

// Copies the lines into `destino`; a line the server refuses is named by its product.
void copiaPara(ConexaoNuvem& c, const QByteArray& destino, const QStringList& colunas, const QByteArray& linhas,
               const QStringList& produtos) {
    if (linhas.isEmpty())
        return;
    try {
        c.copyIn("COPY " + destino + " (" + sql::lista(colunas) + ") FROM STDIN", linhas);
    } catch (const ResultadoIncerto&) {
        throw;
    } catch (const ErroBanco& e) {
        static const QRegularExpression linha(QStringLiteral(R"(COPY \S+, line (\d+))"));
        const auto m = linha.match(QString::fromUtf8(e.what()));
        const qsizetype n = m.hasMatch() ? m.captured(1).toLongLong() : 0;
        if (n >= 1 && n <= produtos.size())
            e.relancaCom(produtos[n - 1]);
        throw;
    }
}

// The table the lines to merge land in first. It lives only inside this transaction, so nothing
// of it is left on a pooled server connection. It has the cloud table's columns and checks, so
// that a refused value names its line; no default or serial of the table runs for the lines,
// and the columns they do not fill may stay empty here (they are never read from this table).
void criaCarga(ConexaoNuvem& c, const QByteArray& tb, const QStringList& colunas) {
    c.executa("CREATE TEMP TABLE reposicao_carga (LIKE " + tb + " INCLUDING CONSTRAINTS) ON COMMIT DROP", {},
              Efeito::Escrita);
    QStringList enviadas;
    for (const QString& col : colunas)
        enviadas << QStringLiteral("'%1'").arg(col);
    c.executa("DO $$DECLARE c text; BEGIN FOR c IN SELECT attname FROM pg_attribute WHERE attrelid = "
              "'reposicao_carga'::regclass AND attnum > 0 AND NOT attisdropped AND attnotnull AND attname <> ALL "
              "(ARRAY[" +
                  enviadas.join(QLatin1Char(',')).toUtf8() +
                  "]) LOOP EXECUTE format('ALTER TABLE reposicao_carga ALTER %I DROP NOT NULL', c); END LOOP; END$$",
              {}, Efeito::Escrita);
}

// Of a key the cloud holds more than once, only the first (in the table's key order, or as
// read) stays, so that the rows pair one to one with the lines.
void apagaRepetidas(ConexaoNuvem& c, const IdentidadeDaTabela& id, const QByteArray& cnpj) {
    sql::Parametros p;
    const QByteArray daLoja = p.adiciona(cnpj);
    const QByteArray& tb = id.nome();
    const ResultadoPg repetidas = c.executa("SELECT EXISTS (SELECT 1 FROM " + tb + " WHERE cnpj = " + daLoja +
                                                " GROUP BY codgrupo, codproduto HAVING count(*) > 1)",
                                            p.valores(), Efeito::Leitura);
    if (QByteArray(PQgetvalue(repetidas.get(), 0, 0)) != "t")
        return;
    c.executa("DELETE FROM " + tb + " t USING " + tb + " o WHERE t.cnpj = " + daLoja + " AND o.cnpj = " + daLoja +
                  " AND o.codgrupo = t.codgrupo AND o.codproduto = t.codproduto AND (" + id.colunas("o") + ") < (" +
                  id.colunas("t") + ")",
              p.valores(), Efeito::Escrita);
}

// Rows of the store without a line go (when every line was loaded), rows that differ from
// theirs are rewritten, lines without a row are added: disjoint sets, so one statement.
void mescla(ConexaoNuvem& c, const QByteArray& tb, const QByteArray& cnpj, const QStringList& colunas,
            const NaoEnviadas& padroes, bool todasAsLinhas) {
    sql::Parametros p;
    const QByteArray daLoja = p.adiciona(cnpj);
    const QByteArray todas = sql::lista(colunas), deT = sql::lista(colunas, "t"), deC = sql::lista(colunas, "c");
    const QByteArray chave = "c.codgrupo = t.codgrupo AND c.codproduto = t.codproduto";
    const QByteArray apagadas = todasAsLinhas
                                    ? "apagadas AS (DELETE FROM " + tb + " t WHERE t.cnpj = " + daLoja +
                                          " AND NOT EXISTS (SELECT 1 FROM reposicao_carga c WHERE " + chave + ")), "
                                    : QByteArray();
    const QByteArray comparadasT = deT + (padroes.colunas.isEmpty() ? QByteArray() : ", " + padroes.colunas);
    const QByteArray comparadasC = deC + (padroes.valores.isEmpty() ? QByteArray() : ", " + padroes.valores);
    c.executa("WITH " + apagadas + "alteradas AS (UPDATE " + tb + " t SET (" + todas + ") = (" + deC + ")" +
                  padroes.padrao + " FROM reposicao_carga c WHERE t.cnpj = " + daLoja + " AND " + chave + " AND (" +
                  comparadasT + ") IS DISTINCT FROM (" + comparadasC + ")) INSERT INTO " + tb + " (" + todas +
                  ") SELECT " + deC + " FROM reposicao_carga c WHERE NOT EXISTS (SELECT 1 FROM " + tb +
                  " t WHERE t.cnpj = " + daLoja + " AND " + chave + ")",
              p.valores(), Efeito::Escrita);
}

} // namespace

CargaDoEstoque::CargaDoEstoque(ConexaoNuvem& c, const RegistroDaLoja& loja, const QStringList& colunas)
    : c_(c), tabela_(loja.Tabela(kProdutos)), cnpj_(loja.CnpjNormalizado().toUtf8()),
      colunas_(QStringList{QStringLiteral("cnpj")} + colunas + QStringList{QStringLiteral("permitedesc")}),
      alvo_(QStringLiteral("estoque na nuvem"), &c) {
    // The append target is never posted: each value is set on its new row so that it is
    // checked and converted as the cloud column takes it, and the rows then go up in one COPY.
    // Only its columns are wanted: opening runs the statement, and the store's rows would
    // come back for nothing.
    alvo_.SQL().Add(QStringLiteral("SELECT ") + QString::fromUtf8(sql::lista(colunas_)));
    alvo_.SQL().Add(QStringLiteral("FROM ") + tabela_);
    alvo_.SQL().Add(QStringLiteral("WHERE cnpj = :Par0"));
    alvo_.SQL().Add(QStringLiteral("LIMIT 0"));
    alvo_.Param(0).SetAsString(QString::fromUtf8(cnpj_));
    alvo_.Open();
    alvo_.Append();
    for (const QString& col : colunas_)
        saida_.push_back(alvo_.FieldByName(col));
}

std::pair<TipoDeValor, TipoDeValor> CargaDoEstoque::tiposDosCodigos() {
    return {alvo_.FieldKind(QStringLiteral("codgrupo")), alvo_.FieldKind(QStringLiteral("codproduto"))};
}

void CargaDoEstoque::acrescenta(const QStringList& valores, const Valor& permiteDesc, const QString& nome) {
    saida_.front().SetAsString(QString::fromUtf8(cnpj_));
    for (size_t i = 1; i + 1 < saida_.size(); ++i)
        saida_[i].SetAsString(valores.value(qsizetype(i - 1)));
    saida_.back().SetAsBoolean(verdadeiro(permiteDesc, QStringLiteral("PermiteDesc")));
    for (size_t i = 0; i < saida_.size(); ++i) {
        if (i)
            copia_ += '\t';
        textoCopia(copia_, saida_[i]);
    }
    copia_ += '\n';
    nomes_ << nome;
    if (!chavesUnicas_)
        return;
    const CampoDoConjunto grupo = alvo_.FieldByName(QStringLiteral("codgrupo"));
    const CampoDoConjunto produto = alvo_.FieldByName(QStringLiteral("codproduto"));
    const ChaveProduto chave{grupo.AsString(), produto.AsString()};
    if (grupo.IsNull() || produto.IsNull() || chavesNaNuvem_.contains(chave))
        chavesUnicas_ = false;
    else
        chavesNaNuvem_.insert(chave);
}

// Fills the store's cloud stock from the lines in one transaction, as if its old rows were
// deleted and the lines appended, but writing only what differs: a quiet night's 20,000
// unchanged products cost the server no row written, and a morning with a few changed ones
// sends only those. Only the columns the lines carry are compared and written: a product's row
// keeps whatever else the office keeps in it (its own key, serials, defaults) while its key
// stays.
bool CargaDoEstoque::grava(const std::function<void(EtapaDoEstoque)>& etapa) {
    alvo_.Cancel();
    alvo_.Close();
    const QByteArray tb = valores::identificador(tabela_);
    TransacaoNuvem tx(c_);
    if (!chavesUnicas_) {
        // Two lines with one key cannot be paired with cloud rows: the old way, whole.
        etapa(EtapaDoEstoque::Enviando);
        sql::Parametros p;
        c_.executa("DELETE FROM " + tb + " WHERE cnpj = " + p.adiciona(cnpj_), p.valores(), Efeito::Escrita);
        copiaPara(c_, tb, colunas_, copia_, nomes_);
        tx.commit();
        return true;
    }
    etapa(EtapaDoEstoque::Conferindo);
    const NaoEnviadas padroes = naoEnviadas(c_, tb);
    const auto faltam = linhasQueFaltam(c_, tb, cnpj_, colunas_, padroes, copia_);
    if (faltam && faltam->empty()) {
        tx.commit();
        return false;
    }
    // The lines that differ when the store's rows pair one to one with them, every line otherwise.
    const auto [carga, produtos] = faltam ? soAsLinhas(copia_, nomes_, *faltam) : std::pair{copia_, nomes_};
    criaCarga(c_, tb, colunas_);
    etapa(EtapaDoEstoque::Enviando);
    copiaPara(c_, "reposicao_carga", colunas_, carga, produtos);
    // Without statistics the planner takes the fresh table for a small one and pairs it with
    // the store's rows in nested loops: work that grows with the square of the products. Those
    // of the key are all the joins need, and cost a fraction of the whole table's.
    c_.executa("ANALYZE reposicao_carga (codgrupo, codproduto)", {}, Efeito::Escrita);
    if (!faltam)
        apagaRepetidas(c_, IdentidadeDaTabela::de(c_, tabela_), cnpj_);
    etapa(EtapaDoEstoque::Gravando);
    mescla(c_, tb, cnpj_, colunas_, padroes, !faltam);
    tx.commit();
    return true;
}

} // namespace rp
