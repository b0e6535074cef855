/*
 * Looks up a customer in two steps: a CNPJ gives the customer code in one table, and that code
 * gives the backup settings in the other. Both go through primeiraLinha, which builds a one-row
 * SELECT with the sought value as a parameter. A missing row comes back as nullopt, while a value
 * that cannot be read as its type throws ErroBanco with the table, the column and the value.
 */
#include "CadastroClientes.h"

#include "Esquema.h"
#include "Identidade.h"
#include "Loja.h"
#include "Nuvem.h"
#include "Sql.h"

namespace rp {

namespace {

const QString kClientes = QStringLiteral("crm_cadclientes");
const QString kBackup = QStringLiteral("crm_cadclientesapp");

// The first row of `tabela` whose `coluna` equals `valor`, with the columns `colunas` only; the
// columns are the listed ones of those names.
ResultadoPg primeiraLinha(ConexaoNuvem& c, const QString& tabela, std::initializer_list<QStringView> colunas,
                          QStringView coluna, const Valor& valor) {
    // Column names pass through the table's description, both those read and the one sought.
    const esquema::TabelaDaNuvem& t = esquema::daNuvem(tabela);
    std::vector<QByteArray> lidas;
    for (QStringView nome : colunas)
        lidas.push_back(t.coluna(nome));
    const IdentidadeDaTabela id = IdentidadeDaTabela::de(c, tabela);
    sql::Parametros p;
    // Without the ordering before LIMIT 1, the server could pick a different row among duplicates
    // from one call to the next.
    const QByteArray texto = "SELECT " + sql::lista(lidas) + " FROM " + id.nome() + " WHERE " +
                             sql::igualdades({{t.coluna(coluna), valor}}, p) + id.ordem({}) + " LIMIT 1";
    return c.executa(texto, p.valores(), Efeito::Leitura);
}

} // namespace

// Has three outcomes callers must keep apart: nullopt when no row has this CNPJ, 0 when the row
// exists but its code is null, and otherwise the code.
std::optional<qint64> CadastroClientes::codigoDoCliente(const QString& cpfcnpj) {
    Valor cnpj = cpfcnpj.toUtf8();
    if (cnpj.isNull())
        cnpj = ""; // an empty CNPJ is sought as empty text, never as null
    const ResultadoPg r = primeiraLinha(nuvem_, kClientes, {u"codcliente"}, u"cpfcnpj", cnpj);
    if (PQntuples(r.get()) == 0)
        return std::nullopt;
    const Valor v = valorDe(r.get(), 0, 0);
    if (v.isNull())
        return 0;
    // The optional is tested for presence, not for its number, so a stored 0 is returned and does
    // not fall through to the error.
    if (const std::optional<qint64> codigo = valores::paraInteiro(v))
        return codigo;
    throw ErroBanco(QStringLiteral("%1: a coluna codcliente traz '%2', que não é %3")
                        .arg(kClientes, QString::fromUtf8(v), sql::nomeDoTipo(TipoDeValor::Integer)));
}

std::optional<qint64> CadastroClientes::codigoDaLoja(const RegistroDaLoja& loja) {
    // Uses the CNPJ in the form meant for this table, since the match is exact and another form
    // would find nothing.
    return codigoDoCliente(loja.CnpjPara(kClientes));
}

std::optional<BackupDoCliente> CadastroClientes::backupDoCliente(qint64 codcliente) {
    const ResultadoPg r =
        primeiraLinha(nuvem_, kBackup, {u"utilizabkp", u"caminhobkp"}, u"codcliente", valores::deInteiro(codcliente));
    if (PQntuples(r.get()) == 0)
        return std::nullopt;
    BackupDoCliente b;
    // Result columns follow the order of the list above: 0 is utilizabkp, 1 is caminhobkp. A null
    // flag skips the block and leaves `utiliza` false; text that is no boolean throws instead of
    // counting as false.
    if (const Valor v = valorDe(r.get(), 0, 0); !v.isNull()) {
        const std::optional<bool> utiliza = valores::paraBooleano(v);
        if (!utiliza)
            throw ErroBanco(QStringLiteral("%1: a coluna utilizabkp traz '%2', que não é %3")
                                .arg(kBackup, QString::fromUtf8(v), sql::nomeDoTipo(TipoDeValor::Boolean)));
        b.utiliza = *utiliza;
    }
    // The conversion to text goes by the type the server reports for the column, not by an assumed
    // one.
    b.caminho = valores::comoTexto(kindDoTipo(PQftype(r.get(), 1)), valorDe(r.get(), 0, 1));
    return b;
}

} // namespace rp
