// The cloud's control table, loja_ctrlatualizacao (one row per synchronisation run, the same
// table in both environments), and the keep-alive's statement.
#pragma once

#include <QDateTime>
#include <QString>

namespace rp {

class ConexaoNuvem;

class ControleNuvem {
public:
    explicit ControleNuvem(ConexaoNuvem& nuvem) : nuvem_(nuvem) {}

    // Appends the run's row: the store's normalised CNPJ, the date of `quando` (time zero)
    // and its time of day (date zero).
    void gravaExecucao(const QString& cnpjNormalizado, const QDateTime& quando);
    // One round trip that keeps the connection in use; throws when it fails.
    void mantemViva();

private:
    ConexaoNuvem& nuvem_;
};

} // namespace rp
