// The settings dialog: every setting of the settings file, the two passwords (kept in the
// keychain or the credentials file, never in the settings file), a connection test for the
// cloud and for the FTP host, and whether the program starts with the desktop session.
#pragma once

#include "Config.h"
#include "Definicoes.h"
#include "TesteConexao.h"

#include <QDialog>

#include <functional>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QThread;

namespace rp {

class TConfiguracao : public QDialog {
    Q_OBJECT
public:
    // arquivo: the settings file edited (it need not exist yet). programa: what the autostart
    // entry runs; empty: this executable.
    explicit TConfiguracao(const QString& arquivo, QWidget* parent = nullptr, const QString& programa = {});
    ~TConfiguracao() override;

    // Writes the settings file, the passwords typed and the autostart entry. On a problem it
    // returns false and says what in *erro (Portuguese, for the box), having kept what was valid.
    bool salva(QString* erro);
    // The settings as the fields hold them now.
    [[nodiscard]] Config configDosCampos() const;

    // The program refused the value the file holds for `chave` (`motivo` says why): the dialog
    // opens on that field, marked, and says what was stored and why it was refused.
    void mostraRecusa(const QString& chave, const QString& valor, const QString& motivo);
    // The field of a setting ("Aliases/" for the store's folder); null where the dialog has none.
    [[nodiscard]] QWidget* campoDe(const QString& chave) const;
    // The label a field has in the form ("Porta"), empty when none.
    [[nodiscard]] static QString rotuloDe(const QWidget* campo);

    // ~/.config/autostart/reposicao.desktop, or under $XDG_CONFIG_HOME.
    static QString arquivoAutostart();

    // Cloud
    QLineEdit* CloudServer;
    QSpinBox* CloudPort;
    QLineEdit* CloudDatabase;
    QLineEdit* CloudUser;
    QLineEdit* CloudPassword;
    QComboBox* CloudSSLMode;
    QLineEdit* CloudSSLRootCert;
    QSpinBox* CloudConnectTimeout;
    QPushButton* BotaoTestaNuvem;
    QLabel* ResultadoNuvem;
    // FTP
    QLineEdit* FtpHost;
    QSpinBox* FtpPort;
    QLineEdit* FtpUser;
    QLineEdit* FtpPassword;
    QComboBox* FtpTLS;
    QLineEdit* FtpCAFile;
    QLineEdit* FtpPinnedPublicKey;
    QSpinBox* FtpConnectTimeout;
    QSpinBox* FtpStallTimeout;
    QPushButton* BotaoTestaFtp;
    QLabel* ResultadoFtp;
    // Shop
    QLineEdit* LocalAlias;
    QLineEdit* AliasPath;
    QLineEdit* Root;
    QComboBox* Connectivity;
    QLineEdit* CredentialsFile;
    QCheckBox* IniciarComSessao;
    // Above the tabs, while a stored value is refused.
    QLabel* AvisoDeRecusa;

Q_SIGNALS:
    // A connection test ended; its answer is in ResultadoNuvem / ResultadoFtp.
    void testeConcluido(bool nuvem, const rp::ResultadoTeste& r);

protected:
    void accept() override;

private:
    // A field and the setting it shows; every setting field is one, in the order of the form.
    struct Campo {
        const config::Definicao* def;
        QWidget* widget;
    };
    template <typename W> W* registra(const QString& chave, W* w);
    QLineEdit* texto(const QString& chave);
    QSpinBox* numero(const QString& chave);
    QComboBox* escolha(const QString& chave);
    QWidget* abaNuvem();
    QWidget* abaFtp();
    QWidget* abaLoja();
    // Writes every setting field; a blank one leaves its key out, so its default holds.
    bool gravaCampos(QString* erro);
    void carregaCampos();
    void mostraSenhaGuardada();
    void testa(bool nuvem);
    // `texto` with each settings key it names ("Cloud/Port", "[Aliases] CAIXANORTE") as the
    // dialog's field that holds it.
    [[nodiscard]] QString comCampos(QString texto) const;
    bool gravaAutostart(bool ligar, QString* erro);

    QString arquivo_;
    QString programa_;
    std::vector<QThread*> testes_;
    std::vector<Campo> campos_;
};

} // namespace rp
