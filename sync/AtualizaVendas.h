// Sending one local sale, or one kind of its details, to the cloud.
#pragma once

#include "Sincronizacao.h"

namespace rp::sync {

void EnviaVenda(Contexto& ctx);
void EnviaItens(Contexto& ctx);
void EnviaPagamentos(Contexto& ctx);
void EnviaEncomendas(Contexto& ctx);

} // namespace rp::sync
