/*
 * Builds a tabbed Qt dialog that edits an INI settings file, stores two passwords separately,
 * tests the cloud and FTP connections and switches a desktop autostart entry. Setting fields are
 * registered in campos_ together with their definition while the tabs are built; loading, saving,
 * making a Config and finding a field by key then all walk that list. Saving writes the file,
 * reads it back through Config::load, and only then stores passwords and the autostart entry.
 * Tests run on worker threads that hold copies of the settings, and their answers come back to the
 * dialog's thread through QThread::finished.
 */
#include "Configuracao.h"

#include "JanelaVerificacao.h"

#include "Credenciais.h"
#include "Definicoes.h"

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
#include <QScreen>
#include <QScrollArea>
#include <QSettings>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTabWidget>
#include <QThread>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace rp {

namespace {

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
    // The field is the connection's context object, so the lambda, which uses the raw pointer, is
    // disconnected when the field is destroyed.
    QObject::connect(b, &QPushButton::clicked, campo, [campo, pasta, titulo] {
        const QString atual = campo->text();
        const QString escolhido = pasta ? QFileDialog::getExistingDirectory(campo->window(), titulo, atual)
                                        : QFileDialog::getOpenFileName(campo->window(), titulo, atual);
        // A cancelled file dialog returns an empty string; the field then keeps what it had.
        if (!escolhido.isEmpty())
            campo->setText(escolhido);
    });
    return w;
}

// A test's answer in an area of its own that scrolls: however long, the dialog keeps its size.
QScrollArea* rolagem(QLabel* resposta) {
    auto* area = new QScrollArea;
    area->setWidget(resposta);
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setMaximumHeight(180);
    // With no horizontal bar the text has to wrap to stay readable, which the constructor turns on
    // for both answer labels.
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    resposta->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return area;
}

// The tab of `abas` that holds `campo`; -1 when none does.
int abaDe(const QTabWidget* abas, const QWidget* campo) {
    // The test is for an ancestor, so a field nested in the row widget of comEscolha is found as
    // well. A null `abas` ends the loop at once and gives -1.
    for (int i = 0; abas && i < abas->count(); ++i)
        if (abas->widget(i)->isAncestorOf(campo))
            return i;
    return -1;
}

// Picks the entry whose data equals the value in lower case, so "Require" in the file finds an
// entry stored as "require". With no match, an editable box shows the raw value and any other box
// keeps its current selection.
void seleciona(QComboBox* c, const QString& valor) {
    const int i = c->findData(valor.toLower());
    if (i >= 0)
        c->setCurrentIndex(i);
    else if (c->isEditable())
        c->setEditText(valor);
}

// The reverse of seleciona: a text that equals an entry's label gives that entry's data, the
// spelling meant for the file. Text that matches no label, or an entry without data, is returned
// trimmed as it stands.
QString valorDe(const QComboBox* c) {
    const int i = c->findText(c->currentText());
    if (i >= 0 && c->itemData(i).isValid())
        return c->itemData(i).toString();
    return c->currentText().trimmed();
}

// What a field holds, as the settings file would spell it; blank for nothing.
QString escritoNo(const QWidget* w) {
    if (const auto* e = qobject_cast<const QLineEdit*>(w))
        return e->text().trimmed();
    // Zero counts as nothing written: a port box at 0 gives a blank, and gravaCampos then removes
    // the key, while 5433 gives "5433".
    if (const auto* n = qobject_cast<const QSpinBox*>(w))
        return n->value() ? QString::number(n->value()) : QString();
    if (const auto* c = qobject_cast<const QComboBox*>(w))
        return valorDe(c);
    return {};
}

// Desktop entry Exec quoting: arguments with reserved characters go in double quotes, with
// '"', '`', '$' and '\' escaped; '%' is doubled everywhere.
QString argumentoExec(QString a) {
    // Doubling comes before the quoting decision but does not cause it, since '%' is not in the
    // reserved list: /opt/100% becomes /opt/100%% without quotes, while /opt/my app becomes
    // "/opt/my app" in quotes.
    a.replace(QLatin1Char('%'), QLatin1String("%%"));
    static const QString reservados = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    // An empty argument must be quoted too, or it would vanish from the command line instead of
    // being passed as "".
    bool cita = a.isEmpty();
    for (QChar c : a)
        cita = cita || reservados.contains(c);
    if (!cita)
        return a;
    QString q;
    for (QChar c : a) {
        // Only these four are escaped inside the quotes; the other reserved characters, such as a
        // space or ';', need the quotes alone.
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            q += QLatin1Char('\\');
        q += c;
    }
    return QLatin1Char('"') + q + QLatin1Char('"');
}

} // namespace

// The path is made absolute here, so a later change of the working directory cannot move the file,
// and the autostart entry can name it from anywhere. The tabs must be built before the rest of the
// body, which uses the buttons and labels they create, and carregaCampos comes last because it
// needs campos_ filled and CloudPassword and the other fields in place.
TConfiguracao::TConfiguracao(const QString& arquivo, QWidget* parent, const QString& programa)
    : QDialog(parent), arquivo_(QFileInfo(arquivo).absoluteFilePath()),
      programa_(programa.isEmpty() ? QCoreApplication::applicationFilePath() : programa) {
    setWindowTitle(QStringLiteral("Configurações do Reposicao"));
    auto* abas = new QTabWidget;
    abas->addTab(abaNuvem(), QStringLiteral("Nuvem"));
    abas->addTab(abaFtp(), QStringLiteral("Backup (FTP)"));
    abas->addTab(abaLoja(), QStringLiteral("Loja"));
    for (QLabel* l : {ResultadoNuvem, ResultadoFtp}) {
        // Answers carry text from servers and libraries; as plain text, a '<' in them is shown and
        // not read as markup.
        l->setTextFormat(Qt::PlainText);
        l->setWordWrap(true);
        l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    }
    auto* botoes = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel);
    botoes->button(QDialogButtonBox::Save)->setText(QStringLiteral("Salvar"));
    botoes->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("Cancelar"));
    // accept is the override below, so Salvar closes the dialog only once salva has succeeded.
    connect(botoes, &QDialogButtonBox::accepted, this, &TConfiguracao::accept);
    connect(botoes, &QDialogButtonBox::rejected, this, &TConfiguracao::reject);
    connect(BotaoTestaNuvem, &QPushButton::clicked, this, [this] { testa(true); });
    connect(BotaoTestaFtp, &QPushButton::clicked, this, [this] { testa(false); });

    AvisoDeRecusa = new QLabel;
    AvisoDeRecusa->setObjectName(QStringLiteral("AvisoDeRecusa"));
    AvisoDeRecusa->setTextFormat(Qt::PlainText);
    AvisoDeRecusa->setWordWrap(true);
    AvisoDeRecusa->setStyleSheet(QStringLiteral("color: #b00020; font-weight: bold"));
    // Hidden until mostraRecusa has a refused value to tell about; a hidden widget takes no room
    // in the layout.
    AvisoDeRecusa->hide();

    auto* v = new QVBoxLayout(this);
    auto* arquivoRotulo = new QLabel(QStringLiteral("Arquivo: %1").arg(QDir::toNativeSeparators(arquivo_)));
    arquivoRotulo->setTextFormat(Qt::PlainText);
    arquivoRotulo->setTextInteractionFlags(Qt::TextSelectableByMouse);
    v->addWidget(arquivoRotulo);
    v->addWidget(AvisoDeRecusa);
    v->addWidget(abas);
    v->addWidget(botoes);
    resize(520, sizeHint().height());
    // Never taller than the screen: "Salvar" stays within reach.
    if (const QScreen* tela = screen())
        setMaximumHeight(tela->availableGeometry().height());
    carregaCampos();
}

// Ties a widget to its setting: from here on the field is loaded, saved and searched through
// campos_. The address of the definition is kept, so config::definicao has to return a reference
// that outlives the dialog. The tooltip set here can be replaced afterwards by the caller, as
// abaLoja does for the credentials file.
template <typename W> W* TConfiguracao::registra(const QString& chave, W* w) {
    const config::Definicao& d = config::definicao(chave);
    w->setToolTip(d.ajuda);
    campos_.push_back({&d, w});
    return w;
}

QLineEdit* TConfiguracao::texto(const QString& chave) {
    return registra(chave, new QLineEdit);
}

QSpinBox* TConfiguracao::numero(const QString& chave) {
    const config::Definicao& d = config::definicao(chave);
    auto* s = new QSpinBox;
    // The limits come from the definition, so the box cannot hold a number outside them; abaNuvem
    // lowers the minimum of the port afterwards.
    s->setRange(d.minimo, d.maximo);
    if (!d.unidade.isEmpty())
        s->setSuffix(QLatin1Char(' ') + d.unidade);
    return registra(chave, s);
}

QComboBox* TConfiguracao::escolha(const QString& chave) {
    auto* c = new QComboBox;
    // The label is what the user sees and the value goes into the item's data, where seleciona
    // looks it up and valorDe reads it back.
    for (const config::Escolha& e : config::definicao(chave).escolhas)
        c->addItem(e.rotulo, e.valor);
    return registra(chave, c);
}

// Fields are created without a parent; addRow gives them to the page. The row labels are more than
// decoration: rotuloDe reads them back to name a field in messages, so a setting without a label
// there is left out of comCampos.
QWidget* TConfiguracao::abaNuvem() {
    auto* nuvem = new QWidget;
    auto* fn = new QFormLayout(nuvem);
    CloudServer = texto(QStringLiteral("Cloud/Server"));
    CloudPort = numero(QStringLiteral("Cloud/Port"));
    CloudPort->setMinimum(0); // 0: not written, libpq's own
    // Qt shows this text in place of the number when the box stands at its minimum, so it depends
    // on the minimum being 0.
    CloudPort->setSpecialValueText(QStringLiteral("padrão (5432)"));
    CloudDatabase = texto(QStringLiteral("Cloud/Database"));
    CloudUser = texto(QStringLiteral("Cloud/User_Name"));
    // Made directly and not through texto, which keeps it out of campos_: gravaCampos therefore
    // does not write the password, and configDosCampos does not carry it.
    CloudPassword = new QLineEdit;
    CloudPassword->setEchoMode(QLineEdit::Password);
    CloudSSLMode = escolha(QStringLiteral("Cloud/SSLMode"));
    CloudSSLRootCert = texto(QStringLiteral("Cloud/SSLRootCert"));
    CloudSSLRootCert->setPlaceholderText(QStringLiteral("~/.postgresql/root.crt"));
    CloudConnectTimeout = numero(QStringLiteral("Cloud/ConnectTimeout"));
    BotaoTestaNuvem = new QPushButton(QStringLiteral("Testar conexão"));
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
    // The label is handed to the scroll area, which owns it from then on; the pointer in
    // ResultadoNuvem stays usable for as long as the dialog lives.
    fn->addRow(BotaoTestaNuvem, rolagem(ResultadoNuvem));
    return nuvem;
}

QWidget* TConfiguracao::abaFtp() {
    auto* ftp = new QWidget;
    auto* ff = new QFormLayout(ftp);
    FtpHost = texto(QStringLiteral("FTP/Host"));
    FtpPort = numero(QStringLiteral("FTP/Port"));
    FtpUser = texto(QStringLiteral("FTP/Username"));
    // Kept out of campos_ like the cloud password; salva stores it through credenciais::grava.
    FtpPassword = new QLineEdit;
    FtpPassword->setEchoMode(QLineEdit::Password);
    FtpTLS = escolha(QStringLiteral("FTP/TLS"));
    FtpCAFile = texto(QStringLiteral("FTP/CAFile"));
    // Only a hint for a blank field; placeholder text is not part of text(), so it is never saved.
    FtpCAFile->setPlaceholderText(QStringLiteral("autoridades do sistema"));
    FtpPinnedPublicKey = texto(QStringLiteral("FTP/PinnedPublicKey"));
    FtpPinnedPublicKey->setPlaceholderText(QStringLiteral("arquivo da chave, ou sha256//..."));
    FtpConnectTimeout = numero(QStringLiteral("FTP/ConnectTimeout"));
    FtpStallTimeout = numero(QStringLiteral("FTP/StallTimeout"));
    BotaoTestaFtp = new QPushButton(QStringLiteral("Testar conexão"));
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
    ff->addRow(BotaoTestaFtp, rolagem(ResultadoFtp));
    return ftp;
}

QWidget* TConfiguracao::abaLoja() {
    auto* loja = new QWidget;
    auto* fl = new QFormLayout(loja);
    // Registered under the bare prefix, because the full key depends on the alias typed in
    // LocalAlias; chaveEm completes it when the file is read or written.
    AliasPath = texto(config::kChaveDoAlias);
    LocalAlias = texto(QStringLiteral("Local/Alias"));
    Root = texto(QStringLiteral("Paths/Root"));
    Root->setPlaceholderText(config::definicao(QStringLiteral("Paths/Root")).padrao());
    Connectivity = escolha(QStringLiteral("Cycle/Connectivity"));
    CredentialsFile = texto(QStringLiteral("Paths/Credentials"));
    // Replaces the tooltip that registra took from the definition.
    CredentialsFile->setToolTip(QStringLiteral("Preenchido, as senhas ficam neste arquivo mesmo onde há chaveiro "
                                               "(por exemplo, num PC com login automático)."));
    // Not a setting of the file: its state is the presence of the autostart entry, read in
    // carregaCampos and applied by gravaAutostart.
    IniciarComSessao = new QCheckBox(QStringLiteral("Iniciar o Reposicao junto com a sessão"));
    fl->addRow(QStringLiteral("Pasta das tabelas:"),
               comEscolha(AliasPath, true, QStringLiteral("Pasta das tabelas do ponto de venda")));
    fl->addRow(QStringLiteral("Alias:"), LocalAlias);
    fl->addRow(QStringLiteral("Pasta raiz:"), comEscolha(Root, true, QStringLiteral("Pasta raiz do CaixaNorte")));
    fl->addRow(QStringLiteral("Conexão à internet:"), Connectivity);
    fl->addRow(QStringLiteral("Arquivo de senhas:"), CredentialsFile);
    fl->addRow(QString(), IniciarComSessao);
    return loja;
}

// The key of the tables' folder ends in the alias, so a prefix match is enough for it:
// "Aliases/CAIXANORTE" finds AliasPath. Every other key must match exactly.
QWidget* TConfiguracao::campoDe(const QString& chave) const {
    for (const Campo& c : campos_)
        if (c.def->chave == chave || (c.def->chave == config::kChaveDoAlias && chave.startsWith(c.def->chave)))
            return c.widget;
    return nullptr;
}

// Climbs from the field until a parent laid out by a QFormLayout has a label for that widget. For
// a field inside comEscolha the first parent has a QHBoxLayout, so the climb goes one step further
// to the row widget. "Porta:" comes back as "Porta"; a null field gives an empty string.
QString TConfiguracao::rotuloDe(const QWidget* campo) {
    // A field with a "..." button beside it sits in a row of its own.
    for (const QWidget* w = campo; w; w = w->parentWidget())
        if (auto* f = w->parentWidget() ? qobject_cast<QFormLayout*>(w->parentWidget()->layout()) : nullptr)
            if (auto* l = qobject_cast<QLabel*>(f->labelForField(const_cast<QWidget*>(w))))
                return l->text().remove(QLatin1Char(':'));
    return {};
}

// For instance, "[Cloud] Port no arquivo de configurações" turns into "o campo “Porta” (aba
// Nuvem)". Matching is by exact, case-sensitive text, so the spellings here have to follow the
// ones used in the messages.
QString TConfiguracao::comCampos(QString texto) const {
    // Said by the parts that read the file, a setting is a key; here it is a field of this dialog.
    const QString alias = LocalAlias->text().trimmed().isEmpty() ? Config().localAlias : LocalAlias->text().trimmed();
    auto* abas = findChild<QTabWidget*>();
    for (const Campo& c : campos_) {
        const QString rotulo = rotuloDe(c.widget);
        if (rotulo.isEmpty())
            continue;
        const int aba = abaDe(abas, c.widget);
        const QString campo =
            QStringLiteral("o campo “%1” (aba %2)").arg(rotulo, aba >= 0 ? abas->tabText(aba) : QString());
        // The folder's key is completed with the alias in use, typed or default: "Aliases/" and
        // CAIXANORTE give section "Aliases" and name "CAIXANORTE" below.
        const QString chave = c.def->chave == config::kChaveDoAlias ? c.def->chave + alias : c.def->chave;
        const QString secao = chave.section(QLatin1Char('/'), 0, 0), nome = chave.section(QLatin1Char('/'), 1);
        // The longest spelling goes first. If "[Cloud] Port" were replaced before it, the words
        // "no arquivo de configurações" would be left hanging after the field's name.
        for (const QString& escrita : {QStringLiteral("[%1] %2 no arquivo de configurações").arg(secao, nome),
                                       QStringLiteral("[%1] %2").arg(secao, nome), chave})
            texto.replace(escrita, campo);
    }
    return texto;
}

// Without a field for the key, the notice names the key itself and sends the user to the line in
// the file; nothing is marked then.
void TConfiguracao::mostraRecusa(const QString& chave, const QString& valor, const QString& motivo) {
    QWidget* campo = campoDe(chave);
    const QString rotulo = rotuloDe(campo);
    const QString onde = rotulo.isEmpty() ? QStringLiteral("A configuração %1").arg(chave)
                                          : QStringLiteral("O campo “%1” (%2)").arg(rotulo, chave);
    AvisoDeRecusa->setText(QStringLiteral("%1 guarda '%2', que foi recusado: %3. %4 e salve para o Reposicao começar.")
                               .arg(onde, valor, motivo,
                                    campo ? QStringLiteral("Corrija o campo marcado")
                                          : QStringLiteral("Corrija a linha no arquivo de configurações")));
    AvisoDeRecusa->show();
    if (!campo)
        return;
    campo->setStyleSheet(QStringLiteral("border: 2px solid #b00020"));
    campo->setToolTip(AvisoDeRecusa->text());
    auto* abas = findChild<QTabWidget*>();
    // The tab is brought to the front before the focus is set, so that the marked field is visible
    // when it receives it.
    if (const int aba = abaDe(abas, campo); aba >= 0)
        abas->setCurrentIndex(aba);
    campo->setFocus();
}

// Closing waits for a running test, so the destructor can block until the connection attempt gives
// up. Threads whose finished handler already ran have left testes_ and are not deleted twice.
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
    // program would refuse can still be seen and mended here. A default of the machine's
    // shows as the field's hint, so that it is not written as if it were chosen.
    QSettings s(arquivo_, QSettings::IniFormat);
    // A key that is present but blank gives a blank, not the default; only an absent key takes
    // `padrao`.
    auto escrito = [&](const QString& k, const QString& padrao) {
        return s.contains(k) ? s.value(k).toString().trimmed() : padrao;
    };
    Config chaves; // the alias names the key of the tables' folder
    // Read ahead of the loop because AliasPath is registered before LocalAlias, and its key cannot
    // be formed without the alias.
    chaves.localAlias = escrito(QStringLiteral("Local/Alias"), chaves.localAlias);
    for (const Campo& c : campos_) {
        const QString padrao = c.def->padraoDaMaquina ? QString() : c.def->padrao();
        const QString valor = escrito(c.def->chaveEm(chaves), padrao);
        if (auto* e = qobject_cast<QLineEdit*>(c.widget)) {
            e->setText(valor);
        } else if (auto* n = qobject_cast<QSpinBox*>(c.widget)) {
            bool ok = false;
            const int v = valor.toInt(&ok);
            // Text that is not a whole number, such as "abc", falls back to the default; if that
            // is blank too, toInt gives 0.
            n->setValue(ok ? v : padrao.toInt());
        } else if (auto* b = qobject_cast<QComboBox*>(c.widget)) {
            seleciona(b, valor);
        }
    }
    CredentialsFile->setPlaceholderText(QFileInfo(arquivo_).absoluteDir().filePath(QStringLiteral("credentials.ini")));
    IniciarComSessao->setChecked(QFileInfo::exists(arquivoAutostart()));
    // Has to follow the loop: it asks about stored passwords with the settings as the fields now
    // hold them.
    mostraSenhaGuardada();
}

// Tells through the hint whether a password exists, without ever putting it in the field. The
// environment variable is looked at first, and while it is not empty the store is not asked.
// Leaving the field blank keeps the password because salva skips blank fields.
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

// Works from the fields and not from the file, so a test can try settings before they are saved.
// Nothing is validated here; that happens in Config::load after saving.
Config TConfiguracao::configDosCampos() const {
    Config c;
    c.arquivo = arquivo_;
    const QDir base = QFileInfo(arquivo_).absoluteDir();
    for (const Campo& campo : campos_) {
        const config::Definicao& d = *campo.def;
        if (d.tipo == config::Tipo::Inteiro) {
            // A setting of type Inteiro must have been made by numero: the cast result is used
            // without a check. Unlike in gravaCampos, a 0 is passed on as 0.
            d.inteiro(c) = qobject_cast<const QSpinBox*>(campo.widget)->value();
            continue;
        }
        const QString v = escritoNo(campo.widget);
        if (d.tipo != config::Tipo::Caminho && d.tipo != config::Tipo::ChaveOuCaminho)
            d.texto(c) = v;
        else if (v.isEmpty() && d.padraoDaMaquina) // blank: not written, so the default holds
            d.texto(c) = d.padraoDaMaquina();
        else
            d.texto(c) = d.caminhoDe(v, base);
    }
    return c;
}

// Tries the settings on screen, saved or not. A typed password is used ahead of the stored one.
// The button stays disabled from the start of the thread until its answer arrives, so each tab
// runs one test at a time, though both tabs may test together.
void TConfiguracao::testa(bool nuvem) {
    const Config cfg = configDosCampos();
    QLineEdit* campo = nuvem ? CloudPassword : FtpPassword;
    QLabel* rotulo = nuvem ? ResultadoNuvem : ResultadoFtp;
    QPushButton* botao = nuvem ? BotaoTestaNuvem : BotaoTestaFtp;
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
            // The signal is sent on this path too, so a listener gets an answer even when no
            // thread was started.
            Q_EMIT testeConcluido(nuvem, r);
            return;
        }
    }
    // The FTP tab's checks read the customer register for the store's folder: the cloud password
    // is taken here, on the window's thread, where the keychain answers.
    std::optional<QString> senhaDaNuvem;
    // For a cloud test it is the password just settled; for an FTP test the typed one is preferred
    // and the stored one is the fallback. Left unset, it makes the senhaNuvem callback below
    // throw.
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
    // Shared by the worker, which writes them, and the finished handler, which reads them. The
    // handler runs after the worker is done, so no lock is needed.
    auto resultado = std::make_shared<ResultadoTeste>();
    auto linhas = std::make_shared<verificacao::Linhas>();
    // Everything is captured by value and `this` is left out: the worker must not touch widgets,
    // which belong to the dialog's thread.
    QThread* t = QThread::create([cfg, senha, senhaDaNuvem, nuvem, resultado, linhas] {
        *resultado = nuvem ? TestaNuvem(cfg.nuvem, senha) : TestaFtp(cfg.ftp, senha);
        // After a failed connection the checks are skipped and `linhas` stays empty, so the
        // handler shows the connection's answer alone.
        if (!resultado->ok())
            return;
        // Connected: the checks of this tab, as reposicao --check runs them.
        verificacao::Verificacao v(cfg);
        v.senhaNuvem = [senhaDaNuvem] {
            if (!senhaDaNuvem)
                throw ErroCredenciais(QStringLiteral("a senha do banco da nuvem não está definida"));
            return *senhaDaNuvem;
        };
        v.senhaFtp = [senha] { return senha; };
        *linhas = nuvem ? v.DaAbaNuvem() : v.DaAbaFtp();
    });
    // Listed before it starts, so that the destructor can wait for it.
    testes_.push_back(t);
    // With `this` as context the handler runs on the dialog's thread, where widgets may be
    // changed, and is dropped if the dialog is destroyed first.
    connect(t, &QThread::finished, this, [this, t, rotulo, botao, nuvem, resultado, linhas] {
        // Must leave the list before deleteLater, or the destructor could delete the same thread
        // again.
        std::erase(testes_, t);
        t->deleteLater();
        botao->setEnabled(true);
        // Green only when every check of the tab passed.
        const auto naoOk = std::count_if(linhas->begin(), linhas->end(), [](const verificacao::Linha& l) {
            return l.estado != verificacao::Estado::Ok;
        });
        // A connection that works with 2 checks not Ok is shown in red, with the plural sentence
        // added below; every state other than Ok counts against it.
        const bool tudoOk = resultado->ok() && naoOk == 0;
        rotulo->setStyleSheet(tudoOk ? QStringLiteral("color: #1b5e20") : QStringLiteral("color: #b00020"));
        QString texto = resultado->detalhe.isEmpty() ? resultado->resumo
                                                     : resultado->resumo + QLatin1Char('\n') + resultado->detalhe;
        if (resultado->ok() && naoOk > 0)
            texto += naoOk == 1
                         ? QStringLiteral("\nMas 1 verificação desta aba não passou; veja abaixo.")
                         : QStringLiteral("\nMas %1 verificações desta aba não passaram; veja abaixo.").arg(naoOk);
        if (!linhas->empty())
            texto += QLatin1Char('\n') + TextoDasLinhas(*linhas);
        // The checks speak of settings keys; comCampos turns them into field names before the text
        // is shown.
        rotulo->setText(comCampos(texto));
        Q_EMIT testeConcluido(nuvem, *resultado);
    });
    t->start();
}

// Switching off succeeds when there is no entry to remove. Switching on rewrites the whole entry,
// so a changed program or settings path is picked up at each save.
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
    // The option is added only for a file other than the default one. Both sides are made absolute
    // so that two spellings of one path do not differ just by being relative.
    if (QFileInfo(arquivo_).absoluteFilePath() != QFileInfo(Config::defaultFile()).absoluteFilePath())
        exec += QStringLiteral(" --config ") + argumentoExec(arquivo_);
    QDir().mkpath(QFileInfo(destino).absolutePath());
    // QSaveFile writes to a temporary file and replaces the target at commit, so a failure leaves
    // an earlier entry whole.
    QSaveFile f(destino);
    if (f.open(QIODevice::WriteOnly)) {
        // There is a single arg call, so the '%%' that argumentoExec may have put into the command
        // is not read as a place marker.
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
        // commit also fails when an earlier write did, which is why the result of write is not
        // looked at.
        if (f.commit())
            return true;
    }
    *erro = QStringLiteral("Não foi possível gravar %1: %2").arg(destino, f.errorString());
    return false;
}

// The order matters: the required fields are checked before anything is written, the file is
// written and read back, and passwords and autostart follow only if it loads. A null `erro` is
// allowed and goes to a local string.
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
    // mkpath also returns true for a folder that already exists; QSettings needs it in place to
    // write the file.
    if (!QDir().mkpath(QFileInfo(arquivo_).absolutePath())) {
        *erro = QStringLiteral("Não foi possível criar a pasta %1.").arg(QFileInfo(arquivo_).absolutePath());
        return false;
    }
    if (!gravaCampos(erro))
        return false;
    Config cfg;
    QString motivo;
    // The program's own loader judges the result. By now the file holds the new values, so a
    // refusal here leaves them on disk, while passwords and autostart are not touched.
    if (!Config::load(arquivo_, cfg, &motivo)) {
        *erro = QStringLiteral("As configurações gravadas não são válidas: %1").arg(motivo);
        return false;
    }
    for (auto [campo, conta] :
         {std::pair{CloudPassword, credenciais::Conta::Nuvem}, std::pair{FtpPassword, credenciais::Conta::Ftp}}) {
        // Blank means "keep the stored one", as the hint in the field says; it does not erase the
        // password.
        if (campo->text().isEmpty())
            continue;
        try {
            credenciais::grava(cfg, conta, campo->text());
            // Cleared only after it was stored: a later save does not store it again, and after a
            // failure the typed text is still there for another try. If the second password fails,
            // the first one stays stored.
            campo->clear();
        } catch (const std::exception& e) {
            *erro = QStringLiteral("A senha não foi gravada: %1").arg(QString::fromUtf8(e.what()));
            return false;
        }
    }
    // The fields just cleared show their hints again, which must now say that a password is
    // stored.
    mostraSenhaGuardada();
    return gravaAutostart(IniciarComSessao->isChecked(), erro);
}

// Touches only the keys of registered fields; anything else in the file is left as it was.
bool TConfiguracao::gravaCampos(QString* erro) {
    QSettings s(arquivo_, QSettings::IniFormat);
    Config chaves; // the alias names the key of the tables' folder
    // The alias as typed, since the folder has to be written under the key that the new alias
    // names.
    chaves.localAlias = LocalAlias->text().trimmed();
    for (const Campo& c : campos_) {
        const QString k = c.def->chaveEm(chaves);
        const QString v = escritoNo(c.widget);
        if (v.isEmpty())
            s.remove(k);
        else
            s.setValue(k, v);
    }
    // setValue and remove only change the copy in memory; sync writes it out, so status can report
    // a failed write here.
    s.sync();
    if (s.status() != QSettings::NoError) {
        *erro = QStringLiteral("Não foi possível gravar o arquivo %1.").arg(arquivo_);
        return false;
    }
    return true;
}

// On failure the dialog stays open with what was typed, so the problem can be mended and saved
// again.
void TConfiguracao::accept() {
    QString erro;
    if (salva(&erro))
        QDialog::accept();
    else
        QMessageBox::warning(this, QStringLiteral("Configurações do Reposicao"), erro);
}

} // namespace rp
