// How every long operation reports: one status line, one progress bar, and a call that lets
// the window handle pending events once per row or file.
#pragma once

#include <QString>

namespace rp {

class IProgresso {
public:
    virtual ~IProgresso() = default;
    // Sets the status line and shows it at once.
    virtual void Mostra(const QString& texto) = 0;
    // Sets the status line; it shows at the next processing of events.
    virtual void Texto(const QString& texto) = 0;
    [[nodiscard]] virtual QString TextoAtual() const = 0;
    virtual void Maximo(qint64 max) = 0;
    virtual void Posicao(qint64 pos) = 0;
    [[nodiscard]] virtual qint64 PosicaoAtual() const = 0;
    [[nodiscard]] virtual qint64 MaximoAtual() const = 0;
    virtual void ProcessaMensagens() = 0;

    void Avanca() { Posicao(PosicaoAtual() + 1); }
};

// For work that runs unseen (a probe, a connection test): shows nothing, lets nothing run.
class SemProgresso : public IProgresso {
public:
    void Mostra(const QString&) override {}
    void Texto(const QString&) override {}
    [[nodiscard]] QString TextoAtual() const override { return {}; }
    void Maximo(qint64) override {}
    void Posicao(qint64) override {}
    [[nodiscard]] qint64 PosicaoAtual() const override { return 0; }
    [[nodiscard]] qint64 MaximoAtual() const override { return 0; }
    void ProcessaMensagens() override {}
};

} // namespace rp
