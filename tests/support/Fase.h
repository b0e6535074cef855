// The run's frame for tests that drive phases one by one: the context the run hands each phase,
// on a clock the test sets (RelogioTeste).
#pragma once

#include "Relogio.h"
#include "RelogioTeste.h"
#include "Sincronizacao.h"

#include <utility>

namespace rp::teste {

// The context as the run builds it for its phases; nothing run or held back yet.
inline sync::Contexto contextoDeFase(Dados& md, IProgresso& ui, bool& estoqueEnviado, Relogio agora) {
    return sync::Contexto{md, ui, estoqueEnviado, std::move(agora), {}, {}, {}};
}

} // namespace rp::teste
