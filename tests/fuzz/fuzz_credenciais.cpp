// The credentials file. Any password stored by the program (the settings dialog, --set-password)
// is read back the same, and the other account's stays as it was; a credentials file as anyone
// may have edited it is read or refused with a reason, never more.
#include "Credenciais.h"
#include "Fuzz.h"

#include <QFile>

#include <sys/stat.h>

using namespace rp;
using namespace rp::credenciais;

namespace {

// A new name each time: QSettings keeps what it read of a file by its name.
QString arquivoNovo() {
    static int n = 0;
    return QDir(pastaDoFuzz("credenciais")).filePath(QStringLiteral("credentials-%1.ini").arg(++n));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t tamanho) {
    const QByteArray bytes = bytesDe(dados, tamanho);
    Config cfg;
    cfg.arquivo = QDir(pastaDoFuzz("credenciais")).filePath(QStringLiteral("reposicao.ini"));

    // As written by hand: read, or refused with a reason.
    cfg.credentialsFile = arquivoNovo();
    {
        QFile f(cfg.credentialsFile);
        CONFERE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    ::chmod(QFile::encodeName(cfg.credentialsFile).constData(), S_IRUSR | S_IWUSR);
    esquece();
    try {
        CONFERE(!senhaNuvem(cfg).isEmpty());
    } catch (const ErroCredenciais& e) {
        CONFERE(e.what()[0] != '\0');
    }
    QFile::remove(cfg.credentialsFile);

    // As the program stores it.
    const QString senha = QString::fromUtf8(bytes);
    if (senha.isEmpty())
        return 0;
    cfg.credentialsFile = arquivoNovo();
    const QString outra = QStringLiteral("a outra, \"intacta\"");
    CONFERE(grava(cfg, Conta::Nuvem, outra) == Destino::Arquivo);
    CONFERE(grava(cfg, Conta::Ftp, senha) == Destino::Arquivo);
    esquece();
    QString lida, erro;
    try {
        lida = senhaFtp(cfg);
    } catch (const ErroCredenciais& e) {
        erro = QString::fromUtf8(e.what());
    }
    CONFERE(lida == senha, "stored '%s', read back '%s' %s", senha.toUtf8().constData(), lida.toUtf8().constData(),
            erro.toUtf8().constData());
    CONFERE(senhaNuvem(cfg) == outra);
    QFile::remove(cfg.credentialsFile);
    return 0;
}
