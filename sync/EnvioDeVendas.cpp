#include "EnvioDeVendas.h"

#include "Identidade.h"
#include "Sql.h"

namespace rp::sync {

namespace {

using valores::identificador;

QByteArray marca(size_t i) {
    return "$" + QByteArray::number(qulonglong(i) + 1);
}

struct Coluna {
    QByteArray nome;
    Valor valor;
};

// The writes of one sale, or of one kind of its details: built whole before any of it is
// queued, so that a value the cloud cannot take leaves nothing of the sale behind.
class Unidade {
public:
    Unidade(Contexto& ctx, EnvioVendas& envio, QString rotulo) : ctx_(ctx), envio_(envio), rotulo_(std::move(rotulo)) {}

    [[nodiscard]] Contexto& ctx() { return ctx_; }
    [[nodiscard]] const QString& rotulo() const { return rotulo_; }

    // A local text converted for its cloud column, or an error that names the sale.
    Coluna coluna(const QString& tabela, const char* nome, const QString& texto) {
        const QByteArray col(nome);
        Kind k = Kind::Text;
        try {
            k = envio_.tipo(tabela, col);
        } catch (const ErroBanco& e) {
            e.relancaCom(rotulo_);
        }
        auto v = valores::normaliza(k, texto);
        if (!v)
            throw ErroBanco(QStringLiteral("%1: column '%2' of cloud table %3 cannot take '%4': it is not %5")
                                .arg(rotulo_, QString::fromLatin1(nome), tabela, texto, sql::nomeDoTipo(k)));
        return {col, *v};
    }

    void comando(QByteArray sql, std::vector<Valor> params, QByteArray estado = {}, QString explicacao = {}) {
        cmds_.push_back({std::move(sql), std::move(params), std::move(estado), std::move(explicacao)});
    }

    void insere(const QString& tabela, const std::vector<Coluna>& cols) {
        QByteArray nomes, marcas;
        std::vector<Valor> params;
        for (const Coluna& c : cols) {
            if (!params.empty())
                nomes += ", ", marcas += ", ";
            nomes += identificador(QString::fromUtf8(c.nome));
            marcas += marca(params.size());
            params.push_back(c.valor);
        }
        comando("INSERT INTO " + identificador(tabela) + " (" + nomes + ") VALUES (" + marcas + ")", std::move(params));
    }

    // Adds the row unless the cloud already holds one that equals it on every `chave` column;
    // a null key value matches nothing.
    void insereSeAusente(const QString& tabela, const std::vector<Coluna>& cols, const std::vector<Coluna>& chave) {
        QByteArray nomes, marcas, onde;
        std::vector<Valor> params;
        for (const Coluna& c : cols) {
            if (!params.empty())
                nomes += ", ", marcas += ", ";
            nomes += identificador(QString::fromUtf8(c.nome));
            marcas += marca(params.size());
            params.push_back(c.valor);
        }
        for (const Coluna& c : chave) {
            if (!onde.isEmpty())
                onde += " AND ";
            onde += identificador(QString::fromUtf8(c.nome)) + " = " + marca(params.size());
            params.push_back(c.valor);
        }
        // Each parameter appears once, so the server takes every type from its column.
        comando("INSERT INTO " + identificador(tabela) + " (" + nomes + ") SELECT " + marcas +
                    " WHERE NOT EXISTS (SELECT 1 FROM " + identificador(tabela) + " WHERE " + onde + ")",
                std::move(params));
    }

    [[nodiscard]] bool vazia() const { return cmds_.empty(); }

    void enfileira() {
        TLote& lote = envio_.lote();
        lote.AbreUnidade(rotulo_);
        for (auto& c : cmds_)
            lote.Comando(c.sql, std::move(c.params), c.estado, c.explicacao);
        lote.FechaUnidade();
        cmds_.clear();
    }

private:
    struct Cmd {
        QByteArray sql;
        std::vector<Valor> params;
        QByteArray estado;
        QString explicacao;
    };
    Contexto& ctx_;
    EnvioVendas& envio_;
    QString rotulo_;
    std::vector<Cmd> cmds_;
};

QString campo(TAdsQuery& q, const char* nome) {
    return q.FieldByName(QLatin1String(nome)).AsString();
}

// Close, rebuild and open a local detail selection of the sale on which Query1 stands.
void abreLocal(TMD_FD& md, TAdsQuery& q, std::initializer_list<QString> linhas) {
    prepara(q, linhas);
    q.Param(0).SetAsInteger(md.Query1.FieldByName(QStringLiteral("NumeroVenda")).AsInteger());
    q.Open();
}

// Items of the sale; on the insert path an item the cloud holds under the same five key
// columns is left as it is.
int adicionaItens(Unidade& u, bool seAusente) {
    Contexto& ctx = u.ctx();
    TMD_FD& md = ctx.md;
    abreLocal(md, md.Query2,
              {QStringLiteral("SELECT *"), QStringLiteral("FROM VendasItens"), QStringLiteral("WHERE"),
               QStringLiteral("NumeroVenda = :Par0"), QStringLiteral("Order By NumeroLanc")});
    int n = 0;
    for (md.Query2.First(); !md.Query2.Eof(); md.Query2.Next(), ++n) {
        ctx.ui.ProcessaMensagens();
        const QString t = ctx.tabela(QStringLiteral("loja_vendasitens"));
        const QString cnpj = ctx.loja().CnpjNormalizado();
        std::vector<Coluna> cols{
            u.coluna(t, "cnpj", cnpj),
            u.coluna(t, "numerovenda", campo(md.Query2, "NumeroVenda")),
            u.coluna(t, "numerolanc", campo(md.Query2, "NumeroLanc")),
            u.coluna(t, "codgrupo", campo(md.Query2, "CodGrupo")),
            u.coluna(t, "codproduto", campo(md.Query2, "CodProduto")),
            u.coluna(t, "descricao", campo(md.Query2, "Descricao")),
            u.coluna(t, "unidade", campo(md.Query2, "Unidade")),
            u.coluna(t, "quantidade", campo(md.Query2, "Quantidade")),
            u.coluna(t, "valorunititem", campo(md.Query2, "ValorUnitItem")),
            u.coluna(t, "valortotalitem", campo(md.Query2, "ValorTotalItem")),
        };
        if (seAusente)
            u.insereSeAusente(t, cols, {cols[0], cols[1], cols[2], cols[3], cols[4]});
        else
            u.insere(t, cols);
    }
    return n;
}

int adicionaPagamentos(Unidade& u) {
    Contexto& ctx = u.ctx();
    TMD_FD& md = ctx.md;
    abreLocal(md, md.Query3,
              {QStringLiteral("SELECT *"), QStringLiteral("FROM VendasPagto"), QStringLiteral("WHERE"),
               QStringLiteral("NumeroVenda = :Par0")});
    int n = 0;
    for (md.Query3.First(); !md.Query3.Eof(); md.Query3.Next(), ++n) {
        ctx.ui.ProcessaMensagens();
        const QString t = ctx.tabela(QStringLiteral("loja_vendaspagto"));
        u.insere(t, {
                        u.coluna(t, "cnpj", ctx.loja().CnpjNormalizado()),
                        u.coluna(t, "numerovenda", campo(md.Query3, "NumeroVenda")),
                        u.coluna(t, "formapagto", campo(md.Query3, "FormaPagto")),
                        u.coluna(t, "parcelas", campo(md.Query3, "Parcelas")),
                        u.coluna(t, "codoperadora", campo(md.Query3, "CodOperadora")),
                        u.coluna(t, "parcelascartao", campo(md.Query3, "ParcelasCartao")),
                        u.coluna(t, "qtdediascredito", campo(md.Query3, "QtdeDiasCredito")),
                        u.coluna(t, "numerocv", campo(md.Query3, "NumeroCV")),
                    });
    }
    return n;
}

// Order details: one cloud row per sale, whatever the number of local rows. The first cloud
// row of the sale is rewritten, or one is added; every local row after the first rewrites
// what the one before it wrote, so the last one's text is what stays.
int adicionaEncomendas(Unidade& u) {
    Contexto& ctx = u.ctx();
    TMD_FD& md = ctx.md;
    abreLocal(md, md.Query4,
              {QStringLiteral("SELECT *"), QStringLiteral("FROM VendasDigEnc"), QStringLiteral("WHERE"),
               QStringLiteral("NumeroVenda = :Par0")});
    int n = 0;
    QString numero, detalhes;
    for (md.Query4.First(); !md.Query4.Eof(); md.Query4.Next(), ++n) {
        ctx.ui.ProcessaMensagens();
        numero = campo(md.Query4, "NumeroVenda");
        detalhes = campo(md.Query4, "DetalhesEnc");
    }
    if (n == 0)
        return 0;
    const QString t = ctx.tabela(QStringLiteral("loja_vendasdigenc"));
    const QByteArray tb = identificador(t);
    const Coluna cnpj = u.coluna(t, "cnpj", ctx.loja().CnpjNormalizado());
    const Coluna nv = u.coluna(t, "numerovenda", numero);
    const Coluna det = u.coluna(t, "detalhesenc", detalhes);
    // Of several rows of the sale, the one meant is the first in the table's key order, or as
    // read where it has no key.
    const IdentidadeDaTabela id = IdentidadeDaTabela::de(ctx.md.ZConnection1, t);
    u.comando("WITH alvo AS (SELECT " + id.colunas("a") + " FROM " + tb +
                  " a WHERE a.\"cnpj\" = $1 AND a.\"numerovenda\" = $2" + id.ordem("a") +
                  " LIMIT 1 FOR UPDATE), "
                  "alterada AS (UPDATE " +
                  tb + " t SET \"detalhesenc\" = $3 WHERE t.\"cnpj\" = $7 AND (" + id.colunas("t") +
                  ") IN (SELECT * FROM alvo)) "
                  "INSERT INTO " +
                  tb +
                  " (\"cnpj\", \"numerovenda\", \"detalhesenc\") SELECT $4, $5, $6 "
                  "WHERE NOT EXISTS (SELECT 1 FROM alvo)",
              {cnpj.valor, nv.valor, det.valor, cnpj.valor, nv.valor, det.valor, cnpj.valor});
    return n;
}

QString rotuloVenda(const QString& numero) {
    return QStringLiteral("sale %1").arg(numero);
}

enum class Detalhe { Itens, Pagamentos, Encomendas };

struct InfoDetalhe {
    const char* status;
    const char* base;
    const char* rotulo;
};

InfoDetalhe info(Detalhe d) {
    switch (d) {
    case Detalhe::Itens:
        return {"Atualizando itens ", "loja_vendasitens", "items of sale %1"};
    case Detalhe::Pagamentos:
        return {"Atualizando pagamentos ", "loja_vendaspagto", "payments of sale %1"};
    case Detalhe::Encomendas:
        break;
    }
    return {"Atualizando encomendas ", "loja_vendasdigenc", "order details of sale %1"};
}

void mostraDetalhe(Contexto& ctx, Detalhe d) {
    ctx.ui.Mostra(QString::fromUtf8(info(d).status) + campo(ctx.md.Query1, "NumeroVenda"));
    ctx.ui.ProcessaMensagens();
}

// Queues every local row of one kind of the sale, as one unit.
void enfileiraDetalhe(Contexto& ctx, EnvioVendas& envio, Detalhe d) {
    Unidade u(ctx, envio, QString::fromLatin1(info(d).rotulo).arg(campo(ctx.md.Query1, "NumeroVenda")));
    switch (d) {
    case Detalhe::Itens:
        adicionaItens(u, false);
        break;
    case Detalhe::Pagamentos:
        adicionaPagamentos(u);
        break;
    case Detalhe::Encomendas:
        adicionaEncomendas(u);
        break;
    }
    if (!u.vazia())
        u.enfileira();
}

void enviaDetalheAvulso(Contexto& ctx, Detalhe d) {
    mostraDetalhe(ctx, d);
    EnvioVendas envio(ctx);
    const qint64 numero = ctx.md.Query1.FieldByName(QStringLiteral("NumeroVenda")).AsInteger();
    envio.PedeTipos({info(d).base});
    std::set<qint64> achadas;
    envio.ProcuraVendas(info(d).base, {numero}, achadas);
    envio.Executa();
    // Order details are rewritten or added whether or not the cloud holds them already.
    if (d != Detalhe::Encomendas && !achadas.empty())
        return;
    enfileiraDetalhe(ctx, envio, d);
    envio.Executa();
}

} // namespace

// ---- EnvioVendas ----------------------------------------------------------------------------

EnvioVendas::EnvioVendas(Contexto& ctx) : ctx_(ctx), lote_(ctx.md.ZConnection1) {}

void EnvioVendas::PedeTipos(std::initializer_list<const char*> bases) {
    for (const char* base : bases) {
        const QString t = ctx_.tabela(QString::fromLatin1(base));
        if (tipos_.count(t))
            continue;
        // No row is read; the store's cnpj keeps even this probe to its own partition.
        const int q = lote_.Consulta("SELECT * FROM " + identificador(t) + " WHERE \"cnpj\" = $1 LIMIT 0",
                                     {ctx_.loja().CnpjNormalizado().toUtf8()});
        leituras_.emplace_back(q, [this, t](PGresult* r) {
            auto& cols = tipos_[t];
            for (int c = 0; c < PQnfields(r); ++c)
                cols[QByteArray(PQfname(r, c)).toLower()] = kindDoTipo(PQftype(r, c));
        });
    }
}

void EnvioVendas::ProcuraVendas(const char* base, const std::vector<qint64>& numeros, std::set<qint64>& achadas) {
    const QString t = ctx_.tabela(QString::fromLatin1(base));
    const int q = lote_.Consulta("SELECT DISTINCT \"numerovenda\" FROM " + identificador(t) +
                                     " WHERE \"cnpj\" = $1 AND \"numerovenda\" = ANY($2)",
                                 {ctx_.loja().CnpjNormalizado().toUtf8(), valores::literalDeArray(numeros)});
    leituras_.emplace_back(q, [&achadas](PGresult* r) {
        for (int i = 0; i < PQntuples(r); ++i)
            achadas.insert(QByteArray(PQgetvalue(r, i, 0)).toLongLong());
    });
}

void EnvioVendas::Executa() {
    lote_.Executa();
    auto leituras = std::move(leituras_);
    leituras_.clear();
    for (auto& [q, ler] : leituras)
        ler(lote_.Resultado(q));
}

Kind EnvioVendas::tipo(const QString& tabela, const QByteArray& coluna) const {
    auto t = tipos_.find(tabela);
    if (t == tipos_.end())
        throw ErroBanco(QStringLiteral("the columns of cloud table %1 were never read").arg(tabela));
    auto c = t->second.find(coluna.toLower());
    if (c == t->second.end())
        throw ErroBanco(QStringLiteral("cloud table %1 has no column '%2'").arg(tabela, QString::fromUtf8(coluna)));
    return c->second;
}

// ---- The sale and its details ---------------------------------------------------------------

DetalhesLocais EnviaVenda(Contexto& ctx, EnvioVendas& envio) {
    TMD_FD& md = ctx.md;
    TAdsQuery& v = md.Query1;
    const QString numero = campo(v, "NumeroVenda");
    const bool atualiza = envio.comCabecalho.count(v.FieldByName(QStringLiteral("NumeroVenda")).AsInteger()) > 0;
    ctx.ui.Mostra((atualiza ? QStringLiteral("Atualizando venda ") : QStringLiteral("Gravando venda (nova) ")) +
                  numero);
    ctx.ui.ProcessaMensagens();

    Unidade u(ctx, envio, rotuloVenda(numero));
    const QString cnpj = ctx.loja().CnpjNormalizado();
    const QString t = ctx.tabela(QStringLiteral("loja_vendas"));
    std::vector<Coluna> cab;
    if (!atualiza) {
        cab.push_back(u.coluna(t, "cnpj", cnpj));
        cab.push_back(u.coluna(t, "numerovenda", numero));
    }
    cab.push_back(u.coluna(t, "dataemissao", campo(v, "DataEmissao")));
    cab.push_back(u.coluna(t, "horasaida", campo(v, "HoraSaida")));
    cab.push_back(u.coluna(t, "totalgeral", campo(v, "TotalGeral")));
    cab.push_back(u.coluna(t, "vendedor", campo(v, "Vendedor")));
    cab.push_back(u.coluna(t, "desconto", campo(v, "TotalDesc")));
    const QString cancelada = campo(v, "VendaCancelada");
    if (cancelada.isEmpty())
        cab.push_back(u.coluna(t, "situacao", campo(v, "Situacao")));
    else if (cancelada == QLatin1String("S"))
        cab.push_back(u.coluna(t, "situacao", QStringLiteral("CPC")));
    cab.push_back(u.coluna(t, "motivo", campo(v, "Motivo")));
    cab.push_back(u.coluna(t, "qtdeitens", campo(v, "qtdeitens")));
    cab.push_back(u.coluna(t, "recebido", QStringLiteral("N")));

    DetalhesLocais d;
    if (!atualiza) {
        u.insere(t, cab);
        d.itens = adicionaItens(u, true);
    } else {
        // The first header row of the sale (in the table's key order, or as read) is rewritten;
        // should it be gone by now, the division fails and takes the whole sale back with it.
        QByteArray sets;
        std::vector<Valor> params;
        for (const Coluna& c : cab) {
            if (!params.empty())
                sets += ", ";
            sets += identificador(QString::fromUtf8(c.nome)) + " = " + marca(params.size());
            params.push_back(c.valor);
        }
        const Coluna chaveCnpj = u.coluna(t, "cnpj", cnpj), chaveNumero = u.coluna(t, "numerovenda", numero);
        const QByteArray tb = identificador(t);
        const IdentidadeDaTabela id = IdentidadeDaTabela::de(md.ZConnection1, t);
        const QByteArray sql = "WITH alvo AS (SELECT " + id.colunas("a") + " FROM " + tb +
                               " a WHERE a.\"cnpj\" = " + marca(params.size() + 1) +
                               " AND a.\"numerovenda\" = " + marca(params.size() + 2) + id.ordem("a") +
                               " LIMIT 1 FOR UPDATE), alterada AS (UPDATE " + tb + " t SET " + sets +
                               " WHERE t.\"cnpj\" = " + marca(params.size()) + " AND (" + id.colunas("t") +
                               ") IN (SELECT * FROM alvo) RETURNING 1) "
                               "SELECT 1 / count(*)::int FROM alterada";
        params.push_back(chaveCnpj.valor);
        params.push_back(chaveCnpj.valor);
        params.push_back(chaveNumero.valor);
        u.comando(sql, std::move(params), "22012",
                  QStringLiteral("the cloud header of the sale was gone when it was to be rewritten; nothing of the "
                                 "sale was written"));
        for (const char* base : {"loja_vendasitens", "loja_vendaspagto", "loja_vendasdigenc"}) {
            const QString td = ctx.tabela(QString::fromLatin1(base));
            u.comando("DELETE FROM " + identificador(td) + " WHERE \"cnpj\" = $1 AND \"numerovenda\" = $2",
                      {u.coluna(td, "cnpj", cnpj).valor, u.coluna(td, "numerovenda", numero).valor});
        }
        d.itens = adicionaItens(u, false);
    }
    d.pagamentos = adicionaPagamentos(u);
    d.encomendas = adicionaEncomendas(u);
    u.enfileira();
    return d;
}

void EnviaItens(Contexto& ctx, EnvioVendas& envio) {
    mostraDetalhe(ctx, Detalhe::Itens);
    enfileiraDetalhe(ctx, envio, Detalhe::Itens);
}

void EnviaPagamentos(Contexto& ctx, EnvioVendas& envio) {
    mostraDetalhe(ctx, Detalhe::Pagamentos);
    enfileiraDetalhe(ctx, envio, Detalhe::Pagamentos);
}

void EnviaEncomendas(Contexto& ctx, EnvioVendas& envio) {
    mostraDetalhe(ctx, Detalhe::Encomendas);
    enfileiraDetalhe(ctx, envio, Detalhe::Encomendas);
}

void EnviaVenda(Contexto& ctx) {
    EnvioVendas envio(ctx);
    if (ctx.md.ZQuery1.RecordCount() > 0)
        envio.comCabecalho.insert(ctx.md.Query1.FieldByName(QStringLiteral("NumeroVenda")).AsInteger());
    envio.PedeTipos({"loja_vendas", "loja_vendasitens", "loja_vendaspagto", "loja_vendasdigenc"});
    envio.Executa();
    EnviaVenda(ctx, envio);
    envio.Executa();
}

void EnviaItens(Contexto& ctx) {
    enviaDetalheAvulso(ctx, Detalhe::Itens);
}
void EnviaPagamentos(Contexto& ctx) {
    enviaDetalheAvulso(ctx, Detalhe::Pagamentos);
}
void EnviaEncomendas(Contexto& ctx) {
    enviaDetalheAvulso(ctx, Detalhe::Encomendas);
}

} // namespace rp::sync
