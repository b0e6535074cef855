/*
 * Installs Qt's own texts for the application, taking the system locale's file when that is
 * Portuguese and loads, and the Brazilian one in the remaining cases.
 */
#include "Traducao.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace rp {

bool traduzQt(QTranslator& traducao) {
    const QString pasta = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    const QLocale local = QLocale::system();
    const bool portugues = local.language() == QLocale::Portuguese;
    if (!(portugues && traducao.load(local, QStringLiteral("qtbase"), QStringLiteral("_"), pasta)) &&
        !traducao.load(QStringLiteral("qtbase_pt_BR"), pasta))
        return false;
    return QCoreApplication::installTranslator(&traducao);
}

} // namespace rp
