// The kinds of text the cloud's column types take.
#pragma once

#include "Valores.h"

#include <postgres_ext.h>

namespace rp {

// Oid of a PostgreSQL type to the kind of text it takes.
TipoDeValor kindDoTipo(Oid type);

} // namespace rp
