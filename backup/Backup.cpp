#include "Backup.h"

namespace rp::backup {

ResultadoBackup ExecutaBackup(ContextoBackup&) { return {}; }

} // namespace rp::backup
