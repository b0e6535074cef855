/*
 * Parses SQL with :Par placeholders and keeps the rows of a table or query in memory behind a
 * cursor. After Open, columns and rows are brought in by the do... methods when a call first needs
 * them. Reading goes from CampoDoConjunto to valueAt; writing goes from its setters to assign,
 * which fills a buffer that Post hands to doInsert or doUpdate. state_ decides which calls are
 * allowed: Edit and Append leave Browse, Post and Cancel return to it, and moving, locating and
 * deleting need it.
 */
#include "DataSet.h"

#include "Sql.h"

namespace rp {

// Copies the text, putting marker(n) in place of each :Par followed by a digit, in any letter
// case; text within quotes is left alone. The digits are skipped, not read: n counts by position
// from 0, so a first placeholder written :Par3 still gets marker(0), and a repeated one takes a
// parameter of its own.
ParsedSql parseParams(const QString& text, QByteArray (*marker)(int)) {
    const QByteArray in = text.toUtf8();
    ParsedSql out;
    out.sql.reserve(in.size());
    char quote = 0;
    for (qsizetype i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (quote) {
            out.sql.append(c);
            if (c == quote)
                quote = 0;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            out.sql.append(c);
            continue;
        }
        if (c == ':' && in.mid(i + 1, 3).compare("Par", Qt::CaseInsensitive) == 0 && i + 4 < in.size() &&
            std::isdigit(static_cast<unsigned char>(in[i + 4]))) {
            qsizetype j = i + 4;
            while (j < in.size() && std::isdigit(static_cast<unsigned char>(in[j])))
                ++j;
            out.sql.append(marker(out.placeholders++));
            // The loop adds one: for ":Par12" at 10, j ends at 16 and i at 15, so copying resumes
            // at 16.
            i = j - 1;
            continue;
        }
        out.sql.append(c);
    }
    return out;
}

// ---- ComandoComParametros -------------------------------------------------------------------------------

void ComandoComParametros::prepara() {
    // While the text is unchanged the values set so far are kept, so a command can run again with
    // only some of them replaced. A changed text is parsed anew and all its parameters go back to
    // unset.
    if (sql_.Generation() == preparedGen_ && !parsed_.sql.isEmpty())
        return;
    preparedGen_ = sql_.Generation();
    parsed_ = parseParams(sql_.Text(), marcador_);
    params_.assign(size_t(parsed_.placeholders), ParametroDoComando{});
}

ParametroDoComando& ComandoComParametros::Param(int i, const QString& dono) {
    prepara();
    if (i < 0 || i >= int(params_.size()))
        throw ErroBanco(QStringLiteral("%1: o comando não tem o parâmetro :Par%2").arg(dono).arg(i));
    return params_[size_t(i)];
}

int ComandoComParametros::ParamCount() {
    prepara();
    return int(params_.size());
}

std::vector<Valor> ComandoComParametros::valores(const QString& dono) {
    prepara();
    std::vector<Valor> out;
    out.reserve(params_.size());
    for (size_t i = 0; i < params_.size(); ++i) {
        // A parameter nobody set is an error, not a null, so a forgotten one cannot reach the
        // database.
        if (params_[i].kind == TipoDeParametro::Unset)
            throw ErroBanco(QStringLiteral("%1: o parâmetro :Par%2 não foi definido").arg(dono).arg(i));
        out.push_back(params_[i].value);
    }
    return out;
}

// ---- CampoDoConjunto ---------------------------------------------------------------------------------

const Valor& CampoDoConjunto::raw() const {
    return ds_->valueAt(col_);
}
const QByteArray& CampoDoConjunto::FieldName() const {
    return ds_->cols_[size_t(col_)].nome;
}
bool CampoDoConjunto::IsNull() const {
    return raw().isNull();
}

QString CampoDoConjunto::AsString() const {
    return valores::comoTexto(ds_->cols_[size_t(col_)].kind, raw());
}

qint64 CampoDoConjunto::AsInteger() const {
    const Valor& v = raw();
    if (v.isNull())
        return 0;
    if (auto i = valores::paraInteiro(v))
        return *i;
    throw ErroBanco(QStringLiteral("%1: o campo '%2' contém '%3', que não é um número inteiro")
                        .arg(ds_->Name(), QString::fromUtf8(FieldName()), QString::fromUtf8(v)));
}

double CampoDoConjunto::AsFloat() const {
    const Valor& v = raw();
    if (v.isNull())
        return 0;
    if (auto d = valores::paraReal(v))
        return *d;
    throw ErroBanco(QStringLiteral("%1: o campo '%2' contém '%3', que não é um número")
                        .arg(ds_->Name(), QString::fromUtf8(FieldName()), QString::fromUtf8(v)));
}

bool CampoDoConjunto::AsBoolean() const {
    const Valor& v = raw();
    if (v.isNull())
        return false;
    if (auto b = valores::paraBooleano(v))
        return *b;
    throw ErroBanco(QStringLiteral("%1: o campo '%2' contém '%3', que não é um valor verdadeiro ou falso")
                        .arg(ds_->Name(), QString::fromUtf8(FieldName()), QString::fromUtf8(v)));
}

QDateTime CampoDoConjunto::AsDateTime() const {
    const Valor& v = raw();
    if (v.isNull())
        return {};
    if (auto d = valores::paraDataHora(v))
        return *d;
    throw ErroBanco(QStringLiteral("%1: o campo '%2' contém '%3', que não é uma data ou hora")
                        .arg(ds_->Name(), QString::fromUtf8(FieldName()), QString::fromUtf8(v)));
}

// The other typed setters end here too, so every value but the null of Clear is checked against
// the column's kind. A refused text throws before assign, leaving the buffer as it was.
void CampoDoConjunto::SetAsString(const QString& v) const {
    const TipoDeValor k = ds_->cols_[size_t(col_)].kind;
    auto n = valores::normaliza(k, v);
    if (!n) {
        throw ErroBanco(QStringLiteral("%1: o campo '%2' não aceita '%3': não é %4")
                            .arg(ds_->Name(), QString::fromUtf8(FieldName()), v, sql::nomeDoTipo(k)));
    }
    ds_->assign(col_, *n);
}

void CampoDoConjunto::SetAsInteger(qint64 v) const {
    SetAsString(QString::number(v));
}
void CampoDoConjunto::SetAsFloat(double v) const {
    SetAsString(QString::fromLatin1(valores::deReal(v)));
}
void CampoDoConjunto::SetAsBoolean(bool v) const {
    SetAsString(QString::fromLatin1(valores::deBooleano(v)));
}
void CampoDoConjunto::SetAsDateTime(const QDateTime& v) const {
    const TipoDeValor k = ds_->cols_[size_t(col_)].kind;
    // A time column takes the time of day alone: 30/12/1899 14:05:09 is written as "14:05:09",
    // without the date.
    if (k == TipoDeValor::Time)
        SetAsString(v.time().toString(QStringLiteral("HH:mm:ss")));
    else
        SetAsString(QString::fromLatin1(valores::deDataHora(v)));
}
void CampoDoConjunto::Clear() const {
    ds_->assign(col_, Valor());
}

// ---- ConjuntoDeDados -------------------------------------------------------------------------------

void ConjuntoDeDados::reset() {
    cols_.clear();
    rows_.clear();
    described_ = fetched_ = partial_ = false;
    cur_ = 0;
    eof_ = bof_ = true;
    buffer_ = {};
    assigned_.clear();
}

void ConjuntoDeDados::Open() {
    if (Active())
        return;
    reset();
    doOpen();
    // Reached only when doOpen returns, so an open that throws does not put the set in Browse.
    state_ = State::Browse;
    eof_ = bof_ = false;
}

void ConjuntoDeDados::Close() {
    if (!Active())
        return;
    doClose();
    reset();
    state_ = State::Inactive;
}

void ConjuntoDeDados::requireActive(const char* op) const {
    if (!Active())
        throw ErroBanco(
            QStringLiteral("%1: não é possível %2: o conjunto de dados está fechado").arg(name_, QLatin1String(op)));
}

void ConjuntoDeDados::requireBrowse(const char* op) const {
    requireActive(op);
    if (state_ != State::Browse)
        throw ErroBanco(QStringLiteral("%1: não é possível %2 enquanto uma linha é editada ou incluída")
                            .arg(name_, QLatin1String(op)));
}

void ConjuntoDeDados::ensureDescribed() {
    if (!described_ && !fetched_) {
        doDescribe();
        described_ = true;
    }
}

// For calls that count or move, which need the whole set. Rows from a remote locate are only part
// of it, so they are replaced by a full read and the cursor is put back on the row it held. If
// that row is no longer there, the cursor stays on the first one, where ensureFetched left it.
void ConjuntoDeDados::ensureCompleto() {
    if (!partial_) {
        ensureFetched();
        return;
    }
    // Rows found by a locate: read them all, and stay on the row the locate found.
    const bool tinhaLinha = !eof_ && cur_ < int(rows_.size());
    const Linha achada = tinhaLinha ? rows_[size_t(cur_)] : Linha{};
    fetched_ = false;
    ensureFetched();
    if (!tinhaLinha)
        return;
    for (size_t r = 0; r < rows_.size(); ++r) {
        // Rows with an id are matched by it; without one, all values must agree, so among
        // identical rows the first is taken.
        if (achada.id ? rows_[r].id == achada.id : rows_[r].v == achada.v) {
            cur_ = int(r);
            eof_ = bof_ = false;
            return;
        }
    }
}

void ConjuntoDeDados::ensureFetched() {
    if (fetched_)
        return;
    // A row posted before the first read is already in rows_; clearing first keeps it from
    // standing beside the rows doFetch brings.
    rows_.clear();
    doFetch();
    fetched_ = described_ = true;
    partial_ = false;
    cur_ = 0;
    eof_ = bof_ = rows_.empty();
}

int ConjuntoDeDados::RecordCount() {
    requireActive("contar as linhas");
    ensureCompleto();
    return int(rows_.size());
}

bool ConjuntoDeDados::Eof() {
    requireActive("percorrer");
    ensureCompleto();
    return eof_ || rows_.empty();
}

bool ConjuntoDeDados::Bof() {
    requireActive("percorrer");
    ensureCompleto();
    return bof_ || rows_.empty();
}

void ConjuntoDeDados::First() {
    requireBrowse("mover");
    ensureCompleto();
    cur_ = 0;
    eof_ = bof_ = rows_.empty();
}

void ConjuntoDeDados::Last() {
    requireBrowse("mover");
    ensureCompleto();
    cur_ = rows_.empty() ? 0 : int(rows_.size()) - 1;
    eof_ = bof_ = rows_.empty();
}

// Eof comes only from a step past the last row, and cur_ does not move then. With three rows cur_
// goes 0, 1, 2, and the third Next sets eof_ while the fields still read row 2.
void ConjuntoDeDados::Next() {
    requireBrowse("mover");
    ensureCompleto();
    bof_ = false;
    if (cur_ + 1 < int(rows_.size()))
        ++cur_;
    else
        eof_ = true;
}

void ConjuntoDeDados::Prior() {
    requireBrowse("mover");
    ensureCompleto();
    eof_ = false;
    if (cur_ > 0)
        --cur_;
    else
        bof_ = true;
}

int ConjuntoDeDados::RecNo() {
    requireActive("ler a posição");
    if (state_ == State::Insert)
        return 0;
    ensureFetched();
    return rows_.empty() ? 0 : cur_ + 1;
}

int ConjuntoDeDados::colIndex(const QString& name, bool mustExist) {
    const QByteArray want = name.toUtf8().toLower();
    for (size_t i = 0; i < cols_.size(); ++i)
        if (cols_[i].nome.toLower() == want)
            return int(i);
    if (mustExist)
        throw ErroBanco(QStringLiteral("%1: campo '%2' não encontrado").arg(name_, name));
    return -1;
}

CampoDoConjunto ConjuntoDeDados::FieldByName(const QString& name) {
    requireActive("ler um campo");
    // In Browse a field needs a current row, so the rows are read. During an edit or append the
    // buffer holds the values and the columns are enough: opening, appending and posting need no
    // doFetch.
    if (state_ == State::Browse)
        ensureFetched();
    else
        ensureDescribed();
    return {this, colIndex(name)};
}

bool ConjuntoDeDados::HasField(const QString& name) {
    requireActive("ler um campo");
    ensureDescribed();
    return colIndex(name, false) >= 0;
}

TipoDeValor ConjuntoDeDados::FieldKind(const QString& name) {
    requireActive("ler um campo");
    ensureDescribed();
    return cols_[size_t(colIndex(name))].kind;
}

QStringList ConjuntoDeDados::FieldNames() {
    requireActive("listar os campos");
    ensureDescribed();
    QStringList out;
    for (const auto& c : cols_)
        out << QString::fromUtf8(c.nome);
    return out;
}

const Valor& ConjuntoDeDados::valueAt(int col) const {
    static const Valor nulo;
    if (state_ == State::Edit || state_ == State::Insert)
        return buffer_.v[size_t(col)];
    // The static null lets the method return a reference even with no row to point into.
    if (rows_.empty() || cur_ >= int(rows_.size()))
        return nulo; // empty result: every field reads as empty
    return rows_[size_t(cur_)].v[size_t(col)];
}

void ConjuntoDeDados::assign(int col, Valor v) {
    if (state_ != State::Edit && state_ != State::Insert)
        throw ErroBanco(QStringLiteral("%1: o campo '%2' só pode ser definido enquanto uma linha é editada ou incluída")
                            .arg(name_, QString::fromUtf8(cols_[size_t(col)].nome)));
    // The mark makes Post pass this column on; columns never assigned are not named to doInsert or
    // doUpdate.
    buffer_.v[size_t(col)] = std::move(v);
    assigned_[size_t(col)] = true;
}

// Brings a search value to the text form stored values have, so that iguais can compare the two. A
// null stays null and so matches no row.
Valor ConjuntoDeDados::canonical(int col, const QVariant& v) const {
    if (v.isNull())
        return Valor();
    const TipoDeValor k = cols_[size_t(col)].kind;
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return valores::deInteiro(v.toLongLong());
    case QMetaType::Bool:
        return valores::deBooleano(v.toBool());
    case QMetaType::Double:
        return valores::deReal(v.toDouble());
    default: {
        const QString s = v.toString();
        if (k == TipoDeValor::Boolean) // compare truth values by meaning, not spelling
            if (auto b = valores::paraBooleano(s.toUtf8()))
                return valores::deBooleano(*b);
        return s.toUtf8();
    }
    }
}

// Null equals nothing, not even null, as in SQL. Integers and booleans compare by meaning, and a
// value that cannot be converted is unequal; other kinds compare byte by byte, so "ABC" does not
// match "abc".
static bool iguais(TipoDeValor k, const Valor& stored, const Valor& wanted) {
    if (stored.isNull() || wanted.isNull())
        return false;
    if (k == TipoDeValor::Integer) {
        auto a = valores::paraInteiro(stored), b = valores::paraInteiro(wanted);
        return a && b && *a == *b;
    }
    if (k == TipoDeValor::Boolean) {
        auto a = valores::paraBooleano(stored), b = valores::paraBooleano(wanted);
        return a && b && *a == *b;
    }
    return stored == wanted;
}

bool ConjuntoDeDados::Locate(const QString& keyFields, const QVariantList& values) {
    requireBrowse("localizar");
    const QStringList keys = keyFields.split(QLatin1Char(';'));
    if (keys.size() != values.size())
        throw ErroBanco(QStringLiteral("%1: localizar por '%2' pede %3 valores, vieram %4")
                            .arg(name_, keyFields)
                            .arg(keys.size())
                            .arg(values.size()));
    // Rows read by an earlier remote locate are only that key's: look the new key up afresh.
    const bool remoto = (!fetched_ || partial_) && podeLocalizarRemoto();
    // A remote lookup needs just the columns, to resolve the key names; otherwise the search runs
    // over rows in memory.
    if (remoto)
        ensureDescribed();
    else
        ensureFetched();
    std::vector<int> cols;
    std::vector<Valor> vals;
    for (int i = 0; i < keys.size(); ++i) {
        cols.push_back(colIndex(keys[i].trimmed()));
        vals.push_back(canonical(cols.back(), values[i]));
    }
    if (remoto) {
        rows_.clear();
        doFetchWhere(cols, vals);
        // Both flags together mean that fields can be read from these rows without another fetch,
        // while the calls that count or move go through ensureCompleto and read the rest.
        fetched_ = true;
        partial_ = true;
        cur_ = 0;
        eof_ = bof_ = rows_.empty();
    }
    // Rows from the remote lookup are compared again here, so both ways of searching end under the
    // same rule of equality, and the first match wins.
    for (size_t r = 0; r < rows_.size(); ++r) {
        bool ok = true;
        for (size_t i = 0; i < cols.size() && ok; ++i)
            ok = iguais(cols_[size_t(cols[i])].kind, rows_[r].v[size_t(cols[i])], vals[i]);
        if (ok) {
            cur_ = int(r);
            eof_ = bof_ = false;
            return true;
        }
    }
    // A miss among rows already in memory leaves the cursor where it was; a remote miss has
    // already replaced rows_ and reset the cursor.
    return false;
}

void ConjuntoDeDados::Edit() {
    requireActive("editar");
    if (state_ == State::Edit)
        return;
    requireBrowse("editar");
    ensureFetched();
    if (rows_.empty())
        throw ErroBanco(QStringLiteral("%1: não é possível editar: não há linha atual").arg(name_));
    // Editing works on a copy, so the row in rows_ keeps its old values until Post succeeds.
    buffer_ = rows_[size_t(cur_)];
    assigned_.assign(cols_.size(), false);
    state_ = State::Edit;
}

void ConjuntoDeDados::Append() {
    requireBrowse("incluir");
    ensureDescribed();
    buffer_ = {};
    buffer_.v.assign(cols_.size(), Valor());
    assigned_.assign(cols_.size(), false);
    state_ = State::Insert;
}

// Neither Edit nor Append moves cur_, so going back to Browse is enough to return to the row that
// was current; the buffer is simply no longer read.
void ConjuntoDeDados::Cancel() {
    if (state_ == State::Edit || state_ == State::Insert)
        state_ = State::Browse;
}

// Writes the buffer and keeps the row that doInsert or doUpdate returns, not the buffer itself. If
// either throws, the state and buffer stay, so the caller can correct a value and post again, or
// cancel. An edit that assigned nothing writes nothing.
void ConjuntoDeDados::Post() {
    if (state_ != State::Edit && state_ != State::Insert)
        throw ErroBanco(QStringLiteral("%1: nada a gravar").arg(name_));
    std::vector<int> cols;
    for (size_t i = 0; i < assigned_.size(); ++i)
        if (assigned_[i])
            cols.push_back(int(i));
    if (state_ == State::Insert) {
        Linha stored = doInsert(cols, buffer_);
        // The new row goes to the end of the rows in memory, whatever its place in the table's
        // order, and becomes the current one.
        rows_.push_back(std::move(stored));
        cur_ = int(rows_.size()) - 1;
    } else {
        if (!cols.empty())
            rows_[size_t(cur_)] = doUpdate(rows_[size_t(cur_)], cols, buffer_);
    }
    state_ = State::Browse;
    eof_ = bof_ = false;
}

// The row leaves memory only after doDelete returns. The cursor then stands on the row that
// followed: deleting index 1 of three leaves cur_ at 1, the former index 2, so a loop must not
// call Next after a delete. Deleting the last one, index 2, steps back to 1.
void ConjuntoDeDados::Delete() {
    requireBrowse("excluir");
    ensureFetched();
    if (rows_.empty())
        throw ErroBanco(QStringLiteral("%1: não é possível excluir: não há linha atual").arg(name_));
    doDelete(rows_[size_t(cur_)]);
    rows_.erase(rows_.begin() + cur_);
    if (cur_ >= int(rows_.size()) && cur_ > 0)
        --cur_;
    eof_ = rows_.empty();
    bof_ = rows_.empty();
}

} // namespace rp
