/*
 * Builds the cloud's reads and writes of sales and sends them through one shared Lote. pedeTipos
 * and procuraVendas queue reads, each with a reader that executa later runs on its result. An
 * EscritaDeVenda gathers the statements of one unit, and enfileira adds them to the same Lote.
 * Column types must be loaded first, by pedeTipos and then executa, because each text written is
 * checked against the type of its column.
 */
#include "VendasNuvem.h"

#include "Esquema.h"
#include "Identidade.h"
#include "Parada.h"

namespace rp {

namespace {

using valores::identificador;

// Gives the base name that the store's table, its cnpj and the cloud's column names are looked up
// by. The header leaves the switch and takes the last return.
QString base(ParteDaVenda parte) {
    switch (parte) {
    case ParteDaVenda::Itens:
        return QStringLiteral("loja_vendasitens");
    case ParteDaVenda::Pagamentos:
        return QStringLiteral("loja_vendaspagto");
    case ParteDaVenda::Encomendas:
        return QStringLiteral("loja_vendasdigenc");
    case ParteDaVenda::Cabecalho:
        break;
    }
    return QStringLiteral("loja_vendas");
}

std::vector<QByteArray> nomes(const std::vector<sql::Coluna>& colunas) {
    std::vector<QByteArray> out;
    out.reserve(colunas.size());
    for (const sql::Coluna& c : colunas)
        out.push_back(c.nome);
    return out;
}

} // namespace

// ---- The writes of one unit -----------------------------------------------------------------

sql::Coluna EscritaDeVenda::coluna(ParteDaVenda parte, QStringView nome, const QString& texto) {
    // Pairs a cloud column with its value in the form the column's type takes. The type decides
    // what is valid: "abc" passes for a text column and throws for an integer one.
    const QString tabela = nuvem_.tabela(parte);
    const QByteArray col = VendasNuvem::coluna(parte, nome);
    TipoDeValor k = TipoDeValor::Text;
    // Both exceptions are handed the unit's label on their way out, since tipo() knows only the
    // table and the column.
    try {
        k = nuvem_.tipo(tabela, col);
    } catch (const ErroBanco& e) {
        e.relancaCom(rotulo_);
    } catch (const parada::Interrompido& e) {
        e.relancaCom(rotulo_);
    }
    auto v = valores::normaliza(k, texto);
    // Nullopt is a refusal and differs from a null value: blank text for a numeric column yields
    // NULL and goes through.
    if (!v)
        throw ErroBanco(QStringLiteral("%1: a coluna '%2' da tabela %3 da nuvem não aceita '%4': não é %5")
                            .arg(rotulo_, nome.toString(), tabela, texto, sql::nomeDoTipo(k)));
    return {col, *v};
}

// Only stores the statement. As the shared batch is not touched before enfileira, a conversion
// error halfway through a sale leaves nothing of it queued.
void EscritaDeVenda::comando(QByteArray sql, std::vector<Valor> params, QByteArray estado, QString explicacao) {
    comandos_.push_back({std::move(sql), std::move(params), std::move(estado), std::move(explicacao)});
}

// Serves both the insert and the rewrite. The key columns are added just for the insert, as the
// rewrite searches by them instead of setting them. The state comes from `situacao`, not from the
// sale's own field; without one the column is not named, so an insert leaves it to the table's
// default and a rewrite keeps what the cloud holds.
std::vector<sql::Coluna> EscritaDeVenda::colunasDoCabecalho(const VendaLocal& v, const std::optional<QString>& situacao,
                                                            bool comChave) {
    constexpr ParteDaVenda parte = ParteDaVenda::Cabecalho;
    std::vector<sql::Coluna> cab;
    if (comChave) {
        cab.push_back(coluna(parte, u"cnpj", nuvem_.cnpj(parte)));
        cab.push_back(coluna(parte, u"numerovenda", v.numeroTexto));
    }
    cab.push_back(coluna(parte, u"dataemissao", v.dataEmissao));
    cab.push_back(coluna(parte, u"horasaida", v.horaSaida));
    cab.push_back(coluna(parte, u"totalgeral", v.totalGeral));
    cab.push_back(coluna(parte, u"vendedor", v.vendedor));
    cab.push_back(coluna(parte, u"desconto", v.totalDesc));
    if (situacao)
        cab.push_back(coluna(parte, u"situacao", *situacao));
    cab.push_back(coluna(parte, u"motivo", v.motivo));
    cab.push_back(coluna(parte, u"qtdeitens", v.qtdeItens));
    // Written on a rewrite too, so whatever the cloud's row held in this column goes back to "N".
    cab.push_back(coluna(parte, u"recebido", QStringLiteral("N")));
    return cab;
}

void EscritaDeVenda::insereCabecalho(const VendaLocal& venda, const std::optional<QString>& situacao) {
    constexpr ParteDaVenda parte = ParteDaVenda::Cabecalho;
    const QString t = nuvem_.tabela(parte);
    sql::Parametros p;
    // insercao fills p while it writes the text, so it needs a statement of its own. Inside one
    // call the order of arguments is not fixed, and valores() could empty p first.
    QByteArray texto = sql::insercao(identificador(t), colunasDoCabecalho(venda, situacao, true), p);
    comando(std::move(texto), std::move(p).valores());
}

void EscritaDeVenda::reescreveCabecalho(const VendaLocal& venda, const std::optional<QString>& situacao) {
    constexpr ParteDaVenda parte = ParteDaVenda::Cabecalho;
    const QString t = nuvem_.tabela(parte);
    const std::vector<sql::Coluna> cab = colunasDoCabecalho(venda, situacao, false);
    const sql::Coluna cnpj = coluna(parte, u"cnpj", nuvem_.cnpj(parte));
    const sql::Coluna numero = coluna(parte, u"numerovenda", venda.numeroTexto);
    const QByteArray tb = identificador(t);
    const IdentidadeDaTabela id = IdentidadeDaTabela::de(nuvem_.conexao_, t);
    sql::Parametros p;
    // Each of these calls adds its values to p and returns text that names them, so the pieces may
    // stand in the SQL in another order than they were made.
    const QByteArray sets = sql::atribuicoes(cab, p);
    // The outer UPDATE tests the cnpj again, though alvo already did, so that it too keeps to the
    // store's own partition.
    const QByteArray daLoja = p.adiciona(cnpj.valor);
    // alvo picks and locks a single row, so just one header is rewritten even if the sale has
    // several; id.ordem comes before the LIMIT and settles which. One row rewritten gives 1 / 1
    // and passes. None gives 1 / 0, which raises SQLSTATE 22012, division by zero, the state that
    // the explanation below is tied to.
    const QByteArray daVenda = sql::igualdades({cnpj, numero}, p, "a");
    // Dividing by the count of rows rewritten fails the unit when there was none.
    comando(
        "WITH alvo AS (SELECT " + id.colunas("a") + " FROM " + tb + " a WHERE " + daVenda + id.ordem("a") +
            " LIMIT 1 FOR UPDATE), alterada AS (UPDATE " + tb + " t SET " + sets + " WHERE " +
            sql::coluna(cnpj.nome, "t") + " = " + daLoja + " AND (" + id.colunas("t") +
            ") IN (SELECT * FROM alvo) RETURNING 1) SELECT 1 / count(*)::int FROM alterada",
        std::move(p).valores(), "22012",
        QStringLiteral("o cabeçalho da venda na nuvem não estava mais lá quando ia ser regravado; nada da venda foi "
                       "gravado"));
}

// Deletes all rows of this part that carry the store's cnpj and the sale's number. Finding none is
// no error here, unlike in reescreveCabecalho.
void EscritaDeVenda::apaga(ParteDaVenda parte, const VendaLocal& venda) {
    const QString t = nuvem_.tabela(parte);
    sql::Parametros p;
    const QByteArray onde = sql::igualdades(
        {coluna(parte, u"cnpj", nuvem_.cnpj(parte)), coluna(parte, u"numerovenda", venda.numeroTexto)}, p);
    comando("DELETE FROM " + identificador(t) + " WHERE " + onde, std::move(p).valores());
}

void EscritaDeVenda::apagaDetalhes(const VendaLocal& venda) {
    // The header is not in the list: its row has to stay for reescreveCabecalho, which fails when
    // there is none to rewrite.
    for (ParteDaVenda parte : {ParteDaVenda::Itens, ParteDaVenda::Pagamentos, ParteDaVenda::Encomendas})
        apaga(parte, venda);
}

void EscritaDeVenda::apagaPagamentos(const VendaLocal& venda) {
    apaga(ParteDaVenda::Pagamentos, venda);
}

void EscritaDeVenda::insereItem(const ItemLocal& item, bool seAusente) {
    constexpr ParteDaVenda parte = ParteDaVenda::Itens;
    const QString t = nuvem_.tabela(parte);
    // The first five entries are the key that the test for an existing item uses by index, so a
    // new column belongs after them.
    const std::vector<sql::Coluna> cols{
        coluna(parte, u"cnpj", nuvem_.cnpj(parte)),
        coluna(parte, u"numerovenda", item.numeroVenda),
        coluna(parte, u"numerolanc", item.numeroLanc),
        coluna(parte, u"codgrupo", item.codGrupo),
        coluna(parte, u"codproduto", item.codProduto),
        coluna(parte, u"descricao", item.descricao),
        coluna(parte, u"unidade", item.unidade),
        coluna(parte, u"quantidade", item.quantidade),
        coluna(parte, u"valorunititem", item.valorUnitItem),
        coluna(parte, u"valortotalitem", item.valorTotalItem),
    };
    const QByteArray tb = identificador(t);
    sql::Parametros p;
    // The plain insert does not look for an equal item already in the table.
    if (!seAusente) {
        QByteArray texto = sql::insercao(tb, cols, p);
        comando(std::move(texto), std::move(p).valores());
        return;
    }
    // Each parameter appears once, so the server takes every type from its column.
    const QByteArray valores = sql::marcadores(cols, p);
    // The key's five values are bound a second time, after the ten of the insert. An item with the
    // same key counts as present and is left as it is, even if its quantity or price differs.
    const QByteArray chave = sql::igualdades({cols[0], cols[1], cols[2], cols[3], cols[4]}, p);
    comando("INSERT INTO " + tb + " (" + sql::lista(nomes(cols)) + ") SELECT " + valores +
                " WHERE NOT EXISTS (SELECT 1 FROM " + tb + " WHERE " + chave + ")",
            std::move(p).valores());
}

void EscritaDeVenda::inserePagamento(const PagamentoLocal& pagamento) {
    constexpr ParteDaVenda parte = ParteDaVenda::Pagamentos;
    const QString t = nuvem_.tabela(parte);
    sql::Parametros p;
    // Nothing here checks for a payment already in the cloud; apagaPagamentos is the way to clear
    // the old rows before writing them again.
    QByteArray texto = sql::insercao(identificador(t),
                                     {
                                         coluna(parte, u"cnpj", nuvem_.cnpj(parte)),
                                         coluna(parte, u"numerovenda", pagamento.numeroVenda),
                                         coluna(parte, u"formapagto", pagamento.formaPagto),
                                         coluna(parte, u"parcelas", pagamento.parcelas),
                                         coluna(parte, u"codoperadora", pagamento.codOperadora),
                                         coluna(parte, u"parcelascartao", pagamento.parcelasCartao),
                                         coluna(parte, u"qtdediascredito", pagamento.qtdeDiasCredito),
                                         coluna(parte, u"numerocv", pagamento.numeroCv),
                                     },
                                     p);
    comando(std::move(texto), std::move(p).valores());
}

// Rewrites the order's row or inserts it, in one statement. If alvo finds a row, the UPDATE
// changes it and the final SELECT yields nothing to insert. If alvo is empty, the UPDATE touches
// nothing and one new row goes in. PostgreSQL runs a data-modifying WITH to its end even when
// nothing reads from it, so alterada needs no mention later.
void EscritaDeVenda::gravaEncomenda(const EncomendaLocal& encomenda) {
    constexpr ParteDaVenda parte = ParteDaVenda::Encomendas;
    const QString t = nuvem_.tabela(parte);
    const QByteArray tb = identificador(t);
    const sql::Coluna cnpj = coluna(parte, u"cnpj", nuvem_.cnpj(parte));
    const sql::Coluna numero = coluna(parte, u"numerovenda", encomenda.numeroVenda);
    const sql::Coluna detalhes = coluna(parte, u"detalhesenc", encomenda.detalhesEnc);
    const IdentidadeDaTabela id = IdentidadeDaTabela::de(nuvem_.conexao_, t);
    sql::Parametros p;
    const QByteArray daVenda = sql::igualdades({cnpj, numero}, p, "a");
    const QByteArray sets = sql::atribuicoes({detalhes}, p);
    // The three values are added anew rather than reusing the earlier parameters, in keeping with
    // the rule in insereItem that each parameter appears once.
    const std::vector<sql::Coluna> nova{cnpj, numero, detalhes};
    const QByteArray valores = sql::marcadores(nova, p);
    const QByteArray daLoja = p.adiciona(cnpj.valor);
    comando("WITH alvo AS (SELECT " + id.colunas("a") + " FROM " + tb + " a WHERE " + daVenda + id.ordem("a") +
                " LIMIT 1 FOR UPDATE), alterada AS (UPDATE " + tb + " t SET " + sets + " WHERE " +
                sql::coluna(cnpj.nome, "t") + " = " + daLoja + " AND (" + id.colunas("t") +
                ") IN (SELECT * FROM alvo)) INSERT INTO " + tb + " (" + sql::lista(nomes(nova)) + ") SELECT " +
                valores + " WHERE NOT EXISTS (SELECT 1 FROM alvo)",
            std::move(p).valores());
}

// Hands the statements over in the order they were added, so deletes must be added before the
// inserts that replace their rows. The parameters are moved out, which is why the list is cleared
// afterwards; the object can then gather another unit under the same label. Sending is left to
// executa.
void EscritaDeVenda::enfileira() {
    Lote& lote = nuvem_.lote_;
    lote.AbreUnidade(rotulo_);
    for (auto& c : comandos_)
        lote.Comando(c.sql, std::move(c.params), c.estado, c.explicacao);
    lote.FechaUnidade();
    comandos_.clear();
}

// ---- The batch ------------------------------------------------------------------------------

VendasNuvem::VendasNuvem(ConexaoNuvem& conexao, const RegistroDaLoja& loja)
    : conexao_(conexao), loja_(loja), lote_(conexao) {}

QString VendasNuvem::tabela(ParteDaVenda parte) const {
    return loja_.Tabela(base(parte));
}

QByteArray VendasNuvem::coluna(ParteDaVenda parte, QStringView nome) {
    return esquema::daNuvem(base(parte)).coluna(nome);
}

QString VendasNuvem::cnpj(ParteDaVenda parte) const {
    return loja_.CnpjPara(base(parte));
}

void VendasNuvem::pedeTipos() {
    for (ParteDaVenda parte :
         {ParteDaVenda::Cabecalho, ParteDaVenda::Itens, ParteDaVenda::Pagamentos, ParteDaVenda::Encomendas}) {
        const QString t = tabela(parte);
        // A table whose types are known is not asked again; the map is filled when executa runs
        // the reader below.
        if (tipos_.count(t))
            continue;
        // No row is read; the store's cnpj keeps even this probe to its own partition.
        sql::Parametros p;
        // The cnpj goes in as plain UTF-8, without the check that writes get, because the types
        // for that check are what this query fetches.
        const QByteArray onde = sql::igualdades({{coluna(parte, u"cnpj"), cnpj(parte).toUtf8()}}, p);
        const int q =
            lote_.Consulta("SELECT * FROM " + identificador(t) + " WHERE " + onde + " LIMIT 0", std::move(p).valores());
        // A result without rows still carries its column names and types. The reader runs after
        // this loop has ended, so it holds its own copy of the table name. Names are stored in
        // lower case, as tipo() looks them up.
        leituras_.emplace_back(q, [this, t](PGresult* r) {
            auto& cols = tipos_[t];
            for (int c = 0; c < PQnfields(r); ++c)
                cols[QByteArray(PQfname(r, c)).toLower()] = kindDoTipo(PQftype(r, c));
        });
    }
}

void VendasNuvem::procuraVendas(ParteDaVenda parte, const std::vector<qint64>& numeros, std::set<qint64>& achadas) {
    sql::Parametros p;
    const QByteArray daLoja = sql::igualdades({{coluna(parte, u"cnpj"), cnpj(parte).toUtf8()}}, p);
    // All the numbers travel as one array parameter, such as {"101","102"}, so the SQL text is the
    // same for any count. An empty list becomes {} and matches no row.
    const QByteArray lista = p.adiciona(valores::literalDeArray(numeros));
    const QByteArray numero = sql::coluna(coluna(parte, u"numerovenda"));
    // DISTINCT makes a sale with twelve items come back once instead of twelve times.
    const int q = lote_.Consulta("SELECT DISTINCT " + numero + " FROM " + identificador(tabela(parte)) + " WHERE " +
                                     daLoja + " AND " + numero + " = ANY(" + lista + ")",
                                 std::move(p).valores());
    // The caller's set is captured by reference and filled in executa, so it must live until then.
    // Numbers are only added, so one set can collect several parts.
    leituras_.emplace_back(q, [&achadas](PGresult* r) {
        for (int i = 0; i < PQntuples(r); ++i)
            achadas.insert(QByteArray(PQgetvalue(r, i, 0)).toLongLong());
    });
}

void VendasNuvem::executa() {
    lote_.Executa();
    // The readers are taken out of the member before they run. The list is then empty for the next
    // round even if one of them throws, and no reader meets the results of a later batch.
    auto leituras = std::move(leituras_);
    leituras_.clear();
    for (auto& [q, ler] : leituras)
        ler(lote_.Resultado(q));
}

TipoDeValor VendasNuvem::tipo(const QString& tabela, const QByteArray& coluna) const {
    auto t = tipos_.find(tabela);
    // The two errors differ in cause: here the types of the table were never loaded, below they
    // were and the column is not among them.
    if (t == tipos_.end())
        throw ErroBanco(QStringLiteral("as colunas da tabela %1 da nuvem nunca foram lidas").arg(tabela));
    auto c = t->second.find(coluna.toLower());
    if (c == t->second.end())
        throw ErroBanco(
            QStringLiteral("a tabela %1 da nuvem não tem a coluna '%2'").arg(tabela, QString::fromUtf8(coluna)));
    return c->second;
}

// Takes the type of the stock column from the description of a prepared select, so no product row
// is read. It uses the connection directly, not the batch or tipos_, and therefore needs no
// pedeTipos or executa beforehand.
TipoDeValor VendasNuvem::tipoDaQuantidade() {
    const QString produtos = QStringLiteral("loja_cadprodutos");
    const QByteArray qtde = sql::coluna(esquema::daNuvem(produtos).coluna(u"qtdeatual"));
    return kindDoTipo(
        PQftype(conexao_.describePrepared("SELECT " + qtde + " FROM " + identificador(loja_.Tabela(produtos))), 0));
}

} // namespace rp
