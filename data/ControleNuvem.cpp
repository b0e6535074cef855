#include "ControleNuvem.h"

#include "Nuvem.h"
#include "RedeNuvem.h"
#include "Sql.h"

namespace rp {

void ControleNuvem::gravaExecucao(const QString& cnpjNormalizado, const QDateTime& quando) {
    // Through the table's own columns, so that each value is written as its column takes it.
    TabelaNuvem controle(QStringLiteral("ControleNuvem"), &nuvem_, QStringLiteral("loja_ctrlatualizacao"));
    controle.Open();
    controle.Append();
    controle.FieldByName(QStringLiteral("cnpj")).SetAsString(cnpjNormalizado);
    controle.FieldByName(QStringLiteral("data")).SetAsDateTime(QDateTime(quando.date(), QTime(0, 0)));
    controle.FieldByName(QStringLiteral("hora")).SetAsDateTime(QDateTime(QDate(1899, 12, 30), quando.time()));
    controle.Post();
}

bool ControleNuvem::gravaEstado(const EstadoDaLoja& e) {
    if (!temEstado_ || geracaoDoEstado_ != nuvem_.Geracao()) {
        temEstado_ = RedeNuvem(nuvem_).temEstado();
        geracaoDoEstado_ = nuvem_.Geracao();
    }
    if (!*temEstado_)
        return false;
    const auto numero = [](qint64 n) { return n < 0 ? Valor() : QByteArray::number(n); };
    const std::vector<sql::Coluna> colunas{{"cnpj", e.cnpj.toUtf8()},
                                           {"ambiente", e.ambiente.toUtf8()},
                                           {"inicio", e.inicio},
                                           {"fim", e.fim},
                                           {"resultado", e.resultado.toUtf8()},
                                           {"retidas", numero(e.retidas)},
                                           {"arquivo", e.arquivo.toUtf8()},
                                           {"bytes", numero(e.bytes)},
                                           {"arquivo_no_host", e.arquivoNoHost},
                                           {"versao", e.versao.toUtf8()}};
    sql::Parametros p;
    std::vector<sql::Coluna> mudam(colunas.begin() + 2, colunas.end());
    QByteArray atualiza;
    for (const sql::Coluna& c : mudam)
        atualiza += (atualiza.isEmpty() ? "" : ", ") + sql::coluna(c.nome) + " = EXCLUDED." + sql::coluna(c.nome);
    // One row per store and environment, the key of the shipped table.
    nuvem_.executa(sql::insercao(valores::identificador(kTabelaDeEstado), colunas, p) + " ON CONFLICT (" +
                       sql::lista(std::vector<QByteArray>{"cnpj", "ambiente"}) + ") DO UPDATE SET " + atualiza,
                   p.valores(), Efeito::Escrita);
    return true;
}

void ControleNuvem::mantemViva() {
    ConsultaNuvem consulta(QStringLiteral("KeepAlive"), &nuvem_);
    consulta.SQL().Add(QStringLiteral("SELECT current_timestamp;"));
    consulta.Open();
    (void)consulta.RecordCount();
}

} // namespace rp
