/*
 * Reads and writes the shop's product table through SQLite, taking table and column names from the
 * schema. Single-product calls first locate the row by its two-part key, then change or delete it
 * by rowid. For the upload, rows are either streamed to a callback or collected when flagged, and
 * limpaMarcas later re-reads the flagged rows and clears the flag where the content still matches
 * what was sent. The field description, loaded once, is shared by the calls that convert values by
 * column type.
 */
#include "ProdutosLoja.h"

#include "Esquema.h"

#include <algorithm>

namespace rp {

namespace {

const QString kTabela = QStringLiteral("CadProdutos");

const QString& campo(QStringView nome) {
    return esquema::daLoja(kTabela).campo(nome);
}

QByteArray coluna(QStringView nome) {
    return colunaDaLoja(kTabela, nome);
}

QByteArray tabela() {
    return valores::identificador(kTabela);
}

QStringList chave() {
    return {campo(u"CodGrupo"), campo(u"CodProduto")};
}

// A flagged product's key, then the fields asked for; `mais` are quoted field names.
sqlite::Comando abreMarcados(ConexaoLocal& c, const QByteArray& mais) {
    sqlite::Comando q(c.banco(kTabela), "SELECT " + colunasDaLoja(kTabela, {u"CodGrupo", u"CodProduto"}) + mais +
                                            " FROM " + tabela() + " WHERE " + coluna(u"AtualizarNuvem") + " = $1");
    q.inteiro(1, 1);
    return q;
}

} // namespace

const CamposLocais& ProdutosLoja::camposDaTabela() {
    // Loaded on first use; if the load throws, campos_ stays empty and the next call tries again.
    if (!campos_)
        campos_ = c_.campos(kTabela);
    return *campos_;
}

void ProdutosLoja::confere() {
    camposDaTabela();
}

std::pair<TipoDeValor, TipoDeValor> ProdutosLoja::tiposDosCodigos() {
    const CamposLocais& campos = camposDaTabela();
    return {campos.tipo(campo(u"CodGrupo")), campos.tipo(campo(u"CodProduto"))};
}

void ProdutosLoja::grava(const ChaveProduto& k, const DadosDoProduto& d) {
    const CamposLocais& campos = camposDaTabela();
    const auto achada = localiza(c_, kTabela, campos, chave(), {k.grupo.toUtf8(), k.produto.toUtf8()});
    Atribuicoes a;
    // Only a new row gets the key and zero quantities; an existing row keeps its own, because
    // these fields never enter its assignments.
    if (!achada)
        a = {{campo(u"CodGrupo"), k.grupo},
             {campo(u"CodProduto"), k.produto},
             {campo(u"QtdeMinima"), QStringLiteral("0")},
             {campo(u"QtdeAtual"), QStringLiteral("0")}};
    a.emplace_back(campo(u"Descricao"), d.descricao);
    if (!d.unidade.isEmpty())
        a.emplace_back(campo(u"Unidade"), d.unidade);
    if (!d.codsittrib.isEmpty())
        a.emplace_back(campo(u"SitTrib"), d.codsittrib);
    if (!d.ncm.isEmpty())
        a.emplace_back(campo(u"NCM"), d.ncm);
    a.emplace_back(campo(u"Cor"), d.cor);
    a.emplace_back(campo(u"Tamanho"), d.tamanho);
    a.emplace_back(campo(u"CodBarras"), d.codbarras);
    a.emplace_back(campo(u"PrecoAtacado"), d.precoatacado);
    a.emplace_back(campo(u"PrecoVarejo"), d.precovarejo);
    a.emplace_back(campo(u"Fabricacao"), d.fabricacao);
    // Null is written as false. A value that is no truth value throws here, before either write
    // below, so the row stays as it was.
    a.emplace_back(campo(u"PermiteDesc"),
                   QString::fromLatin1(valores::deBooleano(verdadeiro(d.permitedesc, QStringLiteral("permitedesc")))));
    if (achada)
        alteraLinha(c_, kTabela, campos, achada->rowid, a);
    else
        incluiLinha(c_, kTabela, campos, a);
}

std::optional<ChaveProduto> ProdutosLoja::procura(const ChaveProduto& k) {
    const CamposLocais& campos = camposDaTabela();
    const auto achada = localiza(c_, kTabela, campos, chave(), {k.grupo.toUtf8(), k.produto.toUtf8()}, chave());
    if (!achada)
        return std::nullopt;
    // lidos follows the order of the last argument to localiza: group at 0, product at 1.
    return ChaveProduto{valores::comoTexto(campos.tipo(campo(u"CodGrupo")), achada->lidos[0]),
                        valores::comoTexto(campos.tipo(campo(u"CodProduto")), achada->lidos[1])};
}

void ProdutosLoja::remove(const ChaveProduto& k) {
    const CamposLocais& campos = camposDaTabela();
    if (const auto achada = localiza(c_, kTabela, campos, chave(), {k.grupo.toUtf8(), k.produto.toUtf8()}))
        excluiLinha(c_, kTabela, achada->rowid);
}

qsizetype ProdutosLoja::conta() {
    sqlite::Comando q(c_.banco(kTabela), "SELECT count(*) FROM " + tabela());
    // count(*) without grouping yields exactly one row, even for an empty table.
    q.proxima();
    return qsizetype(q.inteiro(0));
}

void ProdutosLoja::cada(const QStringList& nomes, const std::function<void(const ProdutoLocal&)>& produto) {
    const CamposLocais& campos = camposDaTabela();
    // The key, description, PermiteDesc and flag first, then the named fields.
    const QStringList fixos{campo(u"CodGrupo"), campo(u"CodProduto"), campo(u"Descricao"), campo(u"PermiteDesc"),
                            campo(u"AtualizarNuvem")};
    // The fixed fields hold positions 0 to 4 and the named ones start at 5: with two names, the
    // inner loop below reads 5 and 6.
    const QStringList lidos = fixos + nomes;
    std::vector<TipoDeValor> tipos;
    QByteArray lista;
    for (const QString& n : lidos) {
        tipos.push_back(campos.tipo(n));
        lista += (lista.isEmpty() ? "" : ", ") + campos.coluna(n);
    }
    sqlite::Comando q(c_.banco(kTabela), "SELECT " + lista + " FROM " + tabela() + " ORDER BY rowid");
    const auto texto = [&](qsizetype i) { return valores::comoTexto(tipos[size_t(i)], q.valor(int(i))); };
    // One object is refilled for every row, so a callback that wants to keep a product must copy
    // it.
    ProdutoLocal p;
    while (q.proxima()) {
        p.chave = {texto(0), texto(1)};
        p.descricao = texto(2);
        p.permiteDesc = q.valor(3);
        // A flag that cannot be read as a truth value counts as not set and does not stop the
        // listing.
        p.marcado = valores::paraBooleano(q.valor(4)).value_or(false);
        p.valores.clear();
        for (qsizetype i = fixos.size(); i < lidos.size(); ++i)
            p.valores << texto(i);
        produto(p);
    }
}

std::vector<ProdutoMarcado> ProdutosLoja::marcados() {
    sqlite::Comando q = abreMarcados(c_, ", " + coluna(u"Descricao") + ", " + coluna(u"QtdeAtual"));
    std::vector<ProdutoMarcado> out;
    while (q.proxima())
        out.push_back({{textoDaLoja(q, 0), textoDaLoja(q, 1)}, textoDaLoja(q, 2), textoDaLoja(q, 3)});
    return out;
}

void ProdutosLoja::limpaMarcas(const Retratos& enviados, const QStringList& nomes) {
    // The comparison and all the batches share one transaction, confirmed only after the last
    // batch.
    TransacaoLocal tx(c_, kTabela);
    QByteArray mais;
    for (const QString& n : nomes)
        mais += ", " + valores::identificador(n);
    // Keys are gathered first and the SELECT is closed before any UPDATE, since the updates change
    // the very column it filters on.
    QList<ChaveProduto> limpar;
    {
        sqlite::Comando q = abreMarcados(c_, mais);
        QStringList atuais;
        while (q.proxima()) {
            const ChaveProduto k{textoDaLoja(q, 0), textoDaLoja(q, 1)};
            atuais.clear();
            for (int i = 2; i < q.colunas(); ++i)
                atuais << textoDaLoja(q, i);
            // The match is on exact text, in the order of `nomes`: a quantity sent as 5 that now
            // reads 7 keeps its flag, as does a flagged product absent from `enviados`.
            const auto it = enviados.constFind(k);
            if (it != enviados.cend() && atuais == *it)
                limpar.append(k);
        }
    }
    constexpr auto porComando = qsizetype(kChavesPorComando);
    // The last batch may be shorter, and with nothing to clear no UPDATE runs.
    for (qsizetype i = 0; i < limpar.size(); i += porComando) {
        const qsizetype n = std::min(porComando, limpar.size() - i);
        sqlite::Comando w(c_.banco(kTabela), "UPDATE " + tabela() + " SET " + coluna(u"AtualizarNuvem") +
                                                 " = $1 WHERE " + coluna(u"AtualizarNuvem") + " = $2 AND " +
                                                 chaveNaLista(kTabela, size_t(n), 3));
        w.inteiro(1, 0).inteiro(2, 1);
        // Parameters 1 and 2 are the new and old flag, so keys start at 3, two per product: the
        // first takes 3 and 4, the second 5 and 6. This must agree with the 3 given to
        // chaveNaLista.
        for (qsizetype k = 0; k < n; ++k) {
            ligaCodigo(w, int(2 * k + 3), limpar[i + k].grupo);
            ligaCodigo(w, int(2 * k + 4), limpar[i + k].produto);
        }
        w.executa();
    }
    tx.confirma();
}

} // namespace rp
