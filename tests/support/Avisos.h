// Every warning logged while it lives, from any thread.
#pragma once

#include <QStringList>
#include <QtGlobal>

#include <mutex>

namespace rp::teste {

// Installs a Qt message handler for its lifetime and gathers warning texts for tests to read. The
// list and its mutex are static because the handler is a plain function with no object to reach.
// Instances therefore share one list, and creating another clears what was gathered so far.
class Avisos {
public:
    Avisos() {
        const std::lock_guard<std::mutex> t(trava());
        lista().clear();
        anterior_ = qInstallMessageHandler(&Avisos::recebe);
    }
    ~Avisos() { qInstallMessageHandler(anterior_); }
    Avisos(const Avisos&) = delete;
    Avisos& operator=(const Avisos&) = delete;

    [[nodiscard]] QStringList textos() const {
        const std::lock_guard<std::mutex> t(trava());
        return lista();
    }
    [[nodiscard]] int contendo(const QString& parte) const { return int(textos().filter(parte).size()); }

private:
    static QStringList& lista() {
        static QStringList l;
        return l;
    }
    static std::mutex& trava() {
        static std::mutex m;
        return m;
    }
    static void recebe(QtMsgType tipo, const QMessageLogContext&, const QString& msg) {
        // Other severities are dropped here, not passed on to the previous handler.
        if (tipo != QtWarningMsg)
            return;
        const std::lock_guard<std::mutex> t(trava());
        lista() << msg;
    }
    QtMessageHandler anterior_ = nullptr;
};

} // namespace rp::teste
