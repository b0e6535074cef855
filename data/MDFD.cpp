/*
 * Connects both databases' objects to the settings, and reads the store record on first use,
 * keeping it for later calls.
 */
#include "MDFD.h"

#include "CadastroLoja.h"
#include "Credenciais.h"

namespace rp {

Dados::Dados(const Config& cfg) : cfg_(cfg) {
    ZConnection1.SetParams(cfg.nuvem, [c = cfg] { return credenciais::senhaNuvem(c); });
    AdsConnection1.SetPath(cfg.aliasPath);
}

void Dados::AbreLojas() {
    if (!loja_)
        loja_ = CadastroLoja(AdsConnection1).le();
}

const TLoja& Dados::Loja() {
    AbreLojas();
    return *loja_;
}

} // namespace rp
