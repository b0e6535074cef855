#include "Configuracao.h"

#include "JanelaVerificacao.h"

#include "Credenciais.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>
#include <QSettings>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTabWidget>
#include <QThread>
#include <QVBoxLayout>

#include <memory>

namespace rp {

namespace {

QSpinBox* numero(int min, int max, const QString& sufixo = {}) {
    auto* s = new QSpinBox;
    s->setRange(min, max);
    s->setSuffix(sufixo);
    return s;
}

// A text field with a button that picks a file or a folder into it.
QWidget* comEscolha(QLineEdit* campo, bool pasta, const QString& titulo) {
    auto* w = new QWidget;
    auto* h = new QHBoxLayout(w);
    h->setContentsMargins(0, 0, 0, 0);
    h->addWidget(campo);
    auto* b = new QPushButton(QStringLiteral("..."));
    b->setFixedWidth(32);
    b->setToolTip(titulo);
    h->addWidget(b);
    QObject::connect(b, &QPushButton::clicked, campo, [campo, pasta, titulo] {
        const QString atual = campo->text();
        const QString escolhido = pasta ? QFileDialog::getExistingDirectory(campo->window(), titulo, atual)
                                        : QFileDialog::getOpenFileName(campo->window(), titulo, atual);
        if (!escolhido.isEmpty())
            campo->setText(escolhido);
    });
    return w;
}

void escolhas(QComboBox* c, const QList<std::pair<QString, QString>>& itens) {
    for (const auto& [valor, texto] : itens)
        c->addItem(texto, valor);
}

void seleciona(QComboBox* c, const QString& valor) {
    const int i = c->findData(valor.toLower());
    if (i >= 0)
        c->setCurrentIndex(i);
    else if (c->isEditable())
        c->setEditText(valor);
}

QString valorDe(const QComboBox* c) {
    const int i = c->findText(c->currentText());
    if (i >= 0 && c->itemData(i).isValid())
        return c->itemData(i).toString();
    return c->currentText().trimmed();
}

// Desktop entry Exec quoting: arguments with reserved characters go in double quotes, with
// '"', '`', '$' and '\' escaped; '%' is doubled everywhere.
QString argumentoExec(QString a) {
    a.replace(QLatin1Char('%'), QLatin1String("%%"));
    static const QString reservados = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    bool cita = a.isEmpty();
    for (QChar c : a)
        cita = cita || reservados.contains(c);
    if (!cita)
        return a;
    QString q;
    for (QChar c : a) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            q += QLatin1Char('\\');
        q += c;
    }
    return QLatin1Char('"') + q + QLatin1Char('"');
}

} // namespace

TConfiguracao::TConfiguracao(const QString& arquivo, QWidget* parent, const QString& programa)
    : QDialog(parent), arquivo_(QFileInfo(arquivo).absoluteFilePath()),
      programa_(programa.isEmpty() ? QCoreApplication::applicationFilePath() : programa) {
    setWindowTitle(QStringLiteral("Configurações do Reposicao"));
    auto* abas = new QTabWidget;

    auto* nuvem = new QWidget;
    auto* fn = new QFormLayout(nuvem);
    CloudServer = new QLineEdit;
    CloudPort = numero(0, 65535);
    CloudPort->setSpecialValueText(QStringLiteral("padrão (5432)"));
    CloudDatabase = new QLineEdit;
    CloudUser = new QLineEdit;
    CloudPassword = new QLineEdit;
    CloudPassword->setEchoMode(QLineEdit::Password);
    CloudSSLMode = new QComboBox;
    escolhas(CloudSSLMode,
             {{QString(), QStringLiteral("padrão da libpq (prefer)")},
              {QStringLiteral("disable"), QStringLiteral("disable: sem criptografia")},
              {QStringLiteral("allow"), QStringLiteral("allow")},
              {QStringLiteral("prefer"), QStringLiteral("prefer: criptografa se o servidor aceitar")},
              {QStringLiteral("require"), QStringLiteral("require: sempre criptografada")},
              {QStringLiteral("verify-ca"), QStringLiteral("verify-ca: confere o certificado")},
              {QStringLiteral("verify-full"), QStringLiteral("verify-full: confere o certificado e o nome")}});
    CloudSSLRootCert = new QLineEdit;
    CloudSSLRootCert->setPlaceholderText(QStringLiteral("~/.postgresql/root.crt"));
    CloudConnectTimeout = numero(1, 3600, QStringLiteral(" s"));
    TestaNuvem1 = new QPushButton(QStringLiteral("Testar conexão"));
    ResultadoNuvem = new QLabel;
    fn->addRow(QStringLiteral("Servidor:"), CloudServer);
    fn->addRow(QStringLiteral("Porta:"), CloudPort);
    fn->addRow(QStringLiteral("Banco de dados:"), CloudDatabase);
    fn->addRow(QStringLiteral("Usuário:"), CloudUser);
    fn->addRow(QStringLiteral("Senha:"), CloudPassword);
    fn->addRow(QStringLiteral("Criptografia (SSL):"), CloudSSLMode);
    fn->addRow(QStringLiteral("Certificado raiz:"),
               comEscolha(CloudSSLRootCert, false, QStringLiteral("Certificado raiz do servidor")));
    fn->addRow(QStringLiteral("Tempo para conectar:"), CloudConnectTimeout);
    fn->addRow(TestaNuvem1, ResultadoNuvem);
    abas->addTab(nuvem, QStringLiteral("Nuvem"));

    auto* ftp = new QWidget;
    auto* ff = new QFormLayout(ftp);
    FtpHost = new QLineEdit;
    FtpPort = numero(1, 65535);
    FtpUser = new QLineEdit;
    FtpPassword = new QLineEdit;
    FtpPassword->setEchoMode(QLineEdit::Password);
    FtpTLS = new QComboBox;
    escolhas(FtpTLS, {{QStringLiteral("off"), QStringLiteral("desligado: FTP simples")},
                      {QStringLiteral("try"), QStringLiteral("tentar: criptografa se o servidor aceitar")},
                      {QStringLiteral("require"), QStringLiteral("exigir: sempre criptografado (FTPS)")}});
    FtpCAFile = new QLineEdit;
    FtpCAFile->setPlaceholderText(QStringLiteral("autoridades do sistema"));
    FtpPinnedPublicKey = new QLineEdit;
    FtpPinnedPublicKey->setPlaceholderText(QStringLiteral("arquivo da chave, ou sha256//..."));
    FtpConnectTimeout = numero(1, 3600, QStringLiteral(" s"));
    FtpStallTimeout = numero(1, 3600, QStringLiteral(" s"));
    TestaFtp1 = new QPushButton(QStringLiteral("Testar conexão"));
    ResultadoFtp = new QLabel;
    ff->addRow(QStringLiteral("Servidor:"), FtpHost);
    ff->addRow(QStringLiteral("Porta:"), FtpPort);
    ff->addRow(QStringLiteral("Usuário:"), FtpUser);
    ff->addRow(QStringLiteral("Senha:"), FtpPassword);
    ff->addRow(QStringLiteral("Criptografia (TLS):"), FtpTLS);
    ff->addRow(QStringLiteral("Certificado da CA:"),
               comEscolha(FtpCAFile, false, QStringLiteral("Certificado da autoridade do servidor FTP")));
    ff->addRow(QStringLiteral("Chave pública fixada:"),
               comEscolha(FtpPinnedPublicKey, false, QStringLiteral("Chave pública do servidor FTP")));
    ff->addRow(QStringLiteral("Tempo para conectar:"), FtpConnectTimeout);
    ff->addRow(QStringLiteral("Tempo sem progresso:"), FtpStallTimeout);
    ff->addRow(TestaFtp1, ResultadoFtp);
    abas->addTab(ftp, QStringLiteral("Backup (FTP)"));

    auto* loja = new QWidget;
    auto* fl = new QFormLayout(loja);
    AliasPath = new QLineEdit;
    LocalAlias = new QLineEdit;
    Root = new QLineEdit;
    Root->setPlaceholderText(QDir::homePath() + QStringLiteral("/CaixaNorte"));
    Connectivity = new QComboBox;
    escolhas(Connectivity, {{QStringLiteral("auto"), QStringLiteral("automática (pela rota de rede)")},
                            {QStringLiteral("online"), QStringLiteral("sempre conectado")},
                            {QStringLiteral("offline"), QStringLiteral("sempre desconectado")}});
    CredentialsFile = new QLineEdit;
    CredentialsFile->setToolTip(QStringLiteral("Preenchido, as senhas ficam neste arquivo mesmo onde há chaveiro "
                                               "(por exemplo, num PC com login automático)."));
    IniciarComSessao = new QCheckBox(QStringLiteral("Iniciar o Reposicao junto com a sessão"));
    fl->addRow(QStringLiteral("Pasta das tabelas:"),
               comEscolha(AliasPath, true, QStringLiteral("Pasta das tabelas do ponto de venda")));
    fl->addRow(QStringLiteral("Alias:"), LocalAlias);
    fl->addRow(QStringLiteral("Pasta raiz:"), comEscolha(Root, true, QStringLiteral("Pasta raiz do CaixaNorte")));
    fl->addRow(QStringLiteral("Conexão à internet:"), Connectivity);
    fl->addRow(QStringLiteral("Arquivo de senhas:"), CredentialsFile);
    fl->addRow(QString(), IniciarComSessao);
    abas->addTab(loja, QStringLiteral("Loja"));

    for (QLabel* l : {ResultadoNuvem, ResultadoFtp}) {
        l->setTextFormat(Qt::PlainText);
        l->setWordWrap(true);
        l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    }
    auto* botoes = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel);
    botoes->button(QDialogButtonBox::Save)->setText(QStringLiteral("Salvar"));
    botoes->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("Cancelar"));
    connect(botoes, &QDialogButtonBox::accepted, this, &TConfiguracao::accept);
    connect(botoes, &QDialogButtonBox::rejected, this, &TConfiguracao::reject);
    connect(TestaNuvem1, &QPushButton::clicked, this, [this] { testa(true); });
    connect(TestaFtp1, &QPushButton::clicked, this, [this] { testa(false); });

    auto* v = new QVBoxLayout(this);
    auto* arquivoRotulo = new QLabel(QStringLiteral("Arquivo: %1").arg(QDir::toNativeSeparators(arquivo_)));
    arquivoRotulo->setTextFormat(Qt::PlainText);
    arquivoRotulo->setTextInteractionFlags(Qt::TextSelectableByMouse);
    v->addWidget(arquivoRotulo);
    v->addWidget(abas);
    v->addWidget(botoes);
    resize(520, sizeHint().height());
    carregaCampos();
}

TConfiguracao::~TConfiguracao() {
    // A test still running holds its own copies only, but its thread must end before its object.
    for (QThread* t : testes_) {
        t->wait();
        delete t;
    }
}

QString TConfiguracao::arquivoAutostart() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
        .filePath(QStringLiteral("autostart/reposicao.desktop"));
}

void TConfiguracao::carregaCampos() {
    // Straight from the file, as written: relative paths stay relative, and a value the
    // program would refuse can still be seen and mended here.
    const Config d;
    QSettings s(arquivo_, QSettings::IniFormat);
    auto texto = [&](const QString& k, const QString& padrao = {}) {
        return s.contains(k) ? s.value(k).toString().trimmed() : padrao;
    };
    auto inteiro = [&](const QString& k, int padrao) {
        bool ok = false;
        const int v = texto(k).toInt(&ok);
        return ok ? v : padrao;
    };
    CloudServer->setText(texto(QStringLiteral("Cloud/Server")));
    CloudPort->setValue(inteiro(QStringLiteral("Cloud/Port"), d.nuvem.port));
    CloudDatabase->setText(texto(QStringLiteral("Cloud/Database"), d.nuvem.database));
    CloudUser->setText(texto(QStringLiteral("Cloud/User_Name"), d.nuvem.userName));
    seleciona(CloudSSLMode, texto(QStringLiteral("Cloud/SSLMode")));
    CloudSSLRootCert->setText(texto(QStringLiteral("Cloud/SSLRootCert")));
    CloudConnectTimeout->setValue(inteiro(QStringLiteral("Cloud/ConnectTimeout"), d.nuvem.connectTimeout));
    FtpHost->setText(texto(QStringLiteral("FTP/Host")));
    FtpPort->setValue(inteiro(QStringLiteral("FTP/Port"), d.ftp.port));
    FtpUser->setText(texto(QStringLiteral("FTP/Username"), d.ftp.username));
    seleciona(FtpTLS, texto(QStringLiteral("FTP/TLS"), d.ftp.tls));
    FtpCAFile->setText(texto(QStringLiteral("FTP/CAFile")));
    FtpPinnedPublicKey->setText(texto(QStringLiteral("FTP/PinnedPublicKey")));
    FtpConnectTimeout->setValue(inteiro(QStringLiteral("FTP/ConnectTimeout"), d.ftp.connectTimeout));
    FtpStallTimeout->setValue(inteiro(QStringLiteral("FTP/StallTimeout"), d.ftp.stallTimeout));
    LocalAlias->setText(texto(QStringLiteral("Local/Alias"), d.localAlias));
    AliasPath->setText(texto(QStringLiteral("Aliases/") + LocalAlias->text()));
    Root->setText(texto(QStringLiteral("Paths/Root")));
    seleciona(Connectivity, texto(QStringLiteral("Cycle/Connectivity"), d.connectivity));
    CredentialsFile->setText(texto(QStringLiteral("Paths/Credentials")));
    CredentialsFile->setPlaceholderText(QFileInfo(arquivo_).absoluteDir().filePath(QStringLiteral("credentials.ini")));
    IniciarComSessao->setChecked(QFileInfo::exists(arquivoAutostart()));
    mostraSenhaGuardada();
}

void TConfiguracao::mostraSenhaGuardada() {
    const Config cfg = configDosCampos();
    for (auto [campo, conta] :
         {std::pair{CloudPassword, credenciais::Conta::Nuvem}, std::pair{FtpPassword, credenciais::Conta::Ftp}}) {
        const QString variavel = credenciais::variavelDeAmbiente(conta);
        if (!qEnvironmentVariableIsEmpty(variavel.toLatin1().constData()))
            campo->setPlaceholderText(QStringLiteral("definida pela variável %1").arg(variavel));
        else
            campo->setPlaceholderText(credenciais::temSenha(cfg, conta)
                                          ? QStringLiteral("gravada (deixe em branco para manter)")
                                          : QStringLiteral("não gravada"));
    }
}

Config TConfiguracao::configDosCampos() const {
    Config c;
    c.arquivo = arquivo_;
    const QDir base = QFileInfo(arquivo_).absoluteDir();
    auto caminho = [&](const QLineEdit* e) {
        const QString t = e->text().trimmed();
        return t.isEmpty() ? t : QDir::cleanPath(base.absoluteFilePath(t));
    };
    c.nuvem.server = CloudServer->text().trimmed();
    c.nuvem.port = CloudPort->value();
    c.nuvem.database = CloudDatabase->text().trimmed();
    c.nuvem.userName = CloudUser->text().trimmed();
    c.nuvem.sslMode = valorDe(CloudSSLMode);
    c.nuvem.sslRootCert = caminho(CloudSSLRootCert);
    c.nuvem.connectTimeout = CloudConnectTimeout->value();
    c.ftp.host = FtpHost->text().trimmed();
    c.ftp.port = FtpPort->value();
    c.ftp.username = FtpUser->text().trimmed();
    c.ftp.tls = valorDe(FtpTLS);
    c.ftp.caFile = caminho(FtpCAFile);
    c.ftp.pinnedPublicKey = FtpPinnedPublicKey->text().trimmed();
    if (!c.ftp.pinnedPublicKey.isEmpty() && !c.ftp.pinnedPublicKey.startsWith(QLatin1String("sha256//")))
        c.ftp.pinnedPublicKey = caminho(FtpPinnedPublicKey);
    c.ftp.connectTimeout = FtpConnectTimeout->value();
    c.ftp.stallTimeout = FtpStallTimeout->value();
    c.localAlias = LocalAlias->text().trimmed();
    c.aliasPath = caminho(AliasPath);
    c.root = Root->text().trimmed().isEmpty() ? QDir::homePath() + QStringLiteral("/CaixaNorte") : caminho(Root);
    c.connectivity = valorDe(Connectivity);
    c.credentialsFile = caminho(CredentialsFile);
    return c;
}

void TConfiguracao::testa(bool nuvem) {
    const Config cfg = configDosCampos();
    QLineEdit* campo = nuvem ? CloudPassword : FtpPassword;
    QLabel* rotulo = nuvem ? ResultadoNuvem : ResultadoFtp;
    QPushButton* botao = nuvem ? TestaNuvem1 : TestaFtp1;
    QString senha = campo->text();
    if (senha.isEmpty()) {
        try {
            senha = nuvem ? credenciais::senhaNuvem(cfg) : credenciais::senhaFtp(cfg);
        } catch (const std::exception& e) {
            ResultadoTeste r;
            r.resumo = QStringLiteral("Informe a senha: nenhuma está gravada.");
            r.detalhe = QString::fromUtf8(e.what());
            rotulo->setStyleSheet(QStringLiteral("color: #b00020"));
            rotulo->setText(r.resumo);
            Q_EMIT testeConcluido(nuvem, r);
            return;
        }
    }
    // The FTP tab's checks read the customer register for the store's folder: the cloud password
    // is taken here, on the window's thread, where the keychain answers.
    std::optional<QString> senhaDaNuvem;
    if (nuvem) {
        senhaDaNuvem = senha;
    } else if (!CloudPassword->text().isEmpty()) {
        senhaDaNuvem = CloudPassword->text();
    } else {
        try {
            senhaDaNuvem = credenciais::senhaNuvem(cfg);
        } catch (const std::exception&) {
            // the checks then say the register could not be read
        }
    }
    botao->setEnabled(false);
    rotulo->setStyleSheet(QString());
    rotulo->setText(QStringLiteral("Testando..."));
    auto resultado = std::make_shared<ResultadoTeste>();
    auto linhas = std::make_shared<verificacao::Linhas>();
    QThread* t = QThread::create([cfg, senha, senhaDaNuvem, nuvem, resultado, linhas] {
        *resultado = nuvem ? TestaNuvem(cfg.nuvem, senha) : TestaFtp(cfg.ftp, senha);
        if (!resultado->ok())
            return;
        // Connected: the checks of this tab, as reposicao --check runs them.
        verificacao::Verificacao v(cfg);
        v.senhaNuvem = [senhaDaNuvem] {
            if (!senhaDaNuvem)
                throw ErroBanco(QStringLiteral("the cloud database password is not set"));
            return *senhaDaNuvem;
        };
        v.senhaFtp = [senha] { return senha; };
        *linhas = nuvem ? v.DaAbaNuvem() : v.DaAbaFtp();
    });
    testes_.push_back(t);
    connect(t, &QThread::finished, this, [this, t, rotulo, botao, nuvem, resultado, linhas] {
        std::erase(testes_, t);
        t->deleteLater();
        botao->setEnabled(true);
        const bool comErro = !resultado->ok() || verificacao::CodigoDeSaida(*linhas) != 0;
        rotulo->setStyleSheet(comErro ? QStringLiteral("color: #b00020") : QStringLiteral("color: #1b5e20"));
        QString texto = resultado->detalhe.isEmpty() ? resultado->resumo
                                                     : resultado->resumo + QLatin1Char('\n') + resultado->detalhe;
        if (!linhas->empty())
            texto += QLatin1Char('\n') + TextoDasLinhas(*linhas);
        rotulo->setText(texto);
        Q_EMIT testeConcluido(nuvem, *resultado);
    });
    t->start();
}

bool TConfiguracao::gravaAutostart(bool ligar, QString* erro) {
    const QString destino = arquivoAutostart();
    if (!ligar) {
        if (QFileInfo::exists(destino) && !QFile::remove(destino)) {
            *erro = QStringLiteral("Não foi possível remover %1.").arg(destino);
            return false;
        }
        return true;
    }
    QString exec = argumentoExec(programa_);
    if (QFileInfo(arquivo_).absoluteFilePath() != QFileInfo(Config::defaultFile()).absoluteFilePath())
        exec += QStringLiteral(" --config ") + argumentoExec(arquivo_);
    QDir().mkpath(QFileInfo(destino).absolutePath());
    QSaveFile f(destino);
    if (f.open(QIODevice::WriteOnly)) {
        f.write(QStringLiteral("[Desktop Entry]\n"
                               "Type=Application\n"
                               "Name=Reposicao\n"
                               "Comment=Sincroniza o estoque e as vendas com a nuvem e faz o backup da loja\n"
                               "Exec=%1\n"
                               "Icon=reposicao\n"
                               "Terminal=false\n"
                               "X-GNOME-Autostart-enabled=true\n")
                    .arg(exec)
                    .toUtf8());
        if (f.commit())
            return true;
    }
    *erro = QStringLiteral("Não foi possível gravar %1: %2").arg(destino, f.errorString());
    return false;
}

bool TConfiguracao::salva(QString* erro) {
    QString semErro;
    if (!erro)
        erro = &semErro;
    if (CloudServer->text().trimmed().isEmpty()) {
        *erro = QStringLiteral("Informe o servidor da nuvem.");
        return false;
    }
    if (LocalAlias->text().trimmed().isEmpty() || AliasPath->text().trimmed().isEmpty()) {
        *erro = QStringLiteral("Informe a pasta das tabelas do ponto de venda e o seu alias.");
        return false;
    }
    if (!QDir().mkpath(QFileInfo(arquivo_).absolutePath())) {
        *erro = QStringLiteral("Não foi possível criar a pasta %1.").arg(QFileInfo(arquivo_).absolutePath());
        return false;
    }
    {
        QSettings s(arquivo_, QSettings::IniFormat);
        auto grava = [&](const QString& k, const QString& v) {
            if (v.trimmed().isEmpty())
                s.remove(k);
            else
                s.setValue(k, v.trimmed());
        };
        auto numero = [&](const QString& k, int v) { grava(k, v ? QString::number(v) : QString()); };
        grava(QStringLiteral("Cloud/Server"), CloudServer->text());
        numero(QStringLiteral("Cloud/Port"), CloudPort->value());
        grava(QStringLiteral("Cloud/Database"), CloudDatabase->text());
        grava(QStringLiteral("Cloud/User_Name"), CloudUser->text());
        grava(QStringLiteral("Cloud/SSLMode"), valorDe(CloudSSLMode));
        grava(QStringLiteral("Cloud/SSLRootCert"), CloudSSLRootCert->text());
        numero(QStringLiteral("Cloud/ConnectTimeout"), CloudConnectTimeout->value());
        grava(QStringLiteral("FTP/Host"), FtpHost->text());
        numero(QStringLiteral("FTP/Port"), FtpPort->value());
        grava(QStringLiteral("FTP/Username"), FtpUser->text());
        grava(QStringLiteral("FTP/TLS"), valorDe(FtpTLS));
        grava(QStringLiteral("FTP/CAFile"), FtpCAFile->text());
        grava(QStringLiteral("FTP/PinnedPublicKey"), FtpPinnedPublicKey->text());
        numero(QStringLiteral("FTP/ConnectTimeout"), FtpConnectTimeout->value());
        numero(QStringLiteral("FTP/StallTimeout"), FtpStallTimeout->value());
        grava(QStringLiteral("Local/Alias"), LocalAlias->text());
        grava(QStringLiteral("Aliases/") + LocalAlias->text().trimmed(), AliasPath->text());
        grava(QStringLiteral("Paths/Root"), Root->text());
        grava(QStringLiteral("Paths/Credentials"), CredentialsFile->text());
        grava(QStringLiteral("Cycle/Connectivity"), valorDe(Connectivity));
        s.sync();
        if (s.status() != QSettings::NoError) {
            *erro = QStringLiteral("Não foi possível gravar o arquivo %1.").arg(arquivo_);
            return false;
        }
    }
    Config cfg;
    QString motivo;
    if (!Config::load(arquivo_, cfg, &motivo)) {
        *erro = QStringLiteral("As configurações gravadas não são válidas: %1").arg(motivo);
        return false;
    }
    for (auto [campo, conta] :
         {std::pair{CloudPassword, credenciais::Conta::Nuvem}, std::pair{FtpPassword, credenciais::Conta::Ftp}}) {
        if (campo->text().isEmpty())
            continue;
        try {
            credenciais::grava(cfg, conta, campo->text());
            campo->clear();
        } catch (const std::exception& e) {
            *erro = QStringLiteral("A senha não foi gravada: %1").arg(QString::fromUtf8(e.what()));
            return false;
        }
    }
    mostraSenhaGuardada();
    return gravaAutostart(IniciarComSessao->isChecked(), erro);
}

void TConfiguracao::accept() {
    QString erro;
    if (salva(&erro))
        QDialog::accept();
    else
        QMessageBox::warning(this, QStringLiteral("Configurações do Reposicao"), erro);
}

} // namespace rp
