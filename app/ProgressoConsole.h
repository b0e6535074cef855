// Progress without a window: each status text goes to standard error as it is shown.
#pragma once

#include "Progresso.h"

#include <QCoreApplication>

#include <cstdio>

namespace rp {

// Keeps the current text, maximum and position as plain values that callers can read back. Mostra
// and Texto behave alike: both pass through escreve. ProcessaMensagens runs the pending events of
// the Qt application.
class ProgressoConsole : public IProgresso {
public:
    void Mostra(const QString& texto) override { escreve(texto); }
    void Texto(const QString& texto) override { escreve(texto); }
    [[nodiscard]] QString TextoAtual() const override { return texto_; }
    void Maximo(qint64 max) override { max_ = max; }
    void Posicao(qint64 pos) override { pos_ = pos; }
    [[nodiscard]] qint64 PosicaoAtual() const override { return pos_; }
    [[nodiscard]] qint64 MaximoAtual() const override { return max_; }
    void ProcessaMensagens() override { QCoreApplication::processEvents(); }

private:
    // A text equal to the last is skipped. An empty one is stored unprinted, so "A", "", "A"
    // prints A twice.
    void escreve(const QString& texto) {
        if (texto == texto_)
            return;
        texto_ = texto;
        if (!texto.isEmpty())
            std::fprintf(stderr, "%s\n", texto.toUtf8().constData());
    }
    QString texto_;
    qint64 max_ = 0, pos_ = 0;
};

} // namespace rp
