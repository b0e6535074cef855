/*
 * Builds the chain report from what the cloud holds: mostraLojas loads the settings, connects,
 * queries the newest control records, the names and the states, and hands them to monta, which
 * joins them by CNPJ, marks stale stores and sorts. tabela and csv then render the same rows
 * through cabecalhos and celulas, whose column order must agree. The queries depend on one
 * another: names are asked for the CNPJs the control records gave, and states are read when
 * temEstado reports them. A failure ends as one UNKNOWN line and exit code 3.
 */
#include "Rede.h"

#include "Comandos.h"
#include "Credenciais.h"
#include "Historico.h"
#include "Monitor.h"
#include "Nuvem.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <cstdio>

namespace rp::rede {

// Both values are searched as text, so the parts that do not matter fall away: data "2024-05-03
// 00:00:00" with hora "1899-12-30 14:05:09" gives 2024-05-03 14:05:09. Without a date the result
// is invalid, which monta counts as stale; without a time it is midnight. The result is in local
// time, and fractions of a second are dropped.
QDateTime momentoDoControle(const Valor& data, const Valor& hora) {
    static const QRegularExpression kData(QStringLiteral("(\\d{4})-(\\d{2})-(\\d{2})"));
    static const QRegularExpression kHora(QStringLiteral("(\\d{1,2}):(\\d{2}):(\\d{2})"));
    const auto d = kData.match(QString::fromUtf8(data));
    const auto h = kHora.match(QString::fromUtf8(hora));
    if (!d.hasMatch())
        return {};
    const QDate dia(d.captured(1).toInt(), d.captured(2).toInt(), d.captured(3).toInt());
    const QTime t =
        h.hasMatch() ? QTime(h.captured(1).toInt(), h.captured(2).toInt(), h.captured(3).toInt()) : QTime(0, 0);
    return QDateTime(dia, t);
}

// The control records decide which stores appear: a state whose CNPJ has no control record yields
// no line. A store with states gets one line per state, all sharing its time and stale mark.
QList<LinhaDaRede> monta(const std::vector<UltimoControle>& controles, const std::vector<EstadoDaLoja>& estados,
                         const std::map<QString, QString>& nomes, const QDateTime& agora, int minutos) {
    // Holds pointers into estados, valid because that vector is neither copied nor changed while
    // the map lives.
    std::multimap<QString, const EstadoDaLoja*> porLoja;
    for (const EstadoDaLoja& e : estados)
        porLoja.emplace(e.cnpj, &e);
    QList<LinhaDaRede> linhas;
    for (const UltimoControle& c : controles) {
        LinhaDaRede l;
        l.cnpj = c.cnpj;
        l.ultimo = momentoDoControle(c.data, c.hora);
        // Stale means strictly older than the limit: with minutos = 60, an age of 3600 s is still
        // fine and 3601 s is not. A time ahead of agora gives a negative age and counts as fresh.
        // The product is taken in 64 bits so that a large limit cannot overflow int.
        l.atrasada = !l.ultimo.isValid() || l.ultimo.secsTo(agora) > qint64(minutos) * 60;
        if (const auto n = nomes.find(c.cnpj); n != nomes.end())
            l.nome = n->second;
        const auto [de, ate] = porLoja.equal_range(c.cnpj);
        // No state for this store: it still gets its line, with ambiente empty and estado unset,
        // which celulas shows as "-".
        if (de == ate) {
            linhas << l;
            continue;
        }
        for (auto i = de; i != ate; ++i) {
            LinhaDaRede comEstado = l;
            comEstado.ambiente = i->second->ambiente;
            comEstado.estado = *i->second;
            linhas << comEstado;
        }
    }
    std::stable_sort(linhas.begin(), linhas.end(), [](const LinhaDaRede& a, const LinhaDaRede& b) {
        if (a.atrasada != b.atrasada)
            return a.atrasada;
        // Among stale lines an invalid time goes first, as if infinitely old, then the oldest.
        // Equal times fall through to the name, and fresh lines skip this test, so their times do
        // not affect the order.
        if (a.atrasada && a.ultimo != b.ultimo)
            return !a.ultimo.isValid() || (b.ultimo.isValid() && a.ultimo < b.ultimo);
        return std::tie(a.nome, a.cnpj, a.ambiente) < std::tie(b.nome, b.cnpj, b.ambiente);
    });
    return linhas;
}

namespace {

QString nomeDoAmbiente(const QString& a) {
    if (a == QLatin1String("producao"))
        return QStringLiteral("produção");
    if (a == QLatin1String("homologacao"))
        return QStringLiteral("homologação");
    return a.isEmpty() ? QStringLiteral("-") : a;
}

// The outcome in the history's own words; a value this version does not know, as stored.
QString nomeDoResultado(const QString& valor) {
    for (const ResumoCiclo::Resultado r : kResultados)
        if (valor == QLatin1String(valorDoResultado(r)))
            return textoDoResultado(r);
    return valor;
}

// A record stamped ahead of this machine's clock would give a negative age; it is shown as zero.
QString atraso(const QDateTime& ultimo, const QDateTime& agora) {
    return ultimo.isValid() ? monitor::idade(std::max<qint64>(0, ultimo.secsTo(agora))) : QStringLiteral("nunca");
}

// The titles must keep the order and number of the cells in celulas: six, or twelve with the
// state. csv also relies on index 4 being the time of the last record.
QStringList cabecalhos(bool comEstado) {
    QStringList c{QStringLiteral("Situação"),        QStringLiteral("CNPJ"),
                  QStringLiteral("Ambiente"),        QStringLiteral("Nome"),
                  QStringLiteral("Último registro"), QStringLiteral("Há")};
    if (comEstado)
        c << QStringLiteral("Resultado") << QStringLiteral("Retidas") << QStringLiteral("Arquivo no servidor")
          << QStringLiteral("Bytes") << QStringLiteral("Hora no servidor") << QStringLiteral("Versão");
    return c;
}

// Keeps date and time to the second: "2024-05-03 14:05:09.123" becomes "2024-05-03 14:05:09".
QString momento(const Valor& v) {
    return QString::fromUtf8(v).left(19);
}

QStringList celulas(const LinhaDaRede& l, bool comEstado, const QDateTime& agora) {
    QStringList c{l.atrasada ? QStringLiteral("ATRASADA") : QStringLiteral("ok"),
                  l.cnpj,
                  nomeDoAmbiente(l.ambiente),
                  l.nome,
                  l.ultimo.isValid() ? l.ultimo.toString(kFormatoDataHora) : QStringLiteral("-"),
                  atraso(l.ultimo, agora)};
    // The report has the state columns as a whole or not at all. A store without a state therefore
    // gets "-" and five blanks, so that its row stays as wide as the header. A negative bytes is
    // left blank, while 0 is printed as a size.
    if (comEstado) {
        if (l.estado)
            c << nomeDoResultado(l.estado->resultado) << QString::number(l.estado->retidas) << l.estado->arquivo
              << (l.estado->bytes >= 0 ? QString::number(l.estado->bytes) : QString())
              << momento(l.estado->arquivoNoHost) << l.estado->versao;
        else
            c << QStringLiteral("-") << QString() << QString() << QString() << QString() << QString();
    }
    return c;
}

// Quotes a field holding a comma, a quote or a line feed, and doubles the inner quotes: a"b
// becomes "a""b".
QString campoCsv(const QString& v) {
    if (!v.contains(QLatin1Char(',')) && !v.contains(QLatin1Char('"')) && !v.contains(QLatin1Char('\n')))
        return v;
    return QLatin1Char('"') + QString(v).replace(QLatin1Char('"'), QStringLiteral("\"\"")) + QLatin1Char('"');
}

} // namespace

QString tabela(const QList<LinhaDaRede>& linhas, bool comEstado, const QDateTime& agora) {
    QList<QStringList> grade{cabecalhos(comEstado)};
    for (const LinhaDaRede& l : linhas)
        grade << celulas(l, comEstado, agora);
    // Sized from the header row, so a row with more cells than the header would index past the
    // end.
    QList<qsizetype> largura(grade.first().size(), 0);
    for (const QStringList& g : grade)
        for (qsizetype i = 0; i < g.size(); ++i)
            largura[i] = std::max(largura[i], g[i].size());
    QString saida;
    for (const QStringList& g : grade) {
        QString linha;
        for (qsizetype i = 0; i < g.size(); ++i)
            linha += g[i].leftJustified(largura[i]) + QStringLiteral("  ");
        // trimmed removes the padding after the last filled cell. The first cell is never empty,
        // so the left edge keeps its alignment.
        saida += linha.trimmed() + QLatin1Char('\n');
    }
    return saida;
}

QString csv(const QList<LinhaDaRede>& linhas, bool comEstado) {
    const QStringList c = cabecalhos(comEstado);
    QString saida;
    const auto linha = [&saida](const QStringList& campos) {
        QStringList v;
        for (const QString& f : campos)
            v << campoCsv(f);
        saida += v.join(QLatin1Char(',')) + QStringLiteral("\r\n");
    };
    linha(c);
    for (const LinhaDaRede& l : linhas) {
        QStringList campos = celulas(l, comEstado, QDateTime::currentDateTime());
        // Replaces the display format of the time, and its "-" for an invalid one, by ISO 8601 or
        // an empty field, which a program can parse.
        campos[4] = l.ultimo.isValid() ? l.ultimo.toString(Qt::ISODate) : QString();
        linha(campos);
    }
    return saida;
}

} // namespace rp::rede

namespace rp {

int mostraLojas(const QString& arquivoConfig, int minutos, bool emCsv) {
    // Failures go to standard output as one line, where a monitoring agent reads them; line breaks
    // in the message become " / ". The 3 returned is the UNKNOWN exit code.
    const auto falha = [](const QString& t) {
        std::printf("REPOSICAO UNKNOWN - %s\n",
                    QString(t).replace(QLatin1Char('\n'), QStringLiteral(" / ")).toUtf8().constData());
        return 3;
    };
    if (!QFileInfo::exists(arquivoConfig))
        return falha(QStringLiteral("o arquivo de configurações %1 não existe").arg(arquivoConfig));
    Config cfg;
    QString erro;
    if (!Config::load(arquivoConfig, cfg, &erro))
        return falha(erro);
    if (cfg.nuvem.server.isEmpty())
        return falha(semServidorDaNuvem(arquivoConfig));
    try {
        credenciais::carrega(cfg);
        ConexaoNuvem c;
        const QString senha = credenciais::senhaNuvem(cfg);
        // The callback captures its own copy of the password, so it does not depend on the local
        // variable still being there when it is called.
        c.defineParametros(cfg.nuvem, [senha] { return senha; });
        c.conecta();
        RedeNuvem rede(c);
        QElapsedTimer relogio;
        relogio.start();
        const auto controles = rede.ultimosControles();
        // Taken right after the control query, so the reported consulta time leaves out connecting
        // and the later queries.
        const qint64 msControle = relogio.elapsed();
        QStringList cnpjs;
        for (const UltimoControle& u : controles)
            cnpjs << u.cnpj;
        const auto nomes = rede.nomes(cnpjs);
        // Without the state data the report still works: estados stays empty and the state columns
        // are left out.
        const bool comEstado = rede.temEstado();
        const std::vector<EstadoDaLoja> estados = comEstado ? rede.estados() : std::vector<EstadoDaLoja>{};
        const bool indice = rede.temIndiceDoControle();
        const QDateTime agora = QDateTime::currentDateTime();
        const QList<rede::LinhaDaRede> linhas = rede::monta(controles, estados, nomes, agora, minutos);
        // A store has one line per environment, and is one store of the chain.
        QSet<QString> lojasAtrasadas;
        for (const rede::LinhaDaRede& l : linhas)
            if (l.atrasada)
                lojasAtrasadas.insert(l.cnpj);
        const auto atrasadas = lojasAtrasadas.size();
        if (!indice)
            std::fprintf(stderr,
                         "reposicao: loja_ctrlatualizacao não tem o índice (cnpj, data, hora): esta consulta lê a "
                         "tabela inteira; crie-o com\n  %s\n",
                         kIndiceDoControle);
        // Each arg fills the lowest marker left, at all its places, so the counts in the text and
        // after the "|" cannot differ. With 2 of 40 stores stale it reads "CRITICAL - 2 de 40
        // lojas" and "lojas=40;;;0 atrasadas=2;;0;0".
        const QString resumo =
            controles.empty()
                ? QStringLiteral("REPOSICAO UNKNOWN - loja_ctrlatualizacao não tem nenhum registro de controle")
                : QStringLiteral("REPOSICAO %1 - %2 de %3 lojas sem registro de controle há mais de %4 min | "
                                 "lojas=%3;;;0 atrasadas=%2;;0;0 consulta=%5ms;;;0")
                      .arg(atrasadas ? QStringLiteral("CRITICAL") : QStringLiteral("OK"))
                      .arg(atrasadas)
                      .arg(controles.size())
                      .arg(minutos)
                      .arg(msControle);
        // With CSV the summary goes to standard error, so that standard output holds nothing but
        // the data.
        if (emCsv) {
            std::fputs(rede::csv(linhas, comEstado).toUtf8().constData(), stdout);
            std::fprintf(stderr, "%s\n", resumo.toUtf8().constData());
        } else {
            std::fputs(rede::tabela(linhas, comEstado, agora).toUtf8().constData(), stdout);
            std::printf("\n%s\n", resumo.toUtf8().constData());
        }
        // No control record at all is UNKNOWN rather than OK: zero stale stores out of zero proves
        // nothing.
        if (controles.empty())
            return 3;
        return atrasadas ? 2 : 0;
    } catch (const std::exception& e) {
        return falha(QString::fromUtf8(e.what()));
    }
}

} // namespace rp
