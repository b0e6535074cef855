/*
 * Sorts PostgreSQL column types into the kinds that text conversion knows, and brings integer and
 * boolean texts to one spelling so that equal values compare equal as bytes.
 */
#include "TiposNuvem.h"

namespace rp {

TipoDeValor kindDoTipo(Oid type) {
    switch (type) {
    case 16:
        return TipoDeValor::Boolean;
    case 20:
    case 21:
    case 23:
        return TipoDeValor::Integer;
    case 700:
    case 701:
    case 1700:
        return TipoDeValor::Numeric;
    case 1082:
        return TipoDeValor::Date;
    case 1083:
        return TipoDeValor::Time;
    case 1114:
    case 1184:
        return TipoDeValor::Timestamp;
    case 25:
    case 1042:
    case 1043:
    case 19:
        return TipoDeValor::Text;
    default:
        return TipoDeValor::Other;
    }
}

Valor valorComparavel(TipoDeValor kind, const Valor& v) {
    if (v.isNull())
        return v;
    if (kind == TipoDeValor::Integer) {
        // " 007" and "7.0" both come out as "7"; text that is no integer comes out null.
        const auto n = valores::paraInteiro(v);
        return n ? valores::deInteiro(*n) : Valor();
    }
    if (kind == TipoDeValor::Boolean) {
        const auto b = valores::paraBooleano(v);
        return b ? valores::deBooleano(*b) : Valor();
    }
    return v;
}

} // namespace rp
