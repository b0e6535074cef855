#include "SegurancaFtp.h"

#include <QLoggingCategory>

#include <memory>

namespace rp::backup {

Q_LOGGING_CATEGORY(lcFtpTls, "reposicao.backup.tls")

namespace {

// With "try" only the traffic tells whether the host accepted TLS.
int observa(CURL*, curl_infotype tipo, char*, size_t, void* cifrado) {
    if (tipo == CURLINFO_SSL_DATA_IN || tipo == CURLINFO_SSL_DATA_OUT)
        *static_cast<bool*>(cifrado) = true;
    return 0;
}

} // namespace

CURLcode aplicaTls(CURL* c, const ConfigFtp& ftp, bool* cifrado) {
    const long uso = ftp.tls == QLatin1String("require") ? CURLUSESSL_ALL
                     : ftp.tls == QLatin1String("try")   ? CURLUSESSL_TRY
                                                         : CURLUSESSL_NONE;
    CURLcode rc = curl_easy_setopt(c, CURLOPT_USE_SSL, uso);
    if (rc == CURLE_OK && !ftp.caFile.isEmpty())
        rc = curl_easy_setopt(c, CURLOPT_CAINFO, ftp.caFile.toLocal8Bit().constData());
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

void avisaSeAberto(const ConfigFtp& ftp, bool cifrado, bool& avisado) {
    if (avisado || cifrado)
        return;
    avisado = true;
    qCWarning(lcFtpTls).noquote() << QStringLiteral("the connection to FTP %1:%2 is not encrypted: the login and "
                                                    "the backup travel in clear (setting FTP/TLS)")
                                         .arg(ftp.host)
                                         .arg(ftp.port);
}

namespace {

size_t descarta(char*, size_t, size_t n, void*) {
    return n;
}

TesteFtp::Falha classifica(CURLcode rc) {
    using F = TesteFtp::Falha;
    switch (rc) {
    case CURLE_OK:
        return F::Nenhuma;
    case CURLE_LOGIN_DENIED:
        return F::Login;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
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

} // namespace

TesteFtp TestaFtp(const ConfigFtp& ftp, const QString& senha) {
    TesteFtp r;
    if (ftp.host.isEmpty()) {
        r.detalhe = QStringLiteral("the FTP host is not set (setting FTP/Host)");
        return r;
    }
    static const CURLcode inicio = curl_global_init(CURL_GLOBAL_DEFAULT);
    const std::unique_ptr<CURL, void (*)(CURL*)> c(curl_easy_init(), curl_easy_cleanup);
    if (inicio != CURLE_OK || !c) {
        r.detalhe = QStringLiteral("cannot start the FTP client");
        return r;
    }
    const std::unique_ptr<CURLU, void (*)(CURLU*)> url(curl_url(), curl_url_cleanup);
    char erro[CURL_ERROR_SIZE] = {};
    const QByteArray host = ftp.host.toUtf8(), porta = QByteArray::number(ftp.port), usuario = ftp.username.toUtf8(),
                     pass = senha.toUtf8();
    CURLcode rc = CURLE_OUT_OF_MEMORY;
    if (url && curl_url_set(url.get(), CURLUPART_SCHEME, "ftp", 0) == CURLUE_OK &&
        curl_url_set(url.get(), CURLUPART_HOST, host.constData(), 0) == CURLUE_OK &&
        curl_url_set(url.get(), CURLUPART_PORT, porta.constData(), 0) == CURLUE_OK &&
        curl_url_set(url.get(), CURLUPART_PATH, "/%2F/", 0) == CURLUE_OK) {
        CURL* h = c.get();
        curl_easy_setopt(h, CURLOPT_CURLU, url.get());
        curl_easy_setopt(h, CURLOPT_USERNAME, usuario.constData());
        curl_easy_setopt(h, CURLOPT_PASSWORD, pass.constData());
        curl_easy_setopt(h, CURLOPT_IPRESOLVE, long(CURL_IPRESOLVE_V4));
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, long(ftp.connectTimeout));
        curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L); // so that the time-out covers the name lookup
        curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, long(ftp.stallTimeout));
        curl_easy_setopt(h, CURLOPT_DIRLISTONLY, 1L);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &descarta);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, erro);
        bool cifrado = false;
        rc = aplicaTls(h, ftp, &cifrado);
        if (rc == CURLE_OK)
            rc = curl_easy_perform(h);
        if (rc == CURLE_OK) {
            bool avisado = false;
            avisaSeAberto(ftp, cifrado, avisado);
        }
    } else {
        r.detalhe = QStringLiteral("the FTP host '%1' (setting FTP/Host) is not a host name").arg(ftp.host);
        return r;
    }
    r.falha = classifica(rc);
    if (rc != CURLE_OK) {
        QString t = QString::fromUtf8(erro).trimmed();
        if (rc == CURLE_OPERATION_TIMEDOUT && t.startsWith(QLatin1String("Resolving timed out")))
            t = QStringLiteral("o nome %1 não foi resolvido em %2 s (FTP/ConnectTimeout)")
                    .arg(ftp.host)
                    .arg(ftp.connectTimeout);
        r.detalhe = QStringLiteral("FTP %1:%2: %3")
                        .arg(ftp.host)
                        .arg(ftp.port)
                        .arg(t.isEmpty() ? QString::fromUtf8(curl_easy_strerror(rc)) : t);
    }
    return r;
}

} // namespace rp::backup
