// The settings file as the loader reads it, every kind of the settings table: a file the
// loader accepts yields only values its rules allow (numbers in range, choices of the list,
// paths absolute and clean); a refused one says why; and the settings read, written back as
// QSettings writes them and read again, are the same.
#include "Config.h"
#include "Definicoes.h"
#include "Fuzz.h"

#include <QFile>
#include <QSettings>

#include <algorithm>
#include <memory>

using namespace rp;
using namespace rp::config;

namespace {

// A new name each time: QSettings keeps what it read of a file by its name.
QString arquivoNovo() {
    static int n = 0;
    return QDir(pastaDoFuzz("configuracao")).filePath(QStringLiteral("reposicao-%1.ini").arg(++n));
}

void confereValores(const Config& lida) {
    Config c = lida; // the accessors hand out references
    Config padrao;
    for (const Definicao& d : definicoes()) {
        const QString chave = d.chaveEm(c);
        switch (d.tipo) {
        case Tipo::Inteiro: {
            const int v = d.inteiro(c);
            CONFERE(v == d.inteiro(padrao) || (v >= d.minimo && v <= d.maximo), "%s = %d", chave.toUtf8().constData(),
                    v);
            break;
        }
        case Tipo::Escolha: {
            const QString v = d.valorEm(c);
            if (d.minusculas)
                CONFERE(v == v.toLower(), "%s = '%s'", chave.toUtf8().constData(), v.toUtf8().constData());
            if (d.confere)
                CONFERE(std::any_of(d.escolhas.begin(), d.escolhas.end(),
                                    [&](const Escolha& e) { return e.valor.compare(v, Qt::CaseInsensitive) == 0; }),
                        "%s = '%s'", chave.toUtf8().constData(), v.toUtf8().constData());
            break;
        }
        case Tipo::Caminho:
        case Tipo::ChaveOuCaminho: {
            const QString v = d.valorEm(c);
            if (v.isEmpty() || (d.tipo == Tipo::ChaveOuCaminho && v.startsWith(QLatin1String("sha256//"))))
                break;
            CONFERE(QDir::isAbsolutePath(v) && QDir::cleanPath(v) == v, "%s = '%s'", chave.toUtf8().constData(),
                    v.toUtf8().constData());
            break;
        }
        case Tipo::Texto:
            CONFERE(d.valorEm(c) == d.valorEm(c).trimmed());
            break;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t tamanho) {
    const QString arquivo = arquivoNovo();
    {
        QFile f(arquivo);
        CONFERE(f.open(QIODevice::WriteOnly));
        f.write(reinterpret_cast<const char*>(dados), qint64(tamanho));
    }
    Config lida;
    QString erro;
    const bool ok = Config::load(arquivo, lida, &erro);
    QFile::remove(arquivo);
    if (!ok) {
        CONFERE(!erro.isEmpty());
        return 0;
    }
    confereValores(lida);

    // Written back key by key through QSettings, blank values too, and read again.
    const QString outro = arquivoNovo();
    {
        QSettings s(outro, QSettings::IniFormat);
        for (const Definicao& d : definicoes())
            if (d.tipo != Tipo::Inteiro || d.inteiro(lida) >= d.minimo) // below: the library's own default
                s.setValue(d.chaveEm(lida), d.valorEm(lida));
        s.sync();
        CONFERE(s.status() == QSettings::NoError);
    }
    Config relida;
    const bool ok2 = Config::load(outro, relida, &erro);
    QFile::remove(outro);
    CONFERE(ok2, "written back, refused: %s", erro.toUtf8().constData());
    for (const Definicao& d : definicoes())
        CONFERE(d.valorEm(relida) == d.valorEm(lida), "%s: '%s' read back as '%s'",
                d.chaveEm(lida).toUtf8().constData(), d.valorEm(lida).toUtf8().constData(),
                d.valorEm(relida).toUtf8().constData());
    return 0;
}
