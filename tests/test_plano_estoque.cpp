// The full stock upload's merge, planned by the server at a shop's real size: its work must grow
// with the products, not with their square. The plans come from the server's own log.
#include "MDFD.h"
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
using rp::teste::NuvemTeste;

namespace {

constexpr int kProdutos = 20000;

NuvemTeste& nuvem() {
    return NuvemTeste::instancia();
}

// Rows each node of a plan went through, over all its loops, and the most of any node.
qint64 maisLinhasDeUmNo(const QJsonObject& no) {
    const double porVolta = no.value(QStringLiteral("Actual Rows")).toDouble() +
                            no.value(QStringLiteral("Rows Removed by Filter")).toDouble() +
                            no.value(QStringLiteral("Rows Removed by Join Filter")).toDouble();
    qint64 mais = qint64(porVolta * no.value(QStringLiteral("Actual Loops")).toDouble());
    for (const QJsonValue& filho : no.value(QStringLiteral("Plans")).toArray())
        mais = std::max(mais, maisLinhasDeUmNo(filho.toObject()));
    return mais;
}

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

TEST(PlanoDoEstoque, MesclagemCresceComOsProdutosNaoComOQuadrado) {
    // Every plan of the program's connection goes to the server's log, with the rows each node
    // went through.
    qputenv("PGOPTIONS", "-c session_preload_libraries=auto_explain -c auto_explain.log_min_duration=0 "
                         "-c auto_explain.log_analyze=on -c auto_explain.log_timing=off "
                         "-c auto_explain.log_format=json");
    const QString log =
        QFileInfo(nuvem().valor(QStringLiteral("SELECT setting FROM pg_settings WHERE name = 'data_directory'")))
            .dir()
            .filePath(QStringLiteral("server.log"));
    const QString cnpj = QStringLiteral("11111111111111");
    const struct {
        const char* caso;
        const char* nuvem; // what the cloud has against the shop's products, after a copy of them
        bool tudo;         // every line merged (the store's rows cannot be paired with them alone)
    } casos[] = {
        {"one product differs",
         "UPDATE loja_cadprodutos SET qtdeatual = 99 WHERE cnpj = '11111111111111' AND "
         "codproduto::integer = 7",
         false},
        {"a row without a product, one product differs",
         "UPDATE loja_cadprodutos SET qtdeatual = 99 WHERE cnpj = '11111111111111' AND codproduto::integer = 7; "
         "INSERT INTO loja_cadprodutos (cnpj, codgrupo, codproduto, descricao) VALUES ('11111111111111', 1, "
         "999999, 'sumiu')",
         true},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        nuvem().limpa();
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
        sync::Contexto ctx{*md, ui, enviado, [] { return QDateTime::currentDateTime(); }, {}, {}};
        auto fase2 = [&] {
            md->AbreLojas();
            sync::Fase2Estoque(ctx);
        };
        ASSERT_NO_THROW(fase2());
        nuvem().executa(
            QStringLiteral("INSERT INTO loja_cadprodutos (cnpj, codgrupo, codproduto, descricao, qtdeatual) "
                           "SELECT '22222222222222', codgrupo, codproduto, descricao, qtdeatual FROM "
                           "loja_cadprodutos; ") +
            QLatin1String(c.nuvem) + QStringLiteral("; ANALYZE loja_cadprodutos"));
        const qint64 desde = QFileInfo(log).size();
        enviado = false;
        md->nuvem.Disconnect(); // the next start
        ASSERT_NO_THROW(fase2());

        EXPECT_EQ(nuvem().linhas(QStringLiteral("SELECT codproduto, qtdeatual FROM loja_cadprodutos WHERE cnpj = "
                                                "'%1' AND (codproduto::integer = 7 OR codproduto::integer > %2)")
                                     .arg(cnpj)
                                     .arg(kProdutos)),
                  QStringList{QStringLiteral("7|7.000")});
        EXPECT_EQ(nuvem().conta(QStringLiteral("SELECT count(*) FROM loja_cadprodutos")), 2 * kProdutos);
        const QList<QJsonObject> planos = planosNoLog(log, desde, QStringLiteral("alteradas AS (UPDATE"));
        ASSERT_EQ(planos.size(), 1) << "no plan of the merge in " << log.toStdString();
        const QJsonObject plano = planos[0].value(QStringLiteral("Plan")).toObject();
        // A nested loop over the store's rows would take some node through products x products
        // rows; a hash or an index lookup per line, through the table's rows about once.
        const qint64 mais = maisLinhasDeUmNo(plano);
        EXPECT_LE(mais, 3 * kProdutos) << QJsonDocument(plano).toJson().toStdString();
        // Only the lines that differ are merged when the store's rows pair with the lines.
        if (!c.tudo) {
            EXPECT_LE(mais, 10) << QJsonDocument(plano).toJson().toStdString();
        }
    }
    qunsetenv("PGOPTIONS");
}

} // namespace
