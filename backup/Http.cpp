/*
 * Sends one text body by POST through libcurl and turns the outcome into a message, empty when the
 * request was accepted. The options are set first and checked together, then the transfer runs,
 * and last the status code of the answer is judged.
 */
#include "Http.h"

#include "SegurancaFtp.h"

#include <memory>

namespace rp::backup {

QString PostaHttp(const PedidoHttp& p) {
    const std::unique_ptr<CURL, void (*)(CURL*)> c(iniciaCurl() ? curl_easy_init() : nullptr, curl_easy_cleanup);
    if (!c)
        return QStringLiteral("não foi possível iniciar o cliente HTTP");
    char erro[CURL_ERROR_SIZE] = {};
    const QByteArray endereco = p.url.toUtf8();
    const QByteArray agente = QByteArrayLiteral("reposicao/") + REPOSICAO_VERSION;
    // The body is text (a summary, lines of the log), not a form.
    const std::unique_ptr<curl_slist, void (*)(curl_slist*)> cabecalhos(
        curl_slist_append(nullptr, "Content-Type: text/plain; charset=utf-8"), curl_slist_free_all);
    // libcurl keeps pointers to the header list and the body instead of copying them, so
    // cabecalhos and p.corpo must live until the transfer ends. The explicit size lets a body hold
    // zero bytes.
    const auto opcoes = {
        preparaPedido(c.get(), long(p.prazoMs), p.caFile, erro),
        curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, cabecalhos.get()),
        curl_easy_setopt(c.get(), CURLOPT_URL, endereco.constData()),
        curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "http,https"),
        curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, long(p.prazoMs)),
        curl_easy_setopt(c.get(), CURLOPT_USERAGENT, agente.constData()),
        curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, p.corpo.constData()),
        curl_easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE, long(p.corpo.size())),
    };
    for (const CURLcode rc : opcoes)
        if (rc != CURLE_OK)
            return QStringLiteral("o cliente HTTP recusou as configurações do aviso (%1): %2")
                .arg(p.configuracoes, QString::fromUtf8(curl_easy_strerror(rc)));
    const CURLcode rc = curl_easy_perform(c.get());
    if (rc != CURLE_OK) {
        // erro starts zeroed, so it reads as empty when libcurl wrote no details; the general text
        // for the code then stands in.
        const QString t = QString::fromUtf8(erro).trimmed();
        return t.isEmpty() ? QString::fromUtf8(curl_easy_strerror(rc)) : t;
    }
    long codigo = 0;
    curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &codigo);
    // A final 204 passes; a final 302 is reported as a failure.
    if (codigo >= 300)
        return QStringLiteral("o servidor respondeu HTTP %1").arg(codigo);
    return {};
}

} // namespace rp::backup
