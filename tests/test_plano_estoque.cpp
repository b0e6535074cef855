// The full stock upload's statements, planned by the server at a shop's real size: their work must
// grow with the store's products, not with their square nor with the other stores', whatever the
// office's table's statistics say. The plans come from the server's own log.
#include "Dados.h"
#include "Fase.h"
#include "ProgressoGravado.h"
#include "Sincronizacao.h"
#include "Suporte.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace rp;
using rp::teste::LojaTeste;
using rp::teste::nuvem;
using rp::teste::NuvemTeste;

namespace {

constexpr int kProdutos = 20000;

// The plans the server logged from `desde` on, of the statements whose text holds `trecho`.
QList<QJsonObject> planosNoLog(const QString& log, qint64 desde, const QString& trecho) {
    QFile f(log);
    if (!f.open(QIODevice::ReadOnly) || !f.seek(desde))
        return {};
    const QByteArray texto = f.readAll();
    QList<QJsonObject> out;
    for (qsizetype de = texto.indexOf("plan:"); de >= 0; de = texto.indexOf("plan:", de + 1)) {
        // One JSON object, its lines indented by the log: read to its closing brace.
        const qsizetype inicio = texto.indexOf('{', de);
        if (inicio < 0)
            break;
        qsizetype fim = inicio;
        bool emTexto = false;
        for (int nivel = 0; fim < texto.size(); ++fim) {
            const char ch = texto[fim];
            if (emTexto) {
                if (ch == '\\')
                    ++fim;
                else if (ch == '"')
                    emTexto = false;
            } else if (ch == '"') {
                emTexto = true;
            } else if (ch == '{') {
                ++nivel;
            } else if (ch == '}' && --nivel == 0) {
                break;
            }
        }
        const QJsonObject plano = QJsonDocument::fromJson(texto.mid(inicio, fim + 1 - inicio)).object();
        if (plano.value(QStringLiteral("Query Text")).toString().contains(trecho))
            out << plano;
        de = fim;
    }
    return out;
}

// The most rows any node of the plans went through, and the most of a node on the loaded lines.
std::pair<qint64, qint64> maisLinhas(const QJsonObject& no) {
    const double porVolta = no.value(QStringLiteral("Actual Rows")).toDouble() +
                            no.value(QStringLiteral("Rows Removed by Filter")).toDouble() +
                            no.value(QStringLiteral("Rows Removed by Join Filter")).toDouble() +
                            no.value(QStringLiteral("Rows Removed by Index Recheck")).toDouble();
    const qint64 aqui = qint64(porVolta * no.value(QStringLiteral("Actual Loops")).toDouble());
    std::pair<qint64, qint64> mais{
        aqui, no.value(QStringLiteral("Relation Name")).toString() == QLatin1String("reposicao_carga") ? aqui : 0};
    for (const QJsonValue& filho : no.value(QStringLiteral("Plans")).toArray()) {
        const auto f = maisLinhas(filho.toObject());
        mais = {std::max(mais.first, f.first), std::max(mais.second, f.second)};
    }
    return mais;
}

// What the office's table's statistics say when the program's next start meets it.
enum class Estatisticas { Atuais, DeQuandoVazia, Nenhuma };

TEST(PlanoDoEstoque, CadaComandoCresceComOsProdutosDaLojaQuaisquerQueSejamAsEstatisticas) {
    // Every plan of the program's connection goes to the server's log, with the rows each node
    // went through.
    qputenv("PGOPTIONS", "-c session_preload_libraries=auto_explain -c auto_explain.log_min_duration=0 "
                         "-c auto_explain.log_analyze=on -c auto_explain.log_timing=off "
                         "-c auto_explain.log_format=json");
    const QString log =
        QFileInfo(nuvem().valor(QStringLiteral("SELECT setting FROM pg_settings WHERE name = 'data_directory'")))
            .dir()
            .filePath(QStringLiteral("server.log"));
    // The statistics stay as each case leaves them: no autovacuum between its steps.
    const QString tabelas = QStringLiteral("SELECT c.oid FROM pg_class c WHERE c.relname LIKE 'loja_cadprodutos%' AND "
                                           "c.relname NOT LIKE '%tabtamanho%' AND c.relkind IN ('r', 'p')");
    nuvem().executa(QStringLiteral("DO $$DECLARE t regclass; BEGIN FOR t IN ") + tabelas +
                    QStringLiteral(" AND c.relkind = 'r' LOOP EXECUTE format('ALTER TABLE %s SET "
                                   "(autovacuum_enabled = off)', t); END LOOP; END$$"));
    const QString cnpj = QStringLiteral("11111111111111");
    const struct {
        const char* caso;
        const char* nuvem; // what the cloud has against the shop's products, after a copy of them
        Estatisticas estatisticas;
        int baldes; // buckets the difference falls in, at most
    } casos[] = {
        {"one product differs, statistics up to date",
         "UPDATE loja_cadprodutos SET qtdeatual = 99 WHERE cnpj = '11111111111111' AND codproduto::integer = 7",
         Estatisticas::Atuais, 1},
        {"one product differs, statistics of the table when it was empty",
         "UPDATE loja_cadprodutos SET qtdeatual = 99 WHERE cnpj = '11111111111111' AND codproduto::integer = 7",
         Estatisticas::DeQuandoVazia, 1},
        {"one product differs, statistics never gathered",
         "UPDATE loja_cadprodutos SET qtdeatual = 99 WHERE cnpj = '11111111111111' AND codproduto::integer = 7",
         Estatisticas::Nenhuma, 1},
        {"a row without a product, one product differs, statistics of the table when it was empty",
         "UPDATE loja_cadprodutos SET qtdeatual = 99 WHERE cnpj = '11111111111111' AND codproduto::integer = 7; "
         "INSERT INTO loja_cadprodutos (cnpj, codgrupo, codproduto, descricao) VALUES ('11111111111111', 1, "
         "999999, 'sumiu')",
         Estatisticas::DeQuandoVazia, 2},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        nuvem().limpa();
        if (c.estatisticas == Estatisticas::DeQuandoVazia)
            nuvem().executa(QStringLiteral("ANALYZE loja_cadprodutos"));
        LojaTeste loja(cnpj);
        loja.executa(QStringLiteral("CadProdutos"),
                     QStringLiteral("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < %1) "
                                    "INSERT INTO CadProdutos (CodGrupo, CodProduto, Descricao, Unidade, QtdeAtual, "
                                    "PrecoVarejo, PermiteDesc, AtualizarNuvem) SELECT 1 + i % 20, i, 'Produto ' || i, "
                                    "'UN', i % 60, 9.9, 1, 0 FROM s")
                         .arg(kProdutos));
        // The shop's products as the cloud holds them after a first upload, and another store's
        // beside them, as in a table shared by a chain.
        auto md = std::make_unique<Dados>(loja.config());
        teste::ProgressoGravado ui;
        bool enviado = false;
        teste::RelogioTeste relogio;
        sync::Contexto ctx = teste::contextoDeFase(*md, ui, enviado, relogio.relogio());
        auto fase2 = [&] {
            md->AbreLojas();
            sync::Fase2Estoque(ctx);
        };
        ASSERT_NO_THROW(fase2());
        nuvem().executa(
            QStringLiteral("INSERT INTO loja_cadprodutos (cnpj, codgrupo, codproduto, descricao, qtdeatual) "
                           "SELECT '22222222222222', codgrupo, codproduto, descricao, qtdeatual FROM "
                           "loja_cadprodutos; ") +
            QLatin1String(c.nuvem));
        if (c.estatisticas == Estatisticas::Atuais)
            nuvem().executa(QStringLiteral("ANALYZE loja_cadprodutos"));
        if (c.estatisticas == Estatisticas::Nenhuma)
            nuvem().executa(QStringLiteral("DELETE FROM pg_statistic WHERE starelid IN (%1); UPDATE pg_class SET "
                                           "reltuples = -1, relpages = 0 WHERE oid IN (%1)")
                                .arg(tabelas));
        const qint64 desde = QFileInfo(log).size();
        enviado = false;
        md->nuvem.desconecta(); // the next start
        ASSERT_NO_THROW(fase2());

        EXPECT_EQ(nuvem().linhas(QStringLiteral("SELECT codproduto, qtdeatual FROM loja_cadprodutos WHERE cnpj = "
                                                "'%1' AND (codproduto::integer = 7 OR codproduto::integer > %2)")
                                     .arg(cnpj)
                                     .arg(kProdutos)),
                  QStringList{QStringLiteral("7|7.000")});
        EXPECT_EQ(nuvem().conta(QStringLiteral("SELECT count(*) FROM loja_cadprodutos")), 2 * kProdutos);
        // Every statement of the upload that reads the store's rows: the digest, the removal of
        // repeated keys, the merge.
        QList<QJsonObject> planos;
        for (const char* trecho : {"md5(convert_to", "HAVING count(*) > 1", "alteradas AS (UPDATE"})
            planos += planosNoLog(log, desde, QLatin1String(trecho));
        ASSERT_GE(planos.size(), 3) << "no plans of the upload in " << log.toStdString();
        for (const QJsonObject& p : planos) {
            const QJsonObject plano = p.value(QStringLiteral("Plan")).toObject();
            const auto [mais, daCarga] = maisLinhas(plano);
            // A nested loop over the store's rows would take some node through products x
            // lines rows; a scan of the whole table, through the other store's rows too.
            EXPECT_LE(mais, kProdutos + kProdutos / 4) << QJsonDocument(p).toJson().toStdString();
            // Only the lines of the buckets that differ are loaded.
            EXPECT_LE(daCarga, c.baldes * 3 * kProdutos / 256) << QJsonDocument(p).toJson().toStdString();
        }
    }
    qunsetenv("PGOPTIONS");
}

} // namespace
