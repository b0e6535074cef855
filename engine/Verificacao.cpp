/*
 * Checks a shop's or the office's configuration and reports the findings as lines with a state, a
 * group, a Portuguese text and, where something needs doing, an action. Tudo() loads the settings
 * file again, stops if it cannot be used, and otherwise runs the checks in a fixed order and joins
 * their lines. The cloud connection, the store record and the customer register are kept after the
 * first attempt, failures included, and shared by the checks. The order matters: the cloud's table
 * check records how product codes are kept there, and the shop's table check reads that.
 */
#include "Verificacao.h"

#include "Andamento.h"
#include "ArquivoDaLoja.h"
#include "CadastroClientes.h"
#include "CadastroLoja.h"
#include "CatalogoNuvem.h"
#include "Ciclo.h"
#include "Conectividade.h"
#include "Credenciais.h"
#include "Envio.h"
#include "Esquema.h"
#include "Nuvem.h"
#include "Sincronizacao.h"
#include "Tamanho.h"
#include "TesteConexao.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocale>
#include <QSettings>
#include <QStorageInfo>
#include <QTemporaryFile>
#include <QTimeZone>

#include <cmath>

namespace rp::verificacao {

namespace {

const QString kConfig = QStringLiteral("Configurações");
const QString kNuvem = QStringLiteral("Nuvem");
const QString kTabelas = QStringLiteral("Tabelas da nuvem");
const QString kRelogio = QStringLiteral("Relógio");
const QString kLoja = QStringLiteral("Loja");
const QString kFtp = QStringLiteral("FTP");
const QString kTrabalho = QStringLiteral("Pasta de trabalho");

// A clock further off than this makes "today's sales" and the archive's date wrong.
constexpr qint64 kDiferencaMaximaS = 120;
// From here the archive of one day may be named after another.
constexpr qint64 kDiferencaGrandeS = 3600;
// How many offending values a line names before it only counts them.
constexpr int kExemplos = 5;

// Fills the line by position, as the two helpers below do, so the order of Linha's fields matters:
// state, group, text, action, details. Swapping two of its strings would still compile and show
// them in the wrong place. An Ok line needs no action and leaves the last two empty.
Linha ok(const QString& grupo, const QString& texto) {
    return {Estado::Ok, grupo, texto, {}, {}};
}
Linha aviso(const QString& grupo, const QString& texto, const QString& acao, const QString& detalhes = {}) {
    return {Estado::Aviso, grupo, texto, acao, detalhes};
}
Linha erro(const QString& grupo, const QString& texto, const QString& acao, const QString& detalhes = {}) {
    return {Estado::Erro, grupo, texto, acao, detalhes};
}

QString tamanho(qint64 bytes) {
    return tamanhoLegivel(bytes);
}

// valores holds the samples to name and total is how many were found, so the rest comes from the
// difference: 5 samples out of 8 end in "e mais 3", while 5 out of 5 add nothing.
QString exemplos(const QStringList& valores, qsizetype total) {
    QString t = valores.join(QStringLiteral(", "));
    if (total > valores.size())
        t += QStringLiteral(" e mais %1").arg(total - valores.size());
    return t;
}

// A clock difference as a person reads it.
QString diferenca(qint64 segundos) {
    // Adding 30 before dividing carries into the hour as well: 7190 s becomes 7220 and reads 2 h 0
    // min, where plain division would give 1 h 59 min. The argument must not be negative; Hora()
    // passes an absolute value.
    if (segundos >= 3600) // hours and minutes to the nearest minute: a read's own delay is no part of it
        return QStringLiteral("%1 h %2 min").arg((segundos + 30) / 3600).arg((segundos + 30) % 3600 / 60);
    if (segundos >= 60)
        return QStringLiteral("%1 min %2 s").arg(segundos / 60).arg(segundos % 60);
    return QStringLiteral("%1 s").arg(segundos);
}

// The store's own line: which store, and whether the synchronisation runs for it.
Linha linhaDaLoja(const RegistroDaLoja& l) {
    const QString normal = l.CnpjNormalizado();
    // The four values go in through one arg() call, which fills the placeholders in a single pass,
    // so a % sequence in a store's name is not taken for the next placeholder.
    const QString texto =
        QStringLiteral("Loja %1 (%2), CNPJ %3, %4").arg(l.NomeFantasia, l.RazaoSocial, l.CNPJ, l.NomeAmbiente());
    // loja() hands over an empty record when CadLojas has no rows, so this one branch covers both
    // a table without rows and a row without the number. It comes first because the tests below
    // need a CNPJ to compare.
    if (l.CNPJ.isEmpty())
        return aviso(kTabelas,
                     QStringLiteral("CadLojas não tem registro de loja (ou o CNPJ está vazio): o ciclo roda, mas não "
                                    "sincroniza nem faz backup."),
                     QStringLiteral("Cadastre a loja no sistema do caixa."));
    // Reported ahead of the list test, because the mask is what has to be corrected first. The
    // arg() applies to the literal alone, before the +, so texto is not scanned for placeholders
    // again.
    if (normal != l.CNPJ)
        return aviso(kTabelas, texto + QStringLiteral(": o CNPJ está gravado com máscara (sem ela: %1).").arg(normal),
                     QStringLiteral("A lista de sincronização e o cadastro de clientes comparam o CNPJ "
                                    "como está gravado: grave-o só com os números."));
    if (!naListaPermitida(l))
        return aviso(kTabelas,
                     texto + QStringLiteral(": fora da lista de lojas sincronizadas; só o backup "
                                            "roda."),
                     QStringLiteral("Se esta loja deve sincronizar, peça a inclusão do CNPJ na lista."));
    return ok(kTabelas, texto + QStringLiteral(": na lista de lojas sincronizadas."));
}

// ---- The FTP host ------------------------------------------------------------------------------

QString onde(const ConfigFtp& cfg) {
    return backup::ondeFtp(cfg);
}

// The login, as the probe's first request met it. False when nothing more can be said of the host.
bool linhaDaEntrada(const backup::ResultadoDaSonda& r, const ConfigFtp& cfg, Linhas& out) {
    using F = backup::ResultadoDaSonda::Falha;
    // The four cases named here mean that the probe did not get past the login: one error line
    // says it, and false tells Ftp() to stop. Other values, such as a folder or write failure, are
    // treated as a login that worked and are left to linhasDaSonda().
    switch (r.falha) {
    case F::Login:
        out.push_back(erro(kFtp, QStringLiteral("%1 recusou o usuário %2 ou a senha.").arg(onde(cfg), cfg.username),
                           QStringLiteral("Confira o usuário (FTP/Username) e a senha do FTP."), r.erro));
        return false;
    case F::Inalcancavel:
        out.push_back(erro(kFtp, QStringLiteral("%1 não pôde ser alcançado.").arg(onde(cfg)),
                           QStringLiteral("Confira o endereço, a porta e a rede; o tempo máximo é FTP/ConnectTimeout "
                                          "(%1 s).")
                               .arg(cfg.connectTimeout),
                           r.erro));
        return false;
    case F::Tls:
        out.push_back(erro(kFtp, QStringLiteral("%1: a conexão criptografada (TLS) falhou.").arg(onde(cfg)),
                           QStringLiteral("Confira FTP/TLS, FTP/CAFile e FTP/PinnedPublicKey."), r.erro));
        return false;
    case F::ExigeTls:
        out.push_back(erro(kFtp, QStringLiteral("%1: %2.").arg(onde(cfg), QString::fromUtf8(backup::kExigeTls)),
                           QStringLiteral("Defina FTP/TLS=require (e FTP/CAFile, se o certificado do servidor vier "
                                          "de uma autoridade própria)."),
                           r.erro));
        return false;
    default:
        break;
    }
    // Judged by the connection the probe got, not by cfg.tls, which is only quoted in the text so
    // that the technician sees the setting in force.
    if (r.cifrado)
        out.push_back(ok(
            kFtp, QStringLiteral("%1: conectado como %2, conexão criptografada (TLS).").arg(onde(cfg), cfg.username)));
    else
        out.push_back(aviso(kFtp,
                            QStringLiteral("%1: conectado como %2, conexão sem criptografia (FTP/TLS=%3): usuário, "
                                           "senha e backup passam abertos.")
                                .arg(onde(cfg), cfg.username, cfg.tls),
                            QStringLiteral("Se o servidor aceita TLS, ligue FTP/TLS.")));
    return true;
}

// The store's folder and the probe stored in it, as the upload would store the archive.
void linhasDaSonda(const backup::ResultadoDaSonda& r, Linhas& out) {
    using F = backup::ResultadoDaSonda::Falha;
    // Without a folder nothing could be stored in it, so the later steps have no result to show.
    if (r.falha == F::Pasta) {
        out.push_back(
            erro(kFtp, QStringLiteral("A pasta %1 não existe e não pode ser criada: o envio falha.").arg(r.pasta),
                 QStringLiteral("Crie a pasta no servidor, ou dê à conta o direito de criar pastas."), r.erro));
        return;
    }
    // criadas holds the folders the probe had to make. That is still Ok, because the upload makes
    // them too; naming them tells the technician why the folder cannot be seen on the server yet.
    if (!r.criadas.isEmpty())
        out.push_back(ok(kFtp, QStringLiteral("A pasta %1 não existe: o envio cria %2 (a verificação criou e apagou).")
                                   .arg(r.pasta, r.criadas.join(QStringLiteral(", ")))));
    else
        out.push_back(ok(kFtp, QStringLiteral("A pasta %1 existe.").arg(r.pasta)));
    // What is left is the file's way through writing, measuring and renaming. The failures return
    // with an action of their own, and Nenhuma alone reaches the closing lines. The default branch
    // turns a kind without its own text into an error, so a newly added one cannot pass for
    // success.
    switch (r.falha) {
    case F::Nenhuma:
        break;
    case F::Gravacao:
        out.push_back(
            erro(kFtp, QStringLiteral("Não foi possível gravar um arquivo em %1: o envio falha.").arg(r.pasta),
                 QStringLiteral("Dê à conta FTP o direito de gravar na pasta (e confira o espaço da conta)."), r.erro));
        return;
    case F::Tamanho:
        out.push_back(erro(
            kFtp, QStringLiteral("O servidor não guarda inteiro o arquivo gravado em %1: o envio falha.").arg(r.pasta),
            QStringLiteral("Confira o espaço da conta e o servidor FTP (ele precisa informar o "
                           "tamanho dos arquivos por SIZE ou na listagem)."),
            r.erro));
        return;
    case F::NomeFinal:
        out.push_back(erro(
            kFtp,
            QStringLiteral("O arquivo gravado em %1 não pôde ser posto no nome final: o envio falha.").arg(r.pasta),
            QStringLiteral("Dê à conta FTP o direito de renomear, ou de gravar e apagar, na pasta."), r.erro));
        return;
    default:
        out.push_back(erro(kFtp, QStringLiteral("O envio de um arquivo de teste para %1 falhou.").arg(r.pasta),
                           QStringLiteral("Confira o servidor FTP e a rede."), r.erro));
        return;
    }
    // A refused rename is not a failure at this point: falha is Nenhuma, and the file reached its
    // final name by being written again. The server's refusal goes into the details.
    if (!r.recusaDoRenome.isEmpty())
        out.push_back(aviso(kFtp,
                            QStringLiteral("A conta não pode renomear arquivos em %1: o envio grava o arquivo do dia "
                                           "de novo com o nome final, e por um momento o arquivo anterior já foi "
                                           "substituído sem que o novo esteja inteiro.")
                                .arg(r.pasta),
                            QStringLiteral("Dê à conta FTP o direito de renomear, para que cada envio substitua o "
                                           "anterior sem risco."),
                            r.recusaDoRenome));
    else
        out.push_back(
            ok(kFtp, QStringLiteral("Em %1 um arquivo de teste foi gravado, medido e renomeado.").arg(r.pasta)));
}

// Leftovers are reported whatever the probe's result was. With none, the file is said to be
// deleted only for results reached after it had been stored: success, a wrong size or a failed
// final name. A folder or write failure gets no such line, since there may have been no file to
// delete.
void linhaDaLimpeza(const backup::ResultadoDaSonda& r, Linhas& out) {
    if (!r.restos.isEmpty())
        out.push_back(aviso(kFtp,
                            QStringLiteral("A verificação não conseguiu apagar o que gravou no servidor: %1.")
                                .arg(r.restos.join(QStringLiteral(", "))),
                            QStringLiteral("Apague à mão e dê à conta FTP o direito de apagar: o envio apaga os "
                                           "arquivos temporários que falharem.")));
    else if (r.falha == backup::ResultadoDaSonda::Falha::Nenhuma ||
             r.falha == backup::ResultadoDaSonda::Falha::Tamanho ||
             r.falha == backup::ResultadoDaSonda::Falha::NomeFinal)
        out.push_back(ok(kFtp, QStringLiteral("O arquivo de teste foi apagado: nada ficou no servidor.")));
}

} // namespace

// ---- The checks -----------------------------------------------------------------------------------

struct Verificacao::Cadastro {
    // True once the register was queried without an exception, even if it has no row for the
    // store. The fields from cliente down can be relied on only then.
    bool lido = false;
    QString falha; // the register could not be read
    // Why not: no cloud, no store record to look it up by, or the register itself.
    enum class Causa { Nuvem, Loja, Cadastro } causa = Causa::Nuvem;
    // The answers fill in order: cliente with its code, then app, then utiliza with the path. A
    // false one leaves those after it at their defaults.
    bool cliente = false;
    qint64 codcliente = 0;
    bool app = false;
    bool utiliza = false;
    QString caminho;
    QString recusa; // why the folder cannot be used
    // Says what the register asks for, not whether it can be done: a path rejected in recusa still
    // counts as a wish for a backup, so callers test recusa separately.
    [[nodiscard]] bool permiteBackup() const { return utiliza && !caminho.isEmpty(); }
};

namespace {

// The FTP line's words when the store's folder is not known, by the real cause.
QString textoSemCadastro(Verificacao::Cadastro::Causa causa) {
    using C = Verificacao::Cadastro::Causa;
    // Nuvem leaves the switch for the shared return at the end. With no default label, a compiler
    // can warn when a new cause is added without a case here.
    switch (causa) {
    case C::Loja:
        return QStringLiteral("A pasta da loja não foi verificada: sem o registro da loja (CadLojas) não se sabe "
                              "que cliente ela é no cadastro.");
    case C::Cadastro:
        return QStringLiteral("A pasta da loja não foi verificada: o cadastro de clientes não pôde ser lido.");
    case C::Nuvem:
        break;
    }
    return QStringLiteral("A pasta da loja não foi verificada: sem conexão com a nuvem, o cadastro de clientes não "
                          "foi lido.");
}

// Goes with the text of textoSemCadastro(), so a new cause needs a case in both. The advice names
// the obstacle that comes first, since the folder cannot be checked until it is gone.
QString acaoSemCadastro(Verificacao::Cadastro::Causa causa) {
    using C = Verificacao::Cadastro::Causa;
    switch (causa) {
    case C::Loja:
        return QStringLiteral("Resolva antes a leitura do registro da loja (CadLojas.ADT na pasta das tabelas) e "
                              "verifique de novo.");
    case C::Cadastro:
        return QStringLiteral("Resolva antes a leitura do cadastro de clientes (linha crm_cadclientes acima) e "
                              "verifique de novo.");
    case C::Nuvem:
        break;
    }
    return QStringLiteral("Resolva antes a conexão com a nuvem e verifique de novo.");
}

} // namespace

Verificacao::Verificacao(Config cfg) : cfg_(std::move(cfg)) {
    // Nothing is read yet: a password is fetched when a check calls the function. Each lambda
    // holds its own copy of the settings and not a pointer to this object, so it does not depend
    // on the object's lifetime.
    senhaNuvem = [c = cfg_] { return credenciais::senhaNuvem(c); };
    senhaFtp = [c = cfg_] { return credenciais::senhaFtp(c); };
}

// Defaulted here and not in the class, because deleting the Cadastro held by cadastro_ needs the
// complete type, which is defined above.
Verificacao::~Verificacao() = default;

// Opens the connection on the first call and hands out the same one afterwards. A failure is kept
// as well, so later checks get the stored message at once instead of waiting for the connect
// timeout again. Null means failure, and only then is falha written. The object keeps ownership,
// so callers must not delete the pointer or keep it longer than the object.
ConexaoNuvem* Verificacao::conexao(QString* falha) {
    if (!conn_ && !erroConexao_) {
        auto c = std::make_unique<ConexaoNuvem>();
        try {
            // Read inside the try, so a password that cannot be fetched becomes the connection's
            // failure message. An unset source counts as an empty password.
            const QString senha = senhaNuvem ? senhaNuvem() : QString();
            c->defineParametros(cfg_.nuvem, [senha] { return senha; });
            c->conecta();
            // Stored only after conecta() has returned, so conn_ never holds a connection that
            // failed to open. When an exception leaves the try, c destroys the unfinished one.
            conn_ = std::move(c);
        } catch (const std::exception& e) {
            erroConexao_ = QString::fromUtf8(e.what());
        }
    }
    if (erroConexao_ && falha)
        *falha = *erroConexao_;
    return conn_.get();
}

// Reads the store record once and keeps the record or the error, in the manner of conexao(). Null
// means that the table could not be read, while a table without rows is a success and gives a
// default record. Callers depend on the difference: one is a reading problem, the other a store
// that was never registered.
const RegistroDaLoja* Verificacao::loja(QString* falha) {
    if (!loja_ && !erroLoja_) {
        ArquivoDaLoja a(cfg_.aliasPath, QStringLiteral("CadLojas"));
        QString f;
        const auto r = a.linhas(CadastroLoja::campos(), 1, &f);
        if (!r) {
            erroLoja_ = f;
        } else {
            loja_ = r->empty() ? RegistroDaLoja{} : CadastroLoja::registro(r->front());
        }
    }
    if (erroLoja_ && falha)
        *falha = *erroLoja_;
    return loja_ ? &*loja_ : nullptr;
}

// Works out whether this store is to be backed up, and to which folder. The line about the
// register and the FTP check both use the stored answer, so they cannot contradict each other. It
// obtains the connection and the store record itself and can therefore be the first call on the
// object.
const Verificacao::Cadastro& Verificacao::cadastro() {
    if (cadastro_)
        return *cadastro_;
    // Created before anything is read, so the early returns below leave a stored answer too and
    // the next call does not query again.
    cadastro_ = std::make_unique<Cadastro>();
    Cadastro& k = *cadastro_;
    QString falha;
    ConexaoNuvem* c = conexao(&falha);
    // The store record is asked for only when there is a connection. falha therefore holds the
    // message of the step that stopped, and a null c tells which cause to record.
    const RegistroDaLoja* l = c ? loja(&falha) : nullptr;
    if (!l) {
        k.falha = falha;
        k.causa = c ? Cadastro::Causa::Loja : Cadastro::Causa::Nuvem;
        return k;
    }
    // Looked up as the backup does, through the same gateway.
    try {
        CadastroClientes cadastro(*c);
        // Set ahead of the queries, because finding no customer or no backup row is an answer and
        // returns with lido true. An exception in a query sets it back to false below.
        k.lido = true;
        const std::optional<qint64> codigo = cadastro.codigoDaLoja(*l);
        if (!codigo)
            return k;
        k.cliente = true;
        k.codcliente = *codigo;
        const std::optional<BackupDoCliente> b = cadastro.backupDoCliente(k.codcliente);
        if (!b)
            return k;
        k.app = true;
        k.utiliza = b->utiliza;
        k.caminho = b->caminho;
        k.recusa = backup::MotivoCaminhoRecusado(k.caminho);
    } catch (const std::exception& e) {
        // cliente may already be true when a later query throws, which is why linhaDoCadastro()
        // and Ftp() look at lido before the other fields.
        k.lido = false;
        k.falha = QString::fromUtf8(e.what());
        k.causa = Cadastro::Causa::Cadastro;
    }
    return k;
}

// Checks the settings and the passwords without connecting to the cloud or to the FTP host. Its
// result in arquivoUsavel_ decides whether Tudo() goes on.
Linhas Verificacao::Configuracoes() {
    Linhas out;
    Config lido;
    QString falha;
    // Loaded into a separate Config, which serves to tell whether the file is usable and which
    // keys are unknown. The values reported further down come from cfg_, the settings given to the
    // constructor.
    arquivoUsavel_ = Config::load(cfg_.arquivo, lido, &falha);
    if (!arquivoUsavel_) {
        out.push_back(
            erro(kConfig, QStringLiteral("O arquivo de configurações %1 não pode ser usado.").arg(cfg_.arquivo),
                 QStringLiteral("Corrija o arquivo (ou abra reposicao --setup) e verifique de novo."), falha));
        return out;
    }
    out.push_back(
        ok(kConfig, QStringLiteral("Arquivo de configurações %1.").arg(QFileInfo(cfg_.arquivo).absoluteFilePath())));
    // An entry that ends in a question mark gets no full stop after it.
    for (const QString& desconhecida : lido.chavesDesconhecidas)
        out.push_back(aviso(kConfig, desconhecida.endsWith(u'?') ? desconhecida : desconhecida + QLatin1Char('.'),
                            QStringLiteral("Corrija o nome no arquivo de configurações ou apague a linha: o valor "
                                           "dela não é usado.")));
    // A port of 0 is left out of the text: server "db" with port 5432 reads "db:5432", and with
    // port 0 just "db".
    if (cfg_.nuvem.server.isEmpty())
        out.push_back(erro(kConfig, QStringLiteral("O servidor da nuvem (Cloud/Server) não está definido."),
                           QStringLiteral("Informe o servidor na aba Nuvem de reposicao --setup.")));
    else
        out.push_back(
            ok(kConfig,
               QStringLiteral("Nuvem: %1, banco %2, usuário %3.")
                   .arg(cfg_.nuvem.server + (cfg_.nuvem.port ? QStringLiteral(":%1").arg(cfg_.nuvem.port) : QString()),
                        cfg_.nuvem.database, cfg_.nuvem.userName)));
    // Tudo() sets soEscritorio_ before it calls this method. At an office an empty table folder is
    // expected; elsewhere it is an error, for example when the settings name an FTP host but no
    // folder.
    if (soEscritorio_)
        out.push_back(ok(kConfig, QStringLiteral("Sem loja configurada: só o lado do escritório foi verificado.")));
    else if (cfg_.aliasPath.isEmpty())
        out.push_back(erro(kConfig,
                           QStringLiteral("A pasta das tabelas (Aliases/%1) não está definida.").arg(cfg_.localAlias),
                           QStringLiteral("Informe a pasta das tabelas na aba Loja de reposicao --setup.")));
    out.push_back(linhaDaSenha(credenciais::Conta::Nuvem, senhaNuvem));
    // Without a host the password is not looked up at all, so a shop that has no FTP gets no error
    // about a password it does not need.
    if (cfg_.ftp.host.isEmpty())
        out.push_back(ok(kConfig, QStringLiteral("Sem servidor FTP (FTP/Host): a senha do FTP não é usada.")));
    else
        out.push_back(linhaDaSenha(credenciais::Conta::Ftp, senhaFtp));
    return out;
}

// Where the password comes from, never the password itself.
Linha Verificacao::linhaDaSenha(credenciais::Conta conta, const std::function<QString()>& senha) const {
    const QString nome = conta == credenciais::Conta::Nuvem ? QStringLiteral("da nuvem") : QStringLiteral("do FTP");
    try {
        // The throw sends an empty password down the same path as one that cannot be read. An
        // unset function ends there too, since calling an empty std::function throws
        // std::bad_function_call.
        if (senha().isEmpty())
            throw ErroCredenciais(QStringLiteral("a senha está vazia"));
    } catch (const std::exception& e) {
        return erro(kConfig, QStringLiteral("A senha %1 não foi encontrada ou não pode ser lida.").arg(nome),
                    QStringLiteral("Grave-a com reposicao --set-password %1 (ou na tela de configurações).")
                        .arg(credenciais::nomeCurto(conta)),
                    QString::fromUtf8(e.what()));
    }
    // senha() does not tell where it found the password, so the source is worked out apart: the
    // environment, then the credentials file, and the session's keychain when neither has a value.
    // The sentence is true only while this order matches the one credenciais uses to read it, so a
    // change there has to be repeated here.
    QString origem;
    const QString arquivo = credenciais::arquivoDe(cfg_);
    if (!qEnvironmentVariableIsEmpty(credenciais::variavelDeAmbiente(conta).toLatin1().constData()))
        origem = QStringLiteral("da variável de ambiente %1").arg(credenciais::variavelDeAmbiente(conta));
    else if (!arquivo.isEmpty() && QFileInfo::exists(arquivo) &&
             !QSettings(arquivo, QSettings::IniFormat).value(credenciais::chave(conta)).toString().isEmpty())
        origem = QStringLiteral("do arquivo de credenciais %1").arg(arquivo);
    else
        origem = QStringLiteral("do chaveiro da sessão (%1)").arg(credenciais::chave(conta));
    return ok(kConfig, QStringLiteral("Senha %1: vem %2.").arg(nome, origem));
}

// Reports whether the cloud answers, how long the connection took and how it is protected. A
// missing server ends the check, but a machine that counts as offline only gets a warning and the
// connection is still tried, so the report shows both facts side by side.
Linhas Verificacao::Nuvem() {
    Linhas out;
    if (cfg_.nuvem.server.isEmpty()) {
        out.push_back(erro(kNuvem, QStringLiteral("Sem servidor da nuvem: nada foi verificado nela."),
                           QStringLiteral("Informe o servidor (Cloud/Server).")));
        return out;
    }
    // The cycle asks this first: where the answer is no, it neither syncs nor backs up, even
    // with the cloud answering below.
    if (!temInternet(cfg_.connectivity))
        out.push_back(aviso(kNuvem,
                            QStringLiteral("Esta máquina conta como sem internet (Cycle/Connectivity=%1): cada ciclo "
                                           "termina sem internet, sem sincronizar nem enviar o backup.")
                                .arg(cfg_.connectivity),
                            cfg_.connectivity == QLatin1String("offline")
                                ? QStringLiteral("Use Cycle/Connectivity=auto para a loja voltar a sincronizar.")
                                : QStringLiteral("Confira a rota padrão da rede; se a nuvem e o FTP são alcançados "
                                                 "sem ela, use Cycle/Connectivity=online.")));
    // The time means something only if this is the first use of conexao() on the object; with a
    // stored connection it would be close to zero. Tudo() and DaAbaNuvem() therefore run this
    // check before the others that use the cloud.
    QElapsedTimer tempo;
    tempo.start();
    QString falha;
    ConexaoNuvem* c = conexao(&falha);
    if (!c) {
        // The raw message is sorted into a kind to choose the Portuguese sentence, and kept whole
        // in the details for whoever needs the exact words.
        out.push_back(erro(kNuvem, resumoDaFalha(classificaNuvem(falha)),
                           QStringLiteral("Confira servidor, porta, usuário, senha e rede; o tempo máximo é "
                                          "Cloud/ConnectTimeout (%1 s).")
                               .arg(cfg_.nuvem.connectTimeout),
                           falha));
        return out;
    }
    // Milliseconds become seconds with one decimal in Portuguese notation: 1234 ms reads 1,2 s.
    out.push_back(
        ok(kNuvem, QStringLiteral("Conectado a %1 em %2 s.")
                       .arg(c->describe(), QLocale(QLocale::Portuguese).toString(tempo.elapsed() / 1000.0, 'f', 1))));
    try {
        const CatalogoNuvem::Servidor s = CatalogoNuvem(*c).servidor();
        // An empty setting leaves the choice to libpq, whose default is prefer, so that is the
        // mode named in the line. Only the two verify modes are reported as a verified
        // certificate, because encryption alone does not prove who the server is.
        const QString modo = cfg_.nuvem.sslMode.isEmpty() ? QStringLiteral("prefer") : cfg_.nuvem.sslMode;
        const bool verificada = modo == QLatin1String("verify-ca") || modo == QLatin1String("verify-full");
        // Taken from the open connection, since a mode such as prefer goes on without encryption
        // when the server offers no TLS.
        if (!s.cifrada)
            out.push_back(aviso(kNuvem,
                                QStringLiteral("Conexão sem criptografia (Cloud/SSLMode=%1): usuário, senha e "
                                               "dados passam abertos.")
                                    .arg(modo),
                                QStringLiteral("Se o servidor aceita TLS, use Cloud/SSLMode=verify-full.")));
        else
            out.push_back(ok(
                kNuvem, QStringLiteral("Conexão criptografada (%1), certificado do servidor %2 "
                                       "(Cloud/SSLMode=%3).")
                            .arg(s.versaoTls,
                                 verificada ? QStringLiteral("verificado") : QStringLiteral("não verificado"), modo)));
        out.push_back(ok(
            kNuvem, QStringLiteral("Servidor PostgreSQL %1; banco %2; usuário %3.").arg(s.versao, s.banco, s.usuario)));
    } catch (const std::exception& e) {
        // The connection did open, so this error stands beside the line that says so and does not
        // replace it.
        out.push_back(erro(kNuvem, QStringLiteral("O servidor não respondeu a uma consulta simples."),
                           QStringLiteral("Confira a rede e o servidor."), QString::fromUtf8(e.what())));
    }
    return out;
}

// Checks the cloud tables, and then what the shop's product codes and register entry mean for it.
// It leaves codigosInteirosNaNuvem_ behind for linhaDosCodigos(), so it has to run before
// LojaLocal() on the same object.
Linhas Verificacao::TabelasDaNuvem() {
    Linhas out;
    QString falhaLoja;
    // Null in two cases: at the office, where the record is not asked for, and when CadLojas
    // cannot be read. soEscritorio_ tells them apart below, and only the second is an error.
    const RegistroDaLoja* l = soEscritorio_ ? nullptr : loja(&falhaLoja);
    const bool sincroniza = !l || naListaPermitida(*l);
    // At the office there is no store record to read: only the tables that name no store.
    if (!l && !soEscritorio_)
        out.push_back(erro(kTabelas, QStringLiteral("O registro da loja (CadLojas) não pôde ser lido."),
                           QStringLiteral("Confira a pasta das tabelas e o arquivo CadLojas.ADT."), falhaLoja));
    else if (l)
        out.push_back(linhaDaLoja(*l));

    QString falha;
    ConexaoNuvem* c = conexao(&falha);
    // The store's line is already in out, so the technician still gets what the local record says
    // when the cloud cannot be reached.
    if (!c) {
        out.push_back(erro(kTabelas, QStringLiteral("As tabelas da nuvem não foram verificadas: sem conexão."),
                           QStringLiteral("Resolva primeiro a conexão com a nuvem."), falha));
        return out;
    }
    // Without a store record the production tables are the ones examined.
    const bool producao = !l || l->Producao();
    CatalogoNuvem catalogo(*c);
    for (const esquema::TabelaDaNuvem& t : esquema::tabelasDaNuvem())
        if (!t.daLoja || (!l && !soEscritorio_) || sincroniza)
            out.push_back(examinaTabela(catalogo, t, producao));

    // Has to follow the loop, in which examinaTabela() finds out how the codes are kept. A product
    // table that is missing or could not be examined leaves no value, and value_or(false) then
    // skips the comparison.
    if (l && sincroniza && codigosInteirosNaNuvem_.value_or(false))
        if (std::optional<Linha> linha = codigosQueMudariam(*l))
            out.push_back(*linha);

    if (l)
        out.push_back(linhaDoCadastro(*l, cadastro()));
    return out;
}

// Gives one line per table: the first problem met, from a missing table to missing columns to a
// missing key, or Ok. An exception becomes an error for this table alone, so the caller's loop
// goes on with the next.
Linha Verificacao::examinaTabela(CatalogoNuvem& catalogo, const esquema::TabelaDaNuvem& t, bool producao) {
    const QString nome = t.nome(producao);
    try {
        // No value means that the table does not exist. The name differs from t.base for a store
        // in homologation, and the longer sentence then explains the suffix.
        const std::optional<std::map<QString, TipoDeValor>> colunas = catalogo.colunas(nome);
        if (!colunas)
            return erro(kTabelas,
                        nome != t.base ? QStringLiteral("%1 não existe (a loja está em homologação e usa as "
                                                        "tabelas _tmp).")
                                             .arg(nome)
                                       : QStringLiteral("%1 não existe.").arg(nome),
                        QStringLiteral("Peça ao escritório para criar a tabela %1 no banco %2.")
                            .arg(nome, cfg_.nuvem.database));
        // The missing columns are collected before returning, so that the office can add them in
        // one go.
        QStringList faltam;
        for (const QString& col : t.colunas)
            if (!colunas->count(col))
                faltam << col;
        if (!faltam.isEmpty())
            return erro(kTabelas,
                        (faltam.size() > 1 ? QStringLiteral("%1: faltam as colunas %2.")
                                           : QStringLiteral("%1: falta a coluna %2."))
                            .arg(nome, faltam.join(QStringLiteral(", "))),
                        QStringLiteral("Peça ao escritório para acrescentar %1 à tabela %2.")
                            .arg(faltam.join(QStringLiteral(", ")), nome));
        // Remembered for the checks that compare codes. One integer column of the two is enough,
        // since either can alter a code. If at() does not find a column it throws, and the catch
        // below turns that into this table's error line.
        if (t.base == QLatin1String("loja_cadprodutos"))
            codigosInteirosNaNuvem_ = colunas->at(QString::fromUtf8(t.coluna(u"codgrupo"))) == TipoDeValor::Integer ||
                                      colunas->at(QString::fromUtf8(t.coluna(u"codproduto"))) == TipoDeValor::Integer;
        // The key is used to find a row that is to be changed or deleted, so a table that is not
        // altered needs no more than its columns.
        if (!t.alterada)
            return ok(kTabelas, QStringLiteral("%1: todas as colunas usadas existem.").arg(nome));
        const QStringList chave = catalogo.chave(nome);
        if (chave.isEmpty())
            return aviso(kTabelas,
                         QStringLiteral("%1: sem chave primária; uma linha a alterar ou apagar é "
                                        "identificada pela posição, lida e travada na mesma transação.")
                             .arg(nome),
                         QStringLiteral("Funciona; uma chave primária na tabela deixa as alterações mais "
                                        "simples e rápidas."));
        return ok(kTabelas, QStringLiteral("%1: colunas ok; cada linha é identificada pela chave (%2).")
                                .arg(nome, chave.join(QStringLiteral(", "))));
    } catch (const std::exception& e) {
        return erro(kTabelas, QStringLiteral("%1 não pôde ser examinada.").arg(nome),
                    QStringLiteral("Confira as permissões do usuário %1 no banco.").arg(cfg_.nuvem.userName),
                    QString::fromUtf8(e.what()));
    }
}

// A code the cloud's integer columns would turn into another product's; nothing when the shop's
// products cannot be read (their own line says so).
std::optional<Linha> Verificacao::codigosQueMudariam(const RegistroDaLoja& l) {
    // Looks for codes that would not survive an integer column, in the way that 01 would become 1.
    // Reading the products can fail without a line here, so an empty result does not mean that the
    // codes fit; when they do, the method returns an Ok line.
    const esquema::TabelaDaLoja& produtos = esquema::daLoja(u"CadProdutos");
    ArquivoDaLoja a(cfg_.aliasPath, produtos.nome);
    QString f;
    const auto codigos = a.linhas({produtos.campo(u"CodGrupo"), produtos.campo(u"CodProduto")}, 0, &f);
    if (!codigos)
        return std::nullopt;
    QStringList recusados;
    qsizetype total = 0;
    // A product counts once even if both its codes fail. Only the first kExemplos are kept for the
    // text while total goes on: with 7 refused products, 5 are named and exemplos() adds "e mais
    // 2". value() gives an empty string for a missing field instead of failing.
    for (const QStringList& p : *codigos)
        if (!sync::CodigoCabe(TipoDeValor::Integer, p.value(0)) ||
            !sync::CodigoCabe(TipoDeValor::Integer, p.value(1))) {
            if (recusados.size() < kExemplos)
                recusados << p.value(0) + QLatin1Char('/') + p.value(1);
            ++total;
        }
    const QString tabela = l.Tabela(QStringLiteral("loja_cadprodutos"));
    if (total)
        return aviso(kTabelas,
                     (total == 1 ? QStringLiteral("%1 guarda os códigos de produto como números inteiros, e %2 "
                                                  "produto da loja tem código que viraria outro (grupo/produto): "
                                                  "%3.")
                                 : QStringLiteral("%1 guarda os códigos de produto como números inteiros, e %2 "
                                                  "produtos da loja têm códigos que virariam outro (grupo/produto): "
                                                  "%3."))
                         .arg(tabela)
                         .arg(total)
                         .arg(exemplos(recusados, total)),
                     QStringLiteral("Esses produtos são recusados e apontados a cada ciclo: peça ao "
                                    "escritório colunas codgrupo e codproduto de texto, ou corrija os "
                                    "códigos na loja."));
    return ok(kTabelas, QStringLiteral("%1 guarda os códigos como inteiros, e todos os códigos da "
                                       "loja cabem neles.")
                            .arg(tabela));
}

// The customer register: whether this store's backup runs, and where it goes.
Linha Verificacao::linhaDoCadastro(const RegistroDaLoja& l, const Cadastro& k) const {
    // The order of the tests matters: cliente can be relied on only if lido holds, and codcliente
    // only if cliente does. No customer, no backup row and no backup asked for are warnings, since
    // a store may be meant to have none. An unreadable register or a refused folder is an error,
    // because a wanted backup may then not arrive.
    if (!k.lido)
        return erro(kTabelas, QStringLiteral("O cadastro de clientes (crm_cadclientes) não pôde ser lido."),
                    QStringLiteral("Confira a tabela e as permissões do usuário %1.").arg(cfg_.nuvem.userName),
                    k.falha);
    // Kept apart from the next case because the remedy differs: here the shop's own table lacks
    // the number, there the office's register lacks the customer.
    if (!k.cliente && l.CNPJ.trimmed().isEmpty())
        return aviso(kTabelas,
                     QStringLiteral("O registro da loja (CadLojas) não tem CNPJ: a loja não é achada no cadastro de "
                                    "clientes, e o backup não roda."),
                     QStringLiteral("Informe o CNPJ da loja em CadLojas, no sistema do caixa."));
    if (!k.cliente)
        return aviso(kTabelas,
                     QStringLiteral("Nenhum cliente em crm_cadclientes com cpfcnpj %1: o backup não roda.")
                         .arg(l.CnpjPara(u"crm_cadclientes")),
                     QStringLiteral("Se a loja deve ter backup, peça ao escritório o cadastro com o CNPJ "
                                    "exatamente como está em CadLojas."));
    if (!k.app)
        return aviso(
            kTabelas,
            QStringLiteral("O cliente %1 não tem linha em crm_cadclientesapp: o backup não roda.").arg(k.codcliente),
            QStringLiteral("Se a loja deve ter backup, peça ao escritório a linha do cliente."));
    if (!k.permiteBackup())
        return aviso(kTabelas,
                     QStringLiteral("O cadastro do cliente %1 não pede backup (utilizabkp desligado ou "
                                    "caminhobkp vazio): o backup não roda.")
                         .arg(k.codcliente),
                     QStringLiteral("Se a loja deve ter backup, peça ao escritório para ligá-lo."));
    // The path goes in through the last arg() of the text, here and in the Ok line below, so a %
    // sequence in it is not replaced by a later call.
    if (!k.recusa.isEmpty())
        return erro(kTabelas,
                    QStringLiteral("A pasta de backup do cliente %1 (caminhobkp '%2') é recusada: o backup não "
                                   "é enviado.")
                        .arg(k.codcliente)
                        .arg(k.caminho),
                    QStringLiteral("Peça ao escritório um caminho relativo, sem '..', como BACKUP/%1.")
                        .arg(l.CnpjPara(esquema::UsoDoCnpj::PastaNoFtp)),
                    k.recusa);
    return ok(
        kTabelas,
        QStringLiteral("Cadastro do cliente %1: backup ligado, enviado para /%2.").arg(k.codcliente).arg(k.caminho));
}

Linhas Verificacao::Hora() {
    Linhas out;
    QString falha;
    ConexaoNuvem* c = conexao(&falha);
    // The zones are only shown. The difference is taken between times counted from the epoch, so a
    // wrong time zone alone does not appear as a clock error; the two names let the technician
    // notice it.
    const QString zonaLocal = QString::fromUtf8(QTimeZone::systemTimeZoneId());
    if (!c) {
        out.push_back(erro(kRelogio, QStringLiteral("O relógio não foi comparado com o da nuvem: sem conexão."),
                           QStringLiteral("Resolva primeiro a conexão com a nuvem."), falha));
        return out;
    }
    try {
        CatalogoNuvem catalogo(*c);
        // Two local readings enclose the query, and their midpoint is compared with the server's
        // time, so that the query's own duration hardly counts as a clock error: 1000 ms before
        // and 1400 ms after give 1200 ms.
        const qint64 antes = agora().toMSecsSinceEpoch();
        const CatalogoNuvem::Relogio servidor = catalogo.relogio();
        const qint64 depois = agora().toMSecsSinceEpoch();
        const qint64 local = antes + (depois - antes) / 2;
        // Absolute, because either clock may be ahead, and cut to whole seconds. A difference of
        // 120 999 ms counts as 120 s and is accepted, 121 s gives the plain warning, and from 3600
        // s on the stronger one applies.
        const qint64 diferencaS = std::llabs(servidor.msDesdeEpoca - local) / 1000;
        const QString texto = QStringLiteral("Loja %1 (%2), servidor %3 (%4): diferença de %5.")
                                  .arg(QDateTime::fromMSecsSinceEpoch(local).toString(kFormatoDataHora), zonaLocal,
                                       servidor.texto, servidor.fuso, diferenca(diferencaS));
        // The cycle runs with any clock, so no difference fails the check; hours off change
        // what it does, and the line says how.
        if (diferencaS >= kDiferencaGrandeS)
            out.push_back(aviso(kRelogio,
                                texto + QStringLiteral(" O ciclo roda, mas com a data errada: o arquivo de backup "
                                                       "leva o nome de outro dia (e substitui o daquele dia no "
                                                       "servidor), e o registro de controle e as datas que o ciclo "
                                                       "grava ficam erradas."),
                                QStringLiteral("Acerte já o relógio deste computador (ou o do servidor), de "
                                               "preferência por sincronização automática (NTP).")));
        else if (diferencaS > kDiferencaMaximaS)
            out.push_back(aviso(kRelogio, texto,
                                QStringLiteral("Acerte o relógio deste computador (ou o do servidor): as vendas do dia "
                                               "e a data do arquivo de backup dependem dele; até %1 min de diferença.")
                                    .arg(kDiferencaMaximaS / 60)));
        else
            out.push_back(ok(kRelogio, texto));
    } catch (const std::exception& e) {
        out.push_back(erro(kRelogio, QStringLiteral("O relógio do servidor não pôde ser lido."),
                           QStringLiteral("Confira a conexão com a nuvem."), QString::fromUtf8(e.what())));
    }
    return out;
}

// Checks the shop's table files on disk. It works without the cloud, but the line about product
// codes depends on what TabelasDaNuvem() found before it.
Linhas Verificacao::LojaLocal() {
    Linhas out;
    const QString pasta = cfg_.aliasPath;
    // isDir() is also false for a path that names a file, which gets the same error. Ending here
    // gives one line about the folder instead of one for each table that cannot be found in it.
    if (pasta.isEmpty() || !QFileInfo(pasta).isDir()) {
        out.push_back(erro(
            kLoja,
            pasta.isEmpty() ? QStringLiteral("A pasta das tabelas (Aliases/%1) não está definida.").arg(cfg_.localAlias)
                            : QStringLiteral("A pasta das tabelas %1 não existe.").arg(pasta),
            QStringLiteral("Informe a pasta das tabelas do caixa na aba Loja de reposicao --setup.")));
        return out;
    }
    out.push_back(ok(kLoja, QStringLiteral("Pasta das tabelas %1 (alias %2).").arg(pasta, cfg_.localAlias)));
    // As the cycle reads them: a store off the allow-list is only backed up, and needs only its
    // store record; one whose record cannot be read is asked for everything.
    const RegistroDaLoja* l = loja(nullptr);
    const bool sincroniza = !l || naListaPermitida(*l);
    for (const esquema::TabelaDaLoja& t : esquema::tabelasDaLoja())
        if (sincroniza || !t.daSincronizacao)
            examinaArquivo(t, out);
    if (!sincroniza)
        out.push_back(ok(kLoja, QStringLiteral("Loja fora da lista de lojas sincronizadas: só o registro da loja é "
                                               "lido; as outras tabelas vão inteiras no backup.")));
    return out;
}

// One table file: there, readable, sound, with every field the cycle names.
void Verificacao::examinaArquivo(const esquema::TabelaDaLoja& t, Linhas& out) {
    // Goes from finding the file to its integrity and then to its fields, and stops at the first
    // problem, since each step needs the one before. A table gives one line, and CadProdutos one
    // more about its codes when it passes.
    ArquivoDaLoja a(cfg_.aliasPath, t.nome);
    if (!a.encontrado()) {
        out.push_back(erro(kLoja, QStringLiteral("%1.ADT não foi encontrada.").arg(t.nome),
                           QStringLiteral("Confira a pasta das tabelas: o caixa guarda ali %1.ADT.").arg(t.nome),
                           a.falha()));
        return;
    }
    const QString arquivo = QFileInfo(a.caminho()).fileName();
    QString falha;
    const std::optional<QStringList> integra = a.integridade(&falha);
    if (!integra) {
        out.push_back(erro(kLoja, QStringLiteral("%1 não pode ser lida.").arg(arquivo),
                           QStringLiteral("Confira as permissões do arquivo e se ele é mesmo uma tabela do caixa; "
                                          "restaure-o do último backup se estiver danificado."),
                           falha));
        return;
    }
    // A list that starts with "ok" means a sound table; otherwise it holds the problems found, and
    // the first kExemplos of them go into the details. An empty list confirms nothing and counts
    // as damage.
    if (integra->empty() || integra->front() != QLatin1String("ok")) {
        out.push_back(erro(kLoja, QStringLiteral("%1 está danificada.").arg(arquivo),
                           QStringLiteral("Restaure a tabela do último backup (reposicao --restore) com o caixa "
                                          "fechado."),
                           integra->mid(0, kExemplos).join(QStringLiteral("; "))));
        return;
    }
    QStringList faltam;
    // A null type marks a field that the table does not have. The test is isNull() and not
    // isEmpty(), so a type that is empty but not null does not make a field missing.
    for (const QString& campo : t.campos)
        if (a.tipoDe(campo).isNull())
            faltam << campo;
    if (!faltam.isEmpty()) {
        out.push_back(erro(kLoja,
                           QStringLiteral("%1: faltam campos: %2.").arg(arquivo, faltam.join(QStringLiteral(", "))),
                           QStringLiteral("A versão do sistema do caixa não tem os campos que a sincronização usa; "
                                          "atualize-o.")));
        return;
    }
    out.push_back(
        ok(kLoja, QStringLiteral("%1: abre, íntegra, com os %2 campos usados.").arg(arquivo).arg(t.campos.size())));
    // Comes after the field test, because linhaDosCodigos() reads the types of two fields.
    if (t.nome == QLatin1String("CadProdutos"))
        out.push_back(linhaDosCodigos(a));
}

// How the shop keeps its product codes, beside how the cloud keeps them.
Linha Verificacao::linhaDosCodigos(const ArquivoDaLoja& a) const {
    const QString grupo = a.tipoDe(QStringLiteral("CodGrupo")), produto = a.tipoDe(QStringLiteral("CodProduto"));
    // One integer field is enough to treat the shop's codes as integers, the same rule
    // examinaTabela() applies to the cloud's columns.
    const bool inteiros = sqlite::tipoDaDeclaracao(grupo.toUtf8()) == TipoDeValor::Integer ||
                          sqlite::tipoDaDeclaracao(produto.toUtf8()) == TipoDeValor::Integer;
    const QString tipos = QStringLiteral("CodGrupo %1, CodProduto %2").arg(grupo, produto);
    if (!inteiros)
        return ok(kLoja, QStringLiteral("Códigos de produto em texto (%1): 01 e 1 são produtos "
                                        "diferentes, como o caixa os grava.")
                             .arg(tipos));
    // When the cloud's product table was not examined there is no value, which is taken as not
    // integer and leads to the warning below. With text codes in the cloud, 01 and 1 can be two
    // products, and an integer field cannot hold them apart.
    if (codigosInteirosNaNuvem_.value_or(false))
        return ok(kLoja, QStringLiteral("Códigos de produto inteiros (%1), como na nuvem.").arg(tipos));
    return aviso(kLoja,
                 QStringLiteral("Códigos de produto inteiros (%1): um código com zeros à esquerda "
                                "vindo da nuvem (01) será recusado e apontado, nunca tomado por 1.")
                     .arg(tipos),
                 QStringLiteral("Peça ao escritório que os códigos enviados a esta loja sejam "
                                "números sem zeros à esquerda."));
}

Linhas Verificacao::Ftp() {
    Linhas out;
    // Comes first because it decides whether a missing host matters and which folder to probe. It
    // tries the cloud connection if that was not done yet, so this check can also wait for the
    // cloud's timeout.
    const Cadastro& k = cadastro();
    if (cfg_.ftp.host.isEmpty()) {
        // A missing host is fine only if the register was read and asks for no backup. With an
        // unread register it stays an error, since a backup may well be wanted.
        if (k.lido && !k.permiteBackup())
            out.push_back(ok(kFtp, QStringLiteral("Sem servidor FTP (FTP/Host); o cadastro também não pede backup.")));
        else
            out.push_back(erro(kFtp,
                               QStringLiteral("O servidor FTP (FTP/Host) não está definido: o backup não é "
                                              "enviado."),
                               QStringLiteral("Informe o servidor na aba Backup (FTP) de reposicao --setup.")));
        return out;
    }
    QString senha;
    try {
        senha = senhaFtp ? senhaFtp() : QString();
    } catch (const std::exception& e) {
        out.push_back(erro(kFtp, QStringLiteral("A senha do FTP não foi encontrada: o servidor não foi verificado."),
                           QStringLiteral("Grave-a com reposicao --set-password ftp."), QString::fromUtf8(e.what())));
        return out;
    }
    // The probe goes where the upload would go, through the upload's own client and folder
    // step; without the register's folder it only logs in.
    const bool comPasta = k.lido && k.permiteBackup() && k.recusa.isEmpty();
    SemProgresso semProgresso;
    qint64 bytes = 0;
    // The request has the form of a real upload, but arquivo stays empty because no archive is
    // sent. The folder is filled in only if the register was read, asks for a backup and has a
    // path that is not refused, so the probe writes nothing where the backup itself would not go.
    const backup::PedidoEnvio pedido{.ftp = cfg_.ftp,
                                     .senha = senha,
                                     .arquivo = {},
                                     .caminhobkp = comPasta ? backup::PastaRemota(k.caminho) : QString(),
                                     .cnpjNormalizado = {},
                                     .ui = semProgresso,
                                     .BytesToTransfer = bytes,
                                     .etapa = {}};
    const backup::ResultadoDaSonda r = backup::SondaEnvio(pedido);
    if (!linhaDaEntrada(r, cfg_.ftp, out))
        return out;
    // This test and the two after it repeat the conditions of comPasta. Where one fails, the probe
    // was given no folder, and linhasDaSonda() would report on an empty path.
    if (!k.lido) {
        out.push_back(aviso(kFtp, textoSemCadastro(k.causa), acaoSemCadastro(k.causa), k.falha));
        return out;
    }
    if (!k.permiteBackup()) {
        out.push_back(ok(kFtp, QStringLiteral("O cadastro não pede backup: a pasta da loja não é usada.")));
        return out;
    }
    if (!k.recusa.isEmpty())
        return out; // the register's line names the folder it refuses
    linhasDaSonda(r, out);
    // Called after a failed probe as well, since that too can leave files on the server.
    linhaDaLimpeza(r, out);
    return out;
}

// Checks that the working folder exists, accepts files and has room for the next backup. The first
// two are errors that end the check; the room is an estimate and only warns.
Linhas Verificacao::PastaDeTrabalho() {
    Linhas out;
    const QString pasta = cfg_.pastaBackup();
    const QFileInfo info(pasta);
    if (!info.isDir()) {
        out.push_back(erro(kTrabalho, QStringLiteral("A pasta de trabalho %1 não existe.").arg(pasta),
                           QStringLiteral("Crie a pasta (ou ajuste Paths/Root): o backup não a cria.")));
        return out;
    }
    {
        // Writing is tried for real, because permissions alone do not reveal a read-only disk. The
        // XXXXXX is replaced to form a unique name, so no existing file is touched. The file is
        // deleted when teste leaves this inner block, before the free space is read.
        QTemporaryFile teste(QDir(pasta).filePath(QStringLiteral(".reposicao-verificacao-XXXXXX")));
        if (!teste.open()) {
            out.push_back(erro(kTrabalho, QStringLiteral("A pasta de trabalho %1 não aceita gravação.").arg(pasta),
                               QStringLiteral("Dê ao usuário deste programa o direito de gravar na pasta."),
                               teste.errorString()));
            return out;
        }
    }
    // Twice the last archive: the inner archives and the final one stand there together.
    qint64 ultimo = -1;
    // The starting value of -1 tells "no archive" from an archive of 0 bytes. With several
    // archives max() keeps the largest size, so a small one does not lower the estimate: 300 MB
    // and 200 MB lead to a need of 600 MB.
    for (const QFileInfo& f : QDir(pasta).entryInfoList({QStringLiteral("BACKUP_*.zip")}, QDir::Files))
        ultimo = std::max(ultimo, f.size());
    qint64 precisa = 0;
    QString base;
    if (ultimo >= 0) {
        precisa = 2 * ultimo;
        base = QStringLiteral("o dobro do último arquivo, %1").arg(tamanho(ultimo));
    } else {
        // The patterns list both spellings of the extensions for file systems that distinguish
        // case. A file matching two patterns is still listed once, so its size is not added twice.
        for (const QFileInfo& f :
             QDir(cfg_.aliasPath)
                 .entryInfoList({QStringLiteral("*.ADT"), QStringLiteral("*.ADI"), QStringLiteral("*.ADM"),
                                 QStringLiteral("*.adt"), QStringLiteral("*.adi"), QStringLiteral("*.adm")},
                                QDir::Files))
            precisa += f.size();
        base = QStringLiteral("o total das tabelas, ainda sem arquivo de backup");
    }
    // bytesAvailable() is what this user may still write, which can be less than the free space
    // when the system reserves some. It is -1 if the volume cannot be determined, and since
    // precisa is not negative the warning then appears.
    const QStorageInfo disco(pasta);
    const qint64 livre = disco.bytesAvailable();
    const QString texto =
        QStringLiteral("%1: grava; %2 livres, precisa de %3 (%4).").arg(pasta, tamanho(livre), tamanho(precisa), base);
    // An estimate: the cycle runs, and only a backup that does not fit fails, naming the disk.
    if (livre < precisa)
        out.push_back(aviso(kTrabalho, texto,
                            QStringLiteral("Libere espaço no disco da pasta de trabalho: o backup pode não caber.")));
    else
        out.push_back(ok(kTrabalho, texto));
    return out;
}

// The last upload against the cadence: one that takes longer keeps the shop's link busy all day.
static std::optional<Linha> linhaDoUltimoEnvio(const Config& cfg) {
    const std::optional<backup::AndamentoDoEnvio> a = backup::RegistroDoAndamento::para(cfg.arquivo).le();
    if (!a)
        return std::nullopt;
    const QString grupo = QStringLiteral("Envio do backup");
    // A warning goes before the plain duration, even for an upload that was completed. The text
    // gets a capital first letter and a full stop here to stand as a sentence. An upload that is
    // not marked as sent and gives no warning produces no line.
    if (const QString texto = backup::AvisoDoUltimoEnvio(*a, cfg.minutesBetweenUploads); !texto.isEmpty())
        return aviso(grupo, texto.left(1).toUpper() + texto.mid(1) + QLatin1Char('.'),
                     QStringLiteral("Aumente Backup/MinutesBetweenUploads (por exemplo para 60) ou limite o envio com "
                                    "FTP/MaxUploadRate para o link da loja sobrar para o caixa."));
    if (a->fase == backup::AndamentoDoEnvio::Fase::Enviado)
        return ok(grupo, QStringLiteral("O último envio levou %1 para %2.")
                             .arg(backup::DuracaoLegivel(a->segundos()), tamanho(a->bytes)));
    return std::nullopt;
}

// An office is recognised by having neither a table folder nor an FTP host. With either of them
// set, the settings count as a shop's, and the one that is missing is reported by the checks.
Linhas Verificacao::Tudo() {
    // The office's settings (only [Cloud], for --lojas): no shop to read, back up or send.
    soEscritorio_ = cfg_.aliasPath.isEmpty() && cfg_.ftp.host.isEmpty();
    // Needs soEscritorio_ already set, since it reads it, as TabelasDaNuvem() and the choice of
    // checks below do.
    Linhas out = Configuracoes();
    if (!arquivoUsavel_)
        return out; // the rest would check defaults, not this shop
    using Parte = Linhas (Verificacao::*)();
    // Nuvem() comes first so that it times the opening of the connection, and TabelasDaNuvem()
    // comes before LojaLocal(), which uses its finding about the codes. The office's list leaves
    // out the checks of the shop's tables, the FTP host and the working folder.
    const std::vector<Parte> partes =
        soEscritorio_ ? std::vector<Parte>{&Verificacao::Nuvem, &Verificacao::TabelasDaNuvem, &Verificacao::Hora,
                                           &Verificacao::Monitoramento}
                      : std::vector<Parte>{&Verificacao::Nuvem,        &Verificacao::TabelasDaNuvem,
                                           &Verificacao::Hora,         &Verificacao::LojaLocal,
                                           &Verificacao::Ftp,          &Verificacao::PastaDeTrabalho,
                                           &Verificacao::Monitoramento};
    // The entries are pointers to member functions, called on this same object, which is how the
    // checks share the stored connection, store record and register.
    for (const Parte v : partes) {
        Linhas l = (this->*v)();
        out.insert(out.end(), l.begin(), l.end());
    }
    if (!soEscritorio_)
        if (std::optional<Linha> l = linhaDoUltimoEnvio(cfg_))
            out.push_back(*l);
    return out;
}

// Runs the cloud's checks alone, in the order Tudo() gives them. It does not load the settings
// file first, so it tests the values passed to the constructor whether or not they have been
// saved.
Linhas Verificacao::DaAbaNuvem() {
    Linhas out = Nuvem();
    for (Linhas (Verificacao::*v)() : {&Verificacao::TabelasDaNuvem, &Verificacao::Hora}) {
        Linhas l = (this->*v)();
        out.insert(out.end(), l.begin(), l.end());
    }
    return out;
}

// The store's folder comes from the customer register, so this check uses the cloud too. If the
// cloud fails, the FTP login is still tried, and once it works a warning says why the folder was
// not checked.
Linhas Verificacao::DaAbaFtp() {
    return Ftp();
}

} // namespace rp::verificacao
