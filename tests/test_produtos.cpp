// Product changes download and stock upload against a real PostgreSQL cluster and real table files.
#include "CargaDoEstoque.h"
#include "Dados.h"
#include "Fase.h"
#include "ProdutosLoja.h"
#include "ProgressoGravado.h"
#include "Sincronizacao.h"
#include "Suporte.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

using namespace rp;
using rp::teste::LojaTeste;
using rp::teste::nuvem;
using rp::teste::NuvemTeste;

namespace {

// Drives the product-change download (phase 1) and the stock upload (phase 2) and compares what
// they leave: local rows, cloud rows, AtualizarNuvem flags and recorded progress events. A test
// seeds the shop's CadProdutos and the cloud tables, calls roda, then reads both sides back as
// text with fields joined by '|'. estoqueEnviado chooses phase 2's mode, false for the full upload
// and true for flagged quantities, and it outlives a run, so a test that stands for a restart
// rebuilds md and clears it. ui.aoProcessar lets a test write to either side while a run is under
// way.
const QString L = QStringLiteral("11111111111111");

using rp::teste::ProgressoGravado;

// Holds one shop, its data module and the recorded screen for a test. The cloud behind nuvem() is
// shared by the tests, so novaLoja empties it before a shop is made; expectations that count a
// whole cloud table rely on that.
class Produtos : public ::testing::Test {
protected:
    // The directory matters as well as the CNPJ: with '/Loja' the runs work on the plain cloud
    // tables, while the homologation test passes '/loja' and finds its work in the _tmp ones.
    void SetUp() override { novaLoja(L, QStringLiteral("/Loja")); }

    // Puts both sides back to the start, so a test that loops over cases calls it at the top of
    // each one. Giving ui a fresh value also drops the events and the aoProcessar hook of the case
    // before, and clearing estoqueEnviado makes the next phase 2 a full upload.
    void novaLoja(const QString& cnpj, const QString& diretorio) {
        nuvem().limpa();
        // The data module was built from the old shop's configuration, so it goes before that shop
        // is replaced; the other order would leave it working on files whose owner is already
        // gone.
        md.reset();
        loja = std::make_unique<LojaTeste>(cnpj, diretorio);
        md = std::make_unique<Dados>(loja->config());
        estoqueEnviado = false;
        ui = ProgressoGravado{};
    }

    // The run's frame around phases 1 and 2 only; returns the error that ended it, or empty.
    QString roda(bool fase1 = true, bool fase2 = true) {
        // The context is new for each run, so the held rows returned below belong to this run
        // alone. md, ui, estoqueEnviado and the clock are the fixture's and carry over, which is
        // how a second roda in one test behaves as the next cycle of the same process.
        sync::Contexto ctx = teste::contextoDeFase(*md, ui, estoqueEnviado, relogio.relogio());
        try {
            md->AbreLojas();
            // This is the first event of every run made through roda, which is why tests of phase
            // 2 compare ui.eventos.mid(1).
            ui.Mostra(QStringLiteral("Verificando se existem prod. para excluir ou atualizar..."));
            ProdutosLoja(md->local).confere();
            ui.ProcessaMensagens();
            if (fase1)
                sync::Fase1ProdutosAlterados(ctx);
            // Phase 2 comes after phase 1 in the same run, so a product renamed by a change row
            // and sold in the shop gets both its new name and its new quantity in the cloud in one
            // call.
            if (fase2)
                sync::Fase2Estoque(ctx);
        } catch (const std::exception& e) {
            // A phase may throw with a cloud transaction open. Undoing it here lets the next roda
            // of the same test start outside any transaction, and lets tests read the cloud as the
            // failed run left it.
            md->nuvem.desfaz();
            // The messages carry accented text such as 'não aceita', which tests compare with
            // UTF-8 literals, so the bytes are decoded as UTF-8.
            return QString::fromUtf8(e.what());
        }
        // Errors and held rows come back through the same string. Comparing the result with
        // QString() therefore checks two things at once: nothing was thrown and no row was held
        // back.
        return ctx.retidas.join(QStringLiteral("; ")); // rows held back, if any
    }

    // Product-change rows: each tuple gives cnpj, quantidade, tipo, codgrupo, codproduto,
    // descricao, unidade, codsittrib, ncm, cor, tamanho, codbarras, precoatacado, precovarejo,
    // fabricacao, permitedesc.
    void alteracoes(const QString& tabela, const QString& tuplas) {
        // The tuples are pasted into the statement as they are, so callers write their own SQL
        // quotes and may pass several tuples separated by commas. Both texts go in through one arg
        // call, so a percent sign followed by a digit inside a tuple is not taken for a
        // placeholder.
        nuvem().executa(
            QStringLiteral("INSERT INTO %1 (cnpj, quantidade, tipo, codgrupo, codproduto, descricao, unidade, "
                           "codsittrib, ncm, cor, tamanho, codbarras, precoatacado, precovarejo, fabricacao, "
                           "permitedesc) VALUES %2")
                .arg(tabela, tuplas));
    }
    // Writes through the test shop and not through md, so it can stand for the point-of-sale
    // software changing the table between runs or, from the aoProcessar hook, in the middle of
    // one.
    void local(const QString& sql) { loja->executa(QStringLiteral("CadProdutos"), sql); }
    // Rows come back in the order of their codes as the shop's columns compare them. Where the
    // codes are text, ' 1' sorts before '01' and '01' before '1', and the expected lists follow
    // that order.
    QStringList locais(const QString& colunas) {
        return loja->linhas(QStringLiteral("CadProdutos"),
                            QStringLiteral("SELECT %1 FROM CadProdutos ORDER BY CodGrupo, CodProduto").arg(colunas));
    }
    // One entry a product, as 'group|product|flag': '1|2|1' is product 1/2 still waiting to go up,
    // '1|2|0' the same product with nothing pending.
    QStringList marcas() { return locais(QStringLiteral("CodGrupo, CodProduto, AtualizarNuvem")); }
    // Reads the rows of every store, so an expected list also shows that another store's rows were
    // left alone. The table can be named to look at the change tables, the sizes or the _tmp
    // copies in the same form.
    QStringList naNuvem(const QString& colunas, const QString& tabela = QStringLiteral("loja_cadprodutos")) {
        return nuvem().linhas(
            QStringLiteral("SELECT %1 FROM %2 ORDER BY cnpj, codgrupo, codproduto").arg(colunas, tabela));
    }

    // The statement that gives these product-table columns back the types they have now.
    static QString tiposDeVolta(const QStringList& colunas) {
        // The types are read when this is called, so it must run before a case alters the columns;
        // the statement it returns is kept and executed at the end of the case. Called after the
        // ALTER it would only restore the altered types.
        QStringList partes;
        for (const QString& c : colunas) {
            // The type modifier is asked for too, so a length or a precision comes back with the
            // type name and the column is restored to its exact declaration, not just to its
            // family.
            const QString tipo =
                nuvem().valor(QStringLiteral("SELECT format_type(atttypid, atttypmod) FROM pg_attribute "
                                             "WHERE attrelid = 'loja_cadprodutos'::regclass AND "
                                             "attname = '%1'")
                                  .arg(c));
            // The conversion goes through text because a direct cast may not exist between the two
            // types. For codgrupo declared integer this gives 'ALTER codgrupo TYPE integer USING
            // codgrupo::text::integer', which also works after a case has made it varchar(10).
            partes << QStringLiteral("ALTER %1 TYPE %2 USING %1::text::%2").arg(c, tipo);
        }
        return QStringLiteral("ALTER TABLE loja_cadprodutos ") + partes.join(QStringLiteral(", "));
    }

    // The layouts differ: a column that tells the product table's rows apart for the test (our
    // id, or the office's serial), whether the table's key allows a product twice, and whether
    // the shop keeps its codes as text.
    static QString colunaDaLinha() {
        // conta gives 1 where the product table has a column called id and 0 where it has none, so
        // the choice follows the layout the cloud was created with and the tests need no setting
        // of their own.
        return nuvem().conta(QStringLiteral("SELECT count(*) FROM pg_attribute WHERE attrelid = "
                                            "'loja_cadprodutos'::regclass AND attname = 'id'"))
                   ? QStringLiteral("id")
                   : QStringLiteral("seq");
    }
    static bool produtoRepete() {
        // Counts the pairs of a unique index and one of the two code columns in it. A unique key
        // on cnpj, codgrupo and codproduto gives 2, so a product cannot repeat; a key on id alone,
        // or on cnpj and id, gives 0, so it can.
        return nuvem().conta(QStringLiteral("SELECT count(*) FROM pg_index i JOIN pg_attribute a ON a.attrelid = "
                                            "i.indrelid AND a.attnum = ANY (i.indkey) WHERE i.indrelid = "
                                            "'loja_cadprodutos'::regclass AND i.indisunique AND a.attname IN "
                                            "('codgrupo', 'codproduto')")) < 2;
    }
    bool codigosDeTexto() {
        // SQLite reports the type as the CREATE TABLE wrote it, so a column declared VARCHAR(20)
        // passes the prefix test and INTEGER does not. CodGrupo is looked at for both code
        // columns, so a layout must declare the two alike.
        return loja
            ->valor(QStringLiteral("CadProdutos"), QStringLiteral("SELECT type FROM pragma_table_info("
                                                                  "'CadProdutos') WHERE name = 'CodGrupo'"))
            .startsWith(QStringLiteral("VARCHAR"));
    }

    // Members are destroyed in reverse order of declaration, so with loja declared before md the
    // data module is gone before the shop it was built on. Swapping these two lines would reverse
    // that.
    std::unique_ptr<LojaTeste> loja;
    std::unique_ptr<Dados> md;
    ProgressoGravado ui;
    // False makes phase 2 compare and send the whole stock; a full upload that succeeds turns it
    // true, and later runs send flagged quantities. Tests set it to true to begin in quantity
    // mode, or to false to act a restart; a failed upload must leave it false.
    bool estoqueEnviado = false;
    teste::RelogioTeste relogio;
};

// ---- Product changes download -----------------------------------------------------------------

TEST_F(Produtos, AlteracoesGravamNosDoisLadosConformeOTipo) {
    // Product 1/20 starts with a minimum of 2, a quantity of 7 and its flag set. A change row
    // carries none of the three, so the expected '|2|7|1' at the end of its line shows that
    // applying a change neither resets the stock nor loses a pending upload.
    local(QStringLiteral("INSERT INTO CadProdutos (CodGrupo, CodProduto, Descricao, Unidade, SitTrib, NCM, Cor, "
                         "QtdeMinima, QtdeAtual, AtualizarNuvem) VALUES (1, 20, 'Velha', 'CX', '040', '1111', 'Roxo', "
                         "2, 7, 1)"));
    nuvem().executa(QStringLiteral("INSERT INTO loja_cadprodutos (cnpj, codgrupo, codproduto, descricao, unidade, cor, "
                                   "qtdeminima, qtdeatual, fabricacao, permitedesc) VALUES "
                                   "('11111111111111', 1, 20, 'Velha', 'CX', 'Roxo', 2, 7, 'x', true)"));
    // Types 'A' and empty are applied. 'a' and 'X' are walked and consumed but write no product,
    // so the type is compared with its case. The row with quantidade 1 and the other store's row
    // fall outside the selection, which is why the bar's maximum is 4 and not 6.
    alteracoes(
        QStringLiteral("loja_transfprodloja"),
        QStringLiteral(
            "('11111111111111', 0, 'A', '1', '10', 'Camisa nova', 'UN', '060', '61091000', 'Azul', 'M', "
            "'789001', 12.50, 19.90, 'Fab A', true), "
            // empty tipo; empty unidade, codsittrib, ncm keep the local values; empty descricao does not
            "('11111111111111', 0, '', '1', '20', '', '', '', '', 'Verde', 'G', '789002', 5, 9, 'Fab B', false), "
            "('11111111111111', 0, 'a', '1', '30', 'Minúsculo', 'UN', '', '', '', '', '', 1, 1, '', true), "
            "('11111111111111', 0, 'X', '1', '40', 'Outro', 'UN', '', '', '', '', '', 1, 1, '', true), "
            "('11111111111111', 1, 'A', '1', '50', 'Reservado', 'UN', '', '', '', '', '', 1, 1, '', true), "
            "('22222222222222', 0, 'A', '1', '60', 'Outra loja', 'UN', '', '', '', '', '', 1, 1, '', true)"));
    // This row is null almost wherever it can be: a null tipo counts as an empty one and is
    // applied, a null fabricacao ends as empty text and a null permitedesc as false, while a null
    // precoatacado stays null.
    alteracoes(QStringLiteral("loja_transfprodnovoloja"),
               QStringLiteral("('11111111111111', 0, NULL, '2', '5', 'Novo', NULL, NULL, NULL, 'Preto', 'U', '7', "
                              "NULL, 3, NULL, NULL)"));

    ASSERT_EQ(roda(true, false), QString());

    // Product 1/20 takes the empty description as it is but keeps 'CX', '040' and '1111', whose
    // incoming values are empty. New products start with zero minimum, zero quantity and a clear
    // flag, so a download alone gives phase 2's quantity mode nothing to send for them.
    EXPECT_EQ(locais(QStringLiteral("CodGrupo, CodProduto, Descricao, Unidade, SitTrib, NCM, Cor, Tamanho, CodBarras, "
                                    "PrecoAtacado, PrecoVarejo, Fabricacao, PermiteDesc, QtdeMinima, QtdeAtual, "
                                    "AtualizarNuvem")),
              (QStringList{
                  QStringLiteral("1|10|Camisa nova|UN|060|61091000|Azul|M|789001|12.5|19.9|Fab A|1|0|0|0"),
                  QStringLiteral("1|20||CX|040|1111|Verde|G|789002|5|9|Fab B|0|2|7|1"),
                  QStringLiteral("2|5|Novo|<null>|<null>|<null>|Preto|U|7|<null>|3||0|0|0|0"),
              }));
    // The cloud row does not take the unit from a change: 1/10 arrives with 'UN' and has a null
    // unidade here, although the local row above has it, and 1/20 keeps the 'CX' it had.
    EXPECT_EQ(
        naNuvem(QStringLiteral("cnpj, codgrupo, codproduto, descricao, unidade, cor, tamanho, codbarras, "
                               "precoatacado, precovarejo, fabricacao, permitedesc, qtdeminima, qtdeatual")),
        (QStringList{
            QStringLiteral("11111111111111|1|10|Camisa nova|<null>|Azul|M|789001|12.50|19.90|Fab A|t|0.000|0.000"),
            QStringLiteral("11111111111111|1|20||CX|Verde|G|789002|5.00|9.00|Fab B|f|2.000|7.000"),
            QStringLiteral("11111111111111|2|5|Novo|<null>|Preto|U|7|<null>|3.00||f|0.000|0.000"),
        }));
    // Rows of other quantities and other stores are never read nor deleted.
    EXPECT_EQ(naNuvem(QStringLiteral("cnpj, codproduto"), QStringLiteral("loja_transfprodloja")),
              (QStringList{QStringLiteral("11111111111111|50"), QStringLiteral("22222222222222|60")}));
    // The single row of the new-products table is consumed even though its tipo was null, as it
    // was read and applied.
    EXPECT_EQ(nuvem().conta(QStringLiteral("SELECT count(*) FROM loja_transfprodnovoloja")), 0);

    // The second walk keeps the first walk's last text while the bar counts its own rows.
    EXPECT_EQ(ui.eventos, (QStringList{
                              QStringLiteral("Mostra:Verificando se existem prod. para excluir ou atualizar..."),
                              QStringLiteral("Maximo:4"),
                              QStringLiteral("Mostra:Atualizando produto: Camisa nova"),
                              QStringLiteral("Mostra:Atualizando produto: "),
                              QStringLiteral("Mostra:Atualizando produto: Minúsculo"),
                              QStringLiteral("Mostra:Atualizando produto: Outro"),
                              QStringLiteral("Maximo:1"),
                              QStringLiteral("Mostra:"),
                          }));
    // The bar is back at its start once the phase ends, whatever maximum the last walk gave it.
    EXPECT_EQ(ui.pos, 0);
}

// Removal takes the product and its sizes from the cloud, then the local row. Both change rows are
// consumed, also the one for 1/99, which finds no local product and so deletes nothing.
TEST_F(Produtos, RemocaoApagaSoOProdutoDaLojaQueExisteLocalmente) {
    local(QStringLiteral("INSERT INTO CadProdutos (CodGrupo, CodProduto, Descricao) VALUES (1, 10, 'Sai'), "
                         "(1, 11, 'Fica')"));
    // Each neighbour tests one part of the delete's condition: 1/11 is another product of the same
    // store, 1/99 is a product the shop no longer has, and the last row is the same product 1/10
    // under another CNPJ.
    nuvem().executa(QStringLiteral(
        "INSERT INTO loja_cadprodutos (cnpj, codgrupo, codproduto) VALUES ('11111111111111', 1, 10), "
        "('11111111111111', 1, 11), ('11111111111111', 1, 99), ('22222222222222', 1, 10); "
        "INSERT INTO loja_cadprodutostabtamanholoja (cnpj, codgrupo, codproduto, tamanho) VALUES "
        "('11111111111111', 1, 10, 'P'), ('11111111111111', 1, 10, 'M'), ('11111111111111', 1, 11, 'P'), "
        "('11111111111111', 1, 99, 'P'), ('22222222222222', 1, 10, 'P')"));
    // 1/99 is gone locally: its cloud rows stay.
    alteracoes(
        QStringLiteral("loja_transfprodloja"),
        QStringLiteral("('11111111111111', 0, 'E', '1', '10', 'Sai', '', '', '', '', '', '', 0, 0, '', false), "
                       "('11111111111111', 0, 'E', '1', '99', 'Já saiu', '', '', '', '', '', '', 0, 0, '', false)"));

    ASSERT_EQ(roda(true, false), QString());

    EXPECT_EQ(locais(QStringLiteral("CodProduto")), QStringList{QStringLiteral("11")});
    // One list serves both tables because every product that stays has exactly one size row here.
    // The removed product had two, 'P' and 'M', so a delete that took a single size would leave an
    // extra '11111111111111|10' in the second comparison.
    const QStringList restantes{QStringLiteral("11111111111111|11"), QStringLiteral("11111111111111|99"),
                                QStringLiteral("22222222222222|10")};
    EXPECT_EQ(naNuvem(QStringLiteral("cnpj, codproduto")), restantes);
    EXPECT_EQ(naNuvem(QStringLiteral("cnpj, codproduto"), QStringLiteral("loja_cadprodutostabtamanholoja")), restantes);
    EXPECT_EQ(nuvem().conta(QStringLiteral("SELECT count(*) FROM loja_transfprodloja")), 0);
}

// The change rows are deleted after both walks, so a row inserted between the reading and the
// deleting must survive. This holds when the delete names the rows that were read; one that
// repeated the selection's condition would drop 30 and 40 without ever applying them.
TEST_F(Produtos, LinhaQueChegaDepoisDaLeituraFicaParaAProximaExecucao) {
    alteracoes(
        QStringLiteral("loja_transfprodloja"),
        QStringLiteral("('11111111111111', 0, 'A', '1', '10', 'Lida 1', '', '', '', '', '', '', 1, 1, '', true)"));
    alteracoes(
        QStringLiteral("loja_transfprodnovoloja"),
        QStringLiteral("('11111111111111', 0, 'A', '1', '20', 'Lida 2', '', '', '', '', '', '', 1, 1, '', true)"));
    // Both walks are over and the deletes not yet sent when the window last processes events.
    bool chegou = false;
    ui.aoProcessar = [&] {
        // The moment is known by what the screen holds: an empty text comes after the walks, and
        // three events mean the opening message and both maximums have gone by. The flag makes it
        // happen once, as the second run passes the same point with the hook still set.
        if (chegou || ui.texto != QString() || ui.eventos.size() < 3)
            return;
        chegou = true;
        alteracoes(QStringLiteral("loja_transfprodloja"),
                   QStringLiteral(
                       "('11111111111111', 0, 'A', '1', '30', 'Tardia 1', '', '', '', '', '', '', 1, 1, '', true)"));
        alteracoes(QStringLiteral("loja_transfprodnovoloja"),
                   QStringLiteral(
                       "('11111111111111', 0, 'A', '1', '40', 'Tardia 2', '', '', '', '', '', '', 1, 1, '', true)"));
    };

    ASSERT_EQ(roda(true, false), QString());
    // Shows that the hook really found its moment. Without it a change in the progress messages
    // would surface further down as missing products, with no hint of the cause.
    ASSERT_TRUE(chegou);
    EXPECT_EQ(locais(QStringLiteral("CodProduto")), (QStringList{QStringLiteral("10"), QStringLiteral("20")}));
    // Just the late rows are left, one in each table; 10 and 20 were read and are gone.
    EXPECT_EQ(nuvem().linhas(QStringLiteral("SELECT codproduto FROM loja_transfprodloja UNION ALL "
                                            "SELECT codproduto FROM loja_transfprodnovoloja")),
              (QStringList{QStringLiteral("30"), QStringLiteral("40")}));

    // The second run sees 30 and 40 as ordinary pending rows. Products 10 and 20 stay as the first
    // run wrote them.
    ASSERT_EQ(roda(true, false), QString());
    EXPECT_EQ(locais(QStringLiteral("CodProduto")),
              (QStringList{QStringLiteral("10"), QStringLiteral("20"), QStringLiteral("30"), QStringLiteral("40")}));
    EXPECT_EQ(nuvem().conta(QStringLiteral("SELECT (SELECT count(*) FROM loja_transfprodloja) + "
                                           "(SELECT count(*) FROM loja_transfprodnovoloja)")),
              0);
}

// Applying the rows in order makes the last one win, so the outcome depends on the reading order
// alone. The two rows differ in description and price, which shows at once which of them was
// written last.
TEST_F(Produtos, DuasLinhasDoMesmoProdutoValeAUltima) {
    // Two changes of one product, in both tables: the later (in the table's key order, by
    // position where it has none) is what stays on both sides. With a key, the earlier row is
    // written again under its own key first, so that it lies after the later one in the table
    // and its index, and a read in no order of the key would meet it last.
    const bool comChave = nuvem().conta(QStringLiteral("SELECT count(*) FROM pg_index WHERE indrelid = "
                                                       "'loja_transfprodloja'::regclass AND indisprimary")) > 0;
    for (const char* tabela : {"loja_transfprodloja", "loja_transfprodnovoloja"}) {
        SCOPED_TRACE(tabela);
        // Each table is tested alone from an empty state, so the product written through the first
        // cannot stand in for the second's result.
        novaLoja(L, QStringLiteral("/Loja"));
        alteracoes(QLatin1String(tabela),
                   QStringLiteral("('11111111111111', 0, 'A', '1', '10', 'Primeira', 'UN', '', '', '', '', '', 1, 10, "
                                  "'', true)"));
        alteracoes(QLatin1String(tabela),
                   QStringLiteral("('11111111111111', 0, 'A', '1', '10', 'Segunda', 'UN', '', '', '', '', '', 1, 20, "
                                  "'', true)"));
        // The delete returns the whole row, key included, and the insert puts it back unchanged
        // but for its place in the table. In a table without a key this would really alter the
        // order the test relies on, so it is skipped there.
        if (comChave)
            nuvem().executa(QStringLiteral("WITH d AS (DELETE FROM %1 WHERE descricao = 'Primeira' RETURNING *) "
                                           "INSERT INTO %1 SELECT * FROM d")
                                .arg(QLatin1String(tabela)));
        ASSERT_EQ(roda(true, false), QString());
        // The same price reads '20' locally and '20.00' in the cloud, whose column has two
        // decimals. Both must be the second row's.
        EXPECT_EQ(locais(QStringLiteral("Descricao, PrecoVarejo")), QStringList{QStringLiteral("Segunda|20")});
        EXPECT_EQ(naNuvem(QStringLiteral("descricao, precovarejo")), QStringList{QStringLiteral("Segunda|20.00")});
        EXPECT_EQ(nuvem().conta(QStringLiteral("SELECT count(*) FROM %1").arg(QLatin1String(tabela))), 0);
    }
}

// A row that cannot be applied ends the run with an error naming its product; no row of either
// table is deleted, and once it is mended the next run applies them all.
TEST_F(Produtos, LinhaRuimNoSegundoPasseNaoConsomeNenhumaLinha) {
    // Three ways for a row to fail: a value that is no truth value, a constraint of the cloud
    // table, and a value the cloud column's type cannot hold. A case gives the SQL that sets the
    // trap, the bad row, the SQL that mends row and table, and two pieces the error must contain.
    const struct {
        const char* caso;
        const char* prepara;     // cloud SQL before the bad row is inserted
        const char* ruim;        // the new-products row that fails
        const char* conserta;    // cloud SQL that mends it
        const char* nomeNoErro;  // the product as the error names it
        const char* causaNoErro; // what refused it
    } casos[] = {
        {"permitedesc that is not a truth value",
         "ALTER TABLE loja_transfprodnovoloja ALTER permitedesc TYPE varchar(10)",
         "('11111111111111', 0, 'A', '12', '30', 'Desconto ruim', '', '', '', '', '', '', 1, 1, '', 'talvez')",
         "UPDATE loja_transfprodnovoloja SET permitedesc = 'true'; ALTER TABLE loja_transfprodnovoloja ALTER "
         "permitedesc TYPE boolean USING permitedesc::boolean",
         "12/30 \"Desconto ruim\"", "permitedesc"},
        {"a cloud row that a constraint rejects",
         "ALTER TABLE loja_cadprodutos ADD CONSTRAINT preco_valido CHECK (precovarejo >= 0)",
         "('11111111111111', 0, 'A', '12', '30', 'Preço ruim', '', '', '', '', '', '', 1, -1, '', true)",
         "UPDATE loja_transfprodnovoloja SET precovarejo = 1; ALTER TABLE loja_cadprodutos DROP CONSTRAINT "
         "preco_valido",
         "12/30 \"Preço ruim\"", "preco_valido"},
        {"a value the cloud product's column cannot take",
         "ALTER TABLE loja_cadprodutos ALTER codbarras TYPE integer USING nullif(codbarras, '')::integer",
         "('11111111111111', 0, 'A', '12', '30', 'Código ruim', '', '', '', '', '', 'ABC', 1, 1, '', true)",
         "UPDATE loja_transfprodnovoloja SET codbarras = '7'; ALTER TABLE loja_cadprodutos ALTER codbarras TYPE "
         "varchar(40)",
         "12/30 \"Código ruim\"", "a coluna codbarras de loja_cadprodutos não aceita 'ABC'"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        novaLoja(L, QStringLiteral("/Loja"));
        if (*c.prepara)
            nuvem().executa(QString::fromUtf8(c.prepara));
        // This good row sits in the other table and is walked before the bad one. It must still be
        // pending after the failure, which shows that no table's rows are deleted until both walks
        // have ended well.
        alteracoes(
            QStringLiteral("loja_transfprodloja"),
            QStringLiteral("('11111111111111', 0, 'A', '1', '10', 'Boa', '', '', '', '', '', '', 1, 1, '', true)"));
        // The bad tuple goes in after a good one of the same table, so the failure comes when 1/20
        // has already been walked. That row stays pending too, and applying it again in the next
        // run does no harm.
        alteracoes(QStringLiteral("loja_transfprodnovoloja"),
                   QStringLiteral("('11111111111111', 0, 'A', '1', '20', 'Boa também', '', '', '', '', '', '', 1, 1, "
                                  "'', true), ") +
                       QString::fromUtf8(c.ruim));

        // Both phases are asked for, but the error ends the run in phase 1. The message must give
        // the product, the cause and the table the row came from, enough to find the row among the
        // pending ones.
        const QString erro = roda();
        EXPECT_TRUE(erro.contains(QString::fromUtf8(c.nomeNoErro))) << erro.toStdString();
        // Letter case is ignored for the cause, since part of it may be a message worded by the
        // server or a column name as another layer writes it.
        EXPECT_TRUE(erro.contains(QString::fromUtf8(c.causaNoErro), Qt::CaseInsensitive)) << erro.toStdString();
        EXPECT_TRUE(erro.contains(QStringLiteral("loja_transfprodnovoloja"))) << erro.toStdString();
        EXPECT_EQ(nuvem().conta(QStringLiteral("SELECT count(*) FROM loja_transfprodloja")), 1);
        EXPECT_EQ(nuvem().conta(QStringLiteral("SELECT count(*) FROM loja_transfprodnovoloja")), 2);

        // Mending corrects the stored row and also takes back the table change, so the next case
        // starts from the usual columns and constraints.
        nuvem().executa(QString::fromUtf8(c.conserta));
        EXPECT_EQ(roda(), QString());
        EXPECT_EQ(locais(QStringLiteral("CodGrupo, CodProduto")),
                  (QStringList{QStringLiteral("1|10"), QStringLiteral("1|20"), QStringLiteral("12|30")}));
        // The two counts are added into one number, so zero means that both change tables were
        // emptied.
        EXPECT_EQ(nuvem().conta(QStringLiteral("SELECT (SELECT count(*) FROM loja_transfprodloja) + "
                                               "(SELECT count(*) FROM loja_transfprodnovoloja)")),
                  0);
    }
}

// A key is compared as the exact text its columns hold. Where the shop's code columns are
// integers, a row whose key is not a whole number's exact text ('01' for 1) is held back, left
// pending and named, and never taken for another product; where they are text, every such code
// is a product of its own.
TEST_F(Produtos, ChaveComparadaComoOTextoQueAColunaGuarda) {
    // Products 1/1 and 1/101 are what the odd codes below turn into if read as numbers:
    // '01'/'0101' would become 1/101 and ' 1'/'1' would become 1/1. A loose comparison would show
    // up as a changed name or a removed product.
    local(QStringLiteral("INSERT INTO CadProdutos (CodGrupo, CodProduto, Descricao) VALUES (1, 1, 'Um'), "
                         "(1, 101, 'Cento e um')"));
    nuvem().executa(QStringLiteral("INSERT INTO loja_cadprodutos (cnpj, codgrupo, codproduto, descricao) VALUES "
                                   "('11111111111111', '1', '1', 'Um'), ('11111111111111', '1', '101', 'Cento e um'); "
                                   "INSERT INTO loja_cadprodutostabtamanholoja (cnpj, codgrupo, codproduto, tamanho) "
                                   "VALUES ('11111111111111', '1', '1', 'P')"));
    // With integer codes, four of these five rows are held: the renaming, the removal, the row
    // with a leading space and the one with a plus sign. The fifth has type 'X', which is never
    // applied, so its code does not matter and it is consumed without being named.
    alteracoes(
        QStringLiteral("loja_transfprodloja"),
        QStringLiteral("('11111111111111', 0, 'A', '01', '0101', 'Reescrito', '', '', '', '', '', '', 1, 1, '', true), "
                       "('11111111111111', 0, 'E', '01', '1', '', '', '', '', '', '', '', 1, 1, '', true), "
                       "('11111111111111', 0, '', ' 1', '1', 'Espaço', '', '', '', '', '', '', 1, 1, '', true), "
                       "('11111111111111', 0, 'X', '01', '1', 'Ignorado', '', '', '', '', '', '', 1, 1, '', true), "
                       "('11111111111111', 0, 'A', '1', '+101', 'Sinal', '', '', '', '', '', '', 1, 1, '', true)"));
    // An ordinary change in the other table shows that held rows do not stop the run: 1/1 gets its
    // new name while its lookalikes wait.
    alteracoes(
        QStringLiteral("loja_transfprodnovoloja"),
        QStringLiteral("('11111111111111', 0, 'A', '1', '1', 'Um novo', '', '', '', '', '', '', 1, 1, '', true)"));
    // The same rows have two right outcomes, so the expected products, the report and the number
    // of pending rows all branch on this one value.
    const bool texto = codigosDeTexto();
    // With text codes every row applies; the removal of '01'/'1' finds no such product and is
    // consumed without touching product 1.
    const QStringList produtos = texto ? QStringList{QStringLiteral(" 1|1|Espaço"), QStringLiteral("01|0101|Reescrito"),
                                                     QStringLiteral("1|+101|Sinal"), QStringLiteral("1|1|Um novo"),
                                                     QStringLiteral("1|101|Cento e um")}
                                       : QStringList{QStringLiteral("1|1|Um novo"), QStringLiteral("1|101|Cento e um")};

    // The second run shows that holding is steady: the held rows are read and named again, still
    // without touching a product. With text codes it simply finds nothing left to do.
    for (int execucao = 0; execucao < 2; ++execucao) {
        SCOPED_TRACE(execucao);
        const QString retidas = roda(true, false);
        if (texto) {
            EXPECT_EQ(retidas, QString());
        } else {
            // The first piece checks the whole reason, down to the local column that refused the
            // code; the others check that code and type are quoted exactly as stored, so the space
            // in ' 1' and the plus sign stay visible to whoever reads the message.
            for (const char* chave :
                 {"codgrupo '01', codproduto '0101', tipo \"A\"): o código '01' viraria o de outro produto em "
                  "CadProdutos.CodGrupo da loja, uma coluna de números inteiros",
                  "codgrupo '01', codproduto '1', tipo \"E\"", "codgrupo ' 1', codproduto '1', tipo \"\"",
                  "codgrupo '1', codproduto '+101'"})
                EXPECT_TRUE(retidas.contains(QString::fromUtf8(chave))) << chave << " in " << retidas.toStdString();
            EXPECT_FALSE(retidas.contains(QStringLiteral("Ignorado"))) << retidas.toStdString();
        }
        EXPECT_EQ(locais(QStringLiteral("CodGrupo, CodProduto, Descricao")), produtos);
        EXPECT_EQ(naNuvem(QStringLiteral("codgrupo, codproduto, descricao")), produtos);
        // The size row belongs to product 1/1. It would be gone if the removal of '01'/'1' had
        // been taken for that product.
        EXPECT_EQ(nuvem().conta(QStringLiteral("SELECT count(*) FROM loja_cadprodutostabtamanholoja")), 1);
        // The held rows stay pending; the others are consumed.
        EXPECT_EQ(nuvem().conta(QStringLiteral("SELECT count(*) FROM loja_transfprodloja")), texto ? 0 : 4);
        EXPECT_EQ(nuvem().conta(QStringLiteral("SELECT count(*) FROM loja_transfprodnovoloja")), 0);
    }
}

// A shop that keeps its codes as text against a cloud that keeps them as integers: a code the
// cloud would store as another's ('01' as 1) is never sent nor taken for product 1; it stays
// flagged and named, and the products beside it go up.
TEST_F(Produtos, CodigoDeTextoQueANuvemInteiraTrocariaFicaRetido) {
    // The exchange of codes can only happen where the cloud column is an integer, so the test has
    // a subject in that layout alone.
    if (nuvem().valor(QStringLiteral("SELECT format_type(atttypid, NULL) FROM pg_attribute WHERE attrelid = "
                                     "'loja_cadprodutos'::regclass AND attname = 'codgrupo'")) !=
        QLatin1String("integer"))
        GTEST_SKIP() << "this layout keeps the cloud's codes as text";
    // Where the shop's own layout has integer codes, its table is made again with text ones. The
    // CREATE statement is taken from SQLite's catalogue and only the two code columns are changed,
    // so the other columns stay as this shop declares them.
    if (!codigosDeTexto()) {
        const QString criacao = loja->valor(QStringLiteral("CadProdutos"),
                                            QStringLiteral("SELECT sql FROM sqlite_master WHERE name = 'CadProdutos'"));
        // The replacements match the column definitions to the exact number of spaces. A change in
        // how the shop's table is written would leave the text as it was, and the assertion that
        // follows would stop the test there.
        local(QStringLiteral("DROP TABLE CadProdutos; ") +
              QString(criacao)
                  .replace(QStringLiteral("CodGrupo        INTEGER"), QStringLiteral("CodGrupo        VARCHAR(20)"))
                  .replace(QStringLiteral("CodProduto      INTEGER"), QStringLiteral("CodProduto      VARCHAR(20)")));
        ASSERT_TRUE(codigosDeTexto());
        // Built again because the table was dropped and recreated after the first one was made;
        // the run must not start from a data module that saw integer codes.
        md = std::make_unique<Dados>(loja->config());
    }
    // Both products would land on the cloud key 1/1001. Their quantities differ, so the 1.000
    // expected below also shows that '01' did not overwrite the row of '1'.
    local(QStringLiteral("INSERT INTO CadProdutos (CodGrupo, CodProduto, Descricao, QtdeAtual, AtualizarNuvem) VALUES "
                         "('1', '1001', 'Um', 1, 1), ('01', '1001', 'Zero um', 2, 1)"));
    alteracoes(
        QStringLiteral("loja_transfprodloja"),
        QStringLiteral("('11111111111111', 0, 'A', '01', '1001', 'Rebatizado', '', '', '', '', '', '', 1, 1, '', "
                       "true)"));
    const QString recusa = QStringLiteral("o código '01' viraria o de outro produto em codgrupo da nuvem");
    // The run is repeated with the flags set again, to show that the refused code is refused each
    // time and does not slip through once its neighbour has a cloud row.
    for (int execucao = 0; execucao < 2; ++execucao) {
        SCOPED_TRACE(execucao);
        const QString retidas = roda();
        // The code is refused in both directions: as a change row coming down and as a product
        // going up. The reason is the same text, preceded by the row's identity in one case and by
        // the product's code and name in the other.
        EXPECT_TRUE(retidas.contains(QStringLiteral("codgrupo '01', codproduto '1001', tipo \"A\"): ") + recusa))
            << retidas.toStdString();
        EXPECT_TRUE(retidas.contains(QStringLiteral("produto 01/1001 \"Zero um\": ") + recusa))
            << retidas.toStdString();
        EXPECT_EQ(naNuvem(QStringLiteral("codgrupo, codproduto, descricao, qtdeatual")),
                  QStringList{QStringLiteral("1|1001|Um|1.000")});
        // The product that went up loses its flag; the refused one keeps it, so it stays pending
        // and is reported again. '01' is listed first because the codes are ordered as text.
        EXPECT_EQ(marcas(), (QStringList{QStringLiteral("01|1001|1"), QStringLiteral("1|1001|0")}));
        EXPECT_EQ(nuvem().conta(QStringLiteral("SELECT count(*) FROM loja_transfprodloja")), 1);
        local(QStringLiteral("UPDATE CadProdutos SET AtualizarNuvem = 1"));
    }
}

// A removal cut between its cloud and its local step (either refused) completes on the next run.
TEST_F(Produtos, RemocaoInterrompidaCompletaNaProximaExecucao) {
    // The two cases cut the removal at its two points. If the cloud refuses, nothing is gone on
    // either side; if the local table refuses, the cloud rows are already gone, and nuvemApagada
    // tells which state to expect.
    const struct {
        const char* caso;
        const char* nuvemRecusa; // cloud SQL that makes the cloud step fail
        const char* localRecusa; // local SQL that makes the local step fail
        bool nuvemApagada;       // what the failed run leaves
    } casos[] = {
        {"the cloud refuses",
         "CREATE FUNCTION recusa() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'recusado pelo "
         "teste'; END $$; CREATE TRIGGER recusa BEFORE DELETE ON loja_cadprodutostabtamanholoja FOR EACH ROW "
         "EXECUTE FUNCTION recusa()",
         "", false},
        {"the local table refuses", "",
         "CREATE TRIGGER recusa BEFORE DELETE ON CadProdutos BEGIN SELECT RAISE(ABORT, 'recusado pelo teste'); END",
         true},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        novaLoja(L, QStringLiteral("/Loja"));
        local(QStringLiteral("INSERT INTO CadProdutos (CodGrupo, CodProduto, Descricao) VALUES (1, 10, 'Sai')"));
        nuvem().executa(QStringLiteral(
            "INSERT INTO loja_cadprodutos (cnpj, codgrupo, codproduto) VALUES ('11111111111111', 1, 10), "
            "('22222222222222', 1, 10); INSERT INTO loja_cadprodutostabtamanholoja (cnpj, codgrupo, codproduto, "
            "tamanho) VALUES ('11111111111111', 1, 10, 'P'), ('11111111111111', 1, 10, 'M'), "
            "('22222222222222', 1, 10, 'P')"));
        alteracoes(
            QStringLiteral("loja_transfprodloja"),
            QStringLiteral("('11111111111111', 0, 'E', '1', '10', 'Sai', '', '', '', '', '', '', 0, 0, '', false)"));
        if (*c.nuvemRecusa)
            nuvem().executa(QString::fromUtf8(c.nuvemRecusa));
        if (*c.localRecusa)
            local(QString::fromUtf8(c.localRecusa));

        // In both cases the local product is still there after the failure. That matters because
        // removal acts on products found locally: had the local row gone first, the next run would
        // skip the cloud delete, as it does for a product the shop no longer has.
        const QString erro = roda(true, false);
        EXPECT_TRUE(erro.contains(QStringLiteral("recusado pelo teste"))) << erro.toStdString();
        EXPECT_EQ(locais(QStringLiteral("CodProduto")), QStringList{QStringLiteral("10")});
        // The store's cloud rows go together or not at all: one product row and two sizes when the
        // cloud refused, zero of both when only the local step failed. The trigger sits on the
        // sizes alone, so a product deleted apart from them would show as 0 against 1.
        const int daLoja = c.nuvemApagada ? 0 : 1;
        EXPECT_EQ(nuvem().conta(QStringLiteral("SELECT count(*) FROM loja_cadprodutos WHERE cnpj = '11111111111111'")),
                  daLoja);
        EXPECT_EQ(nuvem().conta(QStringLiteral(
                      "SELECT count(*) FROM loja_cadprodutostabtamanholoja WHERE cnpj = '11111111111111'")),
                  2 * daLoja);
        // The change row stays pending after either failure; it is what makes the next run take
        // the removal up again.
        EXPECT_EQ(nuvem().conta(QStringLiteral("SELECT count(*) FROM loja_transfprodloja")), 1);

        // Dropping the function with CASCADE takes its trigger along, so one statement clears the
        // way for the next run.
        if (*c.nuvemRecusa)
            nuvem().executa(QStringLiteral("DROP FUNCTION recusa() CASCADE"));
        if (*c.localRecusa)
            local(QStringLiteral("DROP TRIGGER recusa"));
        // In the second case this run finds no cloud rows left to delete. It must accept that and
        // go on to the local row, or the removal would never finish.
        ASSERT_EQ(roda(true, false), QString());
        EXPECT_EQ(locais(QStringLiteral("CodProduto")), QStringList());
        EXPECT_EQ(naNuvem(QStringLiteral("cnpj, codproduto")), QStringList{QStringLiteral("22222222222222|10")});
        EXPECT_EQ(naNuvem(QStringLiteral("cnpj, codproduto"), QStringLiteral("loja_cadprodutostabtamanholoja")),
                  QStringList{QStringLiteral("22222222222222|10")});
        EXPECT_EQ(nuvem().conta(QStringLiteral("SELECT count(*) FROM loja_transfprodloja")), 0);
    }
}

TEST_F(Produtos, FormasDoCnpjEmCadaComando) {
    // Change rows and new cloud rows take the CNPJ as stored; lookups and deletes the normalised one.
    novaLoja(QStringLiteral("11.111.111/1111-11"), QStringLiteral("/Loja"));
    local(QStringLiteral("INSERT INTO CadProdutos (CodGrupo, CodProduto) VALUES (1, 40)"));
    // Product 1/40 is in the cloud under both forms of the CNPJ, and the removal takes the plain
    // one. 1/10 exists under the plain form and is edited there, and 1/30 exists under neither, so
    // it is inserted with the CNPJ as the shop writes it.
    nuvem().executa(QStringLiteral("INSERT INTO loja_cadprodutos (cnpj, codgrupo, codproduto, descricao) VALUES "
                                   "('11111111111111', 1, 10, 'antes'), ('11111111111111', 1, 40, 'sai'), "
                                   "('11.111.111/1111-11', 1, 40, 'mascarado')"));
    // The last row carries the plain CNPJ. Change rows are matched with the form the shop stores,
    // here the masked one, so it is not read and is still there after the run.
    alteracoes(
        QStringLiteral("loja_transfprodloja"),
        QStringLiteral("('11.111.111/1111-11', 0, 'A', '1', '10', 'editado', '', '', '', '', '', '', 1, 1, '', true), "
                       "('11.111.111/1111-11', 0, 'A', '1', '30', 'novo', '', '', '', '', '', '', 1, 1, '', true), "
                       "('11.111.111/1111-11', 0, 'E', '1', '40', '', '', '', '', '', '', '', 1, 1, '', true), "
                       "('11111111111111', 0, 'A', '1', '50', 'não lida', '', '', '', '', '', '', 1, 1, '', true)"));

    ASSERT_EQ(roda(true, false), QString());
    EXPECT_EQ(
        naNuvem(QStringLiteral("cnpj, codproduto, descricao")),
        (QStringList{QStringLiteral("11.111.111/1111-11|30|novo"), QStringLiteral("11.111.111/1111-11|40|mascarado"),
                     QStringLiteral("11111111111111|10|editado")}));
    EXPECT_EQ(naNuvem(QStringLiteral("cnpj, codproduto"), QStringLiteral("loja_transfprodloja")),
              QStringList{QStringLiteral("11111111111111|50")});
}

// ---- Stock upload: full upload ----------------------------------------------------------------

TEST_F(Produtos, PrimeiraExecucaoEnviaTodosOsProdutosEZeraAsMarcas) {
    // The flags are 1, 0 and 1, and all three products must go up: a full upload ignores them.
    // Product 1/2 brings a tab, a backslash and a line break, which must arrive as they are, and
    // nulls in nearly every other column; 2/1 brings empty texts and zeros, which must not turn
    // into nulls.
    local(QStringLiteral(
        "INSERT INTO CadProdutos (CodGrupo, CodProduto, Descricao, CodBarras, Unidade, Cor, Tamanho, QtdeMinima, "
        "QtdeAtual, ValorBrutoUnit, PrecoAtacado, PrecoVarejo, PrecoCompra, Solicitado, DtSolicitacao, Fabricacao, "
        "PermiteDesc, AtualizarNuvem) VALUES "
        "(1, 1, 'Um', '7891', 'UN', 'Azul', 'M', 1, 10.5, 3.2, 4, 5.5, 2.1, 3, '2026-12-01', 'FabLocal', 1, 1), "
        "(1, 2, 'Dois' || char(9) || 'tab \\ barra' || char(10) || 'linha', NULL, NULL, NULL, NULL, NULL, NULL, "
        "NULL, NULL, NULL, NULL, NULL, NULL, NULL, 0, 0), "
        "(2, 1, 'Três', '', '', '', '', 0, 0, 0, 0, 0, 0, 0, NULL, '', NULL, 1)"));
    // A row of the store to be replaced, one whose product the shop no longer has, and one of
    // another store. After the upload the first has the shop's values, 9/9 is gone and the third
    // is untouched.
    nuvem().executa(
        QStringLiteral("INSERT INTO loja_cadprodutos (cnpj, codgrupo, codproduto, descricao, fabricacao) "
                       "VALUES ('11111111111111', 1, 1, 'velho', 'nuvem'), ('11111111111111', 9, 9, 'sumiu', "
                       "''), ('22222222222222', 1, 1, 'outra loja', 'dela')"));

    ASSERT_EQ(roda(false, true), QString());

    // fabricacao is not among the columns sent: the shop's 'FabLocal' does not arrive and the
    // cloud's earlier 'nuvem' does not stay, so the column ends empty. Null numbers and dates
    // remain null, while null texts arrive empty and a null PermiteDesc becomes false.
    EXPECT_EQ(naNuvem(QStringLiteral("cnpj, codgrupo, codproduto, descricao, codbarras, unidade, cor, tamanho, "
                                     "qtdeminima, qtdeatual, valorbrutounit, precoatacado, precovarejo, precocompra, "
                                     "solicitado, dtsolicitacao, fabricacao, permitedesc")),
              (QStringList{
                  QStringLiteral("11111111111111|1|1|Um|7891|UN|Azul|M|1.000|10.500|3.20|4.00|5.50|2.10|3.000|"
                                 "2026-12-01||t"),
                  // text fields move as text: an empty local value is an empty cloud value
                  QStringLiteral("11111111111111|1|2|Dois\ttab \\ barra\nlinha|||||<null>|<null>|<null>|<null>|"
                                 "<null>|<null>|<null>|<null>||f"),
                  QStringLiteral("11111111111111|2|1|Três|||||0.000|0.000|0.00|0.00|0.00|0.00|0.000|<null>||f"),
                  QStringLiteral("22222222222222|1|1|outra loja|<null>|<null>|<null>|<null>|<null>|<null>|<null>|"
                                 "<null>|<null>|<null>|<null>|<null>|dela|<null>"),
              }));
    // The flags are cleared along with the upload, so the quantity mode that follows does not send
    // the same products again.
    EXPECT_EQ(marcas(), (QStringList{QStringLiteral("1|1|0"), QStringLiteral("1|2|0"), QStringLiteral("2|1|0")}));
    EXPECT_TRUE(estoqueEnviado);
    // Each step of the upload names itself while it waits on the cloud.
    EXPECT_EQ(ui.eventos.mid(1), (QStringList{
                                     QStringLiteral("Mostra:Preparando o envio completo do estoque..."),
                                     QStringLiteral("Maximo:3"),
                                     QStringLiteral("Texto:Atualizando produto: Um"),
                                     QStringLiteral("Texto:Atualizando produto: Dois\ttab \\ barra\nlinha"),
                                     QStringLiteral("Texto:Atualizando produto: Três"),
                                     QStringLiteral("Mostra:Conferindo o estoque da loja na nuvem..."),
                                     QStringLiteral("Mostra:Enviando estoque para a nuvem (3 produtos)..."),
                                     QStringLiteral("Mostra:Gravando estoque na nuvem..."),
                                 }));
    EXPECT_EQ(ui.pos, 0);
}

// An empty shop is a valid full upload: it removes the store's leftover cloud rows, leaves the
// other store's, and counts as sent. Every step still shows its message, with a maximum of 0 and
// '(0 produtos)'.
TEST_F(Produtos, PrimeiraExecucaoSemPendenciasNemProdutos) {
    nuvem().executa(QStringLiteral("INSERT INTO loja_cadprodutos (cnpj, codgrupo, codproduto) VALUES "
                                   "('11111111111111', 1, 1), ('22222222222222', 1, 1)"));
    ASSERT_EQ(roda(), QString());
    EXPECT_EQ(naNuvem(QStringLiteral("cnpj")), QStringList{QStringLiteral("22222222222222")});
    EXPECT_TRUE(estoqueEnviado);
    EXPECT_EQ(ui.eventos, (QStringList{
                              QStringLiteral("Mostra:Verificando se existem prod. para excluir ou atualizar..."),
                              QStringLiteral("Maximo:0"),
                              QStringLiteral("Maximo:0"),
                              QStringLiteral("Mostra:"),
                              QStringLiteral("Mostra:Preparando o envio completo do estoque..."),
                              QStringLiteral("Maximo:0"),
                              QStringLiteral("Mostra:Conferindo o estoque da loja na nuvem..."),
                              QStringLiteral("Mostra:Enviando estoque para a nuvem (0 produtos)..."),
                              QStringLiteral("Mostra:Gravando estoque na nuvem..."),
                          }));
}

// A full upload that fails leaves the store's old cloud rows whole and every flag set; the
// next run repeats it from the start.
TEST_F(Produtos, EnvioCompletoQueFalhaNaoMexeEmNada) {
    // The two cases fail on different grounds: a constraint of the cloud table, and a date the
    // cloud column cannot take. An empty prepara marks the second, and the test uses it further
    // down to decide which value of the product is the bad one.
    const struct {
        const char* caso;
        const char* prepara;
        const char* conserta;
        const char* noErro;
    } casos[] = {
        {"the cloud refuses a row", "ALTER TABLE loja_cadprodutos ADD CONSTRAINT qtde_valida CHECK (qtdeatual >= 0)",
         "ALTER TABLE loja_cadprodutos DROP CONSTRAINT qtde_valida", "qtde_valida"},
        {"a local value the cloud column cannot take", "", "", "dtsolicitacao"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        novaLoja(L, QStringLiteral("/Loja"));
        if (*c.prepara)
            nuvem().executa(QString::fromUtf8(c.prepara));
        // Only product 2/1 is bad. With the constraint in place its quantity is -1 and its date
        // null; in the other case the quantity is 3 and the date is '01/12/2026'. It comes last,
        // after two good products, which must not reach the cloud either.
        local(QStringLiteral("INSERT INTO CadProdutos (CodGrupo, CodProduto, Descricao, QtdeAtual, DtSolicitacao, "
                             "AtualizarNuvem) VALUES (1, 1, 'Um', 1, NULL, 1), (1, 2, 'Dois', 2, NULL, 1), "
                             "(2, 1, 'Ruim', %1, %2, 1)")
                  .arg(*c.prepara ? QStringLiteral("-1") : QStringLiteral("3"),
                       *c.prepara ? QStringLiteral("NULL") : QStringLiteral("'01/12/2026'")));
        nuvem().executa(QStringLiteral("INSERT INTO loja_cadprodutos (cnpj, codgrupo, codproduto, descricao) VALUES "
                                       "('11111111111111', 1, 1, 'velho'), ('11111111111111', 9, 9, 'antigo')"));

        const QString erro = roda(false, true);
        // The error names the product in both cases, even though the server's own complaint about
        // the constraint knows the row only by its values.
        EXPECT_TRUE(erro.contains(QStringLiteral("2/1 \"Ruim\""))) << erro.toStdString();
        EXPECT_TRUE(erro.contains(QString::fromUtf8(c.noErro))) << erro.toStdString();
        // The store's old rows are still there, including 9/9, which the upload would have
        // removed. The change is applied whole or not at all.
        EXPECT_EQ(naNuvem(QStringLiteral("codproduto, descricao")),
                  (QStringList{QStringLiteral("1|velho"), QStringLiteral("9|antigo")}));
        EXPECT_EQ(marcas(), (QStringList{QStringLiteral("1|1|1"), QStringLiteral("1|2|1"), QStringLiteral("2|1|1")}));
        EXPECT_FALSE(estoqueEnviado);
        // The connection must be free again, or the next run would join a transaction that has
        // already failed.
        EXPECT_FALSE(md->nuvem.emTransacao());

        if (*c.conserta)
            nuvem().executa(QString::fromUtf8(c.conserta));
        // One statement mends both cases, as it gives the product a quantity and a date that
        // either table accepts. estoqueEnviado is still false, so the run after it is again a full
        // upload.
        local(QStringLiteral("UPDATE CadProdutos SET QtdeAtual = 3, DtSolicitacao = NULL WHERE CodGrupo = 2"));
        ASSERT_EQ(roda(false, true), QString());
        EXPECT_EQ(naNuvem(QStringLiteral("codgrupo, codproduto, descricao")),
                  (QStringList{QStringLiteral("1|1|Um"), QStringLiteral("1|2|Dois"), QStringLiteral("2|1|Ruim")}));
        EXPECT_EQ(marcas(), (QStringList{QStringLiteral("1|1|0"), QStringLiteral("1|2|0"), QStringLiteral("2|1|0")}));
        EXPECT_TRUE(estoqueEnviado);
    }
}

TEST_F(Produtos, ProdutoAlteradoDuranteOEnvioCompletoContinuaMarcado) {
    local(QStringLiteral("INSERT INTO CadProdutos (CodGrupo, CodProduto, Descricao, QtdeAtual, AtualizarNuvem) VALUES "
                         "(1, 1, 'Um', 1, 1), (1, 2, 'Dois', 2, 1), (1, 3, 'Três', 3, 1)"));
    // When the third product comes up, the first has been read: the shop sells one of it and
    // adds a product.
    ui.aoProcessar = [&] {
        // The condition may hold on more than one call while that text is on screen; OR IGNORE and
        // an update with fixed values make a repeat harmless.
        if (ui.texto == QStringLiteral("Atualizando produto: Dois"))
            local(QStringLiteral("UPDATE CadProdutos SET QtdeAtual = 0, AtualizarNuvem = 1 WHERE CodProduto = 1; "
                                 "INSERT OR IGNORE INTO CadProdutos (CodGrupo, CodProduto, Descricao, QtdeAtual, "
                                 "AtualizarNuvem) VALUES (1, 4, 'Quatro', 4, 1)"));
    };
    ASSERT_EQ(roda(false, true), QString());
    // The cloud gets the quantities as they were read: product 1 with 1 although the shop now has
    // 0, and no row for product 4, which was not among the products read.
    EXPECT_EQ(naNuvem(QStringLiteral("codproduto, qtdeatual")),
              (QStringList{QStringLiteral("1|1.000"), QStringLiteral("2|2.000"), QStringLiteral("3|3.000")}));
    // Product 1 was flagged before the upload and is flagged again by the sale, so the flag's
    // value alone cannot tell that it changed. It stays set because the row no longer holds what
    // was sent; clearing the flags of all the products uploaded would lose the sale.
    EXPECT_EQ(marcas(), (QStringList{QStringLiteral("1|1|1"), QStringLiteral("1|2|0"), QStringLiteral("1|3|0"),
                                     QStringLiteral("1|4|1")}));

    // The next run sends the new quantity; the product without a cloud row waits for a full upload.
    ui.aoProcessar = nullptr;
    // estoqueEnviado is true by now, so this run is in quantity mode: it corrects product 1, and
    // passes over product 4, which has no cloud row to update.
    ASSERT_EQ(roda(false, true), QString());
    EXPECT_EQ(naNuvem(QStringLiteral("codproduto, qtdeatual")),
              (QStringList{QStringLiteral("1|0.000"), QStringLiteral("2|2.000"), QStringLiteral("3|3.000")}));
    EXPECT_EQ(marcas(), (QStringList{QStringLiteral("1|1|0"), QStringLiteral("1|2|0"), QStringLiteral("1|3|0"),
                                     QStringLiteral("1|4|1")}));
}

// The number of statements must be the same for 2 products as for 500. One statement more for each
// product, or for each small group of them, would make the two counts differ.
TEST_F(Produtos, EnvioCompletoNaoCustaUmaIdaAoServidorPorProduto) {
    QList<quint64> comandos;
    for (int n : {2, 500}) {
        novaLoja(L, QStringLiteral("/Loja"));
        local(QStringLiteral("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < %1) "
                             "INSERT INTO CadProdutos (CodGrupo, CodProduto, Descricao, QtdeAtual, AtualizarNuvem) "
                             "SELECT 1, i, 'Produto ' || i, i, 1 FROM s")
                  .arg(n));
        // Connecting first keeps the statements a new connection may send out of the difference,
        // which then holds the run alone.
        md->nuvem.conecta();
        const quint64 antes = md->nuvem.statements();
        ASSERT_EQ(roda(false, true), QString());
        comandos << md->nuvem.statements() - antes;
        EXPECT_EQ(nuvem().conta(QStringLiteral("SELECT count(*) FROM loja_cadprodutos")), n);
        EXPECT_EQ(loja->conta(QStringLiteral("CadProdutos"),
                              QStringLiteral("SELECT count(*) FROM CadProdutos WHERE AtualizarNuvem = 1")),
                  0);
    }
    EXPECT_EQ(comandos[0], comandos[1]);
}

// The full upload after a restart writes only what differs, and leaves the store's rows exactly
// as deleting them and appending every product would, whatever types the cloud columns have.
TEST_F(Produtos, EnvioCompletoGravaSoODiferenteComOMesmoFimQueApagarEAcrescentar) {
    const struct {
        const char* caso;
        const char* tipos;
    } casos[] = {
        {"the schema's column types", ""},
        {"other column types", "ALTER TABLE loja_cadprodutos ALTER codgrupo TYPE varchar(10), ALTER codproduto TYPE "
                               "bigint USING codproduto::text::bigint, ALTER qtdeatual TYPE double precision, ALTER "
                               "descricao TYPE text"},
    };
    // Taken once, before the loop, while the columns still have the schema's types. The second
    // case changes them, and this statement puts them back at its end.
    const QString desfaz = tiposDeVolta({QStringLiteral("codgrupo"), QStringLiteral("codproduto"),
                                         QStringLiteral("qtdeatual"), QStringLiteral("descricao")});
    // Our id, or the office's serial that is no key: either must stay with its product's row.
    const QString linha = colunaDaLinha();
    const QByteArray lin = linha.toUtf8();
    const bool repete = produtoRepete();
    const QString colunas = QStringLiteral(
        "cnpj, codgrupo, codproduto, descricao, codbarras, unidade, cor, tamanho, qtdeminima, qtdeatual, "
        "valorbrutounit, precoatacado, precovarejo, precocompra, solicitado, dtsolicitacao, fabricacao, permitedesc");
    // codgrupo is cast because one case turns it into text, where '10' would sort before '2'. The
    // row column is used for order but not selected: two states with the same contents compare
    // equal even when the rows were numbered anew.
    auto estado = [&] {
        return nuvem().linhas(QStringLiteral("SELECT %1 FROM loja_cadprodutos ORDER BY cnpj, codgrupo::integer, "
                                             "codproduto, %2")
                                  .arg(colunas, linha));
    };
    // Joins the values of all the store's rows for one product with commas, in row order: two rows
    // give something like '5,9', and a product with no row gives '<null>'. One call thus tells a
    // kept row, a repeated one and a missing one apart.
    auto daLinha = [&](const QByteArray& coluna, int grupo, int produto) {
        return nuvem().valor(QStringLiteral("SELECT string_agg(%1::text, ',' ORDER BY %5) FROM loja_cadprodutos "
                                            "WHERE cnpj = '%2' AND codgrupo::integer = %3 AND codproduto::integer = %4")
                                 .arg(QString::fromUtf8(coluna), L)
                                 .arg(grupo)
                                 .arg(produto)
                                 .arg(linha));
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        novaLoja(L, QStringLiteral("/Loja"));
        if (*c.tipos)
            nuvem().executa(QString::fromUtf8(c.tipos));
        local(QStringLiteral("INSERT INTO CadProdutos (CodGrupo, CodProduto, Descricao, QtdeAtual, PrecoVarejo, "
                             "DtSolicitacao, PermiteDesc) VALUES (1, 1, 'Um', 1, 9.9, '2026-12-01', 1), "
                             "(1, 2, 'Dois', 2, 5, NULL, 0), (1, 4, 'Quatro', 4, NULL, NULL, NULL), "
                             "(2, 1, 'Cinco', 5.5, 1, NULL, 1), (2, 2, 'Seis', 6, 1, NULL, 1)"));
        // A row of another store, to be compared by its xmin later: the upload must not even
        // rewrite it.
        nuvem().executa(QStringLiteral("INSERT INTO loja_cadprodutos (cnpj, codgrupo, codproduto, descricao) VALUES "
                                       "('22222222222222', 1, 1, 'outra loja')"));
        ASSERT_EQ(roda(false, true), QString());

        // Overnight: the shop changes one product, adds one and drops one; the cloud holds a
        // second row of one product (where its key allows it) and a value the upload does not send.
        local(QStringLiteral("UPDATE CadProdutos SET Descricao = 'Dois novo', QtdeAtual = 3 WHERE CodProduto = 2 AND "
                             "CodGrupo = 1; INSERT INTO CadProdutos (CodGrupo, CodProduto, Descricao, QtdeAtual) "
                             "VALUES (1, 3, 'Tres', 3); DELETE FROM CadProdutos WHERE CodProduto = 4"));
        // The copy leaves out the row column, so it gets a number of its own and the product has
        // two rows that differ only in that.
        if (repete)
            nuvem().executa(
                QStringLiteral("INSERT INTO loja_cadprodutos (%1) SELECT %1 FROM loja_cadprodutos WHERE cnpj "
                               "= '%2' AND codproduto::integer = 1 AND codgrupo::integer = 1")
                    .arg(colunas, L));
        nuvem().executa(
            QStringLiteral("UPDATE loja_cadprodutos SET fabricacao = 'na nuvem' WHERE codgrupo::integer = 2 "
                           "AND codproduto::integer = 1"));
        // The row numbers are noted before the second upload, to tell an update in place from a
        // delete followed by an insert, which would leave the same contents under a new number.
        const QString id11 = daLinha(lin, 1, 1), id12 = daLinha(lin, 1, 2), id22 = daLinha(lin, 2, 2);
        // xmin is PostgreSQL's mark of the transaction that wrote a row version. Even an UPDATE
        // that sets the same values changes it, so an equal xmin afterwards proves that the row
        // was not written at all.
        const QString xmin22 = daLinha("xmin", 2, 2),
                      outra =
                          nuvem().valor(QStringLiteral("SELECT xmin FROM loja_cadprodutos WHERE cnpj <> '%1'").arg(L));
        // Checks that the setup worked: product 1/1 has two numbers, hence a comma, exactly where
        // the table's key allows it.
        ASSERT_EQ(id11.contains(QLatin1Char(',')), repete);

        md = std::make_unique<Dados>(loja->config()); // a restart
        estoqueEnviado = false;
        ASSERT_EQ(roda(false, true), QString());
        const QStringList depois = estado();

        // Of the two rows of 1/1, the one with the first number must be the one left, and alone: a
        // surviving copy would add a comma and a second number to the left side.
        EXPECT_EQ(daLinha(lin, 1, 1), id11.section(QLatin1Char(','), 0, 0)) << "the first row of a key stays";
        EXPECT_EQ(daLinha(lin, 1, 2), id12) << "a changed product keeps its row";
        EXPECT_EQ(daLinha("descricao", 1, 2), QStringLiteral("Dois novo"));
        EXPECT_EQ(daLinha(lin, 2, 2), id22);
        EXPECT_EQ(daLinha("xmin", 2, 2), xmin22) << "an unchanged product was written again";
        EXPECT_EQ(daLinha("fabricacao", 2, 1), QString()) << "a column not sent takes its default, as on append";
        EXPECT_EQ(daLinha("descricao", 1, 4), QStringLiteral("<null>")) << "a dropped product stays in the cloud";
        EXPECT_EQ(daLinha("descricao", 1, 3), QStringLiteral("Tres"));
        EXPECT_EQ(nuvem().valor(QStringLiteral("SELECT xmin FROM loja_cadprodutos WHERE cnpj <> '%1'").arg(L)), outra);
        EXPECT_EQ(marcas(), (QStringList{QStringLiteral("1|1|0"), QStringLiteral("1|2|0"), QStringLiteral("1|3|0"),
                                         QStringLiteral("2|1|0"), QStringLiteral("2|2|0")}));

        // What deleting the store's rows and appending every product leaves.
        nuvem().executa(QStringLiteral("DELETE FROM loja_cadprodutos WHERE cnpj = '%1'").arg(L));
        estoqueEnviado = false;
        ASSERT_EQ(roda(false, true), QString());
        EXPECT_EQ(depois, estado());
        if (*c.tipos)
            nuvem().executa(desfaz);
    }
}

// A start after a quiet night writes nothing; any difference, in a column sent or in one left
// to its default, still brings the cloud back to delete-and-append's state.
TEST_F(Produtos, EnvioCompletoSemMudancaNaoEscreveNada) {
    // The empty entry keeps the schema's types. The other gives text and floating-point columns,
    // where a value's stored form differs from the one the shop sends and a careless comparison
    // would see changes that are not there.
    const char* tipos[] = {"", "ALTER TABLE loja_cadprodutos ALTER codgrupo TYPE varchar(10), ALTER qtdeatual TYPE "
                               "double precision, ALTER descricao TYPE text"};
    const QString desfaz =
        tiposDeVolta({QStringLiteral("codgrupo"), QStringLiteral("qtdeatual"), QStringLiteral("descricao")});
    // xmin is the first field, so the quiet run is compared with it and the later ones without it.
    const QString linhas =
        QStringLiteral("SELECT xmin, codgrupo, codproduto, descricao, qtdeatual, precovarejo, "
                       "dtsolicitacao, fabricacao, permitedesc FROM loja_cadprodutos ORDER BY codgrupo, codproduto");
    for (const char* t : tipos) {
        SCOPED_TRACE(t);
        novaLoja(L, QStringLiteral("/Loja"));
        if (*t)
            nuvem().executa(QString::fromUtf8(t));
        // The values are ones whose written form may change on the way: decimals, a negative below
        // one, a tab, a backslash, an empty text and nulls. They must be recognised as equal when
        // they come back.
        local(QStringLiteral(
            "INSERT INTO CadProdutos (CodGrupo, CodProduto, Descricao, QtdeAtual, PrecoVarejo, DtSolicitacao, "
            "PermiteDesc) VALUES (1, 1, 'Um', 10.5, 9.9, '2026-12-01', 1), (1, 2, 'Dois' || char(9) || 'a\\b', "
            "0, NULL, NULL, 0), (2, 1, '', -0.25, 100, NULL, NULL)"));
        ASSERT_EQ(roda(false, true), QString());
        const QStringList antes = nuvem().linhas(linhas);
        // md was new when this upload ran, and each run below also uses a new one, so the counters
        // start from the same point and can be compared directly.
        const quint64 comandosDoEnvio = md->nuvem.statements();

        // The empty entry comes first, while the cloud is exactly as the upload left it. The
        // second changes a column the upload does not send, the third one that it does; both must
        // be noticed and undone.
        for (const char* mexe : {"", "UPDATE loja_cadprodutos SET fabricacao = 'x' WHERE codproduto::integer = 2",
                                 "UPDATE loja_cadprodutos SET qtdeatual = 99 WHERE codproduto::integer = 1"}) {
            SCOPED_TRACE(mexe);
            if (*mexe)
                nuvem().executa(QString::fromUtf8(mexe));
            md = std::make_unique<Dados>(loja->config());
            estoqueEnviado = false;
            ASSERT_EQ(roda(false, true), QString());
            const QStringList depois = nuvem().linhas(linhas);
            if (!*mexe) {
                EXPECT_EQ(depois, antes) << "rows were written again";
                // A quiet start must need at least four statements fewer than the upload that sent
                // the rows. If it loaded the products and then found nothing to change, the rows
                // would be equal but this would fail.
                EXPECT_LE(md->nuvem.statements() + 4, comandosDoEnvio) << "the products went up again";
                continue;
            }
            ASSERT_EQ(depois.size(), antes.size());
            // Repaired rows are new versions with a new xmin, so the first field is dropped and
            // only the contents are compared.
            for (qsizetype i = 0; i < antes.size(); ++i)
                EXPECT_EQ(depois[i].section(QLatin1Char('|'), 1), antes[i].section(QLatin1Char('|'), 1));
        }
        if (*t)
            nuvem().executa(desfaz);
    }
}

// The full upload's comparison by bucket digests: nothing goes up for an unchanged shop, a
// number in another form is the same number, and whatever the office changed, deleted or added
// costs only its bucket, which is then left exactly as deleting the store's rows and appending
// every product leaves it.
TEST_F(Produtos, EnvioCompletoComparaPorBaldesERefazSoOsQueDiferem) {
    constexpr int kProdutos = 1000;
    // The store has to be open before envia asks md for it, since this test uses the upload's
    // loader directly and never goes through roda.
    md->AbreLojas();
    const QStringList colunas{
        QStringLiteral("codgrupo"),       QStringLiteral("codproduto"),   QStringLiteral("descricao"),
        QStringLiteral("codbarras"),      QStringLiteral("unidade"),      QStringLiteral("cor"),
        QStringLiteral("tamanho"),        QStringLiteral("qtdeminima"),   QStringLiteral("qtdeatual"),
        QStringLiteral("valorbrutounit"), QStringLiteral("precoatacado"), QStringLiteral("precovarejo"),
        QStringLiteral("precocompra"),    QStringLiteral("solicitado"),   QStringLiteral("dtsolicitacao")};
    // The shop's products; `forma` writes the same numbers another way.
    auto envia = [&](bool forma, const QString& compraDo3 = QStringLiteral("1.25")) {
        // The loader is given the connection, the store and the column names, then one line for
        // each product, and grava compares and writes. The values of a line follow the order of
        // colunas; the truth value of the discount is passed apart from them, as is the name of
        // the product.
        CargaDoEstoque carga(md->nuvem, md->Loja(), colunas);
        for (int i = 1; i <= kProdutos; ++i) {
            const QString n = QString::number(i);
            // With forma the numbers change their look and not their value: product 10 has the
            // quantity 10 % 7 = 3, sent as '3' or as '+3.000', and the price goes as '9.9' or
            // '09.90'. Products whose number is a multiple of 5 have no discount, so both truth
            // values occur.
            carga.acrescenta({QString::number(1 + i % 3), n, QStringLiteral("Produto ") + n, QString(),
                              QStringLiteral("UN"), QString(), QString(), QStringLiteral("0"),
                              forma ? QStringLiteral("+%1.000").arg(i % 7) : QString::number(i % 7), QString(),
                              QString(), forma ? QStringLiteral("09.90") : QStringLiteral("9.9"),
                              i == 3 ? compraDo3 : QStringLiteral("1.25"), QString(),
                              i % 2 ? QStringLiteral("2026-12-01") : QString()},
                             i % 5 ? QByteArray("1") : QByteArray("0"), QStringLiteral("produto ") + n);
        }
        const bool gravou = carga.grava([](EtapaDoEstoque) {});
        // grava reports whether it had anything to write, and that must agree with the count of
        // buckets that differ. The pair returned holds all the buckets first and the differing
        // ones second.
        EXPECT_EQ(gravou, carga.baldes().second > 0);
        return carga.baldes();
    };
    const QString estado =
        QStringLiteral(
            "SELECT codgrupo, codproduto, descricao, codbarras, unidade, cor, tamanho, qtdeminima, qtdeatual, "
            "valorbrutounit, precoatacado, precovarejo, precocompra, solicitado, dtsolicitacao, fabricacao, "
            "permitedesc "
            "FROM loja_cadprodutos WHERE cnpj = '%1' ORDER BY codgrupo, codproduto")
            .arg(L);
    const auto primeira = envia(false);
    // Asks for a real division into buckets. With very few of them the checks below that a change
    // costs a single bucket would say little.
    ASSERT_GT(primeira.first, 8);
    EXPECT_EQ(primeira.second, primeira.first) << "an empty cloud differs in every bucket";
    const QStringList cheia = nuvem().linhas(estado);
    ASSERT_EQ(cheia.size(), kProdutos);
    EXPECT_EQ(envia(false).second, 0);
    EXPECT_EQ(envia(true).second, 0) << "the same numbers written another way";
    // The columns as a cycle's first lookup of its tables reads them, not as a description.
    md->nuvem.conheceTabelas({QStringLiteral("loja_cadprodutos")}, {QStringLiteral("loja_cadprodutos")});
    ASSERT_TRUE(md->nuvem.tabelaConhecida(QStringLiteral("loja_cadprodutos")));
    // An empty list would mean that the columns were not read together with the tables, and the
    // comparison after it would not exercise that way of knowing them.
    EXPECT_FALSE(md->nuvem.tabelaConhecida(QStringLiteral("loja_cadprodutos"))->colunas.empty());
    EXPECT_EQ(envia(false).second, 0) << "the columns read with the tables take the values otherwise";

    // The cases touch a text, a number, a date, a truth value, a column that is not sent, a
    // missing row, an extra row and a row of another store. Each of them but the last touches one
    // row of this store, hence one bucket.
    const struct {
        const char* caso;
        const char* nuvem;
    } casos[] = {
        {"the office changed a row", "UPDATE loja_cadprodutos SET descricao = 'mudou' WHERE codproduto::integer = 5"},
        {"the office changed a number", "UPDATE loja_cadprodutos SET precovarejo = 9.91 WHERE codproduto::integer = 6"},
        {"the office changed a date", "UPDATE loja_cadprodutos SET dtsolicitacao = NULL WHERE codproduto::integer = 7"},
        {"the office changed a truth value",
         "UPDATE loja_cadprodutos SET permitedesc = NOT permitedesc WHERE codproduto::integer = 8"},
        {"the office changed a column not sent",
         "UPDATE loja_cadprodutos SET fabricacao = 'x' WHERE codproduto::integer = 9"},
        {"the office deleted a row", "DELETE FROM loja_cadprodutos WHERE codproduto::integer = 10"},
        {"the office added a row of the store",
         "INSERT INTO loja_cadprodutos (cnpj, codgrupo, codproduto, descricao) VALUES ('11111111111111', 1, 5000, "
         "'a mais')"},
        {"the office added another store's row",
         "INSERT INTO loja_cadprodutos (cnpj, codgrupo, codproduto, descricao) VALUES ('22222222222222', 1, 5000, "
         "'outra')"},
    };
    // The cases run on the same cloud without a reset: the upload inside each one restores the
    // store's rows, which the comparison with cheia confirms before the next change is made.
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        nuvem().executa(QString::fromUtf8(c.nuvem));
        // The statement's own text tells whether it concerns this store. Another store's row must
        // cost nothing, so no bucket may differ in that case.
        const bool daLoja = !QByteArray(c.nuvem).contains("22222222222222");
        EXPECT_EQ(envia(false).second, daLoja ? 1 : 0);
        EXPECT_EQ(nuvem().linhas(estado), cheia) << "not what deleting and appending leaves";
    }
    // Every bucket compared again: nothing was left behind.
    EXPECT_EQ(envia(false).second, 0);
    // A number the digest cannot put in the cloud's form is never taken as equal: its bucket
    // goes up every time, and the merge finds nothing to write.
    for (int vez = 0; vez < 2; ++vez)
        EXPECT_EQ(envia(false, QStringLiteral("125e-2")).second, 1);
    EXPECT_EQ(nuvem().linhas(estado), cheia);
}

// The status line and the cycle's count name the products that went up: after one change in the
// cloud, its bucket's, not the whole shop.
TEST_F(Produtos, EnvioCompletoContaSoOsProdutosDosBaldesEnviados) {
    local(QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
                         "INSERT INTO CadProdutos (CodGrupo, CodProduto, Descricao, QtdeAtual) "
                         "SELECT 1, i, 'Produto ' || i, i FROM n"));
    // Gives the first matching event of those recorded, or an empty text. The list has to be
    // cleared between runs, or the message of the earlier upload would be found again.
    const auto enviando = [&] {
        for (const QString& e : std::as_const(ui.eventos))
            if (e.startsWith(QStringLiteral("Mostra:Enviando estoque para a nuvem")))
                return e;
        return QString();
    };
    ASSERT_EQ(roda(false, true), QString());
    EXPECT_EQ(enviando(), QStringLiteral("Mostra:Enviando estoque para a nuvem (600 produtos)..."));
    nuvem().executa(QStringLiteral("UPDATE loja_cadprodutos SET qtdeatual = 0 WHERE codproduto::integer = 7"));
    // A new data module, with estoqueEnviado cleared, acts the restart that makes the next run
    // compare the whole stock once more.
    md = std::make_unique<Dados>(loja->config());
    estoqueEnviado = false;
    ui.eventos.clear();
    ASSERT_EQ(roda(false, true), QString());
    const QString texto = enviando();
    // Takes what follows the parenthesis and then the first word of it: from '(5 produtos)...'
    // comes 5. A missing message gives 0 and fails the check for more than zero.
    const int n = texto.section(QLatin1Char('('), 1).section(QLatin1Char(' '), 0, 0).toInt();
    EXPECT_GT(n, 0) << texto.toStdString();
    // The changed product shares its bucket with others, so the exact number is left open. Far
    // fewer than the 600 products is what shows that the rest stayed behind.
    EXPECT_LT(n, 100) << texto.toStdString();
    EXPECT_EQ(nuvem().linhas(QStringLiteral("SELECT qtdeatual FROM loja_cadprodutos WHERE codproduto::integer = 7")),
              QStringList{QStringLiteral("7.000")});
}

// A write refused after the rows went up leaves the cloud as it was; the next start sends again.
TEST_F(Produtos, EnvioCompletoRecusadoNoMeioDeixaANuvemComoEstava) {
    local(QStringLiteral("INSERT INTO CadProdutos (CodGrupo, CodProduto, Descricao, QtdeAtual) VALUES "
                         "(1, 1, 'Um', 1), (1, 2, 'Dois', 2), (1, 4, 'Quatro', 4)"));
    ASSERT_EQ(roda(false, true), QString());
    // The shop changes one product, adds one and drops one, so the upload has an update, an insert
    // and a delete to make. The refusal of the update must take the other two back with it.
    local(QStringLiteral("UPDATE CadProdutos SET Descricao = 'Recusado', AtualizarNuvem = 1 WHERE CodProduto = 2; "
                         "INSERT INTO CadProdutos (CodGrupo, CodProduto, Descricao, QtdeAtual, AtualizarNuvem) VALUES "
                         "(1, 3, 'Tres', 3, 1); DELETE FROM CadProdutos WHERE CodProduto = 4"));
    // The trigger refuses the update of this one product by its new description and lets other
    // rows through, so the error arises inside the server, while the merge is being applied.
    nuvem().executa(QStringLiteral(
        "CREATE FUNCTION recusa() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.descricao = 'Recusado' THEN "
        "RAISE EXCEPTION 'produto recusado'; END IF; RETURN NEW; END $$; CREATE TRIGGER recusa BEFORE UPDATE ON "
        "loja_cadprodutos FOR EACH ROW EXECUTE FUNCTION recusa()"));
    // With the row column and xmin in the list, equality means that the rows are the very same
    // versions as before, not rows put back with equal contents.
    const QString tudo =
        QStringLiteral("SELECT %1, xmin, codproduto, descricao FROM loja_cadprodutos ORDER BY %1").arg(colunaDaLinha());
    const QStringList antes = nuvem().linhas(tudo);

    md = std::make_unique<Dados>(loja->config());
    estoqueEnviado = false;
    const QString erro = roda(false, true);
    EXPECT_TRUE(erro.contains(QStringLiteral("produto recusado"))) << erro.toStdString();
    EXPECT_EQ(nuvem().linhas(tudo), antes);
    EXPECT_FALSE(estoqueEnviado);
    // Products 1/2 and 1/3 keep the flags the shop set, so the changes are still known to be
    // pending after the failure.
    EXPECT_EQ(marcas(), (QStringList{QStringLiteral("1|1|0"), QStringLiteral("1|2|1"), QStringLiteral("1|3|1")}));

    nuvem().executa(QStringLiteral("DROP TRIGGER recusa ON loja_cadprodutos; DROP FUNCTION recusa()"));
    // No restart is needed here: the failed run left estoqueEnviado false, so the same process
    // repeats the full upload.
    ASSERT_EQ(roda(false, true), QString());
    EXPECT_EQ(naNuvem(QStringLiteral("codproduto, descricao")),
              (QStringList{QStringLiteral("1|Um"), QStringLiteral("2|Recusado"), QStringLiteral("3|Tres")}));
    EXPECT_EQ(marcas(), (QStringList{QStringLiteral("1|1|0"), QStringLiteral("1|2|0"), QStringLiteral("1|3|0")}));
}

// ---- Stock upload: quantity mode --------------------------------------------------------------

TEST_F(Produtos, ModoQuantidadeEnviaSoQuemTemLinhaNaNuvem) {
    estoqueEnviado = true;
    // A and D are flagged and have a cloud row, B is flagged with a row only under another store,
    // and C has a row but no flag. D's 7.25 also checks that a fraction survives.
    local(QStringLiteral("INSERT INTO CadProdutos (CodGrupo, CodProduto, Descricao, QtdeAtual, AtualizarNuvem) VALUES "
                         "(1, 1, 'A', 4, 1), (1, 2, 'B', 5, 1), (1, 3, 'C', 6, 0), (1, 4, 'D', 7.25, 1)"));
    nuvem().executa(QStringLiteral(
        "INSERT INTO loja_cadprodutos (cnpj, codgrupo, codproduto, descricao, qtdeatual, precovarejo) VALUES "
        "('11111111111111', 1, 1, 'nuvem A', 1, 9), ('11111111111111', 1, 3, 'nuvem C', 1, 9), "
        "('11111111111111', 1, 4, 'nuvem D', 1, 9), ('22222222222222', 1, 2, 'outra loja', 1, 9)"));
    // Only the quantities move: names and prices stay as the cloud has them, although the shop
    // calls the products A and D. C keeps 1.000 because it was not flagged, and the other store's
    // row for 1/2 is not taken for B's.
    const QStringList esperado{QStringLiteral("11111111111111|1|nuvem A|4.000|9.00"),
                               QStringLiteral("11111111111111|3|nuvem C|1.000|9.00"),
                               QStringLiteral("11111111111111|4|nuvem D|7.250|9.00"),
                               QStringLiteral("22222222222222|2|outra loja|1.000|9.00")};

    ASSERT_EQ(roda(false, true), QString());
    EXPECT_EQ(naNuvem(QStringLiteral("cnpj, codproduto, descricao, qtdeatual, precovarejo")), esperado);
    // The flag is cleared for the products whose cloud row was updated. B had none, so its
    // quantity went nowhere and its flag has to stay.
    EXPECT_EQ(marcas(), (QStringList{QStringLiteral("1|1|0"), QStringLiteral("1|2|1"), QStringLiteral("1|3|0"),
                                     QStringLiteral("1|4|0")}));
    EXPECT_EQ(ui.eventos.mid(1), (QStringList{
                                     QStringLiteral("Maximo:3"),
                                     QStringLiteral("Texto:Atualizando Qtde. produto: A"),
                                     QStringLiteral("Texto:Atualizando Qtde. produto: B"),
                                     QStringLiteral("Texto:Atualizando Qtde. produto: D"),
                                     QStringLiteral("Mostra:Enviando quantidades para a nuvem..."),
                                 }));

    // B is looked for again in every run and stays flagged.
    ui = ProgressoGravado{};
    ASSERT_EQ(roda(false, true), QString());
    EXPECT_EQ(naNuvem(QStringLiteral("cnpj, codproduto, descricao, qtdeatual, precovarejo")), esperado);
    EXPECT_EQ(marcas()[1], QStringLiteral("1|2|1"));
    // The walk goes over the flagged products, so its maximum drops from 3 to 1 once A and D have
    // gone up.
    EXPECT_EQ(ui.eventos.mid(1),
              (QStringList{QStringLiteral("Maximo:1"), QStringLiteral("Texto:Atualizando Qtde. produto: B"),
                           QStringLiteral("Mostra:Enviando quantidades para a nuvem...")}));
}

// With no product flagged, phase 2 in quantity mode must neither send a statement nor touch the
// screen, as this is the commonest cycle of a shop where nothing was sold.
TEST_F(Produtos, ModoQuantidadeSemMarcadosNaoAbreANuvem) {
    estoqueEnviado = true;
    local(QStringLiteral("INSERT INTO CadProdutos (CodGrupo, CodProduto, Descricao, QtdeAtual, AtualizarNuvem) VALUES "
                         "(1, 1, 'A', 4, 0)"));
    ASSERT_EQ(roda(true, false), QString()); // phase 1 leaves the status line empty
    const quint64 antes = md->nuvem.statements();
    // Phase 2 is called directly here because roda writes its own message first, which would hide
    // whether the phase itself changed the status line.
    sync::Contexto ctx = teste::contextoDeFase(*md, ui, estoqueEnviado, relogio.relogio());
    sync::Fase2Estoque(ctx);
    EXPECT_EQ(md->nuvem.statements(), antes);
    EXPECT_EQ(ui.texto, QString());
    EXPECT_EQ(ui.eventos.last(), QStringLiteral("Mostra:"));
    EXPECT_EQ(nuvem().conta(QStringLiteral("SELECT count(*) FROM loja_cadprodutos")), 0);
}

TEST_F(Produtos, ModoQuantidadeNaoPerdeMudancaFeitaDuranteOEnvio) {
    estoqueEnviado = true;
    local(QStringLiteral("INSERT INTO CadProdutos (CodGrupo, CodProduto, Descricao, QtdeAtual, AtualizarNuvem) VALUES "
                         "(1, 1, 'A', 4, 1), (1, 2, 'B', 5, 1)"));
    nuvem().executa(QStringLiteral("INSERT INTO loja_cadprodutos (cnpj, codgrupo, codproduto, qtdeatual) VALUES "
                                   "('11111111111111', 1, 1, 0), ('11111111111111', 1, 2, 0)"));
    // A is sold again once it has been read.
    ui.aoProcessar = [&] {
        // The sale changes the quantity and leaves the flag alone, which was already 1. The only
        // sign of the change is that the row no longer holds the 4 that was read.
        if (ui.texto == QStringLiteral("Atualizando Qtde. produto: A"))
            local(QStringLiteral("UPDATE CadProdutos SET QtdeAtual = 3 WHERE CodProduto = 1"));
    };
    ASSERT_EQ(roda(false, true), QString());
    EXPECT_EQ(naNuvem(QStringLiteral("codproduto, qtdeatual")),
              (QStringList{QStringLiteral("1|4.000"), QStringLiteral("2|5.000")}));
    // The cloud got 4 and the shop now has 3, so A stays flagged for the next run. B still holds
    // the 5 that was sent and is cleared.
    EXPECT_EQ(marcas(), (QStringList{QStringLiteral("1|1|1"), QStringLiteral("1|2|0")}));

    ui.aoProcessar = nullptr;
    ASSERT_EQ(roda(false, true), QString());
    EXPECT_EQ(naNuvem(QStringLiteral("codproduto, qtdeatual")),
              (QStringList{QStringLiteral("1|3.000"), QStringLiteral("2|5.000")}));
    EXPECT_EQ(marcas(), (QStringList{QStringLiteral("1|1|0"), QStringLiteral("1|2|0")}));
}

TEST_F(Produtos, ModoQuantidadeComQuantidadeRuimEnviaAsAnterioresENomeiaOProduto) {
    estoqueEnviado = true;
    // B's quantity is a text in a numeric column, which SQLite stores without complaint. The
    // products are walked in the order of their codes, so one good product comes before it and one
    // after.
    local(QStringLiteral("INSERT INTO CadProdutos (CodGrupo, CodProduto, Descricao, QtdeAtual, AtualizarNuvem) VALUES "
                         "(1, 1, 'A', 4, 1), (1, 2, 'B', 'abc', 1), (1, 3, 'C', 6, 1)"));
    nuvem().executa(
        QStringLiteral("INSERT INTO loja_cadprodutos (cnpj, codgrupo, codproduto, qtdeatual) VALUES "
                       "('11111111111111', 1, 1, 0), ('11111111111111', 1, 2, 0), ('11111111111111', 1, 3, 0)"));
    const QString erro = roda(false, true);
    EXPECT_TRUE(erro.contains(QStringLiteral("1/2 \"B\""))) << erro.toStdString();
    EXPECT_TRUE(erro.contains(QStringLiteral("a coluna qtdeatual de loja_cadprodutos não aceita 'abc'")))
        << erro.toStdString();
    // A goes up before the error ends the run, and its flag is cleared with it. B and C keep their
    // old cloud values and their flags, so nothing that was not sent looks as if it were.
    EXPECT_EQ(naNuvem(QStringLiteral("codproduto, qtdeatual")),
              (QStringList{QStringLiteral("1|4.000"), QStringLiteral("2|0.000"), QStringLiteral("3|0.000")}));
    EXPECT_EQ(marcas(), (QStringList{QStringLiteral("1|1|0"), QStringLiteral("1|2|1"), QStringLiteral("1|3|1")}));
}

// The batched quantity write is a write: an answer lost on the way is "outcome unknown", the
// flags stay, and the next run sends the quantities again.
TEST_F(Produtos, RespostaPerdidaDoModoQuantidadeEDesfechoIncerto) {
    estoqueEnviado = true;
    local(QStringLiteral("INSERT INTO CadProdutos (CodGrupo, CodProduto, Descricao, QtdeAtual, AtualizarNuvem) VALUES "
                         "(1, 1, 'A', 4, 1)"));
    // The trigger ends the very connection that runs the update, and the pause gives that signal
    // time to act before the row could be written. The program sees its connection drop while it
    // waits for the answer to a write.
    nuvem().executa(QStringLiteral(
        "INSERT INTO loja_cadprodutos (cnpj, codgrupo, codproduto, qtdeatual) VALUES ('11111111111111', 1, 1, 0); "
        "CREATE FUNCTION derruba() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "PERFORM pg_terminate_backend(pg_backend_pid()); PERFORM pg_sleep(5); RETURN NEW; END $$; "
        "CREATE TRIGGER derruba BEFORE UPDATE ON loja_cadprodutos FOR EACH ROW EXECUTE FUNCTION derruba()"));
    md->AbreLojas();
    // The phase is called directly because roda turns an exception into text, and here its type is
    // what counts: an unknown outcome has to be told apart from a refusal.
    sync::Contexto ctx = teste::contextoDeFase(*md, ui, estoqueEnviado, relogio.relogio());
    EXPECT_THROW(sync::Fase2Estoque(ctx), ResultadoIncerto);
    // The flag stays set even though the quantity might have been written. Sending the same
    // quantity twice does no harm, while clearing the flag could lose it.
    EXPECT_EQ(marcas(), QStringList{QStringLiteral("1|1|1")});

    nuvem().executa(QStringLiteral("DROP FUNCTION derruba() CASCADE"));
    ASSERT_EQ(roda(false, true), QString());
    EXPECT_EQ(naNuvem(QStringLiteral("codproduto, qtdeatual")), QStringList{QStringLiteral("1|4.000")});
    EXPECT_EQ(marcas(), QStringList{QStringLiteral("1|1|0")});
}

// A cloud row is changed through its store's cnpj and id: of two rows of the store for one
// product the first is meant, and where ids are unique only within a store (tables partitioned
// by cnpj) another store's row under the same id is never touched.
TEST_F(Produtos, LinhaDaNuvemAchadaPeloCnpjEPeloId) {
    // The test needs two rows for one product and explicit ids, so it applies only to layouts
    // whose key lets a product repeat and whose rows carry an id.
    if (!produtoRepete() || colunaDaLinha() != QLatin1String("id"))
        GTEST_SKIP() << "this layout's key holds one row per product";
    nuvem().executa(
        QStringLiteral("INSERT INTO loja_cadprodutos (id, cnpj, codgrupo, codproduto, descricao, qtdeatual) "
                       "VALUES (10, '11111111111111', 1, 1, 'primeira', 0), "
                       "(11, '11111111111111', 1, 1, 'segunda', 0)"));
    // Where the table is partitioned by store, the same id may exist once in each store, so only
    // there can the third row, with id 10 under another CNPJ, be inserted.
    const bool porLoja = nuvem().conta(QStringLiteral("SELECT count(*) FROM pg_partitioned_table WHERE partrelid = "
                                                      "'loja_cadprodutos'::regclass")) == 1;
    if (porLoja)
        nuvem().executa(QStringLiteral("INSERT INTO loja_cadprodutos (id, cnpj, codgrupo, codproduto, descricao, "
                                       "qtdeatual) VALUES (10, '22222222222222', 1, 1, 'outra loja', 0)"));
    local(QStringLiteral("INSERT INTO CadProdutos (CodGrupo, CodProduto, Descricao, QtdeAtual, AtualizarNuvem) VALUES "
                         "(1, 1, 'Local', 4, 1)"));
    alteracoes(QStringLiteral("loja_transfprodloja"),
               QStringLiteral("('11111111111111', 0, 'A', '1', '1', 'Editada', '', '', '', '', '', '', 1, 1, '', "
                              "true)"));
    // Starting in quantity mode, one run writes to the row in both ways: phase 1 puts the new name
    // on it and phase 2 the quantity. Both must land on id 10 of this store.
    estoqueEnviado = true;
    ASSERT_EQ(roda(), QString());
    QStringList esperado{QStringLiteral("10|11111111111111|Editada|4.000"),
                         QStringLiteral("11|11111111111111|segunda|0.000")};
    // The query sorts by id and then by CNPJ downwards, so the other store's row 10 comes before
    // this store's row 10 and is put at the head of the list.
    if (porLoja)
        esperado.prepend(QStringLiteral("10|22222222222222|outra loja|0.000"));
    EXPECT_EQ(nuvem().linhas(
                  QStringLiteral("SELECT id, cnpj, descricao, qtdeatual FROM loja_cadprodutos ORDER BY id, cnpj DESC")),
              esperado);
    EXPECT_EQ(marcas(), QStringList{QStringLiteral("1|1|0")});
}

// The everyday life of one process: the first run's full upload, then runs in quantity mode
// with the point-of-sale software writing between them and the office sending a change. Run
// on every cloud schema (text keys included); another store's rows of the same products stay.
TEST_F(Produtos, CiclosDoDiaADiaNumSoProcesso) {
    local(QStringLiteral("INSERT INTO CadProdutos (CodGrupo, CodProduto, Descricao, QtdeAtual, AtualizarNuvem) VALUES "
                         "(1, 1, 'Um', 5, 0), (1, 2, 'Dois', 7, 1), (2, 10, 'Dez', 1, 0)"));
    // The other store has two of the same product codes with a quantity of 99, so a write that
    // left out the CNPJ would show up at once in the last comparison.
    nuvem().executa(
        QStringLiteral("INSERT INTO loja_cadprodutos (cnpj, codgrupo, codproduto, descricao, qtdeatual) "
                       "VALUES ('22222222222222', 1, 1, 'outra', 99), ('22222222222222', 1, 2, 'outra', 99)"));
    const QString colunas = QStringLiteral("cnpj, codgrupo, codproduto, descricao, qtdeatual");
    ASSERT_EQ(roda(), QString());
    ASSERT_TRUE(estoqueEnviado);
    EXPECT_EQ(marcas(), (QStringList{QStringLiteral("1|1|0"), QStringLiteral("1|2|0"), QStringLiteral("2|10|0")}));

    // Sales: 1/1 sold, a new product 3/1 registered (no cloud row yet).
    local(QStringLiteral("UPDATE CadProdutos SET QtdeAtual = 4, AtualizarNuvem = 1 WHERE CodGrupo = 1 AND "
                         "CodProduto = 1; INSERT INTO CadProdutos (CodGrupo, CodProduto, Descricao, QtdeAtual, "
                         "AtualizarNuvem) VALUES (3, 1, 'Novo', 2, 1)"));
    ASSERT_EQ(roda(), QString());
    // Product 3/1 was registered after the full upload and has no cloud row, and quantity mode
    // does not create one. It stays flagged until a full upload of a later start.
    EXPECT_EQ(marcas(), (QStringList{QStringLiteral("1|1|0"), QStringLiteral("1|2|0"), QStringLiteral("2|10|0"),
                                     QStringLiteral("3|1|1")}));

    // The office renames 1/2 while it is sold; 2/10 is sold twice between runs.
    alteracoes(QStringLiteral("loja_transfprodloja"),
               QStringLiteral("('11111111111111', 0, 'A', '1', '2', 'Dois novo', '', '', '', '', '', '', 1, 1, '', "
                              "true)"));
    // Product 1/2 is renamed by the office and sold in the shop before the same run. The change
    // row writes the name without touching the local quantity or flag, so phase 2 still finds it
    // flagged and sends the 6.
    local(QStringLiteral("UPDATE CadProdutos SET QtdeAtual = 6, AtualizarNuvem = 1 WHERE CodProduto = 2; "
                         "UPDATE CadProdutos SET QtdeAtual = 0, AtualizarNuvem = 1 WHERE CodProduto = 10"));
    ASSERT_EQ(roda(), QString());
    // The rows are sorted by description within a store, because the codes sort differently where
    // the cloud keeps them as text and where it keeps them as integers.
    EXPECT_EQ(nuvem().linhas(QStringLiteral("SELECT %1 FROM loja_cadprodutos ORDER BY cnpj, descricao").arg(colunas)),
              (QStringList{
                  QStringLiteral("11111111111111|2|10|Dez|0.000"), QStringLiteral("11111111111111|1|2|Dois novo|6.000"),
                  QStringLiteral("11111111111111|1|1|Um|4.000"), QStringLiteral("22222222222222|1|1|outra|99.000"),
                  QStringLiteral("22222222222222|1|2|outra|99.000")}));
    EXPECT_EQ(marcas(), (QStringList{QStringLiteral("1|1|0"), QStringLiteral("1|2|0"), QStringLiteral("2|10|0"),
                                     QStringLiteral("3|1|1")}));
    EXPECT_EQ(nuvem().conta(QStringLiteral("SELECT count(*) FROM loja_transfprodloja")), 0);
}

// ---- Both phases in homologation ----------------------------------------------------------------

TEST_F(Produtos, HomologacaoUsaSoAsTabelasTmp) {
    // The shop's directory differs from the other tests' in its first letter only, '/loja' for
    // '/Loja', and that is enough to move the run to the _tmp tables.
    novaLoja(L, QStringLiteral("/loja"));
    local(QStringLiteral("INSERT INTO CadProdutos (CodGrupo, CodProduto, Descricao, QtdeAtual, AtualizarNuvem) VALUES "
                         "(1, 1, 'Local', 4, 1)"));
    // These rows are in the production table. Product 7/7 does not exist in the shop, so a full
    // upload that reached this table would delete it, and 1/1 would get the quantity 4.
    nuvem().executa(QStringLiteral("INSERT INTO loja_cadprodutos (cnpj, codgrupo, codproduto, qtdeatual) VALUES "
                                   "('11111111111111', 1, 1, 0), ('11111111111111', 7, 7, 0)"));
    // Each table gets a product number of its own, so the result tells where a product came from:
    // 300 and 400 may arrive, 100 and 200 may not.
    const struct {
        const char* tabela;
        int produto;
    } linhas[] = {{"loja_transfprodloja", 100},
                  {"loja_transfprodnovoloja", 200},
                  {"loja_transfprodloja_tmp", 300},
                  {"loja_transfprodnovoloja_tmp", 400}};
    for (const auto& l : linhas)
        alteracoes(QLatin1String(l.tabela),
                   QStringLiteral("('11111111111111', 0, 'A', '2', '%1', 'x', '', '', '', '', '', '', 1, 1, '', true)")
                       .arg(l.produto));
    const QStringList producao{QStringLiteral("1|0.000"), QStringLiteral("7|0.000")};

    ASSERT_EQ(roda(), QString());
    EXPECT_EQ(locais(QStringLiteral("CodProduto")),
              (QStringList{QStringLiteral("1"), QStringLiteral("300"), QStringLiteral("400")}));
    // The _tmp product table was never seeded here. Product 1 arrives through the full upload, 300
    // and 400 through the change rows, in the same run.
    EXPECT_EQ(naNuvem(QStringLiteral("codproduto, qtdeatual"), QStringLiteral("loja_cadprodutos_tmp")),
              (QStringList{QStringLiteral("1|4.000"), QStringLiteral("300|0.000"), QStringLiteral("400|0.000")}));
    EXPECT_EQ(naNuvem(QStringLiteral("codproduto, qtdeatual")), producao);
    // The four change tables are read as one list: the production rows are still pending and the
    // _tmp rows were consumed.
    EXPECT_EQ(nuvem().linhas(QStringLiteral("SELECT codproduto FROM loja_transfprodloja UNION ALL SELECT codproduto "
                                            "FROM loja_transfprodnovoloja UNION ALL SELECT codproduto FROM "
                                            "loja_transfprodloja_tmp UNION ALL SELECT codproduto FROM "
                                            "loja_transfprodnovoloja_tmp")),
              (QStringList{QStringLiteral("100"), QStringLiteral("200")}));

    // The second run is in quantity mode, so both ways of sending stock are shown to stay on the
    // _tmp table and leave production as it was.
    local(QStringLiteral("UPDATE CadProdutos SET QtdeAtual = 9, AtualizarNuvem = 1 WHERE CodProduto = 1"));
    ASSERT_EQ(roda(false, true), QString());
    EXPECT_EQ(naNuvem(QStringLiteral("codproduto, qtdeatual"), QStringLiteral("loja_cadprodutos_tmp")),
              (QStringList{QStringLiteral("1|9.000"), QStringLiteral("300|0.000"), QStringLiteral("400|0.000")}));
    EXPECT_EQ(naNuvem(QStringLiteral("codproduto, qtdeatual")), producao);
    EXPECT_EQ(marcas(), (QStringList{QStringLiteral("1|1|0"), QStringLiteral("2|300|0"), QStringLiteral("2|400|0")}));
}

} // namespace
