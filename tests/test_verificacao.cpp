// reposicao --check on real parts: a good world where every line is ok, a table of broken worlds
// each with its line and exit code, and proof that nothing was written anywhere. Then the same
// checks in the tray's window and behind the settings dialog's "Testar conexão".
#include "Andamento.h"
#include "Configuracao.h"
#include "Credenciais.h"
#include "Envio.h"
#include "EnvioDeTeste.h"
#include "Esquema.h"
#include "Ftp.h"
#include "JanelaVerificacao.h"
#include "Suporte.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QTableWidget>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace rp;
using namespace rp::teste;

namespace {

// What one run of the program left behind. The code starts at -1 and stays there when the process
// dies from a signal, a number no normal exit can give, so a crash can't pass for one of the
// expected codes 0, 1 or 2.
struct Saida {
    int codigo = -1;
    QString texto;
    QString erros;
    // The table's lines that start with this state and hold `trecho`.
    [[nodiscard]] bool tem(const QString& estado, const QString& trecho) const {
        // The state must open the line and be followed by a space, and the wanted text must be in
        // that same line. A text found under another state doesn't count: "loja_vendas" in an
        // "erro" line is no match for "ok". An empty text would match the first line of that
        // state.
        for (const QString& l : texto.split(QLatin1Char('\n')))
            if (l.startsWith(estado + QLatin1Char(' ')) && l.contains(trecho))
                return true;
        return false;
    }
};

// Every file under a folder with what would show a write: size, modification and change times.
// On the FTP host only names and sizes: the probe's folder made and removed again moves its
// parent's times.
QStringList retrato(const QString& pasta, bool tempos = true) {
    QStringList out;
    // Hidden and System are asked for as well, so that a dot file or a dangling link left behind
    // shows up as a difference too.
    QDirIterator it(pasta, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString f = it.next();
        // Starts zeroed, so an entry that can't be read gives zeros in its line and not leftover
        // memory, which could differ between two snapshots of the same folder.
        struct stat st {};
        ::stat(QFile::encodeName(f).constData(), &st);
        // Without times a folder is recorded by its name alone, since its own size may also move
        // when entries come and go. A file keeps its name and size, for example "/x/a.zip 8".
        if (!tempos) {
            out << f + (S_ISDIR(st.st_mode) ? QString() : QStringLiteral(" %1").arg(qint64(st.st_size)));
            continue;
        }
        // The change time is kept next to the modification time because a program can set the
        // latter back but not, by ordinary calls, the former. With nanoseconds, a rewrite of the
        // same length within the same second still gives another line.
        out << QStringLiteral("%1 %2 %3.%4 %5.%6")
                   .arg(f)
                   .arg(qint64(st.st_size))
                   .arg(qint64(st.st_mtim.tv_sec))
                   .arg(qint64(st.st_mtim.tv_nsec))
                   .arg(qint64(st.st_ctim.tv_sec))
                   .arg(qint64(st.st_ctim.tv_nsec));
    }
    // The iterator promises no order, and the tests compare two snapshots as lists, so both must
    // be sorted to be equal when nothing changed.
    out.sort();
    return out;
}

// Every row of every cloud table, as text.
QString retratoDaNuvem() {
    NuvemTeste& n = NuvemTeste::instancia();
    QString out;
    // Each table becomes its name and one hash of its rows. The rows are joined in the order of
    // their own text, so the order PostgreSQL happens to return them in makes no difference, and
    // coalesce gives an empty table a hash where string_agg alone would be null. A changed, added
    // or removed row, or a new table, makes the whole text differ.
    for (const QString& t : n.linhas(QStringLiteral("SELECT tablename FROM pg_tables WHERE schemaname = 'public' "
                                                    "ORDER BY 1")))
        out += t + QLatin1Char(':') +
               n.valor(QStringLiteral("SELECT md5(coalesce(string_agg(x::text, '|' ORDER BY x::text), '')) FROM %1 x")
                           .arg(t)) +
               QLatin1Char('\n');
    return out;
}

// The good world the tests start from: a cloud with one registered client that has backup turned
// on, and an FTP host of its own. The program under test runs as a separate process and is judged
// by its exit code, its output and the state of shop, cloud and host afterwards. Tests of the
// window and the dialog use the same world inside the test process.
class Verificacao : public ::testing::Test {
protected:
    void SetUp() override {
        NuvemTeste& n = NuvemTeste::instancia();
        n.limpa();
        // The second statement takes codcliente from whatever clients exist, so the generated
        // number need not be known here. It gives one backup row per client, which is why the
        // tables are emptied first.
        n.executa(
            QStringLiteral("INSERT INTO crm_cadclientes (cpfcnpj, nome) VALUES ('11111111111111', 'Loja Teste');"
                           "INSERT INTO crm_cadclientesapp (codcliente, utilizabkp, caminhobkp) SELECT codcliente, "
                           "true, 'BACKUP/11111111111111' FROM crm_cadclientes"));
        // The parent folder exists but the store's own does not, so a check in this world has to
        // make that folder for its probe and remove it again. The good-world test counts one MKD
        // and one RMD for this reason.
        QDir().mkpath(ftp_.local(QStringLiteral("/BACKUP")));
    }

    // The settings file of this world, with the FTP host and anything `extra` adds.
    QString ini(LojaTeste& loja, const QString& extra = {}) {
        (void)loja.config(ftp_.ini() + extra);
        // The tests give the program a path, not a Config, so what config() returns is dropped and
        // the settings reach the other process through the file.
        return loja.arquivoConfig();
    }

    // Runs the program to its end and collects what it said. `antes` is a command placed in front
    // of it: {"faketime", "-f", "+5m"} becomes faketime -f +5m, then the program, then `args`, so
    // the program sees a shifted clock while the test keeps the real one.
    Saida verifica(const QStringList& args, const QStringList& antes = {}) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The password reaches the program through its environment. The variable is set in a copy
        // made for the child, so the test process itself is left unchanged.
        env.insert(QStringLiteral("REPOSICAO_FTP_PASSWORD"), ftp_.opcoes().senha);
        // faketime's library and the sanitizer's must both be loaded first: let them share.
        env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("verify_asan_link_order=0"));
        p.setProcessEnvironment(env);
        if (antes.isEmpty())
            p.start(QStringLiteral(REPOSICAO_EXE), args);
        else
            p.start(antes.first(), antes.mid(1) + QStringList{QStringLiteral(REPOSICAO_EXE)} + args);
        // An EXPECT, because gtest's ASSERT macros return without a value and can't be used in a
        // function that returns a Saida.
        EXPECT_TRUE(p.waitForFinished(120000));
        Saida s;
        s.codigo = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        s.texto = QString::fromUtf8(p.readAllStandardOutput());
        s.erros = QString::fromUtf8(p.readAllStandardError());
        // --once hands its archive to a process of its own: what the host holds is known when
        // that upload has ended.
        if (const qsizetype i = args.indexOf(QStringLiteral("--config"));
            args.contains(QStringLiteral("--once")) && i >= 0)
            esperaOEnvio(args.value(i + 1));
        return s;
    }
    // Polls the progress record that belongs to this settings file until the upload process
    // reports its end. With no record there is nothing to wait for and it returns at once. After
    // 60 seconds it gives up without a failure of its own, and the caller's look at the host's
    // files then decides.
    static void esperaOEnvio(const QString& config) {
        const auto registro = rp::backup::RegistroDoAndamento::para(config);
        QElapsedTimer t;
        t.start();
        // The record is read afresh on each round, since another process writes it; the copy in
        // `a` never changes by itself.
        for (auto a = registro.le(); a && !a->terminou() && t.elapsed() < 60000; a = registro.le())
            QThread::msleep(50);
    }
    // The usual call: a plain --check on one settings file. The overload above takes the whole
    // argument list, for --once, --quiet and combinations that must be refused.
    Saida verifica(const QString& arquivo, const QStringList& antes = {}) {
        return verifica({QStringLiteral("--check"), QStringLiteral("--config"), arquivo}, antes);
    }

    // gtest builds a new fixture for each test, so each test has its own host, and files, faults
    // and recorded commands don't pass from one to the next.
    FtpTeste ftp_;
};

TEST_F(Verificacao, UmMundoBomTemTodasAsLinhasOkENadaEscrito) {
    LojaTeste loja;
    loja.executa(QStringLiteral("CadProdutos"),
                 QStringLiteral("INSERT INTO CadProdutos (CodGrupo, CodProduto, Descricao) "
                                "VALUES (1, 10, 'ARROZ')"));
    const QString arquivo = ini(loja);
    // The snapshots are taken after the settings file is written and right before the run, so a
    // difference later can come from the run alone.
    const QStringList lojaAntes = retrato(loja.raiz());
    const QStringList ftpAntes = retrato(ftp_.raiz(), false);
    const QString nuvemAntes = retratoDaNuvem();
    // Forgets the commands received so far: the counts further down must be those of this one
    // check.
    ftp_.limpaComandos();

    const Saida s = verifica(arquivo);
    EXPECT_EQ(s.codigo, 0) << s.texto.toStdString() << s.erros.toStdString();
    // The loopback links are not encrypted: the only warnings, one for each.
    EXPECT_FALSE(s.texto.contains(QStringLiteral("\nerro "))) << s.texto.toStdString();
    // The warnings are counted as well as matched. Exactly two, one for the cloud link and one for
    // the FTP link, means that a new unexpected warning fails the test even though the exit code
    // would still be 0.
    QStringList avisos;
    for (const QString& l : s.texto.split(QLatin1Char('\n')))
        if (l.startsWith(QLatin1String("aviso ")))
            avisos << l;
    EXPECT_EQ(avisos.size(), 2) << s.texto.toStdString();
    EXPECT_TRUE(s.tem(QStringLiteral("aviso"), QStringLiteral("Conexão sem criptografia (Cloud/SSLMode=prefer)")));
    EXPECT_TRUE(s.tem(QStringLiteral("aviso"), QStringLiteral("conexão sem criptografia (FTP/TLS=")));
    for (const char* trecho :
         {"Conectado a", "Servidor PostgreSQL", "loja_cadprodutos: colunas ok", "chave (id)", "Cadastro do cliente",
          "diferença de", "CadProdutos.ADT: abre, íntegra", "renomeado", "nada ficou no servidor", "livres, precisa de",
          "Senha da nuvem: vem da variável de ambiente REPOSICAO_CLOUD_PASSWORD"})
        EXPECT_TRUE(s.tem(QStringLiteral("ok"), QString::fromUtf8(trecho))) << trecho << "\n" << s.texto.toStdString();
    EXPECT_TRUE(s.texto.contains(QStringLiteral("0 erros: a instalação está pronta")));

    // Nothing written: not the shop's folder (nor the working folder), not the cloud, not the host.
    EXPECT_EQ(retrato(loja.raiz()), lojaAntes);
    EXPECT_EQ(retratoDaNuvem(), nuvemAntes);
    EXPECT_EQ(retrato(ftp_.raiz(), false), ftpAntes);
    // The probe's whole life on the host: each of these commands must appear exactly once, so the
    // folder and file it makes are matched by one removal each. The space after the verb ties the
    // match to a command with an argument. The order is not tested here; the unchanged snapshot
    // above shows that nothing remained.
    const QStringList cmds = ftp_.comandos();
    for (const char* c : {"STOR ", "SIZE ", "RNFR ", "RNTO ", "DELE ", "MKD ", "RMD "})
        EXPECT_TRUE(cmds.filter(QString::fromLatin1(c)).size() == 1) << c << cmds.join('\n').toStdString();

    // --quiet: the warnings alone.
    const Saida q =
        verifica({QStringLiteral("--check"), QStringLiteral("--quiet"), QStringLiteral("--config"), arquivo});
    EXPECT_EQ(q.codigo, 0);
    // A line break before "ok" finds such a line anywhere but at the very start of the text; the
    // next expectation covers the start by requiring a warning there.
    EXPECT_FALSE(q.texto.contains(QStringLiteral("\nok "))) << q.texto.toStdString();
    EXPECT_TRUE(q.texto.startsWith(QStringLiteral("aviso "))) << q.texto.toStdString();
}

// One broken part at a time: its line, its state and the exit code; the other checks still run.
TEST_F(Verificacao, MundosQuebrados) {
    // Looked up once for the whole table. A case that needs the tool fails when it is absent, so a
    // machine without it can't report the clock cases as passed.
    const bool temFaketime = !QStandardPaths::findExecutable(QStringLiteral("faketime")).isEmpty();
    // One broken world. The defaults describe a part left whole, so a case names just what it
    // breaks and what it expects. Designated initializers must follow the order of declaration: a
    // field added in the middle has to be given in that same place by the cases that use it.
    struct Caso {
        const char* nome;
        // This folder also decides which cloud tables the shop uses: "/Loja" is production, while
        // another value such as "/Teste" means homologation and the twins ending in _tmp.
        QString diretorioFtp = QStringLiteral("/Loja");
        // The cloud is one instance shared by the cases and the tests, so a change to its layout
        // needs SQL that undoes it. Without `conserta`, a dropped column would still be missing in
        // the next world.
        QString quebra = {}, conserta = {}; // cloud SQL
        std::function<void(LojaTeste&)> naLoja = [](LojaTeste&) {};
        // Zero leaves the port that the settings file already has.
        int portaFtp = 0;          // instead of the test server's
        QStringList faltas = {};   // faults of the FTP host
        // Both clock cases expect a warning and code 0. Two hours back is matched as "2 h 0 min"
        // exactly, because that text leaves out the seconds that the run itself takes.
        QStringList antes = {};    // a command that runs the program
        QString esquemaLocal = {}; // the shop's layout
        const char* estado;        // of the line looked for
        QString trecho;
        int codigo;
    };
    // Chosen before the table is built because the last case needs the same number twice: in the
    // settings and in the message it looks for.
    const int fechada = portaFechada();
    const std::vector<Caso> casos = {
        {.nome = "coluna que falta",
         .quebra = QStringLiteral("ALTER TABLE loja_vendas DROP COLUMN motivo"),
         .conserta = QStringLiteral("ALTER TABLE loja_vendas ADD COLUMN motivo varchar(200)"),
         .estado = "erro",
         .trecho = QStringLiteral("loja_vendas: falta a coluna motivo"),
         .codigo = 1},
        {.nome = "gêmea _tmp que falta em homologação",
         .diretorioFtp = QStringLiteral("/Teste"),
         .quebra = QStringLiteral("DROP TABLE loja_vendaspagto_tmp"),
         .conserta = QStringLiteral("CREATE TABLE loja_vendaspagto_tmp (LIKE loja_vendaspagto INCLUDING ALL)"),
         .estado = "erro",
         .trecho = QStringLiteral("loja_vendaspagto_tmp não existe (a loja está em homologação"),
         .codigo = 1},
        {.nome = "tabela sem chave",
         .quebra = QStringLiteral("ALTER TABLE loja_vendasdigenc DROP CONSTRAINT loja_vendasdigenc_pkey"),
         .conserta = QStringLiteral("ALTER TABLE loja_vendasdigenc ADD PRIMARY KEY (id)"),
         .estado = "aviso",
         .trecho = QStringLiteral(
             "loja_vendasdigenc: sem chave primária; uma linha a alterar ou apagar é identificada pela posição"),
         .codigo = 0},
        {.nome = "códigos inteiros na nuvem e zeros à esquerda na loja",
         .naLoja =
             [](LojaTeste& l) {
                 // Read as integers, 1/10 stays 1/10 but 01/0002 becomes 1/2. One of the two
                 // products would change, which gives the "1 produto" and the 01/0002 in the
                 // expected line. The text layout named below lets the shop hold the zeros at all.
                 l.executa(QStringLiteral("CadProdutos"),
                           QStringLiteral("INSERT INTO CadProdutos (CodGrupo, CodProduto) VALUES ('1', '10'), ('01', "
                                          "'0002')"));
             },
         .esquemaLocal = QStringLiteral("local-textcodes"),
         .estado = "aviso",
         .trecho = QStringLiteral(", e 1 produto da loja tem código que viraria outro (grupo/produto): 01/0002."),
         .codigo = 0},
        {.nome = "relógio alguns minutos adiantado",
         .antes = {QStringLiteral("faketime"), QStringLiteral("-f"), QStringLiteral("+5m")},
         .estado = "aviso",
         .trecho = QStringLiteral("diferença de "), // five minutes, less the read's own delay
         .codigo = 0},
        {.nome = "relógio duas horas atrasado",
         .antes = {QStringLiteral("faketime"), QStringLiteral("-f"), QStringLiteral("-2h")},
         .estado = "aviso",
         .trecho = QStringLiteral("diferença de 2 h 0 min. O ciclo roda, mas com a data errada"),
         .codigo = 0},
        {.nome = "tabela ilegível",
         .naLoja =
             [](LojaTeste& l) {
                 // The file is still there but holds 4096 bytes of "x" and no table, so this case
                 // tests "não pode ser lida" and stays apart from the one where the file is
                 // missing.
                 QFile f(l.pasta() + QStringLiteral("/VendasPagto.ADT"));
                 ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
                 f.write(QByteArray(4096, 'x'));
             },
         .estado = "erro",
         .trecho = QStringLiteral("VendasPagto.ADT não pode ser lida"),
         .codigo = 1},
        {.nome = "campo que falta na loja",
         .naLoja =
             [](LojaTeste& l) {
                 l.executa(QStringLiteral("VendasDigEnc"),
                           QStringLiteral("ALTER TABLE VendasDigEnc DROP COLUMN DetalhesEnc"));
             },
         .estado = "erro",
         .trecho = QStringLiteral("VendasDigEnc.ADT: faltam campos: DetalhesEnc."),
         .codigo = 1},
        {.nome = "tabela da loja que falta",
         .naLoja = [](LojaTeste& l) { ASSERT_TRUE(QFile::remove(l.pasta() + QStringLiteral("/TabelaEntSai.ADT"))); },
         .estado = "erro",
         .trecho = QStringLiteral("TabelaEntSai.ADT não foi encontrada."),
         .codigo = 1},
        // A field the store's record lacks is a failed read, never its name read back as its value.
        {.nome = "registro da loja sem um campo",
         .naLoja =
             [](LojaTeste& l) {
                 l.executa(QStringLiteral("CadLojas"), QStringLiteral("ALTER TABLE CadLojas DROP COLUMN ModeloSat"));
             },
         .estado = "erro",
         .trecho = QStringLiteral("O registro da loja (CadLojas) não pôde ser lido."),
         .codigo = 1},
        {.nome = "FTP que recusa criar a pasta da loja",
         .faltas = {QStringLiteral("MKD")},
         .estado = "erro",
         .trecho = QStringLiteral("A pasta /BACKUP/11111111111111 não existe e não pode ser criada: o envio falha."),
         .codigo = 1},
        {.nome = "FTP sem direito de renomear",
         .faltas = {QStringLiteral("RNFR")},
         .estado = "aviso",
         .trecho = QStringLiteral("A conta não pode renomear arquivos em /BACKUP/11111111111111"),
         .codigo = 0},
        {.nome = "FTP inalcançável",
         .portaFtp = fechada,
         .estado = "erro",
         .trecho = QStringLiteral("FTP 127.0.0.1:%1 não pôde ser alcançado").arg(fechada),
         .codigo = 1},
    };
    NuvemTeste& n = NuvemTeste::instancia();
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        // The failure is recorded and the loop goes on, so the worlds that don't need a shifted
        // clock are still tested.
        if (!c.antes.isEmpty() && c.antes.first() == QLatin1String("faketime") && !temFaketime) {
            ADD_FAILURE() << "faketime is not installed (scripts/install-deps.sh installs it)";
            continue;
        }
        // The layout matters while LojaTeste creates its tables. The variable is cleared straight
        // after that, because the program would otherwise inherit it and the next case would get
        // the same layout.
        if (!c.esquemaLocal.isEmpty())
            qputenv("REPOSICAO_LOCAL_SCHEMA", c.esquemaLocal.toUtf8());
        LojaTeste loja(QStringLiteral("11111111111111"), c.diretorioFtp);
        qunsetenv("REPOSICAO_LOCAL_SCHEMA");
        // An ASSERT that fails inside one of these functions leaves that function and not the
        // loop: the failure is recorded and the case still runs to its end.
        c.naLoja(loja);
        const QString arquivo = ini(loja);
        // The QSettings object is a temporary. It is destroyed at the end of the statement and
        // writes the file then, so the program started below finds the new port.
        if (c.portaFtp)
            QSettings(arquivo, QSettings::IniFormat).setValue(QStringLiteral("FTP/Port"), c.portaFtp);
        if (!c.quebra.isEmpty())
            n.executa(c.quebra);
        ftp_.falhas(c.faltas);
        // Taken when the damage is complete, so that what the case itself broke is already in the
        // picture and only writes made by the program would show.
        const QStringList lojaAntes = retrato(loja.raiz());
        const QStringList ftpAntes = retrato(ftp_.raiz(), false);
        const Saida s = verifica(arquivo, c.antes);
        // The faults and the cloud's layout are put right before anything is judged, so the next
        // world starts whole whatever the expectations below find.
        ftp_.falhas({});
        if (!c.conserta.isEmpty())
            n.executa(c.conserta);
        EXPECT_EQ(s.codigo, c.codigo) << s.texto.toStdString() << s.erros.toStdString();
        // State and text must meet in one line. The state matters as much as the text: the same
        // part reported as "aviso" in place of "erro" would go with another exit code.
        EXPECT_TRUE(s.tem(QString::fromUtf8(c.estado), c.trecho)) << c.trecho.toStdString() << "\n"
                                                                  << s.texto.toStdString() << s.erros.toStdString();
        // A line that is not ok says what to do.
        EXPECT_TRUE(s.texto.contains(QStringLiteral("o que fazer: "))) << s.texto.toStdString();
        // The other parts were still checked.
        EXPECT_TRUE(s.texto.contains(QStringLiteral("Pasta de trabalho"))) << s.texto.toStdString();
        // Nothing written, whatever broke.
        EXPECT_EQ(retrato(loja.raiz()), lojaAntes);
        EXPECT_EQ(retrato(ftp_.raiz(), false), ftpAntes);
    }
}

// What an office and a technician meet on a good installation with one thing changed: one
// cycle (--once) and the check (--check) each give their exit code and their line, and the check
// agrees with the cycle. The check runs first, on the world as the cycle will find it, and leaves
// the host as it was.
TEST_F(Verificacao, ConcordaComOCiclo) {
    const bool temFaketime = !QStandardPaths::findExecutable(QStringLiteral("faketime")).isEmpty();
    NuvemTeste& n = NuvemTeste::instancia();
    // The cloud's layout may hold product codes as integers or as text, so the test asks the
    // database which it is. The case with shop codes 01 expects a warning in the first layout and
    // an "ok" line in the second.
    const bool codigosInteiros =
        n.valor(QStringLiteral("SELECT data_type FROM information_schema.columns WHERE table_name = "
                               "'loja_cadprodutos' AND column_name = 'codgrupo'")) == QLatin1String("integer");
    // One changed thing and what both runs must say about it. There is a single `codigo` for check
    // and cycle: the agreement this test is about is written into the type, and a world where the
    // two differ can't be described. The defaults are a world where both succeed and one archive
    // reaches the host.
    struct Caso {
        const char* nome;
        QString cnpj = QStringLiteral("11111111111111");
        QString caminhobkp = QStringLiteral("BACKUP/11111111111111");
        QStringList pastasNoHost = {QStringLiteral("/BACKUP")};
        QString nuvem = {}, conserta = {}; // cloud SQL, before and after
        std::function<void(LojaTeste&)> naLoja = [](LojaTeste&) {};
        QString esquemaLocal = {};
        QStringList antes = {}; // a command both run under
        int codigo = 0;         // of both
        const char* estado = "ok";
        QString trecho = {};    // the check's line
        QString eTrecho = {};   // and another line in the same state
        // Looked for in the whole table and not only in lines of the expected state, so a part
        // that should go unmentioned can't appear under another state.
        QString semTrecho = {}; // no line of the check holds it
        QString doCiclo = {};   // the cycle's standard error holds it
        bool arquivoNoHost = true;
        // A query for the rows that the cycle should have removed. It is run after --once but
        // before `conserta`, which may drop the very table it reads.
        QString confereNuvem = {}; // counts 0 after the cycle
    };
    const std::vector<Caso> casos = {
        {.nome = "/BACKUP missing: a host emptied",
         .pastasNoHost = {},
         .trecho = QStringLiteral("A pasta /BACKUP/11111111111111 não existe: o envio cria /BACKUP, "
                                  "/BACKUP/11111111111111"),
         .doCiclo = QStringLiteral("concluído")},
        {.nome = "caminhobkp beside a folder named after the CNPJ",
         .caminhobkp = QStringLiteral("BACKUP/loja-pi"),
         .pastasNoHost = {QStringLiteral("/BACKUP/11111111111111")},
         .trecho = QStringLiteral("A pasta /BACKUP/loja-pi não existe: o envio cria /BACKUP/loja-pi"),
         .doCiclo = QStringLiteral("concluído")},
        {.nome = "the office's own size table",
         .nuvem = QStringLiteral(
             "ALTER TABLE loja_cadprodutostabtamanholoja RENAME TO guardada; "
             "CREATE TABLE loja_cadprodutostabtamanholoja (grade text NOT NULL DEFAULT 'U', codproduto varchar(20), "
             "cnpj varchar(20) NOT NULL, codgrupo varchar(20)); "
             "INSERT INTO loja_cadprodutostabtamanholoja (cnpj, codgrupo, codproduto) VALUES "
             "('11111111111111', '1', '10'), ('22222222222222', '1', '10'); "
             "INSERT INTO loja_cadprodutos (cnpj, codgrupo, codproduto, descricao) VALUES "
             "('11111111111111', '1', '10', 'Sai'); "
             "INSERT INTO loja_transfprodloja (cnpj, quantidade, tipo, codgrupo, codproduto, descricao, unidade, "
             "codsittrib, ncm, cor, tamanho, codbarras, precoatacado, precovarejo, fabricacao, permitedesc) VALUES "
             "('11111111111111', 0, 'E', '1', '10', 'Sai', '', '', '', '', '', '', 0, 0, '', false)"),
         .conserta = QStringLiteral("DROP TABLE loja_cadprodutostabtamanholoja; "
                                    "ALTER TABLE guardada RENAME TO loja_cadprodutostabtamanholoja"),
         .naLoja =
             [](LojaTeste& l) {
                 // The removal waiting in the cloud ('E' for product 1/10) needs this product in
                 // the shop. After the cycle, the size row of 11111111111111 for it must be gone,
                 // though the table has no key to name the row by. The row of 22222222222222 is
                 // outside the count.
                 l.executa(QStringLiteral("CadProdutos"),
                           QStringLiteral("INSERT INTO CadProdutos (CodGrupo, CodProduto, Descricao) VALUES (1, 10, "
                                          "'Sai')"));
             },
         // Its rows are named by position: a warning, never a column it lacks.
         .estado = "aviso",
         .trecho = QStringLiteral("loja_cadprodutostabtamanholoja: sem chave primária"),
         .semTrecho = QStringLiteral("falta"),
         .doCiclo = QStringLiteral("concluído"),
         .confereNuvem = QStringLiteral("SELECT count(*) FROM loja_cadprodutostabtamanholoja WHERE cnpj = "
                                        "'11111111111111'")},
        {.nome = "a store off the allow-list without TabelaEntSai.ADT",
         .cnpj = QStringLiteral("22222222222222"),
         .caminhobkp = QStringLiteral("BACKUP/22222222222222"),
         .naLoja = [](LojaTeste& l) { ASSERT_TRUE(QFile::remove(l.pasta() + QStringLiteral("/TabelaEntSai.ADT"))); },
         .trecho = QStringLiteral("Loja fora da lista de lojas sincronizadas: só o registro da loja é lido"),
         .semTrecho = QStringLiteral("TabelaEntSai"),
         .doCiclo = QStringLiteral("concluído")},
        {.nome = "shop codes 01 against the cloud's codes",
         .naLoja =
             [](LojaTeste& l) {
                 // Both products are marked for upload, so the cycle really meets the code that
                 // changes: as integers 01/0002 would arrive as 1/2. That is why the cycle ends
                 // "com avisos" in that layout while its exit code stays 0.
                 l.executa(QStringLiteral("CadProdutos"),
                           QStringLiteral("INSERT INTO CadProdutos (CodGrupo, CodProduto, Descricao, AtualizarNuvem) "
                                          "VALUES ('1', '10', 'Um', 'S'), ('01', '0002', 'Zeros', 'S')"));
             },
         .esquemaLocal = QStringLiteral("local-textcodes"),
         .estado = codigosInteiros ? "aviso" : "ok",
         .trecho = codigosInteiros ? QStringLiteral("1 produto da loja tem código que viraria outro (grupo/produto): "
                                                    "01/0002.")
                                   : QStringLiteral("Códigos de produto em texto"),
         .doCiclo = codigosInteiros ? QStringLiteral("concluído com avisos") : QStringLiteral("concluído")},
        {.nome = "the shop's clock a few minutes off",
         .antes = {QStringLiteral("faketime"), QStringLiteral("-f"), QStringLiteral("+5m")},
         .estado = "aviso",
         .trecho = QStringLiteral("diferença de "), // five minutes, less the read's own delay
         .doCiclo = QStringLiteral("concluído")},
        {.nome = "an empty CadLojas",
         .naLoja = [](LojaTeste& l) { l.executa(QStringLiteral("CadLojas"), QStringLiteral("DELETE FROM CadLojas")); },
         .estado = "aviso",
         .trecho = QStringLiteral("CadLojas não tem registro de loja (ou o CNPJ está vazio): o ciclo roda"),
         .eTrecho = QStringLiteral("O registro da loja (CadLojas) não tem CNPJ: a loja não é achada no cadastro de "
                                   "clientes, e o backup não roda."),
         .semTrecho = QStringLiteral("cpfcnpj :"),
         .doCiclo = QStringLiteral("concluído"),
         .arquivoNoHost = false},
        {.nome = "free space under twice the last archive",
         .naLoja =
             [](LojaTeste& l) {
                 // The working folder doesn't have to exist yet, and the free space is asked for
                 // at this path, so it is made first.
                 const QString trabalho = l.raiz() + QStringLiteral("/Backup");
                 QDir().mkpath(trabalho);
                 // The name fits the BACKUP_*.zip pattern, so the file can stand for the last
                 // archive.
                 QFile f(trabalho + QStringLiteral("/BACKUP_Antigo_01011999_X.zip"));
                 ASSERT_TRUE(f.open(QIODevice::WriteOnly));
                 // Sparse: it takes no room, and says it is larger than half of what is free.
                 ASSERT_TRUE(f.resize(QStorageInfo(trabalho).bytesAvailable() / 2 + (qint64(64) << 20)));
             },
         .estado = "aviso",
         .trecho = QStringLiteral("o dobro do último arquivo"),
         .doCiclo = QStringLiteral("concluído")},
        {.nome = "the shop's table folder missing",
         .naLoja = [](LojaTeste& l) { ASSERT_TRUE(QDir(l.pasta()).removeRecursively()); },
         .codigo = 1,
         .estado = "aviso",
         .trecho = QStringLiteral("A pasta da loja não foi verificada"),
         .doCiclo = QStringLiteral("a pasta do banco local"),
         .arquivoNoHost = false},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        if (!c.antes.isEmpty() && !temFaketime) {
            ADD_FAILURE() << "faketime is not installed (scripts/install-deps.sh installs it)";
            continue;
        }
        // Each case registers its own client, so the one from SetUp and whatever the previous
        // cycle wrote must go first.
        n.limpa();
        n.executa(QStringLiteral("INSERT INTO crm_cadclientes (cpfcnpj, nome) VALUES ('%1', 'Loja');"
                                 "INSERT INTO crm_cadclientesapp (codcliente, utilizabkp, caminhobkp) SELECT "
                                 "codcliente, true, '%2' FROM crm_cadclientes")
                      .arg(c.cnpj, c.caminhobkp));
        // Empties the host before the case's own folders are made. An archive left by the previous
        // case would be counted at the end, and the first case needs /BACKUP itself to be missing.
        QDir(ftp_.local(QStringLiteral("/BACKUP"))).removeRecursively();
        for (const QString& d : c.pastasNoHost)
            QDir().mkpath(ftp_.local(d));
        if (!c.esquemaLocal.isEmpty())
            qputenv("REPOSICAO_LOCAL_SCHEMA", c.esquemaLocal.toUtf8());
        LojaTeste loja(c.cnpj);
        qunsetenv("REPOSICAO_LOCAL_SCHEMA");
        const QString arquivo = ini(loja);
        c.naLoja(loja);
        if (!c.nuvem.isEmpty())
            n.executa(c.nuvem);

        const QStringList ftpAntes = retrato(ftp_.raiz(), false);
        const Saida v = verifica(arquivo, c.antes);
        // Compared between the two runs: the cycle is meant to write to the host, so after it this
        // comparison would say nothing about the check.
        EXPECT_EQ(retrato(ftp_.raiz(), false), ftpAntes);
        const Saida o = verifica({QStringLiteral("--once"), QStringLiteral("--config"), arquivo}, c.antes);
        // Read now because the repair on the next lines may drop the table; the value is judged at
        // the end of the case.
        const QString confere = c.confereNuvem.isEmpty() ? QString() : n.valor(c.confereNuvem);
        if (!c.conserta.isEmpty())
            n.executa(c.conserta);

        // The cycle is judged first and the check against the same number, so a failure shows
        // which of the two left the agreement.
        EXPECT_EQ(o.codigo, c.codigo) << o.erros.toStdString();
        EXPECT_TRUE(o.erros.contains(c.doCiclo)) << o.erros.toStdString();
        EXPECT_EQ(v.codigo, c.codigo) << v.texto.toStdString() << v.erros.toStdString();
        EXPECT_TRUE(v.tem(QString::fromUtf8(c.estado), c.trecho)) << c.trecho.toStdString() << "\n"
                                                                  << v.texto.toStdString();
        if (!c.eTrecho.isEmpty()) {
            EXPECT_TRUE(v.tem(QString::fromUtf8(c.estado), c.eTrecho)) << v.texto.toStdString();
        }
        if (!c.semTrecho.isEmpty()) {
            for (const QString& l : v.texto.split(QLatin1Char('\n')))
                EXPECT_FALSE(l.contains(c.semTrecho)) << l.toStdString();
        }
        // The check's advice names the real cause.
        EXPECT_FALSE(v.texto.contains(QStringLiteral("conexão com a nuvem"))) << v.texto.toStdString();
        // The folder comes from caminhobkp and not from the CNPJ. In the second case the archive
        // has to be in BACKUP/loja-pi, even though a folder named after the CNPJ was already
        // there.
        const QString pasta = ftp_.local(QLatin1Char('/') + c.caminhobkp);
        const QStringList noHost = QDir(pasta).entryList({QStringLiteral("BACKUP_*.zip")}, QDir::Files);
        EXPECT_EQ(noHost.size(), c.arquivoNoHost ? 1 : 0) << pasta.toStdString();
        if (!c.confereNuvem.isEmpty()) {
            EXPECT_EQ(confere, QStringLiteral("0"));
        }
    }
}

// The office removes the store's folder after this morning's upload: the next cycle of the day
// sends the archive again, and the check between the two says the upload will make the folder.
TEST_F(Verificacao, PastaRemovidaEntreDoisCiclosDoDia) {
    LojaTeste loja;
    const QString arquivo = ini(loja);
    const QStringList once{QStringLiteral("--once"), QStringLiteral("--config"), arquivo};
    const QString pasta = ftp_.local(QStringLiteral("/BACKUP/11111111111111"));
    const Saida primeiro = verifica(once);
    ASSERT_EQ(primeiro.codigo, 0) << primeiro.erros.toStdString();
    // The names are kept, not just the count, because the second cycle must bring back the same
    // archive name.
    const QStringList arquivos = QDir(pasta).entryList({QStringLiteral("BACKUP_*.zip")}, QDir::Files);
    // An ASSERT, since the rest of the test makes sense only if the morning's upload really
    // arrived.
    ASSERT_EQ(arquivos.size(), 1);

    ASSERT_TRUE(QDir(pasta).removeRecursively());
    const Saida v = verifica(arquivo);
    EXPECT_EQ(v.codigo, 0) << v.texto.toStdString();
    EXPECT_TRUE(v.tem(QStringLiteral("ok"), QStringLiteral("A pasta /BACKUP/11111111111111 não existe: o envio cria")))
        << v.texto.toStdString();
    // The check may make the folder for its probe but has to take it away again. If it stayed, the
    // second cycle would find a folder and the case being tested would be gone.
    EXPECT_FALSE(QFileInfo::exists(pasta));

    const Saida segundo = verifica(once);
    EXPECT_EQ(segundo.codigo, 0) << segundo.erros.toStdString();
    EXPECT_FALSE(segundo.erros.contains(QStringLiteral("Server denied"))) << segundo.erros.toStdString();
    // The folder exists again with the same list of names as before. A cycle that trusted its
    // earlier success and sent nothing would leave this list empty.
    EXPECT_EQ(QDir(pasta).entryList({QStringLiteral("BACKUP_*.zip")}, QDir::Files), arquivos);
}

// Each cloud table's CNPJ form and twin, as the store's statements take them: a store whose
// CNPJ carries a mask shows which form reaches which table, and a table newly listed must be
// given both here.
TEST(Descricao, FormaDoCnpjEGemeaDeCadaTabela) {
    // The same number in two forms: 12.345.678/0001-90 as the shop recorded it, and its 14 digits
    // alone. Because the two differ, each expectation shows which form a table receives; with an
    // unmasked CNPJ both would pass.
    const QString gravado = QStringLiteral("12.345.678/0001-90"), normal = QStringLiteral("12345678000190");
    const struct {
        const char* base;
        const char* cnpj; // "" for a table not kept by store
        bool gemea;
    } tabelas[] = {
        {"loja_transfprodloja", "gravado", true},  {"loja_transfprodnovoloja", "gravado", true},
        {"loja_cadprodutos", "normal", true},      {"loja_cadprodutostabtamanholoja", "normal", true},
        {"loja_vendas", "normal", true},           {"loja_vendasitens", "normal", true},
        {"loja_vendaspagto", "normal", true},      {"loja_vendasdigenc", "normal", true},
        {"loja_tabelaentsai", "gravado", true},    {"loja_cadprodutosfiscal", "gravado", true},
        {"loja_ctrlatualizacao", "normal", false}, {"crm_cadclientes", "gravado", false},
        {"crm_cadclientesapp", "", false},
    };
    // Two stores that differ by one letter's case. "/Loja" is production and "/loja" is not, which
    // pins down that the folder is compared with case.
    RegistroDaLoja producao, homologacao;
    producao.CNPJ = homologacao.CNPJ = gravado;
    producao.DiretorioFTP = QStringLiteral("/Loja");
    homologacao.DiretorioFTP = QStringLiteral("/loja");
    // A table added to the program's list but not to this one stops the test here, before the loop
    // could pass without looking at it.
    ASSERT_EQ(esquema::tabelasDaNuvem().size(), std::size(tabelas));
    for (const auto& t : tabelas) {
        const QString base = QLatin1String(t.base);
        SCOPED_TRACE(t.base);
        // A table not kept by store has no CNPJ form, and asking for one must throw and not return
        // either form.
        if (*t.cnpj)
            EXPECT_EQ(producao.CnpjPara(base), QLatin1String(t.cnpj) == QLatin1String("gravado") ? gravado : normal);
        else
            EXPECT_THROW((void)producao.CnpjPara(base), std::logic_error);
        EXPECT_EQ(producao.Tabela(base), base);
        // The twin is the base name plus _tmp: loja_vendas becomes loja_vendas_tmp in
        // homologation. Tables without a twin, such as crm_cadclientes, keep their name there too.
        EXPECT_EQ(homologacao.Tabela(base), t.gemea ? base + QStringLiteral("_tmp") : base);
    }
    // Some uses of the CNPJ are not tied to a table. The allow-list and the new product made from
    // an edit take it as recorded; the FTP folder and the saved state take the digits alone.
    EXPECT_EQ(producao.CnpjPara(esquema::UsoDoCnpj::ListaPermitida), gravado);
    EXPECT_EQ(producao.CnpjPara(esquema::UsoDoCnpj::ProdutoNovoDaAlteracao), gravado);
    EXPECT_EQ(producao.CnpjPara(esquema::UsoDoCnpj::PastaNoFtp), normal);
    EXPECT_EQ(producao.CnpjPara(esquema::UsoDoCnpj::Estado), normal);
    // An unlisted name throws, so a misspelt table can't quietly become part of a statement.
    EXPECT_THROW((void)producao.Tabela(QStringLiteral("loja_naolistada")), std::logic_error);
}

// The check's list of cloud columns is the cycle's: a cycle with work in every phase and a backup
// runs as a user granted only the columns the check demands (and each table's own key), so no
// statement of a gateway names a column the check would not look for.
TEST_F(Verificacao, CicloRodaSoComAsColunasQueAVerificacaoExige) {
    NuvemTeste& n = NuvemTeste::instancia();
    // A role belongs to the whole server and outlives a test, so it is created only if absent. The
    // sequences need a grant of their own, or inserts that draw a generated number would be
    // refused.
    n.executa(QStringLiteral(
        "DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'estreito') THEN CREATE ROLE estreito LOGIN "
        "PASSWORD 'segredo1'; END IF; END $$; GRANT USAGE ON SCHEMA public TO estreito; "
        "GRANT USAGE ON ALL SEQUENCES IN SCHEMA public TO estreito"));
    // Filled as the grants are made, and used to take them back when the test ends.
    QStringList concedidas;
    for (const esquema::TabelaDaNuvem& t : esquema::tabelasDaNuvem())
        for (const QString& nome :
             t.gemea ? QStringList{t.base, t.base + QStringLiteral("_tmp")} : QStringList{t.base}) {
            // Starts from the columns the check demands and adds those of the primary key, read
            // from the catalogue, since a row to change is found by its key. A key column already
            // listed is not repeated.
            QStringList colunas = t.colunas;
            for (const QString& k : n.linhas(QStringLiteral("SELECT a.attname FROM pg_index i JOIN pg_attribute a ON "
                                                            "a.attrelid = i.indrelid AND a.attnum = ANY(i.indkey) "
                                                            "WHERE i.indisprimary AND i.indrelid = '%1'::regclass")
                                                 .arg(nome)))
                if (!colunas.contains(k))
                    colunas << k;
            const QString lista = colunas.join(QStringLiteral(", "));
            // Reading, inserting and updating are granted column by column, so a statement that
            // names another column is refused with "permission denied". PostgreSQL has no DELETE
            // by column, so that right covers the whole table.
            n.executa(QStringLiteral("GRANT SELECT (%1), INSERT (%1), UPDATE (%1) ON %2 TO estreito; "
                                     "GRANT DELETE ON %2 TO estreito")
                          .arg(lista, nome));
            // The full stock upload copies the products table's layout (CREATE TABLE ... LIKE),
            // which PostgreSQL grants only with the whole table's SELECT; what it writes stays
            // held to the listed columns.
            if (t.base == QLatin1String("loja_cadprodutos"))
                n.executa(QStringLiteral("GRANT SELECT ON %1 TO estreito").arg(nome));
            concedidas << nome;
        }
    // Takes the table rights back in its destructor, so this also happens when an ASSERT below
    // returns early. It holds its own copy of the list and is made once the grants are complete.
    struct Revoga {
        QStringList tabelas;
        ~Revoga() {
            for (const QString& t : tabelas)
                NuvemTeste::instancia().executa(QStringLiteral("REVOKE ALL ON %1 FROM estreito").arg(t));
        }
    } revoga{concedidas};

    // Work for every phase: office changes (an edit, a new product, a removal), the shop's
    // products, sales with their details, cash entries, fiscal codes, and the backup.
    n.executa(QStringLiteral(
        "INSERT INTO crm_cadclientes (cpfcnpj, nome) VALUES ('11111111111111', 'Loja');"
        "INSERT INTO crm_cadclientesapp (codcliente, utilizabkp, caminhobkp) SELECT codcliente, true, "
        "'BACKUP/11111111111111' FROM crm_cadclientes;"
        "INSERT INTO loja_cadprodutos (cnpj, codgrupo, codproduto, descricao) VALUES ('11111111111111', '1', '3', "
        "'Sai');"
        "INSERT INTO loja_cadprodutostabtamanholoja (cnpj, codgrupo, codproduto) VALUES ('11111111111111', '1', "
        "'3');"
        "INSERT INTO loja_transfprodloja (cnpj, quantidade, tipo, codgrupo, codproduto, descricao, unidade, "
        "codsittrib, ncm, cor, tamanho, codbarras, precoatacado, precovarejo, fabricacao, permitedesc) VALUES "
        "('11111111111111', 0, 'A', '1', '1', 'Mudado', 'UN', '', '', '', '', '', 1, 2, '', true), "
        "('11111111111111', 0, 'E', '1', '3', 'Sai', '', '', '', '', '', '', 0, 0, '', false);"
        "INSERT INTO loja_transfprodnovoloja (cnpj, quantidade, tipo, codgrupo, codproduto, descricao, unidade, "
        "codsittrib, ncm, cor, tamanho, codbarras, precoatacado, precovarejo, fabricacao, permitedesc) VALUES "
        "('11111111111111', 0, 'A', '2', '20', 'Novo', 'UN', '', '', '', '', '', 1, 2, '', true);"
        "INSERT INTO loja_cadprodutosfiscal (cnpj, codgrupo, codproduto, codsittrib, ncm, recebido) VALUES "
        "('11111111111111', '1', '2', '060', '12345678', 'N')"));
    // Each product meets one kind of office work: 1/1 is edited, 1/2 receives fiscal codes and 1/3
    // is removed, while 2/20 exists only in the cloud and has to arrive. All three here are also
    // marked for upload.
    LojaTeste loja;
    loja.executa(QStringLiteral("CadProdutos"),
                 QStringLiteral("INSERT INTO CadProdutos (CodGrupo, CodProduto, Descricao, QtdeAtual, AtualizarNuvem) "
                                "VALUES (1, 1, 'Um', 1, 1), (1, 2, 'Dois', 2, 1), (1, 3, 'Sai', 3, 1)"));
    // Sale number 1 is the thread through the next inserts: its item, payment and delivery note
    // carry the same NumeroVenda, so each detail table has one row to send.
    loja.executa(QStringLiteral("Vendas"),
                 QStringLiteral("INSERT INTO Vendas (NumeroVenda, DataEmissao, HoraSaida, TotalGeral, Situacao, "
                                "Transmitido) VALUES (1, '2026-03-10', '10:00:00', 10.5, 'V', 'N')"));
    loja.executa(
        QStringLiteral("VendasItens"),
        QStringLiteral("INSERT INTO VendasItens (NumeroVenda, NumeroLanc, CodGrupo, CodProduto, Descricao, "
                       "Unidade, Quantidade, ValorUnitItem, ValorTotalItem) VALUES (1, 1, 1, 1, 'Um', 'UN', 1, "
                       "10.5, 10.5)"));
    loja.executa(
        QStringLiteral("VendasPagto"),
        QStringLiteral("INSERT INTO VendasPagto (NumeroVenda, FormaPagto, Parcelas) VALUES (1, 'DINHEIRO', 1)"));
    loja.executa(QStringLiteral("VendasDigEnc"),
                 QStringLiteral("INSERT INTO VendasDigEnc (NumeroVenda, DetalhesEnc) VALUES (1, 'entregar')"));
    loja.executa(QStringLiteral("TabelaEntSai"),
                 QStringLiteral("INSERT INTO TabelaEntSai (NumeroLanc, Data, Descricao, Valor, Sinal, enviado) VALUES "
                                "(1, '2026-03-10', 'Troco', 50, '+', 'N')"));
    const QString arquivo = ini(loja);
    // From here on the program logs in as the narrow role, while the test keeps its own connection
    // and can still read and repair everything.
    QSettings(arquivo, QSettings::IniFormat).setValue(QStringLiteral("Cloud/User_Name"), QStringLiteral("estreito"));

    // The server logs every statement of this user: the other way round, each column the check
    // demands must be named by a statement on its table.
    n.executa(QStringLiteral("ALTER ROLE estreito SET log_statement = 'all'"));
    // The log is looked for beside the server's data directory. Logging was switched on for the
    // role just above, before the program starts, because PostgreSQL applies a role's settings
    // when a session begins.
    QFile log(QFileInfo(n.valor(QStringLiteral("SHOW data_directory"))).path() + QStringLiteral("/server.log"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly)) << log.fileName().toStdString();
    // Skips what is already in the log, so that the later read returns what was written from this
    // point on.
    log.seek(log.size());
    const Saida o = verifica({QStringLiteral("--once"), QStringLiteral("--config"), arquivo});
    n.executa(QStringLiteral("ALTER ROLE estreito RESET log_statement"));
    const QString comandos = QString::fromUtf8(log.readAll());
    // Guards the test below: with no statement in the log, each demanded column would be reported
    // as unused for the wrong reason. The two texts cover plain statements and prepared ones.
    ASSERT_TRUE(comandos.contains(QStringLiteral("statement: ")) || comandos.contains(QStringLiteral("execute ")));
    QStringList semUso;
    for (const esquema::TabelaDaNuvem& t : esquema::tabelasDaNuvem()) {
        // The name must stand between characters that are neither lower-case letters nor
        // underscores. Searching for loja_vendas therefore skips loja_vendasitens and
        // loja_vendas_tmp, but finds it before a space, a bracket or a dot.
        const QRegularExpression tabela(QStringLiteral("(^|[^a-z_])%1([^a-z_]|$)").arg(t.base));
        QStringList naTabela;
        // Log entries begin with a date whose year starts with 2, so cutting at a line break
        // followed by 2 keeps a statement written over several lines in one piece. A cut at each
        // line break would part a table's name from its columns.
        for (const QString& c : comandos.split(QStringLiteral("\n2")))
            if (tabela.match(c).hasMatch())
                naTabela << c;
        // A column counts as used when at least one log entry that names the table also names the
        // column, with the same word limits as above. What remains in semUso is demanded by the
        // check without the cycle touching it.
        for (const QString& col : t.colunas)
            if (naTabela.filter(QRegularExpression(QStringLiteral("(^|[^a-z_])%1([^a-z_]|$)").arg(col))).isEmpty())
                semUso << t.base + QLatin1Char('.') + col;
    }
    EXPECT_TRUE(semUso.isEmpty()) << semUso.join(QStringLiteral(", ")).toStdString();
    EXPECT_EQ(o.codigo, 0) << o.erros.toStdString();
    EXPECT_FALSE(o.erros.contains(QStringLiteral("permission denied"))) << o.erros.toStdString();
    const QString cnpj = QStringLiteral("cnpj = '11111111111111'");
    // The results are checked phase by phase, because a cycle that skipped a phase would also run
    // without a refused column and would prove nothing about that phase.
    EXPECT_EQ(n.conta(QStringLiteral("SELECT count(*) FROM loja_vendas WHERE ") + cnpj), 1);
    for (const char* t : {"loja_vendasitens", "loja_vendaspagto", "loja_vendasdigenc", "loja_tabelaentsai"})
        EXPECT_EQ(n.conta(QStringLiteral("SELECT count(*) FROM %1 WHERE ").arg(QLatin1String(t)) + cnpj), 1) << t;
    // The size row belonged to product 1/3 and has to disappear with the removal the office asked
    // for.
    EXPECT_EQ(n.conta(QStringLiteral("SELECT count(*) FROM loja_cadprodutostabtamanholoja WHERE ") + cnpj), 0);
    EXPECT_EQ(n.conta(QStringLiteral("SELECT count(*) FROM loja_cadprodutosfiscal WHERE recebido = 'N' AND ") + cnpj),
              0);
    EXPECT_EQ(n.conta(QStringLiteral("SELECT count(*) FROM loja_ctrlatualizacao WHERE ") + cnpj), 1);
    // The new product travelled the other way, from the cloud to the shop.
    EXPECT_EQ(loja.valor(QStringLiteral("CadProdutos"),
                         QStringLiteral("SELECT Descricao FROM CadProdutos WHERE CodGrupo = 2 AND CodProduto = 20")),
              QStringLiteral("Novo"));
    EXPECT_EQ(QDir(ftp_.local(QStringLiteral("/BACKUP/11111111111111")))
                  .entryList({QStringLiteral("BACKUP_*.zip")}, QDir::Files)
                  .size(),
              1);
}

// A cloud that accepts the connection and never answers: one error line within the connect
// time-out, and the shop's checks still run.
TEST_F(Verificacao, NuvemMudaEhUmaLinhaNaoUmaEspera) {
    LojaTeste loja;
    PortaMuda muda;
    const QString arquivo = ini(loja);
    // Each temporary QSettings writes the file at the end of its statement, so both values are
    // there before the program starts.
    QSettings(arquivo, QSettings::IniFormat).setValue(QStringLiteral("Cloud/Port"), muda.porta());
    // Two seconds keep the test short and far below the 120 seconds that verifica() waits, so a
    // check that ignored this setting and hung would fail there.
    QSettings(arquivo, QSettings::IniFormat).setValue(QStringLiteral("Cloud/ConnectTimeout"), 2);
    const Saida s = verifica(arquivo);
    EXPECT_EQ(s.codigo, 1);
    EXPECT_TRUE(s.tem(QStringLiteral("erro"), QStringLiteral("O servidor não pôde ser alcançado")))
        << s.texto.toStdString();
    EXPECT_TRUE(s.texto.contains(QStringLiteral("Cloud/ConnectTimeout"))) << s.texto.toStdString();
    EXPECT_TRUE(s.tem(QStringLiteral("ok"), QStringLiteral("CadProdutos.ADT: abre, íntegra"))) << s.texto.toStdString();
    // The FTP host is reached, though the store's folder is not known without the register.
    EXPECT_TRUE(s.tem(QStringLiteral("aviso"), QStringLiteral("A pasta da loja não foi verificada")))
        << s.texto.toStdString();

    // --quiet: only what is not ok.
    const Saida q =
        verifica({QStringLiteral("--check"), QStringLiteral("--quiet"), QStringLiteral("--config"), arquivo});
    // Hiding the "ok" lines must not change the verdict: the exit code is still 1 and the error
    // line is still printed.
    EXPECT_EQ(q.codigo, 1);
    // Two expectations are needed, one for "ok" lines after a line break and one for the first
    // line, which has none before it.
    EXPECT_FALSE(q.texto.contains(QStringLiteral("\nok "))) << q.texto.toStdString();
    EXPECT_FALSE(q.texto.startsWith(QStringLiteral("ok "))) << q.texto.toStdString();
    EXPECT_TRUE(q.tem(QStringLiteral("erro"), QStringLiteral("O servidor não pôde ser alcançado")));
}

// A machine the cycle counts as offline: every cycle ends "sem internet" and moves nothing.
TEST_F(Verificacao, SemInternetParaOCicloEhUmAviso) {
    LojaTeste loja;
    const QString arquivo = ini(loja);
    QSettings(arquivo, QSettings::IniFormat).setValue(QStringLiteral("Cycle/Connectivity"), QStringLiteral("offline"));
    const Saida s = verifica(arquivo);
    // Being offline by setting is a state the cycle handles by ending normally, so the check warns
    // and keeps code 0, the same code the cycle gives below.
    EXPECT_EQ(s.codigo, 0) << s.texto.toStdString();
    EXPECT_TRUE(s.tem(QStringLiteral("aviso"), QStringLiteral("sem internet (Cycle/Connectivity=offline)")))
        << s.texto.toStdString();
    const Saida c = verifica({QStringLiteral("--once"), QStringLiteral("--config"), arquivo});
    EXPECT_EQ(c.codigo, 0);
    // Both streams are searched together, because the test is about the message and not about
    // where it is printed.
    EXPECT_TRUE((c.texto + c.erros).contains(QStringLiteral("ciclo sem internet"))) << c.erros.toStdString();
}

// Code 2 is for a call that can't be carried out: two modes at once, or a settings file that isn't
// there. A file that exists but holds a refused value is a finding of the check, so it gives a
// line in the table and code 1.
TEST_F(Verificacao, ArgumentosInutilizaveisSaoDois) {
    LojaTeste loja;
    const QString arquivo = ini(loja);
    EXPECT_EQ(
        verifica({QStringLiteral("--check"), QStringLiteral("--once"), QStringLiteral("--config"), arquivo}).codigo, 2);
    const Saida s = verifica(loja.raiz() + QStringLiteral("/nao-existe.ini"));
    EXPECT_EQ(s.codigo, 2);
    EXPECT_TRUE(s.erros.contains(QStringLiteral("não existe"))) << s.erros.toStdString();
    // A value the settings refuse is a line of the table, and the rest is not checked.
    QSettings(arquivo, QSettings::IniFormat).setValue(QStringLiteral("FTP/TLS"), QStringLiteral("talvez"));
    const Saida t = verifica(arquivo);
    EXPECT_EQ(t.codigo, 1);
    EXPECT_TRUE(t.tem(QStringLiteral("erro"), QStringLiteral("não pode ser usado"))) << t.texto.toStdString();
    EXPECT_TRUE(t.texto.contains(QStringLiteral("FTP/TLS deve ser off, try ou require"))) << t.texto.toStdString();
}

// The tray's "Verificar instalação" shows the whole table in a window.
TEST_F(Verificacao, JanelaMostraATabelaInteira) {
    LojaTeste loja;
    Config cfg = loja.config(ftp_.ini());
    // The window checks from inside this process, so the password has to be in the test's own
    // environment, unlike the runs through verifica(). It is cleared after the wait so that later
    // tests don't see it.
    qputenv("REPOSICAO_FTP_PASSWORD", ftp_.opcoes().senha.toUtf8());
    JanelaVerificacao j(cfg);
    // Made before the check starts, so the finished signal can't come before anyone is listening.
    QSignalSpy pronta(&j, &JanelaVerificacao::verificacaoConcluida);
    j.verifica();
    ASSERT_TRUE(pronta.wait(120000));
    qunsetenv("REPOSICAO_FTP_PASSWORD");
    // The table must show a row for each line of the result, and more than 20 of them, so a window
    // that stopped after the first parts would fail.
    EXPECT_EQ(j.Tabela->rowCount(), int(j.linhas().size()));
    EXPECT_GT(j.Tabela->rowCount(), 20);
    // The loopback links are not encrypted: two warnings, no error.
    EXPECT_TRUE(j.Resumo->text().contains(QStringLiteral("Pronta para o ciclo, com 2 aviso(s)")))
        << j.Resumo->text().toStdString();
    // Column 1 names the part a row belongs to. Finding one FTP row shows that the checks went
    // past the cloud and the shop.
    bool temFtp = false;
    for (int i = 0; i < j.Tabela->rowCount(); ++i)
        temFtp = temFtp || j.Tabela->item(i, 1)->text() == QLatin1String("FTP");
    EXPECT_TRUE(temFtp);
}

// "Testar conexão" runs the checks of its tab and shows their lines.
TEST_F(Verificacao, TestarConexaoMostraAsLinhasDaAba) {
    LojaTeste loja;
    (void)loja.config(ftp_.ini());
    // One thing is broken in the cloud on purpose, so that the cloud tab has an error to show and
    // the FTP tab can be seen to leave it out.
    NuvemTeste::instancia().executa(QStringLiteral("ALTER TABLE loja_vendas DROP COLUMN motivo"));
    TConfiguracao d(loja.arquivoConfig());
    // The passwords are typed into the fields and not put in the environment: the buttons must
    // test what the dialog shows, saved or not.
    d.CloudPassword->setText(QStringLiteral("segredo1"));
    d.FtpPassword->setText(ftp_.opcoes().senha);
    // One tab after the other, with a new spy for each turn, so the signal of the cloud test can't
    // be taken for the end of the FTP test.
    for (bool nuvem : {true, false}) {
        QSignalSpy espera(&d, &TConfiguracao::testeConcluido);
        (nuvem ? d.BotaoTestaNuvem : d.BotaoTestaFtp)->click();
        ASSERT_TRUE(espera.wait(120000));
    }
    // The column is put back once both tests have finished and before the texts are judged,
    // because the cloud is shared with the tests that follow.
    NuvemTeste::instancia().executa(QStringLiteral("ALTER TABLE loja_vendas ADD COLUMN motivo varchar(200)"));
    const QString nuvem = d.ResultadoNuvem->text(), ftp = d.ResultadoFtp->text();
    // The connection succeeds and a table is still wrong: both must be shown, so a good login
    // doesn't hide the missing column.
    EXPECT_TRUE(nuvem.contains(QStringLiteral("Conexão bem-sucedida."))) << nuvem.toStdString();
    EXPECT_TRUE(nuvem.contains(QStringLiteral("erro: loja_vendas: falta a coluna motivo."))) << nuvem.toStdString();
    EXPECT_TRUE(nuvem.contains(QStringLiteral("ok: Loja "))) << nuvem.toStdString();
    // Each tab keeps to its own part: no FTP line here, and no cloud table in the other text.
    EXPECT_FALSE(nuvem.contains(QStringLiteral("FTP"))) << nuvem.toStdString();
    EXPECT_TRUE(ftp.contains(QStringLiteral("ok: O arquivo de teste foi apagado"))) << ftp.toStdString();
    EXPECT_FALSE(ftp.contains(QStringLiteral("loja_vendas"))) << ftp.toStdString();
}

// On a host where the upload cannot store, "Testar conexão" does not stay green at the login:
// it goes where the upload goes, through the upload's client, and names the store that fails.
TEST_F(Verificacao, TestarConexaoFalhaOndeOEnvioFalha) {
    FtpTeste::Opcoes o;
    o.permissoes = QStringLiteral("elr"); // lists and reads, writes nothing
    FtpTeste soLeitura(o);
    // The store's folder is made directly on disk, so the account's lack of rights shows up when
    // storing a file and not earlier, when making the folder.
    QDir().mkpath(soLeitura.local(QStringLiteral("/BACKUP/11111111111111")));
    LojaTeste loja;
    (void)loja.config(soLeitura.ini());
    TConfiguracao d(loja.arquivoConfig());
    d.CloudPassword->setText(QStringLiteral("segredo1"));
    d.FtpPassword->setText(soLeitura.opcoes().senha);
    QSignalSpy espera(&d, &TConfiguracao::testeConcluido);
    d.BotaoTestaFtp->click();
    ASSERT_TRUE(espera.wait(120000));
    const QString ftp = d.ResultadoFtp->text();
    // The login is still reported as good. The error that follows names the folder and the
    // consequence, so a user can tell a refused store from a wrong password.
    EXPECT_TRUE(ftp.contains(QStringLiteral("Conexão bem-sucedida."))) << ftp.toStdString();
    EXPECT_TRUE(ftp.contains(
        QStringLiteral("erro: Não foi possível gravar um arquivo em /BACKUP/11111111111111: o envio falha.")))
        << ftp.toStdString();
    EXPECT_TRUE(d.ResultadoFtp->styleSheet().contains(QStringLiteral("#b00020")));

    // The upload itself meets the same refusal.
    QTemporaryDir local;
    const QString arquivo = local.filePath(QStringLiteral("b.zip"));
    QFile f(arquivo);
    // "conteudo" is 8 bytes long, and write() returns the number of bytes taken, so anything but 8
    // stops the test before a partial file is sent.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.write("conteudo") == 8);
    // Closing flushes the buffer, so the upload reads all 8 bytes from the disk.
    f.close();
    Config cfg;
    // The upload takes its FTP settings from the same file the dialog was opened on, so both speak
    // to the same read-only host and their answers can be compared.
    ASSERT_TRUE(Config::load(loja.arquivoConfig(), cfg, nullptr));
    const backup::ResultadoEnvio envio = enviaComoALoja(cfg.ftp, soLeitura.opcoes().senha, arquivo);
    EXPECT_FALSE(envio.ok);
    EXPECT_TRUE(envio.erro.contains(QStringLiteral("não foi possível gravar"))) << envio.erro.toStdString();
}

} // namespace
