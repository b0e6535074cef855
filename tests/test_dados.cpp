// The data module against a real PostgreSQL cluster and real table files.
#include "MDFD.h"
#include "Suporte.h"
#include "Valores.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <atomic>
#include <thread>

#include <sqlite3.h>

using namespace rp;
using rp::teste::LojaTeste;
using rp::teste::nuvem;

namespace {

class CamadaDeDados : public ::testing::Test {
protected:
    void SetUp() override {
        nuvem().limpa();
        md = std::make_unique<Dados>(loja.config());
    }
    LojaTeste loja;
    std::unique_ptr<Dados> md;
};

TEST(Loja, RetiraMascara) {
    const struct {
        const char* entrada;
        const char* saida;
    } casos[] = {
        {"12.345.678/0001-90", "12345678000190"},
        {"12 345,678;0001", "123456780001"},
        {"1^2~3\u00b44`5_6\\7.8-9/0:1 2", "123456789012"},
        {"(12)ABC", "(12)ABC"},
        {"", ""},
        {"a'b\"c", "a'b\"c"},
    };
    for (const auto& c : casos)
        EXPECT_EQ(RetiraMascara(QString::fromUtf8(c.entrada)), QString::fromUtf8(c.saida)) << c.entrada;
}

// A sign and then another is no number: the shop's "+-2" must not reach the cloud as -2.
TEST(Valores, NumeroComDoisSinaisRecusado) {
    for (const char* t : {"+-2", "+-2.5", " +-0 ", "++2", "-+2", "+"}) {
        SCOPED_TRACE(t);
        EXPECT_FALSE(valores::paraReal(t));
        EXPECT_FALSE(valores::paraInteiro(t));
        EXPECT_FALSE(valores::normaliza(TipoDeValor::Numeric, QString::fromLatin1(t)));
    }
    EXPECT_EQ(valores::paraReal("+2.5"), 2.5);
    EXPECT_EQ(valores::paraInteiro("+2"), 2);
    EXPECT_EQ(valores::normaliza(TipoDeValor::Numeric, QStringLiteral("+2.5")), QByteArray("2.5"));
}

TEST(Loja, ProducaoSoComLojaExato) {
    const struct {
        const char* dir;
        bool producao;
    } casos[] = {{"/Loja", true},   {"/loja", false},  {"/LOJA", false}, {"/Loja/", false},
                 {" /Loja", false}, {"/Loja ", false}, {"Loja", false},  {"", false}};
    for (const auto& c : casos) {
        RegistroDaLoja l;
        l.DiretorioFTP = QString::fromUtf8(c.dir);
        EXPECT_EQ(l.Producao(), c.producao) << c.dir;
        EXPECT_EQ(l.NomeAmbiente(), c.producao ? QStringLiteral("PRODUÇÃO") : QStringLiteral("HOMOLOGAÇÃO"));
        EXPECT_EQ(l.Tabela(QStringLiteral("loja_vendas")),
                  c.producao ? QStringLiteral("loja_vendas") : QStringLiteral("loja_vendas_tmp"));
        // Tables without a twin keep their name in both environments.
        EXPECT_EQ(l.Tabela(QStringLiteral("loja_ctrlatualizacao")), QStringLiteral("loja_ctrlatualizacao"));
        EXPECT_EQ(l.Tabela(QStringLiteral("crm_cadclientes")), QStringLiteral("crm_cadclientes"));
    }
}

TEST_F(CamadaDeDados, LojaVaziaDaTextosVazios) {
    loja.executa(QStringLiteral("CadLojas"), QStringLiteral("DELETE FROM CadLojas"));
    const RegistroDaLoja& l = md->Loja();
    EXPECT_TRUE(l.CNPJ.isEmpty());
    EXPECT_TRUE(l.CnpjNormalizado().isEmpty());
    EXPECT_TRUE(l.NomeFantasia.isEmpty());
    EXPECT_FALSE(l.Producao());
}

TEST_F(CamadaDeDados, RegistroDaLojaLidoUmaVez) {
    loja.executa(QStringLiteral("CadLojas"), QStringLiteral("UPDATE CadLojas SET CNPJ = '12.345.678/0001-90'"));
    EXPECT_EQ(md->Loja().CNPJ, QStringLiteral("12.345.678/0001-90"));
    EXPECT_EQ(md->Loja().CnpjNormalizado(), QStringLiteral("12345678000190"));
    loja.executa(QStringLiteral("CadLojas"), QStringLiteral("UPDATE CadLojas SET CNPJ = '999'"));
    md->AbreLojas();
    EXPECT_EQ(md->Loja().CNPJ, QStringLiteral("12.345.678/0001-90"));
}

TEST_F(CamadaDeDados, EdicaoDeConsultaLocalChegaNaTabela) {
    ConsultaLocal local(QStringLiteral("local"), &md->local);
    TabelaLocal produtos(QStringLiteral("produtos"), &md->local, QStringLiteral("CadProdutos"));
    loja.executa(QStringLiteral("CadProdutos"),
                 QStringLiteral("INSERT INTO CadProdutos (CodGrupo, CodProduto, QtdeAtual, "
                                "AtualizarNuvem) VALUES (1, 1, 3, 1), (1, 2, 4, 0)"));
    local.Close();
    local.SQL().Clear();
    local.SQL().Add(QStringLiteral("SELECT *"));
    local.SQL().Add(QStringLiteral("FROM cadprodutos")); // any letter case
    local.SQL().Add(QStringLiteral("WHERE"));
    local.SQL().Add(QStringLiteral("AtualizarNuvem = :Par0"));
    local.Param(0).SetAsBoolean(true);
    local.Open();
    ASSERT_EQ(local.RecordCount(), 1);
    local.Edit();
    local.FieldByName(QStringLiteral("ATUALIZARNUVEM")).SetAsBoolean(false);
    local.Post();
    EXPECT_EQ(loja.valor(QStringLiteral("CadProdutos"), QStringLiteral("SELECT count(*) FROM CadProdutos WHERE "
                                                                       "AtualizarNuvem = 1")),
              QStringLiteral("0"));

    // A value the column cannot take is refused, naming the field.
    produtos.Open();
    produtos.Append();
    try {
        produtos.FieldByName(QStringLiteral("CodGrupo")).SetAsString(QStringLiteral("12A"));
        FAIL();
    } catch (const ErroBanco& e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).contains(QStringLiteral("CodGrupo")));
    }
    produtos.Cancel();

    // A table that is not fetched yet finds a row by key without reading the others.
    EXPECT_TRUE(produtos.Locate(QStringLiteral("CodGrupo;CodProduto"), {QStringLiteral("1"), QStringLiteral("2")}));
    EXPECT_EQ(produtos.FieldByName(QStringLiteral("QtdeAtual")).AsString(), QStringLiteral("4"));
    EXPECT_FALSE(produtos.Locate(QStringLiteral("CodGrupo;CodProduto"), {QStringLiteral("1"), QStringLiteral("X")}));
    EXPECT_EQ(produtos.RecordCount(), 2);
}

TEST_F(CamadaDeDados, TabelaLocalAusenteNomeiaTabelaEPasta) {
    ConsultaLocal local(QStringLiteral("local"), &md->local);
    QFile::remove(loja.pasta() + QStringLiteral("/TabelaEntSai.ADT"));
    local.Close();
    local.SQL().Clear();
    local.SQL().Add(QStringLiteral("SELECT * FROM TabelaEntSai"));
    try {
        local.Open();
        FAIL();
    } catch (const ErroBanco& e) {
        const QString m = QString::fromUtf8(e.what());
        EXPECT_TRUE(m.contains(QStringLiteral("TabelaEntSai"))) << m.toStdString();
        EXPECT_TRUE(m.contains(loja.pasta())) << m.toStdString();
    }
    EXPECT_EQ(md->local.ConnectionPath(), loja.pasta());
}

TEST_F(CamadaDeDados, LocateAntesDeLerFicaNaLinhaAchada) {
    TabelaLocal produtos(QStringLiteral("produtos"), &md->local, QStringLiteral("CadProdutos"));
    loja.executa(QStringLiteral("CadProdutos"),
                 QStringLiteral("INSERT INTO CadProdutos (CodGrupo, CodProduto, QtdeAtual) VALUES (1, 101, 1), "
                                "(1, 201, 2), (1, 301, 3)"));
    produtos.Open();
    ASSERT_TRUE(produtos.Locate(QStringLiteral("CodGrupo;CodProduto"), {1, 201}));
    // Walking after the locate reads the whole table and stays on the row it found.
    EXPECT_EQ(produtos.RecordCount(), 3);
    EXPECT_EQ(produtos.FieldByName(QStringLiteral("CodProduto")).AsInteger(), 201);
    EXPECT_FALSE(produtos.Eof());
    produtos.Next();
    EXPECT_EQ(produtos.FieldByName(QStringLiteral("CodProduto")).AsInteger(), 301);
    produtos.First();
    EXPECT_EQ(produtos.FieldByName(QStringLiteral("CodProduto")).AsInteger(), 101);
}

TEST_F(CamadaDeDados, TabelaQueEPastaDizIsso) {
    QFile::remove(loja.pasta() + QStringLiteral("/TabelaEntSai.ADT"));
    ASSERT_TRUE(QDir(loja.pasta()).mkdir(QStringLiteral("TabelaEntSai.ADT")));
    try {
        md->local.banco(QStringLiteral("TabelaEntSai"));
        FAIL();
    } catch (const ErroBanco& e) {
        const QString m = QString::fromUtf8(e.what());
        EXPECT_TRUE(m.contains(QStringLiteral("é uma pasta"))) << m.toStdString();
        EXPECT_TRUE(m.contains(QStringLiteral("TabelaEntSai.ADT"))) << m.toStdString();
    }
}

TEST_F(CamadaDeDados, PrimeiraAberturaEsperaOPontoDeVendaEmModoRollback) {
    TabelaLocal produtos(QStringLiteral("produtos"), &md->local, QStringLiteral("CadProdutos"));
    // A file still in rollback-journal mode, with the point-of-sale in the middle of a write
    // when the program opens it for the first time: the open waits the write out.
    const QString arquivo = loja.pasta() + QStringLiteral("/CadProdutos.ADT");
    sqlite3* pdv = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(arquivo).constData(), &pdv), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(pdv, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(pdv, "BEGIN IMMEDIATE; INSERT INTO CadProdutos (CodGrupo, CodProduto) VALUES (7, 7)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    std::atomic<bool> abrindo{false};
    std::thread vendedor([&] {
        while (!abrindo)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the sale still being written
        sqlite3_exec(pdv, "COMMIT", nullptr, nullptr, nullptr);
    });
    abrindo = true;
    produtos.Open();
    EXPECT_EQ(produtos.RecordCount(), 1);
    vendedor.join();
    sqlite3_close(pdv);
}

} // namespace
