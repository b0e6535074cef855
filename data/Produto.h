// What the product gateways hand each other and the phases: a product's key, and the data an
// office change writes into a product.
#pragma once

#include "Valores.h"

#include <QHash>
#include <QString>

namespace rp {

// A product's codes as text, exactly as one side holds them ("01" and "1" are two keys).
struct ChaveProduto {
    QString grupo;
    QString produto;

    friend bool operator==(const ChaveProduto& a, const ChaveProduto& b) {
        return a.grupo == b.grupo && a.produto == b.produto;
    }
};

inline size_t qHash(const ChaveProduto& c, size_t semente = 0) {
    return qHashMulti(semente, c.grupo, c.produto);
}

// The values an office change sets on a product, as text the columns convert.
struct DadosDoProduto {
    QString descricao;
    QString unidade;
    QString codsittrib;
    QString ncm;
    QString cor;
    QString tamanho;
    QString codbarras;
    QString precoatacado;
    QString precovarejo;
    QString fabricacao;
    Valor permitedesc; // read as a truth value only when written, so a bad one names its product
};

// A truth value as a column holds it (null is false); `campo` names the column in the error.
inline bool verdadeiro(const Valor& v, const QString& campo) {
    if (v.isNull())
        return false;
    if (const auto b = valores::paraBooleano(v))
        return *b;
    throw ErroBanco(QStringLiteral("o campo '%1' traz '%2', que não é um valor verdadeiro ou falso")
                        .arg(campo, QString::fromUtf8(v)));
}

// A product's quantity as the cloud row's key columns and qtdeatual take it (null: no quantity).
struct QuantidadeDoProduto {
    ChaveProduto chave;
    Valor qtdeatual;
};

} // namespace rp
