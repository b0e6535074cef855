// Values as they move between the two databases: text in one fixed form on both sides.
#pragma once

#include "Erro.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace rp {

// What a column holds, as far as text conversion is concerned.
enum class TipoDeValor { Text, Integer, Numeric, Boolean, Date, Time, Timestamp, Other };

// A value in its canonical text form; a null QByteArray is SQL NULL.
using Valor = QByteArray;

namespace valores {

// ISO text forms used on both sides.
QByteArray deInteiro(qint64 v);
QByteArray deReal(double v);
QByteArray deBooleano(bool v);
// Date-times whose time of day is zero are written as a bare date.
QByteArray deDataHora(const QDateTime& v);

std::optional<bool> paraBooleano(const QByteArray& text);
std::optional<qint64> paraInteiro(const QByteArray& text);
std::optional<double> paraReal(const QByteArray& text);
std::optional<QDateTime> paraDataHora(const QByteArray& text);

// Checks text against a column kind and returns its canonical form, or nullopt when it
// cannot convert. Empty text is null for every kind but Text.
std::optional<Valor> normaliza(TipoDeValor kind, const QString& text);

// The text a reader sees: booleans as "True"/"False", everything else as stored.
QString comoTexto(TipoDeValor kind, const Valor& v);

// A quoted SQL identifier, the same for PostgreSQL and SQLite: a name can never become SQL.
QByteArray identificador(const QByteArray& nome);
inline QByteArray identificador(const QString& nome) {
    return identificador(nome.toUtf8());
}

// A PostgreSQL array literal of the values, sent as one parameter: every element is quoted
// (a null one is NULL), so no value can change the array's shape.
Valor literalDeArray(const QList<Valor>& itens);
Valor literalDeArray(const std::vector<qint64>& numeros);
Valor literalDeArray(const QStringList& textos);

} // namespace valores
} // namespace rp
