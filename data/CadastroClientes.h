// The office's customer register in the cloud: whether a customer uses the backup service and
// the folder its backups go to on the FTP host. Only read, never written.
#pragma once

#include <QString>

#include <optional>

namespace rp {

class ConexaoNuvem;
struct RegistroDaLoja;

// A customer's row of crm_cadclientesapp; a null column reads as false or empty.
struct BackupDoCliente {
    bool utiliza = false; // utilizabkp
    QString caminho;      // caminhobkp
};

// Where two rows match, the first counts: first in the table's key order, or as read where the
// table has no key. One statement per lookup, each reading only the columns it names.
class CadastroClientes {
public:
    explicit CadastroClientes(ConexaoNuvem& nuvem) : nuvem_(nuvem) {}

    // codcliente of the crm_cadclientes row whose cpfcnpj is exactly `cpfcnpj` (no mask
    // characters added or taken away); nothing when there is none.
    std::optional<qint64> codigoDoCliente(const QString& cpfcnpj);
    // The store's own, sought with its CNPJ in the form the register is matched with.
    std::optional<qint64> codigoDaLoja(const RegistroDaLoja& loja);
    // The crm_cadclientesapp row of customer `codcliente`; nothing when there is none.
    std::optional<BackupDoCliente> backupDoCliente(qint64 codcliente);

private:
    ConexaoNuvem& nuvem_;
};

} // namespace rp
