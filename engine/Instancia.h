// One running instance per settings file: an flock'ed file in the user's runtime folder, and a
// local socket beside it on which the tray program hears "bring the window to the front".
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

namespace rp {

class Instancia : public QObject {
    Q_OBJECT
public:
    // modo: what this instance is, shown to a second one ("o programa da bandeja", "reposicao --once").
    Instancia(const QString& arquivoConfig, const QString& modo, QObject* parent = nullptr);
    ~Instancia() override;

    // Takes the lock; false when another instance holds it (then quemTem() names it).
    bool trava();
    [[nodiscard]] QString quemTem() const { return dono_; }
    // Listens for a later start of the tray program (only while the lock is held).
    bool escuta();
    // Asks the instance holding the lock to show its window; false when none listens.
    bool pedeParaMostrar(int esperaMs = 3000);

    [[nodiscard]] QString arquivoDeTrava() const { return base_ + QStringLiteral(".lock"); }
    [[nodiscard]] QString nomeDoSocket() const { return base_ + QStringLiteral(".sock"); }
    // Folder of locks and sockets: $XDG_RUNTIME_DIR, or a private folder when none is set (cron).
    static QString pastaDeExecucao();

Q_SIGNALS:
    void mostrarPedido();

private:
    QString config_;
    QString modo_;
    QString base_;
    QString dono_;
    int fd_ = -1;
    QLocalServer servidor_;
};

} // namespace rp
