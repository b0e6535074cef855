// --check's lines about what the office watches: the control table's index that --lojas needs,
// the opt-in status table, and the metrics file's folder.
#include "Monitor.h"
#include "Nuvem.h"
#include "RedeNuvem.h"
#include "Verificacao.h"

#include <QFileInfo>

namespace rp::verificacao {

namespace {

// One shared group name, so every line built here lands under the same heading.
const QString kMonitor = QStringLiteral("Monitoramento");

// Builds a line of this group. `acao` and `detalhes` stay empty unless given, as in the Ok lines,
// which ask nothing of the reader.
Linha linha(Estado e, const QString& texto, const QString& acao = {}, const QString& detalhes = {}) {
    return Linha{e, kMonitor, texto, acao, detalhes};
}

} // namespace

// Goes from what needs no connection to what does: the metrics folder and the ping address are
// told first, so they still appear when the cloud cannot be reached. The worst state given here is
// Aviso, and settings left empty add no line.
Linhas Verificacao::Monitoramento() {
    Linhas out;
    if (const QString m = cfg_.monitor.metricsFile; !m.isEmpty()) {
        // Looks at the folder, not the file, which may not exist before a first cycle has written
        // it: for /a/b/x.prom the folder checked is /a/b.
        const QFileInfo pasta(QFileInfo(m).absolutePath());
        if (pasta.isDir() && pasta.isWritable())
            out.push_back(linha(Estado::Ok, QStringLiteral("O arquivo de métricas %1 pode ser gravado.").arg(m)));
        else
            out.push_back(linha(Estado::Aviso,
                                QStringLiteral("A pasta do arquivo de métricas %1 não existe ou não "
                                               "aceita gravação.")
                                    .arg(m),
                                QStringLiteral("Crie a pasta (a do coletor textfile do node_exporter) ou corrija "
                                               "Monitor/MetricsFile.")));
    }
    // No ping is sent here; the line only tells where pings would go, with the address masked
    // because this text is shown.
    if (!cfg_.monitor.pingUrl.isEmpty())
        out.push_back(linha(Estado::Ok, QStringLiteral("Avisos de início e fim de ciclo vão para %1.")
                                            .arg(monitor::urlMascarada(cfg_.monitor.pingUrl))));
    QString falha;
    ConexaoNuvem* c = conexao(&falha);
    if (!c)
        return out; // the cloud's own lines already say why
    // A query that throws ends the checks, but lines already in `out` stay: if the index is found
    // and the status table's query then fails, the reader gets the Ok line and the warning below.
    try {
        RedeNuvem rede(*c);
        // A missing index is a warning only where aliasPath is empty. With a shop's folder set,
        // the same fact is an Ok line that still carries the statement to create it.
        if (rede.temIndiceDoControle())
            out.push_back(linha(Estado::Ok, QStringLiteral("loja_ctrlatualizacao tem o índice (cnpj, data, hora) de "
                                                           "que reposicao --lojas precisa.")));
        else if (cfg_.aliasPath.isEmpty()) // the office's settings: its report is what needs it
            out.push_back(linha(Estado::Aviso,
                                QStringLiteral("loja_ctrlatualizacao não tem o índice (cnpj, data, hora): reposicao "
                                               "--lojas lê a tabela inteira."),
                                QStringLiteral("No banco da nuvem: ") + QString::fromLatin1(kIndiceDoControle)));
        else // a shop's cycle never reads the control table
            out.push_back(linha(Estado::Ok, QStringLiteral("loja_ctrlatualizacao não tem o índice (cnpj, data, hora) "
                                                           "de que reposicao --lojas, no escritório, precisa: %1")
                                                .arg(QString::fromLatin1(kIndiceDoControle))));
        // The refused write has to be tested before the plain existence below, which would
        // otherwise report Ok for it. The short circuit also asks about the write permission only
        // when the table exists and these are a shop's settings.
        if (rede.temEstado() && !cfg_.aliasPath.isEmpty() && !rede.podeGravarEstado())
            // The cycle only logs its refused write: the office would read an old row as today's.
            out.push_back(linha(Estado::Aviso,
                                QStringLiteral("A tabela reposicao_estado existe, mas o usuário %1 não pode gravar "
                                               "nela: nenhum ciclo atualiza o resultado desta loja ali.")
                                    .arg(cfg_.nuvem.userName),
                                QStringLiteral("No banco da nuvem: GRANT SELECT, INSERT, UPDATE ON reposicao_estado "
                                               "TO %1;")
                                    .arg(cfg_.nuvem.userName)));
        else if (rede.temEstado())
            out.push_back(linha(Estado::Ok, QStringLiteral("A tabela reposicao_estado existe: cada ciclo grava nela "
                                                           "o resultado desta loja.")));
        else
            out.push_back(linha(Estado::Ok, QStringLiteral("A tabela opcional reposicao_estado não existe: nada é "
                                                           "gravado nela (o escritório a cria com "
                                                           "schema/reposicao-estado.sql).")));
    } catch (const std::exception& e) {
        out.push_back(linha(Estado::Aviso, QStringLiteral("O catálogo da nuvem não respondeu sobre o monitoramento."),
                            QStringLiteral("Confira a conexão com a nuvem."), QString::fromUtf8(e.what())));
    }
    return out;
}

} // namespace rp::verificacao
