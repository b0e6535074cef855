// Whether the machine can reach the internet: a yes/no answer from the routing table.
#pragma once

#include <QString>

namespace rp {

// "online"/"offline" force the answer; "auto" asks the routing table: connected when a
// default route leaves through an interface other than loopback.
bool temInternet(const QString& modo);

} // namespace rp
