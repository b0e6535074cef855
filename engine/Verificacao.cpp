#include "Verificacao.h"

#include "Ciclo.h"
#include "Credenciais.h"
#include "Envio.h"
#include "Identidade.h"
#include "Local.h"
#include "Nuvem.h"
#include "SegurancaFtp.h"
#include "Sincronizacao.h"
#include "TesteConexao.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocale>
#include <QSettings>
#include <QStorageInfo>
#include <QTemporaryFile>
#include <QTimeZone>
#include <QUrl>

#include <curl/curl.h>
#include <sqlite3.h>

#include <cmath>

namespace rp::verificacao {

namespace {

const QString kConfig = QStringLiteral("Configurações");
const QString kNuvem = QStringLiteral("Nuvem");
const QString kTabelas = QStringLiteral("Tabelas da nuvem");
const QString kRelogio = QStringLiteral("Relógio");
const QString kLoja = QStringLiteral("Loja");
const QString kFtp = QStringLiteral("FTP");
const QString kTrabalho = QStringLiteral("Pasta de trabalho");

// A clock further off than this makes "today's sales" and the archive's date wrong.
constexpr qint64 kDiferencaMaximaS = 120;
// How many offending values a line names before it only counts them.
constexpr int kExemplos = 5;

Linha ok(const QString& grupo, const QString& texto) {
    return {Estado::Ok, grupo, texto, {}, {}};
}
Linha aviso(const QString& grupo, const QString& texto, const QString& acao, const QString& detalhes = {}) {
    return {Estado::Aviso, grupo, texto, acao, detalhes};
}
Linha erro(const QString& grupo, const QString& texto, const QString& acao, const QString& detalhes = {}) {
    return {Estado::Erro, grupo, texto, acao, detalhes};
}

QString tamanho(qint64 bytes) {
    return QLocale(QLocale::Portuguese, QLocale::Brazil).formattedDataSize(bytes);
}

QString exemplos(const QStringList& valores, qsizetype total) {
    QString t = valores.join(QStringLiteral(", "));
    if (total > valores.size())
        t += QStringLiteral(" e mais %1").arg(total - valores.size());
    return t;
}

// ---- The shop's table files, read without writing a byte ----------------------------------------

// The tables the cycle reads and writes, with the fields it names.
struct TabelaLocal {
    const char* nome;
    std::vector<const char*> campos;
};
const TabelaLocal kTabelasLocais[] = {
    {"CadLojas", {"CNPJ", "DiretorioFTP", "NomeFantasia", "RazaoSocial", "ModeloSat"}},
    {"CadProdutos",
     {"CodGrupo",   "CodProduto", "Descricao",      "Unidade",      "SitTrib",     "NCM",           "CFOP",
      "Cor",        "Tamanho",    "CodBarras",      "PrecoAtacado", "PrecoVarejo", "Fabricacao",    "PermiteDesc",
      "QtdeMinima", "QtdeAtual",  "ValorBrutoUnit", "PrecoCompra",  "Solicitado",  "DtSolicitacao", "AtualizarNuvem"}},
    {"Vendas",
     {"NumeroVenda", "DataEmissao", "HoraSaida", "TotalGeral", "Vendedor", "TotalDesc", "VendaCancelada", "Situacao",
      "Motivo", "qtdeitens", "Transmitido"}},
    {"VendasItens",
     {"NumeroVenda", "NumeroLanc", "CodGrupo", "CodProduto", "Descricao", "Unidade", "Quantidade", "ValorUnitItem",
      "ValorTotalItem", "SitTrib", "NCM", "CFOP"}},
    {"VendasPagto",
     {"NumeroVenda", "FormaPagto", "Parcelas", "CodOperadora", "ParcelasCartao", "QtdeDiasCredito", "NumeroCV"}},
    {"VendasDigEnc", {"NumeroVenda", "DetalhesEnc"}},
    {"TabelaEntSai", {"NumeroLanc", "Data", "Descricao", "Valor", "Sinal", "enviado"}},
};

// Opens a table file read-only without leaving anything in the folder. A file that no one
// holds in WAL mode has all its rows in itself and is read as it stands (immutable): an
// ordinary read-only open would create the -wal and -shm files beside it and leave them.
// A file in use is read through the files its user keeps there.
SqliteDb abreSomenteLeitura(const QString& arquivo, QString* falha) {
    const bool emUso =
        QFileInfo::exists(arquivo + QStringLiteral("-wal")) || QFileInfo::exists(arquivo + QStringLiteral("-journal"));
    QByteArray uri = "file:" + QUrl::toPercentEncoding(QFileInfo(arquivo).absoluteFilePath(), "/") + "?mode=ro";
    if (!emUso)
        uri += "&immutable=1";
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(uri.constData(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    SqliteDb db(raw);
    if (rc != SQLITE_OK) {
        *falha = QString::fromUtf8(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
        return {};
    }
    sqlite3_busy_timeout(raw, 5000);
    return db;
}

// Every row of a statement, each column as text; nullopt and *falha when it fails.
std::optional<std::vector<QStringList>> consultaLocal(sqlite3* db, const QByteArray& sql, const QStringList& args,
                                                      QString* falha) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.constData(), -1, &raw, nullptr) != SQLITE_OK) {
        *falha = QString::fromUtf8(sqlite3_errmsg(db));
        return std::nullopt;
    }
    SqliteStmt st(raw);
    std::vector<QByteArray> guarda;
    for (int i = 0; i < args.size(); ++i) {
        guarda.push_back(args[i].toUtf8());
        sqlite3_bind_text(raw, i + 1, guarda.back().constData(), int(guarda.back().size()), SQLITE_STATIC);
    }
    std::vector<QStringList> linhas;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        QStringList l;
        for (int c = 0; c < sqlite3_column_count(raw); ++c)
            l << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(raw, c)));
        linhas.push_back(l);
    }
    if (rc != SQLITE_DONE) {
        *falha = QString::fromUtf8(sqlite3_errmsg(db));
        return std::nullopt;
    }
    return linhas;
}

// A table file opened read-only, its table's own name and its columns with their declared types.
struct ArquivoLocal {
    QString caminho;
    SqliteDb db;
    QString tabela;
    std::vector<std::pair<QString, QString>> colunas;
    QString falha; // why it cannot be read
};

ArquivoLocal abreTabela(const QString& pasta, const QString& nome) {
    ArquivoLocal a;
    TAdsConnection c;
    c.SetPath(pasta);
    try {
        a.caminho = c.arquivo(nome); // looks the name up; opens nothing
    } catch (const std::exception& e) {
        a.falha = QString::fromUtf8(e.what());
        return a;
    }
    a.db = abreSomenteLeitura(a.caminho, &a.falha);
    if (!a.db)
        return a;
    const auto t = consultaLocal(a.db.get(),
                                 "SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?1 "
                                 "COLLATE NOCASE",
                                 {nome}, &a.falha);
    if (!t)
        return a;
    if (t->empty()) {
        a.falha = QStringLiteral("the file holds no table named %1").arg(nome);
        return a;
    }
    a.tabela = t->front().first();
    const auto cols = consultaLocal(a.db.get(), "SELECT name, type FROM pragma_table_info(?1)", {a.tabela}, &a.falha);
    if (!cols)
        return a;
    for (const QStringList& l : *cols)
        a.colunas.emplace_back(l.value(0), l.value(1));
    return a;
}

QString tipoDe(const ArquivoLocal& a, const QString& campo) {
    for (const auto& [nome, tipo] : a.colunas)
        if (nome.compare(campo, Qt::CaseInsensitive) == 0)
            return tipo;
    return {};
}

// ---- The cloud tables the cycle uses ------------------------------------------------------------

struct TabelaNuvem {
    const char* base;
    bool gemea;    // has a "_tmp" twin for homologation stores
    bool daLoja;   // used only by the synchronisation (stores of the allow-list)
    bool alterada; // the cycle changes or deletes its rows, so how a row is identified matters
    std::vector<const char*> colunas;
};
const TabelaNuvem kTabelasNuvem[] = {
    {"loja_transfprodloja",
     true,
     true,
     true,
     {"cnpj", "quantidade", "tipo", "codgrupo", "codproduto", "descricao", "unidade", "codsittrib", "ncm", "cor",
      "tamanho", "codbarras", "precoatacado", "precovarejo", "fabricacao", "permitedesc"}},
    {"loja_transfprodnovoloja",
     true,
     true,
     true,
     {"cnpj", "quantidade", "tipo", "codgrupo", "codproduto", "descricao", "unidade", "codsittrib", "ncm", "cor",
      "tamanho", "codbarras", "precoatacado", "precovarejo", "fabricacao", "permitedesc"}},
    {"loja_cadprodutos",
     true,
     true,
     true,
     {"cnpj", "codgrupo", "codproduto", "descricao", "codbarras", "unidade", "cor", "tamanho", "qtdeminima",
      "qtdeatual", "valorbrutounit", "precoatacado", "precovarejo", "precocompra", "solicitado", "dtsolicitacao",
      "fabricacao", "permitedesc"}},
    {"loja_cadprodutostabtamanholoja", true, true, true, {"cnpj", "codgrupo", "codproduto", "tamanho", "quantidade"}},
    {"loja_vendas",
     true,
     true,
     true,
     {"cnpj", "numerovenda", "dataemissao", "horasaida", "totalgeral", "vendedor", "desconto", "situacao", "motivo",
      "qtdeitens", "recebido"}},
    {"loja_vendasitens",
     true,
     true,
     true,
     {"cnpj", "numerovenda", "numerolanc", "codgrupo", "codproduto", "descricao", "unidade", "quantidade",
      "valorunititem", "valortotalitem"}},
    {"loja_vendaspagto",
     true,
     true,
     true,
     {"cnpj", "numerovenda", "formapagto", "parcelas", "codoperadora", "parcelascartao", "qtdediascredito",
      "numerocv"}},
    {"loja_vendasdigenc", true, true, true, {"cnpj", "numerovenda", "detalhesenc"}},
    {"loja_tabelaentsai", true, true, true, {"numerolanc", "cnpj", "data", "descricao", "valor", "sinal"}},
    {"loja_cadprodutosfiscal", true, true, true, {"cnpj", "codgrupo", "codproduto", "codsittrib", "ncm", "recebido"}},
    {"loja_ctrlatualizacao", false, true, false, {"cnpj", "data", "hora"}},
    {"crm_cadclientes", false, false, false, {"cpfcnpj", "codcliente"}},
    {"crm_cadclientesapp", false, false, false, {"codcliente", "utilizabkp", "caminhobkp"}},
};

bool naListaPermitida(const TLoja& l) {
    for (const char* cnpj : kListaPermitida)
        if (l.CNPJ == QLatin1String(cnpj))
            return true;
    return false;
}

QString textoDe(const PGresult* r, int linha, int coluna) {
    return QString::fromUtf8(PQgetvalue(r, linha, coluna));
}

// ---- The FTP host ------------------------------------------------------------------------------

// One logged-in session on the backup host; every request bounded by the FTP time-outs.
class SondaFtp {
public:
    SondaFtp(const ConfigFtp& ftp, QString senha) : ftp_(ftp), senha_(std::move(senha)) {
        if (backup::iniciaCurl())
            c_.reset(curl_easy_init());
    }

    struct Resposta {
        CURLcode rc = CURLE_FAILED_INIT;
        QString texto; // libcurl's words
        QByteArray dados;
        qint64 tamanho = -1;
        [[nodiscard]] bool ok() const { return rc == CURLE_OK; }
    };

    // Lists a folder ("/BACKUP"); also the first login.
    Resposta lista(const QString& pasta) {
        Resposta r;
        if (!prepara(absoluta(pasta) + '/', r))
            return r;
        curl_easy_setopt(c_.get(), CURLOPT_DIRLISTONLY, 1L);
        curl_easy_setopt(c_.get(), CURLOPT_WRITEFUNCTION, &SondaFtp::recebe);
        curl_easy_setopt(c_.get(), CURLOPT_WRITEDATA, &r.dados);
        return executa(r);
    }
    // Commands such as "MKD /x"; a refusal is CURLE_QUOTE_ERROR.
    Resposta comandos(const QList<QByteArray>& linhas) {
        Resposta r;
        if (!prepara("/", r))
            return r;
        curl_slist* lista = nullptr;
        for (const QByteArray& l : linhas)
            lista = curl_slist_append(lista, l.constData());
        const std::unique_ptr<curl_slist, void (*)(curl_slist*)> guarda(lista, curl_slist_free_all);
        curl_easy_setopt(c_.get(), CURLOPT_QUOTE, lista);
        curl_easy_setopt(c_.get(), CURLOPT_NOBODY, 1L);
        return executa(r);
    }
    Resposta grava(const QString& remoto, const QByteArray& conteudo) {
        Resposta r;
        if (!prepara(absoluta(remoto), r))
            return r;
        leitura_ = conteudo;
        lidos_ = 0;
        curl_easy_setopt(c_.get(), CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(c_.get(), CURLOPT_READFUNCTION, &SondaFtp::le);
        curl_easy_setopt(c_.get(), CURLOPT_READDATA, this);
        curl_easy_setopt(c_.get(), CURLOPT_INFILESIZE_LARGE, curl_off_t(conteudo.size()));
        return executa(r);
    }
    Resposta tamanho(const QString& remoto) {
        Resposta r;
        if (!prepara(absoluta(remoto), r))
            return r;
        curl_easy_setopt(c_.get(), CURLOPT_NOBODY, 1L);
        executa(r);
        curl_off_t n = -1;
        if (r.ok())
            curl_easy_getinfo(c_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &n);
        r.tamanho = qint64(n);
        return r;
    }

    [[nodiscard]] bool cifrado() const { return cifrado_; }
    [[nodiscard]] QString onde() const { return QStringLiteral("FTP %1:%2").arg(ftp_.host).arg(ftp_.port); }

private:
    static QByteArray absoluta(const QString& caminho) {
        QByteArray out = "/%2F";
        const QStringList partes = caminho.mid(caminho.startsWith(QLatin1Char('/')) ? 1 : 0).split(QLatin1Char('/'));
        for (qsizetype i = 0; i < partes.size(); ++i)
            out += (i ? "/" : "") + QUrl::toPercentEncoding(partes[i]);
        return out;
    }

    bool prepara(const QByteArray& caminho, Resposta& r) {
        if (!c_) {
            r.texto = QStringLiteral("não foi possível iniciar o cliente FTP");
            return false;
        }
        curl_easy_reset(c_.get()); // keeps the open connection: one login serves every request
        erro_[0] = 0;
        url_.reset(curl_url());
        if (const QString falha = backup::montaUrl(url_.get(), ftp_, caminho); !falha.isEmpty()) {
            r.rc = CURLE_URL_MALFORMAT;
            r.texto = falha;
            return false;
        }
        curl_easy_setopt(c_.get(), CURLOPT_CURLU, url_.get());
        if (const CURLcode rc = backup::preparaConexao(c_.get(), ftp_, senha_, erro_, &cifrado_); rc != CURLE_OK) {
            r.texto = backup::textoConexaoRecusada(rc);
            return false;
        }
        // The probe moves a few bytes: no request of it may take longer than a connect and a reply.
        curl_easy_setopt(c_.get(), CURLOPT_TIMEOUT, long(ftp_.connectTimeout + ftp_.stallTimeout));
        return true;
    }

    Resposta& executa(Resposta& r) {
        r.rc = curl_easy_perform(c_.get());
        if (r.rc != CURLE_OK)
            r.texto = QStringLiteral("%1: %2").arg(onde(), backup::textoDoCurl(r.rc, erro_, ftp_));
        return r;
    }

    static size_t recebe(char* d, size_t, size_t n, void* ud) {
        static_cast<QByteArray*>(ud)->append(d, qsizetype(n));
        return n;
    }
    static size_t le(char* buf, size_t tam, size_t n, void* ud) {
        auto* s = static_cast<SondaFtp*>(ud);
        const qsizetype k = std::min<qsizetype>(qsizetype(tam * n), s->leitura_.size() - s->lidos_);
        std::memcpy(buf, s->leitura_.constData() + s->lidos_, size_t(k));
        s->lidos_ += k;
        return size_t(k);
    }

    const ConfigFtp& ftp_;
    QString senha_;
    std::unique_ptr<CURL, void (*)(CURL*)> c_{nullptr, curl_easy_cleanup};
    std::unique_ptr<CURLU, void (*)(CURLU*)> url_{nullptr, curl_url_cleanup};
    char erro_[CURL_ERROR_SIZE] = {};
    bool cifrado_ = false;
    QByteArray leitura_;
    qsizetype lidos_ = 0;
};

bool inacessivel(CURLcode rc) {
    return rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_OPERATION_TIMEDOUT ||
           rc == CURLE_GOT_NOTHING || rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR ||
           rc == CURLE_WEIRD_SERVER_REPLY || rc == CURLE_URL_MALFORMAT;
}

} // namespace

// ---- Output ---------------------------------------------------------------------------------------

QString NomeDoEstado(Estado e) {
    switch (e) {
    case Estado::Ok:
        return QStringLiteral("ok");
    case Estado::Aviso:
        return QStringLiteral("aviso");
    case Estado::Erro:
        break;
    }
    return QStringLiteral("erro");
}

QString Tabela(const Linhas& linhas, bool soProblemas) {
    int largura = 0;
    int contagem[3] = {0, 0, 0};
    for (const Linha& l : linhas) {
        largura = std::max(largura, int(l.grupo.size()));
        ++contagem[int(l.estado)];
    }
    if (soProblemas && contagem[1] + contagem[2] == 0)
        return {};
    QString out;
    const QString recuo(7 + largura + 2, QLatin1Char(' '));
    for (const Linha& l : linhas) {
        if (soProblemas && l.estado == Estado::Ok)
            continue;
        out +=
            NomeDoEstado(l.estado).leftJustified(7) + l.grupo.leftJustified(largura + 2) + l.texto + QLatin1Char('\n');
        if (!l.acao.isEmpty())
            out += recuo + QStringLiteral("o que fazer: ") + l.acao + QLatin1Char('\n');
        if (!l.detalhes.isEmpty())
            out += recuo + QStringLiteral("detalhes: ") +
                   QString(l.detalhes).replace(QLatin1Char('\n'), QLatin1Char(' ')) + QLatin1Char('\n');
    }
    out += QStringLiteral("\n%1 ok, %2 %3, %4 %5: %6\n")
               .arg(contagem[0])
               .arg(contagem[1])
               .arg(contagem[1] == 1 ? QStringLiteral("aviso") : QStringLiteral("avisos"))
               .arg(contagem[2])
               .arg(contagem[2] == 1 ? QStringLiteral("erro") : QStringLiteral("erros"))
               .arg(contagem[2] ? QStringLiteral("um ciclo falharia assim.")
                                : QStringLiteral("a instalação está pronta para o ciclo."));
    return out;
}

int CodigoDeSaida(const Linhas& linhas) {
    for (const Linha& l : linhas)
        if (l.estado == Estado::Erro)
            return 1;
    return 0;
}

// ---- The checks -----------------------------------------------------------------------------------

struct Verificacao::Cadastro {
    bool lido = false;
    QString falha; // the register could not be read
    bool cliente = false;
    qint64 codcliente = 0;
    bool app = false;
    bool utiliza = false;
    QString caminho;
    QString recusa; // why the folder cannot be used
    [[nodiscard]] bool permiteBackup() const { return utiliza && !caminho.isEmpty(); }
};

Verificacao::Verificacao(Config cfg) : cfg_(std::move(cfg)) {
    senhaNuvem = [c = cfg_] { return credenciais::senhaNuvem(c); };
    senhaFtp = [c = cfg_] { return credenciais::senhaFtp(c); };
}

Verificacao::~Verificacao() = default;

TZConnection* Verificacao::conexao(QString* falha) {
    if (!conn_ && !erroConexao_) {
        auto c = std::make_unique<TZConnection>();
        try {
            const QString senha = senhaNuvem ? senhaNuvem() : QString();
            c->SetParams(cfg_.nuvem, [senha] { return senha; });
            c->Connect();
            conn_ = std::move(c);
        } catch (const std::exception& e) {
            erroConexao_ = QString::fromUtf8(e.what());
        }
    }
    if (erroConexao_ && falha)
        *falha = *erroConexao_;
    return conn_.get();
}

const TLoja* Verificacao::loja(QString* falha) {
    if (!loja_ && !erroLoja_) {
        ArquivoLocal a = abreTabela(cfg_.aliasPath, QStringLiteral("CadLojas"));
        if (!a.db || a.tabela.isEmpty()) {
            erroLoja_ = a.falha;
        } else {
            QString f;
            const auto r = consultaLocal(a.db.get(),
                                         "SELECT CNPJ, DiretorioFTP, NomeFantasia, RazaoSocial, ModeloSat FROM " +
                                             valores::identificador(a.tabela) + " LIMIT 1",
                                         {}, &f);
            if (!r) {
                erroLoja_ = f;
            } else {
                TLoja l;
                if (!r->empty()) {
                    const QStringList& c = r->front();
                    l.CNPJ = c.value(0), l.DiretorioFTP = c.value(1), l.NomeFantasia = c.value(2),
                    l.RazaoSocial = c.value(3), l.ModeloSat = c.value(4);
                }
                loja_ = l;
            }
        }
    }
    if (erroLoja_ && falha)
        *falha = *erroLoja_;
    return loja_ ? &*loja_ : nullptr;
}

const Verificacao::Cadastro& Verificacao::cadastro() {
    if (cadastro_)
        return *cadastro_;
    cadastro_ = std::make_unique<Cadastro>();
    Cadastro& k = *cadastro_;
    QString falha;
    TZConnection* c = conexao(&falha);
    const TLoja* l = c ? loja(&falha) : nullptr;
    if (!l) {
        k.falha = falha;
        return k;
    }
    // Looked up as the backup does: the first row of the register whose cpfcnpj is the CNPJ as stored.
    try {
        TZTable t(QStringLiteral("verificacao"), c, QStringLiteral("crm_cadclientes"));
        t.Open();
        k.lido = true;
        if (!t.Locate(QStringLiteral("cpfcnpj"), l->CNPJ))
            return k;
        k.cliente = true;
        k.codcliente = t.FieldByName(QStringLiteral("codcliente")).AsInteger();
        t.Close();
        t.SetTableName(QStringLiteral("crm_cadclientesapp"));
        t.Open();
        if (!t.Locate(QStringLiteral("codcliente"), QVariant(qlonglong(k.codcliente))))
            return k;
        k.app = true;
        k.utiliza = t.FieldByName(QStringLiteral("utilizabkp")).AsBoolean();
        k.caminho = t.FieldByName(QStringLiteral("caminhobkp")).AsString();
        k.recusa = backup::MotivoCaminhoRecusado(k.caminho);
    } catch (const std::exception& e) {
        k.lido = false;
        k.falha = QString::fromUtf8(e.what());
    }
    return k;
}

Linhas Verificacao::Configuracoes() {
    Linhas out;
    Config lido;
    QString falha;
    if (!Config::load(cfg_.arquivo, lido, &falha)) {
        out.push_back(
            erro(kConfig, QStringLiteral("O arquivo de configurações %1 não pode ser usado.").arg(cfg_.arquivo),
                 QStringLiteral("Corrija o arquivo (ou abra reposicao --setup) e verifique de novo."), falha));
        return out;
    }
    out.push_back(
        ok(kConfig, QStringLiteral("Arquivo de configurações %1.").arg(QFileInfo(cfg_.arquivo).absoluteFilePath())));
    if (cfg_.nuvem.server.isEmpty())
        out.push_back(erro(kConfig, QStringLiteral("O servidor da nuvem (Cloud/Server) não está definido."),
                           QStringLiteral("Informe o servidor na aba Nuvem de reposicao --setup.")));
    else
        out.push_back(
            ok(kConfig,
               QStringLiteral("Nuvem: %1, banco %2, usuário %3.")
                   .arg(cfg_.nuvem.server + (cfg_.nuvem.port ? QStringLiteral(":%1").arg(cfg_.nuvem.port) : QString()),
                        cfg_.nuvem.database, cfg_.nuvem.userName)));
    if (cfg_.aliasPath.isEmpty())
        out.push_back(erro(kConfig,
                           QStringLiteral("A pasta das tabelas (Aliases/%1) não está definida.").arg(cfg_.localAlias),
                           QStringLiteral("Informe a pasta das tabelas na aba Loja de reposicao --setup.")));
    // Where each password comes from, never the password itself.
    const struct {
        credenciais::Conta conta;
        const char* nome;
        std::function<QString()>* senha;
    } contas[] = {{credenciais::Conta::Nuvem, "da nuvem", &senhaNuvem}, {credenciais::Conta::Ftp, "do FTP", &senhaFtp}};
    for (const auto& c : contas) {
        const QString nome = QLatin1String(c.nome);
        if (c.conta == credenciais::Conta::Ftp && cfg_.ftp.host.isEmpty()) {
            out.push_back(ok(kConfig, QStringLiteral("Sem servidor FTP (FTP/Host): a senha do FTP não é usada.")));
            continue;
        }
        try {
            if ((*c.senha)().isEmpty())
                throw ErroBanco(QStringLiteral("the password is empty"));
        } catch (const std::exception& e) {
            out.push_back(erro(kConfig, QStringLiteral("A senha %1 não foi encontrada ou não pode ser lida.").arg(nome),
                               QStringLiteral("Grave-a com reposicao --set-password %1 (ou na tela de configurações).")
                                   .arg(credenciais::nomeCurto(c.conta)),
                               QString::fromUtf8(e.what())));
            continue;
        }
        QString origem;
        const QString arquivo = credenciais::arquivoDe(cfg_);
        if (!qEnvironmentVariableIsEmpty(credenciais::variavelDeAmbiente(c.conta).toLatin1().constData()))
            origem = QStringLiteral("da variável de ambiente %1").arg(credenciais::variavelDeAmbiente(c.conta));
        else if (!arquivo.isEmpty() && QFileInfo::exists(arquivo) &&
                 !QSettings(arquivo, QSettings::IniFormat).value(credenciais::chave(c.conta)).toString().isEmpty())
            origem = QStringLiteral("do arquivo de credenciais %1").arg(arquivo);
        else
            origem = QStringLiteral("do chaveiro da sessão (%1)").arg(credenciais::chave(c.conta));
        out.push_back(ok(kConfig, QStringLiteral("Senha %1: vem %2.").arg(nome, origem)));
    }
    return out;
}

Linhas Verificacao::Nuvem() {
    Linhas out;
    if (cfg_.nuvem.server.isEmpty()) {
        out.push_back(erro(kNuvem, QStringLiteral("Sem servidor da nuvem: nada foi verificado nela."),
                           QStringLiteral("Informe o servidor (Cloud/Server).")));
        return out;
    }
    QElapsedTimer tempo;
    tempo.start();
    QString falha;
    TZConnection* c = conexao(&falha);
    if (!c) {
        out.push_back(erro(kNuvem, resumoDaFalha(classificaNuvem(falha)),
                           QStringLiteral("Confira servidor, porta, usuário, senha e rede; o tempo máximo é "
                                          "Cloud/ConnectTimeout (%1 s).")
                               .arg(cfg_.nuvem.connectTimeout),
                           falha));
        return out;
    }
    out.push_back(
        ok(kNuvem, QStringLiteral("Conectado a %1 em %2 s.")
                       .arg(c->describe(), QLocale(QLocale::Portuguese).toString(tempo.elapsed() / 1000.0, 'f', 1))));
    try {
        const PgResult r = c->exec("SELECT current_setting('server_version'), current_database(), current_user, "
                                   "coalesce((SELECT ssl::text || ' ' || coalesce(version, '') FROM pg_stat_ssl "
                                   "WHERE pid = pg_backend_pid()), 'false')",
                                   {}, Efeito::Leitura);
        const QString ssl = textoDe(r.get(), 0, 3);
        const QString modo = cfg_.nuvem.sslMode.isEmpty() ? QStringLiteral("prefer") : cfg_.nuvem.sslMode;
        const bool cifrada = ssl.startsWith(QLatin1String("true"));
        const bool verificada = modo == QLatin1String("verify-ca") || modo == QLatin1String("verify-full");
        if (!cifrada)
            out.push_back(ok(kNuvem, QStringLiteral("Conexão sem criptografia (Cloud/SSLMode=%1): usuário, senha e "
                                                    "dados passam abertos.")
                                         .arg(modo)));
        else
            out.push_back(ok(
                kNuvem, QStringLiteral("Conexão criptografada (%1), certificado do servidor %2 "
                                       "(Cloud/SSLMode=%3).")
                            .arg(ssl.section(QLatin1Char(' '), 1),
                                 verificada ? QStringLiteral("verificado") : QStringLiteral("não verificado"), modo)));
        out.push_back(ok(kNuvem, QStringLiteral("Servidor PostgreSQL %1; banco %2; usuário %3.")
                                     .arg(textoDe(r.get(), 0, 0), textoDe(r.get(), 0, 1), textoDe(r.get(), 0, 2))));
    } catch (const std::exception& e) {
        out.push_back(erro(kNuvem, QStringLiteral("O servidor não respondeu a uma consulta simples."),
                           QStringLiteral("Confira a rede e o servidor."), QString::fromUtf8(e.what())));
    }
    return out;
}

Linhas Verificacao::TabelasDaNuvem() {
    Linhas out;
    QString falhaLoja;
    const TLoja* l = loja(&falhaLoja);
    bool sincroniza = true;
    if (!l) {
        out.push_back(erro(kTabelas, QStringLiteral("O registro da loja (CadLojas) não pôde ser lido."),
                           QStringLiteral("Confira a pasta das tabelas e o arquivo CadLojas.ADT."), falhaLoja));
    } else {
        const QString normal = l->CnpjNormalizado();
        sincroniza = naListaPermitida(*l);
        const QString ambiente = l->NomeAmbiente();
        QString texto =
            QStringLiteral("Loja %1 (%2), CNPJ %3, %4").arg(l->NomeFantasia, l->RazaoSocial, l->CNPJ, ambiente);
        if (l->CNPJ.isEmpty())
            out.push_back(erro(kTabelas, QStringLiteral("CadLojas não tem registro de loja (ou o CNPJ está vazio)."),
                               QStringLiteral("Cadastre a loja no sistema do caixa.")));
        else if (normal != l->CNPJ)
            out.push_back(aviso(kTabelas,
                                texto + QStringLiteral(": o CNPJ está gravado com máscara (sem ela: %1).").arg(normal),
                                QStringLiteral("A lista de sincronização e o cadastro de clientes comparam o CNPJ "
                                               "como está gravado: grave-o só com os números.")));
        else if (!sincroniza)
            out.push_back(aviso(kTabelas,
                                texto + QStringLiteral(": fora da lista de lojas sincronizadas; só o backup "
                                                       "roda."),
                                QStringLiteral("Se esta loja deve sincronizar, peça a inclusão do CNPJ na lista.")));
        else
            out.push_back(ok(kTabelas, texto + QStringLiteral(": na lista de lojas sincronizadas.")));
    }

    QString falha;
    TZConnection* c = conexao(&falha);
    if (!c) {
        out.push_back(erro(kTabelas, QStringLiteral("As tabelas da nuvem não foram verificadas: sem conexão."),
                           QStringLiteral("Resolva primeiro a conexão com a nuvem."), falha));
        return out;
    }
    const bool producao = !l || l->Producao();
    for (const TabelaNuvem& t : kTabelasNuvem) {
        if (t.daLoja && l && !sincroniza)
            continue;
        const QString base = QString::fromLatin1(t.base);
        const QString nome = t.gemea && !producao ? base + QStringLiteral("_tmp") : base;
        try {
            const PgResult r = c->exec("SELECT r.oid IS NOT NULL, a.attname, a.atttypid FROM (SELECT to_regclass($1) "
                                       "AS oid) r LEFT JOIN pg_attribute a ON a.attrelid = r.oid AND a.attnum > 0 "
                                       "AND NOT a.attisdropped",
                                       {nome.toUtf8()}, Efeito::Leitura);
            if (textoDe(r.get(), 0, 0) != QLatin1String("t")) {
                out.push_back(erro(kTabelas,
                                   t.gemea && !producao
                                       ? QStringLiteral("%1 não existe (a loja está em homologação e usa as tabelas "
                                                        "_tmp).")
                                             .arg(nome)
                                       : QStringLiteral("%1 não existe.").arg(nome),
                                   QStringLiteral("Peça ao escritório para criar a tabela %1 no banco %2.")
                                       .arg(nome, cfg_.nuvem.database)));
                continue;
            }
            std::map<QString, Oid> colunas;
            for (int i = 0; i < PQntuples(r.get()); ++i)
                colunas[textoDe(r.get(), i, 1)] = Oid(textoDe(r.get(), i, 2).toUInt());
            QStringList faltam;
            for (const char* col : t.colunas)
                if (!colunas.count(QLatin1String(col)))
                    faltam << QLatin1String(col);
            if (!faltam.isEmpty()) {
                out.push_back(erro(kTabelas,
                                   (faltam.size() > 1 ? QStringLiteral("%1: faltam as colunas %2.")
                                                      : QStringLiteral("%1: falta a coluna %2."))
                                       .arg(nome, faltam.join(QStringLiteral(", "))),
                                   QStringLiteral("Peça ao escritório para acrescentar %1 à tabela %2.")
                                       .arg(faltam.join(QStringLiteral(", ")), nome)));
                continue;
            }
            if (base == QLatin1String("loja_cadprodutos"))
                codigosInteirosNaNuvem_ = kindDoTipo(colunas[QStringLiteral("codgrupo")]) == Kind::Integer ||
                                          kindDoTipo(colunas[QStringLiteral("codproduto")]) == Kind::Integer;
            if (!t.alterada) {
                out.push_back(ok(kTabelas, QStringLiteral("%1: todas as colunas usadas existem.").arg(nome)));
                continue;
            }
            const IdentidadeDaTabela id = IdentidadeDaTabela::de(*c, nome);
            QStringList chave;
            for (const QByteArray& k : id.chave())
                chave << QString::fromUtf8(k);
            if (id.porPosicao())
                out.push_back(aviso(kTabelas,
                                    QStringLiteral("%1: sem chave primária; uma linha a alterar ou apagar é "
                                                   "identificada pela posição, lida e travada na mesma transação.")
                                        .arg(nome),
                                    QStringLiteral("Funciona; uma chave primária na tabela deixa as alterações mais "
                                                   "simples e rápidas.")));
            else
                out.push_back(ok(kTabelas, QStringLiteral("%1: colunas ok; cada linha é identificada pela chave (%2).")
                                               .arg(nome, chave.join(QStringLiteral(", ")))));
        } catch (const std::exception& e) {
            out.push_back(erro(kTabelas, QStringLiteral("%1 não pôde ser examinada.").arg(nome),
                               QStringLiteral("Confira as permissões do usuário %1 no banco.").arg(cfg_.nuvem.userName),
                               QString::fromUtf8(e.what())));
        }
    }

    // A code the cloud's integer columns would turn into another product's.
    if (l && sincroniza && codigosInteirosNaNuvem_.value_or(false)) {
        ArquivoLocal a = abreTabela(cfg_.aliasPath, QStringLiteral("CadProdutos"));
        QString f = a.falha;
        const auto codigos =
            a.tabela.isEmpty()
                ? std::nullopt
                : consultaLocal(a.db.get(), "SELECT CodGrupo, CodProduto FROM " + valores::identificador(a.tabela), {},
                                &f);
        if (codigos) {
            QStringList recusados;
            qsizetype total = 0;
            for (const QStringList& p : *codigos)
                if (!sync::CodigoCabe(Kind::Integer, p.value(0)) || !sync::CodigoCabe(Kind::Integer, p.value(1))) {
                    if (recusados.size() < kExemplos)
                        recusados << p.value(0) + QLatin1Char('/') + p.value(1);
                    ++total;
                }
            const QString tabela = l->Tabela(QStringLiteral("loja_cadprodutos"));
            if (total)
                out.push_back(erro(kTabelas,
                                   QStringLiteral("%1 guarda os códigos de produto como números inteiros, e %2 "
                                                  "produto(s) da loja têm códigos que virariam outro (grupo/produto): "
                                                  "%3.")
                                       .arg(tabela)
                                       .arg(total)
                                       .arg(exemplos(recusados, total)),
                                   QStringLiteral("Esses produtos são recusados e apontados a cada ciclo: peça ao "
                                                  "escritório colunas codgrupo e codproduto de texto, ou corrija os "
                                                  "códigos na loja.")));
            else
                out.push_back(ok(kTabelas, QStringLiteral("%1 guarda os códigos como inteiros, e todos os códigos da "
                                                          "loja cabem neles.")
                                               .arg(tabela)));
        }
    }

    // The customer register: whether this store's backup runs, and where it goes.
    const Cadastro& k = cadastro();
    if (!l) {
        // already said
    } else if (!k.lido) {
        out.push_back(erro(kTabelas, QStringLiteral("O cadastro de clientes (crm_cadclientes) não pôde ser lido."),
                           QStringLiteral("Confira a tabela e as permissões do usuário %1.").arg(cfg_.nuvem.userName),
                           k.falha));
    } else if (!k.cliente) {
        out.push_back(
            aviso(kTabelas,
                  QStringLiteral("Nenhum cliente em crm_cadclientes com cpfcnpj %1: o backup não roda.").arg(l->CNPJ),
                  QStringLiteral("Se a loja deve ter backup, peça ao escritório o cadastro com o CNPJ "
                                 "exatamente como está em CadLojas.")));
    } else if (!k.app) {
        out.push_back(aviso(
            kTabelas,
            QStringLiteral("O cliente %1 não tem linha em crm_cadclientesapp: o backup não roda.").arg(k.codcliente),
            QStringLiteral("Se a loja deve ter backup, peça ao escritório a linha do cliente.")));
    } else if (!k.permiteBackup()) {
        out.push_back(aviso(kTabelas,
                            QStringLiteral("O cadastro do cliente %1 não pede backup (utilizabkp desligado ou "
                                           "caminhobkp vazio): o backup não roda.")
                                .arg(k.codcliente),
                            QStringLiteral("Se a loja deve ter backup, peça ao escritório para ligá-lo.")));
    } else if (!k.recusa.isEmpty()) {
        out.push_back(erro(kTabelas,
                           QStringLiteral("A pasta de backup do cliente %1 (caminhobkp '%2') é recusada: o backup não "
                                          "é enviado.")
                               .arg(k.codcliente)
                               .arg(k.caminho),
                           QStringLiteral("Peça ao escritório um caminho relativo, sem '..', como BACKUP/%1.")
                               .arg(l->CnpjNormalizado()),
                           k.recusa));
    } else {
        out.push_back(ok(kTabelas, QStringLiteral("Cadastro do cliente %1: backup ligado, enviado para /%2.")
                                       .arg(k.codcliente)
                                       .arg(k.caminho)));
    }
    return out;
}

Linhas Verificacao::Hora() {
    Linhas out;
    QString falha;
    TZConnection* c = conexao(&falha);
    const QString zonaLocal = QString::fromUtf8(QTimeZone::systemTimeZoneId());
    if (!c) {
        out.push_back(erro(kRelogio, QStringLiteral("O relógio não foi comparado com o da nuvem: sem conexão."),
                           QStringLiteral("Resolva primeiro a conexão com a nuvem."), falha));
        return out;
    }
    try {
        const qint64 antes = agora().toMSecsSinceEpoch();
        const PgResult r = c->exec("SELECT (extract(epoch FROM clock_timestamp()) * 1000)::bigint, "
                                   "current_setting('TimeZone'), to_char(clock_timestamp(), 'DD/MM/YYYY HH24:MI:SS')",
                                   {}, Efeito::Leitura);
        const qint64 depois = agora().toMSecsSinceEpoch();
        const qint64 local = antes + (depois - antes) / 2;
        const QDateTime daLoja = QDateTime::fromMSecsSinceEpoch(local);
        const qint64 diferencaS = std::llabs(textoDe(r.get(), 0, 0).toLongLong() - local) / 1000;
        const QString texto =
            QStringLiteral("Loja %1 (%2), servidor %3 (%4): diferença de %5.")
                .arg(
                    daLoja.toString(QStringLiteral("dd/MM/yyyy HH:mm:ss")), zonaLocal, textoDe(r.get(), 0, 2),
                    textoDe(r.get(), 0, 1),
                    diferencaS >= 3600
                        // Hours and minutes to the nearest minute: a read's own delay is no part of it.
                        ? QStringLiteral("%1 h %2 min").arg((diferencaS + 30) / 3600).arg((diferencaS + 30) % 3600 / 60)
                        : diferencaS >= 60 ? QStringLiteral("%1 min %2 s").arg(diferencaS / 60).arg(diferencaS % 60)
                                           : QStringLiteral("%1 s").arg(diferencaS));
        if (diferencaS > kDiferencaMaximaS)
            out.push_back(erro(kRelogio, texto,
                               QStringLiteral("Acerte o relógio deste computador (ou o do servidor): as vendas do dia "
                                              "e a data do arquivo de backup dependem dele; até %1 min de diferença.")
                                   .arg(kDiferencaMaximaS / 60)));
        else
            out.push_back(ok(kRelogio, texto));
    } catch (const std::exception& e) {
        out.push_back(erro(kRelogio, QStringLiteral("O relógio do servidor não pôde ser lido."),
                           QStringLiteral("Confira a conexão com a nuvem."), QString::fromUtf8(e.what())));
    }
    return out;
}

Linhas Verificacao::LojaLocal() {
    Linhas out;
    const QString pasta = cfg_.aliasPath;
    if (pasta.isEmpty() || !QFileInfo(pasta).isDir()) {
        out.push_back(erro(
            kLoja,
            pasta.isEmpty() ? QStringLiteral("A pasta das tabelas (Aliases/%1) não está definida.").arg(cfg_.localAlias)
                            : QStringLiteral("A pasta das tabelas %1 não existe.").arg(pasta),
            QStringLiteral("Informe a pasta das tabelas do caixa na aba Loja de reposicao --setup.")));
        return out;
    }
    out.push_back(ok(kLoja, QStringLiteral("Pasta das tabelas %1 (alias %2).").arg(pasta, cfg_.localAlias)));
    for (const TabelaLocal& t : kTabelasLocais) {
        const QString nome = QString::fromLatin1(t.nome);
        ArquivoLocal a = abreTabela(pasta, nome);
        if (a.caminho.isEmpty()) {
            out.push_back(erro(kLoja, QStringLiteral("%1.ADT não foi encontrada.").arg(nome),
                               QStringLiteral("Confira a pasta das tabelas: o caixa guarda ali %1.ADT.").arg(nome),
                               a.falha));
            continue;
        }
        const QString arquivo = QFileInfo(a.caminho).fileName();
        QString falha = a.falha;
        std::optional<std::vector<QStringList>> integra;
        if (!a.tabela.isEmpty())
            integra = consultaLocal(a.db.get(), "PRAGMA quick_check", {}, &falha);
        if (!integra) {
            out.push_back(erro(kLoja, QStringLiteral("%1 não pode ser lida.").arg(arquivo),
                               QStringLiteral("Confira as permissões do arquivo e se ele é mesmo uma tabela do caixa; "
                                              "restaure-o do último backup se estiver danificado."),
                               falha));
            continue;
        }
        if (integra->empty() || integra->front().value(0) != QLatin1String("ok")) {
            QStringList problemas;
            for (const QStringList& p : *integra)
                problemas << p.value(0);
            out.push_back(erro(kLoja, QStringLiteral("%1 está danificada.").arg(arquivo),
                               QStringLiteral("Restaure a tabela do último backup (reposicao --restore) com o caixa "
                                              "fechado."),
                               problemas.mid(0, kExemplos).join(QStringLiteral("; "))));
            continue;
        }
        QStringList faltam;
        for (const char* campo : t.campos)
            if (tipoDe(a, QLatin1String(campo)).isNull())
                faltam << QLatin1String(campo);
        if (!faltam.isEmpty()) {
            out.push_back(erro(kLoja,
                               QStringLiteral("%1: faltam campos: %2.").arg(arquivo, faltam.join(QStringLiteral(", "))),
                               QStringLiteral("A versão do sistema do caixa não tem os campos que a sincronização usa; "
                                              "atualize-o.")));
            continue;
        }
        out.push_back(
            ok(kLoja, QStringLiteral("%1: abre, íntegra, com os %2 campos usados.").arg(arquivo).arg(t.campos.size())));

        if (nome == QLatin1String("CadProdutos")) {
            const bool inteiros = kindDaDeclaracao(tipoDe(a, QStringLiteral("CodGrupo")).toUtf8()) == Kind::Integer ||
                                  kindDaDeclaracao(tipoDe(a, QStringLiteral("CodProduto")).toUtf8()) == Kind::Integer;
            const QString tipos =
                QStringLiteral("CodGrupo %1, CodProduto %2")
                    .arg(tipoDe(a, QStringLiteral("CodGrupo")), tipoDe(a, QStringLiteral("CodProduto")));
            if (!inteiros)
                out.push_back(ok(kLoja, QStringLiteral("Códigos de produto em texto (%1): 01 e 1 são produtos "
                                                       "diferentes, como o caixa os grava.")
                                            .arg(tipos)));
            else if (codigosInteirosNaNuvem_.value_or(false))
                out.push_back(ok(kLoja, QStringLiteral("Códigos de produto inteiros (%1), como na nuvem.").arg(tipos)));
            else
                out.push_back(aviso(kLoja,
                                    QStringLiteral("Códigos de produto inteiros (%1): um código com zeros à esquerda "
                                                   "vindo da nuvem (01) será recusado e apontado, nunca tomado por 1.")
                                        .arg(tipos),
                                    QStringLiteral("Peça ao escritório que os códigos enviados a esta loja sejam "
                                                   "números sem zeros à esquerda.")));
        }
    }
    return out;
}

Linhas Verificacao::Ftp() {
    Linhas out;
    const Cadastro& k = cadastro();
    if (cfg_.ftp.host.isEmpty()) {
        if (k.lido && !k.permiteBackup())
            out.push_back(ok(kFtp, QStringLiteral("Sem servidor FTP (FTP/Host); o cadastro também não pede backup.")));
        else
            out.push_back(erro(kFtp,
                               QStringLiteral("O servidor FTP (FTP/Host) não está definido: o backup não é "
                                              "enviado."),
                               QStringLiteral("Informe o servidor na aba Backup (FTP) de reposicao --setup.")));
        return out;
    }
    QString senha;
    try {
        senha = senhaFtp ? senhaFtp() : QString();
    } catch (const std::exception& e) {
        out.push_back(erro(kFtp, QStringLiteral("A senha do FTP não foi encontrada: o servidor não foi verificado."),
                           QStringLiteral("Grave-a com reposicao --set-password ftp."), QString::fromUtf8(e.what())));
        return out;
    }
    SondaFtp ftp(cfg_.ftp, senha);
    // As the upload begins: /BACKUP is listed.
    const SondaFtp::Resposta r = ftp.lista(QStringLiteral("/BACKUP"));
    if (r.rc == CURLE_LOGIN_DENIED) {
        out.push_back(erro(kFtp,
                           QStringLiteral("%1 recusou o usuário %2 ou a senha.").arg(ftp.onde(), cfg_.ftp.username),
                           QStringLiteral("Confira o usuário (FTP/Username) e a senha do FTP."), r.texto));
        return out;
    }
    if (inacessivel(r.rc) || r.rc == CURLE_FAILED_INIT) {
        out.push_back(erro(kFtp, QStringLiteral("%1 não pôde ser alcançado.").arg(ftp.onde()),
                           QStringLiteral("Confira o endereço, a porta e a rede; o tempo máximo é FTP/ConnectTimeout "
                                          "(%1 s).")
                               .arg(cfg_.ftp.connectTimeout),
                           r.texto));
        return out;
    }
    if (r.rc == CURLE_USE_SSL_FAILED || r.rc == CURLE_SSL_CONNECT_ERROR || r.rc == CURLE_PEER_FAILED_VERIFICATION ||
        r.rc == CURLE_SSL_PINNEDPUBKEYNOTMATCH || r.rc == CURLE_SSL_CACERT_BADFILE) {
        out.push_back(erro(kFtp, QStringLiteral("%1: a conexão criptografada (TLS) falhou.").arg(ftp.onde()),
                           QStringLiteral("Confira FTP/TLS, FTP/CAFile e FTP/PinnedPublicKey."), r.texto));
        return out;
    }
    out.push_back(
        ok(kFtp, QStringLiteral("%1: conectado como %2, %3.")
                     .arg(ftp.onde(), cfg_.ftp.username,
                          ftp.cifrado() ? QStringLiteral("conexão criptografada (TLS)")
                                        : QStringLiteral("conexão sem criptografia (FTP/TLS=%1)").arg(cfg_.ftp.tls))));
    if (!r.ok()) {
        out.push_back(erro(kFtp,
                           QStringLiteral("A pasta /BACKUP não existe ou não pode ser lida: o envio do backup "
                                          "falha."),
                           QStringLiteral("Crie a pasta /BACKUP na conta FTP, ou peça ao provedor."), r.texto));
        return out;
    }
    out.push_back(ok(kFtp, QStringLiteral("A pasta /BACKUP pode ser lida.")));
    if (!k.lido) {
        out.push_back(aviso(kFtp,
                            QStringLiteral("A pasta da loja não foi verificada: o cadastro de clientes não pôde "
                                           "ser lido."),
                            QStringLiteral("Resolva antes a conexão com a nuvem e verifique de novo."), k.falha));
        return out;
    }
    if (!k.permiteBackup()) {
        out.push_back(ok(kFtp, QStringLiteral("O cadastro não pede backup: a pasta da loja não é usada.")));
        return out;
    }
    if (!k.recusa.isEmpty())
        return out; // the register's line names the folder it refuses

    // The store's folder: there already, or made now and removed again.
    const QString pasta = QLatin1Char('/') + k.caminho;
    bool criada = false;
    if (!ftp.lista(pasta).ok()) {
        const SondaFtp::Resposta mkd = ftp.comandos({"MKD " + pasta.toUtf8()});
        if (!mkd.ok()) {
            out.push_back(
                erro(kFtp, QStringLiteral("A pasta %1 não existe e não pode ser criada: o envio falha.").arg(pasta),
                     QStringLiteral("Crie a pasta no servidor, ou dê à conta o direito de criar pastas."), mkd.texto));
            return out;
        }
        criada = true;
    }
    // The probe: stored, sized, renamed and deleted, as the upload does with the archive.
    const QString nome = QStringLiteral(".reposicao-verificacao-%1-%2")
                             .arg(QCoreApplication::applicationPid())
                             .arg(QDateTime::currentMSecsSinceEpoch());
    const QString tmp = pasta + QLatin1Char('/') + nome + QStringLiteral(".tmp");
    const QString final = pasta + QLatin1Char('/') + nome;
    const QByteArray conteudo("reposicao --check\n");
    // Where the probe stands on the host, once it may stand anywhere.
    QString ondeFicou = tmp;
    const SondaFtp::Resposta stor = ftp.grava(tmp, conteudo);
    if (!stor.ok()) {
        out.push_back(erro(kFtp, QStringLiteral("Não foi possível gravar um arquivo em %1: o envio falha.").arg(pasta),
                           QStringLiteral("Dê à conta FTP o direito de gravar na pasta (e confira o espaço da conta)."),
                           stor.texto));
    } else {
        const SondaFtp::Resposta size = ftp.tamanho(tmp);
        if (!size.ok() || size.tamanho != conteudo.size())
            out.push_back(erro(kFtp,
                               QStringLiteral("O servidor não informa o tamanho certo do arquivo gravado (%1 de %2 "
                                              "bytes): o envio falha.")
                                   .arg(size.tamanho)
                                   .arg(conteudo.size()),
                               QStringLiteral("Confira o servidor FTP: ele precisa responder ao comando SIZE."),
                               size.texto));
        const SondaFtp::Resposta rn = ftp.comandos({"RNFR " + tmp.toUtf8(), "RNTO " + final.toUtf8()});
        if (rn.ok()) {
            ondeFicou = final;
            out.push_back(
                ok(kFtp, QStringLiteral("Em %1 um arquivo de teste foi gravado, medido e renomeado.").arg(pasta)));
        } else {
            out.push_back(aviso(kFtp,
                                QStringLiteral("A conta não pode renomear arquivos em %1: o backup do dia é gravado "
                                               "direto com o nome final só quando ainda não há um; os envios seguintes "
                                               "do mesmo dia falham e o arquivo anterior fica.")
                                    .arg(pasta),
                                QStringLiteral("Dê à conta FTP o direito de renomear, para que cada envio substitua o "
                                               "anterior sem risco."),
                                rn.texto));
        }
    }
    // Whatever happened above, the probe leaves the host, and so does a folder made for it.
    QStringList restos;
    const SondaFtp::Resposta dele = ftp.comandos({"DELE " + ondeFicou.toUtf8()});
    if (!dele.ok() && ftp.tamanho(ondeFicou).ok())
        restos << ondeFicou;
    if (criada && restos.isEmpty() && !ftp.comandos({"RMD " + pasta.toUtf8()}).ok())
        restos << pasta;
    if (!restos.isEmpty())
        out.push_back(erro(kFtp,
                           QStringLiteral("A verificação não conseguiu apagar o que gravou no servidor: %1.")
                               .arg(restos.join(QStringLiteral(", "))),
                           QStringLiteral("Apague à mão e dê à conta FTP o direito de apagar: o envio apaga os "
                                          "arquivos temporários que falharem."),
                           dele.texto));
    else if (stor.ok())
        out.push_back(ok(kFtp, QStringLiteral("O arquivo de teste foi apagado: nada ficou no servidor.")));
    return out;
}

Linhas Verificacao::PastaDeTrabalho() {
    Linhas out;
    const QString pasta = cfg_.pastaBackup();
    const QFileInfo info(pasta);
    if (!info.isDir()) {
        out.push_back(erro(kTrabalho, QStringLiteral("A pasta de trabalho %1 não existe.").arg(pasta),
                           QStringLiteral("Crie a pasta (ou ajuste Paths/Root): o backup não a cria.")));
        return out;
    }
    {
        QTemporaryFile teste(QDir(pasta).filePath(QStringLiteral(".reposicao-verificacao-XXXXXX")));
        if (!teste.open()) {
            out.push_back(erro(kTrabalho, QStringLiteral("A pasta de trabalho %1 não aceita gravação.").arg(pasta),
                               QStringLiteral("Dê ao usuário deste programa o direito de gravar na pasta."),
                               teste.errorString()));
            return out;
        }
    }
    // Twice the last archive: the inner archives and the final one stand there together.
    qint64 ultimo = -1;
    for (const QFileInfo& f : QDir(pasta).entryInfoList({QStringLiteral("BACKUP_*.zip")}, QDir::Files))
        ultimo = std::max(ultimo, f.size());
    qint64 precisa = 0;
    QString base;
    if (ultimo >= 0) {
        precisa = 2 * ultimo;
        base = QStringLiteral("o dobro do último arquivo, %1").arg(tamanho(ultimo));
    } else {
        for (const QFileInfo& f :
             QDir(cfg_.aliasPath)
                 .entryInfoList({QStringLiteral("*.ADT"), QStringLiteral("*.ADI"), QStringLiteral("*.ADM"),
                                 QStringLiteral("*.adt"), QStringLiteral("*.adi"), QStringLiteral("*.adm")},
                                QDir::Files))
            precisa += f.size();
        base = QStringLiteral("o total das tabelas, ainda sem arquivo de backup");
    }
    const QStorageInfo disco(pasta);
    const qint64 livre = disco.bytesAvailable();
    const QString texto =
        QStringLiteral("%1: grava; %2 livres, precisa de %3 (%4).").arg(pasta, tamanho(livre), tamanho(precisa), base);
    if (livre < precisa)
        out.push_back(erro(kTrabalho, texto, QStringLiteral("Libere espaço no disco da pasta de trabalho.")));
    else
        out.push_back(ok(kTrabalho, texto));
    return out;
}

Linhas Verificacao::Tudo() {
    Linhas out = Configuracoes();
    Config lido;
    if (!Config::load(cfg_.arquivo, lido, nullptr))
        return out; // the rest would check defaults, not this shop
    for (Linhas (Verificacao::*v)() : {&Verificacao::Nuvem, &Verificacao::TabelasDaNuvem, &Verificacao::Hora,
                                       &Verificacao::LojaLocal, &Verificacao::Ftp, &Verificacao::PastaDeTrabalho}) {
        Linhas l = (this->*v)();
        out.insert(out.end(), l.begin(), l.end());
    }
    return out;
}

Linhas Verificacao::DaAbaNuvem() {
    Linhas out = Nuvem();
    for (Linhas (Verificacao::*v)() : {&Verificacao::TabelasDaNuvem, &Verificacao::Hora}) {
        Linhas l = (this->*v)();
        out.insert(out.end(), l.begin(), l.end());
    }
    return out;
}

Linhas Verificacao::DaAbaFtp() {
    return Ftp();
}

} // namespace rp::verificacao
