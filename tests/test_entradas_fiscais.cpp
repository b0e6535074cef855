// Cash entries upload and fiscal codes download against a real cluster and real table files.
#include "Avisos.h"
#include "Fase.h"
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

// The first three name the shop's own tables. The others are the progress texts the phases show,
// which the tests compare word for word. kMarca5 and kMarca6 also serve as hooks, since they
// appear after the rows are read and before they are marked.
const QString kEntSai = QStringLiteral("TabelaEntSai");
const QString kProdutos = QStringLiteral("CadProdutos");
const QString kItens = QStringLiteral("VendasItens");
const QString kInicio5 = QStringLiteral("Verificando tabela de entradas e saídas...");
const QString kMarca5 = QStringLiteral("Atualizando tabela...");
const QString kInicio6 = QStringLiteral("Verificando se existem cód. fiscais para atualizar...");
const QString kMarca6 = QStringLiteral("Atualizando tabela no PostgreSQL...");

using rp::teste::ProgressoGravado;

// The data as the run leaves it for the phases: the store record read.
struct Execucao {
    // A phase called directly does not read the store record itself here, so the constructor does
    // it, as the run would have done beforehand.
    explicit Execucao(LojaTeste& loja) : md(loja.config()) { md.AbreLojas(); }
    void fase5() { sync::Fase5EntradasSaidas(ctx); }
    void fase6() { sync::Fase6CodigosFiscais(ctx); }

    Dados md;
    ProgressoGravado ui;
    bool estoqueEnviado = true;
    teste::RelogioTeste relogio;
    // Must stay the last member: members are initialized in order of declaration, and the context
    // is built from the four above it.
    sync::Contexto ctx = teste::contextoDeFase(md, ui, estoqueEnviado, relogio.relogio());
};

using rp::teste::Avisos;

// Base for the tests of both phases, with an empty cloud and a new store for each test. The
// store's CNPJ is 11111111111111 and it works in production, so the tables without _tmp are the
// ones used. Rows are compared as text, columns joined by "|".
class Fases : public ::testing::Test {
protected:
    void SetUp() override { nuvem().limpa(); }
    QStringList local(const QString& tabela, const QString& sql) { return loja.linhas(tabela, sql); }
    // One "number|flag" string per local entry, in number order. The flag is S for sent and N for
    // pending.
    QStringList enviados() {
        return local(kEntSai, QStringLiteral("SELECT NumeroLanc, enviado FROM TabelaEntSai ORDER BY 1"));
    }
    // Sorted by store before entry number, so that rows of different stores with the same number
    // have a fixed place in the expected lists.
    static QStringList entradasNaNuvem(const QString& tabela = QStringLiteral("loja_tabelaentsai")) {
        return nuvem().linhas(QStringLiteral("SELECT numerolanc, cnpj, data, descricao, valor, sinal FROM %1 "
                                             "ORDER BY cnpj, numerolanc, descricao")
                                  .arg(tabela));
    }

    LojaTeste loja;
};

// ---- cash entries ---------------------------------------------------------------------------

TEST_F(Fases, EntradasSemPendenciaNaoTocamNuvemNemTabela) {
    // Only "N" is unsent: empty, null, lower case and "S" are never selected.
    loja.executa(kEntSai, QStringLiteral("INSERT INTO TabelaEntSai VALUES (1, '2026-03-01', 'a', 1, '+', 'S'), "
                                         "(2, '2026-03-01', 'b', 2, '+', ''), (3, '2026-03-01', 'c', 3, '+', NULL), "
                                         "(4, '2026-03-01', 'd', 4, '+', 'n')"));
    const QStringList antes = local(kEntSai, QStringLiteral("SELECT * FROM TabelaEntSai ORDER BY 1"));
    Execucao r(loja);
    r.fase5();
    // Opening the module and reading the store record need no cloud connection; it is made at the
    // first cloud command. With no entry pending the phase gives none, so the shop can be offline.
    EXPECT_FALSE(r.md.nuvem.conectada()) << "the cloud was queried";
    EXPECT_EQ(r.ui.textos, QStringList{kInicio5});
    EXPECT_EQ(r.ui.max, 0);
    // Compares whole rows, so a flag normalized from empty, null or 'n' would be noticed as well.
    EXPECT_EQ(local(kEntSai, QStringLiteral("SELECT * FROM TabelaEntSai ORDER BY 1")), antes);
    EXPECT_TRUE(entradasNaNuvem().isEmpty());
}

TEST_F(Fases, EntradasPendentesSobemUmaVezEMarcamSoAsLidas) {
    const QString cnpj = QStringLiteral("11111111111111");
    // Entry 2 was sent before and changed locally since; entry 3 exists only for another store.
    nuvem().executa(
        QStringLiteral("INSERT INTO loja_tabelaentsai (numerolanc, cnpj, data, descricao, valor, sinal) VALUES "
                       "(2, '%1', '2026-02-01', 'antiga', 5.00, '-'), "
                       "(3, '22222222222222', '2026-02-02', 'outra loja', 9.00, '+')")
            .arg(cnpj));
    // Entries 1 and 3 must be inserted, entry 2 is already in the cloud, and entry 4 is flagged as
    // sent although the cloud lacks it. The flag alone decides whether an entry is looked at.
    loja.executa(kEntSai, QStringLiteral("INSERT INTO TabelaEntSai VALUES "
                                         "(1, '2026-03-04', 'Troco inicial', 100.5, 'E', 'N'), "
                                         "(2, '2026-03-05', 'alterada', 7, '+', 'N'), "
                                         "(3, '2026-03-06', 'Sangria', 40, 'S', 'N'), "
                                         "(4, '2026-03-07', 'ja enviada', 1, '+', 'S')"));
    Execucao r(loja);
    // The point-of-sale software records an entry after the pass, before the marking.
    r.ui.aoMostrar = [&](const QString& t) {
        if (t == kMarca5)
            loja.executa(kEntSai,
                         QStringLiteral("INSERT INTO TabelaEntSai VALUES (5, '2026-03-08', 'nova', 2, '+', 'N')"));
    };
    r.fase5();

    // Entry 2 keeps the cloud's old values: an entry already there is skipped, not updated, yet it
    // is marked as sent. Entry 3 is inserted even though another store has that number, because
    // the lookup is by store and number together.
    EXPECT_EQ(entradasNaNuvem(), (QStringList{
                                     QStringLiteral("1|11111111111111|2026-03-04|Troco inicial|100.50|E"),
                                     QStringLiteral("2|11111111111111|2026-02-01|antiga|5.00|-"),
                                     QStringLiteral("3|11111111111111|2026-03-06|Sangria|40.00|S"),
                                     QStringLiteral("3|22222222222222|2026-02-02|outra loja|9.00|+"),
                                 }));
    // Entry 5 was pending when the marking ran but had not been read by the pass. Marking whatever
    // is "N" at that moment would flag it as sent and it would never reach the cloud.
    EXPECT_EQ(enviados(), (QStringList{QStringLiteral("1|S"), QStringLiteral("2|S"), QStringLiteral("3|S"),
                                       QStringLiteral("4|S"), QStringLiteral("5|N")}));
    EXPECT_EQ(r.ui.textos, (QStringList{kInicio5, kMarca5}));
    // The bar's maximum is the number of pending entries read, here 1, 2 and 3, and its position
    // is back at zero when the phase ends.
    EXPECT_EQ(r.ui.max, 3);
    EXPECT_EQ(r.ui.pos, 0);
    // One read for all the entries, one write per entry the cloud lacked: nothing per entry else.
    EXPECT_EQ(r.md.nuvem.statements(), 3U);

    // The entry left behind goes with the next run; nothing else is sent again.
    r.ui.aoMostrar = nullptr;
    r.fase5();
    // Entries 1, 2, 3 and now 5. Entry 4 was flagged as sent from the start and is still absent.
    EXPECT_EQ(nuvem().conta(QStringLiteral("SELECT count(*) FROM loja_tabelaentsai WHERE cnpj = '%1'").arg(cnpj)), 4);
    EXPECT_EQ(enviados().last(), QStringLiteral("5|S"));
}

TEST_F(Fases, FalhaNoSegundoEnvioDeixaTodasPendentesEAProximaCompleta) {
    // Cleans up however the test ends, including an early return from FAIL. CASCADE removes the
    // trigger along with the function. Errors are caught because an exception leaving a destructor
    // would end the whole test program.
    struct Remove {
        ~Remove() {
            try {
                nuvem().executa(QStringLiteral("DROP FUNCTION recusa_lanc2() CASCADE"));
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        }
    };
    // Refuses entry 2 alone, so the pass fails with one entry already stored and another still to
    // come.
    nuvem().executa(QStringLiteral(
        "CREATE FUNCTION recusa_lanc2() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "IF NEW.numerolanc = '2' THEN RAISE EXCEPTION 'recusado pelo teste'; END IF; RETURN NEW; END $$; "
        "CREATE TRIGGER recusa BEFORE INSERT ON loja_tabelaentsai FOR EACH ROW EXECUTE FUNCTION "
        "recusa_lanc2()"));
    const Remove remove;
    loja.executa(kEntSai, QStringLiteral("INSERT INTO TabelaEntSai VALUES (1, '2026-03-01', 'a', 1, '+', 'N'), "
                                         "(2, '2026-03-01', 'b', 2, '+', 'N'), (3, '2026-03-01', 'c', 3, '+', 'N')"));
    Execucao r(loja);
    try {
        r.fase5();
        FAIL() << "the refused append went unnoticed";
    } catch (const ErroBanco& e) {
        const QString m = QString::fromUtf8(e.what());
        // The message must carry both the entry's number, for whoever has to correct it, and the
        // server's reason.
        EXPECT_TRUE(m.contains(QStringLiteral("NumeroLanc 2"))) << m.toStdString();
        EXPECT_TRUE(m.contains(QStringLiteral("recusado pelo teste"))) << m.toStdString();
    }
    // The entries are not sent in one transaction: entry 1 stays in the cloud after entry 2 fails,
    // and entry 3 is not tried.
    EXPECT_EQ(nuvem().linhas(QStringLiteral("SELECT numerolanc FROM loja_tabelaentsai")),
              QStringList{QStringLiteral("1")});
    // Marking comes after the whole pass, so a failure leaves even the stored entry 1 pending.
    // That is harmless, because the next run finds it in the cloud and does not insert it again.
    EXPECT_EQ(enviados(), (QStringList{QStringLiteral("1|N"), QStringLiteral("2|N"), QStringLiteral("3|N")}));

    nuvem().executa(QStringLiteral("DROP TRIGGER recusa ON loja_tabelaentsai"));
    Execucao proxima(loja);
    proxima.fase5();
    // Each number appears once, which shows that entry 1, stored by the failed run, was
    // recognized.
    EXPECT_EQ(nuvem().linhas(QStringLiteral("SELECT numerolanc FROM loja_tabelaentsai ORDER BY 1")),
              (QStringList{QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")}));
    EXPECT_EQ(enviados(), (QStringList{QStringLiteral("1|S"), QStringLiteral("2|S"), QStringLiteral("3|S")}));
}

TEST_F(Fases, EntradaQueNaoConverteParaNomeandoAEntrada) {
    const struct {
        const char* data;
        const char* valor;
        const char* naMensagem;
    } casos[] = {
        {"2026-03-01", "dez reais", "valor"},
        {"01/03/2026", "10", "data"},
        {"2026-02-30", "10", "data"},
        {"2026-03-01", "1e20", "numeric"}, // refused by the cloud column
    };
    // The first three cases fail on text that is not a number, a date in another format, and a day
    // that does not exist. The last one converts, but it is too large for the column, so the
    // refusal comes from the server, whose message contains "numeric".
    for (const auto& c : casos) {
        SCOPED_TRACE(c.naMensagem);
        // SetUp runs once per test and not per case, so both sides are emptied here. Otherwise
        // entry 7 of the previous case would still be there.
        nuvem().limpa();
        loja.executa(kEntSai, QStringLiteral("DELETE FROM TabelaEntSai"));
        loja.executa(kEntSai, QStringLiteral("INSERT INTO TabelaEntSai VALUES (7, '%1', 'x', '%2', '+', 'N')")
                                  .arg(QLatin1String(c.data), QLatin1String(c.valor)));
        Execucao r(loja);
        try {
            r.fase5();
            FAIL() << "a value the cloud cannot take went unnoticed";
        } catch (const ErroBanco& e) {
            const QString m = QString::fromUtf8(e.what());
            EXPECT_TRUE(m.contains(QStringLiteral("NumeroLanc 7"))) << m.toStdString();
            EXPECT_TRUE(m.contains(QLatin1String(c.naMensagem))) << m.toStdString();
        }
        EXPECT_TRUE(entradasNaNuvem().isEmpty());
        // The entry stays pending, so it goes up once its value is corrected.
        EXPECT_EQ(enviados(), QStringList{QStringLiteral("7|N")});
    }
}

// ---- fiscal codes ---------------------------------------------------------------------------

class Fiscais : public Fases {
protected:
    // A null shows as "<null>" and an empty string as nothing between the bars. The tests rely on
    // that difference, as the phase fills nulls and leaves empty values alone.
    QStringList produtos() {
        return local(kProdutos,
                     QStringLiteral("SELECT CodGrupo, CodProduto, SitTrib, NCM, CFOP FROM CadProdutos ORDER BY 1, 2"));
    }
    QStringList itens() {
        return local(kItens, QStringLiteral(
                                 "SELECT NumeroVenda, NumeroLanc, SitTrib, NCM, CFOP FROM VendasItens ORDER BY 1, 2"));
    }
    // Each row by its content, which tells the rows of a test apart on any layout.
    static QStringList recebidos(const QString& tabela = QStringLiteral("loja_cadprodutosfiscal")) {
        return nuvem().linhas(QStringLiteral("SELECT cnpj, codgrupo, codproduto, codsittrib, recebido FROM %1 "
                                             "ORDER BY cnpj, codgrupo, codproduto, codsittrib")
                                  .arg(tabela));
    }
};

TEST_F(Fiscais, SemPendenciaSoPreencheCfopNulo) {
    loja.executa(
        kProdutos,
        QStringLiteral("INSERT INTO CadProdutos (CodGrupo, CodProduto, CFOP) VALUES (1, 1, NULL), (1, 2, '5405')"));
    loja.executa(kItens,
                 QStringLiteral("INSERT INTO VendasItens (NumeroVenda, NumeroLanc, CodGrupo, CodProduto, CFOP) VALUES "
                                "(10, 1, 1, 1, NULL), (10, 2, 1, 2, '5405')"));
    // Neither a received row of this store nor a pending row of another store is pending here.
    nuvem().executa(
        QStringLiteral("INSERT INTO loja_cadprodutosfiscal (cnpj, codgrupo, codproduto, codsittrib, ncm, recebido) "
                       "VALUES ('11111111111111', '1', '1', '060', '1234', 'S'), "
                       "('22222222222222', '1', '1', '060', '1234', 'N')"));
    // xmin: not even rewritten with the same values.
    const QString todas = QStringLiteral("SELECT xmin, * FROM loja_cadprodutosfiscal ORDER BY cnpj");
    // PostgreSQL gives a row a new xmin whenever it is updated, even to equal values, so comparing
    // it detects a write that plain columns would hide.
    const QStringList nuvemAntes = nuvem().linhas(todas);
    Execucao r(loja);
    r.fase6();
    // With nothing pending for this store, a null CFOP becomes 5102, while 5405 stays.
    EXPECT_EQ(produtos(),
              (QStringList{QStringLiteral("1|1|<null>|<null>|5102"), QStringLiteral("1|2|<null>|<null>|5405")}));
    EXPECT_EQ(itens(),
              (QStringList{QStringLiteral("10|1|<null>|<null>|5102"), QStringLiteral("10|2|<null>|<null>|5405")}));
    EXPECT_EQ(nuvem().linhas(todas), nuvemAntes);
    // The marking text is absent: with no pending row the phase does not reach that step.
    EXPECT_EQ(r.ui.textos, QStringList{kInicio6});
    EXPECT_EQ(r.ui.pos, 0);
}

TEST_F(Fiscais, PendentesAplicadosEmOrdemEMarcados) {
    loja.executa(kProdutos,
                 QStringLiteral("INSERT INTO CadProdutos (CodGrupo, CodProduto, SitTrib, NCM, CFOP) VALUES "
                                "(1, 1, '000', '1111', NULL), (1, 2, NULL, NULL, NULL), (2, 5, NULL, NULL, NULL)"));
    loja.executa(kItens, QStringLiteral("INSERT INTO VendasItens (NumeroVenda, NumeroLanc, CodGrupo, "
                                        "CodProduto, SitTrib, NCM, CFOP) VALUES "
                                        "(10, 1, 1, 1, '090', NULL, NULL), (10, 2, 1, 1, NULL, NULL, NULL), "
                                        "(11, 1, 1, 1, NULL, '2222', '5405'), (11, 2, 2, 5, NULL, NULL, NULL), "
                                        "(12, 1, 1, 2, NULL, NULL, NULL)"));
    // Two rows for product 1/2 (the later one must win on the product: later in the key's order,
    // or, on a table without a key, as read, which in a freshly emptied table is as written), one
    // for a product the shop does not have, and one of another store.
    nuvem().executa(QStringLiteral(
        "INSERT INTO loja_cadprodutosfiscal (cnpj, codgrupo, codproduto, codsittrib, ncm, recebido) VALUES "
        "('11111111111111', '1', '2', '040', '1234.56.78', 'N'), "
        "('11111111111111', '9', '9', '000', '0000.00.00', 'N'), "
        "('11111111111111', '1', '1', '060', '6109.10.00', 'N'), "
        "('11111111111111', '1', '2', '041', '8765.43.21', 'N'), "
        "('22222222222222', '1', '1', '999', '9999', 'N')"));
    Execucao r(loja);
    // A row the office adds while this store marks its rows waits for the next run.
    r.ui.aoMostrar = [&](const QString& t) {
        if (t == kMarca6)
            nuvem().executa(
                QStringLiteral("INSERT INTO loja_cadprodutosfiscal (cnpj, codgrupo, codproduto, codsittrib, ncm) "
                               "VALUES ('11111111111111', '2', '5', '010', '3333.33')"));
    };
    // For each pending row, the product is overwritten and that product's sale items get only the
    // fields they lack. The rows read are marked after that.
    r.fase6();

    // Product 1/1 loses its old 000 and 1111 to the cloud's values, the NCM without its mask. For
    // product 1/2 both rows are applied and the second, 041, remains. CFOP stays null because
    // filling it on products waits for a run that finds nothing pending.
    EXPECT_EQ(produtos(), (QStringList{
                              QStringLiteral("1|1|060|61091000|<null>"), // the product's own cfop stays
                              QStringLiteral("1|2|041|87654321|<null>"),
                              QStringLiteral("2|5|<null>|<null>|<null>"),
                          }));
    // Nulls are judged field by field: 10/1 keeps its 090 but takes the NCM, and 11/1 keeps its
    // NCM and CFOP but takes 060. Item 12/1 was completed by row 040, so row 041 finds nothing
    // null there, although the product itself ends with 041.
    EXPECT_EQ(itens(), (QStringList{
                           QStringLiteral("10|1|090|61091000|5102"), // its own sittrib kept
                           QStringLiteral("10|2|060|61091000|5102"), QStringLiteral("11|1|060|2222|5405"),
                           QStringLiteral("11|2|<null>|<null>|<null>"), // other product untouched
                           QStringLiteral("12|1|040|12345678|5102"),    // filled by the first row only
                       }));
    // The row for product 9/9 is marked even though the shop has no such product, or it would come
    // back in every run. The other store's row is untouched.
    EXPECT_EQ(recebidos(), (QStringList{
                               QStringLiteral("11111111111111|1|1|060|S"),
                               QStringLiteral("11111111111111|1|2|040|S"),
                               QStringLiteral("11111111111111|1|2|041|S"),
                               QStringLiteral("11111111111111|2|5|010|N"), // the late row
                               QStringLiteral("11111111111111|9|9|000|S"),
                               QStringLiteral("22222222222222|1|1|999|N"),
                           }));
    EXPECT_EQ(r.ui.textos, (QStringList{kInicio6, kMarca6}));
    // Four pending rows belong to this store; the other store's row is not counted.
    EXPECT_EQ(r.ui.max, 4);
    EXPECT_EQ(r.ui.pos, 4); // the last walk leaves the bar where it ended

    // The next run takes the late row; the one after, with nothing pending, fills the rest.
    r.ui.aoMostrar = nullptr;
    // The late row's NCM 3333.33 becomes 333333. Its product still lacks a CFOP after this run,
    // since a row was pending, and gets it in the run after.
    r.fase6();
    EXPECT_EQ(produtos()[2], QStringLiteral("2|5|010|333333|<null>"));
    EXPECT_EQ(itens()[3], QStringLiteral("11|2|010|333333|5102"));
    EXPECT_EQ(recebidos()[3], QStringLiteral("11111111111111|2|5|010|S"));
    r.fase6();
    EXPECT_EQ(produtos(), (QStringList{QStringLiteral("1|1|060|61091000|5102"), QStringLiteral("1|2|041|87654321|5102"),
                                       QStringLiteral("2|5|010|333333|5102")}));
}

// A row whose code the shop's integer column would store as another product's ('01' as 1) is
// held back (left pending and named) while the sound row beside it applies. Where the shop keeps
// its codes as text, each of these codes is a product's own ('01'/'0101' beside 1/101): nothing
// is held, the row applies to that product alone, if the shop has it, and is marked.
TEST_F(Fiscais, LinhaMalFormadaFicaPendenteEAsBoasSeAplicam) {
    // Each pair has a code that is not the plain form of an integer: letters, null, empty, a
    // leading blank, leading zeros or a sign. In the '01'/'0101' pair both codes are bad, and the
    // message names the group.
    const struct {
        const char* codgrupo; // nullptr: SQL null
        const char* codproduto;
        const char* campo; // the code and integer column the message names
        const char* codigo;
    } casos[] = {
        {"1", "2A", "CodProduto", "2A"},     {"1", nullptr, "CodProduto", ""}, {"", "101", "CodGrupo", ""},
        {"1", " 101", "CodProduto", " 101"}, {"01", "0101", "CodGrupo", "01"}, {"1", "+101", "CodProduto", "+101"},
    };
    const bool texto = loja.codigosDeTexto();
    // Writes a null pointer as an unquoted NULL, since 'NULL' in quotes would be ordinary text.
    auto sql = [](const char* v) { return v ? QStringLiteral("'%1'").arg(QLatin1String(v)) : QStringLiteral("NULL"); };
    // Both rounds are needed. With a sound row, the held one must not block it; without one, the
    // phase must not take "nothing applicable" for "nothing pending" and fill the missing CFOPs.
    for (const bool comLinhaBoa : {true, false}) {
        for (const auto& c : casos) {
            SCOPED_TRACE(QStringLiteral("'%1'/'%2', with a sound row: %3")
                             .arg(QLatin1String(c.codgrupo), QLatin1String(c.codproduto))
                             .arg(comLinhaBoa)
                             .toStdString());
            nuvem().limpa();
            loja.executa(kProdutos, QStringLiteral("DELETE FROM CadProdutos; INSERT INTO CadProdutos (CodGrupo, "
                                                   "CodProduto, SitTrib, NCM) VALUES (1, 1, '000', '1111'), "
                                                   "(1, 101, '000', '2222')"));
            loja.executa(kItens,
                         QStringLiteral("DELETE FROM VendasItens; INSERT INTO VendasItens (NumeroVenda, "
                                        "NumeroLanc, CodGrupo, CodProduto) VALUES (10, 1, 1, 1), (10, 2, 1, 101)"));
            // On a text layout '01'/'0101' and 1/101 are different products. Having both in the
            // shop shows whether the row reaches the right one.
            if (texto) {
                loja.executa(kProdutos, QStringLiteral("INSERT INTO CadProdutos (CodGrupo, CodProduto, SitTrib, NCM) "
                                                       "VALUES ('01', '0101', '000', '3333')"));
                loja.executa(kItens, QStringLiteral("INSERT INTO VendasItens (NumeroVenda, NumeroLanc, CodGrupo, "
                                                    "CodProduto) VALUES (10, 3, '01', '0101')"));
            }
            nuvem().executa(
                QStringLiteral("INSERT INTO loja_cadprodutosfiscal (cnpj, codgrupo, codproduto, codsittrib, "
                               "ncm) VALUES ('11111111111111', %1, %2, '040', '1234')")
                    .arg(sql(c.codgrupo), sql(c.codproduto)));
            if (comLinhaBoa)
                nuvem().executa(QStringLiteral("INSERT INTO loja_cadprodutosfiscal (cnpj, codgrupo, codproduto, "
                                               "codsittrib, ncm) VALUES ('11111111111111', '1', '1', '060', '6109')"));
            Execucao r(loja);
            // The phase is called directly, so its name is set by hand. It becomes the prefix of
            // the messages in retidas.
            r.ctx.fase = QStringLiteral("fase 6");
            r.fase6();
            const QString marcados =
                QStringLiteral("SELECT codsittrib, recebido FROM loja_cadprodutosfiscal ORDER BY codsittrib");
            if (texto) {
                EXPECT_EQ(r.ctx.retidas, QStringList{});
                EXPECT_EQ(nuvem().linhas(marcados),
                          comLinhaBoa ? (QStringList{QStringLiteral("040|S"), QStringLiteral("060|S")})
                                      : QStringList{QStringLiteral("040|S")});
                // Of the six pairs, only '01'/'0101' matches a product on the text layout. The
                // others, such as '1'/'2A', match none and are marked without changing anything in
                // the shop.
                const bool doZero = QLatin1String(c.codgrupo) == QLatin1String("01");
                const QString boa = comLinhaBoa ? QStringLiteral("060|6109") : QStringLiteral("000|1111");
                EXPECT_EQ(produtos(), (QStringList{doZero ? QStringLiteral("01|0101|040|1234|<null>")
                                                          : QStringLiteral("01|0101|000|3333|<null>"),
                                                   QStringLiteral("1|1|%1|<null>").arg(boa),
                                                   QStringLiteral("1|101|000|2222|<null>")}));
                EXPECT_EQ(itens(), (QStringList{comLinhaBoa ? QStringLiteral("10|1|060|6109|5102")
                                                            : QStringLiteral("10|1|<null>|<null>|<null>"),
                                                QStringLiteral("10|2|<null>|<null>|<null>"),
                                                doZero ? QStringLiteral("10|3|040|1234|5102")
                                                       : QStringLiteral("10|3|<null>|<null>|<null>")}));
                continue;
            }
            // One message per held row, with both codes as received and then the offending code
            // and its column. A null code is shown as empty.
            ASSERT_EQ(r.ctx.retidas,
                      QStringList{QStringLiteral("fase 6: linha de código fiscal (codgrupo '%1', codproduto '%2'): o "
                                                 "código '%3' viraria o de outro produto em CadProdutos.%4 da loja, "
                                                 "uma coluna de números inteiros")
                                      .arg(QLatin1String(c.codgrupo), QLatin1String(c.codproduto),
                                           QLatin1String(c.codigo), QLatin1String(c.campo))});
            // The held row, recognized by its 040, stays at N, so it is taken up again by later
            // runs until it is corrected.
            EXPECT_EQ(nuvem().linhas(marcados), comLinhaBoa
                                                    ? (QStringList{QStringLiteral("040|N"), QStringLiteral("060|S")})
                                                    : QStringList{QStringLiteral("040|N")});
            if (comLinhaBoa) {
                // Only the sound row's product and items change; nothing is filled elsewhere.
                EXPECT_EQ(produtos(), (QStringList{QStringLiteral("1|1|060|6109|<null>"),
                                                   QStringLiteral("1|101|000|2222|<null>")}));
                EXPECT_EQ(itens(), (QStringList{QStringLiteral("10|1|060|6109|5102"),
                                                QStringLiteral("10|2|<null>|<null>|<null>")}));
            } else {
                // Only held-back rows pending: a row is still pending, so no "5102" is filled.
                EXPECT_EQ(produtos(), (QStringList{QStringLiteral("1|1|000|1111|<null>"),
                                                   QStringLiteral("1|101|000|2222|<null>")}));
                EXPECT_EQ(itens(), (QStringList{QStringLiteral("10|1|<null>|<null>|<null>"),
                                                QStringLiteral("10|2|<null>|<null>|<null>")}));
                // Once the office mends it, the row applies; the run after, with nothing pending,
                // fills the rest.
                nuvem().executa(QStringLiteral("UPDATE loja_cadprodutosfiscal SET codgrupo = '1', codproduto = "
                                               "'101' WHERE recebido = 'N'"));
                // The first run applies the mended row to product 1/101 and its item 10/2, which
                // also gets its CFOP. The second finds nothing pending and puts 5102 in the CFOPs
                // that are still null, including those of both products.
                Execucao(loja).fase6();
                Execucao(loja).fase6();
                EXPECT_EQ(produtos(),
                          (QStringList{QStringLiteral("1|1|000|1111|5102"), QStringLiteral("1|101|040|1234|5102")}));
                EXPECT_EQ(itens(), (QStringList{QStringLiteral("10|1|<null>|<null>|5102"),
                                                QStringLiteral("10|2|040|1234|5102")}));
            }
        }
    }
}

// The office's word, even with an NCM that is empty once its mask is taken off: the tax
// situation and the NCM (emptied) applied, the row marked, and said once in the log.
TEST_F(Fiscais, NcmVazioEAplicadoMarcadoEAvisadoUmaVez) {
    // The three forms are a mask with no digits, an empty text and a null. The list's type is
    // spelled out because nullptr and string literals in a bare braced list would not deduce to
    // one type.
    for (const char* ncm : std::initializer_list<const char*>{"..-/", "", nullptr}) {
        SCOPED_TRACE(ncm ? ncm : "null");
        nuvem().limpa();
        loja.executa(kProdutos,
                     QStringLiteral("DELETE FROM CadProdutos; INSERT INTO CadProdutos (CodGrupo, CodProduto, "
                                    "SitTrib, NCM, CFOP) VALUES (1, 1, '000', '1111', NULL)"));
        loja.executa(kItens,
                     QStringLiteral("DELETE FROM VendasItens; INSERT INTO VendasItens (NumeroVenda, NumeroLanc, "
                                    "CodGrupo, CodProduto, NCM) VALUES (10, 1, 1, 1, NULL), (10, 2, 1, 1, '2222')"));
        nuvem().executa(
            QStringLiteral("INSERT INTO loja_cadprodutosfiscal (cnpj, codgrupo, codproduto, codsittrib, ncm) "
                           "VALUES ('11111111111111', '1', '1', '060', %1)")
                .arg(ncm ? QStringLiteral("'%1'").arg(QLatin1String(ncm)) : QStringLiteral("NULL")));
        Execucao r(loja);
        r.ctx.fase = QStringLiteral("fase 6");
        // Created before the phase runs so that it collects what the phase logs.
        Avisos avisos;
        r.fase6();
        EXPECT_EQ(r.ctx.retidas, QStringList{});
        // The row counts as moved, since it was applied in full despite the empty NCM.
        EXPECT_EQ(r.ctx.movidos.fiscais, 1);
        // The product's 1111 is replaced by an empty text and not by null, even when the cloud
        // sent a null.
        EXPECT_EQ(produtos(), QStringList{QStringLiteral("1|1|060||<null>")});
        // Item 10/1 had a null NCM and receives the empty one. Item 10/2 keeps 2222, as items take
        // only what they lack.
        EXPECT_EQ(itens(), (QStringList{QStringLiteral("10|1|060||5102"), QStringLiteral("10|2|060|2222|5102")}));
        EXPECT_EQ(recebidos(), QStringList{QStringLiteral("11111111111111|1|1|060|S")});
        const QStringList ditos = avisos.textos().filter(QStringLiteral("NCM vazio"));
        ASSERT_EQ(ditos.size(), 1) << avisos.textos().join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(ditos.first().contains(QStringLiteral("linha de código fiscal (codgrupo '1', codproduto '1')")))
            << ditos.first().toStdString();

        // Marked: the next run does not see it again, says nothing, and only fills what is null.
        r.ui.textos.clear();
        r.fase6();
        EXPECT_EQ(r.ui.textos, QStringList{kInicio6});
        // The collector still holds the first run's messages, so a count of one means that the
        // second run added none.
        EXPECT_EQ(avisos.textos().filter(QStringLiteral("NCM vazio")).size(), 1);
        EXPECT_EQ(r.ctx.movidos.fiscais, 1);
        // The second run fills the null CFOP. The NCM stays empty.
        EXPECT_EQ(produtos(), QStringList{QStringLiteral("1|1|060||5102")});
    }
}

// In the run, held-back rows do not stop the phases; the outcome names them as a warning.
TEST_F(Fiscais, NaExecucaoLinhaRetidaApareceNoResultado) {
    // Only an integer code column turns a code into another product's; text columns hold any.
    if (loja.codigosDeTexto())
        GTEST_SKIP() << "the shop keeps its product codes as text: no fiscal row is held back";
    loja.executa(kProdutos, QStringLiteral("INSERT INTO CadProdutos (CodGrupo, CodProduto) VALUES (1, 1)"));
    nuvem().executa(QStringLiteral("INSERT INTO loja_cadprodutosfiscal (cnpj, codgrupo, codproduto, codsittrib, ncm) "
                                   "VALUES ('11111111111111', '1', 'x', '060', '6109'), "
                                   "('11111111111111', '1', '1', '060', '6109')"));
    Execucao r(loja);
    // Goes through the whole run instead of a single phase. The row with code 'x' is held back and
    // the sound one beside it is applied.
    const auto res = sync::ExecutaAtualizacao(r.ctx);
    // Held rows leave the result ok and are reported in avisos, so a caller that checks ok alone
    // would not learn of them.
    EXPECT_TRUE(res.ok) << res.fase.toStdString() << ": " << res.erro.toStdString();
    EXPECT_TRUE(res.avisos.startsWith(QStringLiteral("linhas retidas em download de códigos fiscais, pendentes")))
        << res.avisos.toStdString();
    EXPECT_TRUE(res.avisos.contains(QStringLiteral("linha de código fiscal (codgrupo '1', codproduto 'x')")))
        << res.avisos.toStdString();
    // CFOP is still null because this run had pending rows.
    EXPECT_EQ(produtos(), QStringList{QStringLiteral("1|1|060|6109|<null>")});
    EXPECT_EQ(r.ui.texto, kMarca6);
}

TEST(Homologacao, AmbasAsFasesUsamAsTabelasTmp) {
    // This test has no fixture, so it empties the cloud itself.
    nuvem().limpa();
    // "/loja" in lower case is not the exact "/Loja" of production, so the store works on the _tmp
    // tables.
    LojaTeste loja(QStringLiteral("11111111111111"), QStringLiteral("/loja"));
    loja.executa(kEntSai, QStringLiteral("INSERT INTO TabelaEntSai VALUES (1, '2026-03-01', 'a', 1, '+', 'N')"));
    loja.executa(kProdutos, QStringLiteral("INSERT INTO CadProdutos (CodGrupo, CodProduto) VALUES (1, 1)"));
    const QString linha = QStringLiteral("('11111111111111', '1', '1', '%1', '1.1', 'N')");
    // The same product is pending in both tables, with PRD here and HML in the _tmp one, so the
    // value that reaches the shop tells which table was read.
    nuvem().executa(
        QStringLiteral("INSERT INTO loja_cadprodutosfiscal (cnpj, codgrupo, codproduto, codsittrib, ncm, recebido) "
                       "VALUES ") +
        linha.arg(QStringLiteral("PRD")));
    nuvem().executa(
        QStringLiteral("INSERT INTO loja_cadprodutosfiscal_tmp (cnpj, codgrupo, codproduto, codsittrib, ncm, recebido) "
                       "VALUES ") +
        linha.arg(QStringLiteral("HML")));
    Execucao r(loja);
    r.fase5();
    r.fase6();
    EXPECT_EQ(nuvem().conta(QStringLiteral("SELECT count(*) FROM loja_tabelaentsai")), 0);
    EXPECT_EQ(nuvem().conta(QStringLiteral("SELECT count(*) FROM loja_tabelaentsai_tmp WHERE numerolanc = '1'")), 1);
    EXPECT_EQ(loja.valor(kEntSai, QStringLiteral("SELECT enviado FROM TabelaEntSai")), QStringLiteral("S"));
    // HML comes from the _tmp table, and the NCM 1.1 has lost its dot.
    EXPECT_EQ(loja.valor(kProdutos, QStringLiteral("SELECT SitTrib || ' ' || NCM FROM CadProdutos")),
              QStringLiteral("HML 11"));
    EXPECT_EQ(nuvem().valor(QStringLiteral("SELECT recebido FROM loja_cadprodutosfiscal_tmp")), QStringLiteral("S"));
    // The production row must still be pending: marking it from homologation would keep the real
    // store from ever receiving it.
    EXPECT_EQ(nuvem().valor(QStringLiteral("SELECT recebido FROM loja_cadprodutosfiscal")), QStringLiteral("N"));
}

} // namespace

namespace {

// The two phases in their place in the run: a failure in the cash entries ends the run before
// the fiscal codes; the next run completes both.
TEST_F(Fiscais, NaExecucaoFalhaDasEntradasPulaCodigosFiscais) {
    // Drops the function, and through CASCADE any trigger still on it, even if an assertion ends
    // the test early.
    struct Remove {
        ~Remove() {
            try {
                nuvem().executa(QStringLiteral("DROP FUNCTION IF EXISTS recusa_tudo() CASCADE"));
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        }
    };
    nuvem().executa(QStringLiteral("CREATE FUNCTION recusa_tudo() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                                   "RAISE EXCEPTION 'recusado pelo teste'; END $$; "
                                   "CREATE TRIGGER recusa BEFORE INSERT ON loja_tabelaentsai FOR EACH ROW "
                                   "EXECUTE FUNCTION recusa_tudo()"));
    const Remove remove;
    loja.executa(kEntSai, QStringLiteral("INSERT INTO TabelaEntSai VALUES (1, '2026-03-01', 'a', 1, '+', 'N')"));
    loja.executa(kProdutos, QStringLiteral("INSERT INTO CadProdutos (CodGrupo, CodProduto) VALUES (1, 1)"));
    nuvem().executa(QStringLiteral("INSERT INTO loja_cadprodutosfiscal (cnpj, codgrupo, codproduto, codsittrib, ncm) "
                                   "VALUES ('11111111111111', '1', '1', '060', '6109')"));
    Execucao r(loja);
    // A phase that fails does not throw out of the run. The result carries ok as false, the name
    // of the phase and the error.
    const auto falha = sync::ExecutaAtualizacao(r.ctx);
    EXPECT_FALSE(falha.ok);
    EXPECT_EQ(falha.fase, QStringLiteral("envio de entradas e saídas"));
    EXPECT_TRUE(falha.erro.contains(QStringLiteral("NumeroLanc 1"))) << falha.erro.toStdString();
    // The last text shown is the opening one of the cash entries, so neither their marking nor the
    // fiscal phase began. The row still at N and the unchanged product below confirm it.
    EXPECT_EQ(r.ui.texto, kInicio5);
    EXPECT_EQ(nuvem().valor(QStringLiteral("SELECT recebido FROM loja_cadprodutosfiscal")), QStringLiteral("N"));
    EXPECT_EQ(produtos(), QStringList{QStringLiteral("1|1|<null>|<null>|<null>")});

    nuvem().executa(QStringLiteral("DROP TRIGGER recusa ON loja_tabelaentsai"));
    // The same context is used again: a failed run leaves nothing in it that prevents a complete
    // one.
    const auto ok = sync::ExecutaAtualizacao(r.ctx);
    EXPECT_TRUE(ok.ok) << ok.fase.toStdString() << ": " << ok.erro.toStdString();
    EXPECT_EQ(enviados(), QStringList{QStringLiteral("1|S")});
    EXPECT_EQ(nuvem().valor(QStringLiteral("SELECT recebido FROM loja_cadprodutosfiscal")), QStringLiteral("S"));
    EXPECT_EQ(produtos(), QStringList{QStringLiteral("1|1|060|6109|<null>")});
    EXPECT_EQ(r.ui.texto, kMarca6);
}

} // namespace
