// Where the two passwords live: the environment, the desktop keychain, or a credentials file
// that only its owner can read. Never the settings file, never the log.
#pragma once

#include "Config.h"
#include "Erro.h"

#include <QString>

#include <memory>

namespace rp {

namespace credenciais {

// Throws ErroCredenciais naming where the password should be set when none is found, or what
// failed in the store that holds it. They answer at once when carrega() ran before.
QString senhaNuvem(const Config& cfg);
QString senhaFtp(const Config& cfg);

enum class Conta { Nuvem, Ftp };

// "Cloud/Password" or "FTP/Password": the keychain entry and the credentials file key.
QString chave(Conta c);
// "cloud" / "ftp", as --set-password names them.
QString nomeCurto(Conta c);
// The cloud database password / the FTP password, as texts name them.
QString descricao(Conta c);
// REPOSICAO_CLOUD_PASSWORD / REPOSICAO_FTP_PASSWORD: when set, it wins over every store.
QString variavelDeAmbiente(Conta c);

// Paths/Credentials, or credentials.ini beside the settings file.
QString arquivoDe(const Config& cfg);

// The desktop keychain, behind an interface: it works only with a running keyring and a session
// bus, so the program must stand without it.
class Chaveiro {
public:
    enum class Estado { Ok, NaoExiste, SemServico, Bloqueado, Negado, Falhou };
    struct Resposta {
        Estado estado = Estado::Falhou;
        QString valor; // what was read
        QString erro;  // what failed, in the keychain's words
    };
    virtual ~Chaveiro() = default;
    virtual Resposta le(const QString& chave) = 0;
    virtual Resposta grava(const QString& chave, const QString& valor) = 0;
    virtual Resposta apaga(const QString& chave) = 0;
};

// The keychain every store and read uses; by default the desktop's (QtKeychain, service
// "reposicao"), or one that reports "no service" when the program was built without it.
Chaveiro& chaveiro();
// Replaces it (tests); nullptr restores the desktop's.
void usaChaveiro(std::unique_ptr<Chaveiro> c);

// A sentence saying what a keychain answer means, for errors.
QString explica(const Chaveiro::Resposta& r);

// Reads from the keychain whatever this process does not hold yet. It waits for the keychain
// (an event loop of its own), so call it before a cycle, never inside a connection: afterwards
// senhaNuvem()/senhaFtp() answer at once.
void carrega(const Config& cfg);

// Forgets what carrega() read, so the next one asks the keychain again.
void esquece();

enum class Destino { Chaveiro, Arquivo };

// Stores a password: in the credentials file when Paths/Credentials names one, else in the
// keychain where one runs, else in the default credentials file (mode 0600, written whole or
// not at all). The process uses the new password from now on.
// Throws ErroCredenciais saying what failed.
Destino grava(const Config& cfg, Conta c, const QString& senha);

// Whether a password is stored anywhere this program looks (without waiting for the keychain
// when carrega() already ran).
bool temSenha(const Config& cfg, Conta c);

} // namespace credenciais
} // namespace rp
