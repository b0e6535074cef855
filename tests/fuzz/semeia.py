#!/usr/bin/python3
"""Writes the fuzz targets' seed corpora into tests/fuzz/corpus/<target>/.

The FTP replies are the real ones of the tests' FTP server (tests/support/ftp_teste.py,
pyftpdlib), asked as the upload asks: NLST of /BACKUP, MLST of the archive, LIST of its folder;
the MS-DOS lines are those of an IIS host, which the tests' server does not speak. The archives
are made like the restore tests' (an outer archive holding DADOS.zip and XML.zip), hostile
entries among them; the settings files are those the tests write.
Usage: semeia.py   (run again when the formats change; the regression inputs stay)
"""
import ftplib
import io
import os
import sqlite3
import subprocess
import tempfile
import zipfile

aqui = os.path.dirname(os.path.abspath(__file__))
corpus = os.path.join(aqui, "corpus")
cnpj = "11111111111111"
arquivo = "BACKUP_CaixaNorte_16122026_LojaTesteLtda.zip"


def grava(alvo, nome, dados):
    os.makedirs(os.path.join(corpus, alvo), exist_ok=True)
    with open(os.path.join(corpus, alvo, nome), "wb") as f:
        f.write(dados if isinstance(dados, bytes) else dados.encode())


def respostas_ftp():
    with tempfile.TemporaryDirectory() as raiz:
        pasta = os.path.join(raiz, "BACKUP", cnpj)
        os.makedirs(pasta)
        os.makedirs(os.path.join(raiz, "BACKUP", "22222222222222"))
        for nome, tamanho in ((arquivo, 1234567), (arquivo + ".tmp", 99), ("Leia-me agora.txt", 0)):
            with open(os.path.join(pasta, nome), "wb") as f:
                f.write(b"x" * tamanho)
            os.utime(os.path.join(pasta, nome), (1797417600, 1797417600))  # 16/12/2026 10:40 UTC
        env = dict(os.environ, FTP_TESTE_USUARIO="tarvimtec", FTP_TESTE_SENHA="s")
        servidor = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(aqui, "..", "support", "ftp_teste.py"), raiz, os.devnull, "elradfmwMT", "-1", "0"],
            stdout=subprocess.PIPE, env=env, text=True)
        try:
            porta = int(servidor.stdout.readline())
            ftp = ftplib.FTP()
            ftp.connect("127.0.0.1", porta)
            ftp.login("tarvimtec", "s")
            nomes = []
            ftp.retrlines("NLST /BACKUP", nomes.append)
            grava("fuzz_ftp_nlst", "pyftpdlib-backup", "".join(n + "\r\n" for n in nomes))
            linhas = []
            ftp.retrlines("LIST /BACKUP/" + cnpj, linhas.append)
            lista = "".join(l + "\r\n" for l in linhas)
            grava("fuzz_ftp_list", "pyftpdlib-unix", arquivo + "\n" + lista)
            grava("fuzz_ftp_list", "pyftpdlib-espaco", "Leia-me agora.txt\n" + lista)
            # The upload's header function sees every control-connection line of the request.
            mlst = ftp.sendcmd("MLST /BACKUP/%s/%s" % (cnpj, arquivo))
            grava("fuzz_ftp_mlst", "pyftpdlib-arquivo",
                  "220 pyftpdlib ready.\r\n331 Username ok, send password.\r\n230 Login successful.\r\n"
                  "257 \"/\" is the current directory.\r\n" + mlst.replace("\n", "\r\n") + "\r\n")
            # The whole look at the archive: SIZE, MDTM, MLST replies and the LIST data, split by NUL
            # (a fifth part, the reply to CWD into the store's folder, is 250 when left out).
            caminho = "/BACKUP/%s/%s" % (cnpj, arquivo)
            ftp.voidcmd("TYPE I")
            size, mdtm = ftp.sendcmd("SIZE " + caminho), ftp.sendcmd("MDTM " + caminho)
            mlst_so = mlst.replace("\n", "\r\n") + "\r\n"
            grava("fuzz_ftp_consulta", "pyftpdlib-size", "\0".join([size + "\r\n", mdtm + "\r\n", mlst_so, lista]))
            grava("fuzz_ftp_consulta", "pyftpdlib-sem-size",
                  "\0".join(["502 Refused by the test host.\r\n", mdtm + "\r\n", mlst_so, lista]))
            grava("fuzz_ftp_consulta", "pyftpdlib-so-list",
                  "\0".join(["502 Refused by the test host.\r\n", "502 Refused by the test host.\r\n",
                             "502 Refused by the test host.\r\n", lista]))
            try:
                ftp.sendcmd("SIZE /BACKUP/%s/nada.zip" % cnpj)
            except ftplib.error_perm as e:
                grava("fuzz_ftp_consulta", "pyftpdlib-ausente", "\0".join([str(e) + "\r\n", str(e) + "\r\n",
                                                                          str(e) + "\r\n", lista]))
            try:
                ftp.sendcmd("MLST /BACKUP/%s/nada.zip" % cnpj)
            except ftplib.error_perm as e:
                grava("fuzz_ftp_mlst", "pyftpdlib-ausente", str(e) + "\r\n")
            ftp.quit()
        finally:
            servidor.terminate()
            servidor.wait()
    dos = ("12-16-26  10:40AM       <DIR>          XML\r\n"
           "12-16-26  10:41AM              1234567 %s\r\n"
           "12-16-2026  22:05                   99 %s.tmp\r\n" % (arquivo, arquivo))
    grava("fuzz_ftp_list", "iis-dos", arquivo + "\n" + dos)
    grava("fuzz_ftp_nlst", "iis-nlst", "%s\r\n22222222222222\r\n" % cnpj)
    # Hosts that write the folder listed in front of each name.
    grava("fuzz_ftp_nlst", "com-pasta", "/BACKUP/%s\r\n/BACKUP/22222222222222\r\nBACKUP/x/\r\n" % cnpj)
    # The store's folder cannot be entered: gone where /BACKUP does not list it, refused where it does.
    grava("fuzz_ftp_consulta", "pasta-removida",
          "\0".join(["", "", "", "22222222222222\r\n", "550 No such directory.\r\n"]))
    grava("fuzz_ftp_consulta", "pasta-recusada",
          "\0".join(["", "", "", "/BACKUP/%s\r\n22222222222222\r\n" % cnpj, "550 Permission denied.\r\n"]))
    grava("fuzz_ftp_mlst", "iis-arquivo",
          "250-Listing /BACKUP/%s/%s\r\n Modify=20261216104100;Size=1234567;Type=file; /BACKUP/%s/%s\r\n250 End\r\n"
          % (cnpj, arquivo, cnpj, arquivo))


def tabela(nome, linhas):
    with tempfile.TemporaryDirectory() as d:
        caminho = os.path.join(d, nome)
        db = sqlite3.connect(caminho)
        db.execute("PRAGMA page_size = 512")
        db.execute("CREATE TABLE %s (codigo integer primary key, descricao text)" % nome.split(".")[0])
        db.executemany("INSERT INTO %s VALUES (?, ?)" % nome.split(".")[0],
                       [(i, "item %d" % i) for i in range(linhas)])
        db.commit()
        db.close()
        with open(caminho, "rb") as f:
            return f.read()


def zipa(entradas, nivel=zipfile.ZIP_DEFLATED):
    b = io.BytesIO()
    with zipfile.ZipFile(b, "w", nivel) as z:
        for nome, dados, *link in entradas:
            info = zipfile.ZipInfo(nome, date_time=(2026, 12, 16, 10, 40, 0))
            info.compress_type = nivel
            info.create_system = 3
            info.external_attr = (0o120777 if link else 0o100644) << 16
            z.writestr(info, dados)
    return b.getvalue()


def arquivos():
    lojas = tabela("CadLojas.ADT", 1)
    produtos = tabela("CadProdutos.ADT", 20)
    xml = zipa([("NFCe%02d.xml" % i, "<nfe><n>%d</n></nfe>" % i) for i in range(3)])
    dados = zipa([("CadLojas.ADT", lojas), ("CadProdutos.ADT", produtos)])
    grava("fuzz_restauracao", "inteiro.zip", zipa([("DADOS.zip", dados), ("XML.zip", xml)], zipfile.ZIP_STORED))
    grava("fuzz_restauracao", "sem-xml.zip", zipa([("DADOS.zip", dados)], zipfile.ZIP_STORED))
    danificada = bytearray(produtos)
    danificada[700:720] = b"\xff" * 20
    grava("fuzz_restauracao", "danificada.zip",
          zipa([("DADOS.zip", zipa([("CadProdutos.ADT", bytes(danificada)), ("X.ADT", "not sqlite")]))],
               zipfile.ZIP_STORED))
    hostis = zipa([("CadLojas.ADT", lojas), ("../fora.ADT", "escape"), ("/tmp/fora.ADT", "escape"),
                   ("sub/dentro.ADT", "escape"), ("..", "escape"), ("C:fora.ADT", "escape"),
                   ("Link.ADT", "/etc/passwd", True), ("a\\..\\..\\fora.ADT", "escape"), (".restaurando.zip", "x")])
    grava("fuzz_restauracao", "hostil.zip",
          zipa([("DADOS.zip", hostis), ("XML.zip", zipa([("../x.xml", "<x/>"), ("XML", "x")]))], zipfile.ZIP_STORED))
    grava("fuzz_restauracao", "sem-dados.zip", zipa([("outro.zip", "x")]))


def configuracoes():
    base = ("[Cloud]\nServer=127.0.0.1\nPort=54321\nConnectTimeout=5\n[Aliases]\nCAIXANORTE=/tmp/loja/Dados\n"
            "[Paths]\nRoot=/tmp/loja\n[Cycle]\nConnectivity=online\n")
    grava("fuzz_configuracao", "testes", base + "[FTP]\nHost=127.0.0.1\nPort=2121\nUsername=tarvimtec\n")
    grava("fuzz_configuracao", "completo",
          "[Cloud]\nDriverID=PG\nServer=a.example,b.example\nPort=5432\nDatabase=zirudevozidoriduv\n"
          "User_Name=tarvimtec\nSSLMode=verify-full\nSSLRootCert=certs/raiz.pem\nConnectTimeout=15\n"
          "AnswerTimeout=30\nLowSpeedLimit=1024\nLowSpeedTime=30\n[Local]\nAlias=LOJA2\n[Aliases]\nLOJA2=Dados\n"
          "[FTP]\nHost=ftp.example\nPort=21\nUsername=tarvimtec\nTLS=require\nCAFile=ca.pem\n"
          "PinnedPublicKey=sha256//YhKJKSzoTt2b5FP18fvpHo7fJYqQCjAa3HWY3tvRMwE=\nConnectTimeout=30\n"
          "StallTimeout=60\nLowSpeedLimit=1024\n[Paths]\nRoot=../CaixaNorte\nCredentials=senhas/c.ini\n"
          "[Cycle]\nConnectivity=auto\nTimeout=300\n")
    for i, ruim in enumerate(["[Cloud]\nPort=0\n", "[Cloud]\nAnswerTimeout=trinta\n", "[FTP]\nTLS=Talvez\n",
                              "[Cycle]\nTimeout=9\n", "[Cycle]\nConnectivity=sempre\n"]):
        grava("fuzz_configuracao", "recusado-%d" % i, ruim)


def textos():
    for i, t in enumerate(["12.345.678/0001-90", "1234.56.78", "12 345,678;0001", "1^2~3\u00b44`5_6\\7.8-9/0:1 2"]):
        grava("fuzz_mascara", "mascara-%d" % i, t)
    for i, t in enumerate(["42", "-7", "12.0", "1e3", "+2.5", "3.14159", "2026-12-16", "2026-12-16 10:40:05",
                           "2026-12-16T10:40:05.123", "10:40", "10:40:05", "1899-12-30 00:00:00", "true", "Sim",
                           "a,b,\xff,\"c\"", "9223372036854775807"]):
        grava("fuzz_valores", "valor-%d" % i, t)
    for i, t in enumerate(["BACKUP/" + cnpj, "/BACKUP/" + cnpj, "../fora", "Mercado Exemplo Ltda.", "Caf\u00e9 & Cia/ME",
                           "sha256//YhKJKSzoTt2b5FP18fvpHo7fJYqQCjAa3HWY3tvRMwE=", "../CaixaNorte", "$HOME/CaixaNorte"]):
        grava("fuzz_caminhos", "caminho-%d" % i, t)


respostas_ftp()
arquivos()
configuracoes()
textos()
