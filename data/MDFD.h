// The data module: every database component of the program, created once at start-up.
#pragma once

#include "Config.h"
#include "Local.h"
#include "Loja.h"
#include "Nuvem.h"

#include <optional>

namespace rp {

class TMD_FD {
public:
    explicit TMD_FD(const Config& cfg);

    // Cloud side.
    TZConnection ZConnection1;
    TZQuery ZQuery1{QStringLiteral("ZQuery1"), &ZConnection1};
    TZQuery ZQuery2{QStringLiteral("ZQuery2"), &ZConnection1};
    TZQuery ZQuery3{QStringLiteral("ZQuery3"), &ZConnection1};
    TZQuery ZQuery4{QStringLiteral("ZQuery4"), &ZConnection1};
    TZTable ZTable1{QStringLiteral("ZTable1"), &ZConnection1, QStringLiteral("loja_clientes")};

    // Local side.
    TAdsConnection AdsConnection1;
    TAdsTable TbCadProdutos{QStringLiteral("TbCadProdutos"), &AdsConnection1, QStringLiteral("CadProdutos")};
    TAdsTable TbCadLojas{QStringLiteral("TbCadLojas"), &AdsConnection1, QStringLiteral("CadLojas")};
    TAdsTable TbVendasItens{QStringLiteral("TbVendasItens"), &AdsConnection1, QStringLiteral("VendasItens")};
    TAdsQuery Query1{QStringLiteral("Query1"), &AdsConnection1};
    TAdsQuery Query2{QStringLiteral("Query2"), &AdsConnection1};
    TAdsQuery Query3{QStringLiteral("Query3"), &AdsConnection1};
    TAdsQuery Query4{QStringLiteral("Query4"), &AdsConnection1};

    // The store record, read once when CadLojas is first opened and never again.
    const TLoja& Loja();
    // Opens TbCadLojas (no effect when open) and takes the store record from it.
    void AbreLojas();

    [[nodiscard]] const Config& config() const { return cfg_; }

private:
    Config cfg_;
    std::optional<TLoja> loja_;
};

// The empty second data module.
class TMD_Zedu {};

extern TMD_FD* MD_FD;
extern TMD_Zedu* MD_Zedu;

} // namespace rp
