// Phases 1 and 2: product changes come down from the cloud; product data and stock go up.
#include "Sincronizacao.h"

#include "Identidade.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace rp::sync {

namespace {

const QString kChave = QStringLiteral("CodGrupo;CodProduto");

QString chaveDe(const QString& grupo, const QString& produto) {
    return grupo + QChar(0x1f) + produto;
}

QString nomeDoProduto(const QString& grupo, const QString& produto, const QString& descricao) {
    return QStringLiteral("product %1/%2 \"%3\"").arg(grupo, produto, descricao);
}

// An error of one product, named so that the shop can find and mend the row.
// The error keeps its kind: a write whose answer was lost must still read as one.
[[noreturn]] void falhaDoProduto(const QString& onde, const std::exception& e) {
    if (const auto* db = dynamic_cast<const ErroBanco*>(&e))
        db->relancaCom(onde);
    throw ErroBanco(QStringLiteral("%1: %2").arg(onde, QString::fromUtf8(e.what())));
}

// The named fields of a dataset, looked up once for a whole walk.
std::vector<TField> campos(TDataSet& ds, const QStringList& nomes) {
    std::vector<TField> out;
    out.reserve(size_t(nomes.size()));
    for (const QString& n : nomes)
        out.push_back(ds.FieldByName(n));
    return out;
}

QStringList retrato(const std::vector<TField>& campos) {
    QStringList out;
    out.reserve(qsizetype(campos.size()));
    for (const TField& f : campos)
        out << f.AsString();
    return out;
}

// ---- Phase 1 --------------------------------------------------------------------------------

void gravaProdutoLocal(Contexto& ctx, TDataSet& r) {
    TAdsTable& tb = ctx.md.TbCadProdutos;
    auto de = [&](const char* c) { return r.FieldByName(QLatin1String(c)).AsString(); };
    auto para = [&](const char* c) { return tb.FieldByName(QLatin1String(c)); };
    const QString grupo = de("codgrupo"), produto = de("codproduto");
    if (tb.Locate(kChave, {grupo, produto})) {
        tb.Edit();
    } else {
        tb.Append();
        para("CodGrupo").SetAsString(grupo);
        para("CodProduto").SetAsString(produto);
        para("QtdeMinima").SetAsString(QStringLiteral("0"));
        para("QtdeAtual").SetAsString(QStringLiteral("0"));
    }
    para("Descricao").SetAsString(de("descricao"));
    if (const QString v = de("unidade"); !v.isEmpty())
        para("Unidade").SetAsString(v);
    if (const QString v = de("codsittrib"); !v.isEmpty())
        para("SitTrib").SetAsString(v);
    if (const QString v = de("ncm"); !v.isEmpty())
        para("NCM").SetAsString(v);
    para("Cor").SetAsString(de("cor"));
    para("Tamanho").SetAsString(de("tamanho"));
    para("CodBarras").SetAsString(de("codbarras"));
    para("PrecoAtacado").SetAsString(de("precoatacado"));
    para("PrecoVarejo").SetAsString(de("precovarejo"));
    para("Fabricacao").SetAsString(de("fabricacao"));
    para("PermiteDesc").SetAsBoolean(r.FieldByName(QStringLiteral("permitedesc")).AsBoolean());
    tb.Post();
}

// What refuses a product's code where a column of the given kinds would store it as another
// product's ("01" in an integer column becomes 1), `onde` naming the columns; null when it fits.
QString codigoRecusado(std::pair<Kind, Kind> kinds, const QString& grupo, const QString& produto,
                       std::pair<const char*, const char*> onde) {
    for (const auto& [kind, codigo, coluna] :
         {std::tuple{kinds.first, grupo, onde.first}, std::tuple{kinds.second, produto, onde.second}})
        if (!CodigoCabe(kind, codigo))
            return QStringLiteral("the code '%1' would become another product's in %2, an integer column")
                .arg(codigo, QLatin1String(coluna));
    return {};
}

QString recusaNaNuvem(std::pair<Kind, Kind> kinds, const QString& grupo, const QString& produto) {
    return codigoRecusado(kinds, grupo, produto, {"the cloud's codgrupo", "the cloud's codproduto"});
}

// Whether the product's code fits both its local columns and the cloud's. Null when it fits,
// else what refuses it.
QString codigoRecusado(Contexto& ctx, const QString& grupo, const QString& produto) {
    TAdsTable& tb = ctx.md.TbCadProdutos;
    const QString local =
        codigoRecusado({tb.FieldKind(QStringLiteral("CodGrupo")), tb.FieldKind(QStringLiteral("CodProduto"))}, grupo,
                       produto, {"the shop's CadProdutos.CodGrupo", "the shop's CadProdutos.CodProduto"});
    return local.isNull() ? recusaNaNuvem(CodigosDaNuvem(ctx), grupo, produto) : local;
}

// The store's first row of the product is rewritten, the columns as set on the dataset's row
// (which converts them as the cloud columns take them); the key as the cloud holds it.
void alteraLinhaNuvem(Contexto& ctx, TZQuery& z, const QString& tabela, const QStringList& colunas) {
    QByteArray sets;
    std::vector<Valor> params;
    for (const QString& c : colunas) {
        const TField f = z.FieldByName(c);
        sets +=
            (params.empty() ? "" : ", ") + valores::identificador(c) + " = $" + QByteArray::number(params.size() + 1);
        params.push_back(f.IsNull() ? Valor() : f.AsString().toUtf8());
    }
    const QString grupo = z.FieldByName(QStringLiteral("codgrupo")).AsString();
    const QString produto = z.FieldByName(QStringLiteral("codproduto")).AsString();
    z.Cancel();
    const IdentidadeDaTabela id = IdentidadeDaTabela::de(ctx.md.ZConnection1, tabela);
    const QByteArray primeira = id.primeiraEntre("t", {QStringLiteral("codgrupo"), QStringLiteral("codproduto")});
    const qsizetype n = qsizetype(params.size());
    params.push_back(ctx.loja().CnpjNormalizado().toUtf8());
    params.push_back(grupo.toUtf8());
    params.push_back(produto.toUtf8());
    PgResult r = ctx.md.ZConnection1.exec(
        "UPDATE " + id.nome() + " t SET " + sets + " WHERE t.\"cnpj\" = $" + QByteArray::number(n + 1) +
            " AND t.\"codgrupo\" = $" + QByteArray::number(n + 2) + " AND t.\"codproduto\" = $" +
            QByteArray::number(n + 3) + (primeira.isEmpty() ? QByteArray() : " AND " + primeira),
        params, Efeito::Escrita);
    if (QByteArray(PQcmdTuples(r.get())) != "1")
        throw ErroBanco(QStringLiteral("the row of %1 to change was no longer there").arg(tabela));
}

// The cloud product's columns the phase sets, and those it reads to find and create the row.
const char* const kColunasProdutoNuvem[] = {"cnpj",        "codgrupo",   "codproduto", "qtdeminima", "qtdeatual",
                                            "descricao",   "cor",        "tamanho",    "codbarras",  "precoatacado",
                                            "precovarejo", "fabricacao", "permitedesc"};

QString listaDeColunas(const auto& nomes) {
    QStringList out;
    for (const auto& n : nomes)
        out << QString::fromUtf8(valores::identificador(QString(n)));
    return out.join(QStringLiteral(", "));
}

void gravaProdutoNuvem(Contexto& ctx, TDataSet& r) {
    TZQuery& z = ctx.md.ZQuery2;
    auto de = [&](const char* c) { return r.FieldByName(QLatin1String(c)).AsString(); };
    auto para = [&](const char* c) { return z.FieldByName(QLatin1String(c)); };
    const QString grupo = de("codgrupo"), produto = de("codproduto");
    const QString tabela = ctx.tabela(QStringLiteral("loja_cadprodutos"));
    // Should the table hold the product twice, the row meant is the first in the table's key
    // order; the rewrite below names the same one.
    const IdentidadeDaTabela id = IdentidadeDaTabela::de(ctx.md.ZConnection1, tabela);
    prepara(z, {QStringLiteral("SELECT ") + listaDeColunas(kColunasProdutoNuvem), QStringLiteral("FROM ") + tabela,
                QStringLiteral("WHERE"), QStringLiteral("cnpj       = :Par0 and"),
                QStringLiteral("codgrupo   = :Par1 and"), QStringLiteral("codproduto = :Par2"),
                QString::fromUtf8(id.ordem({})) + QStringLiteral(" LIMIT 1")});
    z.Param(0).SetAsString(ctx.loja().CnpjNormalizado());
    z.Param(1).SetAsString(grupo);
    z.Param(2).SetAsString(produto);
    z.Open();
    const bool nova = z.RecordCount() == 0;
    if (nova) {
        z.Append();
        para("cnpj").SetAsString(ctx.loja().CNPJ);
        para("codgrupo").SetAsString(grupo);
        para("codproduto").SetAsString(produto);
        para("qtdeminima").SetAsString(QStringLiteral("0"));
        para("qtdeatual").SetAsString(QStringLiteral("0"));
    } else {
        z.First();
        z.Edit();
    }
    QStringList colunas;
    for (const char* c : {"descricao", "cor", "tamanho", "codbarras", "precoatacado", "precovarejo", "fabricacao"}) {
        para(c).SetAsString(de(c));
        colunas << QLatin1String(c);
    }
    para("permitedesc").SetAsBoolean(r.FieldByName(QStringLiteral("permitedesc")).AsBoolean());
    colunas << QStringLiteral("permitedesc");
    if (nova)
        z.Post();
    else
        alteraLinhaNuvem(ctx, z, tabela, colunas);
}

// The cloud rows go first, in one committed transaction, and the local product after: a run
// cut between the two finds the local product again and completes the removal, where the other
// order would leave the cloud's size rows for good.
void removeProduto(Contexto& ctx, TDataSet& r) {
    TAdsTable& tb = ctx.md.TbCadProdutos;
    TZQuery& z = ctx.md.ZQuery2;
    if (!tb.Locate(kChave, {r.FieldByName(QStringLiteral("codgrupo")).AsString(),
                            r.FieldByName(QStringLiteral("codproduto")).AsString()}))
        return;
    const QString grupo = tb.FieldByName(QStringLiteral("CodGrupo")).AsString();
    const QString produto = tb.FieldByName(QStringLiteral("CodProduto")).AsString();
    {
        TransacaoNuvem tx(ctx.md.ZConnection1);
        for (const char* base : {"loja_cadprodutos", "loja_cadprodutostabtamanholoja"}) {
            prepara(z, {QStringLiteral("DELETE"), QStringLiteral("FROM ") + ctx.tabela(QLatin1String(base)),
                        QStringLiteral("WHERE"), QStringLiteral("cnpj       = :Par0 and"),
                        QStringLiteral("codgrupo   = :Par1 and"), QStringLiteral("codproduto = :Par2")});
            z.Param(0).SetAsString(ctx.loja().CnpjNormalizado());
            z.Param(1).SetAsString(grupo);
            z.Param(2).SetAsString(produto);
            z.ExecSQL();
        }
        tx.commit();
    }
    tb.Delete();
}

// The columns of a product-change row that the phase reads.
const char* const kColunasAlteracao[] = {
    "cnpj", "quantidade", "tipo",    "codgrupo",  "codproduto",   "descricao",   "unidade",    "codsittrib",
    "ncm",  "cor",        "tamanho", "codbarras", "precoatacado", "precovarejo", "fabricacao", "permitedesc"};

// Walks one product-change table and applies its rows; returns the rows it read and applied
// or passed over, which are the only ones the phase may delete.
LinhasLidas caminhaAlteracoes(Contexto& ctx, const QString& base, bool mostraProduto) {
    TMD_FD& md = ctx.md;
    TZQuery& z = md.ZQuery1;
    const QString tabela = ctx.tabela(base);
    LinhasLidas lidas;
    for (const char* c : kColunasAlteracao)
        lidas.colunas << QLatin1String(c);
    // The table's own key, where it has one, is read to name the rows when they are deleted.
    const IdentidadeDaTabela id = IdentidadeDaTabela::de(md.ZConnection1, tabela);
    for (const QByteArray& k : id.chave())
        if (!lidas.colunas.contains(QString::fromUtf8(k)))
            lidas.colunas << QString::fromUtf8(k);
    prepara(z, {QStringLiteral("SELECT ") + listaDeColunas(lidas.colunas), QStringLiteral("FROM ") + tabela,
                QStringLiteral("WHERE"), QStringLiteral("cnpj       = :Par0 and"), QStringLiteral("quantidade = :Par1"),
                QStringLiteral("Order By codproduto")});
    z.Param(0).SetAsString(ctx.loja().CNPJ);
    z.Param(1).SetAsFloat(0);
    z.Open();
    ctx.ui.Maximo(z.RecordCount());
    ctx.ui.Posicao(0);
    const std::vector<TField> valoresLidos = campos(z, lidas.colunas);
    while (!z.Eof()) {
        const QString descricao = z.FieldByName(QStringLiteral("descricao")).AsString();
        ctx.ui.ProcessaMensagens();
        if (mostraProduto)
            ctx.ui.Mostra(QStringLiteral("Atualizando produto: ") + descricao);
        ctx.ui.Avanca();
        const QString tipo = z.FieldByName(QStringLiteral("tipo")).AsString();
        const bool age = tipo == QLatin1String("A") || tipo.isEmpty() || tipo == QLatin1String("E");
        const QString grupo = z.FieldByName(QStringLiteral("codgrupo")).AsString();
        const QString produto = z.FieldByName(QStringLiteral("codproduto")).AsString();
        if (age) {
            if (const QString recusa = codigoRecusado(ctx, grupo, produto); !recusa.isNull()) {
                // Taken as it would be stored it would rewrite or remove another product; it
                // stays for the office to mend, and the rows beside it apply.
                ctx.retem(QStringLiteral("product change row of %1 (codgrupo '%2', codproduto '%3', tipo \"%4\"): %5")
                              .arg(tabela, grupo, produto, tipo, recusa));
                z.Next();
                continue;
            }
        }
        std::vector<Valor> linha;
        for (const TField& f : valoresLidos)
            linha.push_back(f.AsValor());
        lidas.linhas.push_back(std::move(linha));
        try {
            if (tipo == QLatin1String("A") || tipo.isEmpty()) {
                gravaProdutoLocal(ctx, z);
                gravaProdutoNuvem(ctx, z);
            }
            if (tipo == QLatin1String("E"))
                removeProduto(ctx, z);
            ++ctx.movidos.produtos;
        } catch (const std::exception& e) {
            md.TbCadProdutos.Cancel();
            md.ZQuery2.Cancel();
            falhaDoProduto(
                QStringLiteral("%1 (%2, tipo \"%3\")").arg(nomeDoProduto(grupo, produto, descricao), tabela, tipo), e);
        }
        z.Next();
    }
    return lidas;
}

void apagaConsumidas(Contexto& ctx, const QString& base, const LinhasLidas& lidas) {
    ctx.md.ZQuery1.Close(); // as a sent delete would leave it
    // A delete of no rows removes nothing: the idle cycle is spared its round trip. Rows that
    // reached the table after its walk read it are not among these: they stay for the next run.
    escreveLidas(ctx.md.ZConnection1, IdentidadeDaTabela::de(ctx.md.ZConnection1, ctx.tabela(base)),
                 ctx.loja().CNPJ.toUtf8(), "t.\"quantidade\" = $2", {valores::deReal(0)}, {}, {}, lidas);
}

// ---- Phase 2 --------------------------------------------------------------------------------

// Local field and cloud column of each value the full upload sends, in the order it sends them.
struct Coluna {
    const char* local;
    const char* nuvem;
};
const Coluna kColunasCompletas[] = {
    {"CodGrupo", "codgrupo"},
    {"CodProduto", "codproduto"},
    {"Descricao", "descricao"},
    {"CodBarras", "codbarras"},
    {"Unidade", "unidade"},
    {"Cor", "cor"},
    {"Tamanho", "tamanho"},
    {"QtdeMinima", "qtdeminima"},
    {"QtdeAtual", "qtdeatual"},
    {"ValorBrutoUnit", "valorbrutounit"},
    {"PrecoAtacado", "precoatacado"},
    {"PrecoVarejo", "precovarejo"},
    {"PrecoCompra", "precocompra"},
    {"Solicitado", "solicitado"},
    {"DtSolicitacao", "dtsolicitacao"},
};

// What a product held when it was sent, by its key.
using Enviados = QHash<QString, QStringList>;

// Clears AtualizarNuvem, in one local transaction, of each sent product that still holds what
// was sent; a product that other software changed meanwhile keeps its flag for the next run.
void limpaMarcas(Contexto& ctx, const Enviados& enviados, const QStringList& nomes) {
    TMD_FD& md = ctx.md;
    TAdsQuery& q = md.Query1;
    TransacaoLocal tx(md.AdsConnection1, QStringLiteral("CadProdutos"));
    prepara(q, {QStringLiteral("SELECT *"), QStringLiteral("FROM CadProdutos"), QStringLiteral("WHERE"),
                QStringLiteral("AtualizarNuvem = :Par0")});
    q.Param(0).SetAsBoolean(true);
    q.Open();
    QList<std::pair<QString, QString>> limpar;
    if (!q.Eof()) {
        const TField grupo = q.FieldByName(QStringLiteral("CodGrupo"));
        const TField produto = q.FieldByName(QStringLiteral("CodProduto"));
        const std::vector<TField> atuais = campos(q, nomes);
        for (; !q.Eof(); q.Next()) {
            const auto it = enviados.constFind(chaveDe(grupo.AsString(), produto.AsString()));
            if (it != enviados.cend() && retrato(atuais) == *it)
                limpar.append({grupo.AsString(), produto.AsString()});
        }
    }
    // A few hundred keys per statement keeps within the engine's limits on parameters.
    constexpr qsizetype porComando = 400;
    TAdsQuery& w = md.Query2;
    for (qsizetype i = 0; i < limpar.size(); i += porComando) {
        const qsizetype n = std::min(porComando, limpar.size() - i);
        QString chaves;
        for (qsizetype k = 0; k < n; ++k)
            chaves += QStringLiteral("%1(:Par%2, :Par%3)")
                          .arg(k ? QStringLiteral(", ") : QString())
                          .arg(2 * k + 2)
                          .arg(2 * k + 3);
        prepara(w, {QStringLiteral("UPDATE CadProdutos"), QStringLiteral("SET AtualizarNuvem = :Par0"),
                    QStringLiteral("WHERE AtualizarNuvem = :Par1"),
                    QStringLiteral("and (CodGrupo, CodProduto) IN (VALUES ") + chaves + QLatin1Char(')')});
        w.Param(0).SetAsBoolean(false);
        w.Param(1).SetAsBoolean(true);
        for (qsizetype k = 0; k < n; ++k) {
            int p = int(2 * k + 2);
            for (const QString& v : {limpar[i + k].first, limpar[i + k].second}) {
                // Keys go in as they are stored: whole numbers as numbers, anything else as text.
                if (const auto inteiro = valores::paraInteiro(v.toUtf8()); inteiro && QString::number(*inteiro) == v)
                    w.Param(p++).SetAsInteger(*inteiro);
                else
                    w.Param(p++).SetAsString(v);
            }
        }
        w.ExecSQL();
    }
    tx.commit();
}

void textoCopia(QByteArray& out, const TField& f) {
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
bool mesmoNaNuvem(Kind k, const PGresult* r, int linha, int col, const std::optional<QByteArray>& local) {
    if (PQgetisnull(r, linha, col) || !local)
        return PQgetisnull(r, linha, col) && !local;
    const QByteArray nuvem(PQgetvalue(r, linha, col));
    switch (k) {
    case Kind::Integer:
    case Kind::Numeric:
        return decimalCurto(nuvem) == decimalCurto(*local);
    case Kind::Boolean: {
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

// Whether the store's cloud rows already are what the upload of these lines would leave: one
// row per line, each holding the line's values. The usual case after a quiet night; it costs the
// server one read of the store's rows instead of the lines' upload and comparison. Only the
// columns the upload writes are compared: whatever else the office keeps in the table is its own.
// The cloud product's columns the full upload does not send (fabricacao): an append leaves them
// at their defaults, and so must a rewrite. `valores` holds the defaults that are plain
// constants, the only ones a row can be compared with; `colunas` lists those same columns.
struct NaoEnviadas {
    QByteArray padrao;  // "a = DEFAULT, b = DEFAULT" for every such column of the table
    QByteArray colunas; // those with a constant default, each with `t.`
    QByteArray valores; // their defaults
};

NaoEnviadas naoEnviadas(TZConnection& c, const QByteArray& tb) {
    static const QRegularExpression constante(
        QStringLiteral(
            R"(^\(?(NULL|true|false|-?\d+(\.\d+)?|'(?:[^']|'')*')\)?(::[a-z][a-z0-9_ ]*(\(\d+(,\d+)?\))?(\[\])?)*$)"),
        QRegularExpression::CaseInsensitiveOption);
    const PgResult r = c.exec("SELECT a.attname, pg_get_expr(d.adbin, d.adrelid) FROM pg_attribute a LEFT JOIN "
                              "pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum WHERE a.attrelid = "
                              "CAST($1 AS regclass) AND a.attnum > 0 AND NOT a.attisdropped AND a.attname = "
                              "'fabricacao'",
                              {tb}, Efeito::Leitura);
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

// The lines the store's cloud rows lack, each line given by its index: those without a row
// and those whose row holds something else. Empty when the cloud holds every line as it is;
// nothing when the rows cannot be paired one to one with the lines, or the store has rows
// without a line: then only the whole merge on the server tells what to write.
std::optional<std::vector<int>> linhasQueFaltam(TZConnection& c, const QByteArray& tb, const QByteArray& cnpj,
                                                const QStringList& colunas, const NaoEnviadas& padroes,
                                                const QByteArray& copia) {
    const qsizetype iGrupo = colunas.indexOf(QStringLiteral("codgrupo"));
    const qsizetype iProduto = colunas.indexOf(QStringLiteral("codproduto"));
    if (iGrupo < 0 || iProduto < 0)
        return std::nullopt;
    QByteArray lista;
    for (const QString& col : colunas)
        lista += valores::identificador(col) + ", ";
    const PgResult r =
        c.exec("SELECT " + lista +
                   (padroes.colunas.isEmpty()
                        ? QByteArray("true")
                        : "ROW(" + padroes.colunas + ") IS NOT DISTINCT FROM ROW(" + padroes.valores + ")") +
                   " FROM " + tb + " t WHERE cnpj = $1",
               {cnpj}, Efeito::Leitura);
    const int n = PQntuples(r.get()), fim = int(colunas.size());
    std::vector<Kind> tipos;
    for (int col = 0; col < fim; ++col)
        tipos.push_back(kindDoTipo(PQftype(r.get(), col)));
    QHash<QByteArray, int> linhaDaChave;
    linhaDaChave.reserve(n);
    for (int i = 0; i < n; ++i) {
        // A row without a key pairs with no line: the whole merge takes it away.
        if (PQgetisnull(r.get(), i, int(iGrupo)) || PQgetisnull(r.get(), i, int(iProduto)))
            return std::nullopt;
        const QByteArray chave =
            QByteArray(PQgetvalue(r.get(), i, int(iGrupo))) + '\x1f' + PQgetvalue(r.get(), i, int(iProduto));
        if (linhaDaChave.contains(chave))
            return std::nullopt;
        linhaDaChave.insert(chave, i);
    }
    std::vector<int> faltam;
    std::vector<bool> pareada(size_t(n), false);
    int linha = 0;
    for (qsizetype de = 0; de < copia.size(); ++linha) {
        const qsizetype ate = copia.indexOf('\n', de);
        const auto campos = camposDaLinha(copia.mid(de, ate - de));
        de = ate + 1;
        if (qsizetype(campos.size()) != fim || !campos[size_t(iGrupo)] || !campos[size_t(iProduto)])
            return std::nullopt;
        const auto it = linhaDaChave.constFind(*campos[size_t(iGrupo)] + '\x1f' + *campos[size_t(iProduto)]);
        if (it == linhaDaChave.cend()) {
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

// Fills the store's cloud stock from the COPY lines in one transaction, as if its old rows were
// deleted and the lines appended, but writing only what differs: a quiet night's 20,000
// unchanged products cost the server no row written, and a morning with a few changed ones
// sends only those. Only the columns the lines carry are compared and written: a product's row
// keeps whatever else the office keeps in it (its own key, serials, defaults) while its key
// stays. Whether anything had to be sent: false when the cloud already held every line as it is.
bool trocaEstoque(Contexto& ctx, const QString& tabela, const QStringList& colunas, const QByteArray& copia,
                  const QStringList& nomes, bool chavesUnicas) {
    TZConnection& c = ctx.md.ZConnection1;
    const QByteArray cnpj = ctx.loja().CnpjNormalizado().toUtf8();
    const QByteArray tb = valores::identificador(tabela);
    auto lista = [](const QStringList& cols, const char* prefixo) {
        QByteArray out;
        for (const QString& col : cols)
            out += (out.isEmpty() ? "" : ", ") + QByteArray(prefixo) + valores::identificador(col);
        return out;
    };
    auto copiaPara = [&](const QByteArray& destino, const QByteArray& linhas, const QStringList& produtos) {
        if (linhas.isEmpty())
            return;
        try {
            c.copyIn("COPY " + destino + " (" + lista(colunas, "") + ") FROM STDIN", linhas);
        } catch (const ResultadoIncerto&) {
            throw;
        } catch (const ErroBanco& e) {
            // The server names the line it refused; name its product.
            static const QRegularExpression linha(QStringLiteral(R"(COPY \S+, line (\d+))"));
            const auto m = linha.match(QString::fromUtf8(e.what()));
            const qsizetype n = m.hasMatch() ? m.captured(1).toLongLong() : 0;
            if (n >= 1 && n <= produtos.size())
                falhaDoProduto(produtos[n - 1], e);
            throw;
        }
    };

    const QString enviando = QStringLiteral("Enviando estoque para a nuvem (%1 produtos)...").arg(copia.count('\n'));
    TransacaoNuvem tx(c);
    if (!chavesUnicas) {
        // Two lines with one key cannot be paired with cloud rows: the old way, whole.
        ctx.ui.Mostra(enviando);
        c.exec("DELETE FROM " + tb + " WHERE cnpj = $1", {cnpj}, Efeito::Escrita);
        copiaPara(tb, copia, nomes);
        tx.commit();
        return true;
    }
    ctx.ui.Mostra(QStringLiteral("Conferindo o estoque da loja na nuvem..."));
    const NaoEnviadas padroes = naoEnviadas(c, tb);
    const auto faltam = linhasQueFaltam(c, tb, cnpj, colunas, padroes, copia);
    if (faltam && faltam->empty()) {
        tx.commit();
        return false;
    }
    // The lines to merge land first in a table that lives only inside this transaction, so
    // nothing of it is left on a pooled server connection: the lines that differ when the
    // store's rows pair one to one with them, every line otherwise. It has the cloud table's
    // columns and checks, so that a refused value names its line; no default or serial of the
    // table runs for the lines, and the columns they do not fill may stay empty here (they are
    // never read from this table).
    const auto [carga, produtos] = faltam ? soAsLinhas(copia, nomes, *faltam) : std::pair{copia, nomes};
    c.exec("CREATE TEMP TABLE reposicao_carga (LIKE " + tb + " INCLUDING CONSTRAINTS) ON COMMIT DROP", {},
           Efeito::Escrita);
    QStringList enviadas;
    for (const QString& col : colunas)
        enviadas << QStringLiteral("'%1'").arg(col);
    c.exec("DO $$DECLARE c text; BEGIN FOR c IN SELECT attname FROM pg_attribute WHERE attrelid = "
           "'reposicao_carga'::regclass AND attnum > 0 AND NOT attisdropped AND attnotnull AND attname <> ALL "
           "(ARRAY[" +
               enviadas.join(QLatin1Char(',')).toUtf8() +
               "]) LOOP EXECUTE format('ALTER TABLE reposicao_carga ALTER %I DROP NOT NULL', c); END LOOP; END$$",
           {}, Efeito::Escrita);
    ctx.ui.Mostra(enviando);
    copiaPara("reposicao_carga", carga, produtos);
    // Without statistics the planner takes the fresh table for a small one and pairs it with
    // the store's rows in nested loops: work that grows with the square of the products. Those
    // of the key are all the joins need, and cost a fraction of the whole table's.
    c.exec("ANALYZE reposicao_carga (codgrupo, codproduto)", {}, Efeito::Escrita);
    const QByteArray todas = lista(colunas, ""), deT = lista(colunas, "t."), deC = lista(colunas, "c.");
    const QByteArray chave = "c.codgrupo = t.codgrupo AND c.codproduto = t.codproduto";
    if (!faltam) {
        // Of a key the cloud holds more than once, the first (in the table's key order, or as
        // read) stays. Looked for first, since keeping the rows paired one to one lets the rest
        // go in one pass of each kind.
        const PgResult repetidas = c.exec("SELECT EXISTS (SELECT 1 FROM " + tb +
                                              " WHERE cnpj = $1 GROUP BY codgrupo, "
                                              "codproduto HAVING count(*) > 1)",
                                          {cnpj}, Efeito::Leitura);
        if (QByteArray(PQgetvalue(repetidas.get(), 0, 0)) == "t") {
            const IdentidadeDaTabela id = IdentidadeDaTabela::de(c, tabela);
            c.exec("DELETE FROM " + tb + " t USING " + tb + " o WHERE t.cnpj = $1 AND o.cnpj = $1 AND " +
                       "o.codgrupo = t.codgrupo AND o.codproduto = t.codproduto AND (" + id.colunas("o") + ") < (" +
                       id.colunas("t") + ")",
                   {cnpj}, Efeito::Escrita);
        }
    }
    ctx.ui.Mostra(QStringLiteral("Gravando estoque na nuvem..."));
    // Rows of the store without a line go (when every line was loaded), rows that differ from
    // theirs are rewritten, lines without a row are added: disjoint sets, so one statement.
    c.exec("WITH " +
               (faltam ? QByteArray()
                       : "apagadas AS (DELETE FROM " + tb +
                             " t WHERE t.cnpj = $1 AND NOT EXISTS (SELECT 1 FROM reposicao_carga c WHERE " + chave +
                             ")), ") +
               "alteradas AS (UPDATE " + tb + " t SET (" + todas + ") = (" + deC + ")" + padroes.padrao +
               " FROM reposicao_carga c WHERE "
               "t.cnpj = $1 AND " +
               chave + " AND (" + deT + (padroes.colunas.isEmpty() ? QByteArray() : ", " + padroes.colunas) +
               ") IS DISTINCT FROM (" + deC + (padroes.valores.isEmpty() ? QByteArray() : ", " + padroes.valores) +
               ")) "
               "INSERT INTO " +
               tb + " (" + todas + ") SELECT " + deC +
               " FROM reposicao_carga c WHERE NOT EXISTS "
               "(SELECT 1 FROM " +
               tb + " t WHERE t.cnpj = $1 AND " + chave + ")",
           {cnpj}, Efeito::Escrita);
    tx.commit();
    return true;
}

void envioCompleto(Contexto& ctx) {
    TMD_FD& md = ctx.md;
    TAdsTable& tb = md.TbCadProdutos;
    TZQuery& z = md.ZQuery1;
    const QString tabela = ctx.tabela(QStringLiteral("loja_cadprodutos"));
    const QString cnpj = ctx.loja().CnpjNormalizado();

    QStringList camposLocais, colunas{QStringLiteral("cnpj")};
    for (const Coluna& c : kColunasCompletas)
        camposLocais << QLatin1String(c.local), colunas << QLatin1String(c.nuvem);
    camposLocais << QStringLiteral("PermiteDesc");
    colunas << QStringLiteral("permitedesc");

    ctx.ui.Mostra(QStringLiteral("Preparando o envio completo do estoque..."));
    // The append target is never posted: each value is set on its new row so that it is
    // checked and converted as the cloud column takes it, and the rows then go up in one COPY.
    // Only its columns are wanted: opening runs the statement, and the store's rows would
    // come back for nothing.
    prepara(z, {QStringLiteral("SELECT ") + listaDeColunas(colunas), QStringLiteral("FROM ") + tabela,
                QStringLiteral("WHERE cnpj = :Par0"), QStringLiteral("LIMIT 0")});
    z.Param(0).SetAsString(cnpj);
    z.Open();
    z.Append();

    ctx.ui.Maximo(tb.RecordCount());
    tb.First();
    QByteArray copia;
    QStringList nomes; // product of each COPY line, for errors
    Enviados enviados;
    QSet<QString> chavesNaNuvem; // each line's key as the cloud columns take it
    bool chavesUnicas = true;
    if (!tb.Eof()) {
        const TField descricao = tb.FieldByName(QStringLiteral("Descricao"));
        const TField grupo = tb.FieldByName(QStringLiteral("CodGrupo"));
        const TField produto = tb.FieldByName(QStringLiteral("CodProduto"));
        const TField permiteDesc = tb.FieldByName(QStringLiteral("PermiteDesc"));
        const std::vector<TField> locais = campos(tb, camposLocais);
        std::vector<std::pair<TField, TField>> pares; // local field, its cloud column
        for (const Coluna& c : kColunasCompletas)
            pares.emplace_back(tb.FieldByName(QLatin1String(c.local)), z.FieldByName(QLatin1String(c.nuvem)));
        const TField zCnpj = z.FieldByName(QStringLiteral("cnpj"));
        const TField zGrupo = z.FieldByName(QStringLiteral("codgrupo"));
        const TField zProduto = z.FieldByName(QStringLiteral("codproduto"));
        const TField zPermiteDesc = z.FieldByName(QStringLiteral("permitedesc"));
        const std::vector<TField> saida = campos(z, colunas);
        const std::pair codigosNaNuvem{z.FieldKind(QStringLiteral("codgrupo")),
                                       z.FieldKind(QStringLiteral("codproduto"))};
        for (; !tb.Eof(); tb.Next()) {
            ctx.ui.ProcessaMensagens();
            ctx.ui.Texto(QStringLiteral("Atualizando produto: ") + descricao.AsString());
            ctx.ui.Avanca();
            // A code the cloud would store as another's stays out, its flag kept, named.
            if (const QString recusa = recusaNaNuvem(codigosNaNuvem, grupo.AsString(), produto.AsString());
                !recusa.isNull()) {
                ctx.retem(nomeDoProduto(grupo.AsString(), produto.AsString(), descricao.AsString()) +
                          QStringLiteral(": ") + recusa);
                continue;
            }
            try {
                zCnpj.SetAsString(cnpj);
                for (const auto& [de, para] : pares)
                    para.SetAsString(de.AsString());
                zPermiteDesc.SetAsBoolean(permiteDesc.AsBoolean());
            } catch (const std::exception& e) {
                z.Cancel();
                falhaDoProduto(nomeDoProduto(grupo.AsString(), produto.AsString(), descricao.AsString()), e);
            }
            for (size_t i = 0; i < saida.size(); ++i) {
                if (i)
                    copia += '\t';
                textoCopia(copia, saida[i]);
            }
            copia += '\n';
            nomes << nomeDoProduto(grupo.AsString(), produto.AsString(), descricao.AsString());
            enviados.insert(chaveDe(grupo.AsString(), produto.AsString()), retrato(locais));
            if (chavesUnicas) {
                const QString chave =
                    zGrupo.IsNull() || zProduto.IsNull() ? QString() : chaveDe(zGrupo.AsString(), zProduto.AsString());
                if (chave.isNull() || chavesNaNuvem.contains(chave))
                    chavesUnicas = false;
                else
                    chavesNaNuvem.insert(chave);
            }
        }
    }
    z.Cancel();
    z.Close();

    if (trocaEstoque(ctx, tabela, colunas, copia, nomes, chavesUnicas))
        ctx.movidos.produtos += int(nomes.size());
    limpaMarcas(ctx, enviados, camposLocais);

    ctx.ui.Posicao(0);
    ctx.EstoqueCompletoEnviado = true;
}

void envioQuantidades(Contexto& ctx) {
    TMD_FD& md = ctx.md;
    TAdsQuery& q = md.Query1;
    TZQuery& z = md.ZQuery1;
    const QString tabela = ctx.tabela(QStringLiteral("loja_cadprodutos"));
    prepara(q, {QStringLiteral("SELECT *"), QStringLiteral("FROM CadProdutos"), QStringLiteral("WHERE"),
                QStringLiteral("AtualizarNuvem = :Par0")});
    q.Param(0).SetAsBoolean(true);
    q.Open();
    if (q.RecordCount() == 0)
        return;
    ctx.ui.Maximo(q.RecordCount());

    // Only the flagged products' cloud rows are read, through the index on the product key. The
    // untyped arrays take the key columns' own types, integer or text, so the same statement
    // serves either cloud; a product of both lists that was not flagged is read for nothing and
    // never found below. A code the cloud would store as another's names no cloud row of its
    // own: it is left out and named.
    const auto codigosNaNuvem = CodigosDaNuvem(ctx);
    QList<Valor> grupos, produtos;
    for (q.First(); !q.Eof(); q.Next()) {
        const QString g = q.FieldByName(QStringLiteral("CodGrupo")).AsString();
        const QString p = q.FieldByName(QStringLiteral("CodProduto")).AsString();
        if (const QString recusa = recusaNaNuvem(codigosNaNuvem, g, p); recusa.isNull())
            grupos << g.toUtf8(), produtos << p.toUtf8();
        else
            ctx.retem(nomeDoProduto(g, p, q.FieldByName(QStringLiteral("Descricao")).AsString()) +
                      QStringLiteral(": ") + recusa);
    }
    q.First();
    const IdentidadeDaTabela id = IdentidadeDaTabela::de(md.ZConnection1, tabela);
    prepara(z,
            {QStringLiteral("SELECT codgrupo, codproduto, qtdeatual"), QStringLiteral("FROM ") + tabela,
             QStringLiteral("WHERE"), QStringLiteral("cnpj = :Par0 and"), QStringLiteral("codgrupo = ANY (:Par1) and"),
             QStringLiteral("codproduto = ANY (:Par2)") + QString::fromUtf8(id.ordem({}))});
    z.Param(0).SetAsString(ctx.loja().CnpjNormalizado());
    z.Param(1).SetAsString(QString::fromUtf8(valores::literalDeArray(grupos)));
    z.Param(2).SetAsString(QString::fromUtf8(valores::literalDeArray(produtos)));
    z.Open();

    QJsonArray linhas;                  // key and quantity of each row to write, as text the columns convert
    QHash<QString, QString> chaveLocal; // the cloud's key of each product sent, to the local one
    Enviados enviados;
    // All quantities gathered so far go up in one statement. Only rows that it reports as written
    // count as sent; an answer lost on the way is "outcome unknown", never retried.
    auto envia = [&] {
        if (linhas.isEmpty())
            return;
        const PgResult r = GravaQuantidades(ctx, linhas, false);
        linhas = QJsonArray();
        Enviados gravados;
        for (int i = 0; i < PQntuples(r.get()); ++i) {
            const QString chave = chaveLocal.value(
                chaveDe(QString::fromUtf8(PQgetvalue(r.get(), i, 0)), QString::fromUtf8(PQgetvalue(r.get(), i, 1))));
            gravados.insert(chave, enviados.value(chave));
        }
        ctx.movidos.produtos += int(gravados.size());
        limpaMarcas(ctx, gravados, {QStringLiteral("QtdeAtual")});
    };
    while (!q.Eof()) {
        const QString descricao = q.FieldByName(QStringLiteral("Descricao")).AsString();
        const QString grupo = q.FieldByName(QStringLiteral("CodGrupo")).AsString();
        const QString produto = q.FieldByName(QStringLiteral("CodProduto")).AsString();
        ctx.ui.ProcessaMensagens();
        ctx.ui.Texto(QStringLiteral("Atualizando Qtde. produto: ") + descricao);
        ctx.ui.Avanca();
        if (recusaNaNuvem(codigosNaNuvem, grupo, produto).isNull() &&
            z.Locate(QStringLiteral("codgrupo;codproduto"), {grupo, produto})) {
            const QString qtde = q.FieldByName(QStringLiteral("QtdeAtual")).AsString();
            const QString grupoNuvem = z.FieldByName(QStringLiteral("codgrupo")).AsString();
            const QString produtoNuvem = z.FieldByName(QStringLiteral("codproduto")).AsString();
            try {
                z.Edit();
                TField f = z.FieldByName(QStringLiteral("qtdeatual"));
                f.SetAsString(qtde);
                linhas.append(
                    QJsonObject{{QStringLiteral("codgrupo"), grupoNuvem},
                                {QStringLiteral("codproduto"), produtoNuvem},
                                {QStringLiteral("qtdeatual"), f.IsNull() ? QJsonValue() : QJsonValue(f.AsString())}});
                z.Cancel();
            } catch (const std::exception& e) {
                z.Cancel();
                // The products before this one are sent all the same, as they would be one by one.
                envia();
                falhaDoProduto(nomeDoProduto(grupo, produto, descricao), e);
            }
            chaveLocal.insert(chaveDe(grupoNuvem, produtoNuvem), chaveDe(grupo, produto));
            enviados.insert(chaveDe(grupo, produto), QStringList{qtde});
        }
        q.Next();
    }
    ctx.ui.Mostra(QStringLiteral("Enviando quantidades para a nuvem..."));
    envia();
    ctx.ui.Posicao(0);
}

} // namespace

void Fase1ProdutosAlterados(Contexto& ctx) {
    const LinhasLidas alteracoes = caminhaAlteracoes(ctx, QStringLiteral("loja_transfprodloja"), true);
    ctx.ui.ProcessaMensagens();
    const LinhasLidas novos = caminhaAlteracoes(ctx, QStringLiteral("loja_transfprodnovoloja"), false);
    ctx.ui.Mostra(QString());
    ctx.ui.Posicao(0);
    ctx.ui.ProcessaMensagens();
    apagaConsumidas(ctx, QStringLiteral("loja_transfprodloja"), alteracoes);
    apagaConsumidas(ctx, QStringLiteral("loja_transfprodnovoloja"), novos);
}

void Fase2Estoque(Contexto& ctx) {
    if (!ctx.EstoqueCompletoEnviado)
        envioCompleto(ctx);
    else
        envioQuantidades(ctx);
}

} // namespace rp::sync
