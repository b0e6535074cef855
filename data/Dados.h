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
    ConexaoNuvem nuvem;

    // Local side.
    ConexaoLocal local;

    // The store record, read once when first asked for and never again.
    const RegistroDaLoja& Loja();
    // Reads the store record unless it was read; throws the local store's error when it
    // cannot be, and then tries again at the next call.
    void AbreLojas();

    [[nodiscard]] const Config& config() const { return cfg_; }

private:
    Config cfg_;
    std::optional<RegistroDaLoja> loja_;
};

} // namespace rp
