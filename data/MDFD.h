// The program's data: the cloud and local connections and the store record, created once at
// start-up and living until exit.
#pragma once

#include "Config.h"
#include "Local.h"
#include "Loja.h"
#include "Nuvem.h"

#include <optional>

namespace rp {

class Dados {
public:
    explicit Dados(const Config& cfg);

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
    TAdsTable TbVendasItens{QStringLiteral("TbVendasItens"), &AdsConnection1, QStringLiteral("VendasItens")};
    TAdsQuery Query1{QStringLiteral("Query1"), &AdsConnection1};
    TAdsQuery Query2{QStringLiteral("Query2"), &AdsConnection1};
    TAdsQuery Query3{QStringLiteral("Query3"), &AdsConnection1};
    TAdsQuery Query4{QStringLiteral("Query4"), &AdsConnection1};

    // The store record, read once when first asked for and never again.
    const TLoja& Loja();
    // Reads the store record unless it was read; throws the local store's error when it
    // cannot be, and then tries again at the next call.
    void AbreLojas();

    [[nodiscard]] const Config& config() const { return cfg_; }

private:
    Config cfg_;
    std::optional<TLoja> loja_;
};

// The former name, until every user says Dados.
using TMD_FD = Dados;

} // namespace rp
