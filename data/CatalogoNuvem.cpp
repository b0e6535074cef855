/*
 * Asks PostgreSQL about itself through its system functions and catalogue, then turns the text
 * answers into Qt types. Each method runs on the connection given to the constructor and keeps
 * nothing between calls, so they may be called in any order; only the key lookup is handed on, to
 * IdentidadeDaTabela.
 */
#include "CatalogoNuvem.h"

#include "Identidade.h"
#include "Nuvem.h"

namespace rp {

namespace {

QString texto(const PGresult* r, int linha, int coluna) {
    return QString::fromUtf8(PQgetvalue(r, linha, coluna));
}

} // namespace

CatalogoNuvem::Servidor CatalogoNuvem::servidor() {
    const ResultadoPg r = c_.executa("SELECT current_setting('server_version'), current_database(), current_user, "
                                     "coalesce((SELECT ssl::text || ' ' || coalesce(version, '') FROM pg_stat_ssl "
                                     "WHERE pid = pg_backend_pid()), 'false')",
                                     {}, Efeito::Leitura);
    // Reads "true TLSv1.3" on an encrypted connection, where the part after the first blank is the
    // version; a session with no row in pg_stat_ssl falls back to "false".
    const QString ssl = texto(r.get(), 0, 3);
    Servidor s;
    s.versao = texto(r.get(), 0, 0);
    s.banco = texto(r.get(), 0, 1);
    s.usuario = texto(r.get(), 0, 2);
    s.cifrada = ssl.startsWith(QLatin1String("true"));
    if (s.cifrada)
        s.versaoTls = ssl.section(QLatin1Char(' '), 1);
    return s;
}

CatalogoNuvem::Relogio CatalogoNuvem::relogio() {
    // clock_timestamp() gives the time of the call, where now() would stand still at the start of
    // an open transaction.
    const ResultadoPg r = c_.executa("SELECT (extract(epoch FROM clock_timestamp()) * 1000)::bigint, "
                                     "current_setting('TimeZone'), to_char(clock_timestamp(), 'DD/MM/YYYY HH24:MI:SS')",
                                     {}, Efeito::Leitura);
    return {texto(r.get(), 0, 0).toLongLong(), texto(r.get(), 0, 1), texto(r.get(), 0, 2)};
}

std::optional<std::map<QString, TipoDeValor>> CatalogoNuvem::colunas(const QString& tabela) {
    // One row even for a table that is not there, so that absence and no columns differ.
    const ResultadoPg r = c_.executa("SELECT r.oid IS NOT NULL, a.attname, a.atttypid FROM (SELECT to_regclass($1) "
                                     "AS oid) r LEFT JOIN pg_attribute a ON a.attrelid = r.oid AND a.attnum > 0 "
                                     "AND NOT a.attisdropped",
                                     {tabela.toUtf8()}, Efeito::Leitura);
    if (texto(r.get(), 0, 0) != QLatin1String("t"))
        return std::nullopt;
    std::map<QString, TipoDeValor> out;
    // atttypid arrives as decimal text, so "23" (int4) becomes a number and then an Oid before
    // kindDoTipo sorts it.
    for (int i = 0; i < PQntuples(r.get()); ++i)
        out[texto(r.get(), i, 1)] = kindDoTipo(Oid(texto(r.get(), i, 2).toUInt()));
    return out;
}

QStringList CatalogoNuvem::chave(const QString& tabela) {
    const IdentidadeDaTabela id = IdentidadeDaTabela::de(c_, tabela);
    QStringList out;
    for (const QByteArray& k : id.chave())
        out << QString::fromUtf8(k);
    return out;
}

} // namespace rp
