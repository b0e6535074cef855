/*
 * Turns a name typed on the command line into an account, reads one line from standard input and
 * passes it to credenciais::grava, which picks the store. Prompt, result and errors go to standard
 * error. The name is matched before anything is read, so "Cloud" with a capital ends with status 2
 * and leaves the input untouched.
 */
#include "DefineSenha.h"

#include "Credenciais.h"

#include <cstdio>
#include <iostream>
#include <string>

#include <termios.h>
#include <unistd.h>

namespace rp {

// One line from standard input, not echoed when a person types it.
int DefineSenha(const Config& cfg, const QString& qual) {
    credenciais::Conta conta{};
    if (qual == QLatin1String("cloud"))
        conta = credenciais::Conta::Nuvem;
    else if (qual == QLatin1String("ftp"))
        conta = credenciais::Conta::Ftp;
    else {
        std::fprintf(stderr, "reposicao: --set-password aceita cloud ou ftp, não '%s'\n", qual.toUtf8().constData());
        return 2;
    }
    termios antes{};
    // False for a pipe or a redirected file: those get no prompt and no terminal changes, only the
    // read.
    const bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &antes) == 0;
    if (terminal) {
        termios sem = antes;
        // Clears just the echo bit in a copy, so `antes` can restore everything else as it was.
        // TCSAFLUSH also drops keys typed before echo went off.
        sem.c_lflag &= ~tcflag_t(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &sem);
        std::fprintf(stderr, "%s: ", credenciais::descricao(conta).toUtf8().constData());
    }
    std::string linha;
    const bool lida = static_cast<bool>(std::getline(std::cin, linha));
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &antes);
        // The Enter that was typed did not show, so the cursor is still on the prompt's line.
        std::fputc('\n', stderr);
    }
    // A line from a CRLF file arrives as "abc\r"; the password kept is "abc".
    if (!linha.empty() && linha.back() == '\r')
        linha.pop_back();
    if (!lida || linha.empty()) {
        std::fprintf(stderr, "reposicao: nenhuma senha na entrada padrão: informe %s em uma linha\n",
                     credenciais::descricao(conta).toUtf8().constData());
        return 2;
    }
    try {
        const auto onde = credenciais::grava(cfg, conta, QString::fromStdString(linha));
        const QString texto =
            onde == credenciais::Destino::Chaveiro
                ? QStringLiteral("no chaveiro (serviço reposicao, entrada %1)").arg(credenciais::chave(conta))
                : QStringLiteral("no arquivo de senhas %1 (não há chaveiro aqui)").arg(credenciais::arquivoDe(cfg));
        std::fprintf(stderr, "reposicao: %s foi gravada %s\n", credenciais::descricao(conta).toUtf8().constData(),
                     texto.toUtf8().constData());
        // The variable outranks what was just stored, so without this note the new password would
        // seem to have no effect.
        if (!qEnvironmentVariableIsEmpty(credenciais::variavelDeAmbiente(conta).toLatin1().constData()))
            std::fprintf(stderr, "reposicao: observação: %s está definida neste ambiente e continua valendo\n",
                         credenciais::variavelDeAmbiente(conta).toLatin1().constData());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "reposicao: %s\n", e.what());
        return 1;
    }
}

} // namespace rp
