// The full stock upload (loja_cadprodutos): each product's line checked and converted as the
// cloud columns take it, then the store's cloud stock made exactly what deleting its rows and
// appending the lines would leave.
#pragma once

#include "Loja.h"
#include "Nuvem.h"
#include "Produto.h"

#include <QSet>
#include <QStringList>

#include <functional>
#include <utility>
#include <vector>

namespace rp {

// The full stock upload's steps that wait on the cloud, for the status line.
enum class EtapaDoEstoque { Conferindo, Enviando, Gravando };

// The full stock upload: each product's line checked and converted as the cloud columns take
// it, then the store's cloud stock made exactly what deleting its rows and appending the lines
// would leave, writing only what differs.
class CargaDoEstoque {
public:
    // `colunas`: the text columns each line sets after cnpj; permitedesc comes last.
    CargaDoEstoque(ConexaoNuvem& c, const RegistroDaLoja& loja, const QStringList& colunas);

    std::pair<TipoDeValor, TipoDeValor> tiposDosCodigos();
    // Adds one product's line; `nome` names the product when the cloud refuses the line. Throws
    // when a column cannot take its value.
    void acrescenta(const QStringList& valores, const Valor& permiteDesc, const QString& nome);
    [[nodiscard]] qsizetype linhas() const { return nomes_.size(); }

    // Sends the lines in one transaction; `etapa` is told of each step as it starts. Whether
    // anything had to be written: false when the cloud already held every line as it is.
    bool grava(const std::function<void(EtapaDoEstoque)>& etapa);

private:
    ConexaoNuvem& c_;
    QString tabela_;
    QByteArray cnpj_;
    QStringList colunas_;
    ConsultaNuvem alvo_; // the append target: never posted, it converts each value as its column would
    std::vector<CampoDoConjunto> saida_;
    QByteArray copia_; // the lines, in COPY's text format
    QStringList nomes_;
    QSet<ChaveProduto> chavesNaNuvem_; // each line's key as the cloud columns take it
    bool chavesUnicas_ = true;
};

} // namespace rp
