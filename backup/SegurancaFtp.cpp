#include "SegurancaFtp.h"

#include "Envio.h"

#include <QLoggingCategory>
#include <QRegularExpression>

namespace rp::backup {

Q_LOGGING_CATEGORY(lcFtpTls, "reposicao.backup.tls")

namespace {

// With "try" only the traffic tells whether the host accepted TLS.
int observa(CURL*, curl_infotype tipo, char*, size_t, void* cifrado) {
    // libcurl reports these two kinds for TLS data alone, so plain commands and replies leave the
    // flag untouched. It goes from false to true and is not reset here.
    if (tipo == CURLINFO_SSL_DATA_IN || tipo == CURLINFO_SSL_DATA_OUT)
        *static_cast<bool*>(cifrado) = true;
    // libcurl requires 0 from a debug callback.
    return 0;
}

// The count returned must equal the bytes offered, or libcurl ends the transfer with a write
// error. The unnamed size is 1 by libcurl's contract, so n alone is the byte count.
size_t descarta(char*, size_t, size_t n, void*) {
    return n;
}

size_t ouve(char* dados, size_t, size_t n, void* ud) {
    auto* r = static_cast<RespostasFtp*>(ud);
    QByteArray linha(dados, qsizetype(n));
    while (linha.endsWith('\n') || linha.endsWith('\r'))
        linha.chop(1);
    r->linhas << linha;
    if (!codigoDaResposta(linha)) {
        if (!r->emCurso.isEmpty() || (linha.size() > 3 && linha[3] == '-'))
            r->emCurso += linha + ' ';
    } else {
        r->ultima = r->emCurso + linha;
        r->emCurso.clear();
        if (linha.startsWith("230"))
            r->entrou = true;
        else if (linha.startsWith("220"))
            r->entrou = false;
    }
    return n;
}

} // namespace

bool iniciaCurl() {
    // The static runs the lambda once, even with several threads calling. A failure is kept too:
    // later calls return false without trying again.
    static const bool iniciado = [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            return false;
        // A libcurl without asynchronous lookup still counts as started: this is a warning, logged
        // once with the initialisation.
        if ((curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_ASYNCHDNS) == 0)
            qCWarning(lcFtpTls) << "esta libcurl resolve nomes de forma síncrona: um servidor de nomes que não "
                                   "responde segura o backup além de FTP/ConnectTimeout";
        return true;
    }();
    return iniciado;
}

CURLcode preparaPedido(CURL* c, long conexaoMs, const QString& caFile, char* erro) {
    const QByteArray ca = caFile.toLocal8Bit();
    const auto opcoes = {
        curl_easy_setopt(c, CURLOPT_PROXY, ""), // never a proxy from the environment
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L),
        // A host that accepts the connection and never greets must not hold the cycle.
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, conexaoMs),
        // The time-out covers the name lookup only if libcurl may leave its resolver thread
        // behind: otherwise it joins it, waiting as long as the name server stays silent.
        curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L),
        // The peer and its name are always checked; only the authorities trusted can change.
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L),
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L),
        ca.isEmpty() ? CURLE_OK : curl_easy_setopt(c, CURLOPT_CAINFO, ca.constData()),
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, erro),
        // Without a transfer of its own, a request says nothing: curl would print what it
        // learnt (sizes, dates, a page) on standard output.
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &descarta),
    };
    for (const CURLcode rc : opcoes)
        if (rc != CURLE_OK)
            return rc;
    return CURLE_OK;
}

CURLcode preparaConexao(CURL* c, const ConfigFtp& ftp, const QString& senha, char* erro, bool* cifrado) {
    const auto opcoes = {
        preparaPedido(c, long(ftp.connectTimeout) * 1000L, ftp.caFile, erro),
        curl_easy_setopt(c, CURLOPT_USERNAME, ftp.username.toUtf8().constData()),
        curl_easy_setopt(c, CURLOPT_PASSWORD, senha.toUtf8().constData()),
        curl_easy_setopt(c, CURLOPT_IPRESOLVE, long(CURL_IPRESOLVE_V4)),
        curl_easy_setopt(c, CURLOPT_FTP_FILEMETHOD, long(CURLFTPMETHOD_SINGLECWD)),
        curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, long(ftp.stallTimeout)),
        // A host that takes a byte now and then is no better than a silent one: a transfer must
        // keep up a rate, or the archive would take days to arrive.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, long(ftp.lowSpeedLimit)),
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, long(ftp.stallTimeout)),
        aplicaTls(c, ftp, cifrado),
    };
    for (const CURLcode rc : opcoes)
        if (rc != CURLE_OK)
            return rc;
    return CURLE_OK;
}

CURLcode aplicaTls(CURL* c, const ConfigFtp& ftp, bool* cifrado) {
    const long uso = ftp.tls == QLatin1String("require") ? CURLUSESSL_ALL
                     : ftp.tls == QLatin1String("try")   ? CURLUSESSL_TRY
                                                         : CURLUSESSL_NONE;
    CURLcode rc = curl_easy_setopt(c, CURLOPT_USE_SSL, uso);
    if (rc == CURLE_OK && !ftp.pinnedPublicKey.isEmpty())
        rc = curl_easy_setopt(c, CURLOPT_PINNEDPUBLICKEY, ftp.pinnedPublicKey.toLocal8Bit().constData());
    if (rc == CURLE_OK && uso == CURLUSESSL_TRY) {
        // The debug callback sees the traffic only when verbose; nothing is printed.
        rc = curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, &observa);
        if (rc == CURLE_OK)
            rc = curl_easy_setopt(c, CURLOPT_DEBUGDATA, cifrado);
        if (rc == CURLE_OK)
            rc = curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
    }
    if (uso == CURLUSESSL_ALL)
        *cifrado = true; // libcurl refuses to go on without it
    return rc;
}

CURLcode ouveRespostas(CURL* c, RespostasFtp* r) {
    const CURLcode rc = curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &ouve);
    return rc == CURLE_OK ? curl_easy_setopt(c, CURLOPT_HEADERDATA, r) : rc;
}

int codigoDaResposta(const QByteArray& linha) {
    // A reply ends with "NNN text"; "NNN-" opens a reply of several lines.
    if (linha.size() < 3 || (linha.size() > 3 && linha[3] != ' '))
        return 0;
    for (int i = 0; i < 3; ++i)
        if (linha[i] < '0' || linha[i] > '9')
            return 0;
    return linha.left(3).toInt();
}

bool exigeTls(CURLcode rc, const RespostasFtp& r, bool cifrado) {
    if (rc == CURLE_OK || cifrado || r.entrou)
        return false;
    const int codigo = r.ultima.left(3).toInt();
    if (codigo < 400)
        return false;
    // "530 Non-anonymous sessions must use encryption." (vsftpd), "550 SSL/TLS required on the
    // control channel" (ProFTPD), "421 Sorry, cleartext sessions ... Please reconnect using TLS"
    // (Pure-FTPd). A 421 without such words ("too many users") is not about TLS.
    static const QRegularExpression palavras(QStringLiteral("encrypt|cript|\\bssl\\b|\\btls\\b"),
                                             QRegularExpression::CaseInsensitiveOption);
    return palavras.match(QString::fromUtf8(r.ultima)).hasMatch();
}

void avisaSeAberto(const ConfigFtp& ftp, bool cifrado, bool& avisado) {
    if (avisado || cifrado)
        return;
    avisado = true;
    qCWarning(lcFtpTls).noquote() << QStringLiteral("a conexão com %1 não é criptografada: o login e o "
                                                    "backup trafegam às claras (configuração FTP/TLS)")
                                         .arg(ondeFtp(ftp));
}

QString textoDoCurl(CURLcode rc, const char* erro, const ConfigFtp& ftp) {
    const QString t = QString::fromUtf8(erro).trimmed();
    // Both the code and the opening words must match: a time-out after the name was resolved
    // carries the same code and keeps libcurl's own text. With a ConnectTimeout of 30 the message
    // says 30 s.
    if (rc == CURLE_OPERATION_TIMEDOUT && t.startsWith(QLatin1String("Resolving timed out")))
        return QStringLiteral("o nome %1 não foi resolvido em %2 s (FTP/ConnectTimeout)")
            .arg(ftp.host)
            .arg(ftp.connectTimeout);
    return t.isEmpty() ? QString::fromUtf8(curl_easy_strerror(rc)) : t;
}

QString montaUrl(CURLU* u, const ConfigFtp& ftp, const QByteArray& caminho) {
    if (!u)
        return QStringLiteral("memória esgotada");
    if (curl_url_set(u, CURLUPART_SCHEME, "ftp", 0) != CURLUE_OK ||
        curl_url_set(u, CURLUPART_HOST, ftp.host.toUtf8().constData(), 0) != CURLUE_OK ||
        curl_url_set(u, CURLUPART_PORT, QByteArray::number(ftp.port).constData(), 0) != CURLUE_OK)
        return QStringLiteral("o servidor FTP '%1' (configuração FTP/Host) não é um nome de máquina").arg(ftp.host);
    if (curl_url_set(u, CURLUPART_PATH, caminho.constData(), 0) != CURLUE_OK)
        return QStringLiteral("%1: não foi possível montar o caminho %2").arg(ondeFtp(ftp), QString::fromUtf8(caminho));
    return {};
}

// The code does not tell which option was refused, so the message names the three settings to look
// at and adds libcurl's description.
QString textoConexaoRecusada(CURLcode rc) {
    return QStringLiteral("o cliente FTP recusou as configurações da conexão (FTP/TLS, FTP/CAFile, "
                          "FTP/PinnedPublicKey): %1")
        .arg(QString::fromUtf8(curl_easy_strerror(rc)));
}

} // namespace rp::backup
