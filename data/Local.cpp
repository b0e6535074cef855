#include "Local.h"

#include "Esquema.h"
#include "Sql.h"

#include <QDir>
#include <QFileInfo>

namespace rp {

// ---- CamposLocais ------------------------------------------------------------------------------

const CampoLocal* CamposLocais::procura(const QString& nome) const {
    const QByteArray want = nome.toUtf8().toLower();
    for (const CampoLocal& c : campos_)
        if (c.nome.toLower() == want)
            return &c;
    return nullptr;
}

const CampoLocal& CamposLocais::campo(const QString& nome) const {
    if (const CampoLocal* c = procura(nome))
        return *c;
    throw ErroBanco(QStringLiteral("tabela local '%1': campo '%2' não encontrado").arg(tabela_, nome));
}

// ---- ConexaoLocal -------------------------------------------------------------------------

QString ConexaoLocal::pasta() const {
    QString p = QDir::cleanPath(folder_);
    while (p.size() > 1 && (p.endsWith(QLatin1Char('/')) || p.endsWith(QLatin1Char('\\'))))
        p.chop(1);
    return p;
}

void ConexaoLocal::conecta() {
    if (connected_)
        return;
    if (folder_.isEmpty())
        throw ErroBanco(QStringLiteral("o alias do banco local não tem pasta: defina [Aliases] CAIXANORTE no arquivo "
                                       "de configurações"));
    if (!QFileInfo(folder_).isDir())
        throw ErroBanco(QStringLiteral("a pasta do banco local %1 não existe").arg(pasta()));
    connected_ = true;
}

void ConexaoLocal::desconecta() {
    dbs_.clear();
    connected_ = false;
}

QString ConexaoLocal::arquivo(const QString& tabela) {
    conecta();
    const QString want = tabela + QStringLiteral(".ADT");
    QDir dir(pasta());
    const QFileInfo exact(dir.filePath(want));
    if (exact.isFile())
        return exact.filePath();
    QString comoPasta;
    for (const QFileInfo& fi :
         dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
        if (fi.fileName().compare(want, Qt::CaseInsensitive) != 0)
            continue;
        if (!fi.isDir())
            return fi.filePath();
        comoPasta = fi.filePath();
    }
    if (!comoPasta.isEmpty())
        throw ErroBanco(
            QStringLiteral("a tabela local '%1' não pode ser aberta: %2 é uma pasta, não um arquivo de tabela")
                .arg(tabela, comoPasta));
    throw ErroBanco(
        QStringLiteral("a tabela local '%1' não foi encontrada: não há arquivo %2 em %3").arg(tabela, want, pasta()));
}

sqlite::Banco& ConexaoLocal::banco(const QString& tabela) {
    const QString key = tabela.toLower();
    auto it = dbs_.find(key);
    if (it != dbs_.end())
        return it->second;
    const QString path = arquivo(tabela);
    sqlite::Banco db;
    try {
        // The point-of-sale software writes these files at the same time.
        db = sqlite::Banco(path, sqlite::LeituraEEscrita, busyTimeoutMs);
        // A quoted field the layout lacks must fail, not read back as a text of its name.
        db.aspasDuplasSoParaNomes();
    } catch (const sqlite::ErroSqlite& e) {
        throw ErroBanco(
            QStringLiteral("a tabela local '%1' (%2) não pode ser aberta: %3").arg(tabela, path, e.motivo()));
    }
    try {
        db.passaParaWal(busyTimeoutMs);
    } catch (const sqlite::ErroSqlite& e) {
        if (!e.ocupado())
            throw ErroBanco(QStringLiteral("a tabela local '%1' (%2) não é um arquivo de tabela utilizável: %3")
                                .arg(tabela, path, e.motivo()));
        throw ErroBanco(QStringLiteral("a tabela local '%1' (%2) ficou travada por outro programa por %3 s: %4")
                            .arg(tabela, path)
                            .arg(busyTimeoutMs / 1000)
                            .arg(e.motivo()));
    }
    return dbs_.emplace(key, std::move(db)).first->second;
}

CamposLocais ConexaoLocal::campos(const QString& tabela) {
    sqlite::Comando c(banco(tabela), "SELECT name, type FROM pragma_table_info($1)");
    c.texto(1, tabela);
    std::vector<CampoLocal> campos;
    while (c.proxima())
        campos.push_back({c.valor(0), sqlite::tipoDaDeclaracao(c.valor(1))});
    if (campos.empty())
        throw ErroBanco(QStringLiteral("tabela local '%1': o arquivo %2 não contém tabela com esse nome")
                            .arg(tabela, arquivo(tabela)));
    return {tabela, std::move(campos)};
}

void ConexaoLocal::executa(const QString& tabela, const char* sql) {
    sqlite::Banco& db = banco(tabela);
    try {
        db.executa(sql);
    } catch (const sqlite::ErroSqlite& e) {
        throw ErroBanco(
            QStringLiteral("tabela local '%1': %2 (comando: %3)").arg(tabela, e.motivo(), QLatin1String(sql)));
    }
}

// ---- Reading and writing rows ----------------------------------------------------------------

QByteArray colunaDaLoja(const QString& tabela, QStringView nome) {
    return valores::identificador(esquema::daLoja(tabela).campo(nome));
}

QByteArray colunasDaLoja(const QString& tabela, std::initializer_list<QStringView> nomes) {
    QByteArray out;
    for (QStringView n : nomes)
        out += (out.isEmpty() ? "" : ", ") + colunaDaLoja(tabela, n);
    return out;
}

QString textoDaLoja(const sqlite::Comando& c, int i) {
    return valores::comoTexto(sqlite::tipoDaDeclaracao(c.tipoDeclarado(i)), c.valor(i));
}

qint64 inteiroDaLoja(const sqlite::Comando& c, int i, const QString& tabela) {
    const Valor v = c.valor(i);
    if (v.isNull())
        return 0;
    if (const auto n = valores::paraInteiro(v))
        return *n;
    throw ErroBanco(QStringLiteral("tabela local '%1': o campo '%2' contém '%3', que não é um número inteiro")
                        .arg(tabela, QString::fromUtf8(c.nomeDaColuna(i)), QString::fromUtf8(v)));
}

Valor valorParaCampo(const QString& tabela, const CampoLocal& campo, const QString& texto) {
    auto v = valores::normaliza(campo.tipo, texto);
    if (!v)
        throw ErroBanco(QStringLiteral("tabela local '%1': o campo '%2' não aceita '%3': não é %4")
                            .arg(tabela, QString::fromUtf8(campo.nome), texto, sql::nomeDoTipo(campo.tipo)));
    return *v;
}

void ligaCodigo(sqlite::Comando& q, int n, const QString& v) {
    if (const auto inteiro = valores::paraInteiro(v.toUtf8()); inteiro && QString::number(*inteiro) == v)
        q.inteiro(n, *inteiro);
    else
        q.texto(n, v);
}

QByteArray chaveNaLista(const QString& tabela, size_t n, size_t primeiro) {
    QByteArray pares;
    for (size_t k = 0; k < n; ++k)
        pares += (k ? ", (" : "(") + sql::marcador(primeiro + 2 * k) + ", " + sql::marcador(primeiro + 2 * k + 1) + ")";
    return "(" + colunasDaLoja(tabela, {u"CodGrupo", u"CodProduto"}) + ") IN (VALUES " + pares + ")";
}

namespace {

bool iguais(TipoDeValor k, const Valor& guardado, const Valor& buscado) {
    if (guardado.isNull() || buscado.isNull())
        return false;
    if (k == TipoDeValor::Integer) {
        const auto a = valores::paraInteiro(guardado), b = valores::paraInteiro(buscado);
        return a && b && *a == *b;
    }
    if (k == TipoDeValor::Boolean) {
        const auto a = valores::paraBooleano(guardado), b = valores::paraBooleano(buscado);
        return a && b && *a == *b;
    }
    return guardado == buscado;
}

} // namespace

std::optional<LinhaAchada> localiza(ConexaoLocal& c, const QString& tabela, const CamposLocais& campos,
                                    const QStringList& chave, const std::vector<Valor>& valores,
                                    const QStringList& lidos) {
    for (const Valor& v : valores)
        if (v.isNull())
            return std::nullopt;
    // The engine narrows the rows (a text compared with an integer field by value); the exact
    // comparison is ours.
    QByteArray sql = "SELECT rowid";
    for (const QStringList* nomes : {&chave, &lidos})
        for (const QString& n : *nomes)
            sql += ", " + campos.coluna(n);
    sql += " FROM " + valores::identificador(tabela) + " WHERE ";
    for (qsizetype i = 0; i < chave.size(); ++i)
        sql += (i ? " AND " : "") + campos.coluna(chave[i]) + " = " + sql::marcador(size_t(i) + 1);
    sql += " ORDER BY rowid";
    sqlite::Comando q(c.banco(tabela), sql);
    for (qsizetype i = 0; i < chave.size(); ++i) {
        const TipoDeValor k = campos.tipo(chave[i]);
        q.valor(int(i) + 1, k == TipoDeValor::Boolean ? k : TipoDeValor::Text, valores[size_t(i)]);
    }
    while (q.proxima()) {
        bool ok = true;
        for (qsizetype i = 0; i < chave.size() && ok; ++i)
            ok = iguais(campos.tipo(chave[i]), q.valor(int(i) + 1), valores[size_t(i)]);
        if (!ok)
            continue;
        LinhaAchada achada{q.inteiro(0), {}};
        for (qsizetype i = 0; i < lidos.size(); ++i)
            achada.lidos.push_back(q.valor(int(chave.size() + i) + 1));
        return achada;
    }
    return std::nullopt;
}

namespace {

struct Escrita {
    std::vector<const CampoLocal*> campos;
    std::vector<Valor> valores;
};

Escrita escrita(const QString& tabela, const CamposLocais& campos, const Atribuicoes& atribuicoes) {
    Escrita e;
    for (const auto& [nome, texto] : atribuicoes) {
        const CampoLocal& f = campos.campo(nome);
        e.valores.push_back(valorParaCampo(tabela, f, texto));
        e.campos.push_back(&f);
    }
    return e;
}

void liga(sqlite::Comando& q, const Escrita& e) {
    for (size_t i = 0; i < e.campos.size(); ++i)
        q.valor(int(i) + 1, e.campos[i]->tipo, e.valores[i]);
}

} // namespace

void alteraLinha(ConexaoLocal& c, const QString& tabela, const CamposLocais& campos, qint64 rowid,
                 const Atribuicoes& valores) {
    const Escrita e = escrita(tabela, campos, valores);
    if (e.campos.empty())
        return;
    QByteArray sets;
    for (size_t i = 0; i < e.campos.size(); ++i)
        sets += (i ? ", " : "") + valores::identificador(e.campos[i]->nome) + " = " + sql::marcador(i + 1);
    const size_t n = e.campos.size() + 1;
    sqlite::Comando q(c.banco(tabela), "UPDATE " + valores::identificador(tabela) + " SET " + sets +
                                           " WHERE rowid = " + sql::marcador(n));
    liga(q, e);
    q.inteiro(int(n), rowid);
    if (q.executa() != 1)
        throw ErroBanco(QStringLiteral("tabela local '%1': a linha a alterar não existe mais").arg(tabela));
}

void incluiLinha(ConexaoLocal& c, const QString& tabela, const CamposLocais& campos, const Atribuicoes& valores) {
    const Escrita e = escrita(tabela, campos, valores);
    QByteArray nomes;
    QByteArray marcas;
    for (size_t i = 0; i < e.campos.size(); ++i) {
        nomes += (i ? ", " : "") + valores::identificador(e.campos[i]->nome);
        marcas += (i ? ", " : "") + sql::marcador(i + 1);
    }
    sqlite::Comando q(c.banco(tabela), "INSERT INTO " + valores::identificador(tabela) +
                                           (e.campos.empty() ? QByteArray(" DEFAULT VALUES")
                                                             : " (" + nomes + ") VALUES (" + marcas + ")"));
    liga(q, e);
    q.executa();
}

void excluiLinha(ConexaoLocal& c, const QString& tabela, qint64 rowid) {
    sqlite::Comando q(c.banco(tabela), "DELETE FROM " + valores::identificador(tabela) + " WHERE rowid = $1");
    q.inteiro(1, rowid);
    if (q.executa() != 1)
        throw ErroBanco(QStringLiteral("tabela local '%1': a linha a excluir não existe mais").arg(tabela));
}

void marcaFeitas(ConexaoLocal& c, const QString& tabela, QStringView chave, QStringView marca,
                 const std::vector<qint64>& numeros) {
    const QByteArray flag = colunaDaLoja(tabela, marca);
    TransacaoLocal tx(c, tabela);
    sqlite::Comando q(c.banco(tabela), "UPDATE " + valores::identificador(tabela) + " SET " + flag + " = $1 WHERE " +
                                           colunaDaLoja(tabela, chave) + " = $2 AND " + flag + " = $3");
    q.texto(1, kMarcaFeita).texto(3, kMarcaPendente);
    for (qint64 n : numeros) {
        q.inteiro(2, n);
        q.executa();
        q.reinicia();
    }
    tx.confirma();
}

TransacaoLocal::TransacaoLocal(ConexaoLocal& c, QString tabela) : c_(c), tabela_(std::move(tabela)) {
    // IMMEDIATE takes the write lock now, so waiting for another writer happens here and not
    // halfway through, when reads already made might be out of date. If this throws, the
    // destructor does not run and no ROLLBACK is sent.
    c_.executa(tabela_, "BEGIN IMMEDIATE");
}

TransacaoLocal::~TransacaoLocal() {
    if (aberta_) {
        // An exception leaving a destructor during unwinding would end the program, so a failed
        // ROLLBACK is swallowed.
        try {
            c_.executa(tabela_, "ROLLBACK");
        } catch (...) {
        }
    }
}

void TransacaoLocal::confirma() {
    c_.executa(tabela_, "COMMIT");
    aberta_ = false;
}

} // namespace rp
