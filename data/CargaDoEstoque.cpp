// The full stock upload: every local product's line, the store's cloud stock made exactly what
// deleting its rows and appending the lines would leave, and only the buckets of lines that
// differ from the store's rows sent and merged.
#include "CargaDoEstoque.h"

#include "Esquema.h"
#include "Identidade.h"
#include "Sql.h"

#include <QCryptographicHash>
#include <QRegularExpression>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace rp {

namespace {

const QString kProdutos = QStringLiteral("loja_cadprodutos");

// PostgreSQL's type oids the digest prints in a form of its own.
constexpr Oid kFloat4 = 700, kFloat8 = 701, kNumeric = 1700, kBpchar = 1042, kDate = 1082, kTimestamp = 1114,
              kTimestamptz = 1184;

// At most this many buckets: their digests go up on every first cycle (16 hex digits each), and
// the fewer the lines of each, the fewer go up when one of them changed.
constexpr int kMaisBaldes = 256;
constexpr int kLinhasPorBalde = 64;
// A bucket's digest in the text sent: 16 hex digits, or one of these, which no digest equals.
constexpr char kBaldeVazio[] = "----------------";
constexpr char kBaldeIncerto[] = "????????????????";

void textoCopia(QByteArray& out, const Valor& v) {
    if (v.isNull()) {
        out += "\\N";
        return;
    }
    // Most values hold nothing to escape: they go in whole.
    if (std::none_of(v.cbegin(), v.cend(), [](char c) { return c == '\\' || c == '\t' || c == '\n' || c == '\r'; })) {
        out += v;
        return;
    }
    for (char c : v) {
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

// A plain decimal the way a numeric column prints it: with a scale (numeric(p,s)), rounded half
// away from zero and written with exactly `escala` digits after the point ("+010.5" as "10.50"),
// as the column stores every value; without one (-1), once its trailing zeros are gone ("10.5"),
// as the digest takes such a column. Nothing when the text is no plain decimal.
std::optional<QByteArray> decimalComoNaNuvem(const QByteArray& texto, int escala) {
    const QByteArray t = texto.trimmed();
    qsizetype i = 0;
    bool negativo = false;
    if (i < t.size() && (t[i] == '-' || t[i] == '+'))
        negativo = t[i++] == '-';
    const auto digitos = [&] {
        const qsizetype de = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9')
            ++i;
        return t.mid(de, i - de);
    };
    QByteArray inteira = digitos(), fracao;
    if (i < t.size() && t[i] == '.')
        ++i, fracao = digitos();
    if (i != t.size() || (inteira.isEmpty() && fracao.isEmpty()))
        return std::nullopt;
    if (escala >= 0 && fracao.size() > escala) {
        const bool sobe = fracao[escala] >= '5';
        fracao.truncate(escala);
        if (sobe) {
            QByteArray digitos = inteira + fracao;
            qsizetype k = digitos.size() - 1;
            for (; k >= 0 && digitos[k] == '9'; --k)
                digitos[k] = '0';
            if (k < 0)
                digitos.prepend('1');
            else
                digitos[k] = char(digitos[k] + 1);
            inteira = digitos.left(digitos.size() - fracao.size());
            fracao = digitos.right(fracao.size());
        }
    }
    if (escala >= 0)
        fracao = fracao.leftJustified(escala, '0');
    else
        while (fracao.endsWith('0'))
            fracao.chop(1);
    qsizetype zeros = 0;
    while (zeros + 1 < inteira.size() && inteira[zeros] == '0')
        ++zeros;
    inteira.remove(0, zeros);
    if (inteira.isEmpty())
        inteira = "0";
    if (inteira == "0" && fracao.count('0') == fracao.size())
        negativo = false;
    QByteArray out;
    out.reserve(inteira.size() + fracao.size() + 2);
    if (negativo)
        out += '-';
    out += inteira;
    if (!fracao.isEmpty())
        out += '.', out += fracao;
    return out;
}

// A float as PostgreSQL 12 and later print it with extra_float_digits at 1: the shortest text
// that reads back as the same value, in exponent form below 1e-4 and from 1e15 (1e6 for real).
std::optional<QByteArray> realComoNaNuvem(const QByteArray& texto, bool simples) {
    const auto d = valores::paraReal(texto);
    if (!d)
        return std::nullopt;
    char buf[64];
    auto escreve = [&](std::chars_format f) {
        const auto r =
            simples ? std::to_chars(buf, buf + sizeof buf, float(*d), f) : std::to_chars(buf, buf + sizeof buf, *d, f);
        return QByteArray(buf, int(r.ptr - buf));
    };
    const QByteArray cientifico = escreve(std::chars_format::scientific);
    const int expoente = cientifico.mid(cientifico.indexOf('e') + 1).toInt();
    if (expoente < -4 || expoente >= (simples ? 6 : 15))
        return cientifico;
    return escreve(std::chars_format::fixed);
}

// A column's value in the form its digest takes it (nothing when that form cannot be told
// here: then the line's bucket is always sent), as the client computes it from the value sent...
std::optional<Valor> comoNaNuvem(Oid tipo, int modificador, const Valor& v) {
    if (v.isNull())
        return v;
    switch (tipo) {
    case kNumeric:
        // The scale of numeric(p,s) sits in the low 16 bits of the modifier, past its header.
        return decimalComoNaNuvem(v, modificador >= 4 ? ((modificador - 4) & 0xffff) : -1);
    case kFloat4:
    case kFloat8:
        return realComoNaNuvem(v, tipo == kFloat4);
    case kBpchar: {
        QByteArray t = v;
        while (t.endsWith(' '))
            t.chop(1);
        return t;
    }
    case kTimestamp:
    case kTimestamptz:
        return v + ".000000";
    default:
        return v;
    }
}

// ...and as the server computes it from the column `c` of row t: a numeric without a scale loses
// its trailing zeros, so that 1.50 and 1.5, equal numbers, print alike; one with a scale prints
// every value with it already. Dates and times print in ISO form whatever the DateStyle.
QByteArray comoNaNuvemSql(const CargaDoEstoque::Coluna& col) {
    const QByteArray c = "t." + valores::identificador(col.nome);
    switch (col.tipo) {
    case kNumeric:
        if (col.modificador >= 4)
            return c + "::text";
        return "CASE WHEN strpos(" + c + "::text, '.') > 0 THEN rtrim(rtrim(" + c + "::text, '0'), '.') ELSE " + c +
               "::text END";
    case kDate:
        return "to_char(" + c + ", 'YYYY-MM-DD')";
    case kTimestamp:
    case kTimestamptz:
        return "to_char(" + c + ", 'YYYY-MM-DD HH24:MI:SS.US')";
    default:
        return c + "::text";
    }
}

// Each value goes into a line's digest text as quote_nullable writes it (NULL, 'text' with its
// quotes doubled, E'text' with its backslashes doubled too), the values joined by commas: no two
// lists of values make the same text.
void acrescentaAoResumo(QByteArray& texto, const Valor& v) {
    if (!texto.isEmpty())
        texto += ',';
    if (v.isNull()) {
        texto += "NULL";
        return;
    }
    if (!v.contains('\\') && !v.contains('\'')) {
        texto += '\'', texto += v, texto += '\'';
        return;
    }
    if (v.contains('\\'))
        texto += 'E';
    texto += '\'';
    for (char c : v) {
        if (c == '\'' || c == '\\')
            texto += c;
        texto += c;
    }
    texto += '\'';
}
QByteArray resumoSql(const QByteArray& valor) {
    return "quote_nullable(" + valor + ")";
}

// The bucket of row t, from the first four hex digits of the md5 of its key's digest text.
QByteArray baldeSql(const QByteArray& textoDaChave, const QByteArray& baldes) {
    return "(('x' || left(md5(convert_to(" + textoDaChave + ", 'UTF8')), 4))::bit(16)::int % " + baldes + "::int)";
}

// Fixes the shape of this transaction's plans whatever the statistics of the office's table say:
// the store's rows through an index on cnpj where the table has one, and joined with the lines
// by hash or merge joins. Left to its estimates, a planner told that the table is empty (analyzed
// while it was, freshly restored, never analyzed) pairs the lines with it in nested loops that
// scan the table once per line, or reads every store's rows for one store's. No parallel plan
// (the digest relies on its rows' order) and no compiling of the expressions, which costs more
// than it saves on one store's rows. Floats print the shortest way, as the digest takes them.
QByteArray planosFixos(bool temReal) {
    return QByteArray("SELECT set_config('enable_nestloop', 'off', true), set_config('enable_seqscan', 'off', true), "
                      "set_config('max_parallel_workers_per_gather', '0', true), set_config('jit', 'off', true)") +
           (temReal ? ", set_config('extra_float_digits', '1', true)" : "");
}

// The cloud product's columns the full upload does not send (fabricacao): an append leaves them
// at their defaults, and so must a rewrite. `valores` holds the defaults that are plain
// constants, the only ones a row can be compared with; `colunas` lists those same columns.
struct NaoEnviadas {
    QByteArray padrao;  // ", a = DEFAULT, b = DEFAULT" for every such column of the table
    QByteArray colunas; // those with a constant default, each with `t.`
    QByteArray valores; // their defaults
};

// From the columns the upload does not send and their defaults' expressions (null: none).
NaoEnviadas naoEnviadas(const std::vector<std::pair<QByteArray, Valor>>& padroes) {
    static const QRegularExpression constante(
        QStringLiteral(
            R"(^\(?(NULL|true|false|-?\d+(\.\d+)?|'(?:[^']|'')*')\)?(::[a-z][a-z0-9_ ]*(\(\d+(,\d+)?\))?(\[\])?)*$)"),
        QRegularExpression::CaseInsensitiveOption);
    NaoEnviadas out;
    for (const auto& [coluna, padrao] : padroes) {
        const QByteArray nome = valores::identificador(coluna);
        const QByteArray expr = padrao.isNull() ? QByteArray("NULL") : padrao;
        out.padrao += ", " + nome + " = DEFAULT";
        if (!constante.match(QString::fromUtf8(expr)).hasMatch())
            continue;
        out.colunas += (out.colunas.isEmpty() ? "" : ", ") + QByteArray("t.") + nome;
        out.valores += (out.valores.isEmpty() ? "" : ", ") + expr;
    }
    return out;
}

// The same read from the catalogue, where the connection did not know the table's columns.
std::vector<std::pair<QByteArray, Valor>> padroesNaoEnviados(ConexaoNuvem& c, const QByteArray& tb) {
    sql::Parametros p;
    const QByteArray tabela = p.adiciona(tb);
    const ResultadoPg r =
        c.executa("SELECT a.attname, pg_get_expr(d.adbin, d.adrelid) FROM pg_attribute a LEFT JOIN "
                  "pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum WHERE a.attrelid = CAST(" +
                      tabela + " AS regclass) AND a.attnum > 0 AND NOT a.attisdropped AND a.attname = 'fabricacao'",
                  p.valores(), Efeito::Leitura);
    std::vector<std::pair<QByteArray, Valor>> out;
    for (int i = 0; i < PQntuples(r.get()); ++i)
        out.emplace_back(QByteArray(PQgetvalue(r.get(), i, 0)), valorDe(r.get(), i, 1));
    return out;
}

// The digest texts of row t, as the server builds them: the row's (every sent column but cnpj,
// then whether the columns the upload does not send hold their defaults) and its key's.
std::pair<QByteArray, QByteArray> textosSql(const std::vector<CargaDoEstoque::Coluna>& colunas,
                                            const NaoEnviadas& padroes) {
    QByteArray linha, chave;
    for (size_t i = 1; i < colunas.size(); ++i) {
        const QByteArray parte = resumoSql(comoNaNuvemSql(colunas[i]));
        linha += (linha.isEmpty() ? "" : " || ',' || ") + parte;
        if (colunas[i].daChave)
            chave += (chave.isEmpty() ? "" : " || ',' || ") + parte;
    }
    // A rewrite puts them back to their defaults, so a row that left them differs.
    if (!padroes.colunas.isEmpty())
        linha += " || CASE WHEN ROW(" + padroes.colunas + ") IS NOT DISTINCT FROM ROW(" + padroes.valores +
                 ") THEN '' ELSE 'D' END";
    return {linha, chave};
}

// The buckets whose digest the server finds other than `resumos` (16 characters a bucket) over
// the store's rows: those where a row or a line of the store differs, is missing or is too many.
std::vector<int> baldesDiferentes(ConexaoNuvem& c, const QByteArray& tb, const QByteArray& cnpj,
                                  const std::pair<QByteArray, QByteArray>& textos, int baldes,
                                  const QByteArray& resumos) {
    sql::Parametros p;
    const QByteArray daLoja = p.adiciona(cnpj);
    const QByteArray numero = p.adiciona(QByteArray::number(baldes));
    const QByteArray enviados = p.adiciona(resumos);
    const QByteArray vazio = p.adiciona(kBaldeVazio);
    // The row digests reach each bucket's string_agg in order: sorted once by bucket and digest
    // (text in the C collation sorts as the hex it is), an order that a hash or a group
    // aggregate both keep with parallel plans off. Were it lost, a bucket would only look
    // different and be sent for nothing.
    const ResultadoPg r =
        c.executa("SELECT g.b FROM generate_series(0, " + numero +
                      "::int - 1) AS g(b) LEFT JOIN (SELECT b, left(md5(string_agg(h, "
                      "'')), 16) AS d FROM (SELECT " +
                      baldeSql(textos.second, numero) + " AS b, md5(convert_to(" + textos.first +
                      ", 'UTF8')) COLLATE \"C\" AS h FROM " + tb + " t WHERE t.cnpj = " + daLoja +
                      " ORDER BY 1, 2) r GROUP BY b) s ON s.b = g.b WHERE s.d IS DISTINCT FROM nullif(substr(" +
                      enviados + "::text, g.b * 16 + 1, 16), " + vazio + "::text) ORDER BY 1",
                  p.valores(), Efeito::Leitura);
    std::vector<int> out;
    for (int i = 0; i < PQntuples(r.get()); ++i)
        out.push_back(QByteArray(PQgetvalue(r.get(), i, 0)).toInt());
    return out;
}

// The COPY lines of the given buckets, and the product name of each.
std::pair<QByteArray, QStringList> linhasDosBaldes(const QByteArray& copia, const QByteArray& nomes,
                                                   const std::vector<qsizetype>& inicios,
                                                   const std::vector<qsizetype>& iniciosDosNomes,
                                                   const std::vector<bool>& carregar) {
    std::pair<QByteArray, QStringList> out;
    for (size_t i = 0; i + 1 < inicios.size(); ++i) {
        if (!carregar[i])
            continue;
        out.first += copia.mid(inicios[i], inicios[i + 1] - inicios[i]);
        out.second << QString::fromUtf8(nomes.mid(iniciosDosNomes[i], iniciosDosNomes[i + 1] - iniciosDosNomes[i]));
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
void preparaCarga(ConexaoNuvem& c, const QByteArray& tb, const QStringList& colunas) {
    QStringList enviadas;
    for (const QString& col : colunas)
        enviadas << QStringLiteral("'%1'").arg(col);
    c.executa(
        "DO $carga$DECLARE c text; BEGIN CREATE TEMP TABLE reposicao_carga (LIKE " + tb +
            " INCLUDING CONSTRAINTS) ON COMMIT DROP; FOR c IN SELECT attname FROM pg_attribute WHERE attrelid = "
            "'reposicao_carga'::regclass AND attnum > 0 AND NOT attisdropped AND attnotnull AND attname <> ALL "
            "(ARRAY[" +
            enviadas.join(QLatin1Char(',')).toUtf8() +
            "]) LOOP EXECUTE format('ALTER TABLE reposicao_carga ALTER %I DROP NOT NULL', c); END LOOP; END$carga$",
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

// Rows of the store in the loaded buckets without a line go, rows that differ from theirs are
// rewritten, lines without a row are added: disjoint sets, so one statement. It goes out with the
// COMMIT, so a link that stalls after it holds no row lock of the office's table.
void mescla(TransacaoNuvem& tx, const QByteArray& tb, const QByteArray& cnpj, const QStringList& colunas,
            const NaoEnviadas& padroes, const QByteArray& textoDaChave, const Valor& baldes, const Valor& carregados) {
    sql::Parametros p;
    const QByteArray daLoja = p.adiciona(cnpj);
    const QByteArray todas = sql::lista(colunas), deT = sql::lista(colunas, "t"), deC = sql::lista(colunas, "c");
    const QByteArray chave = "c.codgrupo = t.codgrupo AND c.codproduto = t.codproduto";
    const QByteArray numero = p.adiciona(baldes);
    const QByteArray apagadas = "apagadas AS (DELETE FROM " + tb + " t WHERE t.cnpj = " + daLoja + " AND " +
                                baldeSql(textoDaChave, numero) + " = ANY (" + p.adiciona(carregados) +
                                "::int[]) AND NOT EXISTS (SELECT 1 FROM reposicao_carga c WHERE " + chave + ")), ";
    const QByteArray comparadasT = deT + (padroes.colunas.isEmpty() ? QByteArray() : ", " + padroes.colunas);
    const QByteArray comparadasC = deC + (padroes.valores.isEmpty() ? QByteArray() : ", " + padroes.valores);
    tx.confirmaCom("WITH " + apagadas + "alteradas AS (UPDATE " + tb + " t SET (" + todas + ") = (" + deC + ")" +
                       padroes.padrao + " FROM reposicao_carga c WHERE t.cnpj = " + daLoja + " AND " + chave +
                       " AND (" + comparadasT + ") IS DISTINCT FROM (" + comparadasC + ")) INSERT INTO " + tb + " (" +
                       todas + ") SELECT " + deC + " FROM reposicao_carga c WHERE NOT EXISTS (SELECT 1 FROM " + tb +
                       " t WHERE t.cnpj = " + daLoja + " AND " + chave + ")",
                   p.valores());
}

} // namespace

CargaDoEstoque::CargaDoEstoque(ConexaoNuvem& c, const RegistroDaLoja& loja, const QStringList& colunas)
    : c_(c), tabela_(loja.Tabela(kProdutos)), cnpj_(loja.CnpjPara(kProdutos).toUtf8()) {
    // Only listed columns go up: one the description lacks is the program's own fault.
    const esquema::TabelaDaNuvem& produtos = esquema::daNuvem(kProdutos);
    for (const QString& nome :
         QStringList{QStringLiteral("cnpj")} + colunas + QStringList{QStringLiteral("permitedesc")})
        nomesDasColunas_ << QString::fromUtf8(produtos.coluna(nome));
    descreve();
}

// The sent columns' types, described once per connection: each value is checked and converted
// as its column takes it, and printed for the digest as the server prints it.
void CargaDoEstoque::descreve() {
    linhas_.reserve(1024);
    // What the connection read of the table's columns on its first cycle, when it holds every
    // sent column; else one description.
    if (const TabelaInfo* t = c_.tabelaConhecida(tabela_); t && !t->colunas.empty()) {
        std::vector<Coluna> achadas;
        std::vector<std::pair<QByteArray, Valor>> padroes;
        for (const QString& nome : nomesDasColunas_)
            for (const ColunaDaTabela& c : t->colunas)
                if (c.nome == nome.toUtf8())
                    achadas.push_back({c.nome, c.tipo, c.modificador, kindDoTipo(c.tipo),
                                       c.nome == "codgrupo" || c.nome == "codproduto"});
        for (const ColunaDaTabela& c : t->colunas)
            if (c.nome == "fabricacao")
                padroes.emplace_back(c.nome, c.padrao);
        if (achadas.size() == size_t(nomesDasColunas_.size())) {
            colunas_ = std::move(achadas);
            padroes_ = std::move(padroes);
            for (const Coluna& c : colunas_)
                temReal_ = temReal_ || c.tipo == kFloat4 || c.tipo == kFloat8;
            return;
        }
    }
    const PGresult* r =
        c_.describePrepared("SELECT " + sql::lista(nomesDasColunas_) + " FROM " + valores::identificador(tabela_));
    for (int i = 0; i < PQnfields(r); ++i) {
        const Oid tipo = PQftype(r, i);
        const QByteArray nome(PQfname(r, i));
        colunas_.push_back({nome, tipo, PQfmod(r, i), kindDoTipo(tipo), nome == "codgrupo" || nome == "codproduto"});
        temReal_ = temReal_ || tipo == kFloat4 || tipo == kFloat8;
    }
}

std::pair<TipoDeValor, TipoDeValor> CargaDoEstoque::tiposDosCodigos() {
    const auto kind = [&](const QString& nome) { return colunas_[size_t(nomesDasColunas_.indexOf(nome))].kind; };
    return {kind(QStringLiteral("codgrupo")), kind(QStringLiteral("codproduto"))};
}

void CargaDoEstoque::acrescenta(const QStringList& valores, const Valor& permiteDesc, const QString& nome) {
    // The line is made whole before anything of it is kept: a value refused leaves no half line.
    // The buffers keep their room from line to line.
    QByteArray& linha = linha_;
    QByteArray& texto = texto_;
    QByteArray& chave = chave_;
    linha.resize(0), texto.resize(0), chave.resize(0);
    bool certo = true, chaveCerta = true;
    const qsizetype ultima = qsizetype(colunas_.size()) - 1;
    for (qsizetype i = 0; i <= ultima; ++i) {
        const Coluna& col = colunas_[size_t(i)];
        Valor v;
        if (i == 0) {
            v = cnpj_;
        } else if (i == ultima) {
            v = valores::deBooleano(verdadeiro(permiteDesc, QStringLiteral("PermiteDesc")));
        } else {
            const QString bruto = valores.value(i - 1);
            const auto n = valores::normaliza(col.kind, bruto);
            if (!n)
                throw ErroBanco(QStringLiteral("estoque na nuvem: o campo '%1' não aceita '%2': não é %3")
                                    .arg(QString::fromUtf8(col.nome), bruto, sql::nomeDoTipo(col.kind)));
            v = *n;
        }
        if (i)
            linha += '\t';
        textoCopia(linha, v);
        if (i == 0)
            continue; // cnpj: the server's rows are the store's by their condition
        const auto impresso = comoNaNuvem(col.tipo, col.modificador, v);
        certo = certo && impresso;
        if (!impresso) {
            // Without its key's form the line has no bucket: then the whole upload goes as before.
            chaveCerta = chaveCerta && !col.daChave;
            continue;
        }
        acrescentaAoResumo(texto, *impresso);
        if (col.daChave)
            acrescentaAoResumo(chave, *impresso);
    }
    linha += '\n';
    Linha l{copia_.size(), nomes_.size(), 0};
    const QByteArray md5DaChave = QCryptographicHash::hash(chave, QCryptographicHash::Md5);
    l.chave = (quint32(uchar(md5DaChave[0])) << 8) | quint32(uchar(md5DaChave[1]));
    copia_ += linha;
    nomes_ += nome.toUtf8();
    linhas_.push_back(l);
    std::array<char, 16> resumo{};
    if (certo) {
        const QByteArray md5 = QCryptographicHash::hash(texto, QCryptographicHash::Md5);
        std::copy(md5.cbegin(), md5.cend(), resumo.begin());
    }
    resumos_.push_back(resumo);
    incertas_.push_back(!certo);
    if (!chavesUnicas_)
        return;
    const qsizetype antes = chaves_.size();
    chaves_.insert(chave);
    chavesUnicas_ = chaveCerta && chaves_.size() > antes;
}

QByteArray CargaDoEstoque::resumosDosBaldes() const {
    // Each bucket's line digests in hex, in order (raw bytes sort as their hex does), as one
    // text, and its md5: the same the server takes of the store's rows.
    std::vector<quint32> ordem(linhas_.size());
    for (size_t i = 0; i < ordem.size(); ++i)
        ordem[i] = quint32(i);
    std::sort(ordem.begin(), ordem.end(), [&](quint32 a, quint32 b) {
        const int ba = baldeDe(a), bb = baldeDe(b);
        // Raw bytes compared unsigned sort as their hex does.
        return ba != bb ? ba < bb : std::memcmp(resumos_[a].data(), resumos_[b].data(), resumos_[a].size()) < 0;
    });
    QByteArray out;
    out.reserve(qsizetype(16) * baldes_);
    size_t k = 0;
    for (int b = 0; b < baldes_; ++b) {
        if (k == ordem.size() || baldeDe(ordem[k]) != b) {
            out += kBaldeVazio;
            continue;
        }
        QCryptographicHash md5(QCryptographicHash::Md5);
        bool incerto = false;
        for (; k < ordem.size() && baldeDe(ordem[k]) == b; ++k) {
            incerto = incerto || incertas_[ordem[k]];
            static constexpr char kHexa[] = "0123456789abcdef";
            char hexa[32];
            for (size_t j = 0; j < 16; ++j) {
                const auto b = uchar(resumos_[ordem[k]][j]);
                hexa[2 * j] = kHexa[b >> 4], hexa[2 * j + 1] = kHexa[b & 15];
            }
            md5.addData(QByteArrayView(hexa, 32));
        }
        out += incerto ? QByteArray(kBaldeIncerto) : md5.result().toHex().left(16);
    }
    return out;
}

// Fills the store's cloud stock from the lines in one transaction, as if its old rows were
// deleted and the lines appended, but writing only what differs: a quiet night's 20,000
// unchanged products cost one digest of the store's rows and no row read or written, and a
// morning with a few changed ones sends only their buckets. Only the columns the lines carry are
// compared and written: a product's row keeps whatever else the office keeps in it (its own
// key, serials, defaults) while its key stays.
bool CargaDoEstoque::grava(const std::function<void(EtapaDoEstoque)>& etapa) {
    const QByteArray tb = valores::identificador(tabela_);
    // The transaction's plans are fixed in the exchange that opens it.
    TransacaoNuvem tx(c_, planosFixos(temReal_));
    if (!chavesUnicas_) {
        // Two lines with one key cannot be paired with cloud rows: the old way, whole.
        enviadas_ = linhas();
        etapa(EtapaDoEstoque::Enviando);
        sql::Parametros p;
        c_.executa("DELETE FROM " + tb + " WHERE cnpj = " + p.adiciona(cnpj_), p.valores(), Efeito::Escrita);
        QStringList todos;
        for (size_t i = 0; i < linhas_.size(); ++i)
            todos << QString::fromUtf8(nomes_.mid(
                linhas_[i].inicioDoNome,
                (i + 1 < linhas_.size() ? linhas_[i + 1].inicioDoNome : nomes_.size()) - linhas_[i].inicioDoNome));
        copiaPara(c_, tb, nomesDasColunas_, copia_, todos);
        tx.confirma();
        return true;
    }
    etapa(EtapaDoEstoque::Conferindo);
    enviadas_ = 0;
    if (!padroes_)
        padroes_ = padroesNaoEnviados(c_, tb);
    const NaoEnviadas padroes = naoEnviadas(*padroes_);
    baldes_ = std::clamp(int(linhas_.size()) / kLinhasPorBalde, 1, kMaisBaldes);
    const std::vector<int> diferentes =
        baldesDiferentes(c_, tb, cnpj_, textosSql(colunas_, padroes), baldes_, resumosDosBaldes());
    baldesDiferentes_ = int(diferentes.size());
    if (diferentes.empty()) {
        tx.confirma();
        return false;
    }
    std::vector<bool> carregar(linhas_.size(), false);
    {
        std::vector<bool> difere(size_t(baldes_), false);
        for (int b : diferentes)
            difere[size_t(b)] = true;
        for (size_t i = 0; i < linhas_.size(); ++i)
            carregar[i] = difere[size_t(baldeDe(i))];
    }
    std::vector<qsizetype> inicios, iniciosDosNomes;
    for (const Linha& l : linhas_)
        inicios.push_back(l.inicio), iniciosDosNomes.push_back(l.inicioDoNome);
    inicios.push_back(copia_.size()), iniciosDosNomes.push_back(nomes_.size());
    const auto [carga, produtos] = linhasDosBaldes(copia_, nomes_, inicios, iniciosDosNomes, carregar);
    enviadas_ = produtos.size();
    preparaCarga(c_, tb, nomesDasColunas_);
    etapa(EtapaDoEstoque::Enviando);
    copiaPara(c_, "reposicao_carga", nomesDasColunas_, carga, produtos);
    apagaRepetidas(c_, IdentidadeDaTabela::de(c_, tabela_), cnpj_);
    etapa(EtapaDoEstoque::Gravando);
    std::vector<qint64> numeros(diferentes.begin(), diferentes.end());
    mescla(tx, tb, cnpj_, nomesDasColunas_, padroes, textosSql(colunas_, padroes).second, QByteArray::number(baldes_),
           valores::literalDeArray(numeros));
    return true;
}

} // namespace rp
