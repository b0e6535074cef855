// The cloud's control table, loja_ctrlatualizacao (one row per synchronisation run, the same
// table in both environments), and the keep-alive's statement.
#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace rp {

class ConexaoNuvem;
struct EstadoDaLoja;

class ControleNuvem {
public:
    explicit ControleNuvem(ConexaoNuvem& nuvem) : nuvem_(nuvem) {}

    // Appends the run's row: the store's CNPJ in the form the table list gives the control
    // table, the date of `quando` (time zero) and its time of day (date zero).
    void gravaExecucao(const QString& cnpj, const QDateTime& quando);
    // One round trip that keeps the connection in use; throws when it fails.
    void mantemViva();
    // Writes the store's row of reposicao_estado, where the office created that table; whether
    // it exists is asked once per connection. False when there is no such table.
    bool gravaEstado(const EstadoDaLoja& e);

private:
    ConexaoNuvem& nuvem_;
    std::optional<bool> temEstado_;
    quint64 geracaoDoEstado_ = 0;
};

} // namespace rp
