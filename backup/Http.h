// The requests of ours over HTTP(S) (the monitoring's pings), set up as every link of ours is:
// never a proxy from the environment, bounded in time, the peer and its name always checked.
#pragma once

#include <QByteArray>
#include <QString>

namespace rp::backup {

struct PedidoHttp {
    QString url;
    QByteArray corpo;      // POSTed as UTF-8 text
    QString caFile;        // trusted instead of the system's authorities; empty: the system's
    int prazoMs = 5000;    // the whole request, connect and answer included
    QString configuracoes; // the settings that shape the request, named when the client refuses them
};

// Returns what failed, empty when the receiver took it (an answer below 300). Never raises.
QString PostaHttp(const PedidoHttp& p);

} // namespace rp::backup
