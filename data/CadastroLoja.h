// The shop's own record in its CadLojas table: read, never written.
#pragma once

#include "Loja.h"

#include <QStringList>

namespace rp {

class ConexaoLocal;

class CadastroLoja {
public:
    explicit CadastroLoja(ConexaoLocal& local) : local_(local) {}

    // The first row in the table's natural order; an empty table gives empty texts. Throws the
    // local store's error when the table cannot be read.
    [[nodiscard]] RegistroDaLoja le();

    // The record's fields, as the table's description lists them, and the record made of their
    // values in that order: what the installation check reads too.
    static const QStringList& campos();
    static RegistroDaLoja registro(const QStringList& valores);

private:
    ConexaoLocal& local_;
};

} // namespace rp
