// --restore fed whole archives (the outer archive; DADOS.zip and XML.zip inside it; entry
// names, sizes, links): whatever the archive holds, nothing is written outside the folder,
// nothing there is a link or a folder but XML, the passing file is gone, a file that could not
// be read as an archive leaves no folder, and the outcome printed is the one returned, with the
// counts of the files it left.
#include "Fuzz.h"
#include "Restauracao.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t tamanho) {
    const QString raiz = pastaDoFuzz("restauracao");
    const QString arquivo = QDir(raiz).filePath(QStringLiteral("BACKUP_CaixaNorte_16122026_Loja.zip"));
    const QString caixa = QDir(raiz).filePath(QStringLiteral("caixa"));
    const QString pasta = QDir(caixa).filePath(QStringLiteral("loja"));
    QDir(caixa).removeRecursively();
    CONFERE(QDir().mkpath(caixa));
    {
        QFile f(arquivo);
        CONFERE(f.open(QIODevice::WriteOnly));
        f.write(reinterpret_cast<const char*>(dados), qint64(tamanho));
    }

    QString saida, erros;
    QTextStream s(&saida), e(&erros);
    const int rc = rp::backup::Restaura(arquivo, pasta, s, e);
    s.flush();
    e.flush();

    CONFERE(rc == 0 || rc == 1, "exit %d", rc);
    const QStringList aoLado =
        QDir(caixa).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    CONFERE(aoLado == QStringList{QStringLiteral("loja")} || (aoLado.isEmpty() && rc == 1),
            "written beside the folder: %s", erros.toUtf8().constData());
    CONFERE(QDir(raiz).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).size() == 2);
    CONFERE(!QFileInfo::exists(QDir(pasta).filePath(QStringLiteral(".restaurando.zip"))));
    QDirIterator it(pasta, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo fi(it.next());
        CONFERE(!fi.isSymLink(), "%s is a link", qPrintable(fi.filePath()));
        const QString dentro = QDir(pasta).relativeFilePath(fi.filePath());
        if (fi.isDir())
            CONFERE(dentro == QLatin1String("XML"), "folder %s", qPrintable(dentro));
        else
            CONFERE(fi.isFile() && (!dentro.contains(QLatin1Char('/')) || dentro.startsWith(QLatin1String("XML/"))) &&
                        dentro.count(QLatin1Char('/')) <= 1,
                    "%s", qPrintable(dentro));
    }
    // The counts printed are the files on the disk, one of them in the singular.
    static const QRegularExpression contagem(QStringLiteral(": (\\d+) (arquivos?) de tabela\n"));
    if (const auto m = contagem.match(saida); m.hasMatch())
        CONFERE(m.captured(1).toInt() == QDir(pasta).entryList(QDir::Files | QDir::Hidden | QDir::System).size() &&
                    (m.captured(1) == QLatin1String("1")) == (m.captured(2) == QLatin1String("arquivo")),
                "%s", saida.toUtf8().constData());
    static const QRegularExpression xmls(QStringLiteral("\nXML: (\\d+) (arquivos?)\n"));
    if (const auto m = xmls.match(saida); m.hasMatch())
        CONFERE(m.captured(1).toInt() == QDir(QDir(pasta).filePath(QStringLiteral("XML")))
                                             .entryList(QDir::Files | QDir::Hidden | QDir::System)
                                             .size() &&
                    (m.captured(1) == QLatin1String("1")) == (m.captured(2) == QLatin1String("arquivo")),
                "%s", saida.toUtf8().constData());
    const bool sao = saida.contains(QStringLiteral("Todos os arquivos de tabela estão íntegros."));
    CONFERE(sao == (rc == 0), "exit %d, but printed: %s", rc, saida.toUtf8().constData());
    CONFERE(rc == 0 || saida.contains(QStringLiteral("falharam")) || !erros.isEmpty());
    return 0;
}
