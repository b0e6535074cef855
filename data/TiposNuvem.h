// The kinds of text the cloud's column types take.
#pragma once

#include "Valores.h"

#include <postgres_ext.h>

namespace rp {

// Oid of a PostgreSQL type to the kind of text it takes.
TipoDeValor kindDoTipo(Oid type);
// A value as a column of that kind compares it: an integer's or a boolean's in one spelling
// (null when it is none), any other as it is.
Valor valorComparavel(TipoDeValor kind, const Valor& v);

} // namespace rp
