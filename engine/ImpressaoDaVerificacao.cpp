/*
 * Turns the results of the installation check into the text the user reads and the exit code the
 * process gives. Tabela goes over the lines twice, first to measure and count, then to print, and
 * takes the word for each state from NomeDoEstado. CodigoDeSaida looks at the states alone, so
 * hiding the ok lines in the table does not alter it.
 */
#include "ImpressaoDaVerificacao.h"

#include <algorithm>

namespace rp::verificacao {

QString NomeDoEstado(Estado e) {
    switch (e) {
    case Estado::Ok:
        return QStringLiteral("ok");
    case Estado::Aviso:
        return QStringLiteral("aviso");
    case Estado::Erro:
        break;
    }
    return QStringLiteral("erro");
}

QString Tabela(const Linhas& linhas, bool soProblemas) {
    int largura = 0;
    int contagem[3] = {0, 0, 0};
    for (const Linha& l : linhas) {
        largura = std::max(largura, int(l.grupo.size()));
        // The state is the index, so the order of Estado (Ok, Aviso, Erro) fixes what contagem[0],
        // [1] and [2] mean here and in the summary.
        ++contagem[int(l.estado)];
    }
    if (soProblemas && contagem[1] + contagem[2] == 0)
        return {};
    QString out;
    // Lines up the extra lines under the text column: with a longest group of 6 letters, 7 + 6 + 2
    // gives 15 spaces.
    const QString recuo(7 + largura + 2, QLatin1Char(' '));
    for (const Linha& l : linhas) {
        if (soProblemas && l.estado == Estado::Ok)
            continue;
        out +=
            NomeDoEstado(l.estado).leftJustified(7) + l.grupo.leftJustified(largura + 2) + l.texto + QLatin1Char('\n');
        if (!l.acao.isEmpty())
            out += recuo + QStringLiteral("o que fazer: ") + l.acao + QLatin1Char('\n');
        if (!l.detalhes.isEmpty())
            out += recuo + QStringLiteral("detalhes: ") +
                   QString(l.detalhes).replace(QLatin1Char('\n'), QLatin1Char(' ')) + QLatin1Char('\n');
    }
    // The counts cover every line, including the ok ones that soProblemas left out.
    out += QStringLiteral("\n%1 ok, %2 %3, %4 %5: %6\n")
               .arg(contagem[0])
               .arg(contagem[1])
               .arg(contagem[1] == 1 ? QStringLiteral("aviso") : QStringLiteral("avisos"))
               .arg(contagem[2])
               .arg(contagem[2] == 1 ? QStringLiteral("erro") : QStringLiteral("erros"))
               .arg(contagem[2] ? QStringLiteral("um ciclo falharia assim.")
                                : QStringLiteral("a instalação está pronta para o ciclo."));
    return out;
}

int CodigoDeSaida(const Linhas& linhas) {
    for (const Linha& l : linhas)
        if (l.estado == Estado::Erro)
            return 1;
    return 0;
}

} // namespace rp::verificacao
