/*
 * Makes phases 3 and 4 return at once, so linking VendasFases3e4.cpp too would define them twice.
 */
#include "AtualizaVendas.h"

namespace rp::sync {

void Fase3VendasPendentes(Contexto&) {}
void Fase4VendasDoDia(Contexto&) {}

} // namespace rp::sync
