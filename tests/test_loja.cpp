// The shop's table files through the program's own doors: the SQLite wrapper's contract, and
// the shop gateways on real table files in a temporary folder.
#include "CadastroLoja.h"
#include "CaixaLoja.h"
#include "Dados.h"
#include "Local.h"
#include "ProdutosLoja.h"
#include "Sqlite.h"
#include "Suporte.h"
#include "Valores.h"
#include "VendasLoja.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <thread>

using namespace rp;
using rp::teste::LojaTeste;

namespace {

QString texto(const std::exception& e) {
    return QString::fromUtf8(e.what());
}

// ---- The wrapper --------------------------------------------------------------------------

class Sqlite : public ::testing::Test {
protected:
    void SetUp() override {
        arquivo = dir.filePath(QStringLiteral("t.db"));
        sqlite::Banco(arquivo, sqlite::LeituraEEscrita | sqlite::Cria, 0).executa("CREATE TABLE t (a, b, c)");
    }
    QStringList linhas(const char* sql) {
        sqlite::Banco db(arquivo, sqlite::SomenteLeitura, 0);
        sqlite::Comando c(db, sql);
        QStringList out;
        while (c.proxima()) {
            QStringList l;
            for (int i = 0; i < c.colunas(); ++i)
                l << (c.nula(i) ? QStringLiteral("<null>") : c.texto(i));
            out << l.join(QLatin1Char('|'));
        }
        return out;
    }
    QTemporaryDir dir;
    QString arquivo;
};

TEST_F(Sqlite, ParametrosPorNumeroEmQualquerOrdem) {
    sqlite::Banco db(arquivo, sqlite::LeituraEEscrita, 0);
    // $2 twice and bound before $1; $3 left unbound reads NULL.
    sqlite::Comando c(db, "INSERT INTO t VALUES ($2, $1, $2 || $3)");
    c.texto(2, Valor("x")).inteiro(1, 7);
    EXPECT_EQ(c.executa(), 1);
    c.reinicia();
    c.texto(3, Valor("y"));
    c.executa();
    EXPECT_EQ(linhas("SELECT a, b, c FROM t ORDER BY rowid"),
              (QStringList{QStringLiteral("x|7|<null>"), QStringLiteral("x|7|xy")}));
    // A number the statement does not have is refused, naming it and the statement.
    try {
        c.inteiro(4, 1);
        FAIL();
    } catch (const sqlite::ErroSqlite& e) {
        EXPECT_TRUE(texto(e).contains(QStringLiteral("$4"))) << e.what();
        EXPECT_TRUE(texto(e).contains(QStringLiteral("INSERT INTO t"))) << e.what();
    }
}

TEST_F(Sqlite, ErroNomeiaArquivoEComando) {
    sqlite::Banco db(arquivo, sqlite::LeituraEEscrita, 0);
    try {
        sqlite::Comando c(db, "SELECT nada FROM t");
        FAIL();
    } catch (const sqlite::ErroSqlite& e) {
        EXPECT_TRUE(texto(e).contains(arquivo)) << e.what();
        EXPECT_TRUE(texto(e).contains(QStringLiteral("SELECT nada FROM t"))) << e.what();
        EXPECT_TRUE(e.motivo().contains(QStringLiteral("nada"))) << e.what();
        EXPECT_FALSE(e.ocupado());
    }
    // A file that is no database opens (SQLite reads lazily) and fails on the first statement.
    const QString lixo = dir.filePath(QStringLiteral("lixo.db"));
    QFile f(lixo);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(4096, 'x'));
    f.close();
    try {
        sqlite::Banco(lixo, sqlite::LeituraEEscrita, 0).executa("SELECT count(*) FROM sqlite_master");
        FAIL();
    } catch (const sqlite::ErroSqlite& e) {
        EXPECT_TRUE(texto(e).contains(lixo)) << e.what();
    }
    // A missing file opened without Cria is not made.
    EXPECT_THROW(sqlite::Banco(dir.filePath(QStringLiteral("falta.db")), sqlite::LeituraEEscrita, 0),
                 sqlite::ErroSqlite);
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("falta.db"))));
}

TEST_F(Sqlite, EsperaQuemEscreveOuDizQueEstaOcupado) {
    sqlite::Banco pdv(arquivo, sqlite::LeituraEEscrita, 0);
    pdv.executa("BEGIN IMMEDIATE; INSERT INTO t VALUES (1, 1, 1)");
    // Within a short wait the file stays held: the error says so.
    sqlite::Banco apressado(arquivo, sqlite::LeituraEEscrita, 100);
    try {
        apressado.executa("INSERT INTO t VALUES (2, 2, 2)");
        FAIL();
    } catch (const sqlite::ErroSqlite& e) {
        EXPECT_TRUE(e.ocupado()) << e.what();
    }
    // A wait longer than the write goes through once the writer commits.
    std::atomic<bool> esperando{false};
    std::thread vendedor([&] {
        while (!esperando)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        pdv.executa("COMMIT");
    });
    sqlite::Banco paciente(arquivo, sqlite::LeituraEEscrita, 10000);
    esperando = true;
    EXPECT_NO_THROW(paciente.executa("INSERT INTO t VALUES (3, 3, 3)"));
    vendedor.join();
    EXPECT_EQ(linhas("SELECT a FROM t ORDER BY rowid"), (QStringList{QStringLiteral("1"), QStringLiteral("3")}));
}

// ---- The shop's folder through the gateways ----------------------------------------------------

class Loja : public ::testing::Test {
protected:
    void SetUp() override { local.definePasta(loja.pasta()); }
    LojaTeste loja;
    ConexaoLocal local;
};

TEST_F(Loja, TabelaAusenteOuPastaNomeiaTabelaEPasta) {
    QFile::remove(loja.pasta() + QStringLiteral("/TabelaEntSai.ADT"));
    try {
        (void)CaixaLoja(local).naoEnviadas();
        FAIL();
    } catch (const ErroBanco& e) {
        EXPECT_TRUE(texto(e).contains(QStringLiteral("TabelaEntSai"))) << e.what();
        EXPECT_TRUE(texto(e).contains(loja.pasta())) << e.what();
    }
    ASSERT_TRUE(QDir(loja.pasta()).mkdir(QStringLiteral("TabelaEntSai.ADT")));
    try {
        (void)CaixaLoja(local).naoEnviadas();
        FAIL();
    } catch (const ErroBanco& e) {
        EXPECT_TRUE(texto(e).contains(QStringLiteral("é uma pasta"))) << e.what();
        EXPECT_TRUE(texto(e).contains(QStringLiteral("TabelaEntSai.ADT"))) << e.what();
    }
    // A file that holds another table says which file it is.
    QDir(loja.pasta()).rmdir(QStringLiteral("TabelaEntSai.ADT"));
    QFile::copy(loja.pasta() + QStringLiteral("/Vendas.ADT"), loja.pasta() + QStringLiteral("/TabelaEntSai.ADT"));
    local.desconecta();
    try {
        (void)CaixaLoja(local).marcaEnviadas({1});
        FAIL();
    } catch (const ErroBanco& e) {
        EXPECT_TRUE(texto(e).contains(QStringLiteral("TabelaEntSai"))) << e.what();
    }
}

// A quoted name that is no field must not read back as a text of that name: every entry would
// go up with "Sinal" for its sign.
TEST_F(Loja, CampoQueOLeiauteNaoTemFalhaNomeandoO) {
    loja.executa(QStringLiteral("TabelaEntSai"),
                 QStringLiteral("INSERT INTO TabelaEntSai (NumeroLanc, Valor, Sinal, enviado) VALUES (1, 5, '+', 'N');"
                                "ALTER TABLE TabelaEntSai DROP COLUMN Sinal"));
    try {
        (void)CaixaLoja(local).naoEnviadas();
        FAIL();
    } catch (const ErroBanco& e) {
        EXPECT_TRUE(texto(e).contains(QStringLiteral("Sinal"))) << e.what();
        EXPECT_TRUE(texto(e).contains(QStringLiteral("TabelaEntSai.ADT"))) << e.what();
    }
}

TEST_F(Loja, NomesDeArquivoECampoSemDistincaoDeCaixa) {
    loja.executa(QStringLiteral("CadProdutos"),
                 QStringLiteral("INSERT INTO CadProdutos (CodGrupo, CodProduto, Descricao, QtdeAtual, AtualizarNuvem) "
                                "VALUES (1, 1, 'um', 3, 1)"));
    const QString arquivo = loja.pasta() + QStringLiteral("/cadprodutos.adt");
    ASSERT_TRUE(QFile::rename(loja.pasta() + QStringLiteral("/CadProdutos.ADT"), arquivo));
    ProdutosLoja produtos(local);
    EXPECT_EQ(produtos.conta(), 1);
    const auto marcados = produtos.marcados();
    ASSERT_EQ(marcados.size(), 1U);
    EXPECT_EQ(marcados[0].descricao, QStringLiteral("um"));
    // The flag cleared reaches the renamed file.
    produtos.limpaMarcas({{marcados[0].chave, {QStringLiteral("3")}}}, {QStringLiteral("QTDEATUAL")});
    sqlite::Banco db(arquivo, sqlite::SomenteLeitura, 0);
    sqlite::Comando c(db, "SELECT count(*) FROM CadProdutos WHERE AtualizarNuvem = 1");
    ASSERT_TRUE(c.proxima());
    EXPECT_EQ(c.inteiro(0), 0);
}

TEST_F(Loja, ValoresDeCadaTipoIdaEVolta) {
    loja.executa(QStringLiteral("Vendas"),
                 QStringLiteral("INSERT INTO Vendas (NumeroVenda, DataEmissao, HoraSaida, TotalGeral, TotalDesc, "
                                "Situacao, Transmitido) VALUES (1, '2026-12-15', '14:35:07', 1234.5, NULL, 'F', 'N')"));
    const auto vendas = VendasLoja(local).naoTransmitidas();
    ASSERT_EQ(vendas.size(), 1U);
    EXPECT_EQ(vendas[0].numero, 1);
    EXPECT_EQ(vendas[0].dataEmissao, QStringLiteral("2026-12-15"));
    EXPECT_EQ(vendas[0].horaSaida, QStringLiteral("14:35:07"));
    EXPECT_EQ(vendas[0].totalGeral, QStringLiteral("1234.5"));
    EXPECT_TRUE(vendas[0].totalDesc.isEmpty());
    EXPECT_EQ(VendasLoja(local).doDia(QDate(2026, 12, 15)).size(), 1U);

    // Written: text into each kind of field, as the field keeps it; then the same key again is
    // an edit of that row.
    ProdutosLoja produtos(local);
    const ChaveProduto chave{QStringLiteral("7"), QStringLiteral("70")};
    DadosDoProduto d;
    d.descricao = QStringLiteral("Caneca");
    d.precovarejo = QStringLiteral("12.50");
    d.permitedesc = "S";
    produtos.grava(chave, d);
    d.descricao = QStringLiteral("Caneca azul");
    d.permitedesc = "N";
    produtos.grava(chave, d);
    EXPECT_EQ(loja.linhas(QStringLiteral("CadProdutos"),
                          QStringLiteral("SELECT Descricao, typeof(PrecoVarejo), PrecoVarejo, PermiteDesc, QtdeAtual "
                                         "FROM CadProdutos")),
              QStringList{QStringLiteral("Caneca azul|real|12.5|0|0")});
    EXPECT_EQ(produtos.procura(chave), chave);
    bool achou = false;
    produtos.cada({QStringLiteral("PrecoVarejo")}, [&](const ProdutoLocal& p) {
        achou = true;
        EXPECT_EQ(p.valores, QStringList{QStringLiteral("12.5")});
        EXPECT_FALSE(p.marcado);
    });
    EXPECT_TRUE(achou);

    // A value the field cannot take is refused, naming the field, and nothing is written.
    d.precovarejo = QStringLiteral("doze");
    try {
        produtos.grava({QStringLiteral("8"), QStringLiteral("80")}, d);
        FAIL();
    } catch (const ErroBanco& e) {
        EXPECT_TRUE(texto(e).contains(QStringLiteral("PrecoVarejo"))) << e.what();
    }
    EXPECT_EQ(produtos.conta(), 1);
    produtos.remove(chave);
    EXPECT_EQ(produtos.conta(), 0);
}

TEST_F(Loja, RegistroDaLojaLidoOuVazio) {
    const RegistroDaLoja l = CadastroLoja(local).le();
    EXPECT_EQ(l.CNPJ, QStringLiteral("11111111111111"));
    EXPECT_EQ(l.DiretorioFTP, QStringLiteral("/Loja"));
    EXPECT_EQ(l.RazaoSocial, QStringLiteral("Loja Teste Ltda"));
    loja.executa(QStringLiteral("CadLojas"), QStringLiteral("DELETE FROM CadLojas"));
    const RegistroDaLoja vazio = CadastroLoja(local).le();
    EXPECT_TRUE(vazio.CNPJ.isEmpty());
    EXPECT_TRUE(vazio.NomeFantasia.isEmpty());
    EXPECT_FALSE(vazio.Producao());
}

TEST_F(Loja, PrimeiraAberturaEsperaOPontoDeVendaEmModoRollback) {
    // A file still in rollback-journal mode, with the point-of-sale in the middle of a write
    // when the program opens it for the first time: the open waits the write out.
    sqlite::Banco pdv(loja.pasta() + QStringLiteral("/CadProdutos.ADT"), sqlite::LeituraEEscrita, 0);
    pdv.executa("PRAGMA journal_mode=DELETE");
    pdv.executa("BEGIN IMMEDIATE; INSERT INTO CadProdutos (CodGrupo, CodProduto) VALUES (7, 7)");
    std::atomic<bool> abrindo{false};
    std::thread vendedor([&] {
        while (!abrindo)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the sale still being written
        pdv.executa("COMMIT");
    });
    abrindo = true;
    EXPECT_EQ(ProdutosLoja(local).conta(), 1);
    vendedor.join();
}

// ---- The store record and the values it holds ----------------------------------------------------

TEST(RegistroDaLoja, RetiraMascara) {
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

TEST(RegistroDaLoja, ProducaoSoComLojaExato) {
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

TEST(RegistroDaLoja, LidoUmaVezPorExecucao) {
    LojaTeste loja;
    Dados md(loja.config());
    loja.executa(QStringLiteral("CadLojas"), QStringLiteral("UPDATE CadLojas SET CNPJ = '12.345.678/0001-90'"));
    EXPECT_EQ(md.Loja().CNPJ, QStringLiteral("12.345.678/0001-90"));
    EXPECT_EQ(md.Loja().CnpjNormalizado(), QStringLiteral("12345678000190"));
    loja.executa(QStringLiteral("CadLojas"), QStringLiteral("UPDATE CadLojas SET CNPJ = '999'"));
    md.AbreLojas();
    EXPECT_EQ(md.Loja().CNPJ, QStringLiteral("12.345.678/0001-90"));
}

} // namespace
