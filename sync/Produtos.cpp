/*
 * Defines phases 1 and 2 as no-ops, an alternative at link time to ProdutosFases1e2.cpp.
 */
#include "Sincronizacao.h"

namespace rp::sync {

void Fase1ProdutosAlterados(Contexto&) {}
void Fase2Estoque(Contexto&) {}

} // namespace rp::sync
