"""Faults of a misbehaving FTP host for the tests, switched on and off while the server runs.

The file named by $FTP_TESTE_FALHAS holds one fault a line: a command ("RNFR", "STOR", ...) that
is refused with 550, optionally followed by a suffix: then only a command whose argument ends
with it is refused ("RNTO .zip" refuses a rename onto an archive's name, not onto another
name). A reply code in front answers with it instead ("502 SIZE": a host that does not know
the command). The file is read again for every command, so a test can change the host between
cycles.
"""
import os


class Falhas:
    """Mixin for an FTPHandler: refuses the listed commands before pyftpdlib sees them."""

    def _recusa(self, cmd, arg):
        """The reply that refuses this command, or None."""
        caminho = os.environ.get("FTP_TESTE_FALHAS", "")
        try:
            with open(caminho, encoding="utf-8") as f:
                linhas = [l.split(None, 1) for l in f.read().splitlines() if l.strip()]
        except OSError:
            return None
        for partes in linhas:
            codigo = "550"
            if partes[0].isdigit() and len(partes) == 2:
                codigo, partes = partes[0], partes[1].split(None, 1)
            if partes and partes[0].upper() == cmd and (len(partes) == 1 or (arg or "").endswith(partes[1])):
                return codigo
        return None

    def pre_process_command(self, line, cmd, arg):
        codigo = self._recusa(cmd, arg)
        if codigo:
            self.respond(codigo + " Refused by the test host.")
            return
        super().pre_process_command(line, cmd, arg)
