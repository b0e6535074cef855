// Real parts for the tests: a throwaway PostgreSQL cluster with the cloud schema, and a shop
// folder of table files built from the local schema, both in temporary folders.
#pragma once

#include "Config.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <libpq-fe.h>

#include <functional>
#include <memory>
#include <ostream>

// Test failures show texts as text.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace rp::teste {

QString raizDoProjeto();
// Waits on a condition, handling events meanwhile; false when it did not hold within `ms`.
bool espera(const std::function<bool()>& condicao, int ms = 20000);
// A text file's contents, or an empty string when it cannot be read.
QString le(const QString& arquivo);
// Stops the test cluster if one was started; called once before the process ends.
void encerraNuvem();

// One cluster per test process, started on first use and stopped when the process ends.
class NuvemTeste {
public:
    static NuvemTeste& instancia();
    ~NuvemTeste();

    [[nodiscard]] int porta() const { return porta_; }
    [[nodiscard]] ConfigNuvem config() const;

    // Runs statements on a connection of the test's own.
    void executa(const QString& sql);
    // First column of the first row, or an empty string when there is no row (null reads "<null>").
    QString valor(const QString& sql);
    int conta(const QString& sql) { return valor(sql).toInt(); }
    // All rows, each row's columns joined by "|".
    QStringList linhas(const QString& sql);
    // Empties every table of the cloud schema.
    void limpa();

    // The layouts differ (see schema/); a test asks the catalogue rather than the layout's name.
    // An ORDER BY for the order rows were written in: the table's id where it has one, else
    // their position, which keeps that order only for rows never updated since the table was
    // emptied.
    QString ordemDeInsercao(const QString& tabela);
    // Whether the table's primary key lies within `colunas`, so that it cannot hold two rows
    // that agree on them.
    bool chaveDentroDe(const QString& tabela, const QStringList& colunas);

    void para();
    void inicia();

private:
    NuvemTeste();
    PGconn* admin();
    QTemporaryDir dir_;
    int porta_ = 0;
    PGconn* conn_ = nullptr;
};

// The suite's one cluster, as every test reaches it.
inline NuvemTeste& nuvem() {
    return NuvemTeste::instancia();
}

// A shop folder with every local table, empty; CadLojas gets the given store row.
class LojaTeste {
public:
    explicit LojaTeste(const QString& cnpj = QStringLiteral("11111111111111"),
                       const QString& diretorioFtp = QStringLiteral("/Loja"),
                       const QString& nomeFantasia = QStringLiteral("Loja Teste"),
                       const QString& razaoSocial = QStringLiteral("Loja Teste Ltda"),
                       const QString& modeloSat = QString());

    [[nodiscard]] QString pasta() const { return dados_; }
    [[nodiscard]] QString raiz() const { return dir_.path(); }

    void executa(const QString& tabela, const QString& sql);
    QString valor(const QString& tabela, const QString& sql);
    int conta(const QString& tabela, const QString& sql) { return valor(tabela, sql).toInt(); }
    QStringList linhas(const QString& tabela, const QString& sql);
    // Whether CadProdutos keeps product codes as text ('01' and '1' two products) rather than
    // as integers.
    bool codigosDeTexto();

    // Writes a settings file for this shop and the test cloud; returns the loaded settings.
    Config config(const QString& extra = QString());
    [[nodiscard]] QString arquivoConfig() const;

private:
    QTemporaryDir dir_;
    QString dados_;
};

} // namespace rp::teste
