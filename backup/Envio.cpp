#include "Envio.h"

#include "Parada.h"
#include "SegurancaFtp.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QUrl>

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>

namespace rp::backup {

Q_LOGGING_CATEGORY(lcEnvio, "reposicao.backup.upload")

namespace {

class ErroFtp : public Erro {
public:
    ErroFtp(const QString& msg, CURLcode codigo = CURLE_OK, bool temporarioInteiro = false)
        : Erro(Tipo::Ftp, msg), codigo(codigo), temporarioInteiro(temporarioInteiro) {}
    CURLcode codigo;
    // The temporary copy on the host is whole and must stay: it may be the only one there.
    bool temporarioInteiro;
    // The host refused the login because the link is plain (kExigeTls).
    bool exigeTls = false;
};

struct LiberaCurl {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
    void operator()(FILE* f) const { std::fclose(f); }
};

// Each segment percent-encoded, so that no name from the register or the store record can
// change what the URL points at.
QByteArray codificaCaminho(const QString& caminho) {
    QByteArray out;
    const QStringList partes = caminho.split(QLatin1Char('/'));
    for (qsizetype i = 0; i < partes.size(); ++i) {
        if (i)
            out += '/';
        out += QUrl::toPercentEncoding(partes[i]);
    }
    return out;
}

// Path part of a URL for an absolute remote path: "%2F" keeps it absolute, not relative to
// the account's home.
QByteArray urlAbsoluta(const QString& caminhoSemBarra) {
    return "/%2F" + codificaCaminho(caminhoSemBarra);
}

// Digits of a listing as a size; -1 for none that fits. Plain toLongLong would turn digits too
// many for a size into 0 bytes.
qint64 tamanhoEscrito(const QString& digitos) {
    bool ok = false;
    const qint64 n = digitos.toLongLong(&ok);
    return ok && n >= 0 ? n : -1;
}

} // namespace

// -1 also when the line is about another name. The two forms are those FTP hosts give.
qint64 tamanhoNaLista(const QString& linha, const QString& nome) {
    static const QRegularExpression unix(
        QStringLiteral("^-\\S{9}\\S*\\s+\\d+\\s+\\S+\\s+(?:\\S+\\s+)?(\\d+)\\s+\\S+\\s+\\d+\\s+[\\d:]+ (.*)$"));
    static const QRegularExpression dos(
        QStringLiteral("^\\d{2}-\\d{2}-\\d{2,4}\\s+\\d{1,2}:\\d{2}\\s*(?:[AP]M)?\\s+(\\d+) (.*)$"),
        QRegularExpression::CaseInsensitiveOption);
    for (const QRegularExpression* forma : {&unix, &dos})
        if (const auto m = forma->match(linha); m.hasMatch() && m.captured(2) == nome)
            return tamanhoEscrito(m.captured(1));
    return -1;
}

qint64 tamanhoNaListagem(const QByteArray& lista, const QString& nome) {
    for (QByteArray linha : lista.split('\n')) {
        if (linha.endsWith('\r'))
            linha.chop(1);
        if (const qint64 n = tamanhoNaLista(QString::fromUtf8(linha), nome); n >= 0)
            return n;
    }
    return -1;
}

qint64 tamanhoNoSize(const QList<QByteArray>& linhas) {
    QByteArray ultima;
    for (const QByteArray& linha : linhas)
        if (linha.startsWith("213 "))
            ultima = linha;
    const QByteArray numero = ultima.mid(4).trimmed();
    if (numero.isEmpty() || !std::all_of(numero.begin(), numero.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return -1;
    bool ok = false;
    const qint64 n = numero.toLongLong(&ok);
    return ok ? n : -1;
}

qint64 tamanhoNoMlst(const QList<QByteArray>& linhas) {
    // The facts line: " type=file;size=1234;modify=...; /path".
    static const QRegularExpression fatoTamanho(QStringLiteral("(?:^|;)size=(\\d+);"),
                                                QRegularExpression::CaseInsensitiveOption);
    for (const QByteArray& linha : linhas)
        if (linha.startsWith(' '))
            if (const auto m = fatoTamanho.match(QString::fromUtf8(linha.trimmed())); m.hasMatch())
                return tamanhoEscrito(m.captured(1));
    return -1;
}

QStringList nomesDaLista(const QByteArray& dados) {
    QStringList nomes;
    for (QByteArray linha : dados.split('\n')) {
        if (linha.endsWith('\r'))
            linha.chop(1);
        // Some hosts name each entry with the folder listed in front.
        if (const qsizetype barra = linha.lastIndexOf('/'); barra >= 0)
            linha = linha.mid(barra + 1);
        if (!linha.isEmpty())
            nomes << QString::fromUtf8(linha);
    }
    return nomes;
}

namespace {

class ClienteFtp {
public:
    explicit ClienteFtp(const PedidoEnvio& p) : p_(p) {
        if (p.ftp.host.isEmpty())
            throw ErroFtp(QStringLiteral("o servidor FTP não está definido (configuração FTP/Host)"));
        if (iniciaCurl())
            c_.reset(curl_easy_init());
        if (!c_)
            throw ErroFtp(QStringLiteral("não foi possível iniciar o cliente FTP"));
        onde_ = ondeFtp(p.ftp);
    }

    // The names in a folder; nothing when the folder cannot be entered (not there, or not
    // ours to enter). A refused login or a broken connection raises.
    std::optional<QStringList> lista(const QString& pastaSemBarra) {
        prepara(urlAbsoluta(pastaSemBarra) + '/');
        QByteArray dados;
        opcao(CURLOPT_DIRLISTONLY, 1L);
        opcao(CURLOPT_WRITEFUNCTION, &ClienteFtp::recebe);
        opcao(CURLOPT_WRITEDATA, &dados);
        const CURLcode rc = curl_easy_perform(c_.get());
        if (rc != CURLE_OK)
            confereEntrada(rc); // ProFTPD refuses a plain login with 550, as it refuses a folder
        if (rc == CURLE_REMOTE_ACCESS_DENIED || rc == CURLE_FTP_COULDNT_RETR_FILE || rc == CURLE_REMOTE_FILE_NOT_FOUND)
            return std::nullopt;
        if (rc != CURLE_OK)
            throw ErroFtp(
                QStringLiteral("%1: não foi possível listar /%2: %3").arg(onde_, pastaSemBarra, textoErro(rc)), rc);
        avisaSeAberto(p_.ftp, cifrado_, avisado_);
        return nomesDaLista(dados);
    }

    bool pastaExiste(const QString& pastaSemBarra) { return lista(pastaSemBarra).has_value(); }

    // The login, by the request that starts every upload's folder step, on the account's root.
    // A root the account may not list is no failure once the host took the login.
    void entra() {
        if (!lista(QString()) && !respostas_.entrou)
            throw ErroFtp(QStringLiteral("%1: o servidor não aceitou o login nem o recusou").arg(onde_));
    }

    // Whether a folder on the way to `remotoSemBarra` is gone: the nearest folder above it that
    // can be entered lists no such name. A host that lets no folder on the way be entered, or
    // lists the name it refused to enter, has not said the folder is missing.
    bool faltaPastaDe(const QString& remotoSemBarra) {
        QStringList partes = remotoSemBarra.split(QLatin1Char('/'));
        partes.removeLast();
        while (!partes.isEmpty()) {
            const QString nome = partes.takeLast();
            if (const std::optional<QStringList> nomes = lista(partes.join(QLatin1Char('/'))))
                return !nomes->contains(nome);
        }
        return false;
    }

    // The server's refusal comes back as false, in the same session; a broken connection raises.
    bool comandos(const QList<QByteArray>& linhas, QString* recusa) {
        preparaComandos();
        curl_slist* cabeca = nullptr;
        for (const QByteArray& l : linhas) {
            // "*": libcurl goes on past a refusal instead of closing the connection, which would
            // cost a new login for the next request.
            curl_slist* n = curl_slist_append(cabeca, ("*" + l).constData());
            if (!n) {
                curl_slist_free_all(cabeca);
                throw ErroFtp(QStringLiteral("memória esgotada"));
            }
            cabeca = n;
        }
        const std::unique_ptr<curl_slist, LiberaCurl> lista(cabeca);
        opcao(CURLOPT_QUOTE, lista.get());
        opcao(CURLOPT_NOBODY, 1L);
        const CURLcode rc = curl_easy_perform(c_.get());
        if (rc != CURLE_OK) {
            confereEntrada(rc);
            throw ErroFtp(QStringLiteral("%1: %2 falhou: %3")
                              .arg(onde_, QString::fromUtf8(linhas.first().split(' ').first()), textoErro(rc)),
                          rc);
        }
        // Nothing follows the commands on this request: their replies are the last ones.
        const QList<QByteArray> r = respostasFinais();
        for (qsizetype i = std::max<qsizetype>(0, r.size() - linhas.size()); i < r.size(); ++i)
            if (codigoDaResposta(r[i]) >= 400) {
                if (recusa)
                    *recusa = QString::fromUtf8(r[i]);
                return false;
            }
        return true;
    }

    void envia(const QString& local, const QString& remotoSemBarra, qint64 tamanho) {
        std::unique_ptr<FILE, LiberaCurl> f(std::fopen(QFile::encodeName(local).constData(), "rb"));
        if (!f)
            throw ErroFtp(QStringLiteral("não foi possível ler %1").arg(local));
        prepara(urlAbsoluta(remotoSemBarra));
        opcao(CURLOPT_UPLOAD, 1L);
        opcao(CURLOPT_READFUNCTION, &ClienteFtp::le);
        opcao(CURLOPT_READDATA, f.get());
        opcao(CURLOPT_INFILESIZE_LARGE, curl_off_t(tamanho));
        opcao(CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024L);
        // The shop's link carries the card terminals too.
        if (p_.ftp.maxUploadRate > 0)
            opcao(CURLOPT_MAX_SEND_SPEED_LARGE, curl_off_t(p_.ftp.maxUploadRate) * 1024);
        comProgresso(true, tamanho);
        enviados_ = -1;
        executa(QStringLiteral("não foi possível gravar /%1").arg(remotoSemBarra));
        curl_off_t n = -1;
        curl_easy_getinfo(c_.get(), CURLINFO_SIZE_UPLOAD_T, &n);
        enviados_ = qint64(n);
    }

    // Bytes the last store sent, as the transfer itself counted them.
    [[nodiscard]] qint64 enviados() const { return enviados_; }

    // SIZE and MDTM of a remote file; a missing file comes back as such, other failures raise.
    // A host that refuses MDTM with 550 is asked SIZE alone; one that does not answer SIZE is
    // asked its listing.
    ArquivoRemoto consulta(const QString& remotoSemBarra, bool comData = true) {
        prepara(urlAbsoluta(remotoSemBarra));
        opcao(CURLOPT_NOBODY, 1L);
        opcao(CURLOPT_FILETIME, comData ? 1L : 0L);
        ArquivoRemoto a;
        const CURLcode rc = curl_easy_perform(c_.get());
        if (rc == CURLE_REMOTE_FILE_NOT_FOUND || rc == CURLE_FTP_COULDNT_RETR_FILE)
            return comData ? consulta(remotoSemBarra, false) : a;
        if (rc != CURLE_OK)
            confereEntrada(rc);
        // The folder itself is gone (removed by the office, a host emptied): so is the file.
        if (rc == CURLE_REMOTE_ACCESS_DENIED && faltaPastaDe(remotoSemBarra))
            return a;
        if (rc != CURLE_OK)
            throw ErroFtp(QStringLiteral("%1: não foi possível ler o tamanho de /%2: %3")
                              .arg(onde_, remotoSemBarra, textoErro(rc)),
                          rc);
        curl_off_t n = -1;
        curl_easy_getinfo(c_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &n);
        a.tamanho = n >= 0 && tamanhoNoSize(respostas_.linhas) == qint64(n) ? qint64(n) : -1;
        curl_off_t t = -1;
        if (comData)
            curl_easy_getinfo(c_.get(), CURLINFO_FILETIME_T, &t);
        a.data = qint64(t);
        if (a.tamanho >= 0) {
            a.existe = true;
            return a;
        }
        // The file may still be missing: libcurl goes on when MDTM is refused.
        if (const std::optional<ArquivoRemoto> l = pelaListagem(remotoSemBarra)) {
            qCInfo(lcEnvio).noquote() << onde_ << "não responde a SIZE: /" + remotoSemBarra
                                      << (l->existe ? QStringLiteral("tem %1 bytes pela listagem").arg(l->tamanho)
                                                    : QStringLiteral("não está na listagem"));
            if (!l->existe)
                return *l;
            a.existe = true;
            a.tamanho = l->tamanho;
            return a;
        }
        a.existe = a.data >= 0;
        a.incerto = !a.existe;
        return a;
    }

    // A file as the host's listing shows it: MLST, else the LIST of its folder. Nothing when
    // the host answers neither; a broken connection raises.
    std::optional<ArquivoRemoto> pelaListagem(const QString& remotoSemBarra) {
        ArquivoRemoto a;
        preparaComandos();
        // "*": a host that does not know MLST keeps the session (see comandos).
        const std::unique_ptr<curl_slist, LiberaCurl> mlst(
            curl_slist_append(nullptr, ("*MLST /" + remotoSemBarra.toUtf8()).constData()));
        if (!mlst)
            throw ErroFtp(QStringLiteral("memória esgotada"));
        opcao(CURLOPT_QUOTE, mlst.get());
        opcao(CURLOPT_NOBODY, 1L);
        CURLcode rc = curl_easy_perform(c_.get());
        if (rc != CURLE_OK) {
            confereEntrada(rc);
            throw ErroFtp(QStringLiteral("%1: MLST /%2 falhou: %3").arg(onde_, remotoSemBarra, textoErro(rc)), rc);
        }
        const QList<QByteArray> finais = respostasFinais();
        const int codigo = finais.isEmpty() ? 0 : codigoDaResposta(finais.last());
        if (codigo >= 200 && codigo < 300) {
            if (const qint64 n = tamanhoNoMlst(respostas_.linhas); n >= 0) {
                a.existe = true;
                a.tamanho = n;
                return a;
            }
        } else if (codigo == 550) {
            return a; // no such file
        }

        const qsizetype barra = remotoSemBarra.lastIndexOf(QLatin1Char('/'));
        const QString nome = remotoSemBarra.mid(barra + 1);
        prepara(urlAbsoluta(remotoSemBarra.left(barra)) + '/');
        QByteArray lista;
        opcao(CURLOPT_WRITEFUNCTION, &ClienteFtp::recebe);
        opcao(CURLOPT_WRITEDATA, &lista);
        rc = curl_easy_perform(c_.get());
        if (rc == CURLE_FTP_COULDNT_RETR_FILE || rc == CURLE_REMOTE_ACCESS_DENIED)
            return std::nullopt;
        if (rc != CURLE_OK) {
            confereEntrada(rc);
            throw ErroFtp(QStringLiteral("%1: não foi possível listar a pasta de /%2: %3")
                              .arg(onde_, remotoSemBarra, textoErro(rc)),
                          rc);
        }
        if (const qint64 n = tamanhoNaListagem(lista, nome); n >= 0) {
            a.existe = true;
            a.tamanho = n;
        }
        return a;
    }

    // Best effort: a refusal or a broken line leaves the file where it is.
    void apagaSePuder(const QByteArray& caminho) {
        if (parada::pedida())
            return; // the next upload replaces it
        try {
            QString recusa;
            if (!comandos({"DELE " + caminho}, &recusa))
                qCInfo(lcEnvio).noquote() << onde_ << "DELE" << QString::fromUtf8(caminho) << "recusado:" << recusa;
        } catch (const std::exception& e) {
            qCInfo(lcEnvio).noquote() << onde_ << "DELE" << QString::fromUtf8(caminho) << "falhou:" << e.what();
        }
    }

    [[nodiscard]] const QString& onde() const { return onde_; }
    [[nodiscard]] bool cifrado() const { return cifrado_; }
    // The caller reports a plain link itself.
    void calaLinkAberto() { avisado_ = true; }

private:
    template <typename T> void opcao(CURLoption o, T v) {
        const CURLcode rc = curl_easy_setopt(c_.get(), o, v);
        if (rc != CURLE_OK)
            throw ErroFtp(QStringLiteral("%1: o cliente FTP recusou uma opção: %2")
                              .arg(onde_, QString::fromUtf8(curl_easy_strerror(rc))));
    }

    void prepara(const QByteArray& caminhoUrl) {
        // A reset keeps the open connection: one login serves every step of the upload.
        curl_easy_reset(c_.get());
        erro_[0] = 0;
        url_.reset(curl_url());
        if (const QString falha = montaUrl(url_.get(), p_.ftp, caminhoUrl); !falha.isEmpty())
            throw ErroFtp(falha);
        opcao(CURLOPT_CURLU, url_.get());
        if (const CURLcode rc = preparaConexao(c_.get(), p_.ftp, p_.senha, erro_, &cifrado_); rc != CURLE_OK)
            throw ErroFtp(QStringLiteral("%1: %2").arg(onde_, textoConexaoRecusada(rc)));
        respostas_.linhas.clear();
        if (const CURLcode rc = ouveRespostas(c_.get(), &respostas_); rc != CURLE_OK)
            throw ErroFtp(QStringLiteral("%1: %2").arg(onde_, textoConexaoRecusada(rc)));
        // Every request lets the window run while it waits (the name lookup, the connect, the
        // host's answers), a few times a second.
        transferencia_ = false;
        opcao(CURLOPT_NOPROGRESS, 0L);
        opcao(CURLOPT_XFERINFOFUNCTION, &ClienteFtp::progresso);
        opcao(CURLOPT_XFERINFODATA, this);
    }

    // A request of commands alone. No CWD may follow them (libcurl sends one back to the login's
    // folder after a folder it could not enter), so that their replies are the request's last:
    // an absolute path that libcurl does not walk.
    void preparaComandos() {
        prepara(urlAbsoluta({}));
        opcao(CURLOPT_FTP_FILEMETHOD, long(CURLFTPMETHOD_NOCWD));
    }

    // The data transfers drive the progress bar; the short commands around them do not.
    void comProgresso(bool envio, qint64 total) {
        envio_ = envio;
        transferencia_ = true;
        aoComecarTransferencia(total);
    }

    QString textoErro(CURLcode rc) const { return textoDoCurl(rc, erro_, p_.ftp); }

    // A login refused because the link is plain is named as such, not as a password or a network.
    void confereTls(CURLcode rc) const {
        if (!exigeTls(rc, respostas_, cifrado_))
            return;
        ErroFtp e(QStringLiteral("%1: %2 (o servidor respondeu: %3)")
                      .arg(onde_, QString::fromUtf8(kExigeTls), QString::fromUtf8(respostas_.ultima)),
                  rc);
        e.exigeTls = true;
        throw e;
    }

    // Then a refused login, whichever step met it: the user or the password, not that step.
    void confereEntrada(CURLcode rc) const {
        confereTls(rc);
        if (rc != CURLE_LOGIN_DENIED)
            return;
        throw ErroFtp(QStringLiteral("%1: o servidor FTP recusou o usuário %2 ou a senha: confira FTP/Username e grave "
                                     "a senha de novo (reposicao --set-password ftp) (o servidor respondeu: %3)")
                          .arg(onde_, p_.ftp.username, QString::fromUtf8(respostas_.ultima).trimmed()),
                      rc);
    }

    // This request's replies, each by its last line.
    [[nodiscard]] QList<QByteArray> respostasFinais() const {
        QList<QByteArray> out;
        for (const QByteArray& l : respostas_.linhas)
            if (codigoDaResposta(l))
                out << l;
        return out;
    }

    void executa(const QString& oque) {
        const CURLcode rc = curl_easy_perform(c_.get());
        if (rc != CURLE_OK)
            confereEntrada(rc); // libcurl takes a 421 for a time-out
        if (rc == CURLE_OPERATION_TIMEDOUT)
            throw ErroFtp(
                QStringLiteral("%1: %2: %3 (a ligação com o servidor está lenta demais ou em silêncio: "
                               "configurações FTP/LowSpeedLimit %4 bytes/s ao longo de FTP/StallTimeout %5 s)")
                    .arg(onde_, oque, textoErro(rc))
                    .arg(p_.ftp.lowSpeedLimit)
                    .arg(p_.ftp.stallTimeout),
                rc);
        if (rc != CURLE_OK)
            throw ErroFtp(QStringLiteral("%1: %2: %3").arg(onde_, oque, textoErro(rc)), rc);
        avisaSeAberto(p_.ftp, cifrado_, avisado_);
    }

    // A total the client does not know falls back to the archive's size.
    void aoComecarTransferencia(qint64 total) { p_.ui.Maximo(total > 0 ? total : p_.BytesToTransfer); }

    void aoTransferir(qint64 feito) {
        p_.ui.Posicao(feito);
        p_.ui.ProcessaMensagens();
    }

    static int progresso(void* ud, curl_off_t, curl_off_t baixado, curl_off_t, curl_off_t enviado) {
        auto* self = static_cast<ClienteFtp*>(ud);
        if (parada::pedida())
            return 1; // a stop ends the transfer; the earlier archive stays as it was
        try {
            if (self->transferencia_)
                self->aoTransferir(self->envio_ ? enviado : baixado);
            else
                self->p_.ui.ProcessaMensagens();
        } catch (...) {
            // Nothing may unwind through libcurl.
        }
        return 0;
    }

    static size_t recebe(char* dados, size_t, size_t n, void* ud) {
        static_cast<QByteArray*>(ud)->append(dados, qsizetype(n));
        return n;
    }

    static size_t le(char* buf, size_t tam, size_t n, void* ud) {
        auto* f = static_cast<FILE*>(ud);
        const size_t lidos = std::fread(buf, tam, n, f);
        if (lidos == 0 && std::ferror(f))
            return CURL_READFUNC_ABORT;
        return lidos;
    }

    const PedidoEnvio& p_;
    QString onde_;
    std::unique_ptr<CURL, LiberaCurl> c_;
    std::unique_ptr<CURLU, LiberaCurl> url_;
    char erro_[CURL_ERROR_SIZE] = {};
    bool envio_ = false;
    bool transferencia_ = false;
    qint64 enviados_ = -1;
    bool cifrado_ = false;
    bool avisado_ = false;
    RespostasFtp respostas_;
};

// The size of what a store left on the host against what was sent. Only where the host tells
// the size neither by SIZE nor in a listing is the transfer's own count taken, and logged.
// `depois` ends the failure's text.
void confereTamanho(ClienteFtp& ftp, const ArquivoRemoto& a, const QString& remoto, qint64 tamanho,
                    const QString& depois = QString()) {
    if (a.tamanho < 0 && (a.existe || a.incerto) && ftp.enviados() == tamanho) {
        qCWarning(lcEnvio).noquote() << QStringLiteral(
                                            "%1 não informa o tamanho de /%2 nem por SIZE nem na listagem: "
                                            "vale como conferência a contagem da própria transferência, %3 bytes")
                                            .arg(ftp.onde(), remoto, QString::number(tamanho));
        return;
    }
    if (a.tamanho != tamanho)
        throw ErroFtp(QStringLiteral("%1: o servidor guarda %2 de /%3, mas foram enviados %4 bytes%5")
                          .arg(ftp.onde(),
                               !a.existe && !a.incerto ? QStringLiteral("nenhum byte")
                               : a.tamanho < 0         ? QStringLiteral("um número desconhecido de bytes")
                                                       : QStringLiteral("%1 bytes").arg(a.tamanho),
                               remoto, QString::number(tamanho), depois));
}

bool renomeia(ClienteFtp& ftp, const QString& de, const QString& para, QString* recusa) {
    return ftp.comandos({"RNFR /" + de.toUtf8(), "RNTO /" + para.toUtf8()}, recusa);
}

// Puts the whole temporary copy under the final name, replacing the day's earlier archive, so
// that a whole archive stands on the host at every moment. A rename where the host allows one;
// a host that renames only onto a free name gets the earlier archive moved aside first. Where
// renames are refused, the archive is stored again under the final name and its size checked,
// and only then is the temporary copy deleted: should that store break, the temporary copy
// stays, whole, and the failure names it.
void colocaNoNomeFinal(ClienteFtp& ftp, const QString& local, const QString& tmp, const QString& final,
                       qint64 tamanho) {
    QString recusa;
    if (renomeia(ftp, tmp, final, &recusa))
        return;
    const QString de =
        QStringLiteral("%1: não foi possível renomear /%2 para /%3 (%4)").arg(ftp.onde(), tmp, final, recusa);
    const QString aside = final + QStringLiteral(".anterior");
    bool asideFicou = false;
    if (const ArquivoRemoto noFinal = ftp.consulta(final); noFinal.existe || noFinal.incerto) {
        // Left by an attempt that broke after the new archive took the final name.
        if (ftp.consulta(aside).existe)
            ftp.apagaSePuder("/" + aside.toUtf8());
        if (renomeia(ftp, final, aside, nullptr)) {
            if (renomeia(ftp, tmp, final, nullptr)) {
                ftp.apagaSePuder("/" + aside.toUtf8());
                return;
            }
            asideFicou = !renomeia(ftp, aside, final, nullptr);
        }
    }
    qCInfo(lcEnvio).noquote() << de << "- gravando o arquivo de novo com o nome final";
    try {
        ftp.envia(local, final, tamanho);
        confereTamanho(ftp, ftp.consulta(final), final, tamanho);
    } catch (const ErroFtp& e) {
        throw ErroFtp(QStringLiteral("%1; %2: o arquivo está inteiro no servidor como /%3")
                          .arg(de, QString::fromUtf8(e.what()), tmp),
                      e.codigo, true);
    }
    ftp.apagaSePuder("/" + tmp.toUtf8());
    if (asideFicou)
        ftp.apagaSePuder("/" + aside.toUtf8());
}

// The folder an upload stores into, and what was done to have it.
struct PastaDoEnvio {
    QStringList criadas; // made now, from the top, each below the host's root
    QString recusa;      // a refused MKD, when one was
};

// Made wherever it is missing, whatever else the host holds: each missing level from the top,
// so that a host emptied or a folder removed since the last upload has it back at once. A
// refused MKD does not end the upload: the folder may be there under a name the listing does
// not show, and the store that follows fails if it really is missing.
PastaDoEnvio garantePasta(ClienteFtp& ftp, const QString& pasta) {
    PastaDoEnvio r;
    if (ftp.pastaExiste(pasta))
        return r;
    const QStringList partes = pasta.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString caminho;
    bool faltou = false;
    for (qsizetype i = 0; i < partes.size(); ++i) {
        caminho += (i ? QStringLiteral("/") : QString()) + partes[i];
        // Below a missing level every level is missing.
        if (!faltou && i + 1 < partes.size() && ftp.pastaExiste(caminho))
            continue;
        faltou = true;
        QString recusa;
        if (!ftp.comandos({"MKD /" + caminho.toUtf8()}, &recusa)) {
            r.recusa = QStringLiteral("MKD /%1 recusado: %2").arg(caminho, recusa);
            qCInfo(lcEnvio).noquote() << ftp.onde() << r.recusa;
            break;
        }
        r.criadas << caminho;
    }
    return r;
}

// A store that failed after the folder could not be made says so too.
[[noreturn]] void falhaComAPasta(const ErroFtp& e, const PastaDoEnvio& pasta) {
    if (pasta.recusa.isEmpty())
        throw e;
    ErroFtp com(QStringLiteral("%1 (antes: %2)").arg(QString::fromUtf8(e.what()), pasta.recusa), e.codigo,
                e.temporarioInteiro);
    com.exigeTls = e.exigeTls;
    throw com;
}

} // namespace

QString ondeFtp(const ConfigFtp& ftp) {
    return QStringLiteral("FTP %1:%2").arg(ftp.host).arg(ftp.port);
}

QString PastaRemota(const QString& caminhobkp) {
    qsizetype i = 0;
    while (i < caminhobkp.size() && caminhobkp[i] == QLatin1Char('/'))
        ++i;
    return caminhobkp.mid(i);
}

QString MotivoCaminhoRecusado(const QString& caminhobkp) {
    if (caminhobkp.trimmed().isEmpty())
        return QStringLiteral("está em branco");
    for (QChar c : caminhobkp)
        if (c.category() == QChar::Other_Control)
            return QStringLiteral("contém um caractere de controle");
    const QString pasta = PastaRemota(caminhobkp);
    if (pasta.trimmed().isEmpty())
        return QStringLiteral("aponta a raiz do servidor, não uma pasta");
    if (pasta.startsWith(QLatin1Char('\\')) ||
        (pasta.size() >= 2 && pasta[1] == QLatin1Char(':') && pasta[0].isLetter()))
        return QStringLiteral("é um caminho absoluto");
    static const QRegularExpression separador(QStringLiteral("[/\\\\]"));
    bool temNome = false; // "." and "./" name the root as well
    for (const QString& s : pasta.split(separador)) {
        if (s == QLatin1String(".."))
            return QStringLiteral("contém um trecho '..'");
        temNome = temNome || (!s.trimmed().isEmpty() && s != QLatin1String("."));
    }
    if (!temNome)
        return QStringLiteral("aponta a raiz do servidor, não uma pasta");
    return {};
}

ResultadoEnvio EnviaBackup(const PedidoEnvio& p) {
    ResultadoEnvio r;
    try {
        ClienteFtp ftp(p);
        const QString pasta = p.caminhobkp; // under "/"
        const PastaDoEnvio feita = garantePasta(ftp, pasta);
        if (p.etapa)
            p.etapa(EtapaBackup::Envio);
        const qint64 tamanho = QFileInfo(p.arquivo).size();
        p.BytesToTransfer = tamanho;
        p.ui.Mostra(QStringLiteral("Subindo backup para o hosting..."));

        // Stored under a temporary name and renamed only once whole, so a transfer that breaks
        // never replaces the good archive of an earlier backup.
        const QString nome = QFileInfo(p.arquivo).fileName();
        const QString temporario = nome + QStringLiteral(".tmp");
        const QString remotoTmp = pasta + QLatin1Char('/') + temporario;
        const QString remotoFinal = pasta + QLatin1Char('/') + nome;
        const QByteArray tmp = "/" + remotoTmp.toUtf8();
        try {
            try {
                ftp.envia(p.arquivo, remotoTmp, tamanho);
            } catch (const ErroFtp& e) {
                falhaComAPasta(e, feita);
            }
            confereTamanho(ftp, ftp.consulta(remotoTmp), remotoTmp, tamanho,
                           QStringLiteral("; o arquivo anterior foi mantido"));
            colocaNoNomeFinal(ftp, p.arquivo, remotoTmp, remotoFinal, tamanho);
        } catch (const ErroFtp& e) {
            // A host that could not be reached at all holds no temporary file of ours.
            if (!e.temporarioInteiro && e.codigo != CURLE_COULDNT_CONNECT && e.codigo != CURLE_OPERATION_TIMEDOUT &&
                e.codigo != CURLE_COULDNT_RESOLVE_HOST)
                ftp.apagaSePuder(tmp);
            throw;
        }
        r.noHost = ftp.consulta(remotoFinal);
        if (!r.noHost.existe && !r.noHost.incerto)
            throw ErroFtp(QStringLiteral("%1: /%2 não está no servidor depois do envio").arg(ftp.onde(), remotoFinal));
        r.ok = true;
    } catch (const std::exception& e) {
        r.erro = QString::fromUtf8(e.what());
    }
    return r;
}

ResultadoEnvio ConsultaBackup(const PedidoEnvio& p) {
    ResultadoEnvio r;
    try {
        ClienteFtp ftp(p);
        r.noHost = ftp.consulta(p.caminhobkp + QLatin1Char('/') + QFileInfo(p.arquivo).fileName());
        r.ok = true;
    } catch (const std::exception& e) {
        r.erro = QString::fromUtf8(e.what());
    }
    return r;
}

namespace {

// What kind of failure an error of the client tells, for the test and the probe alike.
TesteFtp::Falha classifica(const ErroFtp& e) {
    using F = TesteFtp::Falha;
    if (e.exigeTls)
        return F::ExigeTls;
    switch (e.codigo) {
    case CURLE_LOGIN_DENIED:
        return F::Login;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_URL_MALFORMAT:
        return F::Inacessivel;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
        return F::Certificado;
    case CURLE_SSL_CONNECT_ERROR:
        return F::Tls;
    case CURLE_USE_SSL_FAILED:
        return F::SemTls;
    default:
        return F::Outra;
    }
}

ResultadoDaSonda::Falha tipoDaFalha(const ErroFtp& e, ResultadoDaSonda::Falha naEtapa) {
    using F = ResultadoDaSonda::Falha;
    switch (classifica(e)) {
    case TesteFtp::Falha::Login:
        return F::Login;
    case TesteFtp::Falha::Inacessivel:
        return F::Inalcancavel;
    case TesteFtp::Falha::Certificado:
    case TesteFtp::Falha::Tls:
    case TesteFtp::Falha::SemTls:
        return F::Tls;
    case TesteFtp::Falha::ExigeTls:
        return F::ExigeTls;
    case TesteFtp::Falha::Nenhuma:
    case TesteFtp::Falha::Outra:
        break;
    }
    return naEtapa;
}

// The probe's file and the folders made for it leave the host; what stays is named. A file
// whose DELE is refused is looked for: it may never have been there.
void apagaSonda(ClienteFtp& ftp, const QStringList& arquivos, const QStringList& pastas, ResultadoDaSonda& r) {
    for (const QString& a : arquivos) {
        QString recusa;
        if (!ftp.comandos({"DELE /" + a.toUtf8()}, &recusa) && ftp.consulta(a).existe)
            r.restos << QLatin1Char('/') + a;
    }
    for (qsizetype i = pastas.size() - 1; i >= 0 && r.restos.isEmpty(); --i) {
        QString recusa;
        if (!ftp.comandos({"RMD /" + pastas[i].toUtf8()}, &recusa))
            r.restos << QLatin1Char('/') + pastas[i];
    }
}

} // namespace

ResultadoDaSonda SondaEnvio(const PedidoEnvio& p) {
    using F = ResultadoDaSonda::Falha;
    ResultadoDaSonda r;
    const QString pasta = p.caminhobkp;
    r.pasta = QLatin1Char('/') + pasta;
    try {
        const QByteArray conteudo("reposicao --check\n");
        QTemporaryFile local;
        if (!local.open() || local.write(conteudo) != conteudo.size() || !local.flush())
            throw ErroFtp(QStringLiteral("não foi possível preparar o arquivo de teste: %1").arg(local.errorString()));
        const QString nome = QStringLiteral(".reposicao-verificacao-%1-%2")
                                 .arg(QCoreApplication::applicationPid())
                                 .arg(QDateTime::currentMSecsSinceEpoch());
        const QString tmp = pasta + QLatin1Char('/') + nome + QStringLiteral(".tmp");
        const QString final = pasta + QLatin1Char('/') + nome;
        ClienteFtp ftp(p);
        ftp.calaLinkAberto(); // a line of the check says it
        F etapa = F::Pasta;
        PastaDoEnvio feita;
        try {
            if (pasta.isEmpty()) {
                // No folder to store into: the login alone.
                ftp.entra();
                r.cifrado = ftp.cifrado();
                return r;
            }
            feita = garantePasta(ftp, pasta);
            for (const QString& c : feita.criadas)
                r.criadas << QLatin1Char('/') + c;
            etapa = F::Gravacao;
            try {
                ftp.envia(local.fileName(), tmp, conteudo.size());
            } catch (const ErroFtp& e) {
                if (!feita.recusa.isEmpty())
                    etapa = F::Pasta;
                falhaComAPasta(e, feita);
            }
            etapa = F::Tamanho;
            confereTamanho(ftp, ftp.consulta(tmp), tmp, conteudo.size());
            etapa = F::NomeFinal;
            if (!renomeia(ftp, tmp, final, &r.recusaDoRenome)) {
                if (r.recusaDoRenome.isEmpty())
                    r.recusaDoRenome = QStringLiteral("recusado");
                colocaNoNomeFinal(ftp, local.fileName(), tmp, final, conteudo.size());
            }
        } catch (const ErroFtp& e) {
            r.falha = tipoDaFalha(e, etapa);
            r.erro = QString::fromUtf8(e.what());
        }
        r.cifrado = ftp.cifrado();
        // Where the probe may stand, by the step it reached.
        QStringList arquivos;
        if (r.falha == F::Nenhuma)
            arquivos = {final};
        else if (r.falha == F::NomeFinal)
            arquivos = {tmp, final};
        else if (r.falha == F::Gravacao || r.falha == F::Tamanho)
            arquivos = {tmp};
        if (r.falha != F::Login && r.falha != F::Inalcancavel && r.falha != F::Tls && r.falha != F::ExigeTls)
            apagaSonda(ftp, arquivos, feita.criadas, r);
    } catch (const ErroFtp& e) {
        if (r.falha == F::Nenhuma) {
            r.falha = tipoDaFalha(e, F::Outra);
            r.erro = QString::fromUtf8(e.what());
        }
    } catch (const std::exception& e) {
        if (r.falha == F::Nenhuma) {
            r.falha = F::Outra;
            r.erro = QString::fromUtf8(e.what());
        }
    }
    return r;
}

TesteFtp TestaFtp(const ConfigFtp& ftp, const QString& senha) {
    TesteFtp r;
    SemProgresso nada;
    qint64 bytes = 0;
    const PedidoEnvio p{.ftp = ftp,
                        .senha = senha,
                        .arquivo = {},
                        .caminhobkp = {},
                        .cnpjNormalizado = {},
                        .ui = nada,
                        .BytesToTransfer = bytes,
                        .etapa = {}};
    try {
        ClienteFtp(p).entra();
        r.falha = TesteFtp::Falha::Nenhuma;
    } catch (const ErroFtp& e) {
        r.falha = classifica(e);
        r.detalhe = QString::fromUtf8(e.what());
    } catch (const std::exception& e) {
        r.detalhe = QString::fromUtf8(e.what());
    }
    return r;
}

} // namespace rp::backup
