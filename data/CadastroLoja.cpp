/*
 * Reads one row of the shop's local table and turns its values, by position, into a
 * RegistroDaLoja.
 */
#include "CadastroLoja.h"

#include "Esquema.h"
#include "Local.h"
#include "Sql.h"

namespace rp {

namespace {

const QString kTabela = QStringLiteral("CadLojas");

} // namespace

const QStringList& CadastroLoja::campos() {
    return esquema::daLoja(kTabela).campos;
}

RegistroDaLoja CadastroLoja::registro(const QStringList& v) {
    // Position decides the field, so the order of campos() and of the record's members must change
    // together. value() gives an empty text past the end, so a short list does not fail.
    return {v.value(0), v.value(1), v.value(2), v.value(3), v.value(4)};
}

RegistroDaLoja CadastroLoja::le() {
    local_.campos(kTabela); // names the file when it holds no such table
    sqlite::Comando q(local_.banco(kTabela), "SELECT " + sql::lista(campos()) + " FROM " +
                                                 valores::identificador(kTabela) + " ORDER BY rowid LIMIT 1");
    if (!q.proxima())
        return {};
    QStringList valores;
    for (int c = 0; c < q.colunas(); ++c)
        valores << textoDaLoja(q, c);
    return registro(valores);
}

} // namespace rp
