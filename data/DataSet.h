// The dataset layer shared by cloud and local components: a statement built line by line with
// positional parameters, a result held in memory, a current row, and single-row writes.
#pragma once

#include "Valores.h"

#include <QStringList>
#include <QVariant>

#include <initializer_list>
#include <vector>

namespace rp {

class ConjuntoDeDados;

// Statement text, added one fixed line at a time.
class LinhasDoComando {
public:
    void Clear() { lines_.clear(), ++gen_; }
    void Add(const QString& line) { lines_.append(line), ++gen_; }
    // Changes with every edit, so a re-built statement never keeps old parameter values.
    [[nodiscard]] quint64 Generation() const { return gen_; }
    [[nodiscard]] QString Text() const { return lines_.join(QLatin1Char('\n')); }
    [[nodiscard]] bool IsEmpty() const { return lines_.isEmpty(); }

private:
    QStringList lines_;
    quint64 gen_ = 0;
};

// Replaces a query's statement with these lines, closing it first so that no old result stays.
template <class Consulta> void defineComando(Consulta& q, std::initializer_list<QString> linhas) {
    q.Close();
    q.SQL().Clear();
    for (const QString& l : linhas)
        q.SQL().Add(l);
}

enum class TipoDeParametro { Unset, Text, Integer, Float, Boolean, DateTime };

struct ParametroDoComando {
    TipoDeParametro kind = TipoDeParametro::Unset;
    Valor value; // canonical text form

    void SetAsString(const QString& v) {
        kind = TipoDeParametro::Text, value = v.toUtf8();
        if (value.isNull())
            value = "";
    }
    void SetAsInteger(qint64 v) { kind = TipoDeParametro::Integer, value = valores::deInteiro(v); }
    void SetAsFloat(double v) { kind = TipoDeParametro::Float, value = valores::deReal(v); }
    void SetAsBoolean(bool v) { kind = TipoDeParametro::Boolean, value = valores::deBooleano(v); }
    void SetAsDateTime(const QDateTime& v) { kind = TipoDeParametro::DateTime, value = valores::deDataHora(v); }
};

// Placeholders ":Par0", ":Par1", ... in order of appearance; parameter i is the i-th placeholder.
struct ParsedSql {
    QByteArray sql; // text with each placeholder replaced by the engine's own marker
    int placeholders = 0;
};
// marker(i) gives the engine's text for the i-th placeholder (0-based).
ParsedSql parseParams(const QString& text, QByteArray (*marker)(int));

// A statement added line by line, its placeholders and the values bound to them, for the
// cloud and the local queries alike. The text is read again only after it changed, and then
// every value is dropped, so a re-built statement never keeps old ones.
class ComandoComParametros {
public:
    explicit ComandoComParametros(QByteArray (*marcador)(int)) : marcador_(marcador) {}
    LinhasDoComando& SQL() { return sql_; }
    // Reads the text when it changed since it was last read.
    void prepara();
    // `dono` names the query in errors.
    ParametroDoComando& Param(int i, const QString& dono);
    int ParamCount();
    // The values in order; throws naming the first parameter that was never set.
    std::vector<Valor> valores(const QString& dono);
    [[nodiscard]] const QByteArray& texto() const { return parsed_.sql; }
    [[nodiscard]] const std::vector<ParametroDoComando>& params() const { return params_; }

private:
    QByteArray (*marcador_)(int);
    LinhasDoComando sql_;
    quint64 preparedGen_ = ~0ULL;
    ParsedSql parsed_;
    std::vector<ParametroDoComando> params_;
};

// One column of the current row.
class CampoDoConjunto {
public:
    CampoDoConjunto(ConjuntoDeDados* ds, int col) : ds_(ds), col_(col) {}

    [[nodiscard]] QString AsString() const;
    [[nodiscard]] qint64 AsInteger() const;
    [[nodiscard]] double AsFloat() const;
    [[nodiscard]] bool AsBoolean() const;
    [[nodiscard]] QDateTime AsDateTime() const;
    [[nodiscard]] bool IsNull() const;
    [[nodiscard]] const QByteArray& FieldName() const;
    // The value as the engine wrote it (a null QByteArray for NULL), for comparing rows.
    [[nodiscard]] Valor AsValor() const { return raw(); }

    void SetAsString(const QString& v) const;
    void SetAsInteger(qint64 v) const;
    void SetAsFloat(double v) const;
    void SetAsBoolean(bool v) const;
    void SetAsDateTime(const QDateTime& v) const;
    void Clear() const; // null

private:
    [[nodiscard]] const Valor& raw() const;
    ConjuntoDeDados* ds_;
    int col_;
};

class ConjuntoDeDados {
public:
    enum class State { Inactive, Browse, Edit, Insert };

    explicit ConjuntoDeDados(QString name) : name_(std::move(name)) {}
    virtual ~ConjuntoDeDados() = default;
    ConjuntoDeDados(const ConjuntoDeDados&) = delete;
    ConjuntoDeDados& operator=(const ConjuntoDeDados&) = delete;

    [[nodiscard]] const QString& Name() const { return name_; }

    void Open();
    void Close();
    [[nodiscard]] bool Active() const { return state_ != State::Inactive; }
    [[nodiscard]] State state() const { return state_; }

    int RecordCount();
    bool Eof();
    bool Bof();
    void First();
    void Next();
    void Prior();
    void Last();
    // 1-based position of the current row, 0 when there is none.
    int RecNo();

    CampoDoConjunto FieldByName(const QString& name);
    [[nodiscard]] bool HasField(const QString& name);
    QStringList FieldNames();
    // What the named column holds, as its declared type says.
    TipoDeValor FieldKind(const QString& name);

    // Exact, case-sensitive, whole-value search on a ";"-joined key; makes the row current.
    bool Locate(const QString& keyFields, const QVariantList& values);
    bool Locate(const QString& keyField, const QVariant& value) { return Locate(keyField, QVariantList{value}); }

    void Edit();
    void Append();
    void Insert() { Append(); }
    void Post();
    void Cancel();
    void Delete();

protected:
    struct Coluna {
        QByteArray nome;
        TipoDeValor kind = TipoDeValor::Text;
    };
    struct Linha {
        std::vector<Valor> v;
        qint64 id = 0; // engine's own row id where it has one
    };

    // Runs the statement or reads the table description; may leave rows unfetched.
    virtual void doOpen() = 0;
    // Fills cols_ and rows_ with the whole result.
    virtual void doFetch() = 0;
    // Reads only the rows matching key == values into rows_ (tables that are not fetched yet).
    virtual bool podeLocalizarRemoto() const { return false; }
    virtual void doFetchWhere(const std::vector<int>& /*cols*/, const std::vector<Valor>& /*vals*/) {}
    // Column list without rows, for appending to a result that was never fetched.
    virtual void doDescribe() { ensureFetched(); }
    virtual void doClose() {}
    virtual Linha doInsert(const std::vector<int>& cols, const Linha& values) = 0;
    virtual Linha doUpdate(const Linha& original, const std::vector<int>& cols, const Linha& values) = 0;
    virtual void doDelete(const Linha& row) = 0;

    // Reads the rows if they were never read; a result narrowed by a remote locate stays so.
    void ensureFetched();
    // The whole result, for walking it.
    void ensureCompleto();
    void ensureDescribed();
    [[nodiscard]] int colIndex(const QString& name, bool mustExist = true);
    [[nodiscard]] QString describe() const { return name_; }
    void reset();

    QString name_;
    std::vector<Coluna> cols_;
    std::vector<Linha> rows_;
    bool described_ = false;
    bool fetched_ = false;
    bool partial_ = false; // rows_ holds only rows found by a remote locate

private:
    friend class CampoDoConjunto;
    void requireActive(const char* op) const;
    void requireBrowse(const char* op) const;
    const Valor& valueAt(int col) const;
    void assign(int col, Valor v);
    Valor canonical(int col, const QVariant& v) const;

    State state_ = State::Inactive;
    int cur_ = 0;
    bool eof_ = true;
    bool bof_ = true;
    Linha buffer_;
    std::vector<bool> assigned_;
};

} // namespace rp
