// A clock the test sets and advances, handed to the program where it takes its Relogio, so that
// a test names the time instead of reading the machine's.
#pragma once

#include "Relogio.h"

#include <QDateTime>

#include <memory>

namespace rp::teste {

// Every copy of the program's Relogio taken from it reads the time the test last set.
class RelogioTeste {
public:
    explicit RelogioTeste(const QDateTime& inicio = QDateTime(QDate(2026, 3, 10), QTime(15, 0)))
        : agora_(std::make_shared<QDateTime>(inicio)) {}

    void define(const QDateTime& t) { *agora_ = t; }
    void avanca(qint64 segundos) { *agora_ = agora_->addSecs(segundos); }
    [[nodiscard]] QDateTime agora() const { return *agora_; }
    [[nodiscard]] Relogio relogio() const {
        return [t = agora_] { return *t; };
    }

private:
    std::shared_ptr<QDateTime> agora_;
};

} // namespace rp::teste
