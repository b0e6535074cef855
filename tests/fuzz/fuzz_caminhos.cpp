// The path rules. The register's folder (caminhobkp), once accepted, is a folder below the FTP
// host's root, never the root itself nor above it. A path of the settings file (Paths/Root and
// the others) is absolute and clean, and a relative one without ".." stays in the settings
// file's folder. The legal name makes one file name of the day's archive, whatever it holds.
#include "Definicoes.h"
#include "Envio.h"
#include "Fuzz.h"
#include "NomeDoBackup.h"

#include <QFileInfo>
#include <QRegularExpression>

namespace {

void pastaRemota(const QString& caminhobkp) {
    if (!rp::backup::MotivoCaminhoRecusado(caminhobkp).isEmpty())
        return;
    const QString pasta = rp::backup::PastaRemota(caminhobkp);
    CONFERE(!pasta.startsWith(QLatin1Char('/')));
    // Walked as a host would walk it, taking either slash as a separator.
    static const QRegularExpression separador(QStringLiteral("[/\\\\]"));
    int fundura = 0;
    for (const QString& s : pasta.split(separador)) {
        for (QChar c : s)
            CONFERE(c.category() != QChar::Other_Control);
        if (s.isEmpty() || s == QLatin1String("."))
            continue;
        fundura += s == QLatin1String("..") ? -1 : 1;
        CONFERE(fundura >= 0, "'%s' leaves the host's root", caminhobkp.toUtf8().constData());
    }
    CONFERE(fundura > 0, "'%s' accepted, but it is the host's root", caminhobkp.toUtf8().constData());
}

void caminhoDaConfiguracao(const QString& escrito) {
    const QString base = QStringLiteral("/home/loja/.config/reposicao");
    for (const char* chave : {"Paths/Root", "Paths/Credentials", "FTP/PinnedPublicKey"}) {
        const rp::config::Definicao& d = rp::config::definicao(QLatin1String(chave));
        const QString c = d.caminhoDe(escrito, QDir(base));
        if (d.tipo == rp::config::Tipo::ChaveOuCaminho && escrito.startsWith(QLatin1String("sha256//"))) {
            CONFERE(c == escrito);
            continue;
        }
        if (c.isEmpty()) {
            CONFERE(escrito.isEmpty() && !d.padraoDaMaquina);
            continue;
        }
        CONFERE(QDir::isAbsolutePath(c) && QDir::cleanPath(c) == c, "%s: '%s'", chave, c.toUtf8().constData());
        const bool sobe = escrito.split(QLatin1Char('/')).contains(QLatin1String(".."));
        if (QDir::isRelativePath(escrito) && !sobe)
            CONFERE(c == base || c.startsWith(base + QLatin1Char('/')), "%s: '%s' left the folder as '%s'", chave,
                    escrito.toUtf8().constData(), c.toUtf8().constData());
    }
}

void nomeDoArquivo(const QString& razaoSocial, const QByteArray& bytes) {
    rp::RegistroDaLoja loja;
    loja.RazaoSocial = razaoSocial;
    loja.DiretorioFTP = bytes.size() % 2 ? QStringLiteral("/Loja") : QStringLiteral("/Teste");
    const QDate hoje = QDate(2000, 1, 1).addDays(bytes.size() > 1 ? quint8(bytes[1]) * 40 : 0);
    const QString nome = rp::backup::nomeDoArquivoFinal(loja, hoje);
    CONFERE(nome.startsWith(QLatin1String("BACKUP_CaixaNorte_")) && nome.endsWith(QLatin1String(".zip")));
    CONFERE(!nome.contains(QLatin1Char('/')) && !nome.contains(QLatin1Char('\\')) && !nome.contains(QLatin1Char(' ')),
            "'%s'", nome.toUtf8().constData());
    for (QChar c : nome)
        CONFERE(c.category() != QChar::Other_Control, "'%s'", nome.toUtf8().constData());
    CONFERE(QFileInfo(QDir(QStringLiteral("/pasta")).filePath(nome)).fileName() == nome);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t tamanho) {
    const QByteArray bytes = bytesDe(dados, tamanho);
    const QString texto = QString::fromUtf8(bytes);
    pastaRemota(texto);
    caminhoDaConfiguracao(texto);
    nomeDoArquivo(texto, bytes);
    return 0;
}
