// The shop's own record in its CadLojas table: read, never written.
#pragma once

#include "Loja.h"

namespace rp {

class ConexaoLocal;

class CadastroLoja {
public:
    explicit CadastroLoja(ConexaoLocal& local) : local_(local) {}

    // The first row in the table's natural order; an empty table gives empty texts. Throws the
    // local store's error when the table cannot be read.
    [[nodiscard]] RegistroDaLoja le();

private:
    ConexaoLocal& local_;
};

} // namespace rp
