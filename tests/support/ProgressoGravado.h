// The window as the code under test sees it: every text, progress maximum and position in
// order, with hooks that run where a text is shown and where the window would process events.
#pragma once

#include "Progresso.h"

#include <QStringList>

#include <functional>
#include <utility>
#include <vector>

namespace rp::teste {

class ProgressoGravado : public IProgresso {
public:
    void Mostra(const QString& t) override { registra(QStringLiteral("Mostra:"), t); }
    void Texto(const QString& t) override { registra(QStringLiteral("Texto:"), t); }
    [[nodiscard]] QString TextoAtual() const override { return texto; }
    void Maximo(qint64 m) override {
        max = m;
        eventos << QStringLiteral("Maximo:%1").arg(m);
    }
    void Posicao(qint64 p) override {
        pos = p;
        posicoes.emplace_back(max, p);
    }
    [[nodiscard]] qint64 PosicaoAtual() const override { return pos; }
    [[nodiscard]] qint64 MaximoAtual() const override { return max; }
    void ProcessaMensagens() override {
        if (aoProcessar)
            aoProcessar();
    }

    QStringList textos;                              // every text shown, by either call
    QStringList eventos;                             // "Mostra:…", "Texto:…" and "Maximo:N", in order
    std::vector<std::pair<qint64, qint64>> posicoes; // (maximum, position) at each position set
    QString texto;
    qint64 max = 0, pos = 0;
    std::function<void(const QString&)> aoMostrar;
    std::function<void()> aoProcessar;

private:
    void registra(const QString& chamada, const QString& t) {
        texto = t;
        textos << t;
        eventos << chamada + t;
        if (aoMostrar)
            aoMostrar(t);
    }
};

} // namespace rp::teste
