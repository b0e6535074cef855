// The backup against a real FTP server (pyftpdlib), the test cluster and real table files.
#include "Arquivos.h"
#include "Avisos.h"
#include "Backup.h"
#include "Ciclo.h"
#include "Compactacao.h"
#include "Dados.h"
#include "Ftp.h"
#include "FtpReal.h"
#include "Impressao.h"
#include "ProgressoGravado.h"
#include "Restauracao.h"
#include "Sqlite.h"
#include "Suporte.h"
#include "TesteConexao.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

using namespace rp;
using rp::teste::aleatorio;
using rp::teste::conteudo;
using rp::teste::grava;
using namespace rp::backup;
using rp::teste::FtpTeste;
using rp::teste::LojaTeste;
using rp::teste::nuvem;
using rp::teste::NuvemTeste;

namespace {

// Handed to the backup as its clock's day, so archive names carry 16122025 whatever day the tests
// run.
const QDate kHoje(2025, 12, 16);
const QString kCnpj = QStringLiteral("11111111111111");
// Written as the register keeps it, without a leading slash; the tests put one in front to get the
// path on the host.
const QString kCaminho = QStringLiteral("BACKUP/11111111111111");

using rp::teste::ProgressoGravado;

// The entries of a ZIP archive and their contents, read back through libzip (CRCs checked).
struct Zip {
    // A map, so names come out sorted by code unit and not in the archive's order: "CFE2.XML"
    // stands before "cfe1.xml". Of two entries with one name only the later is kept.
    std::map<QString, QByteArray> entradas;
    // Stays true for an archive without entries, so it says something only beside a check of the
    // names.
    bool tudoDeflate = true;
    // False until the archive has opened, and false again as soon as one entry cannot be read to
    // its full size.
    bool legivel = false;
    [[nodiscard]] QStringList nomes() const {
        QStringList n;
        for (const auto& [k, v] : entradas)
            n << k;
        return n;
    }
};

Zip leZip(const QByteArray& bytes) {
    Zip z;
    zip_error_t erro;
    zip_error_init(&erro);
    // The buffer is not copied: libzip reads straight from `bytes`, which must live until the
    // archive is discarded below.
    zip_source_t* src = zip_source_buffer_create(bytes.constData(), zip_uint64_t(bytes.size()), 0, &erro);
    zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &erro) : nullptr;
    zip_error_fini(&erro);
    // An archive that opened owns its source; one that did not leaves it to the caller, who must
    // free it here.
    if (!za) {
        if (src)
            zip_source_free(src);
        return z;
    }
    z.legivel = true;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(za, zip_uint64_t(i), 0, &st);
        z.tudoDeflate = z.tudoDeflate && st.comp_method == ZIP_CM_DEFLATE;
        QByteArray dados(qsizetype(st.size), Qt::Uninitialized);
        zip_file_t* f = zip_fopen_index(za, zip_uint64_t(i), 0);
        // An entry that does not open counts as a failed read, so it marks the whole archive
        // unreadable instead of passing as empty.
        const zip_int64_t n = f ? zip_fread(f, dados.data(), st.size) : -1;
        if (f)
            zip_fclose(f);
        if (n != zip_int64_t(st.size))
            z.legivel = false;
        z.entradas[QString::fromUtf8(st.name)] = dados;
    }
    // Discarded rather than closed, because nothing was changed and nothing is to be written back.
    zip_discard(za);
    return z;
}

// A database's schema and rows, after its integrity check.
QStringList despejo(const QString& arquivo) {
    QStringList out;
    sqlite::Banco db;
    try {
        db = sqlite::Banco(arquivo, sqlite::LeituraEEscrita, 0);
    } catch (const sqlite::ErroSqlite&) {
        // Two files that do not open give the same list, so equality alone proves nothing.
        // comparaTabela therefore also wants the first line to be "ok".
        return {QStringLiteral("cannot open")};
    }
    // What a statement reads before it fails, and nothing of the failure.
    auto linhas = [&](const QString& sql) {
        QStringList r;
        try {
            sqlite::Comando c(db, sql.toUtf8());
            while (c.proxima()) {
                QStringList cols;
                for (int i = 0; i < c.colunas(); ++i)
                    cols << c.texto(i);
                r << cols.join(QLatin1Char('|'));
            }
        } catch (const sqlite::ErroSqlite&) {
        }
        return r;
    };
    // Goes first on purpose: callers read the verdict with first(), which is "ok" for a sound
    // database.
    out << linhas(QStringLiteral("PRAGMA integrity_check"));
    const QStringList tabelas =
        linhas(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"));
    out << linhas(QStringLiteral("SELECT sql FROM sqlite_master ORDER BY name"));
    // Rows come in rowid order, so two files with the same rows give the same list however their
    // pages are laid out.
    for (const QString& t : tabelas)
        out << linhas(QStringLiteral("SELECT * FROM \"%1\" ORDER BY rowid").arg(t));
    return out;
}

// An independent reader: Info-ZIP's unzip tests every entry (CRC included).
bool unzipAceita(const QByteArray& bytes) {
    // unzip wants a file on disk. The archive goes into a temporary folder that disappears with
    // this function.
    QTemporaryDir d;
    const QString arquivo = d.filePath(QStringLiteral("a.zip"));
    grava(arquivo, bytes);
    QProcess p;
    p.start(QStringLiteral("unzip"), {QStringLiteral("-tq"), arquivo});
    // A program that cannot start, hangs past a minute, crashes or reports an error all count as
    // not accepted.
    return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

bool ehSqlite(const QByteArray& b) {
    // The header is 16 bytes long with its closing zero, so the length is given: built from the
    // text alone, the array would stop before that zero.
    return b.startsWith(QByteArray("SQLite format 3\0", 16));
}

// The archived table file against its source: the same rows for a database, the same bytes
// for anything else.
void comparaTabela(const QString& nome, const QByteArray& arquivada, const QString& origem) {
    // A database is compared through its dump, schema and rows, because a consistent copy need not
    // repeat the source's bytes. A file without the SQLite header must match byte for byte. The
    // source is read when this runs, so the shop must not have changed since the backup.
    SCOPED_TRACE(nome.toStdString());
    const QByteArray fonte = conteudo(origem);
    if (!ehSqlite(fonte)) {
        EXPECT_EQ(arquivada, fonte);
        return;
    }
    // A failed ASSERT leaves this helper only; the calling test goes on to its next table.
    ASSERT_TRUE(ehSqlite(arquivada));
    QTemporaryDir d;
    grava(d.filePath(nome), arquivada);
    const QStringList copia = despejo(d.filePath(nome));
    ASSERT_FALSE(copia.isEmpty());
    EXPECT_EQ(copia.first(), QStringLiteral("ok"));
    EXPECT_EQ(copia, despejo(origem));
}

// Fixture with its own FTP server, emptied cloud tables and a state folder of its own for each
// test. Within a test the order matters: criaLoja() first, since configura() asks the shop for its
// settings, then cadastra(), then roda() with the FTP section. Files are then compared directly on
// disk, both in the working folder and under the server's root.
class Backup : public ::testing::Test {
protected:
    // The cloud is emptied before each test and not after it, so what a failed test left there is
    // still gone.
    void SetUp() override {
        nuvem().limpa();
        servidor(FtpTeste::Opcoes{});
        // What the last upload sent is kept between runs: each test starts without it.
        estadoAnterior = qgetenv("XDG_STATE_HOME");
        qputenv("XDG_STATE_HOME", estado.path().toUtf8());
    }
    // Both variables belong to the whole process, and the programs the tests start inherit them,
    // so they must not leak into the next test.
    void TearDown() override {
        qunsetenv("REPOSICAO_FTP_PASSWORD");
        qputenv("XDG_STATE_HOME", estadoAnterior);
    }

    // Replaces the server; the old one is destroyed before the new one starts. The password
    // variable follows the new options, and /BACKUP is made at once, so an upload normally finds
    // only the shop's own folder missing.
    void servidor(const FtpTeste::Opcoes& o) {
        ftp.reset();
        ftp = std::make_unique<FtpTeste>(o);
        qputenv("REPOSICAO_FTP_PASSWORD", o.senha.toUtf8());
        QDir().mkpath(ftp->local(QStringLiteral("/BACKUP")));
    }

    // Replaces the shop folder by a new one. The settings in cfg still name the old shop until
    // configura() runs. An empty `sat` means no device, and then the archive carries no XML.zip.
    void criaLoja(const QString& cnpj = kCnpj, const QString& dir = QStringLiteral("/Loja"),
                  const QString& razao = QStringLiteral("Loja Teste Ltda"), const QString& sat = QString()) {
        loja = std::make_unique<LojaTeste>(cnpj, dir, QStringLiteral("Loja Teste"), razao, sat);
    }

    // The customer register: the shop's customer and, always, another one that may back up.
    void cadastra(const QString& cpfcnpj = kCnpj, const QString& app = QStringLiteral("true, '%1'").arg(kCaminho)) {
        // Customer 9 carries the given CNPJ. Customer 7 may back up too, into a folder of its own,
        // so a lookup that overlooked the CNPJ could send the archive there and the checks of
        // customer 9's folder would miss it.
        nuvem().executa(QStringLiteral("INSERT INTO crm_cadclientes (codcliente, cpfcnpj, nome) VALUES "
                                       "(7, '22222222222222', 'Outro'), (9, '%1', 'Loja')")
                            .arg(cpfcnpj));
        nuvem().executa(QStringLiteral("INSERT INTO crm_cadclientesapp (codcliente, utilizabkp, caminhobkp) VALUES "
                                       "(7, true, 'BACKUP/22222222222222')"));
        // `app` is pasted after the 9 and so holds the last two values as SQL, such as: true,
        // 'BACKUP/x'. Empty, customer 9 has no row in this table at all.
        if (!app.isEmpty())
            nuvem().executa(QStringLiteral("INSERT INTO crm_cadclientesapp (codcliente, utilizabkp, caminhobkp) "
                                           "VALUES (9, %1)")
                                .arg(app));
    }

    // The data module built on the old settings is dropped before they change; the next roda() or
    // ciclo() builds one from the new.
    void configura(const QString& ftpIni) {
        md.reset();
        cfg = loja->config(ftpIni);
    }

    // Like a fresh start of the program: a new data module takes cfg as it stands, including
    // fields a test changed by hand after configura().
    ResultadoBackup roda() {
        md = std::make_unique<Dados>(cfg);
        return ciclo();
    }
    // A later cycle of the same process: the data module and its open table files stay.
    ResultadoBackup ciclo() {
        if (!md)
            md = std::make_unique<Dados>(cfg);
        // The clock gives noon of `hoje`, so a test moves to another day by changing that member.
        // The stages pile up in `etapas` over several cycles until a test clears them.
        ContextoBackup ctx{*md,
                           ui,
                           cfg,
                           bytes,
                           [this] { return QDateTime(hoje, QTime(12, 0)); },
                           [this](EtapaBackup e) { etapas.push_back(e); }};
        return ExecutaBackup(ctx);
    }
    // Writes and loads the settings again, so changes made to cfg by hand are lost; tests that
    // need them call configura() and then the form without arguments.
    ResultadoBackup roda(const QString& ftpIni) {
        configura(ftpIni);
        return roda();
    }

    // The folder LojaTeste makes beside the data folder, where archives are built and the last one
    // is left.
    [[nodiscard]] QString trabalho() const { return loja->raiz() + QStringLiteral("/Backup"); }
    // Hidden and system files are listed too, so that a forgotten temporary file shows; folders
    // are left out, since the backup leaves them alone.
    [[nodiscard]] QStringList arquivosDoTrabalho() const {
        return QDir(trabalho()).entryList(QDir::Files | QDir::Hidden | QDir::System);
    }
    // The same listing on the host's side, taken from the server's folder on disk, so it adds no
    // command to the server's log.
    [[nodiscard]] QStringList remotos(const QString& pasta = QLatin1Char('/') + kCaminho) const {
        return QDir(ftp->local(pasta)).entryList(QDir::Files | QDir::Hidden | QDir::System);
    }
    // Logins the Python server saw since its commands were last cleared.
    [[nodiscard]] int logins() const {
        return int(ftp->comandos().filter(QRegularExpression(QStringLiteral("^USER "))).size());
    }
    // True when a MKD was sent, whether the server granted it or not.
    [[nodiscard]] bool pediuMkd() const {
        for (const QString& c : ftp->comandos())
            if (c.startsWith(QLatin1String("MKD")))
                return true;
        return false;
    }

    // Stands in for the user's state folder, where the record of the last upload is kept; it goes
    // with the test.
    QTemporaryDir estado;
    QByteArray estadoAnterior;
    QDate hoje = kHoje;
    std::unique_ptr<FtpTeste> ftp;
    std::unique_ptr<LojaTeste> loja;
    Config cfg;
    // Declared after cfg and loja, so it is destroyed before them: its open table files close
    // before the shop's folder is removed.
    std::unique_ptr<Dados> md;
    ProgressoGravado ui;
    qint64 bytes = 0;
    std::vector<EtapaBackup> etapas;
};

// Follows one backup through all its layers: the outer archive, DADOS.zip and XML.zip within it,
// each table against its source, the copy on the host, and the texts, stages and bar positions
// shown meanwhile.
TEST_F(Backup, ArquivoRestauravelEnviadoComProgressoEmBytes) {
    criaLoja(kCnpj, QStringLiteral("/Loja"), QStringLiteral("Mercado Bom Preço Ltda."), QStringLiteral("SAT-1"));
    cadastra();
    const QString d = loja->pasta();
    for (int i = 1; i <= 300; ++i)
        loja->executa(QStringLiteral("CadProdutos"),
                      QStringLiteral("INSERT INTO CadProdutos (CodGrupo, CodProduto, Descricao, QtdeAtual) "
                                     "VALUES (1, %1, 'Produto número %1', %1.5)")
                          .arg(i));
    // Files of every pattern and case, a hidden one, one large and incompressible, folders
    // whose names match, and files that match no pattern.
    grava(d + QStringLiteral("/.Oculta.ADT"), "not a database, copied byte for byte");
    // 3 << 20 is 3 MiB of noise, which deflate cannot shrink, so the archive is large enough for
    // the upload to report several positions.
    grava(d + QStringLiteral("/Indices.ADI"), aleatorio(3 << 20, 1));
    grava(d + QStringLiteral("/memo.adm"), QByteArray(70000, 'm'));
    grava(d + QStringLiteral("/Pasta.ADT/dentro.ADT"), "inside a folder");
    grava(d + QStringLiteral("/leiame.txt"), "no pattern");
    grava(d + QStringLiteral("/XML/cfe1.xml"), "<CFe>1</CFe>");
    grava(d + QStringLiteral("/XML/CFE2.XML"), "<CFe>2</CFe>");
    grava(d + QStringLiteral("/XML/nota.txt"), "no pattern");
    grava(d + QStringLiteral("/XML/sub.xml/x.xml"), "inside a folder");
    // What an earlier backup left: files go, folders stay.
    grava(trabalho() + QStringLiteral("/BACKUP_CaixaNorte_15122025_X.zip"), "old");
    // Checked again below: only the files directly in the working folder are cleared away.
    grava(trabalho() + QStringLiteral("/guardada/arquivo"), "kept");

    const ResultadoBackup r = roda(ftp->ini());
    ASSERT_EQ(r.estado, ResultadoBackup::Estado::Enviado) << r.detalhe.toStdString();
    EXPECT_FALSE(r.falhou());

    // The spaces of the legal name are dropped and its full stop stays, so "Mercado Bom Preço
    // Ltda." ends as "Ltda." followed by ".zip". The accent is kept as well.
    const QString nome = QStringLiteral("BACKUP_CaixaNorte_16122025_MercadoBomPreçoLtda..zip");
    EXPECT_EQ(r.arquivo, trabalho() + QLatin1Char('/') + nome);
    EXPECT_EQ(arquivosDoTrabalho(), QStringList{nome});
    EXPECT_TRUE(QFileInfo::exists(trabalho() + QStringLiteral("/guardada/arquivo")));
    // The whole list is compared, so a missing, extra or reordered text fails. The clearing of the
    // temporary folder stands between the tables and the receipts.
    EXPECT_EQ(
        ui.textos,
        (QStringList{QStringLiteral("Ajustando diretório..."), QStringLiteral("Verificando permissões de Backup..."),
                     QStringLiteral("Iniciando backup Sistema CaixaNorte..."),
                     QStringLiteral("Compactando tabelas *.ADT..."), QStringLiteral("Compactando tabelas *.ADI..."),
                     QStringLiteral("Compactando tabelas *.ADM..."), QStringLiteral("Limpando pasta temporária..."),
                     QStringLiteral("Compactando arquivos XML do CFe..."),
                     QStringLiteral("Subindo backup para o hosting...")}));

    const QByteArray final = conteudo(r.arquivo);
    EXPECT_TRUE(unzipAceita(final));
    const Zip z = leZip(final);
    ASSERT_TRUE(z.legivel);
    EXPECT_TRUE(z.tudoDeflate);
    ASSERT_EQ(z.nomes(), (QStringList{QStringLiteral("DADOS.zip"), QStringLiteral("XML.zip")}));

    EXPECT_TRUE(unzipAceita(z.entradas.at(QStringLiteral("DADOS.zip"))));
    const Zip dados = leZip(z.entradas.at(QStringLiteral("DADOS.zip")));
    ASSERT_TRUE(dados.legivel);
    EXPECT_TRUE(dados.tudoDeflate);
    // The three planted files that match a pattern, in any letter case and hidden or not, plus one
    // table for each schema file. leiame.txt and what lies inside Pasta.ADT must therefore be
    // absent.
    QStringList esperadas{QStringLiteral(".Oculta.ADT"), QStringLiteral("Indices.ADI"), QStringLiteral("memo.adm")};
    for (const QString& t :
         QDir(QStringLiteral(REPOSICAO_SOURCE_DIR "/schema/local")).entryList({QStringLiteral("*.sql")}))
        esperadas << t.chopped(4) + QStringLiteral(".ADT");
    // Sorted because nomes() is.
    esperadas.sort();
    EXPECT_EQ(dados.nomes(), esperadas);
    for (const auto& [n, bytesArquivados] : dados.entradas)
        comparaTabela(n, bytesArquivados, d + QLatin1Char('/') + n);

    const Zip xml = leZip(z.entradas.at(QStringLiteral("XML.zip")));
    ASSERT_TRUE(xml.legivel);
    EXPECT_TRUE(xml.tudoDeflate);
    // The patterns ignore letter case here too; nota.txt and the folder sub.xml stay out.
    EXPECT_EQ(xml.nomes(), (QStringList{QStringLiteral("CFE2.XML"), QStringLiteral("cfe1.xml")}));
    for (const auto& [n, b] : xml.entradas)
        EXPECT_EQ(b, conteudo(d + QStringLiteral("/XML/") + n)) << n.toStdString();

    // On the host: the same bytes under the same name, and nothing else in the folder.
    EXPECT_EQ(remotos(), QStringList{nome});
    EXPECT_EQ(conteudo(ftp->local(QLatin1Char('/') + kCaminho + QLatin1Char('/') + nome)), final);
    EXPECT_EQ(etapas, (std::vector{EtapaBackup::Permissao, EtapaBackup::Compactacao, EtapaBackup::Envio}));
    // The counter handed in through the context ends at the size of the archive that was sent.
    EXPECT_EQ(bytes, final.size());

    // The store moves the bar from 0 to the archive's size in bytes, never backwards.
    qint64 anterior = -1;
    int noEnvio = 0;
    for (const auto& [maximo, pos] : ui.posicoes) {
        // Positions set under another maximum are not the upload's, as only the upload uses the
        // archive's size for the bar.
        if (maximo != final.size())
            continue;
        ++noEnvio;
        EXPECT_GE(pos, anterior);
        EXPECT_LE(pos, maximo);
        anterior = pos;
    }
    // One position would be a bar that jumps; the last one, checked next, must be the full size.
    EXPECT_GT(noEnvio, 1);
    EXPECT_EQ(anterior, final.size());
}

// The name is made of the shop's folder, the day and the legal name. In these cases "/Loja" adds
// nothing, while "/Teste" and "/loja" add "_Teste". Spaces are dropped, and a slash, a backslash
// or a tab becomes a hyphen: "A\B", tab, "C" gives "A-B-C".
TEST_F(Backup, NomeDoArquivoEArquivosInternosPorLoja) {
    const struct {
        const char* diretorio;
        const char* razao;
        const char* sat;
        const char* nome;
        // Follows the device, not the folder: no case has receipts, yet the one with a device must
        // still carry XML.zip.
        bool comXml;
    } casos[] = {
        // No device: only the tables.
        {"/Loja", "Loja Teste Ltda", "", "BACKUP_CaixaNorte_16122025_LojaTesteLtda.zip", false},
        // A device but no XML folder: an empty XML.zip. A slash must not split the name.
        {"/Teste", "Comércio Irmãos S/A", "SAT", "BACKUP_CaixaNorte_Teste_16122025_ComércioIrmãosS-A.zip", true},
        {"/loja", "A\\B\tC", "", "BACKUP_CaixaNorte_Teste_16122025_A-B-C.zip", false},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.razao);
        // cadastra() writes the same customers, 7 and 9, for each case, so the tables are emptied
        // first.
        nuvem().limpa();
        ui = ProgressoGravado();
        criaLoja(kCnpj, QString::fromUtf8(c.diretorio), QString::fromUtf8(c.razao), QString::fromUtf8(c.sat));
        cadastra();
        const ResultadoBackup r = roda(ftp->ini());
        ASSERT_EQ(r.estado, ResultadoBackup::Estado::Enviado) << r.detalhe.toStdString();
        const QString nome = QString::fromUtf8(c.nome);
        EXPECT_EQ(arquivosDoTrabalho(), QStringList{nome});
        // Only asked to contain the name: one server serves all three cases, so the archives of
        // the earlier ones are still in the folder.
        EXPECT_TRUE(remotos().contains(nome)) << remotos().join(QLatin1Char(' ')).toStdString();
        const QByteArray final = conteudo(trabalho() + QLatin1Char('/') + nome);
        EXPECT_TRUE(unzipAceita(final));
        const Zip z = leZip(final);
        ASSERT_TRUE(z.legivel);
        if (c.comXml) {
            ASSERT_EQ(z.nomes(), (QStringList{QStringLiteral("DADOS.zip"), QStringLiteral("XML.zip")}));
            const Zip xml = leZip(z.entradas.at(QStringLiteral("XML.zip")));
            // Empty and readable are two claims: an XML.zip with no entries must still open as an
            // archive.
            EXPECT_TRUE(xml.legivel);
            EXPECT_TRUE(xml.entradas.empty());
        } else {
            EXPECT_EQ(z.nomes(), QStringList{QStringLiteral("DADOS.zip")});
            EXPECT_FALSE(ui.textos.contains(QStringLiteral("Compactando arquivos XML do CFe...")));
        }
    }
}

// Each case lacks something that allows a backup. CNPJs are compared as written, so
// "11.111.111/1111-11" does not match "11111111111111". The last text shown tells how far it got:
// without a matching customer it stays at the folder step, with one it reaches the permission step
// and stops there.
TEST_F(Backup, SemPermissaoNadaEFeito) {
    const struct {
        const char* cnpjLocal;
        const char* cnpjCadastro;
        const char* app; // the shop's row of crm_cadclientesapp; empty: none
        const char* ultimoTexto;
    } casos[] = {
        {"11111111111111", "", "", "Ajustando diretório..."},
        {"11111111111111", "11.111.111/1111-11", "true, 'BACKUP/x'", "Ajustando diretório..."},
        {"11.111.111/1111-11", "11111111111111", "true, 'BACKUP/x'", "Ajustando diretório..."},
        {"11111111111111", "11111111111111", "", "Verificando permissões de Backup..."},
        {"11111111111111", "11111111111111", "false, 'BACKUP/x'", "Verificando permissões de Backup..."},
        {"11111111111111", "11111111111111", "null, 'BACKUP/x'", "Verificando permissões de Backup..."},
        {"11111111111111", "11111111111111", "true, ''", "Verificando permissões de Backup..."},
        {"11111111111111", "11111111111111", "true, null", "Verificando permissões de Backup..."},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(std::string(c.cnpjLocal) + " / " + c.cnpjCadastro + " / " + c.app);
        nuvem().limpa();
        ftp->limpaComandos();
        ui = ProgressoGravado();
        etapas.clear();
        criaLoja(QString::fromUtf8(c.cnpjLocal));
        // An empty CNPJ in the register means that only other customers are registered, none of
        // them the shop's.
        if (*c.cnpjCadastro)
            cadastra(QString::fromUtf8(c.cnpjCadastro), QString::fromUtf8(c.app));
        else
            cadastra(QStringLiteral("33333333333333"), QString());
        grava(trabalho() + QStringLiteral("/antigo.zip"), "old");
        // Carries the very name today's backup would have: without permission even that file is
        // removed, not taken for a finished archive.
        grava(trabalho() + QStringLiteral("/BACKUP_CaixaNorte_16122025_LojaTesteLtda.zip"), "the day's, not allowed");
        grava(trabalho() + QStringLiteral("/guardada/arquivo"), "kept");
        const ResultadoBackup r = roda(ftp->ini());
        EXPECT_EQ(r.estado, ResultadoBackup::Estado::SemPermissao);
        // Not being allowed is a normal outcome and not a failure, so nothing alarming is
        // reported.
        EXPECT_FALSE(r.falhou());
        EXPECT_TRUE(r.arquivo.isEmpty());
        EXPECT_TRUE(arquivosDoTrabalho().isEmpty()) << arquivosDoTrabalho().join(QLatin1Char(' ')).toStdString();
        EXPECT_TRUE(QFileInfo::exists(trabalho() + QStringLiteral("/guardada/arquivo")));
        // The FTP server is not even connected to when the register does not allow the backup.
        EXPECT_TRUE(ftp->comandos().isEmpty());
        EXPECT_EQ(ui.TextoAtual(), QString::fromUtf8(c.ultimoTexto));
        EXPECT_EQ(etapas, std::vector{EtapaBackup::Permissao});
    }
}

// Folders that are blank, name the root itself, climb above it, use backslashes or a drive letter,
// or hold control characters. A line break inside a name would end one FTP command and begin
// another. Each is refused before any FTP command goes out, while the archive is still made and
// kept in the working folder.
TEST_F(Backup, PastaDoCadastroQueSaiDaRaizNaoEUsada) {
    // The last ones name the root under another name.
    const char* caminhos[] = {"  ",
                              "/",
                              "// ",
                              "\\BACKUP",
                              "C:/BACKUP",
                              "../fora",
                              "/../fora",
                              "BACKUP/../../fora",
                              "BACKUP\\..\\fora",
                              "BACKUP/x\r\nDELE /BACKUP/y",
                              "/BACKUP/x\r\nDELE /BACKUP/y",
                              "BACKUP/\x01",
                              ".",
                              "/./",
                              "./ /."};
    for (const char* c : caminhos) {
        SCOPED_TRACE(c);
        nuvem().limpa();
        ftp->limpaComandos();
        ui = ProgressoGravado();
        criaLoja();
        // The value is pasted into SQL, so apostrophes are doubled; backslashes and line breaks go
        // in as they are.
        cadastra(
            kCnpj,
            QStringLiteral("true, '%1'").arg(QString::fromUtf8(c).replace(QLatin1Char('\''), QStringLiteral("''"))));
        const ResultadoBackup r = roda(ftp->ini());
        EXPECT_EQ(r.estado, ResultadoBackup::Estado::CaminhoRecusado);
        // Unlike a missing permission this counts as a failure, since the customer may back up and
        // someone has to correct the folder.
        EXPECT_TRUE(r.falhou());
        EXPECT_FALSE(r.detalhe.isEmpty());
        // The detail must stay on one line even when the folder it tells of holds line breaks.
        EXPECT_FALSE(r.detalhe.contains(QLatin1Char('\n')));
        EXPECT_TRUE(ftp->comandos().isEmpty()) << ftp->comandos().join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(ui.TextoAtual(),
                  QStringLiteral("Backup não enviado: pasta de backup inválida no cadastro do cliente."));
        // The archive is still made locally; the inner archives are gone.
        EXPECT_EQ(arquivosDoTrabalho(), QStringList{QFileInfo(r.arquivo).fileName()});
    }
}

// Three spellings of the same folder must end in the same place, with no doubled slash in any
// command, and must be recognised by the next cycle as already sent.
TEST_F(Backup, BarrasNoInicioDaPastaDoCadastroNadaAcrescentam) {
    // The register's folder is joined to "/": "/BACKUP/x" and "//BACKUP/x" name "/BACKUP/x".
    for (const char* c : {"/BACKUP/11111111111111", "//BACKUP/11111111111111", "///BACKUP/11111111111111"}) {
        SCOPED_TRACE(c);
        nuvem().limpa();
        servidor(FtpTeste::Opcoes{});
        criaLoja();
        cadastra(kCnpj, QStringLiteral("true, '%1'").arg(QString::fromUtf8(c)));
        const ResultadoBackup r = roda(ftp->ini());
        ASSERT_EQ(r.estado, ResultadoBackup::Estado::Enviado) << r.detalhe.toStdString();
        EXPECT_EQ(remotos(), QStringList{QFileInfo(r.arquivo).fileName()});
        EXPECT_EQ(
            conteudo(ftp->local(QLatin1Char('/') + kCaminho + QLatin1Char('/') + QFileInfo(r.arquivo).fileName())),
            conteudo(r.arquivo));
        for (const QString& cmd : ftp->comandos())
            EXPECT_FALSE(cmd.contains(QStringLiteral("//"))) << cmd.toStdString();
        // The next cycle finds the same archive on the host.
        EXPECT_EQ(ciclo().estado, ResultadoBackup::Estado::SemAlteracoes);
    }
}

// The customer register as an office may keep it: no id, its columns in another order, extra
// NOT NULL columns with defaults, crm_cadclientes keyed by codcliente, crm_cadclientesapp with
// no key at all. It is read by a role that may read the named columns only, so a statement
// that reads any other column fails.
class CadastroDoEscritorio {
public:
    // Undoes first what an aborted run may have left, then moves the project's own two tables
    // aside by renaming them, so they can be put back with all their definitions. The statements
    // go to the server in one call and so run as one transaction: if one fails, none takes effect.
    CadastroDoEscritorio() {
        desfaz();
        nuvem().executa(QStringLiteral(
            "ALTER TABLE crm_cadclientes RENAME TO crm_cadclientes_nosso;"
            "ALTER TABLE crm_cadclientesapp RENAME TO crm_cadclientesapp_nosso;"
            "CREATE TABLE crm_cadclientes (nome text NOT NULL DEFAULT '', ativo boolean NOT NULL DEFAULT true,"
            " cpfcnpj varchar(20), codcliente integer PRIMARY KEY);"
            "CREATE TABLE crm_cadclientesapp (caminhobkp text, observacao text NOT NULL DEFAULT '',"
            " utilizabkp boolean, codcliente integer);"
            "CREATE ROLE leitor_cadastro LOGIN PASSWORD 'segredo1';"
            "GRANT SELECT (cpfcnpj, codcliente) ON crm_cadclientes TO leitor_cadastro;"
            "GRANT SELECT (codcliente, utilizabkp, caminhobkp) ON crm_cadclientesapp TO leitor_cadastro"));
    }
    // An exception must not leave a destructor, so a failure to put the tables back is reported as
    // a failure of the test.
    ~CadastroDoEscritorio() {
        try {
            desfaz();
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
    CadastroDoEscritorio(const CadastroDoEscritorio&) = delete;
    CadastroDoEscritorio& operator=(const CadastroDoEscritorio&) = delete;
    static QString usuario() { return QStringLiteral("leitor_cadastro"); }

private:
    // Puts our layout back; also mends what an aborted run left.
    static void desfaz() {
        // Does nothing on an untouched database, as each half first looks for what it would undo.
        // The substitute tables are dropped only when the renamed originals exist. DROP OWNED BY
        // goes before DROP ROLE, because a role that still holds privileges cannot be dropped.
        nuvem().executa(
            QStringLiteral("DO $$ BEGIN"
                           " IF to_regclass('crm_cadclientes_nosso') IS NOT NULL THEN"
                           "  DROP TABLE IF EXISTS crm_cadclientes; DROP TABLE IF EXISTS crm_cadclientesapp;"
                           "  ALTER TABLE crm_cadclientes_nosso RENAME TO crm_cadclientes;"
                           "  ALTER TABLE crm_cadclientesapp_nosso RENAME TO crm_cadclientesapp;"
                           " END IF;"
                           " IF EXISTS (SELECT FROM pg_roles WHERE rolname = 'leitor_cadastro') THEN"
                           "  DROP OWNED BY leitor_cadastro; DROP ROLE leitor_cadastro;"
                           " END IF; END $$"));
    }
};

// With two customers of the same CNPJ, codcliente 12 written before 9, the one with the lower key
// decides and the archive goes to BACKUP/nove. The second table has no key, so its first row as
// read decides, even when it says no and a later row says yes.
TEST_F(Backup, CadastroLidoSoPelasColunasNomeadasEOPrimeiroNaOrdemDaChave) {
    CadastroDoEscritorio escritorio;
    const struct {
        const char* caso;
        const char* clientes; // rows of crm_cadclientes, in the order they are written
        const char* app;      // rows of crm_cadclientesapp, in the order they are written
        const char* pasta;    // where the archive goes; empty: no backup
    } casos[] = {
        // Two customers with the shop's CNPJ: the first by codcliente, not the first written.
        {"first by key", "('X', 12, '11111111111111'), ('Y', 9, '11111111111111')",
         "('BACKUP/doze', true, 12), ('BACKUP/nove', true, 9)", "BACKUP/nove"},
        // No key: the first as read.
        {"first as read", "('X', 9, '11111111111111')", "('BACKUP/b', true, 9), ('BACKUP/a', true, 9)", "BACKUP/b"},
        {"first as read says no", "('X', 9, '11111111111111')", "('BACKUP/b', false, 9), ('BACKUP/a', true, 9)", ""},
        {"another customer's", "('X', 9, '22222222222222')", "('BACKUP/b', true, 9)", ""},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        nuvem().limpa();
        // The connection of the previous case is given up before the settings change.
        md.reset();
        servidor(FtpTeste::Opcoes{});
        nuvem().executa(QStringLiteral("INSERT INTO crm_cadclientes (nome, codcliente, cpfcnpj) VALUES %1;"
                                       "INSERT INTO crm_cadclientesapp (caminhobkp, utilizabkp, codcliente) VALUES %2")
                            .arg(QString::fromUtf8(c.clientes), QString::fromUtf8(c.app)));
        criaLoja();
        configura(ftp->ini());
        // Set on the loaded settings, since the settings file does not name this user. roda() must
        // then be called without an argument, or the settings would be loaded again and the change
        // lost.
        cfg.nuvem.userName = CadastroDoEscritorio::usuario();
        const ResultadoBackup r = roda();
        // An empty folder in the table marks the cases where the register allows nothing; there
        // the FTP server must not be contacted.
        if (*c.pasta) {
            ASSERT_EQ(r.estado, ResultadoBackup::Estado::Enviado) << r.detalhe.toStdString();
            EXPECT_EQ(remotos(QLatin1Char('/') + QString::fromUtf8(c.pasta)),
                      QStringList{QFileInfo(r.arquivo).fileName()});
            // An everyday cycle reads the register again the same way.
            EXPECT_EQ(ciclo().estado, ResultadoBackup::Estado::SemAlteracoes);
        } else {
            EXPECT_EQ(r.estado, ResultadoBackup::Estado::SemPermissao) << r.detalhe.toStdString();
            EXPECT_TRUE(ftp->comandos().isEmpty());
        }
    }
    // `escritorio` ends with this function but md is a member and would outlive it; its connection
    // as that role is closed before the role is dropped.
    md.reset();
}

// A column may have a loose type as long as its values fit. One that does not must raise ErroBanco
// with the table, the column and the value in its message, and must not be taken as "no
// permission", which would pass quietly.
TEST_F(Backup, CadastroComValorQueNaoServeNomeiaTabelaEColunaENadaFaz) {
    CadastroDoEscritorio escritorio;
    const struct {
        const char* tipos;
        const char* linhas;
        const char* texto;
    } casos[] = {
        {"ALTER TABLE crm_cadclientes ALTER codcliente TYPE text",
         "INSERT INTO crm_cadclientes (codcliente, cpfcnpj) VALUES ('C-9', '11111111111111')",
         "crm_cadclientes: a coluna codcliente traz 'C-9', que não é um número inteiro"},
        {"ALTER TABLE crm_cadclientesapp ALTER utilizabkp TYPE text",
         "INSERT INTO crm_cadclientes (codcliente, cpfcnpj) VALUES (9, '11111111111111');"
         "INSERT INTO crm_cadclientesapp (codcliente, utilizabkp, caminhobkp) VALUES (9, 'talvez', 'BACKUP/x')",
         "crm_cadclientesapp: a coluna utilizabkp traz 'talvez', que não é um valor verdadeiro ou falso"},
    };
    criaLoja();
    for (const auto& c : casos) {
        SCOPED_TRACE(c.texto);
        md.reset();
        // The changes of type add up: in the second case codcliente is still text, so its 9 is
        // read from the text '9' and has to pass as a number before utilizabkp is reached.
        nuvem().executa(QString::fromUtf8(c.tipos));
        nuvem().executa(QString::fromUtf8(c.linhas));
        configura(ftp->ini());
        cfg.nuvem.userName = CadastroDoEscritorio::usuario();
        try {
            (void)roda();
            ADD_FAILURE() << "a register value that is not what its column means must fail the backup";
        } catch (const ErroBanco& e) {
            EXPECT_TRUE(QString::fromUtf8(e.what()).contains(QString::fromUtf8(c.texto))) << e.what();
        }
        // The error comes before anything is built or sent: no file in the working folder, no
        // command on the server.
        EXPECT_TRUE(arquivosDoTrabalho().isEmpty()) << arquivosDoTrabalho().join(QLatin1Char(' ')).toStdString();
        EXPECT_TRUE(ftp->comandos().isEmpty());
        nuvem().executa(QStringLiteral("DELETE FROM crm_cadclientes; DELETE FROM crm_cadclientesapp"));
    }
    md.reset();
}

// Two uploads on one day use one name. The first makes the folder, the second must not ask for it
// again, and its content must replace the earlier one whether the server lets a rename overwrite a
// file or not.
TEST_F(Backup, PastaCriadaSoNaPrimeiraVezEArquivoDoDiaSubstituido) {
    // Some servers rename only onto a free name: the archive of the day is replaced all the same.
    for (const bool soNomeLivre : {false, true}) {
        SCOPED_TRACE(soNomeLivre ? "rename onto a free name only" : "rename replaces");
        nuvem().limpa();
        FtpTeste::Opcoes o;
        o.renomeiaSoParaNomeLivre = soNomeLivre;
        servidor(o);
        criaLoja();
        cadastra();
        const ResultadoBackup r1 = roda(ftp->ini());
        ASSERT_EQ(r1.estado, ResultadoBackup::Estado::Enviado) << r1.detalhe.toStdString();
        EXPECT_TRUE(pediuMkd());
        const QString nome = QFileInfo(r1.arquivo).fileName();
        EXPECT_EQ(remotos(), QStringList{nome});

        // Later the same day, with a new product: same name, here and on the host.
        loja->executa(
            QStringLiteral("CadProdutos"),
            QStringLiteral("INSERT INTO CadProdutos (CodGrupo, CodProduto, Descricao) VALUES (5, 55, 'Novo')"));
        // Cleared so that pediuMkd() below speaks of the second upload alone.
        ftp->limpaComandos();
        // A new data module, so what the first run stored must be found again without anything
        // kept in memory.
        const ResultadoBackup r2 = roda();
        ASSERT_EQ(r2.estado, ResultadoBackup::Estado::Enviado) << r2.detalhe.toStdString();
        EXPECT_EQ(r2.arquivo, r1.arquivo);
        EXPECT_FALSE(pediuMkd()) << ftp->comandos().join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(arquivosDoTrabalho(), QStringList{nome});
        EXPECT_EQ(remotos(), QStringList{nome});
        const QByteArray remoto = conteudo(ftp->local(QLatin1Char('/') + kCaminho + QLatin1Char('/') + nome));
        EXPECT_EQ(remoto, conteudo(r2.arquivo));
        const Zip dados = leZip(leZip(remoto).entradas[QStringLiteral("DADOS.zip")]);
        // SQLite stores text uncompressed in its pages, so the new product's description can be
        // looked for in the raw bytes of the table file.
        EXPECT_TRUE(dados.entradas.at(QStringLiteral("CadProdutos.ADT")).contains("Novo"));
    }
}

// The two permission strings differ by one letter: in pyftpdlib "m" lets a user make folders. With
// the folder in place that right is not withheld, yet no MKD may be sent; without the folder and
// without the right the upload has to fail.
TEST_F(Backup, PastaQueJaExisteNaoImpedeEnvioEPastaQueFaltaFalha) {
    const QString caminho = QStringLiteral("clientes/loja um");
    const struct {
        bool pastaExiste;
        const char* permissoes;
        ResultadoBackup::Estado estado;
    } casos[] = {
        // There already: stored into without a MKD.
        {true, "elradfmw", ResultadoBackup::Estado::Enviado},
        // Missing and cannot be made: the store fails and says so.
        {false, "elradfw", ResultadoBackup::Estado::FalhaNoEnvio},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.permissoes);
        nuvem().limpa();
        FtpTeste::Opcoes o;
        o.permissoes = QString::fromLatin1(c.permissoes);
        servidor(o);
        if (c.pastaExiste)
            QDir().mkpath(ftp->local(QLatin1Char('/') + caminho));
        criaLoja();
        cadastra(kCnpj, QStringLiteral("true, '%1'").arg(caminho));
        const ResultadoBackup r = roda(ftp->ini());
        EXPECT_EQ(r.estado, c.estado) << r.detalhe.toStdString();
        // Asked for exactly when the folder is missing, even if the server then refuses.
        EXPECT_EQ(pediuMkd(), !c.pastaExiste);
        if (c.pastaExiste) {
            EXPECT_EQ(remotos(QLatin1Char('/') + caminho), QStringList{QFileInfo(r.arquivo).fileName()});
        } else {
            // The message names both the folder that was wanted and the first level that could not
            // be made.
            EXPECT_TRUE(r.detalhe.contains(QStringLiteral("/clientes/loja um"))) << r.detalhe.toStdString();
            EXPECT_TRUE(r.detalhe.contains(QStringLiteral("MKD /clientes recusado"))) << r.detalhe.toStdString();
            EXPECT_FALSE(QFileInfo::exists(ftp->local(QLatin1Char('/') + caminho)));
        }
    }
}

// The store's folder is made wherever it is missing, whatever else the host holds: the folders
// as an office leaves them, each with the folders the upload must make.
TEST_F(Backup, PastaDaLojaFeitaSempreQueFalta) {
    const struct {
        const char* caso;
        QString caminhobkp;
        QStringList noHost; // folders there before the first cycle
        QStringList feitas; // MKDs asked
    } casos[] = {
        {"host emptied: no /BACKUP", kCaminho, {}, {QStringLiteral("/BACKUP"), QLatin1Char('/') + kCaminho}},
        {"/BACKUP holds a folder named after the CNPJ, the register names another",
         QStringLiteral("BACKUP/loja-pi"),
         {QLatin1Char('/') + kCaminho},
         {QStringLiteral("/BACKUP/loja-pi")}},
        {"a deeper folder beside others",
         QStringLiteral("clientes/norte/loja 1"),
         {QStringLiteral("/clientes/sul")},
         {QStringLiteral("/clientes/norte"), QStringLiteral("/clientes/norte/loja 1")}},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        nuvem().limpa();
        servidor(FtpTeste::Opcoes{});
        // servidor() has just made /BACKUP; the cases need a host where it is missing unless they
        // name it.
        QDir(ftp->local(QStringLiteral("/BACKUP"))).removeRecursively();
        for (const QString& d : c.noHost)
            QDir().mkpath(ftp->local(d));
        criaLoja();
        cadastra(kCnpj, QStringLiteral("true, '%1'").arg(c.caminhobkp));
        const ResultadoBackup r = roda(ftp->ini());
        ASSERT_EQ(r.estado, ResultadoBackup::Estado::Enviado) << r.detalhe.toStdString();
        const QString nome = QFileInfo(r.arquivo).fileName();
        EXPECT_EQ(remotos(QLatin1Char('/') + c.caminhobkp), QStringList{nome});
        // The folder of each MKD, in the order sent. Comparing the lists proves that parents come
        // before children and that folders already there are not asked for: with /clientes present
        // only /clientes/norte and the one below it are made.
        QStringList mkd;
        for (const QString& cmd : ftp->comandos())
            if (cmd.startsWith(QLatin1String("MKD ")))
                mkd << cmd.mid(4);
        EXPECT_EQ(mkd, c.feitas);
        // The folders that were there before must survive the upload untouched in name and kind.
        for (const QString& d : c.noHost)
            EXPECT_TRUE(QFileInfo(ftp->local(d)).isDir()) << d.toStdString();
    }
}

// The office removes the store's folder, or empties the host, after this morning's upload: the
// next cycle of the same day, with nothing changed in the shop, finds the archive gone and sends
// it again.
TEST_F(Backup, PastaRemovidaEntreDoisCiclosDoDiaRecebeOArquivoDeNovo) {
    // The same cycle is repeated in one process, so the open data module and the stored record
    // both say that nothing changed. Only the question to the host can show that the archive is
    // gone.
    criaLoja();
    cadastra();
    const ResultadoBackup r1 = roda(ftp->ini());
    ASSERT_EQ(r1.estado, ResultadoBackup::Estado::Enviado) << r1.detalhe.toStdString();
    const QString nome = QFileInfo(r1.arquivo).fileName();
    // First the shop's folder alone goes, then its parent with it, so the second round has two
    // levels to make again.
    for (const QString& removida : {QLatin1Char('/') + kCaminho, QStringLiteral("/BACKUP")}) {
        SCOPED_TRACE(removida.toStdString());
        ASSERT_TRUE(QDir(ftp->local(removida)).removeRecursively());
        const ResultadoBackup r = ciclo();
        ASSERT_EQ(r.estado, ResultadoBackup::Estado::Enviado) << r.detalhe.toStdString();
        EXPECT_FALSE(r.falhou());
        EXPECT_EQ(remotos(), QStringList{nome});
        EXPECT_EQ(conteudo(ftp->local(QLatin1Char('/') + kCaminho + QLatin1Char('/') + nome)), conteudo(r.arquivo));
        // And then the host holds it again: nothing more to send.
        EXPECT_EQ(ciclo().estado, ResultadoBackup::Estado::SemAlteracoes);
    }
}

// The server claims success for an upload it cut short, so its reply is no proof. The size it
// holds has to be compared before the temporary copy may take the name of the earlier archive,
// which must come out of this unchanged.
TEST_F(Backup, EnvioIncompletoNaoSubstituiOArquivoAnterior) {
    FtpTeste::Opcoes o;
    o.truncaEnviosEm = 1000; // the server keeps 1000 bytes and reports success
    servidor(o);
    criaLoja();
    cadastra();
    const QString nome = QStringLiteral("BACKUP_CaixaNorte_16122025_LojaTesteLtda.zip");
    const QString anterior = ftp->local(QLatin1Char('/') + kCaminho + QLatin1Char('/') + nome);
    grava(anterior, "the good archive of an earlier backup");
    const ResultadoBackup r = roda(ftp->ini());
    EXPECT_EQ(r.estado, ResultadoBackup::Estado::FalhaNoEnvio);
    // The message gives the size found on the host, which tells a torn upload from a refused one.
    EXPECT_TRUE(r.detalhe.contains(QStringLiteral("1000 bytes"))) << r.detalhe.toStdString();
    EXPECT_EQ(conteudo(anterior), QByteArray("the good archive of an earlier backup"));
    EXPECT_EQ(arquivosDoTrabalho(), QStringList{nome});
    // The torn temporary file is not left on the host.
    EXPECT_EQ(remotos(), QStringList{nome});
}

TEST_F(Backup, HostQueRecebeAContaGotasEAbandonadoPeloRitmo) {
    // A host that takes the archive a few bytes a second never goes silent, yet the upload
    // would take days: it is abandoned once below FTP/LowSpeedLimit for FTP/StallTimeout,
    // naming both, and the earlier archive stays whole.
    FtpTeste::Opcoes o;
    // Far below the 1000 bytes a second set as the floor below: at this pace the 4 MiB of noise
    // alone would need 83886 seconds.
    o.recebeBytesPorSegundo = 50;
    servidor(o);
    criaLoja();
    cadastra();
    grava(loja->pasta() + QStringLiteral("/Indices.ADI"), aleatorio(4 << 20, 3)); // no buffer holds it
    const QString nome = QStringLiteral("BACKUP_CaixaNorte_16122025_LojaTesteLtda.zip");
    const QString anterior = ftp->local(QLatin1Char('/') + kCaminho + QLatin1Char('/') + nome);
    grava(anterior, "the good archive of an earlier backup");
    QElapsedTimer t;
    t.start();
    // The two keys are appended to the server's section text, so that text has to end inside the
    // FTP section.
    const ResultadoBackup r = roda(ftp->ini() + QStringLiteral("StallTimeout=2\nLowSpeedLimit=1000\n"));
    EXPECT_LT(t.elapsed(), 60000); // the archive's making and 2 s below the floor, not days
    EXPECT_EQ(r.estado, ResultadoBackup::Estado::FalhaNoEnvio);
    EXPECT_TRUE(r.detalhe.contains(QStringLiteral("FTP/LowSpeedLimit 1000 bytes/s ao longo de FTP/StallTimeout 2 s")))
        << r.detalhe.toStdString();
    EXPECT_EQ(conteudo(anterior), QByteArray("the good archive of an earlier backup"));
    // A partial temporary file may stay beside it; the next upload replaces it.
    EXPECT_TRUE(remotos().contains(nome));
}

TEST_F(Backup, DiscoCheioNaPastaDeTrabalhoNomeiaAPasta) {
    // The copy of a table fills the disk of the working folder: the message names that folder,
    // not the shop's file as if the shop's own disk were full. The disk is made full for one
    // child process by a limit on the size of the files it writes.
    criaLoja();
    loja->executa(QStringLiteral("Grande"), QStringLiteral("CREATE TABLE Grande (x TEXT)"));
    // 2000 rows of 400 hexadecimal characters make about 800000 bytes, far more than the limit of
    // 65636 set in the child.
    loja->executa(QStringLiteral("Grande"),
                  QStringLiteral("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM "
                                 "s WHERE i < 2000) INSERT INTO Grande SELECT "
                                 "hex(randomblob(200)) FROM s"));
    QDir().mkpath(trabalho());
    const QString origem = loja->pasta() + QStringLiteral("/Grande.ADT");
    const QString destino = trabalho() + QStringLiteral("/Grande.ADT");
    int canal[2];
    ASSERT_EQ(::pipe(canal), 0);
    // A child process takes the limit, because a lowered hard limit cannot normally be raised
    // again and would hold for all later tests.
    const pid_t filho = ::fork();
    if (filho == 0) {
        ::close(canal[0]);
        ::signal(SIGXFSZ, SIG_IGN);
        // 64 KiB plus 100 bytes: with pages of 4096 bytes, 16 fit and the next one is cut after
        // 100. SIGXFSZ is ignored above, so the write past the limit fails with an error and does
        // not kill the child.
        rlimit lim{64 * 1024 + 100, 64 * 1024 + 100}; // a page written in part, as on a full disk
        ::setrlimit(RLIMIT_FSIZE, &lim);
        // Sent back as it is when the copy succeeds, so the parent's check of the text then fails.
        QByteArray msg = "no error";
        try {
            CopiaTabela(origem, destino);
        } catch (const std::exception& e) {
            msg = e.what();
        }
        (void)!::write(canal[1], msg.constData(), size_t(msg.size()));
        ::_exit(0);
    }
    ::close(canal[1]);
    QByteArray msg;
    char buf[4096];
    // Reads until the pipe ends. The parent has closed its own writing end just above; with that
    // end still open the loop would never see the end.
    for (ssize_t n; (n = ::read(canal[0], buf, sizeof buf)) > 0;)
        msg.append(buf, n);
    ::close(canal[0]);
    int st = 0;
    ::waitpid(filho, &st, 0);
    const QString texto = QString::fromUtf8(msg);
    EXPECT_TRUE(texto.contains(QStringLiteral("o disco da pasta de trabalho do backup %1").arg(trabalho())))
        << msg.toStdString();
    // SQLite's own words would not tell which disk is meant, so they must not reach the message.
    EXPECT_FALSE(texto.contains(QStringLiteral("database or disk is full"))) << msg.toStdString();
}

// Watches a remote folder from another thread while an upload runs, and keeps every distinct
// state of the archive's three names: the temporary copy, the final name, the aside copy. Read
// in that order, since the upload gives up the temporary copy only once the final one is whole.
class VigiaDoHost {
public:
    // Takes a path on the local disk under the server's root, not an FTP path. The thread starts
    // here, so files that should be part of the first state must already be written.
    explicit VigiaDoHost(QString final) : final_(std::move(final)) {
        t_ = std::thread([this] {
            while (!parar_) {
                const Estado e{conteudo(final_ + QStringLiteral(".tmp")), conteudo(final_),
                               conteudo(final_ + QStringLiteral(".anterior"))};
                // Only changes are kept, so the list stays short however long the upload lasts.
                if (estados_.empty() || estados_.back() != e)
                    estados_.push_back(e);
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
    }
    ~VigiaDoHost() { para(); }
    VigiaDoHost(const VigiaDoHost&) = delete;
    VigiaDoHost& operator=(const VigiaDoHost&) = delete;
    // Can be called more than once: a thread already joined is not joined again, so the destructor
    // may follow an explicit stop.
    void para() {
        parar_ = true;
        if (t_.joinable())
            t_.join();
    }
    // How many states seen held neither of the whole archives under any of the three names.
    int semArquivoInteiro(const QByteArray& anterior, const QByteArray& novo) {
        // The thread is stopped first, since the list belongs to it while it runs.
        para();
        int n = 0;
        for (const Estado& e : estados_) {
            bool inteiro = false;
            // One whole archive under any of the three names is enough. A half-written .tmp beside
            // the earlier archive under the final name is a good state; a half-written final name
            // needs a whole .tmp or a whole aside copy.
            for (const QByteArray& b : e)
                inteiro = inteiro || b == anterior || b == novo;
            n += inteiro ? 0 : 1;
        }
        return n;
    }
    [[nodiscard]] size_t estados() const { return estados_.size(); }

private:
    using Estado = std::array<QByteArray, 3>;
    QString final_;
    std::atomic<bool> parar_{false};
    std::vector<Estado> estados_;
    std::thread t_;
};

// A server that refuses renames forces other ways to put the archive in place. Each entry of
// `falhas` names a command to refuse, some with a reply code before it or a part of the file name
// after it. In every case that starts with an earlier archive, a whole one must be on the host at
// every moment watched.
TEST_F(Backup, HostQueRecusaRenomearRecebeOArquivoDoDiaSemNuncaFicarSemUmInteiro) {
    const QString nome = QStringLiteral("BACKUP_CaixaNorte_16122025_LojaTesteLtda.zip");
    const QByteArray bom("the good archive of an earlier backup");
    const struct {
        const char* caso;
        bool soNomeLivre;
        QStringList falhas;
        bool haAnterior;
        ResultadoBackup::Estado estado;
    } casos[] = {
        // No rename at all: the archive is stored again under the final name.
        {"no renames, earlier archive", false, {QStringLiteral("RNFR")}, true, ResultadoBackup::Estado::Enviado},
        {"no RNTO, earlier archive", false, {QStringLiteral("RNTO")}, true, ResultadoBackup::Estado::Enviado},
        {"no renames, first of the day", false, {QStringLiteral("RNFR")}, false, ResultadoBackup::Estado::Enviado},
        {"no renames, a host that says 502",
         false,
         {QStringLiteral("502 RNFR")},
         true,
         ResultadoBackup::Estado::Enviado},
        // The earlier archive moved aside and back, the new one refused its place: stored again.
        {"aside, then refused", true, {QStringLiteral("RNFR .tmp")}, true, ResultadoBackup::Estado::Enviado},
        // The second store fails: the earlier archive and the whole temporary copy stay.
        {"no renames, second store refused",
         false,
         {QStringLiteral("RNFR"), QStringLiteral("STOR .zip")},
         true,
         ResultadoBackup::Estado::FalhaNoEnvio},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        nuvem().limpa();
        FtpTeste::Opcoes o;
        o.renomeiaSoParaNomeLivre = c.soNomeLivre;
        servidor(o);
        ftp->falhas(c.falhas);
        criaLoja();
        cadastra();
        // The server's file on the local disk, so that the test and the watcher see it without
        // FTP.
        const QString final = ftp->local(QLatin1Char('/') + kCaminho + QLatin1Char('/') + nome);
        if (c.haAnterior)
            grava(final, bom);
        // Started after the earlier archive is in place and before the upload, so no state is
        // judged before there was something to lose.
        VigiaDoHost vigia(final);
        const ResultadoBackup r = roda(ftp->ini());
        const QByteArray novo = conteudo(r.arquivo);
        // An empty `novo` would match an empty name and hide a gap from the watcher's count.
        ASSERT_FALSE(novo.isEmpty());
        // Every refusal answered in the same session.
        EXPECT_EQ(logins(), 1) << ftp->comandos().join(QLatin1Char(' ')).toStdString();
        // For the first archive of the day there is necessarily a time with no whole archive on
        // the host, so the count is checked only when an earlier one existed.
        if (c.haAnterior) {
            EXPECT_EQ(vigia.semArquivoInteiro(bom, novo), 0) << vigia.estados() << " states seen";
        }
        EXPECT_EQ(r.estado, c.estado) << r.detalhe.toStdString();
        if (c.estado == ResultadoBackup::Estado::Enviado) {
            EXPECT_EQ(remotos(), QStringList{nome});
            EXPECT_EQ(conteudo(final), novo);
        } else {
            // After a refused second store both names stay: the earlier archive under the final
            // one, and the new one, whole, under .tmp. The message tells where it lies, so it can
            // be renamed by hand.
            EXPECT_EQ(remotos(), (QStringList{nome, nome + QStringLiteral(".tmp")}));
            EXPECT_EQ(conteudo(final), bom);
            EXPECT_EQ(conteudo(final + QStringLiteral(".tmp")), novo);
            EXPECT_TRUE(r.detalhe.contains(
                QStringLiteral("o arquivo está inteiro no servidor como /%1/%2.tmp").arg(kCaminho, nome)))
                << r.detalhe.toStdString();
        }
    }
}

// The size on the host is asked for with SIZE, then taken from MLST, then from LIST. With all
// three refused the transfer's own count stands in and a warning is logged. A torn upload must be
// noticed through either kind of listing.
TEST_F(Backup, HostQueNaoRespondeSizeDaOTamanhoPelaListagem) {
    using E = ResultadoBackup::Estado;
    // Part of the logged warning. It has to appear in the one case where the count stood in, and
    // in no other.
    const QString contagem = QStringLiteral("a contagem da própria transferência");
    const struct {
        const char* caso;
        QStringList falhas;
        qint64 trunca; // the host keeps this many bytes of each upload and says nothing
        E estado;
        bool contagemPropria; // the transfer's count stood for the host's size, and was logged
        E seguinte;           // the next cycle, with nothing changed
    } casos[] = {
        {"MLST", {QStringLiteral("502 SIZE")}, -1, E::Enviado, false, E::SemAlteracoes},
        {"LIST", {QStringLiteral("502 SIZE"), QStringLiteral("502 MLST")}, -1, E::Enviado, false, E::SemAlteracoes},
        {"LIST, no MDTM",
         {QStringLiteral("500 SIZE"), QStringLiteral("502 MDTM"), QStringLiteral("500 MLST")},
         -1,
         E::Enviado,
         false,
         E::SemAlteracoes},
        // Nothing tells whether the host holds it: every cycle sends it again.
        {"neither",
         {QStringLiteral("502 SIZE"), QStringLiteral("502 MDTM"), QStringLiteral("502 MLST"),
          QStringLiteral("502 LIST")},
         -1,
         E::Enviado,
         true,
         E::Enviado},
        {"MLST, torn upload", {QStringLiteral("502 SIZE")}, 1000, E::FalhaNoEnvio, false, E::FalhaNoEnvio},
        {"LIST, torn upload",
         {QStringLiteral("502 SIZE"), QStringLiteral("502 MLST")},
         1000,
         E::FalhaNoEnvio,
         false,
         E::FalhaNoEnvio},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        nuvem().limpa();
        FtpTeste::Opcoes o;
        o.truncaEnviosEm = c.trunca;
        servidor(o);
        // Set before the upload, so the refusals hold from its first question on.
        ftp->falhas(c.falhas);
        criaLoja();
        cadastra();
        // Created before the run so that it collects the warnings logged during it.
        rp::teste::Avisos avisos;
        const ResultadoBackup r = roda(ftp->ini());
        EXPECT_EQ(r.estado, c.estado) << r.detalhe.toStdString();
        // Falling back from one command to the next must not cost another login.
        EXPECT_EQ(logins(), 1) << ftp->comandos().join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(avisos.contendo(contagem) > 0, c.contagemPropria);
        if (c.estado == E::Enviado) {
            EXPECT_EQ(remotos(), QStringList{QFileInfo(r.arquivo).fileName()});
            EXPECT_EQ(
                conteudo(ftp->local(QLatin1Char('/') + kCaminho + QLatin1Char('/') + QFileInfo(r.arquivo).fileName())),
                conteudo(r.arquivo));
        } else {
            EXPECT_TRUE(r.detalhe.contains(QStringLiteral("guarda 1000 bytes"))) << r.detalhe.toStdString();
            EXPECT_TRUE(remotos().isEmpty()) << remotos().join(QLatin1Char(' ')).toStdString();
        }
        // With no way to ask the host, "unchanged" cannot be confirmed, so that case sends again;
        // a torn upload is tried again and fails the same way.
        EXPECT_EQ(ciclo().estado, c.seguinte);
    }
}

// Each case breaks the connection in another way. The failure has to come back as a result that
// names the cause, never as an exception, and must not show the password.
TEST_F(Backup, FalhasDoEnvioSaoRelatadasENaoInterrompem) {
    rp::teste::PortaMuda muda;
    // An FTP section with a user but no host, to see that the missing key itself is named.
    const QString semHost = QStringLiteral("[FTP]\nUsername=tarvimtec\n");
    const struct {
        const char* caso;
        QString ini;
        // Run after the shared preparation, so that a case can undo part of it, such as the
        // password variable.
        std::function<void(Backup&)> antes;
        const char* detalhe;
    } casos[] = {
        {"host unreachable",
         QStringLiteral("[FTP]\nHost=127.0.0.1\nPort=%1\n").arg(rp::teste::portaFechada()),
         {},
         "connect"},
        {"host never greets",
         QStringLiteral("[FTP]\nHost=127.0.0.1\nPort=%1\nConnectTimeout=1\nStallTimeout=1\n").arg(muda.porta()),
         {},
         "imeout"},
        {"login refused", ftp->ini(), [](Backup&) { qputenv("REPOSICAO_FTP_PASSWORD", "wrong-password"); },
         "recusou o usuário tarvimtec ou a senha"},
        {"no host set", semHost, {}, "FTP/Host"},
        {"no password", ftp->ini(), [](Backup&) { qunsetenv("REPOSICAO_FTP_PASSWORD"); }, "senha do FTP"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        nuvem().limpa();
        // Set again for each case, since an earlier one may have replaced or removed it.
        qputenv("REPOSICAO_FTP_PASSWORD", ftp->opcoes().senha.toUtf8());
        QDir().mkpath(ftp->local(QStringLiteral("/BACKUP")));
        criaLoja();
        cadastra();
        if (c.antes)
            c.antes(*this);
        ResultadoBackup r;
        ASSERT_NO_THROW(r = roda(c.ini));
        EXPECT_EQ(r.estado, ResultadoBackup::Estado::FalhaNoEnvio);
        EXPECT_TRUE(r.falhou());
        // Only a fragment is compared, as part of the wording comes from elsewhere: "imeout" fits
        // both "Timeout" and "timeout".
        EXPECT_TRUE(r.detalhe.contains(QString::fromUtf8(c.detalhe))) << r.detalhe.toStdString();
        EXPECT_FALSE(r.detalhe.contains(ftp->opcoes().senha));
        // Only the final archive stays.
        EXPECT_EQ(arquivosDoTrabalho(), QStringList{QFileInfo(r.arquivo).fileName()});
        EXPECT_TRUE(remotos().isEmpty());
    }
}

// Runs the whole cycle and not only the backup: a failed upload must not stop the program. The
// next check is scheduled and announced, and the failure stays readable apart from that text.
TEST_F(Backup, CicloComHostInacessivelTerminaComFalhaVisivel) {
    // Not on the synchronisation list: the cycle goes straight to the backup.
    criaLoja(QStringLiteral("22.222.222/0001-22"));
    cadastra(QStringLiteral("22.222.222/0001-22"));
    configura(QStringLiteral("[FTP]\nHost=127.0.0.1\nPort=%1\n").arg(rp::teste::portaFechada()));
    Dados m(cfg);
    CicloDeAtualizacao ciclo(m, ui, cfg);
    // Replaced so that the result does not depend on whether the machine is online.
    ciclo.internet = [] { return true; };
    ciclo.executaCiclo();
    EXPECT_TRUE(ui.TextoAtual().startsWith(QStringLiteral("Próxima verificação às "))) << ui.TextoAtual().toStdString();
    EXPECT_TRUE(ciclo.falhaDoUltimoCiclo().contains(QStringLiteral("backup não enviado")))
        << ciclo.falhaDoUltimoCiclo().toStdString();
    EXPECT_FALSE(ciclo.EmAtualizacao);
    EXPECT_TRUE(ciclo.temporizadorDoCiclo.isActive());
    const QStringList restantes = arquivosDoTrabalho();
    ASSERT_EQ(restantes.size(), 1);
    // Only the beginning of the name is compared, because this cycle is not given the fixture's
    // fixed day.
    EXPECT_TRUE(restantes.first().startsWith(QStringLiteral("BACKUP_CaixaNorte_")));
}

// The table is copied while other connections use it. The copy must hold what was committed but
// still lies in the log, and must not catch a transaction halfway.
TEST_F(Backup, TabelaEmUsoCopiadaNumEstadoConsistente) {
    criaLoja();
    cadastra();
    const QString vendas = loja->pasta() + QStringLiteral("/Vendas.ADT");

    // Rows still in the write-ahead log, as the point-of-sale leaves them between checkpoints:
    // a copy of the table file alone would not have them.
    sqlite::Banco pdv(vendas, sqlite::LeituraEEscrita | sqlite::Cria, 10000);
    // Without automatic checkpoints the rows stay in the log. The connection must also stay open
    // during the backup, since closing the last one would move them into the table file.
    pdv.tenta("PRAGMA wal_autocheckpoint=0");
    pdv.tenta("BEGIN");
    for (int i = 1; i <= 400; ++i)
        pdv.tenta(QStringLiteral("INSERT INTO Vendas (NumeroVenda, TotalGeral, Vendedor) VALUES (%1, %1, 'Ana')")
                      .arg(i)
                      .toUtf8()
                      .constData());
    pdv.tenta("COMMIT");
    // Proves the setup: with an empty log the test would pass without covering its case.
    ASSERT_GT(QFileInfo(loja->pasta() + QStringLiteral("/Vendas.ADT-wal")).size(), 0);

    // And a writer that keeps adding sales in pairs while the backup runs.
    std::atomic<bool> parar{false};
    std::thread escritor([&] {
        sqlite::Banco db(vendas, sqlite::LeituraEEscrita | sqlite::Cria, 10000);
        // Each transaction adds two sales, n and n + 1, numbered from 1000 to keep clear of the
        // 400 above. An odd number of them in the copy would mean a transaction was cut in two.
        for (int n = 1000; !parar; n += 2)
            db.tenta(QStringLiteral("BEGIN; INSERT INTO Vendas (NumeroVenda, Vendedor) VALUES (%1, 'par');"
                                    "INSERT INTO Vendas (NumeroVenda, Vendedor) VALUES (%2, 'par'); COMMIT")
                         .arg(n)
                         .arg(n + 1)
                         .toUtf8()
                         .constData());
    });
    const ResultadoBackup r = roda(ftp->ini());
    // The writer is stopped and joined before any assertion that can leave the test, since
    // destroying a running std::thread ends the process.
    parar = true;
    escritor.join();
    pdv = sqlite::Banco();
    ASSERT_EQ(r.estado, ResultadoBackup::Estado::Enviado) << r.detalhe.toStdString();

    const Zip dados = leZip(leZip(conteudo(r.arquivo)).entradas[QStringLiteral("DADOS.zip")]);
    QTemporaryDir d;
    grava(d.filePath(QStringLiteral("Vendas.ADT")), dados.entradas.at(QStringLiteral("Vendas.ADT")));
    const QStringList copia = despejo(d.filePath(QStringLiteral("Vendas.ADT")));
    ASSERT_FALSE(copia.isEmpty());
    EXPECT_EQ(copia.first(), QStringLiteral("ok"));
    // The dump joins columns with "|", so the pattern finds the seller as a whole column. All 400
    // committed rows must be there, none lost with the log.
    EXPECT_EQ(copia.filter(QStringLiteral("|Ana|")).size(), 400);
    EXPECT_EQ(copia.filter(QStringLiteral("|par|")).size() % 2, 0);
}

// Three ways for the files themselves to go wrong, each of which must raise an exception with the
// culprit's name: a broken table, a missing working folder, and a working folder that is also the
// data folder. In the last case the shop's files are at stake.
TEST_F(Backup, ErroNosArquivosDeixaAPastaLimpaEONomeDoProblema) {
    criaLoja();
    cadastra();
    configura(ftp->ini());

    // A table file that claims to be a database and is not.
    const QString quebrada = loja->pasta() + QStringLiteral("/Quebrada.ADT");
    // The genuine header makes the file count as a database, and the noise after it makes reading
    // it fail.
    grava(quebrada, QByteArray("SQLite format 3\0", 16) + aleatorio(8192, 2));
    try {
        (void)roda();
        ADD_FAILURE() << "a table that cannot be read must fail the backup";
    } catch (const std::exception& e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).contains(QStringLiteral("Quebrada.ADT"))) << e.what();
    }
    EXPECT_TRUE(arquivosDoTrabalho().isEmpty()) << arquivosDoTrabalho().join(QLatin1Char(' ')).toStdString();
    QFile::remove(quebrada);
    // The same shop backs up once the broken file is gone, so the failure left nothing behind that
    // blocks later runs.
    EXPECT_EQ(roda().estado, ResultadoBackup::Estado::Enviado);

    // No working folder when an archive must be made: the backup never makes one, and says
    // which is missing.
    grava(loja->pasta() + QStringLiteral("/Novo.ADM"), "a change to archive");
    QDir(trabalho()).removeRecursively();
    try {
        (void)roda();
        ADD_FAILURE() << "a missing working folder must fail the backup";
    } catch (const std::exception& e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).contains(trabalho())) << e.what();
    }
    EXPECT_FALSE(QFileInfo::exists(trabalho()));

    // A working folder that is the data folder: nothing of the shop's is deleted.
    QDir().mkpath(trabalho());
    // The backup clears its working folder, so with both paths equal it would delete the shop's
    // own tables. It has to refuse before that; the listing taken before must be unchanged after.
    cfg.aliasPath = trabalho();
    for (const QString& f : QDir(loja->pasta()).entryList(QDir::Files))
        QFile::copy(loja->pasta() + QLatin1Char('/') + f, trabalho() + QLatin1Char('/') + f);
    const QStringList antes = arquivosDoTrabalho();
    // Builds a new data module, which is how the changed path takes effect.
    EXPECT_THROW(roda(), std::exception);
    EXPECT_EQ(arquivosDoTrabalho(), antes);
}

// The first column of a query on a table file held in an archive's DADOS.zip.
QString consultaArquivada(const QByteArray& final, const QString& tabela, const QString& sql) {
    // A missing DADOS.zip gives empty bytes, which read as an archive without entries, so the
    // lookup below reports the table as missing.
    const Zip dados = leZip(leZip(final).entradas[QStringLiteral("DADOS.zip")]);
    const auto it = dados.entradas.find(tabela);
    if (it == dados.entradas.end())
        return QStringLiteral("<no %1>").arg(tabela);
    QTemporaryDir d;
    grava(d.filePath(tabela), it->second);
    try {
        sqlite::Banco db(d.filePath(tabela), sqlite::LeituraEEscrita | sqlite::Cria, 0);
        sqlite::Comando c(db, sql.toUtf8());
        if (c.proxima())
            return c.texto(0);
    } catch (const sqlite::ErroSqlite&) {
    }
    // Also returned when the query gives no row. The marks in angle brackets make a comparison
    // fail with a readable reason instead of an exception.
    return QStringLiteral("<error>");
}

// Rewrites a file with other bytes of the same size and puts its modification time back.
void reescreveMantendoTamanhoEData(const QString& arquivo, const QByteArray& dados) {
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(arquivo).constData(), &st), 0);
    // A different size would give the change away at once, and the case would prove nothing.
    ASSERT_EQ(qint64(st.st_size), dados.size());
    grava(arquivo, dados);
    // Access and modification times are put back, but the inode's change time cannot be set: the
    // system moves it, and that trace is what the backup may still see.
    const timespec tempos[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(arquivo).constData(), tempos, 0), 0);
}

// Fixture for the question whether anything changed since the last upload. A test prepares the
// shop, lets a first cycle send it, disturbs the shop, the host or the working folder, and looks
// at what the next cycle does. confereSemAlteracoes() closes most steps, proving that the state
// has settled again.
class BackupSemAlteracoes : public Backup {
protected:
    // A shop with receipts, a database, an index file and a memo file, registered and sent once.
    void preparaLoja() {
        // The upload is left to the test: its first ciclo() after this finds no record and sends
        // everything.
        criaLoja(kCnpj, QStringLiteral("/Loja"), QStringLiteral("Loja Teste Ltda"), QStringLiteral("SAT-1"));
        cadastra();
        for (int i = 1; i <= 50; ++i)
            loja->executa(
                QStringLiteral("CadProdutos"),
                QStringLiteral("INSERT INTO CadProdutos (CodGrupo, CodProduto, Descricao) VALUES (1, %1, 'P%1')")
                    .arg(i));
        grava(loja->pasta() + QStringLiteral("/XML/cfe1.xml"), "<CFe>1</CFe>");
        grava(loja->pasta() + QStringLiteral("/XML/cfe2.xml"), "<CFe>2</CFe>");
        grava(loja->pasta() + QStringLiteral("/Indices.ADI"), aleatorio(65536, 3));
        grava(loja->pasta() + QStringLiteral("/memo.adm"), "memo");
        configura(ftp->ini());
        // Where remoto() looks for the archive; a case that changes the folder in the register
        // must change this too.
        pasta = kCaminho;
    }
    // The archive's copy on the host as a path on the local disk, under the same file name as in
    // the working folder.
    [[nodiscard]] QString remoto(const ResultadoBackup& r) const {
        return ftp->local(QLatin1Char('/') + pasta + QLatin1Char('/') + QFileInfo(r.arquivo).fileName());
    }
    // The commands that change something on the host. Questions such as SIZE or MDTM are left out,
    // since an unchanged cycle must still ask.
    [[nodiscard]] QStringList escritas() const {
        QStringList out;
        for (const QString& c : ftp->comandos())
            for (const char* cmd : {"STOR", "RNFR", "RNTO", "DELE", "APPE", "MKD"})
                if (c.startsWith(QLatin1String(cmd)))
                    out << c;
        return out;
    }
    // A cycle that finds nothing new: it writes nothing here or on the host, and leaves the
    // archive the host holds in the working folder.
    void confereSemAlteracoes() {
        // The log and the texts are emptied first, so that the checks concern this one cycle.
        ftp->limpaComandos();
        ui = ProgressoGravado();
        const ResultadoBackup r = ciclo();
        EXPECT_EQ(r.estado, ResultadoBackup::Estado::SemAlteracoes) << r.detalhe.toStdString();
        EXPECT_FALSE(r.falhou());
        EXPECT_EQ(r.desfecho(), QStringLiteral("backup sem alterações"));
        EXPECT_TRUE(escritas().isEmpty()) << ftp->comandos().join(QLatin1Char(' ')).toStdString();
        // Only the archive is left, and it equals the host's byte for byte, so the working folder
        // always holds what was last sent.
        EXPECT_EQ(arquivosDoTrabalho(), QStringList{QFileInfo(r.arquivo).fileName()});
        EXPECT_FALSE(conteudo(r.arquivo).isEmpty());
        EXPECT_EQ(conteudo(r.arquivo), conteudo(remoto(r)));
        EXPECT_EQ(ui.TextoAtual(), QStringLiteral("Backup sem alterações desde o último envio."));
    }

public:
    // Reached by the cases' lambdas through a reference to this fixture.
    using Backup::configura;
    using Backup::ftp;
    using Backup::hoje;
    using Backup::loja;
    // The register's folder for this shop, without a leading slash.
    QString pasta;
    // A connection kept open across the steps of a case, so that its commits can stay in the
    // write-ahead log.
    sqlite::Banco pdv;
};

// One upload, then a series of disturbances on the host, in the working folder and on the line.
// Each must lead to a new upload or a reported failure, and afterwards to a quiet cycle again. The
// steps build on each other and cannot be reordered freely.
TEST_F(BackupSemAlteracoes, NadaEnviadoEnquantoOHostGuardaOArquivo) {
    preparaLoja();
    const ResultadoBackup r1 = ciclo();
    ASSERT_EQ(r1.estado, ResultadoBackup::Estado::Enviado) << r1.detalhe.toStdString();
    EXPECT_EQ(r1.desfecho(), QStringLiteral("backup enviado"));
    const QString noHost = remoto(r1);
    const QByteArray enviado = conteudo(noHost);
    // Compared after each quiet cycle: the same bytes with a new date would mean the file was
    // stored again.
    const QDateTime data = QFileInfo(noHost).lastModified();
    // Twice, since the first quiet cycle must not disturb the record the second one relies on.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        confereSemAlteracoes();
        EXPECT_EQ(conteudo(noHost), enviado);
        EXPECT_EQ(QFileInfo(noHost).lastModified(), data);
    }

    // Deleted on the host, or replaced there by another file: sent again.
    const std::function<void()> noHostMuda[] = {
        [&] { QFile::remove(noHost); }, [&] { grava(noHost, "not the archive"); },
        [&] {
            // The same size, another date: someone else's file.
            grava(noHost, enviado.left(enviado.size() - 1) + 'x');
            // Size alone would take this file for ours; the date set an hour back is what gives it
            // away.
            QFile f(noHost);
            f.open(QIODevice::ReadWrite);
            f.setFileTime(data.addSecs(-3600), QFileDevice::FileModificationTime);
        }};
    for (const auto& muda : noHostMuda) {
        muda();
        const ResultadoBackup r = ciclo();
        ASSERT_EQ(r.estado, ResultadoBackup::Estado::Enviado) << r.detalhe.toStdString();
        EXPECT_EQ(remotos(), QStringList{QFileInfo(r.arquivo).fileName()});
        EXPECT_EQ(conteudo(noHost), conteudo(r.arquivo));
        EXPECT_TRUE(unzipAceita(conteudo(noHost)));
        confereSemAlteracoes();
    }

    // The archive left in the working folder deleted or changed there: made and sent again.
    const std::function<void(const QString&)> localMuda[] = {
        [](const QString& a) { QFile::remove(a); }, [](const QString& a) { grava(a, "not the archive"); },
        [](const QString& a) {
            // Another last byte, the same size and the same modification time: neither size nor
            // date shows this change, yet the archive must not pass as the one sent.
            const QByteArray b = conteudo(a);
            reescreveMantendoTamanhoEData(a, b.left(b.size() - 1) + 'x');
        }};
    for (const auto& muda : localMuda) {
        muda(r1.arquivo);
        ftp->limpaComandos();
        const ResultadoBackup r = ciclo();
        ASSERT_EQ(r.estado, ResultadoBackup::Estado::Enviado) << r.detalhe.toStdString();
        EXPECT_EQ(arquivosDoTrabalho(), QStringList{QFileInfo(r.arquivo).fileName()});
        EXPECT_EQ(conteudo(noHost), conteudo(r.arquivo));
        EXPECT_TRUE(unzipAceita(conteudo(r.arquivo)));
        confereSemAlteracoes();
    }

    // A failed upload is tried again by the next cycle, though nothing changed since.
    loja->executa(QStringLiteral("CadProdutos"),
                  QStringLiteral("INSERT INTO CadProdutos (CodGrupo, CodProduto, Descricao) VALUES (9, 99, 'Depois')"));
    // The change is real and the upload fails, so the record must still describe the earlier
    // upload. Otherwise the next cycle would find nothing new and the product would never reach
    // the host.
    ftp->falhas({QStringLiteral("STOR")});
    const ResultadoBackup falhou = ciclo();
    EXPECT_EQ(falhou.estado, ResultadoBackup::Estado::FalhaNoEnvio);
    ftp->falhas({});
    const ResultadoBackup r2 = ciclo();
    ASSERT_EQ(r2.estado, ResultadoBackup::Estado::Enviado) << r2.detalhe.toStdString();
    EXPECT_EQ(consultaArquivada(conteudo(noHost), QStringLiteral("CadProdutos.ADT"),
                                QStringLiteral("SELECT Descricao FROM CadProdutos WHERE CodProduto = 99")),
              QStringLiteral("Depois"));
    confereSemAlteracoes();

    // A host that cannot be asked: a failure, and the next cycle asks again.
    ftp->falhas({QStringLiteral("CWD")});
    const ResultadoBackup semResposta = ciclo();
    EXPECT_EQ(semResposta.estado, ResultadoBackup::Estado::FalhaNoEnvio);
    // Nothing changed here: the archive stays in the working folder all the same.
    EXPECT_EQ(arquivosDoTrabalho(), QStringList{QFileInfo(semResposta.arquivo).fileName()});
    ftp->falhas({});
    // The record outlived the failure: once the host answers, nothing needs to be sent.
    confereSemAlteracoes();

    // A host that gives no dates: the size alone tells.
    ftp->falhas({QStringLiteral("MDTM")});
    // A change is needed here, so that an upload takes place while the host gives no dates and the
    // record is made without one.
    grava(loja->pasta() + QStringLiteral("/XML/cfe9.xml"), "<CFe>9</CFe>");
    ASSERT_EQ(ciclo().estado, ResultadoBackup::Estado::Enviado);
    confereSemAlteracoes();
    // Even without dates a missing file must be noticed.
    QFile::remove(noHost);
    EXPECT_EQ(ciclo().estado, ResultadoBackup::Estado::Enviado);
    EXPECT_TRUE(QFileInfo::exists(noHost));
}

// An upgrade from release 1.0.0.0: its record names no archive left in the working folder, and
// that release left none there. Nothing changed, the host holds the archive: nothing is sent.
TEST_F(BackupSemAlteracoes, RegistroDaVersaoAnteriorNaoReenviaOQueNaoMudou) {
    preparaLoja();
    const ResultadoBackup r1 = ciclo();
    ASSERT_EQ(r1.estado, ResultadoBackup::Estado::Enviado) << r1.detalhe.toStdString();
    // The path of the record follows from the settings file, so the test can edit it like a text
    // file.
    const QString registro = RegistroDeEnvio::para(cfg.arquivo).arquivo();
    QByteArray antigo;
    // Splitting on line ends gives an empty last piece after the final one, so the loop adds one
    // line end too many, which chopped(1) takes off below. "a", "b" and a final line end come out
    // unchanged.
    for (const QByteArray& l : conteudo(registro).split('\n'))
        if (!l.startsWith("local "))
            antigo += l + '\n';
    // If no line was dropped the old form was not reproduced, and the test would prove nothing.
    ASSERT_NE(antigo, conteudo(registro)) << "this release records the archive it leaves";
    grava(registro, antigo.chopped(1));
    // With the archive gone as well, the record's silence about it has to be accepted. A record
    // that names an archive, by contrast, makes a missing one a reason to send again.
    QFile::remove(r1.arquivo);
    ftp->limpaComandos();
    const ResultadoBackup r = ciclo();
    EXPECT_EQ(r.estado, ResultadoBackup::Estado::SemAlteracoes) << r.detalhe.toStdString();
    EXPECT_TRUE(escritas().isEmpty()) << ftp->comandos().join(QLatin1Char(' ')).toStdString();
    // A change afterwards is sent, and recorded as this release records it.
    loja->executa(QStringLiteral("CadProdutos"),
                  QStringLiteral("INSERT INTO CadProdutos (CodGrupo, CodProduto, Descricao) VALUES (9, 99, 'Depois')"));
    ASSERT_EQ(ciclo().estado, ResultadoBackup::Estado::Enviado);
    confereSemAlteracoes();
}

// The first cycle sends and ends in "concluído" alone; the second finds nothing new and says so in
// the same line. Neither counts as a failure.
TEST_F(BackupSemAlteracoes, CicloMostraQueOBackupNaoMudou) {
    // Not on the synchronisation list: the cycle is the backup alone.
    criaLoja(QStringLiteral("22.222.222/0001-22"));
    cadastra(QStringLiteral("22.222.222/0001-22"));
    configura(ftp->ini());
    Dados m(cfg);
    CicloDeAtualizacao c(m, ui, cfg);
    // Keeps the result independent of the machine's own connection.
    c.internet = [] { return true; };
    c.executaCiclo();
    EXPECT_TRUE(c.resultadoDoUltimoCiclo().endsWith(QStringLiteral(": concluído")))
        << c.resultadoDoUltimoCiclo().toStdString();
    c.executaCiclo();
    EXPECT_TRUE(c.falhaDoUltimoCiclo().isEmpty()) << c.falhaDoUltimoCiclo().toStdString();
    EXPECT_TRUE(c.resultadoDoUltimoCiclo().endsWith(QStringLiteral(": concluído, backup sem alterações")))
        << c.resultadoDoUltimoCiclo().toStdString();
}

// Each case makes one kind of change and must see it in the archive that reaches the host. Some
// changes hide from size and date, some lie outside the file's own bytes, such as the log, the
// legal name, the register's folder or the day.
TEST_F(BackupSemAlteracoes, CadaMudancaFazOProximoCicloEnviarUmArquivoQueATraz) {
    // Counts the sales that the two cases about Vendas add; no other row has this seller, so one
    // means the new sale was archived.
    const QString vendasArquivadas = QStringLiteral("SELECT count(*) FROM Vendas WHERE Vendedor = 'nova'");
    const struct {
        const char* caso;
        std::function<void(BackupSemAlteracoes&)> antes;       // before the first upload
        std::function<void(BackupSemAlteracoes&)> duranteBase; // while the first archive is made
        std::function<void(BackupSemAlteracoes&)> muda;
        // Given the cycle's result and the bytes read back from the host, so the check judges what
        // was stored and not what was made locally.
        std::function<void(BackupSemAlteracoes&, const ResultadoBackup&, const QByteArray&)> confere;
    } casos[] = {
        {"a commit still only in the write-ahead log",
         [](BackupSemAlteracoes& t) {
             // Opened before the first upload and kept, so the later commit stays in the log and
             // the table file itself does not change.
             t.pdv = sqlite::Banco(t.loja->pasta() + QStringLiteral("/Vendas.ADT"),
                                   sqlite::LeituraEEscrita | sqlite::Cria, 0);
             t.pdv.tenta("PRAGMA wal_autocheckpoint=0; SELECT count(*) FROM Vendas");
         },
         {},
         [](BackupSemAlteracoes& t) {
             // A failed ASSERT leaves the lambda only; the case then fails at the next cycle's
             // expectations.
             ASSERT_TRUE(t.pdv.tenta("INSERT INTO Vendas (NumeroVenda, Vendedor) VALUES (501, 'nova')"));
             ASSERT_GT(QFileInfo(t.loja->pasta() + QStringLiteral("/Vendas.ADT-wal")).size(), 0);
         },
         [&](BackupSemAlteracoes&, const ResultadoBackup&, const QByteArray& f) {
             EXPECT_EQ(consultaArquivada(f, QStringLiteral("Vendas.ADT"), vendasArquivadas), QStringLiteral("1"));
         }},
        {"a sale committed after the tables were archived",
         {},
         [](BackupSemAlteracoes& t) {
             // This sale comes too late for the archive being made. The record must describe the
             // tables as they were archived, not as they are when the upload ends, or the next
             // cycle would miss it.
             t.loja->executa(QStringLiteral("Vendas"),
                             QStringLiteral("INSERT INTO Vendas (NumeroVenda, Vendedor) VALUES (777, 'nova')"));
         },
         {},
         [&](BackupSemAlteracoes&, const ResultadoBackup&, const QByteArray& f) {
             EXPECT_EQ(consultaArquivada(f, QStringLiteral("Vendas.ADT"), vendasArquivadas), QStringLiteral("1"));
         }},
        {"a receipt rewritten with its size and time",
         {},
         {},
         [](BackupSemAlteracoes& t) {
             // Both texts are 12 bytes long, so the size stays as it was along with the date.
             reescreveMantendoTamanhoEData(t.loja->pasta() + QStringLiteral("/XML/cfe1.xml"), "<CFe>9</CFe>");
         },
         [](BackupSemAlteracoes&, const ResultadoBackup&, const QByteArray& f) {
             EXPECT_EQ(leZip(leZip(f).entradas[QStringLiteral("XML.zip")]).entradas[QStringLiteral("cfe1.xml")],
                       QByteArray("<CFe>9</CFe>"));
         }},
        {"a new receipt",
         {},
         {},
         [](BackupSemAlteracoes& t) { grava(t.loja->pasta() + QStringLiteral("/XML/cfe3.xml"), "<CFe>3</CFe>"); },
         [](BackupSemAlteracoes&, const ResultadoBackup&, const QByteArray& f) {
             EXPECT_EQ(
                 leZip(leZip(f).entradas[QStringLiteral("XML.zip")]).nomes(),
                 (QStringList{QStringLiteral("cfe1.xml"), QStringLiteral("cfe2.xml"), QStringLiteral("cfe3.xml")}));
         }},
        {"a receipt removed",
         {},
         {},
         [](BackupSemAlteracoes& t) { QFile::remove(t.loja->pasta() + QStringLiteral("/XML/cfe2.xml")); },
         [](BackupSemAlteracoes&, const ResultadoBackup&, const QByteArray& f) {
             EXPECT_EQ(leZip(leZip(f).entradas[QStringLiteral("XML.zip")]).nomes(),
                       QStringList{QStringLiteral("cfe1.xml")});
         }},
        {"an index file rewritten with its size and time",
         {},
         {},
         [](BackupSemAlteracoes& t) {
             // Another seed gives other noise of the same length.
             reescreveMantendoTamanhoEData(t.loja->pasta() + QStringLiteral("/Indices.ADI"), aleatorio(65536, 4));
         },
         [](BackupSemAlteracoes&, const ResultadoBackup&, const QByteArray& f) {
             EXPECT_EQ(leZip(leZip(f).entradas[QStringLiteral("DADOS.zip")]).entradas[QStringLiteral("Indices.ADI")],
                       aleatorio(65536, 4));
         }},
        {"a new table file",
         {},
         {},
         [](BackupSemAlteracoes& t) { grava(t.loja->pasta() + QStringLiteral("/Novo.ADM"), "novo"); },
         [](BackupSemAlteracoes&, const ResultadoBackup&, const QByteArray& f) {
             EXPECT_EQ(leZip(leZip(f).entradas[QStringLiteral("DADOS.zip")]).entradas[QStringLiteral("Novo.ADM")],
                       QByteArray("novo"));
         }},
        {"a table file removed",
         {},
         {},
         [](BackupSemAlteracoes& t) { QFile::remove(t.loja->pasta() + QStringLiteral("/memo.adm")); },
         [](BackupSemAlteracoes&, const ResultadoBackup&, const QByteArray& f) {
             EXPECT_FALSE(
                 leZip(leZip(f).entradas[QStringLiteral("DADOS.zip")]).nomes().contains(QStringLiteral("memo.adm")));
         }},
        {"a new legal name",
         {},
         {},
         [](BackupSemAlteracoes& t) {
             t.loja->executa(QStringLiteral("CadLojas"),
                             QStringLiteral("UPDATE CadLojas SET RazaoSocial = 'Nova Razao'"));
             t.configura(t.ftp->ini()); // the store's record is read when the program starts
         },
         [](BackupSemAlteracoes&, const ResultadoBackup& r, const QByteArray& f) {
             EXPECT_EQ(QFileInfo(r.arquivo).fileName(), QStringLiteral("BACKUP_CaixaNorte_16122025_NovaRazao.zip"));
             EXPECT_TRUE(leZip(f).legivel);
         }},
        {"a new backup folder in the register",
         {},
         {},
         [](BackupSemAlteracoes& t) {
             // Set before the cycle runs, so that remoto() looks in the new folder afterwards.
             t.pasta = QStringLiteral("BACKUP/outra");
             QDir().mkpath(t.ftp->local(QStringLiteral("/BACKUP/outra")));
             nuvem().executa(
                 QStringLiteral("UPDATE crm_cadclientesapp SET caminhobkp = 'BACKUP/outra' WHERE codcliente = 9"));
         },
         [](BackupSemAlteracoes&, const ResultadoBackup&, const QByteArray& f) { EXPECT_TRUE(leZip(f).legivel); }},
        {"a new day",
         {},
         {},
         [](BackupSemAlteracoes& t) { t.hoje = kHoje.addDays(1); },
         [](BackupSemAlteracoes&, const ResultadoBackup& r, const QByteArray& f) {
             // Nothing in the shop changed; the day is part of the name, so a new day alone calls
             // for a new archive.
             EXPECT_EQ(QFileInfo(r.arquivo).fileName(), QStringLiteral("BACKUP_CaixaNorte_17122025_LojaTesteLtda.zip"));
             EXPECT_TRUE(leZip(f).legivel);
         }},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        nuvem().limpa();
        // The last case moves the day, and any case added after it must start from the fixed one
        // again.
        hoje = kHoje;
        preparaLoja();
        if (c.antes)
            c.antes(*this);
        bool feito = false;
        // The hook runs when the text after the tables is shown, which is the moment when they are
        // packed but the cycle is not over. `feito` makes it act once.
        if (c.duranteBase)
            ui.aoMostrar = [&](const QString& t) {
                if (!feito && t == QStringLiteral("Limpando pasta temporária...")) {
                    feito = true;
                    c.duranteBase(*this);
                }
            };
        const ResultadoBackup base = ciclo();
        // The hook refers to this turn's variables, so it must be gone before they are.
        ui.aoMostrar = {};
        ASSERT_EQ(base.estado, ResultadoBackup::Estado::Enviado) << base.detalhe.toStdString();
        // With a sale slipped in during the first upload the next cycle has something to send, so
        // a quiet one is not to be expected.
        if (!c.duranteBase)
            confereSemAlteracoes();
        if (c.muda)
            c.muda(*this);
        const ResultadoBackup r = ciclo();
        ASSERT_EQ(r.estado, ResultadoBackup::Estado::Enviado) << r.detalhe.toStdString();
        const QByteArray noHost = conteudo(remoto(r));
        EXPECT_EQ(noHost, conteudo(r.arquivo));
        c.confere(*this, r, noHost);
        confereSemAlteracoes();
        // The open connection is closed before the next turn replaces the shop's folder beneath
        // it.
        pdv = sqlite::Banco();
    }
}

// How a change is seen: the inode change time, which a write moves even when it puts the size
// and the modification time back; and, for a file read moments after a write, its content.
TEST(Impressao, MudancaQueGuardaTamanhoEDataEVista) {
    // Works on the record of a folder without any backup around it. Recorded fields are edited by
    // hand to create situations that timing alone would give only by luck.
    QTemporaryDir d;
    const QString arquivo = d.filePath(QStringLiteral("Tabela.ADI"));
    grava(arquivo, "conteudo-1");
    ProgressoGravado ui;
    Impressao antiga = LeImpressao(QStringLiteral("k"), d.path(), QString(), ui);
    ASSERT_EQ(antiga.arquivos.size(), 1);
    // Just written: read moments later, so its content is summed.
    EXPECT_FALSE(antiga.arquivos[0].conteudo.isEmpty());
    EXPECT_TRUE(MesmoConteudo(antiga, LeImpressao(QStringLiteral("k"), d.path(), QString(), ui, &antiga)));
    // The first argument is part of what is compared: the same files under another key count as
    // changed.
    EXPECT_FALSE(MesmoConteudo(antiga, LeImpressao(QStringLiteral("outra"), d.path(), QString(), ui, &antiga)));

    // As if read long ago: times alone decide.
    Impressao semSoma = antiga;
    // An empty sum is how a file looks whose times were already old when it was read.
    semSoma.arquivos[0].conteudo.clear();
    EXPECT_TRUE(MesmoConteudo(semSoma, LeImpressao(QStringLiteral("k"), d.path(), QString(), ui, &semSoma)));

    // A write in the same clock tick as the reading: times as recorded, content not.
    Impressao mesmoTique = antiga;
    reescreveMantendoTamanhoEData(arquivo, "conteudo-2");
    Impressao agora = LeImpressao(QStringLiteral("k"), d.path(), QString(), ui, &mesmoTique);
    // The change times are made equal, as if write and reading had shared one clock tick. Size and
    // times now agree, so the sum of the content is the only thing left that differs.
    mesmoTique.arquivos[0].ctimeNs = agora.arquivos[0].ctimeNs;
    EXPECT_FALSE(MesmoConteudo(mesmoTique, agora));
    // Read long ago, then rewritten with its size and modification time: the change time moved.
    EXPECT_EQ(agora.arquivos[0].mtimeNs, semSoma.arquivos[0].mtimeNs);
    EXPECT_FALSE(MesmoConteudo(semSoma, LeImpressao(QStringLiteral("k"), d.path(), QString(), ui, &semSoma)));
}

// Runs the program; returns its exit status, with its standard output and error.
int reposicao(const QStringList& args, QString* saida = nullptr, QString* erros = nullptr) {
    // Runs the built program as a separate process, which inherits the environment the test has
    // set. The value -1 stands for a run that did not end normally within two minutes and differs
    // from any exit status.
    QProcess p;
    p.start(QStringLiteral(REPOSICAO_EXE), args);
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit)
        return -1;
    if (saida)
        *saida = QString::fromUtf8(p.readAllStandardOutput());
    if (erros)
        *erros = QString::fromUtf8(p.readAllStandardError());
    return p.exitCode();
}

// A table file whose index no longer matches its rows: it opens, and fails the integrity check.
void danificaIndice(const QString& arquivo, const QString& tabela, const QString& indice, const QString& coluna) {
    // The index's definition is rewritten to name another column while its stored entries keep the
    // old keys. The file still opens and its rows can be read, but index and table no longer
    // agree.
    sqlite::Banco db(arquivo, sqlite::LeituraEEscrita | sqlite::Cria, 0);
    const QString sql =
        QStringLiteral("PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = 'CREATE INDEX %1 ON "
                       "%2 (%3)' WHERE name = '%1'; PRAGMA writable_schema = OFF;")
            .arg(indice, tabela, coluna);
    EXPECT_TRUE(db.tenta(sql.toUtf8().constData()));
}

struct EntradaZip {
    QString nome;
    QByteArray dados;
    // Marks an entry to be stored as a symbolic link; its bytes are then the link's target.
    bool link = false;
};

// An archive written by libzip from the given entries; a link entry carries Unix link attributes.
QByteArray fazZip(const std::vector<EntradaZip>& entradas) {
    QTemporaryDir d;
    const QString arquivo = d.filePath(QStringLiteral("z.zip"));
    int erro = 0;
    zip_t* z = zip_open(QFile::encodeName(arquivo).constData(), ZIP_CREATE | ZIP_TRUNCATE, &erro);
    // libzip reads the buffers only when the archive is closed, so a copy of each is kept until
    // then. Growing the vector moves the QByteArray objects but not the bytes they point to.
    std::vector<QByteArray> guarda;
    for (const EntradaZip& e : entradas) {
        guarda.push_back(e.dados);
        zip_source_t* s = zip_source_buffer(z, guarda.back().constData(), zip_uint64_t(guarda.back().size()), 0);
        const zip_int64_t i = zip_file_add(z, e.nome.toUtf8().constData(), s, ZIP_FL_ENC_UTF_8);
        // Unix file modes sit in the upper 16 bits of the external attributes, hence the shift.
        if (e.link)
            zip_file_set_external_attributes(z, zip_uint64_t(i), 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777U) << 16);
    }
    zip_close(z);
    return conteudo(arquivo);
}

// Sizes the host writes that are no size: words after the number of a SIZE reply (libcurl
// reads them as 0 bytes), digits too many for a number. Each is "not told", never 0 bytes.
TEST(RespostasDoHost, TamanhoQueNaoEUmNumeroNaoVale) {
    // Of two replies with code 213 the later one is the size; the earlier has the shape of a date
    // as MDTM gives it.
    EXPECT_EQ(tamanhoNoSize({"220 ok", "213 20261216104000", "213 1234", "350 ok"}), 1234);
    EXPECT_EQ(tamanhoNoSize({"213 1234 bytes"}), -1);
    EXPECT_EQ(tamanhoNoSize({"502 no"}), -1);
    // Twenty nines exceed a signed 64-bit number, whose largest value has 19 digits.
    EXPECT_EQ(tamanhoNoSize({"213 99999999999999999999"}), -1);
    const QString nome = QStringLiteral("BACKUP_CaixaNorte_16122026_Loja.zip");
    // The three listing lines cover the Unix layout with and without a usable size, and the layout
    // with date and time in front.
    EXPECT_EQ(tamanhoNaListagem("-rw-r--r-- 1 ftp ftp 1234 Dec 16 12:00 " + nome.toUtf8() + "\r\n", nome), 1234);
    EXPECT_EQ(tamanhoNaListagem("-rw-r--r-- 1 ftp ftp 99999999999999999999 Dec 16 12:00 " + nome.toUtf8(), nome), -1);
    EXPECT_EQ(tamanhoNaListagem("12-16-25  12:00PM  99999999999999999999 " + nome.toUtf8(), nome), -1);
    EXPECT_EQ(tamanhoNoMlst({"250-Listing /a", " type=file;size=99999999999999999999; /a", "250 End"}), -1);
    // The names of the facts are accepted in any letter case: "Size=77" reads as "size=77" would.
    EXPECT_EQ(tamanhoNoMlst({" Type=file;Size=77; /a"}), 77);
}

// The same fixture under another name, so that these tests form a suite of their own.
class Restauracao : public Backup {};

// A round trip through the program's own --restore. The sound archive must come back complete with
// exit status 0; a folder that holds something is refused with 1, a missing folder argument gives
// 2, and a damaged table gives 1 while the others are still restored.
TEST_F(Restauracao, DevolveCadaTabelaComSuasLinhasEApontaATabelaDanificada) {
    criaLoja(kCnpj, QStringLiteral("/Loja"), QStringLiteral("Loja Teste Ltda"), QStringLiteral("SAT-1"));
    cadastra();
    for (int i = 1; i <= 300; ++i)
        loja->executa(
            QStringLiteral("CadProdutos"),
            QStringLiteral("INSERT INTO CadProdutos (CodGrupo, CodProduto, Descricao) VALUES (1, %1, 'P%1')").arg(i));
    for (int i = 1; i <= 40; ++i)
        loja->executa(
            QStringLiteral("Vendas"),
            QStringLiteral("INSERT INTO Vendas (NumeroVenda, Vendedor, Transmitido) VALUES (%1, 'Ana', 'S')").arg(i));
    grava(loja->pasta() + QStringLiteral("/XML/cfe1.xml"), "<CFe>1</CFe>");
    grava(loja->pasta() + QStringLiteral("/XML/cfe2.xml"), "<CFe>2</CFe>");
    const ResultadoBackup r = roda(ftp->ini());
    ASSERT_EQ(r.estado, ResultadoBackup::Estado::Enviado) << r.detalhe.toStdString();

    QTemporaryDir d;
    const QString pasta = d.filePath(QStringLiteral("restaurada"));
    QString saida, erros;
    ASSERT_EQ(reposicao({QStringLiteral("--restore"), r.arquivo, pasta}, &saida, &erros), 0)
        << saida.toStdString() << erros.toStdString();
    EXPECT_TRUE(saida.contains(QStringLiteral("CadProdutos.ADT: tabela CadProdutos, 300 linhas")))
        << saida.toStdString();
    EXPECT_TRUE(saida.contains(QStringLiteral("Vendas.ADT: tabela Vendas, 40 linhas"))) << saida.toStdString();
    EXPECT_TRUE(saida.contains(QStringLiteral("XML: 2 arquivos"))) << saida.toStdString();
    EXPECT_FALSE(saida.contains(QStringLiteral("DANIFICADO"))) << saida.toStdString();
    // Every table file back with every row, the receipts as they were, and nothing else.
    QStringList tabelas = QDir(loja->pasta()).entryList({QStringLiteral("*.ADT")}, QDir::Files);
    for (const QString& t : tabelas) {
        SCOPED_TRACE(t.toStdString());
        // Compared by dump, since the shop's table may have its rows partly in the log while the
        // restored one is a plain file.
        EXPECT_EQ(despejo(pasta + QLatin1Char('/') + t), despejo(loja->pasta() + QLatin1Char('/') + t));
    }
    tabelas << QStringLiteral("XML");
    tabelas.sort();
    // The listing must be the tables and the XML folder exactly, so temporary files or inner
    // archives left behind would show.
    EXPECT_EQ(QDir(pasta).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name), tabelas);
    EXPECT_EQ(conteudo(pasta + QStringLiteral("/XML/cfe2.xml")), QByteArray("<CFe>2</CFe>"));

    // The same folder again: refused, untouched.
    const QStringList antes = QDir(pasta).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    EXPECT_EQ(reposicao({QStringLiteral("--restore"), r.arquivo, pasta}, &saida, &erros), 1);
    EXPECT_TRUE(erros.contains(QStringLiteral("não está vazia"))) << erros.toStdString();
    EXPECT_EQ(QDir(pasta).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), antes);
    EXPECT_EQ(reposicao({QStringLiteral("--restore"), r.arquivo}, &saida, &erros), 2);

    // A table file damaged in the shop travels in the archive as it is, and is named.
    danificaIndice(loja->pasta() + QStringLiteral("/Vendas.ADT"), QStringLiteral("Vendas"),
                   QStringLiteral("Vendas_Transmitido"), QStringLiteral("Vendedor"));
    // The backup itself does not fail over the damaged index: the shop's data still travels, and
    // restoring it is when the damage is named.
    const ResultadoBackup r2 = roda();
    ASSERT_EQ(r2.estado, ResultadoBackup::Estado::Enviado) << r2.detalhe.toStdString();
    const QString pasta2 = d.filePath(QStringLiteral("danificada"));
    EXPECT_EQ(reposicao({QStringLiteral("--restore"), r2.arquivo, pasta2}, &saida, &erros), 1);
    EXPECT_TRUE(saida.contains(QStringLiteral("Vendas.ADT: DANIFICADO"))) << saida.toStdString();
    EXPECT_TRUE(saida.contains(QStringLiteral("CadProdutos.ADT: tabela CadProdutos, 300 linhas")))
        << saida.toStdString();
}

// Content chosen to strain the joining of separately compressed pieces: a large database, repeated
// runs next to noise, one long run, and an empty file. The result must be a valid archive for
// three readers: libzip, unzip and the program's own restore.
TEST_F(Restauracao, MontagemEmParaleloDevolveCadaTabelaComoEraENaoCresce) {
    // Tables of several megabytes: many pieces, deflated on several threads and joined in order.
    criaLoja(kCnpj, QStringLiteral("/Loja"), QStringLiteral("Loja Teste Ltda"), QStringLiteral("SAT-1"));
    cadastra();
    loja->executa(QStringLiteral("Grande"), QStringLiteral("CREATE TABLE Grande (i INTEGER, x TEXT)"));
    loja->executa(QStringLiteral("Grande"),
                  QStringLiteral("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 60000) "
                                 "INSERT INTO Grande SELECT i, 'venda ' || i || ' ' || hex(randomblob(20)) FROM s"));
    // Runs that repeat across the pieces' edges, and noise.
    QByteArray indice;
    // 11 << 19 is 5767168 bytes. Every third block is 50000 bytes of noise and the others are
    // 70000 equal letters, so for i = 0, 1, 2 come noise, "b" and "c". These lengths do not line
    // up with round piece sizes.
    for (int i = 0; indice.size() < (11 << 19); ++i)
        indice += i % 3 ? QByteArray(70000, char('a' + i % 26)) : aleatorio(50000, quint32(i));
    grava(loja->pasta() + QStringLiteral("/Indices.ADI"), indice);
    grava(loja->pasta() + QStringLiteral("/Memória.ADM"), QByteArray(3 << 20, 'm'));
    // An entry without a single byte must still appear in the archive and come back empty.
    grava(loja->pasta() + QStringLiteral("/Vazia.ADM"), QByteArray());
    grava(loja->pasta() + QStringLiteral("/XML/cfe1.xml"), "<CFe>1</CFe>");
    const ResultadoBackup r = roda(ftp->ini());
    ASSERT_EQ(r.estado, ResultadoBackup::Estado::Enviado) << r.detalhe.toStdString();

    const QByteArray final = conteudo(r.arquivo);
    EXPECT_TRUE(unzipAceita(final));
    const Zip z = leZip(final);
    ASSERT_TRUE(z.legivel);
    EXPECT_TRUE(z.tudoDeflate);
    EXPECT_TRUE(unzipAceita(z.entradas.at(QStringLiteral("DADOS.zip"))));
    const Zip dados = leZip(z.entradas.at(QStringLiteral("DADOS.zip")));
    ASSERT_TRUE(dados.legivel);
    EXPECT_TRUE(dados.tudoDeflate);
    EXPECT_TRUE(dados.entradas.count(QStringLiteral("Memória.ADM")));
    for (const auto& [n, bytesArquivados] : dados.entradas)
        comparaTabela(n, bytesArquivados, loja->pasta() + QLatin1Char('/') + n);

    // No larger than libzip's own deflate, at the same level, of the same entries.
    QTemporaryDir d;
    // A reference archive with the same entries at level 6, to measure what cutting into pieces
    // costs.
    int erro = 0;
    zip_t* ref = zip_open(QFile::encodeName(d.filePath(QStringLiteral("ref.zip"))).constData(), ZIP_CREATE, &erro);
    ASSERT_TRUE(ref);
    // The buffers are read when the reference is closed, so they are kept until then.
    std::vector<QByteArray> guardados;
    for (const auto& [n, b] : dados.entradas) {
        guardados.push_back(b);
        zip_source_t* src = zip_source_buffer(ref, guardados.back().constData(), zip_uint64_t(b.size()), 0);
        const zip_int64_t i = zip_file_add(ref, n.toUtf8().constData(), src, ZIP_FL_ENC_UTF_8);
        zip_set_file_compression(ref, zip_uint64_t(i), ZIP_CM_DEFLATE, 6);
    }
    ASSERT_EQ(zip_close(ref), 0);
    const qint64 tamanhoRef = QFileInfo(d.filePath(QStringLiteral("ref.zip"))).size();
    // Half a percent of slack: for a reference of 10000000 bytes up to 10050000 are accepted.
    EXPECT_LE(z.entradas.at(QStringLiteral("DADOS.zip")).size(), tamanhoRef + tamanhoRef / 200)
        << "libzip: " << tamanhoRef;

    // Restored by the program, table by table.
    const QString pasta = d.filePath(QStringLiteral("restaurada"));
    QString saida, erros;
    ASSERT_EQ(reposicao({QStringLiteral("--restore"), r.arquivo, pasta}, &saida, &erros), 0)
        << saida.toStdString() << erros.toStdString();
    EXPECT_TRUE(saida.contains(QStringLiteral("Grande.ADT: tabela Grande, 60000 linhas"))) << saida.toStdString();
    for (const QString& t : QDir(loja->pasta()).entryList(QDir::Files)) {
        SCOPED_TRACE(t.toStdString());
        // Databases are compared by dump and the other files by bytes. The -wal and -shm files
        // beside an open database are not archived and are passed over.
        if (t.endsWith(QLatin1String(".ADT"))) {
            EXPECT_EQ(despejo(pasta + QLatin1Char('/') + t), despejo(loja->pasta() + QLatin1Char('/') + t));
        } else if (!t.endsWith(QLatin1String("-wal")) && !t.endsWith(QLatin1String("-shm"))) {
            EXPECT_EQ(conteudo(pasta + QLatin1Char('/') + t), conteudo(loja->pasta() + QLatin1Char('/') + t));
        }
    }
    // The working folder holds the archive only: the copies went as they were packed.
    EXPECT_EQ(arquivosDoTrabalho(), QStringList{QFileInfo(r.arquivo).fileName()});
}

// Offsets of the local headers of a ZIP archive, from its central directory.
std::vector<quint32> cabecalhosLocais(const QByteArray& zip) {
    // ZIP numbers are little-endian: the bytes 34 12 read as 0x1234.
    const auto u16 = [&](qsizetype i) { return quint32(quint8(zip[i])) | quint32(quint8(zip[i + 1])) << 8; };
    const auto u32 = [&](qsizetype i) { return u16(i) | u16(i + 2) << 16; };
    std::vector<quint32> out;
    // Searched from the back, since the end record is the last thing in the archive.
    const qsizetype fim = zip.lastIndexOf(QByteArray("PK\x05\x06", 4));
    if (fim < 0)
        return out;
    // The end record gives the directory's start and its number of entries. Each directory entry
    // is 46 bytes plus name, extra field and comment, whose lengths are read to step to the next.
    qsizetype i = u32(fim + 16);
    for (quint32 n = u16(fim + 10); n > 0 && i + 46 <= zip.size(); --n) {
        out.push_back(u32(i + 42));
        i += 46 + u16(i + 28) + u16(i + 30) + u16(i + 32);
    }
    return out;
}

// Guards the writing back of header fields into data already split into stored blocks, where one
// field can lie in two blocks. The content of each receipt is trivial; the positions of the
// headers are what matters.
TEST_F(Restauracao, MilharesDeCuponsComCabecalhosNaFronteiraDosBlocos) {
    // So many receipts that some inner header's CRC and sizes, filled in last, straddle two of
    // the stored blocks that hold XML.zip.
    criaLoja(kCnpj, QStringLiteral("/Loja"), QStringLiteral("Loja Teste Ltda"), QStringLiteral("SAT-1"));
    cadastra();
    // Entries of one size: the blocks' edges fall at every place within a header in turn.
    for (int i = 0; i < 4000; ++i)
        grava(loja->pasta() + QStringLiteral("/XML/c%1.xml").arg(i, 5, 10, QLatin1Char('0')), QByteArray(20, 'x'));
    const ResultadoBackup r = roda(ftp->ini());
    ASSERT_EQ(r.estado, ResultadoBackup::Estado::Enviado) << r.detalhe.toStdString();
    const QByteArray final = conteudo(r.arquivo);
    EXPECT_TRUE(unzipAceita(final));
    const Zip z = leZip(final);
    ASSERT_TRUE(z.legivel);
    const QByteArray interno = z.entradas.at(QStringLiteral("XML.zip"));
    EXPECT_TRUE(unzipAceita(interno));
    int cruzam = 0;
    // CRC and sizes take bytes 14 to 25 of a local header, and a stored block holds at most 65535
    // bytes. A header at 65515 has them from 65529 to 65540, which fall into blocks 0 and 1, so it
    // counts.
    for (const quint32 o : cabecalhosLocais(interno))
        cruzam += (o + 14) / 65535 != (o + 25) / 65535 ? 1 : 0;
    // If sizes or names change so that no header crosses an edge, the test says so instead of
    // passing without its case.
    EXPECT_GT(cruzam, 0) << "no header straddled a block: the case is not covered";
    const Zip xml = leZip(interno);
    ASSERT_TRUE(xml.legivel);
    ASSERT_EQ(xml.entradas.size(), 4000u);
    // An ASSERT, so that a broken archive stops at its first wrong receipt and does not report
    // thousands.
    for (const auto& [n, b] : xml.entradas)
        ASSERT_EQ(b, conteudo(loja->pasta() + QStringLiteral("/XML/") + n)) << n.toStdString();
}

// Each archive holds one good table and one entry whose name or kind would lead out of the target
// folder or below it. The bad entry must be refused by name while the good table is restored, and
// the exit status must still tell that something was refused.
TEST_F(Restauracao, NadaEscritoForaDaPasta) {
    QTemporaryDir d;
    const QString fora = d.filePath(QStringLiteral("fora.ADT"));
    QByteArray tabela;
    {
        // A small real table is built once and its bytes reused. The connection is a temporary
        // that closes at the end of its statement, so the file is complete when it is read.
        QTemporaryDir t;
        const QString a = t.filePath(QStringLiteral("Boa.ADT"));
        sqlite::Banco(a, sqlite::LeituraEEscrita | sqlite::Cria, 0)
            .executa("CREATE TABLE Boa (x); INSERT INTO Boa VALUES (1), (2)");
        tabela = conteudo(a);
    }
    const struct {
        const char* nome;
        bool link;
    } hostis[] = {{"../fora.ADT", false}, {"", false},        {"sub/dentro.ADT", false},     {"..", false},
                  {"C:fora.ADT", false},  {"Link.ADT", true}, {"a\\..\\..\\fora.ADT", false}};
    for (const auto& h : hostis) {
        // The absolute path depends on the temporary folder and cannot stand in the table, so the
        // empty name marks its place.
        const QString nome = h.nome[0] ? QString::fromUtf8(h.nome) : fora; // "": an absolute name
        SCOPED_TRACE(nome.toStdString());
        const QByteArray dados = fazZip({{QStringLiteral("Boa.ADT"), tabela}, {nome, "escape", h.link}});
        const QByteArray externo = fazZip({{QStringLiteral("DADOS.zip"), dados}});
        const QString arquivo = d.filePath(QStringLiteral("hostil.zip"));
        grava(arquivo, externo);
        // Two levels below the temporary folder, so that an entry climbing one or two levels would
        // land where the checks below can find it.
        const QString pasta = d.filePath(QStringLiteral("dentro/alvo"));
        QDir(d.filePath(QStringLiteral("dentro"))).removeRecursively();
        QDir().mkpath(pasta);
        QString saida, erros;
        QTextStream s(&saida), e(&erros);
        EXPECT_EQ(Restaura(arquivo, pasta, s, e), 1);
        EXPECT_TRUE(erros.contains(QStringLiteral("recusada"))) << erros.toStdString();
        EXPECT_TRUE(saida.contains(QStringLiteral("Boa.ADT: tabela Boa, 2 linhas"))) << saida.toStdString();
        // Hidden and system entries are listed too: a link or a subfolder created for the bad
        // entry would show up.
        EXPECT_EQ(QDir(pasta).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                  QStringList{QStringLiteral("Boa.ADT")});
        EXPECT_EQ(QDir(d.filePath(QStringLiteral("dentro"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                  QStringList{QStringLiteral("alvo")});
        EXPECT_FALSE(QFileInfo::exists(fora));
        EXPECT_FALSE(QFileInfo::exists(d.filePath(QStringLiteral("fora.ADT"))));
    }

    // Not an archive at all; an archive without DADOS.zip; a table file that is no database.
    const struct {
        const char* caso;
        QByteArray bytes;
        const char* texto;
    } ruins[] = {
        {"not an archive", "garbage", "não é um arquivo ZIP"},
        {"no DADOS.zip", fazZip({{QStringLiteral("outro.zip"), "x"}}), "não contém DADOS.zip"},
        {"not a database", fazZip({{QStringLiteral("DADOS.zip"), fazZip({{QStringLiteral("X.ADT"), "not sqlite"}})}}),
         "X.ADT: DANIFICADO"},
    };
    for (const auto& c : ruins) {
        SCOPED_TRACE(c.caso);
        const QString arquivo = d.filePath(QStringLiteral("ruim.zip"));
        grava(arquivo, c.bytes);
        const QString pasta = d.filePath(QStringLiteral("ruim"));
        QDir(pasta).removeRecursively();
        QString saida, erros;
        QTextStream s(&saida), e(&erros);
        // The texts may appear on either stream: a damaged table is part of the report, while an
        // unusable archive is an error.
        EXPECT_EQ(Restaura(arquivo, pasta, s, e), 1);
        EXPECT_TRUE((saida + erros).contains(QString::fromUtf8(c.texto))) << (saida + erros).toStdString();
        // A file that is no archive leaves no folder behind.
        if (c.bytes == "garbage") {
            // The archive is recognised as unusable before the target folder is made.
            EXPECT_FALSE(QFileInfo::exists(pasta));
        }
    }

    // A DADOS.zip whose bytes were damaged on the way is named as damaged, not as missing.
    QByteArray ruido(200000, '\0');
    quint32 x = 12345;
    // A linear congruential generator, whose high bits are taken because its low ones repeat
    // quickly; the arithmetic wraps at 32 bits by definition. A fixed start gives the same noise
    // on every run.
    for (char& b : ruido)
        b = char((x = x * 1103515245U + 12345U) >> 24);
    QByteArray danificado = fazZip({{QStringLiteral("DADOS.zip"), fazZip({{QStringLiteral("X.ADT"), ruido}})}});
    // The noise hardly compresses, so the middle of the file lies in its data and not in a header.
    // XOR with 0xff is sure to change the byte.
    danificado[danificado.size() / 2] = char(danificado[danificado.size() / 2] ^ 0xff);
    const QString arquivo = d.filePath(QStringLiteral("danificado.zip"));
    grava(arquivo, danificado);
    QString saida, erros;
    QTextStream s(&saida), e(&erros);
    EXPECT_EQ(Restaura(arquivo, d.filePath(QStringLiteral("danificado")), s, e), 1);
    EXPECT_TRUE(erros.contains(QStringLiteral("não foi possível extrair DADOS.zip"))) << erros.toStdString();
    // "Missing" would send someone looking for another archive, though this one only arrived
    // damaged.
    EXPECT_FALSE(erros.contains(QStringLiteral("não contém DADOS.zip"))) << erros.toStdString();
}

// ---- the servers that hosts run --------------------------------------------------------------

using rp::teste::FtpReal;

// One combination for the parameterised tests below: which server, and whether with TLS.
struct ServidorReal {
    FtpReal::Tipo tipo;
    bool tls;
};

// Names the test after its server and kind of link. googletest accepts only letters, digits and
// underscores there, hence the removal of hyphens.
std::string nomeDoServidor(const ::testing::TestParamInfo<ServidorReal>& i) {
    QString n = FtpReal::nome(i.param.tipo) + (i.param.tls ? QStringLiteral("Tls") : QStringLiteral("Plano"));
    n.remove(QLatin1Char('-'));
    return n.toStdString();
}

// The backup's cases against vsftpd, ProFTPD and Pure-FTPd, in plain FTP and with explicit TLS.
class BackupNoServidor : public Backup, public ::testing::WithParamInterface<ServidorReal> {
protected:
    // Replaces the base's SetUp and does not call it, so no Python server runs and `ftp` stays
    // null: remotos(), logins() and pediuMkd() must not be used here. The state folder is set
    // before the possible skip, because TearDown() runs after a skip as well and restores it.
    void SetUp() override {
        estadoAnterior = qgetenv("XDG_STATE_HOME");
        qputenv("XDG_STATE_HOME", estado.path().toUtf8());
        if (const QString motivo = FtpReal::indisponivel(GetParam().tipo); !motivo.isEmpty())
            GTEST_SKIP() << motivo.toStdString();
        nuvem().limpa();
    }

    // Starts the real server for this parameter and gives the program its password. Each test
    // calls it itself, since the strict configuration and the demand for TLS differ from test to
    // test.
    void inicia(bool restritivo = false, bool exigeTls = false) {
        real.reset();
        real = std::make_unique<FtpReal>(FtpReal::Opcoes{GetParam().tipo, GetParam().tls, exigeTls, restritivo});
        qputenv("REPOSICAO_FTP_PASSWORD", real->senha().toUtf8());
    }

    // The archive's path as FTP names it; real->local() turns it into the file on disk.
    [[nodiscard]] QString final() const {
        return QLatin1Char('/') + kCaminho + QStringLiteral("/BACKUP_CaixaNorte_16122025_LojaTesteLtda.zip");
    }
    [[nodiscard]] QStringList noHost() const {
        return QDir(real->local(QLatin1Char('/') + kCaminho)).entryList(QDir::Files | QDir::Hidden | QDir::System);
    }
    // A change in the shop, so that the next cycle has something to send. Codes must differ
    // between calls if the table's key forbids repeats.
    void novoProduto(int codigo) {
        loja->executa(QStringLiteral("CadProdutos"),
                      QStringLiteral("INSERT INTO CadProdutos (CodGrupo, CodProduto, Descricao) VALUES (5, %1, 'Novo')")
                          .arg(codigo));
    }

    // reposicao --check on this shop's settings: the FTP lines, each "state: text".
    QStringList verificaFtp(const QString& ftpIni) {
        (void)loja->config(ftpIni);
        QString saida;
        reposicaoNoBackup({QStringLiteral("--check"), QStringLiteral("--config"), loja->arquivoConfig()}, &saida);
        QStringList out;
        // Matches line by line: the state, the word FTP and the text, so spacing in the report
        // does not matter to the tests. A line "ok  FTP  text" comes out as "ok: text".
        static const QRegularExpression linha(QStringLiteral("^(ok|aviso|erro)\\s+FTP\\s+(.*)$"),
                                              QRegularExpression::MultilineOption);
        for (auto m = linha.globalMatch(saida); m.hasNext();) {
            const auto l = m.next();
            out << l.captured(1) + QStringLiteral(": ") + l.captured(2).trimmed();
        }
        return out;
    }
    // Its standard output and error in one text.
    static int reposicaoNoBackup(const QStringList& args, QString* saida) {
        // Both streams go into one text, since the tests ask whether something was said and not
        // where.
        QString erros;
        const int rc = reposicao(args, saida, &erros);
        *saida += erros;
        return rc;
    }

    // The server's log, added to failure messages; empty when no server was started.
    std::string registro() const { return real ? real->registro().toStdString() : std::string(); }

    std::unique_ptr<FtpReal> real;
};

// The ordinary life of a shop against each server: first upload, a cycle without change, a cycle
// with one, and the program's own check. Each of them may log in once only.
TEST_P(BackupNoServidor, PrimeiroEnvioCicloSemMudancaECicloComMudanca) {
    inicia();
    criaLoja();
    cadastra();
    // First upload: the store's folder made, the archive whole under its name, one login.
    const ResultadoBackup r1 = roda(real->ini());
    ASSERT_EQ(r1.estado, ResultadoBackup::Estado::Enviado) << r1.detalhe.toStdString() << registro();
    EXPECT_EQ(noHost(), QStringList{QFileInfo(r1.arquivo).fileName()});
    EXPECT_EQ(conteudo(real->local(final())), conteudo(r1.arquivo));
    EXPECT_EQ(real->logins(), 1);

    // Nothing changed: the host is asked, nothing is sent.
    const QDateTime gravado = QFileInfo(real->local(final())).lastModified();
    const ResultadoBackup r2 = ciclo();
    EXPECT_EQ(r2.estado, ResultadoBackup::Estado::SemAlteracoes) << r2.detalhe.toStdString();
    EXPECT_EQ(QFileInfo(real->local(final())).lastModified(), gravado);
    EXPECT_EQ(real->logins(), 2);

    // A sale later: the archive goes up as .tmp and is renamed in; a whole one at every moment.
    novoProduto(55);
    // Read before the watcher starts: it is one of the two archives the watcher accepts as whole.
    const QByteArray anterior = conteudo(real->local(final()));
    VigiaDoHost vigia(real->local(final()));
    const ResultadoBackup r3 = ciclo();
    const QByteArray novo = conteudo(r3.arquivo);
    EXPECT_EQ(vigia.semArquivoInteiro(anterior, novo), 0) << vigia.estados() << " states seen";
    ASSERT_EQ(r3.estado, ResultadoBackup::Estado::Enviado) << r3.detalhe.toStdString() << registro();
    EXPECT_EQ(noHost(), QStringList{QFileInfo(r3.arquivo).fileName()});
    EXPECT_EQ(conteudo(real->local(final())), novo);
    // Makes sure the sale really changed the archive; with equal bytes the replacement would prove
    // nothing.
    EXPECT_NE(novo, anterior);
    EXPECT_EQ(real->logins(), 3);

    // --check agrees: every FTP line ok but a plain link's warning, the probe gone again, in one
    // login.
    const int antes = real->logins();
    QStringList linhas = verificaFtp(real->ini());
    EXPECT_FALSE(linhas.isEmpty());
    // The warning about an unencrypted link is right on a plain connection and is taken out before
    // the rest is judged. It must occur once there and not at all with TLS.
    const qsizetype abertas = linhas.removeIf([](const QString& l) {
        return l.startsWith(QStringLiteral("aviso: ")) && l.contains(QStringLiteral("conexão sem criptografia"));
    });
    EXPECT_EQ(abertas, GetParam().tls ? 0 : 1);
    EXPECT_TRUE(linhas.filter(QRegularExpression(QStringLiteral("^(aviso|erro)"))).isEmpty())
        << linhas.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(real->logins() - antes, 1);
    // The check writes a probe of its own to the host and has to remove it again.
    EXPECT_EQ(noHost(), QStringList{QFileInfo(r3.arquivo).fileName()});
}

// Each server is set up with the restrictions it is known for, and the outcome differs with the
// server. What holds for all three is that a whole archive is on the host at every moment watched,
// and that the check needs only one login.
TEST_P(BackupNoServidor, PadraoRestritivoDoServidor) {
    inicia(true);
    criaLoja();
    cadastra();
    // The day's earlier archive, on the host already.
    const QByteArray bom("the good archive of an earlier backup");
    real->criaPasta(QLatin1Char('/') + kCaminho);
    real->grava(final(), bom);
    VigiaDoHost vigia(real->local(final()));
    const ResultadoBackup r = roda(real->ini());
    const QByteArray novo = conteudo(r.arquivo);
    EXPECT_EQ(vigia.semArquivoInteiro(bom, novo), 0) << vigia.estados() << " states seen";
    // Taken before the check runs, so the upload's logins and the check's can be told apart.
    const int logins = real->logins();
    const QStringList linhas = verificaFtp(real->ini());
    const QString todas = linhas.join(QLatin1Char('\n'));
    // The check's probe shares the upload's client: a refused rename costs it no new login either.
    EXPECT_EQ(real->logins() - logins, 1) << todas.toStdString() << registro();
    switch (GetParam().tipo) {
    case FtpReal::Tipo::Vsftpd:
        // No write at all: the failure names the refused store, the earlier archive stays.
        EXPECT_EQ(r.estado, ResultadoBackup::Estado::FalhaNoEnvio);
        EXPECT_TRUE(r.detalhe.contains(QStringLiteral("não foi possível gravar"))) << r.detalhe.toStdString();
        EXPECT_EQ(conteudo(real->local(final())), bom);
        EXPECT_EQ(logins, 1) << registro();
        EXPECT_FALSE(linhas.filter(QRegularExpression(QStringLiteral("^erro"))).isEmpty()) << todas.toStdString();
        break;
    case FtpReal::Tipo::Proftpd:
        // No rename onto an existing name: the earlier one moved aside, the new one in.
        EXPECT_EQ(r.estado, ResultadoBackup::Estado::Enviado) << r.detalhe.toStdString() << registro();
        EXPECT_EQ(noHost(), QStringList{QFileInfo(r.arquivo).fileName()});
        EXPECT_EQ(conteudo(real->local(final())), novo);
        EXPECT_EQ(logins, 1) << registro();
        EXPECT_TRUE(linhas.filter(QRegularExpression(QStringLiteral("^erro"))).isEmpty()) << todas.toStdString();
        break;
    case FtpReal::Tipo::PureFtpd:
        // No renames: stored again under its name, in the same session.
        EXPECT_EQ(r.estado, ResultadoBackup::Estado::Enviado) << r.detalhe.toStdString() << registro();
        EXPECT_EQ(noHost(), QStringList{QFileInfo(r.arquivo).fileName()});
        EXPECT_EQ(conteudo(real->local(final())), novo);
        EXPECT_EQ(logins, 1) << registro();
        // Refused renames earn a warning but no error, because the upload still succeeds in
        // another way.
        EXPECT_FALSE(linhas.filter(QRegularExpression(QStringLiteral("^aviso"))).isEmpty()) << todas.toStdString();
        EXPECT_TRUE(linhas.filter(QRegularExpression(QStringLiteral("^erro"))).isEmpty()) << todas.toStdString();
        break;
    }
    // Even where the probe could not be renamed, no trace of it may stay beside the archives.
    EXPECT_FALSE(noHost().join(QLatin1Char(' ')).contains(QStringLiteral(".reposicao-verificacao")));
}

// Repeats on real servers what the Python one shows: they word their refusals differently, and a
// missing folder must be recognised in each wording.
TEST_P(BackupNoServidor, PastaDaLojaRemovidaComALojaSemMudanca) {
    inicia();
    criaLoja();
    cadastra();
    const ResultadoBackup r1 = roda(real->ini());
    ASSERT_EQ(r1.estado, ResultadoBackup::Estado::Enviado) << r1.detalhe.toStdString() << registro();
    ASSERT_TRUE(QDir(real->local(QLatin1Char('/') + kCaminho)).removeRecursively());
    // The host lost the folder: it is made again and the archive stored.
    const ResultadoBackup r2 = ciclo();
    EXPECT_EQ(r2.estado, ResultadoBackup::Estado::Enviado) << r2.detalhe.toStdString();
    EXPECT_EQ(conteudo(real->local(final())), conteudo(r2.arquivo));
}

// A server that demands TLS refuses a plain login, which must not be mistaken for a wrong
// password. The advice to turn on FTP/TLS has to appear the same way in the backup, the check, a
// single cycle, the history, the status and the connection test.
TEST_P(BackupNoServidor, HostQueExigeTlsNomeadoComoTal) {
    inicia(false, true);
    criaLoja();
    cadastra();
    const QString texto = QStringLiteral("o servidor FTP exige conexão criptografada: ative FTP/TLS");
    const ResultadoBackup r = roda(real->iniSemTls());
    EXPECT_EQ(r.estado, ResultadoBackup::Estado::FalhaNoEnvio);
    EXPECT_TRUE(r.detalhe.contains(texto)) << r.detalhe.toStdString() << registro();
    EXPECT_FALSE(r.detalhe.contains(real->senha()));
    const QStringList linhas = verificaFtp(real->iniSemTls());
    // The complete line is compared, with address, port and closing full stop.
    EXPECT_TRUE(linhas.contains(QStringLiteral("erro: FTP 127.0.0.1:%1: %2.").arg(real->porta()).arg(texto)))
        << linhas.join(QLatin1Char('\n')).toStdString();
    // --once says it, and the history and --status keep it.
    QString saida;
    // Reads the settings file that verificaFtp() has just written without TLS. It also writes the
    // history that the next two calls look at, so the order of these calls matters.
    EXPECT_EQ(reposicaoNoBackup({QStringLiteral("--once"), QStringLiteral("--config"), loja->arquivoConfig()}, &saida),
              1);
    EXPECT_TRUE(saida.contains(texto)) << saida.toStdString();
    reposicaoNoBackup({QStringLiteral("--history"), QStringLiteral("1")}, &saida);
    EXPECT_TRUE(saida.contains(texto)) << saida.toStdString();
    EXPECT_EQ(
        reposicaoNoBackup({QStringLiteral("--status"), QStringLiteral("--config"), loja->arquivoConfig()}, &saida), 2);
    EXPECT_TRUE(saida.contains(texto)) << saida.toStdString();
    // The settings dialog's "Testar conexão" says the same.
    const ResultadoTeste teste = rp::TestaFtp(cfg.ftp, real->senha());
    EXPECT_EQ(teste.falha, ResultadoTeste::Falha::ExigeTls) << teste.detalhe.toStdString();
    EXPECT_EQ(teste.resumo, QStringLiteral("O servidor FTP exige conexão criptografada: ative FTP/TLS."));
    // With FTP/TLS the same host takes the backup.
    const ResultadoBackup comTls = roda(real->ini());
    // roda() with real->ini() writes the settings anew, this time with TLS.
    EXPECT_EQ(comTls.estado, ResultadoBackup::Estado::Enviado) << comTls.detalhe.toStdString() << registro();
}

TEST_P(BackupNoServidor, SenhaRecusadaNomeadaComoTal) {
    inicia();
    criaLoja();
    cadastra();
    qputenv("REPOSICAO_FTP_PASSWORD", "nao-e-a-senha");
    // Left open after the code 530, since each server adds words of its own.
    const QString texto = QStringLiteral("o servidor FTP recusou o usuário %1 ou a senha: confira FTP/Username e grave "
                                         "a senha de novo (reposicao --set-password ftp) (o servidor respondeu: 530")
                              .arg(real->usuario());
    const ResultadoBackup r = roda(real->ini());
    EXPECT_EQ(r.estado, ResultadoBackup::Estado::FalhaNoEnvio);
    EXPECT_TRUE(r.detalhe.contains(texto)) << r.detalhe.toStdString() << registro();
    // A refused login also means that no size could be read; the message must name the cause and
    // not that consequence.
    EXPECT_FALSE(r.detalhe.contains(QStringLiteral("tamanho"))) << r.detalhe.toStdString();
    // --once says it, and the history keeps it.
    QString saida;
    // The settings file was written by the run above, and the wrong password reaches the program
    // through the environment.
    EXPECT_EQ(reposicaoNoBackup({QStringLiteral("--once"), QStringLiteral("--config"), loja->arquivoConfig()}, &saida),
              1);
    EXPECT_TRUE(saida.contains(texto)) << saida.toStdString();
    reposicaoNoBackup({QStringLiteral("--history"), QStringLiteral("1")}, &saida);
    EXPECT_TRUE(saida.contains(texto)) << saida.toStdString();
    EXPECT_TRUE(noHost().isEmpty());
}

// The settings name another authority's certificate, so the handshake has to fail, and it has to
// fail before the user and password are sent.
TEST_P(BackupNoServidor, CertificadoDeOutraAutoridadeRecusadoAntesDoLogin) {
    if (!GetParam().tls)
        GTEST_SKIP() << "a plain connection has no certificate";
    inicia();
    criaLoja();
    cadastra();
    QString ini = real->ini();
    // Only the path of the authority's file is exchanged, so everything else about the connection
    // stays valid.
    ini.replace(FtpReal::ca(), FtpReal::outraCa());
    const ResultadoBackup r = roda(ini);
    EXPECT_EQ(r.estado, ResultadoBackup::Estado::FalhaNoEnvio);
    EXPECT_TRUE(r.detalhe.contains(QStringLiteral("certificate"))) << r.detalhe.toStdString();
    // The password never left: no USER reached the server.
    if (real->usuariosNoLog() >= 0) {
        EXPECT_EQ(real->usuariosNoLog(), 0) << registro();
    }
    EXPECT_TRUE(noHost().isEmpty());
}

// Three servers, each with and without TLS, make six runs of each test; the certificate test skips
// itself in the three plain ones.
INSTANTIATE_TEST_SUITE_P(
    Servidores, BackupNoServidor,
    ::testing::Values(ServidorReal{FtpReal::Tipo::Vsftpd, false}, ServidorReal{FtpReal::Tipo::Vsftpd, true},
                      ServidorReal{FtpReal::Tipo::Proftpd, false}, ServidorReal{FtpReal::Tipo::Proftpd, true},
                      ServidorReal{FtpReal::Tipo::PureFtpd, false}, ServidorReal{FtpReal::Tipo::PureFtpd, true}),
    nomeDoServidor);

} // namespace
