#include "ProdutosLoja.h"

#include <algorithm>

namespace rp {

namespace {

const QString kChave = QStringLiteral("CodGrupo;CodProduto");

QStringList textos(const std::vector<CampoDoConjunto>& campos) {
    QStringList out;
    out.reserve(qsizetype(campos.size()));
    for (const CampoDoConjunto& f : campos)
        out << f.AsString();
    return out;
}

std::vector<CampoDoConjunto> campos(ConjuntoDeDados& ds, const QStringList& nomes) {
    std::vector<CampoDoConjunto> out;
    out.reserve(size_t(nomes.size()));
    for (const QString& n : nomes)
        out.push_back(ds.FieldByName(n));
    return out;
}

void abreMarcados(ConsultaLocal& q) {
    q.SQL().Clear();
    q.SQL().Add(QStringLiteral("SELECT * FROM CadProdutos WHERE AtualizarNuvem = :Par0"));
    q.Param(0).SetAsBoolean(true);
    q.Open();
}

// Keys go in as they are stored: whole numbers as numbers, anything else as text.
void ligaCodigo(ParametroDoComando& p, const QString& v) {
    if (const auto inteiro = valores::paraInteiro(v.toUtf8()); inteiro && QString::number(*inteiro) == v)
        p.SetAsInteger(*inteiro);
    else
        p.SetAsString(v);
}

} // namespace

ProdutosLoja::ProdutosLoja(ConexaoLocal& c)
    : c_(c), tabela_(QStringLiteral("CadProdutos"), &c, QStringLiteral("CadProdutos")) {}

void ProdutosLoja::confere() {
    tabela_.Open();
}

std::pair<TipoDeValor, TipoDeValor> ProdutosLoja::tiposDosCodigos() {
    tabela_.Open();
    return {tabela_.FieldKind(QStringLiteral("CodGrupo")), tabela_.FieldKind(QStringLiteral("CodProduto"))};
}

void ProdutosLoja::grava(const ChaveProduto& chave, const DadosDoProduto& d) {
    TabelaLocal& tb = tabela_;
    tb.Open();
    auto para = [&](const char* c) { return tb.FieldByName(QLatin1String(c)); };
    try {
        if (tb.Locate(kChave, {chave.grupo, chave.produto})) {
            tb.Edit();
        } else {
            tb.Append();
            para("CodGrupo").SetAsString(chave.grupo);
            para("CodProduto").SetAsString(chave.produto);
            para("QtdeMinima").SetAsString(QStringLiteral("0"));
            para("QtdeAtual").SetAsString(QStringLiteral("0"));
        }
        para("Descricao").SetAsString(d.descricao);
        if (!d.unidade.isEmpty())
            para("Unidade").SetAsString(d.unidade);
        if (!d.codsittrib.isEmpty())
            para("SitTrib").SetAsString(d.codsittrib);
        if (!d.ncm.isEmpty())
            para("NCM").SetAsString(d.ncm);
        para("Cor").SetAsString(d.cor);
        para("Tamanho").SetAsString(d.tamanho);
        para("CodBarras").SetAsString(d.codbarras);
        para("PrecoAtacado").SetAsString(d.precoatacado);
        para("PrecoVarejo").SetAsString(d.precovarejo);
        para("Fabricacao").SetAsString(d.fabricacao);
        para("PermiteDesc").SetAsBoolean(verdadeiro(d.permitedesc, QStringLiteral("permitedesc")));
        tb.Post();
    } catch (...) {
        tb.Cancel();
        throw;
    }
}

std::optional<ChaveProduto> ProdutosLoja::procura(const ChaveProduto& chave) {
    tabela_.Open();
    if (!tabela_.Locate(kChave, {chave.grupo, chave.produto}))
        return std::nullopt;
    return ChaveProduto{tabela_.FieldByName(QStringLiteral("CodGrupo")).AsString(),
                        tabela_.FieldByName(QStringLiteral("CodProduto")).AsString()};
}

void ProdutosLoja::remove(const ChaveProduto& chave) {
    tabela_.Open();
    if (tabela_.Locate(kChave, {chave.grupo, chave.produto}))
        tabela_.Delete();
}

qsizetype ProdutosLoja::conta() {
    ConsultaLocal q(QStringLiteral("produtos"), &c_);
    q.SQL().Add(QStringLiteral("SELECT count(*) FROM CadProdutos"));
    q.Open();
    return qsizetype(q.FieldByName(q.FieldNames().first()).AsInteger());
}

void ProdutosLoja::cada(const QStringList& nomes, const std::function<void(const ProdutoLocal&)>& produto) {
    TabelaLocal& tb = tabela_;
    tb.Open();
    // The key, description, PermiteDesc and flag first, then the named fields.
    const QStringList fixos{QStringLiteral("CodGrupo"), QStringLiteral("CodProduto"), QStringLiteral("Descricao"),
                            QStringLiteral("PermiteDesc"), QStringLiteral("AtualizarNuvem")};
    const QStringList lidos = fixos + nomes;
    std::vector<TipoDeValor> kinds;
    for (const QString& n : lidos)
        kinds.push_back(tb.FieldKind(n));
    const auto texto = [&](const std::vector<Valor>& v, qsizetype i) {
        return valores::comoTexto(kinds[size_t(i)], v[size_t(i)]);
    };
    ProdutoLocal p;
    tb.percorre(lidos, [&](const std::vector<Valor>& v) {
        p.chave = {texto(v, 0), texto(v, 1)};
        p.descricao = texto(v, 2);
        p.permiteDesc = v[3];
        p.marcado = valores::paraBooleano(v[4]).value_or(false);
        p.valores.clear();
        for (qsizetype i = fixos.size(); i < lidos.size(); ++i)
            p.valores << texto(v, i);
        produto(p);
    });
}

std::vector<ProdutoMarcado> ProdutosLoja::marcados() {
    ConsultaLocal q(QStringLiteral("produtos marcados"), &c_);
    abreMarcados(q);
    std::vector<ProdutoMarcado> out;
    for (q.First(); !q.Eof(); q.Next())
        out.push_back({{q.FieldByName(QStringLiteral("CodGrupo")).AsString(),
                        q.FieldByName(QStringLiteral("CodProduto")).AsString()},
                       q.FieldByName(QStringLiteral("Descricao")).AsString(),
                       q.FieldByName(QStringLiteral("QtdeAtual")).AsString()});
    return out;
}

void ProdutosLoja::limpaMarcas(const Retratos& enviados, const QStringList& nomes) {
    TransacaoLocal tx(c_, QStringLiteral("CadProdutos"));
    ConsultaLocal q(QStringLiteral("produtos marcados"), &c_);
    abreMarcados(q);
    QList<ChaveProduto> limpar;
    if (!q.Eof()) {
        const CampoDoConjunto grupo = q.FieldByName(QStringLiteral("CodGrupo"));
        const CampoDoConjunto produto = q.FieldByName(QStringLiteral("CodProduto"));
        const std::vector<CampoDoConjunto> atuais = campos(q, nomes);
        for (; !q.Eof(); q.Next()) {
            const ChaveProduto chave{grupo.AsString(), produto.AsString()};
            const auto it = enviados.constFind(chave);
            if (it != enviados.cend() && textos(atuais) == *it)
                limpar.append(chave);
        }
    }
    // A few hundred keys per statement keeps within the engine's limits on parameters.
    constexpr qsizetype porComando = 400;
    ConsultaLocal w(QStringLiteral("marcas a limpar"), &c_);
    for (qsizetype i = 0; i < limpar.size(); i += porComando) {
        const qsizetype n = std::min(porComando, limpar.size() - i);
        QStringList chaves;
        for (qsizetype k = 0; k < n; ++k)
            chaves << QStringLiteral("(:Par%1, :Par%2)").arg(2 * k + 2).arg(2 * k + 3);
        w.SQL().Clear();
        w.SQL().Add(QStringLiteral("UPDATE CadProdutos SET AtualizarNuvem = :Par0 WHERE AtualizarNuvem = :Par1 "
                                   "and (CodGrupo, CodProduto) IN (VALUES ") +
                    chaves.join(QStringLiteral(", ")) + QLatin1Char(')'));
        w.Param(0).SetAsBoolean(false);
        w.Param(1).SetAsBoolean(true);
        for (qsizetype k = 0; k < n; ++k) {
            ligaCodigo(w.Param(int(2 * k + 2)), limpar[i + k].grupo);
            ligaCodigo(w.Param(int(2 * k + 3)), limpar[i + k].produto);
        }
        w.ExecSQL();
    }
    tx.commit();
}

} // namespace rp
