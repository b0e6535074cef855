// reposicao --check: whether this shop, this office database and this FTP account are fit for
// a cycle, told as one line per check. Nothing here writes to either database or to the shop's
// folder, and the FTP probe file never stays on the host. Every wait is bounded by the settings'
// time-outs, and a part that cannot be reached is a line of its own while the others still run.
#pragma once

#include "Config.h"
#include "Credenciais.h"
#include "ImpressaoDaVerificacao.h"
#include "Loja.h"
#include "Relogio.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace rp {

class ArquivoDaLoja;
class CatalogoNuvem;
class ConexaoNuvem;

namespace esquema {
struct TabelaDaNuvem;
struct TabelaDaLoja;
} // namespace esquema

namespace verificacao {

class Verificacao {
public:
    explicit Verificacao(Config cfg);
    ~Verificacao();
    Verificacao(const Verificacao&) = delete;
    Verificacao& operator=(const Verificacao&) = delete;

    // The passwords used; by default the stores of Credenciais.h (call credenciais::carrega
    // first where the keychain must be read). The settings dialog passes what was typed.
    std::function<QString()> senhaNuvem;
    std::function<QString()> senhaFtp;
    rp::Relogio agora = agoraDoSistema;

    Linhas Configuracoes();   // the settings file, its keys and where each password comes from
    Linhas Nuvem();           // connection, encryption, server version, database and user
    Linhas TabelasDaNuvem();  // the cloud tables and columns the cycle uses, the store, the register
    Linhas Hora();            // the shop's clock against the cloud server's
    Linhas LojaLocal();       // the alias folder and its table files
    Linhas Ftp();             // the backup FTP host, with a probe file stored and removed
    Linhas PastaDeTrabalho(); // the backup's working folder and its free space
    Linhas Monitoramento();   // what the office watches: the control table's index, reposicao_estado

    // Every check, in that order.
    Linhas Tudo();
    // The checks of the settings dialog's tabs.
    Linhas DaAbaNuvem();
    Linhas DaAbaFtp();

    struct Cadastro; // what the customer register says about this store

private:
    ConexaoNuvem* conexao(QString* erro);
    const RegistroDaLoja* loja(QString* erro);
    const Cadastro& cadastro();

    // The steps of the checks above, one line or one part each.
    [[nodiscard]] Linha linhaDaSenha(credenciais::Conta conta, const std::function<QString()>& senha) const;
    Linha examinaTabela(CatalogoNuvem& catalogo, const esquema::TabelaDaNuvem& t, bool producao);
    std::optional<Linha> codigosQueMudariam(const RegistroDaLoja& l);
    [[nodiscard]] Linha linhaDoCadastro(const RegistroDaLoja& l, const Cadastro& k) const;
    void examinaArquivo(const esquema::TabelaDaLoja& t, Linhas& out);
    [[nodiscard]] Linha linhaDosCodigos(const ArquivoDaLoja& a) const;

    Config cfg_;
    std::unique_ptr<ConexaoNuvem> conn_;
    std::optional<QString> erroConexao_;
    std::optional<RegistroDaLoja> loja_;
    std::optional<QString> erroLoja_;
    std::unique_ptr<Cadastro> cadastro_;
    // What the cloud's product code columns hold, once read: Integer where a code like "01"
    // would become another product.
    std::optional<bool> codigosInteirosNaNuvem_;
    bool soEscritorio_ = false;  // settings with no shop: only the office's side is checked
    bool arquivoUsavel_ = false; // the settings file, as Configuracoes() last read it, can be used
};

} // namespace verificacao
} // namespace rp
