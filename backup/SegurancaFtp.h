// How every request of ours to the outside is set up: the FTP ones (the backup upload, the
// settings' connection test and the --check probe), TLS on the link included, and the HTTP ones.
#pragma once

#include "Config.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <curl/curl.h>

namespace rp::backup {

// Starts libcurl once for the process; false when it cannot start.
[[nodiscard]] bool iniciaCurl();

// What every request runs with, FTP or HTTP: never a proxy from the environment, no signals, a
// bound on the connect (the name lookup included), the peer's certificate and name always
// checked, against `caFile` instead of the system's authorities when given, libcurl's words
// into `erro` (CURL_ERROR_SIZE bytes), nothing written out. Returns the first option libcurl
// refused.
[[nodiscard]] CURLcode preparaPedido(CURL* c, long conexaoMs, const QString& caFile, char* erro);

// Everything a request to the backup host runs with, before its URL and its own options: the
// account's login, IPv4, one CWD per path, preparaPedido's with FTP/ConnectTimeout and
// FTP/CAFile, FTP/StallTimeout and FTP/LowSpeedLimit, and TLS as aplicaTls sets it. Returns
// the first option libcurl refused.
[[nodiscard]] CURLcode preparaConexao(CURL* c, const ConfigFtp& ftp, const QString& senha, char* erro, bool* cifrado);

// FTP/TLS (off, try, require), and FTP/PinnedPublicKey on top of the authorities the host's
// certificate is checked against. *cifrado becomes true once TLS carries the link; it must
// outlive the transfers.
[[nodiscard]] CURLcode aplicaTls(CURL* c, const ConfigFtp& ftp, bool* cifrado);

// Points `u` at `caminho` (percent-encoded; "/%2F..." for an absolute path) on FTP/Host and
// FTP/Port. Returns what is wrong, or an empty text when the URL stands.
[[nodiscard]] QString montaUrl(CURLU* u, const ConfigFtp& ftp, const QByteArray& caminho);
// The failure of preparaConexao.
QString textoConexaoRecusada(CURLcode rc);

// libcurl's words for a failed request (`erro` is its error buffer), with a name lookup that
// ran out of time told as such.
QString textoDoCurl(CURLcode rc, const char* erro, const ConfigFtp& ftp);

// Logs, once per connection, that the link just used carries the login and the data in clear.
void avisaSeAberto(const ConfigFtp& ftp, bool cifrado, bool& avisado);

// The host's replies on the control connection, as libcurl hands them over.
struct RespostasFtp {
    QList<QByteArray> linhas; // this request's reply lines (cleared by whoever prepares one)
    QByteArray ultima;        // the last whole reply, its lines joined ("421-Sorry, ... 421 Please ...")
    QByteArray emCurso;       // the lines so far of a reply of several lines
    bool entrou = false;      // a 230 since the last greeting: logged in
};

// From now on the host's replies on this handle go to *r (until a reset).
[[nodiscard]] CURLcode ouveRespostas(CURL* c, RespostasFtp* r);

// The reply code of a reply's last line ("550 No such file" → 550), or 0.
int codigoDaResposta(const QByteArray& linha);

// A login refused on a plain connection by a host that demands TLS: a refusal at the greeting,
// after USER or after PASS whose words say encryption, SSL or TLS.
[[nodiscard]] bool exigeTls(CURLcode rc, const RespostasFtp& r, bool cifrado);

} // namespace rp::backup
