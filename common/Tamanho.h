// A size in bytes as every text of the program shows it: one format, Brazilian Portuguese,
// one decimal, units of 1024 ("4,2 KB", "1,2 MB").
#pragma once

#include <QLocale>
#include <QString>

namespace rp {

inline QString tamanhoLegivel(qint64 bytes) {
    return QLocale(QLocale::Portuguese, QLocale::Brazil)
        .formattedDataSize(bytes, 1, QLocale::DataSizeTraditionalFormat);
}

} // namespace rp
