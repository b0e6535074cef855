// reposicao --lojas: the office's report of its chain, from the cloud alone (no shop). One line
// per store and environment, the stale ones first, and the monitoring exit code for the chain.
#pragma once

#include "RedeNuvem.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace rp::rede {

struct LinhaDaRede {
    QString cnpj, ambiente, nome;
    QDateTime ultimo; // the newest control record; invalid when the store has no dated one
    bool atrasada = false;
    std::optional<EstadoDaLoja> estado;
};

// The control record's date (from `data`) and time of day (from `hora`), whatever the
// columns' types: timestamps with a zero part, a date and a time, or their text.
QDateTime momentoDoControle(const Valor& data, const Valor& hora);

// The lines, stale first (oldest first), then by name and CNPJ.
QList<LinhaDaRede> monta(const std::vector<UltimoControle>& controles, const std::vector<EstadoDaLoja>& estados,
                         const std::map<QString, QString>& nomes, const QDateTime& agora, int minutos);
QString tabela(const QList<LinhaDaRede>& linhas, bool comEstado, const QDateTime& agora);
QString csv(const QList<LinhaDaRede>& linhas, bool comEstado);

} // namespace rp::rede

namespace rp {

// 0 when no store is stale, 2 when one is, 3 when the cloud cannot be read.
int mostraLojas(const QString& arquivoConfig, int minutos, bool emCsv);

} // namespace rp
