/*
 * Defines the Contexto overloads with empty bodies: calling them sends nothing and leaves ctx
 * untouched.
 */
#include "AtualizaVendas.h"

namespace rp::sync {

void EnviaVenda(Contexto&) {}
void EnviaItens(Contexto&) {}
void EnviaPagamentos(Contexto&) {}
void EnviaEncomendas(Contexto&) {}

} // namespace rp::sync
