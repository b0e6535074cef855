/*
 * Builds and runs the writes that record a store's synchronisation in the cloud: a plain insert
 * for each run and an upsert of the store's state row, plus a small query that keeps the
 * connection in use. Both writes pair column names with text values, let sql::insercao turn the
 * pairs into a statement and its parameters, and run it as Efeito::Escrita. The run's columns come
 * from the schema list and their types from the server; the state row's are fixed here.
 */
#include "ControleNuvem.h"

#include "Esquema.h"
#include "Nuvem.h"
#include "RedeNuvem.h"
#include "Sql.h"

#include <stdexcept>

namespace rp {

namespace {

const QString kControle = QStringLiteral("loja_ctrlatualizacao");

// A date-time as a column of that kind takes it: a time column the time of day alone.
QString textoDeDataHora(TipoDeValor kind, const QDateTime& v) {
    if (kind == TipoDeValor::Time)
        return v.time().toString(QStringLiteral("HH:mm:ss"));
    return QString::fromLatin1(valores::deDataHora(v));
}

} // namespace

void ControleNuvem::gravaExecucao(const QString& cnpj, const QDateTime& quando) {
    const QStringList& colunas = esquema::daNuvem(kControle).colunas;
    const QByteArray tabela = valores::identificador(kControle);
    // Each value is written as its column takes it; the description is kept per connection.
    const PGresult* d = nuvem_.describePrepared("SELECT " + sql::lista(colunas) + " FROM " + tabela);
    std::vector<sql::Coluna> linha;
    for (int c = 0; c < int(colunas.size()); ++c) {
        const QString& nome = colunas[c];
        // The SELECT names the columns in the list's order, so result column c describes
        // colunas[c].
        const TipoDeValor kind = kindDoTipo(PQftype(d, c));
        QString texto;
        // A column listed in the schema but given no branch here ends in the throw, before the
        // insert runs.
        if (nome == QLatin1String("cnpj"))
            texto = cnpj;
        else if (nome == QLatin1String("data"))
            texto = textoDeDataHora(kind, QDateTime(quando.date(), QTime(0, 0)));
        else if (nome == QLatin1String("hora"))
            texto = textoDeDataHora(kind, QDateTime(QDate(1899, 12, 30), quando.time()));
        else
            throw std::logic_error("control record column without a value: " + nome.toStdString());
        const QByteArray coluna = nome.toUtf8();
        linha.push_back({coluna, sql::valorParaColuna(kind, texto, coluna, kControle)});
    }
    sql::Parametros p;
    nuvem_.executa(sql::insercao(tabela, linha, p), p.valores(), Efeito::Escrita);
}

bool ControleNuvem::gravaEstado(const EstadoDaLoja& e) {
    if (!temEstado_ || geracaoDoEstado_ != nuvem_.Geracao()) {
        temEstado_ = RedeNuvem(nuvem_).temEstado();
        // Taken after the question, so the generation kept is the one in force once the answer
        // arrived.
        geracaoDoEstado_ = nuvem_.Geracao();
    }
    if (!*temEstado_)
        return false;
    // A negative number is stored as NULL: -1 gives a null Valor, while 0 is written as "0".
    const auto numero = [](qint64 n) { return n < 0 ? Valor() : QByteArray::number(n); };
    const std::vector<sql::Coluna> colunas{{"cnpj", e.cnpj.toUtf8()},
                                           {"ambiente", e.ambiente.toUtf8()},
                                           {"inicio", e.inicio},
                                           {"fim", e.fim},
                                           {"resultado", e.resultado.toUtf8()},
                                           {"retidas", numero(e.retidas)},
                                           {"arquivo", e.arquivo.toUtf8()},
                                           {"bytes", numero(e.bytes)},
                                           {"arquivo_no_host", e.arquivoNoHost},
                                           {"versao", e.versao.toUtf8()}};
    sql::Parametros p;
    // Skips cnpj and ambiente, the conflict key, so those two must stay first in the list above.
    std::vector<sql::Coluna> mudam(colunas.begin() + 2, colunas.end());
    QByteArray atualiza;
    // EXCLUDED is the row the insert proposed, so a NULL in it also replaces the stored value.
    for (const sql::Coluna& c : mudam)
        atualiza += (atualiza.isEmpty() ? "" : ", ") + sql::coluna(c.nome) + " = EXCLUDED." + sql::coluna(c.nome);
    // One row per store and environment, the key of the shipped table.
    nuvem_.executa(sql::insercao(valores::identificador(kTabelaDeEstado), colunas, p) + " ON CONFLICT (" +
                       sql::lista(std::vector<QByteArray>{"cnpj", "ambiente"}) + ") DO UPDATE SET " + atualiza,
                   p.valores(), Efeito::Escrita);
    return true;
}

void ControleNuvem::mantemViva() {
    (void)nuvem_.executa("SELECT current_timestamp;", {}, Efeito::Leitura);
}

} // namespace rp
