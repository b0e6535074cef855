/*
 * Sets both connections up from the configuration and reads the store record on first use, keeping
 * it for later calls.
 */
#include "Dados.h"

#include "CadastroLoja.h"
#include "Credenciais.h"

namespace rp {

Dados::Dados(const Config& cfg) : cfg_(cfg) {
    nuvem.defineParametros(cfg.nuvem, [c = cfg] { return credenciais::senhaNuvem(c); });
    local.definePasta(cfg.aliasPath);
}

void Dados::AbreLojas() {
    if (!loja_)
        loja_ = CadastroLoja(local).le();
}

const RegistroDaLoja& Dados::Loja() {
    AbreLojas();
    return *loja_;
}

} // namespace rp
