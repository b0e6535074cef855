/*
 * Tries the cloud database or the FTP server with the given settings and turns the outcome into a
 * kind of failure, a sentence for the user and the raw detail. Both tests share
 * ResultadoTeste::Falha and resumoDaFalha, so the same failure reads the same for either server.
 * They differ in how they find the kind: TestaNuvem has to classify an exception's text, while
 * TestaFtp translates a kind that backup::TestaFtp already worked out.
 */
#include "TesteConexao.h"

#include "Envio.h"
#include "Nuvem.h"

namespace rp {

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new one. Outra ends in the general sentence.
QString resumoDaFalha(ResultadoTeste::Falha f) {
    using F = ResultadoTeste::Falha;
    switch (f) {
    case F::Nenhuma:
        return QStringLiteral("Conexão bem-sucedida.");
    case F::Login:
        return QStringLiteral("O servidor recusou o usuário ou a senha.");
    case F::Inacessivel:
        return QStringLiteral("O servidor não pôde ser alcançado: confira o endereço, a porta e a rede.");
    case F::Certificado:
        return QStringLiteral("O certificado TLS do servidor não foi aceito: confira o certificado raiz "
                              "ou a chave fixada.");
    case F::Tls:
        return QStringLiteral("A negociação da conexão criptografada (TLS) falhou.");
    case F::SemTls:
        return QStringLiteral("O servidor não oferece conexão criptografada (TLS), que está sendo exigida.");
    case F::ExigeTls:
        return QStringLiteral("O servidor FTP exige conexão criptografada: ative FTP/TLS.");
    case F::Banco:
        return QStringLiteral("O banco de dados informado não existe no servidor.");
    case F::Outra:
        break;
    }
    return QStringLiteral("A conexão falhou.");
}

// libpq tells connection failures apart only in its message.
ResultadoTeste::Falha classificaNuvem(const QString& msg) {
    using F = ResultadoTeste::Falha;
    const QString m = msg.toLower();
    auto tem = [&](const char* t) { return m.contains(QString::fromUtf8(t)); };
    // The order of the tests matters, as messages share words. A refusal naming pg_hba.conf may
    // also mention SSL, so the login test comes first. "does not exist" is split by what precedes
    // it: a role counts as login, a database as Banco.
    if (tem("password authentication failed") || tem("authentication failed") || tem("no password supplied") ||
        tem("pg_hba.conf") || (tem("role \"") && tem("does not exist")))
        return F::Login;
    if (tem("does not support ssl"))
        return F::SemTls;
    // Must come before the plain "ssl" test: "SSL error: certificate verify failed" holds both
    // words and is a certificate problem.
    if (tem("certificate") || tem("root.crt") || tem("sslrootcert"))
        return F::Certificado;
    if (tem("ssl"))
        return F::Tls;
    if (tem("database \"") && tem("does not exist"))
        return F::Banco;
    if (tem("connection refused") || tem("could not translate host name") || tem("traduzir o nome") ||
        tem("não foi resolvido") || tem("timeout expired") || tem("no route to host") ||
        tem("network is unreachable") || tem("could not connect") || tem("server closed the connection") ||
        tem("is the server running") || tem("sem resposta em"))
        return F::Inacessivel;
    // A text that matches none of the fragments, such as one in another language, ends here; the
    // caller still has it in detalhe.
    return F::Outra;
}

ResultadoTeste TestaNuvem(const ConfigNuvem& cfg, const QString& senha) {
    ResultadoTeste r;
    try {
        ConexaoNuvem c;
        c.defineParametros(cfg, [senha] { return senha; });
        c.conecta();
        // Reached when conecta returned without throwing, which is the whole test.
        r.falha = ResultadoTeste::Falha::Nenhuma;
    } catch (const std::exception& e) {
        r.detalhe = QString::fromUtf8(e.what());
        // With no server given, the error text says nothing useful about a server, so it is not
        // classified; the summary below asks for the server instead.
        r.falha = cfg.server.isEmpty() ? ResultadoTeste::Falha::Outra : classificaNuvem(r.detalhe);
    }
    r.resumo = cfg.server.isEmpty() ? QStringLiteral("Informe o servidor da nuvem.") : resumoDaFalha(r.falha);
    return r;
}

ResultadoTeste TestaFtp(const ConfigFtp& cfg, const QString& senha) {
    using F = ResultadoTeste::Falha;
    const backup::TesteFtp t = backup::TestaFtp(cfg, senha);
    ResultadoTeste r;
    r.detalhe = t.detalhe;
    // Maps one enum to the other by name, not by number, so their orders may differ. Banco has no
    // FTP counterpart. A kind added to backup::TesteFtp needs a case here, or r.falha keeps its
    // initial value.
    switch (t.falha) {
    case backup::TesteFtp::Falha::Nenhuma:
        r.falha = F::Nenhuma;
        break;
    case backup::TesteFtp::Falha::Login:
        r.falha = F::Login;
        break;
    case backup::TesteFtp::Falha::Inacessivel:
        r.falha = F::Inacessivel;
        break;
    case backup::TesteFtp::Falha::Certificado:
        r.falha = F::Certificado;
        break;
    case backup::TesteFtp::Falha::Tls:
        r.falha = F::Tls;
        break;
    case backup::TesteFtp::Falha::SemTls:
        r.falha = F::SemTls;
        break;
    case backup::TesteFtp::Falha::ExigeTls:
        r.falha = F::ExigeTls;
        break;
    case backup::TesteFtp::Falha::Outra:
        r.falha = F::Outra;
        break;
    }
    r.resumo = cfg.host.isEmpty() ? QStringLiteral("Informe o servidor FTP.") : resumoDaFalha(r.falha);
    return r;
}

} // namespace rp
