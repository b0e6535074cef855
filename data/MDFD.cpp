#include "MDFD.h"

#include "Credenciais.h"

namespace rp {

TMD_FD* MD_FD = nullptr;
TMD_Zedu* MD_Zedu = nullptr;

TMD_FD::TMD_FD(const Config& cfg) : cfg_(cfg) {
    ZConnection1.SetParams(cfg.nuvem, [c = cfg] { return credenciais::senhaNuvem(c); });
    AdsConnection1.SetPath(cfg.aliasPath);
}

void TMD_FD::AbreLojas() {
    const bool estavaAberta = TbCadLojas.Active();
    TbCadLojas.Open();
    if (!loja_ || !estavaAberta) {
        if (!loja_)
            loja_ = TLoja::ler(TbCadLojas);
    }
}

const TLoja& TMD_FD::Loja() {
    if (!loja_)
        AbreLojas();
    return *loja_;
}

} // namespace rp
