#include "Sincronizacao.h"

namespace rp::sync {

void Fase5EntradasSaidas(Contexto&) {}
void Fase6CodigosFiscais(Contexto&) {}

} // namespace rp::sync
