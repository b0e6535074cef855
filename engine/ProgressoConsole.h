// Progress without a window: each status text goes to the log (and standard error, unless the
// run is quiet) as it is shown; the per-row texts are kept, not printed.
#pragma once

#include "Progresso.h"
#include "Registro.h"

#include <QCoreApplication>

namespace rp {

class ProgressoConsole : public IProgresso {
public:
    void Mostra(const QString& texto) override {
        if (texto == texto_)
            return;
        texto_ = texto;
        registro::status(texto);
    }
    void Texto(const QString& texto) override { texto_ = texto; }
    [[nodiscard]] QString TextoAtual() const override { return texto_; }
    void Maximo(qint64 max) override { max_ = max; }
    void Posicao(qint64 pos) override { pos_ = pos; }
    [[nodiscard]] qint64 PosicaoAtual() const override { return pos_; }
    [[nodiscard]] qint64 MaximoAtual() const override { return max_; }
    void ProcessaMensagens() override { QCoreApplication::processEvents(); }

private:
    QString texto_;
    qint64 max_ = 0, pos_ = 0;
};

} // namespace rp
