// The shop's own record in its CadLojas table: read, never written.
#pragma once

#include "Loja.h"

namespace rp {

class TAdsConnection;

class CadastroLoja {
public:
    explicit CadastroLoja(TAdsConnection& local) : local_(local) {}

    // The first row in the table's natural order; an empty table gives empty texts. Throws the
    // local store's error when the table cannot be read.
    [[nodiscard]] TLoja le();

private:
    TAdsConnection& local_;
};

} // namespace rp
