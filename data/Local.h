// The local side: the shop's folder of table files, one SQLite database per table, named
// <Table>.ADT, shared with the point-of-sale software that writes the same files.
#pragma once

#include "Sqlite.h"

#include <QString>

#include <initializer_list>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace rp {

// A field of a shop table, as its file spells and declares it.
struct CampoLocal {
    QByteArray nome;
    TipoDeValor tipo = TipoDeValor::Text;
};

// The fields of one shop table, found by name without regard to case.
class CamposLocais {
public:
    CamposLocais(QString tabela, std::vector<CampoLocal> campos)
        : tabela_(std::move(tabela)), campos_(std::move(campos)) {}
    // Throws naming the table and the field when the table has no such field.
    [[nodiscard]] const CampoLocal& campo(const QString& nome) const;
    [[nodiscard]] const CampoLocal* procura(const QString& nome) const;
    // The field's name quoted for a statement, as the file spells it.
    [[nodiscard]] QByteArray coluna(const QString& nome) const { return valores::identificador(campo(nome).nome); }
    [[nodiscard]] TipoDeValor tipo(const QString& nome) const { return campo(nome).tipo; }

private:
    QString tabela_;
    std::vector<CampoLocal> campos_;
};

class ConexaoLocal {
public:
    // The folder that the alias names.
    void definePasta(const QString& folder) { desconecta(), folder_ = folder; }
    // The folder of the tables, without a trailing separator.
    [[nodiscard]] QString pasta() const;
    [[nodiscard]] bool conectada() const { return connected_; }
    void conecta();
    void desconecta();

    // The connection holding the named table; the name is matched without regard to case.
    sqlite::Banco& banco(const QString& tabela);
    // Full path of the table's file; throws naming the table and folder when there is none.
    QString arquivo(const QString& tabela);
    // The table's fields as its file declares them now; throws naming the table and its file
    // when the file holds no table of that name.
    CamposLocais campos(const QString& tabela);
    int busyTimeoutMs = 10000;

    // Runs a plain statement (BEGIN, COMMIT...) on the table's connection.
    void executa(const QString& tabela, const char* sql);

private:
    QString folder_;
    bool connected_ = false;
    std::map<QString, sqlite::Banco> dbs_; // by lower-case table name
};

// The shop table's listed field `nome` (data/Esquema), quoted for a statement; a field the list
// lacks is a fault of the program's own and throws std::logic_error.
QByteArray colunaDaLoja(const QString& tabela, QStringView nome);
// "a", "b"...: the table's listed fields, in the order given.
QByteArray colunasDaLoja(const QString& tabela, std::initializer_list<QStringView> nomes);

// What a reader sees of column `i` of the current row: truth values as "True"/"False" by the
// column's declared type, everything else as stored.
QString textoDaLoja(const sqlite::Comando& c, int i);
// Column `i` as a whole number; null reads 0, anything else that is no whole number is refused,
// naming the table, the column and the value.
qint64 inteiroDaLoja(const sqlite::Comando& c, int i, const QString& tabela);
// `texto` in the form the field keeps it; refused, naming the field, when it cannot be one.
Valor valorParaCampo(const QString& tabela, const CampoLocal& campo, const QString& texto);

// A product code bound as the table keeps it: a whole number as a number, anything else as
// text, so that an integer column and a text one both find their rows by value.
void ligaCodigo(sqlite::Comando& q, int n, const QString& codigo);
// How many product keys one statement matches at the most: a few hundred keeps within the
// engine's limit on parameters.
inline constexpr size_t kChavesPorComando = 400;
// ("CodGrupo", "CodProduto") IN (VALUES ($p, $p+1), ...) of the table, for `n` keys whose two
// codes take the markers from `primeiro` on, each bound by ligaCodigo.
QByteArray chaveNaLista(const QString& tabela, size_t n, size_t primeiro);

// A row found by the values of some of its fields: its rowid, and the fields asked for as stored.
struct LinhaAchada {
    qint64 rowid = 0;
    std::vector<Valor> lidos;
};
// The first row, in rowid order, whose fields `chave` hold exactly `valores`: whole numbers
// compared by value in an integer field, truth values by meaning, everything else as written.
std::optional<LinhaAchada> localiza(ConexaoLocal& c, const QString& tabela, const CamposLocais& campos,
                                    const QStringList& chave, const std::vector<Valor>& valores,
                                    const QStringList& lidos = {});
// Writes the fields (name, text) into the row, each in the form its field keeps it.
using Atribuicoes = std::vector<std::pair<QString, QString>>;
void alteraLinha(ConexaoLocal& c, const QString& tabela, const CamposLocais& campos, qint64 rowid,
                 const Atribuicoes& valores);
void incluiLinha(ConexaoLocal& c, const QString& tabela, const CamposLocais& campos, const Atribuicoes& valores);
void excluiLinha(ConexaoLocal& c, const QString& tabela, qint64 rowid);
// The point of sale's flags of a row to send: "N" while it is still to go up, "S" once it has.
inline const Valor kMarcaPendente = "N";
inline const Valor kMarcaFeita = "S";
// Turns the flag `marca` from pending to done in the rows whose field `chave` holds
// each of `numeros`, in one transaction: none is marked unless all are.
void marcaFeitas(ConexaoLocal& c, const QString& tabela, QStringView chave, QStringView marca,
                 const std::vector<qint64>& numeros);

// One local transaction on a table's file; rolled back unless committed.
class TransacaoLocal {
public:
    TransacaoLocal(ConexaoLocal& c, QString tabela);
    ~TransacaoLocal();
    TransacaoLocal(const TransacaoLocal&) = delete;
    TransacaoLocal& operator=(const TransacaoLocal&) = delete;
    void confirma();

private:
    ConexaoLocal& c_;
    QString tabela_;
    bool aberta_ = true;
};

} // namespace rp
