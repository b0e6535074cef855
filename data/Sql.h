// Statement text for the cloud, built one way everywhere: "$n" placeholders handed out as values
// are added, identifiers always quoted, and the usual clauses (column lists, equalities, SET,
// INSERT) from a list of columns. Values only ever travel as parameters.
#pragma once

#include "Valores.h"

#include <vector>

namespace rp::sql {

// "$n", the n-th parameter (1-based).
QByteArray marcador(size_t n);

// The parameters of one statement; each value added answers with its own placeholder.
class Parametros {
public:
    Parametros() = default;
    explicit Parametros(std::vector<Valor> iniciais) : valores_(std::move(iniciais)) {}
    QByteArray adiciona(Valor v) {
        valores_.push_back(std::move(v));
        return marcador(valores_.size());
    }
    [[nodiscard]] size_t tamanho() const { return valores_.size(); }
    [[nodiscard]] const std::vector<Valor>& valores() const& { return valores_; }
    std::vector<Valor> valores() && { return std::move(valores_); }

private:
    std::vector<Valor> valores_;
};

// A column and the value it takes.
struct Coluna {
    QByteArray nome;
    Valor valor;
};

// alias."nome", or "nome" without an alias.
QByteArray coluna(const QByteArray& nome, const QByteArray& alias = {});
// "a", "b", ... (each with the alias when given); "NULL" for no column, so a SELECT stays valid.
QByteArray lista(const std::vector<QByteArray>& nomes, const QByteArray& alias = {});
QByteArray lista(const QStringList& nomes, const QByteArray& alias = {});
// "a" = $n AND "b" = $n+1 ...; `separador` joins them (" AND ", or ", " for a SET list).
QByteArray igualdades(const std::vector<Coluna>& colunas, Parametros& p, const QByteArray& alias = {},
                      const QByteArray& separador = " AND ");
// "a" = $n, "b" = $n+1 ...: a SET list.
QByteArray atribuicoes(const std::vector<Coluna>& colunas, Parametros& p);
// $n, $n+1 ...: the columns' values, for a VALUES or SELECT list.
QByteArray marcadores(const std::vector<Coluna>& colunas, Parametros& p);
// INSERT INTO tabela ("a", "b") VALUES ($n, $n+1); DEFAULT VALUES for no column. `tabela` is
// already quoted.
QByteArray insercao(const QByteArray& tabela, const std::vector<Coluna>& colunas, Parametros& p);

// What a kind of column takes, as messages name it ("um número inteiro").
QString nomeDoTipo(TipoDeValor k);
// `texto` as column `coluna` of `tabela`, of that kind, takes it; a value it cannot take is
// refused with an ErroBanco that names the column.
Valor valorParaColuna(TipoDeValor kind, const QString& texto, const QByteArray& coluna, const QString& tabela);

} // namespace rp::sql
