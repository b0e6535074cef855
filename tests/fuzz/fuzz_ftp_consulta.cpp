// What the upload learns of the archive on the host (SIZE and MDTM, then MLST and the folder's
// LIST where SIZE is not answered; the name list of the folder above where the store's folder
// cannot be entered), against a host on loopback whose replies to those commands are the input:
// parts split by NUL bytes, the SIZE, MDTM and MLST replies, the LIST and NLST data, and the reply
// to CWD into the store's folder (250 when not given). libcurl reads the replies; the program
// takes its figures from it. Whatever the host says: no size below -1, a file that is not there
// has no size, a size is one the host wrote, and a folder that could not be entered is gone only
// where the folder above does not list it.
#include "Envio.h"
#include "Fuzz.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

namespace {

constexpr const char* kPastaDaLoja = "11111111111111";

struct Roteiro {
    QByteArray size, mdtm, mlst, lista, cwd;
};

int escuta(quint16* porta) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    CONFERE(s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), n) == 0 && listen(s, 8) == 0 &&
            getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0);
    *porta = ntohs(a.sin_port);
    return s;
}

int aceita(int s, int ms) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, ms) != 1)
        return -1;
    const int fd = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    const int um = 1; // each reply at once, not held back for the client's acknowledgement
    if (fd >= 0)
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &um, sizeof um);
    return fd;
}

void envia(int fd, const QByteArray& b) {
    for (qsizetype feito = 0; feito < b.size();) {
        const ssize_t n = send(fd, b.constData() + feito, size_t(b.size() - feito), MSG_NOSIGNAL);
        if (n <= 0)
            return;
        feito += n;
    }
}

// Whether a reply ends with its final line ("213 ...", as libcurl knows one): the client reads
// no further, and waits for nothing more.
bool terminada(const QByteArray& r) {
    QList<QByteArray> linhas = r.split('\n');
    while (!linhas.isEmpty() && linhas.last().isEmpty())
        linhas.removeLast();
    if (linhas.isEmpty())
        return false;
    const QByteArray& l = linhas.last();
    auto digito = [&](int i) { return l.size() > i && l[i] >= '0' && l[i] <= '9'; };
    return digito(0) && digito(1) && digito(2) && l.size() > 3 && l[3] == ' ';
}

QByteArray linhaDe(int fd, QByteArray& guardado) {
    while (!guardado.contains('\n')) {
        pollfd p{fd, POLLIN, 0};
        char b[4096];
        if (poll(&p, 1, 5000) != 1)
            return {};
        const ssize_t n = recv(fd, b, sizeof b, 0);
        if (n <= 0)
            return {};
        guardado.append(b, n);
    }
    const qsizetype fim = guardado.indexOf('\n');
    const QByteArray l = guardado.left(fim).trimmed();
    guardado.remove(0, fim + 1);
    return l.isEmpty() ? QByteArray(" ") : l;
}

// One control connection: what libcurl sends answered as a plain host answers it, but SIZE,
// MDTM, MLST and the listing, which come from the input. A reply without its final line ends
// the connection, as a host that broke off would.
void sessao(int fd, const Roteiro& r) {
    envia(fd, "220 fuzz\r\n");
    QByteArray guardado;
    int dados = -1;
    while (true) {
        const QByteArray linha = linhaDe(fd, guardado);
        if (linha.isEmpty())
            break;
        const QByteArray cmd = linha.split(' ').first().toUpper();
        QByteArray resposta;
        if (cmd == "USER")
            resposta = "331 ok";
        else if (cmd == "PASS")
            resposta = "230 ok";
        else if (cmd == "PWD")
            resposta = "257 \"/\"";
        else if (cmd == "CWD")
            resposta =
                linha.endsWith(QByteArray("/") + kPastaDaLoja) && !r.cwd.isEmpty() ? r.cwd : QByteArray("250 ok");
        else if (cmd == "TYPE")
            resposta = "200 ok";
        else if (cmd == "REST")
            resposta = "350 ok";
        else if (cmd == "SIZE")
            resposta = r.size;
        else if (cmd == "MDTM")
            resposta = r.mdtm;
        else if (cmd == "MLST")
            resposta = r.mlst;
        else if (cmd == "EPSV") {
            quint16 porta = 0;
            if (dados >= 0)
                close(dados);
            dados = escuta(&porta);
            resposta = "229 Entering Extended Passive Mode (|||" + QByteArray::number(porta) + "|)";
        } else if (cmd == "LIST" || cmd == "NLST") {
            if (dados < 0) {
                resposta = "425 no data connection";
            } else {
                envia(fd, "150 here it comes\r\n");
                if (const int d = aceita(dados, 2000); d >= 0) {
                    envia(d, r.lista);
                    close(d);
                }
                close(dados);
                dados = -1;
                resposta = "226 done";
            }
        } else if (cmd == "QUIT") {
            envia(fd, "221 bye\r\n");
            break;
        } else {
            resposta = "502 not here";
        }
        if (!resposta.endsWith('\n'))
            resposta += "\r\n";
        envia(fd, resposta);
        if (!terminada(resposta))
            break;
    }
    if (dados >= 0)
        close(dados);
    close(fd);
}

// Whether the reply's last line refuses (4xx, 5xx): libcurl does not enter the folder.
bool recusa(const QByteArray& resposta) {
    QList<QByteArray> linhas = resposta.split('\n');
    while (!linhas.isEmpty() && linhas.last().trimmed().isEmpty())
        linhas.removeLast();
    return !linhas.isEmpty() && (linhas.last().startsWith('4') || linhas.last().startsWith('5'));
}

// Whether a line of the listing names the store's folder, with or without a folder in front.
bool listaAPasta(const QByteArray& lista) {
    for (QByteArray l : lista.split('\n')) {
        if (l.endsWith('\r'))
            l.chop(1);
        if (l.mid(l.lastIndexOf('/') + 1) == kPastaDaLoja)
            return true;
    }
    return false;
}

// Whether `n` is written as a number anywhere in the host's words.
bool escritoPeloHost(const Roteiro& r, qint64 n) {
    const QByteArray esperado = QByteArray::number(n);
    for (const QByteArray* parte : {&r.size, &r.mdtm, &r.mlst, &r.lista})
        for (qsizetype i = 0; i < parte->size(); ++i) {
            if ((*parte)[i] < '0' || (*parte)[i] > '9' || (i > 0 && (*parte)[i - 1] >= '0' && (*parte)[i - 1] <= '9'))
                continue;
            qsizetype fim = i;
            while (fim < parte->size() && (*parte)[fim] >= '0' && (*parte)[fim] <= '9')
                ++fim;
            QByteArray d = parte->mid(i, fim - i);
            while (d.size() > 1 && d.startsWith('0'))
                d.remove(0, 1);
            if (d == esperado)
                return true;
        }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t tamanho) {
    static quint16 porta = 0;
    static const int ouvinte = escuta(&porta);
    const QList<QByteArray> partes = bytesDe(dados, tamanho).split('\0');
    auto parte = [&](int i) { return i < partes.size() ? partes[i] : QByteArray(); };
    const Roteiro r{parte(0), parte(1), parte(2), parte(3), parte(4)};

    std::atomic<bool> fim{false};
    std::thread host([&] {
        while (!fim)
            if (const int fd = aceita(ouvinte, 1000); fd >= 0)
                sessao(fd, r);
    });
    rp::ConfigFtp ftp;
    ftp.host = QStringLiteral("127.0.0.1");
    ftp.port = porta;
    ftp.connectTimeout = 2;
    ftp.stallTimeout = 1; // the bound of a wait for a reply, should the host play be out of step
    rp::SemProgresso ui;
    qint64 bytes = 0;
    const rp::backup::PedidoEnvio p{ftp,
                                    QStringLiteral("senha"),
                                    QStringLiteral("/nao/existe/BACKUP_CaixaNorte_16122026_LojaTesteLtda.zip"),
                                    QStringLiteral("BACKUP/") + QLatin1String(kPastaDaLoja),
                                    QLatin1String(kPastaDaLoja),
                                    ui,
                                    bytes,
                                    {}};
    const rp::backup::ResultadoEnvio res = rp::backup::ConsultaBackup(p);
    fim = true;
    // A connection of its own wakes the host from its wait for the next one.
    if (const int acorda = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); acorda >= 0) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(porta);
        (void)connect(acorda, reinterpret_cast<sockaddr*>(&a), sizeof a);
        close(acorda);
    }
    host.join();

    if (qEnvironmentVariableIsSet("REPOSICAO_FUZZ_MOSTRA")) // what one input made of it, when replayed
        std::fprintf(stderr, "ok %d existe %d incerto %d tamanho %lld data %lld erro %s\n", res.ok, res.noHost.existe,
                     res.noHost.incerto, static_cast<long long>(res.noHost.tamanho),
                     static_cast<long long>(res.noHost.data), res.erro.toUtf8().constData());
    if (!res.ok) {
        CONFERE(!res.erro.isEmpty());
        return 0;
    }
    const rp::backup::ArquivoRemoto& a = res.noHost;
    CONFERE(a.tamanho >= -1, "size %lld", static_cast<long long>(a.tamanho));
    CONFERE(a.data >= -1, "time %lld", static_cast<long long>(a.data));
    CONFERE(!(a.existe && a.incerto));
    if (!a.existe)
        CONFERE(a.tamanho == -1, "a missing file of %lld bytes", static_cast<long long>(a.tamanho));
    if (a.tamanho >= 0)
        CONFERE(escritoPeloHost(r, a.tamanho), "size %lld is written nowhere", static_cast<long long>(a.tamanho));
    if (recusa(r.cwd) && listaAPasta(r.lista))
        CONFERE(a.existe || a.incerto, "the folder is listed, yet taken as gone");
    return 0;
}
