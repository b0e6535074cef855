// The full stock upload: every local product's line, the store's cloud stock made exactly what
// deleting its rows and appending the lines would leave.
#include "CargaDoEstoque.h"

#include "Identidade.h"
#include "Sql.h"

#include <QRegularExpression>

#include <algorithm>

namespace rp {

namespace {

const QString kProdutos = QStringLiteral("loja_cadprodutos");

} // namespace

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
