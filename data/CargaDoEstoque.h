// The full stock upload (loja_cadprodutos): each product's line checked and converted as the
// cloud columns take it, then the store's cloud stock made exactly what deleting its rows and
// appending the lines would leave.
#pragma once

#include "Loja.h"
#include "Nuvem.h"
#include "Produto.h"

#include <QSet>
#include <QStringList>

#include <array>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace rp {

// The full stock upload's steps that wait on the cloud, for the status line.
enum class EtapaDoEstoque { Conferindo, Enviando, Gravando };

// The full stock upload: each product's line checked and converted as the cloud columns take
// it, then the store's cloud stock made exactly what deleting its rows and appending the lines
// would leave, writing only what differs. What differs is found on the server: the lines fall in
// buckets by their product key, each bucket has a digest of its lines, and the server computes
// the same digest of the store's rows; only the lines of the buckets whose digests differ go up.
class CargaDoEstoque {
public:
    // `colunas`: the text columns each line sets after cnpj; permitedesc comes last.
    CargaDoEstoque(ConexaoNuvem& c, const RegistroDaLoja& loja, const QStringList& colunas);

    std::pair<TipoDeValor, TipoDeValor> tiposDosCodigos();
    // Adds one product's line; `nome` names the product when the cloud refuses the line. Throws
    // when a column cannot take its value.
    void acrescenta(const QStringList& valores, const Valor& permiteDesc, const QString& nome);
    [[nodiscard]] qsizetype linhas() const { return qsizetype(linhas_.size()); }

    // Sends the lines in one transaction; `etapa` is told of each step as it starts. Whether
    // anything had to be written: false when the cloud already held every line as it is.
    bool grava(const std::function<void(EtapaDoEstoque)>& etapa);

    // What the last grava found: the buckets compared and how many differed (for the log and
    // the bench).
    [[nodiscard]] std::pair<int, int> baldes() const { return {baldes_, baldesDiferentes_}; }
    // The lines the last grava sent: those of the buckets that differed (all in the old way).
    [[nodiscard]] qsizetype enviadas() const { return enviadas_; }

    // A sent column as the cloud table declares it.
    struct Coluna {
        QByteArray nome;
        Oid tipo = 0;
        int modificador = -1;
        TipoDeValor kind = TipoDeValor::Text;
        bool daChave = false; // codgrupo or codproduto
    };

private:
    // One line's place in copia_ and what the digest takes of it.
    struct Linha {
        qsizetype inicio = 0;
        qsizetype inicioDoNome = 0;
        quint32 chave = 0; // the first four bytes of the key's md5, for its bucket
    };

    void descreve();
    // The digest of every bucket, as the server is asked to compare them.
    [[nodiscard]] QByteArray resumosDosBaldes() const;
    [[nodiscard]] int baldeDe(size_t linha) const { return int(linhas_[linha].chave % quint32(baldes_)); }

    ConexaoNuvem& c_;
    QString tabela_;
    QByteArray cnpj_;
    QStringList nomesDasColunas_;
    std::vector<Coluna> colunas_;
    QByteArray copia_; // the lines, in COPY's text format
    QByteArray nomes_; // each line's product name, in UTF-8, one after the other
    std::vector<Linha> linhas_;
    std::vector<std::array<char, 16>> resumos_; // each line's md5 (raw)
    std::vector<bool> incertas_;                // the lines whose digest cannot tell
    QSet<QByteArray> chaves_;                   // each line's key as the cloud columns take it
    bool chavesUnicas_ = true;
    QByteArray linha_, texto_, chave_; // one line's COPY text and digest texts, while it is made
    std::optional<std::vector<std::pair<QByteArray, Valor>>> padroes_; // fabricacao's default, when known
    bool temReal_ = false; // a float column is sent: its printing is fixed for the transaction
    int baldes_ = 0;
    int baldesDiferentes_ = 0;
    qsizetype enviadas_ = 0;
};

} // namespace rp
