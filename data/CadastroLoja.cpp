/*
 * Copies five texts from the first row of CadLojas into a RegistroDaLoja; the row count is checked
 * first, so an empty table returns the record untouched and no field is read.
 */
#include "CadastroLoja.h"

#include "Local.h"

namespace rp {

RegistroDaLoja CadastroLoja::le() {
    TabelaLocal tabela(QStringLiteral("CadastroLoja"), &local_, QStringLiteral("CadLojas"));
    tabela.Open();
    RegistroDaLoja loja;
    if (tabela.RecordCount() == 0)
        return loja;
    tabela.First();
    auto campo = [&](const char* nome) { return tabela.FieldByName(QLatin1String(nome)).AsString(); };
    loja.CNPJ = campo("CNPJ");
    loja.DiretorioFTP = campo("DiretorioFTP");
    loja.NomeFantasia = campo("NomeFantasia");
    loja.RazaoSocial = campo("RazaoSocial");
    loja.ModeloSat = campo("ModeloSat");
    return loja;
}

} // namespace rp
