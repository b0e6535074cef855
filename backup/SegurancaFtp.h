// TLS on the FTP link, shared by the backup upload and the connection test of the settings.
#pragma once

#include "Config.h"

#include <QString>

#include <curl/curl.h>

namespace rp::backup {

// FTP/TLS (off, try, require), and what the host's certificate is checked against: FTP/CAFile
// instead of the system's authorities, FTP/PinnedPublicKey on top of them. *cifrado becomes
// true once TLS carries the link; it must outlive the transfers.
[[nodiscard]] CURLcode aplicaTls(CURL* c, const ConfigFtp& ftp, bool* cifrado);

// Logs, once per connection, that the link just used carries the login and the data in clear.
void avisaSeAberto(const ConfigFtp& ftp, bool cifrado, bool& avisado);

struct TesteFtp {
    enum class Falha { Nenhuma, Login, Inacessivel, Certificado, Tls, SemTls, Outra };
    Falha falha = Falha::Outra;
    QString detalhe; // libcurl's words
};

// Connects, logs in and lists the root folder, as the upload would. Never raises.
TesteFtp TestaFtp(const ConfigFtp& ftp, const QString& senha);

} // namespace rp::backup
