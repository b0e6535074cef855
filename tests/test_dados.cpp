// The data module against a real PostgreSQL cluster and real table files.
#include "MDFD.h"
#include "Rele.h"
#include "Suporte.h"
#include "Valores.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <atomic>
#include <thread>

using namespace rp;
using rp::teste::LojaTeste;
using rp::teste::Matador;
using rp::teste::nuvem;
using rp::teste::NuvemTeste;

namespace {

// Base for the tests that need a connected data module. They run statements through md and check
// the effect through nuvem(), which reads the cluster by another route, so a wrong result kept
// only inside a query object would still show.
class CamadaDeDados : public ::testing::Test {
protected:
    // The cloud is shared by all tests, so it is emptied before a test rather than after it: rows
    // left by one that stopped halfway cannot skew the counts of the next.
    void SetUp() override {
        nuvem().limpa();
        md = std::make_unique<Dados>(loja.config());
    }
    // Leaves the query closed with a new statement, one SQL line per line of text. The caller
    // still has to set the parameters and then call Open or ExecSQL.
    void abre(ConsultaNuvem& q, const QString& sql) {
        q.Close();
        q.SQL().Clear();
        for (const QString& l : sql.split(QLatin1Char('\n')))
            q.SQL().Add(l);
    }
    // Declared before md so that it is destroyed after it: md is built from this store's
    // configuration.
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
    // The list also holds a pair of signs inside blanks and a sign with no digits, so neither
    // trimming nor a lone "+" may turn into a zero.
    for (const char* t : {"+-2", "+-2.5", " +-0 ", "++2", "-+2", "+"}) {
        SCOPED_TRACE(t);
        EXPECT_FALSE(valores::paraReal(t));
        EXPECT_FALSE(valores::paraInteiro(t));
        EXPECT_FALSE(valores::normaliza(TipoDeValor::Numeric, QString::fromLatin1(t)));
    }
    // A single leading plus is still a number. The normalized text drops it, "+2.5" becoming
    // "2.5".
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
    // The directory is compared as it stands: another case, a trailing slash or a blank at either
    // end is enough to select homologation, where loja_vendas becomes loja_vendas_tmp.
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

TEST_F(CamadaDeDados, RegistroDaLojaLidoUmaVez) {
    // The table is changed before the first call to Loja(), which therefore reads the new CNPJ
    // without AbreLojas having been called here. After that the record is kept: the explicit
    // AbreLojas further down does not pick up '999'.
    loja.executa(QStringLiteral("CadLojas"), QStringLiteral("UPDATE CadLojas SET CNPJ = '12.345.678/0001-90'"));
    EXPECT_EQ(md->Loja().CNPJ, QStringLiteral("12.345.678/0001-90"));
    EXPECT_EQ(md->Loja().CnpjNormalizado(), QStringLiteral("12345678000190"));
    loja.executa(QStringLiteral("CadLojas"), QStringLiteral("UPDATE CadLojas SET CNPJ = '999'"));
    md->AbreLojas();
    EXPECT_EQ(md->Loja().CNPJ, QStringLiteral("12.345.678/0001-90"));
}

TEST_F(CamadaDeDados, LocateComCincoNomesEMaiusculas) {
    ConsultaNuvem itens(QStringLiteral("itens"), &md->nuvem);
    ConsultaNuvem digenc(QStringLiteral("digenc"), &md->nuvem);
    nuvem().executa(QStringLiteral(
        "INSERT INTO loja_vendasitens (cnpj, numerovenda, numerolanc, codgrupo, codproduto, descricao) VALUES "
        "('11111111111111', 7, 1, 2, 3, 'primeiro'), ('11111111111111', 7, 2, 2, 3, 'segundo'), "
        "('22222222222222', 7, 2, 2, 3, 'outra loja')"));
    abre(itens, QStringLiteral("select *\nfrom loja_vendasitens\nwhere\ncnpj = :Par0"));
    itens.Param(0).SetAsString(QStringLiteral("11111111111111"));
    itens.Open();
    const QString chave = QStringLiteral("cnpj;numerovenda;numerolanc;codgrupo;codproduto");
    // Both rows of this store agree on four of the five columns, so the match must compare
    // numerolanc too. The values mix integers and strings, as callers may pass either for a
    // column.
    ASSERT_TRUE(
        itens.Locate(chave, {QStringLiteral("11111111111111"), 7, 2, QStringLiteral("2"), QStringLiteral("3")}));
    EXPECT_EQ(itens.FieldByName(QStringLiteral("Descricao")).AsString(), QStringLiteral("segundo"));
    EXPECT_FALSE(
        itens.Locate(chave, {QStringLiteral("11111111111111"), 7, 3, QStringLiteral("2"), QStringLiteral("3")}));

    nuvem().executa(QStringLiteral("INSERT INTO loja_vendasdigenc (cnpj, numerovenda, detalhesenc) VALUES "
                                   "('ABC', 1, 'x')"));
    abre(digenc, QStringLiteral("select * from loja_vendasdigenc"));
    digenc.Open();
    // Text is matched whole and by case: 'ABC' is found, while 'abc' and the prefix 'AB' are not.
    EXPECT_TRUE(digenc.Locate(QStringLiteral("cnpj;numerovenda"), {QStringLiteral("ABC"), 1}));
    EXPECT_FALSE(digenc.Locate(QStringLiteral("cnpj;numerovenda"), {QStringLiteral("abc"), 1}));
    EXPECT_FALSE(digenc.Locate(QStringLiteral("cnpj;numerovenda"), {QStringLiteral("AB"), 1}));
    // An unknown column raises an error that names it. Returning false would look like a row that
    // does not exist, and a caller could then insert a duplicate.
    try {
        digenc.Locate(QStringLiteral("semcoluna"), QStringLiteral("x"));
        FAIL();
    } catch (const ErroBanco& e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).contains(QStringLiteral("semcoluna")));
    }
}

TEST_F(CamadaDeDados, ResultadoVazioERepreparo) {
    ConsultaNuvem q(QStringLiteral("q"), &md->nuvem);
    abre(q, QStringLiteral("SELECT *\nFROM loja_vendas\nWHERE\ncnpj = :Par0"));
    q.Param(0).SetAsString(QStringLiteral("nada"));
    q.Open();
    EXPECT_EQ(q.RecordCount(), 0);
    EXPECT_TRUE(q.Eof());

    nuvem().executa(QStringLiteral("INSERT INTO loja_vendas (cnpj, numerovenda) VALUES ('A', 1), ('B', 2), ('B', 3)"));
    // Re-prepared while open: the new statement runs, and an unset parameter is not carried over.
    abre(q, QStringLiteral("SELECT *\nFROM loja_vendas\nWHERE\ncnpj = :Par0\nOrder By numerovenda"));
    // The value 'nada' belonged to the previous statement. Had it been kept, this Open would
    // quietly return no rows instead of failing.
    EXPECT_THROW(q.Open(), ErroBanco);
    q.Param(0).SetAsString(QStringLiteral("B"));
    q.Open();
    EXPECT_EQ(q.RecordCount(), 2);
    EXPECT_EQ(q.FieldByName(QStringLiteral("numerovenda")).AsInteger(), 2);
    q.Next();
    EXPECT_EQ(q.FieldByName(QStringLiteral("numerovenda")).AsInteger(), 3);
    // Standing on the last row is not yet the end. Eof turns true when Next moves past it, which
    // is what lets a "while not Eof" loop handle the last row.
    EXPECT_FALSE(q.Eof());
    q.Next();
    EXPECT_TRUE(q.Eof());
}

TEST_F(CamadaDeDados, EdicaoInclusaoExclusaoNaNuvem) {
    ConsultaNuvem q(QStringLiteral("q"), &md->nuvem);
    nuvem().executa(QStringLiteral("INSERT INTO loja_cadprodutos (cnpj, codgrupo, codproduto, qtdeatual, descricao) "
                                   "VALUES ('L', 1, 1, 5, 'um'), ('L', 1, 2, 6, 'dois')"));
    abre(q, QStringLiteral("SELECT *\nFROM loja_cadprodutos\nWHERE\ncnpj = :Par0"));
    q.Param(0).SetAsString(QStringLiteral("L"));
    q.Open();
    ASSERT_TRUE(q.Locate(QStringLiteral("codgrupo;codproduto"), {QStringLiteral("1"), QStringLiteral("2")}));
    q.Edit();
    q.FieldByName(QStringLiteral("qtdeatual")).SetAsString(QStringLiteral("7.5"));
    q.Post();
    // The column keeps three decimals, so 7.5 reads back as 7.500. The description checked next
    // shows that the edit left the other columns of the row alone.
    EXPECT_EQ(nuvem().valor(QStringLiteral("SELECT qtdeatual FROM loja_cadprodutos WHERE codproduto = 2")),
              QStringLiteral("7.500"));
    EXPECT_EQ(nuvem().valor(QStringLiteral("SELECT descricao FROM loja_cadprodutos WHERE codproduto = 2")),
              QStringLiteral("dois"));

    // An appended row stays in the result: a later locate finds it.
    q.Append();
    q.FieldByName(QStringLiteral("cnpj")).SetAsString(QStringLiteral("L"));
    q.FieldByName(QStringLiteral("codgrupo")).SetAsString(QStringLiteral("1"));
    q.FieldByName(QStringLiteral("codproduto")).SetAsString(QStringLiteral("3"));
    // An empty string given to this column ends up as null in the cloud, as the coalesce below
    // confirms.
    q.FieldByName(QStringLiteral("dtsolicitacao")).SetAsString(QString());
    q.FieldByName(QStringLiteral("permitedesc")).SetAsBoolean(true);
    q.Post();
    EXPECT_TRUE(q.Locate(QStringLiteral("codgrupo;codproduto"), {QStringLiteral("1"), QStringLiteral("3")}));
    EXPECT_EQ(q.FieldByName(QStringLiteral("fabricacao")).AsString(), QString()); // column default
    EXPECT_TRUE(q.FieldByName(QStringLiteral("permitedesc")).AsBoolean());
    EXPECT_EQ(nuvem().valor(QStringLiteral("SELECT coalesce(dtsolicitacao::text, 'null') FROM loja_cadprodutos "
                                           "WHERE codproduto = 3")),
              QStringLiteral("null"));

    ASSERT_TRUE(q.Locate(QStringLiteral("codgrupo;codproduto"), {QStringLiteral("1"), QStringLiteral("1")}));
    q.Delete();
    // Two rows inserted at the start plus the appended one, less the one deleted.
    EXPECT_EQ(nuvem().conta(QStringLiteral("SELECT count(*) FROM loja_cadprodutos")), 2);

    // The row was removed by someone else: the edit must not pretend it succeeded.
    ASSERT_TRUE(q.Locate(QStringLiteral("codgrupo;codproduto"), {QStringLiteral("1"), QStringLiteral("2")}));
    nuvem().executa(QStringLiteral("DELETE FROM loja_cadprodutos WHERE codproduto = 2"));
    // Edit works on the row held in the result, so it succeeds even though the cloud row is gone.
    // The loss shows at Post, whose update finds no row to change.
    q.Edit();
    q.FieldByName(QStringLiteral("qtdeatual")).SetAsString(QStringLiteral("1"));
    EXPECT_THROW(q.Post(), ErroBanco);
}

TEST_F(CamadaDeDados, TabelaAbertaSoParaIncluirNaoLeLinhas) {
    TabelaNuvem tabela(QStringLiteral("tabela"), &md->nuvem, QStringLiteral("loja_ctrlatualizacao"));
    nuvem().executa(QStringLiteral("INSERT INTO loja_ctrlatualizacao (cnpj) SELECT 'x' FROM generate_series(1, 500)"));
    tabela.Close();
    tabela.SetTableName(QStringLiteral("loja_ctrlatualizacao"));
    tabela.Open();
    tabela.Append();
    tabela.FieldByName(QStringLiteral("cnpj")).SetAsString(QStringLiteral("11111111111111"));
    tabela.FieldByName(QStringLiteral("data")).SetAsDateTime(QDateTime(QDate(2026, 12, 15), QTime(0, 0)));
    // The time of day travels as a full timestamp on 1899-12-30, and the column gives that date
    // back together with the time.
    tabela.FieldByName(QStringLiteral("hora")).SetAsDateTime(QDateTime(QDate(1899, 12, 30), QTime(14, 35, 7)));
    tabela.Post();
    tabela.Close();
    EXPECT_EQ(nuvem().linhas(QStringLiteral("SELECT cnpj, data, hora FROM loja_ctrlatualizacao WHERE cnpj <> 'x'")),
              QStringList{QStringLiteral("11111111111111|2026-12-15 00:00:00|1899-12-30 14:35:07")});
    EXPECT_THROW(tabela.FieldByName(QStringLiteral("cnpj")), ErroBanco); // closed
    tabela.Open();
    // The table name can be set while the table is closed, as above, but changing it while open is
    // refused.
    EXPECT_THROW(tabela.SetTableName(QStringLiteral("crm_cadclientes")), ErroBanco);
}

// A table's description and catalog info are read once per connection; a refusal or a new
// connection makes the next use read them again, so a schema changed meanwhile is seen.
TEST_F(CamadaDeDados, DescricaoGuardadaAteRecusaOuNovaConexao) {
    TabelaNuvem tabela(QStringLiteral("tabela"), &md->nuvem, QStringLiteral("loja_ctrlatualizacao"));
    // Closes first because an earlier call may have thrown between Open and Close and left the
    // table open. The column is a parameter so that the same insert can be tried under the old and
    // the new name.
    auto inclui = [&](const char* coluna) {
        tabela.Close();
        tabela.Open();
        tabela.Append();
        tabela.FieldByName(QStringLiteral("cnpj")).SetAsString(QStringLiteral("L"));
        tabela.FieldByName(QString::fromLatin1(coluna)).SetAsDateTime(QDateTime(QDate(1899, 12, 30), QTime(9, 0)));
        tabela.Post();
        tabela.Close();
    };
    inclui("hora");
    quint64 antes = md->nuvem.statements();
    inclui("hora");
    EXPECT_EQ(md->nuvem.statements() - antes, 1u); // the insert alone

    // Renamed while the description is kept: the server refuses the old name once, then the
    // new description holds the new one.
    nuvem().executa(QStringLiteral("ALTER TABLE loja_ctrlatualizacao RENAME hora TO hora_saida"));
    // The first call still finds "hora" in the kept description and is refused by the server. That
    // refusal discards the description, so the second call fails on the fresh one, which no longer
    // has the name.
    EXPECT_THROW(inclui("hora"), ErroBanco);
    EXPECT_THROW(inclui("hora"), ErroBanco);
    EXPECT_NO_THROW(inclui("hora_saida"));

    // Renamed back while the connection is down: the new connection describes afresh.
    nuvem().executa(QStringLiteral("ALTER TABLE loja_ctrlatualizacao RENAME hora_saida TO hora"));
    {
        Matador m(nuvem().porta());
        // espera takes an SQL condition that picks a server session, and its result is handed to
        // mata to end that session.
        m.mata(m.espera(QStringLiteral("true")));
    }
    EXPECT_NO_THROW(inclui("hora"));
    // Two inserts as "hora", one as "hora_saida" and the last one after reconnecting. The two
    // refused calls left no row.
    EXPECT_EQ(nuvem().conta(QStringLiteral("SELECT count(*) FROM loja_ctrlatualizacao")), 4);
}

TEST_F(CamadaDeDados, ErrosDoServidorComMensagemDoMotor) {
    ConsultaNuvem q(QStringLiteral("q"), &md->nuvem);
    // A statement runs at Open, so a missing table raises there.
    abre(q, QStringLiteral("SELECT * FROM tabela_inexistente"));
    try {
        q.Open();
        FAIL();
    } catch (const ErroBanco& e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).contains(QStringLiteral("tabela_inexistente")));
    }
    nuvem().executa(
        QStringLiteral("ALTER TABLE loja_tabelaentsai ADD CONSTRAINT um_por_loja UNIQUE (cnpj, numerolanc)"));
    abre(q, QStringLiteral("SELECT * FROM loja_tabelaentsai"));
    q.Open();
    // The second pass repeats the key ('L', 1), so the unique constraint refuses it and Post must
    // report that.
    for (int i = 0; i < 2; ++i) {
        q.Append();
        q.FieldByName(QStringLiteral("cnpj")).SetAsString(QStringLiteral("L"));
        q.FieldByName(QStringLiteral("numerolanc")).SetAsInteger(1);
        if (i == 0)
            q.Post();
        else
            EXPECT_THROW(q.Post(), ErroBanco);
    }
    // The table outlives this test, so the constraint must go or it would refuse rows in later
    // ones.
    nuvem().executa(QStringLiteral("ALTER TABLE loja_tabelaentsai DROP CONSTRAINT um_por_loja"));
}

TEST_F(CamadaDeDados, ConsultaDaNuvemRodaNoOpen) {
    ConsultaNuvem q(QStringLiteral("q"), &md->nuvem);
    // The rows are those of the moment of Open, not of the first read.
    abre(q, QStringLiteral("SELECT * FROM loja_vendas"));
    q.Open();
    nuvem().executa(QStringLiteral("INSERT INTO loja_vendas (cnpj, numerovenda) VALUES ('L', 1)"));
    EXPECT_EQ(q.RecordCount(), 0);
    EXPECT_TRUE(q.Eof());
}

TEST(Conexao, ConfiguracaoAusenteOuRecusada) {
    LojaTeste loja;
    {
        Config cfg = loja.config();
        cfg.nuvem.server.clear();
        Dados md(cfg);
        try {
            md.nuvem.Connect();
            FAIL();
        } catch (const ErroBanco& e) {
            EXPECT_TRUE(QString::fromUtf8(e.what()).contains(QStringLiteral("Cloud/Server")));
        }
    }
    // The environment belongs to the whole process, so the password is kept here and put back
    // after the blocks that remove or replace it. Later tests need it to connect.
    const QByteArray senha = qgetenv("REPOSICAO_CLOUD_PASSWORD");
    {
        qunsetenv("REPOSICAO_CLOUD_PASSWORD");
        Dados md(loja.config());
        try {
            md.nuvem.Connect();
            FAIL();
        } catch (const ErroCredenciais& e) {
            EXPECT_TRUE(QString::fromUtf8(e.what()).contains(QStringLiteral("REPOSICAO_CLOUD_PASSWORD")));
        }
        qputenv("REPOSICAO_CLOUD_PASSWORD", "errada00");
        // A new module is built after the variable changes, so this attempt owes nothing to the
        // one that failed for lack of a password.
        Dados md2(loja.config());
        try {
            md2.nuvem.Connect();
            FAIL();
        } catch (const ErroBanco& e) {
            const QString m = QString::fromUtf8(e.what());
            EXPECT_TRUE(m.contains(QStringLiteral("password authentication failed"))) << m.toStdString();
            // The server's own reason must reach the message, but the password that was tried must
            // not.
            EXPECT_FALSE(m.contains(QStringLiteral("errada00")));
        }
        qputenv("REPOSICAO_CLOUD_PASSWORD", senha);
    }
    {
        // A credentials file that others can read is refused; a private one is used.
        Config cfg = loja.config();
        cfg.credentialsFile = loja.raiz() + QStringLiteral("/senhas.ini");
        QFile f(cfg.credentialsFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("[Cloud]\nPassword=" + senha + "\n");
        f.close();
        // With the variable unset, the password can come only from the file, so the two results
        // below depend on its permissions.
        qunsetenv("REPOSICAO_CLOUD_PASSWORD");
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
        Dados md(cfg);
        EXPECT_THROW(md.nuvem.Connect(), ErroCredenciais);
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        // The same object connects after the permissions are mended: a refusal is not remembered,
        // and the file is looked at again.
        EXPECT_NO_THROW(md.nuvem.Connect());
        qputenv("REPOSICAO_CLOUD_PASSWORD", senha);
    }
    {
        Config cfg = loja.config();
        cfg.nuvem.port = 1; // nothing listens there
        Dados md(cfg);
        try {
            md.nuvem.Connect();
            FAIL();
        } catch (const ConexaoPerdida& e) {
            EXPECT_TRUE(QString::fromUtf8(e.what()).contains(QStringLiteral("não foi possível conectar")));
        }
    }
}

TEST_F(CamadaDeDados, ReconectaQuandoAConexaoCaiuAntesDoComando) {
    ConsultaNuvem q(QStringLiteral("q"), &md->nuvem);
    abre(q, QStringLiteral("SELECT pg_backend_pid()"));
    q.Open();
    const QString pid = q.FieldByName(QStringLiteral("pg_backend_pid")).AsString();
    // The session ends while no statement is running. The next command was not under way, so it
    // can run on a new connection without the risk of running twice, and the changed backend pid
    // proves that it did.
    Matador(nuvem().porta()).mata(pid.toUtf8());
    abre(q, QStringLiteral("SELECT pg_backend_pid()"));
    q.Open();
    EXPECT_NE(q.FieldByName(QStringLiteral("pg_backend_pid")).AsString(), pid);
}

TEST_F(CamadaDeDados, EscritaSemRespostaNaoEReenviada) {
    ConsultaNuvem q(QStringLiteral("q"), &md->nuvem);
    nuvem().executa(QStringLiteral("INSERT INTO loja_vendas (cnpj, numerovenda) VALUES ('L', 1)"));
    abre(q, QStringLiteral("SELECT pg_backend_pid()"));
    q.Open();
    const QString pid = q.FieldByName(QStringLiteral("pg_backend_pid")).AsString();
    // ExecSQL blocks this thread, so the kill comes from another. It waits until the server
    // reports that very session asleep in pg_sleep, which guarantees that the update has started
    // and not finished.
    std::thread assassino([&] {
        Matador m(NuvemTeste::instancia().porta());
        m.mata(m.espera(QStringLiteral("pid = %1 AND wait_event = 'PgSleep'").arg(pid)), false);
    });
    // pg_sleep(2) yields a non-null value, so the condition holds for the row and merely keeps the
    // statement running long enough to be interrupted.
    abre(q, QStringLiteral("UPDATE loja_vendas SET numerovenda = numerovenda + 1 "
                           "WHERE cnpj = :Par0 AND pg_sleep(2) IS NOT NULL"));
    q.Param(0).SetAsString(QStringLiteral("L"));
    // Once a write has been sent and the connection is lost, the client cannot tell whether it
    // took effect, so it reports that doubt instead of trying again.
    EXPECT_THROW(q.ExecSQL(), ResultadoIncerto);
    assassino.join();
    // The server rolled the interrupted update back, leaving 1. A silent resend would have made it
    // 2.
    EXPECT_EQ(nuvem().valor(QStringLiteral("SELECT numerovenda FROM loja_vendas")), QStringLiteral("1"));
    // The next command gets a fresh connection.
    abre(q, QStringLiteral("SELECT 1 AS um"));
    q.Open();
    EXPECT_EQ(q.FieldByName(QStringLiteral("um")).AsInteger(), 1);
}

} // namespace
