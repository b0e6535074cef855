#include "ControleNuvem.h"

#include "Nuvem.h"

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

void ControleNuvem::mantemViva() {
    ConsultaNuvem consulta(QStringLiteral("KeepAlive"), &nuvem_);
    consulta.SQL().Add(QStringLiteral("SELECT current_timestamp;"));
    consulta.Open();
    (void)consulta.RecordCount();
}

} // namespace rp
