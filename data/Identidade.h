// How a row of a store-keyed cloud table is told apart when it is to be changed or deleted.
// The tables are the office's: no column of our own making can be relied on. A row is named by
// the table's own primary key, read from the catalogue; a table without one, by the row's
// position, which holds only inside the statement or transaction that read (and locked) it.
// Every condition also names the store's cnpj, so no write can reach another store's row.
#pragma once

#include "Nuvem.h"

#include <QStringList>

#include <vector>

namespace rp {

class IdentidadeDaTabela {
public:
    // The table's name and key, kept by the connection for as long as it lasts.
    static IdentidadeDaTabela de(ConexaoNuvem& c, const QString& tabela);

    [[nodiscard]] const QByteArray& nome() const { return nome_; }
    [[nodiscard]] const std::vector<QByteArray>& chave() const { return chave_; }
    [[nodiscard]] bool porPosicao() const { return chave_.empty(); }

    // "a.k1, a.k2", or "a.tableoid, a.ctid" for a table without a key.
    [[nodiscard]] QByteArray colunas(const QByteArray& alias) const;
    // "ORDER BY a.k1, a.k2" (with a space before it): the order that makes one of several rows
    // "the first"; empty without a key, where the first is the first as read.
    [[nodiscard]] QByteArray ordem(const QByteArray& alias) const;
    // A condition true only for the first (in key order, or as read) of the store's rows that
    // agree with row `alias` on the columns `busca`; empty where those columns and cnpj cover
    // the key, since no two rows can then agree.
    [[nodiscard]] QByteArray primeiraEntre(const QByteArray& alias, const QStringList& busca) const;
    // The named columns followed by those of the key they lack: what a reader takes so that its
    // rows can be named again when they are written (LinhasLidas::colunas).
    [[nodiscard]] QStringList comChave(const QStringList& colunas) const;
    // Those same columns as a SELECT list (each with the alias when given).
    [[nodiscard]] QByteArray listaComChave(const QStringList& colunas, const QByteArray& alias = {}) const;

private:
    QByteArray nome_;
    std::vector<QByteArray> chave_;
};

// Rows read earlier from one table, to be deleted or changed now: the values of `colunas`
// (the columns the reader took, as the server wrote them) of each row, in `linhas`.
struct LinhasLidas {
    QStringList colunas;
    std::vector<std::vector<Valor>> linhas;
};

// Deletes (`set` empty) or changes (`set` is "col = $n, ...") exactly the rows of `lidas`
// among the store's rows that still meet `condicao`. Parameter $1 is the cnpj, `params` of the
// condition follow from $2, and `paramsSet` after them. A row is written only while it holds
// every value read: one changed since (by the office, between the read and now) is left for the
// next run, which reads its new values. With a key, by key and values in one statement; without
// one, the rows meeting the condition are read again, locked, paired with `lidas` by value, and
// written by position, all in one transaction. Returns the number of rows written; a row that
// is no longer there, no longer meets the condition or holds other values, is left out.
qint64 escreveLidas(ConexaoNuvem& c, const IdentidadeDaTabela& id, const Valor& cnpj, const QByteArray& condicao,
                    const std::vector<Valor>& params, const QByteArray& set, const std::vector<Valor>& paramsSet,
                    const LinhasLidas& lidas);

} // namespace rp
