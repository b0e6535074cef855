#include "Backup.h"

#include "Credenciais.h"

#include "Compactacao.h"
#include "Envio.h"
#include "Impressao.h"
#include "Parada.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

namespace rp::backup {

Q_LOGGING_CATEGORY(lcBackup, "reposicao.backup")

namespace {

// Level 6 for the tables, as `zip` does by default. The final archive holds archives that
// are deflated already: compressing them again gains nothing and would cost as much time as
// the tables themselves.
constexpr int kNivelTabelas = 6;
constexpr int kNivelFinal = 0;

// The legal name keeps its dots and accents, but must stay one file name.
QString nomeParaArquivo(QString razaoSocial) {
    razaoSocial.remove(QLatin1Char(' '));
    for (QChar& c : razaoSocial)
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.category() == QChar::Other_Control)
            c = QLatin1Char('-');
    return razaoSocial;
}

QString nomeDoArquivoFinal(const TLoja& loja, const QDate& hoje) {
    // The shop's short date, dd/MM/yyyy, without its slashes.
    return (loja.Producao() ? QStringLiteral("BACKUP_CaixaNorte_") : QStringLiteral("BACKUP_CaixaNorte_Teste_")) +
           hoje.toString(QStringLiteral("ddMMyyyy")) + QLatin1Char('_') + nomeParaArquivo(loja.RazaoSocial) +
           QStringLiteral(".zip");
}

// Texts from the register shown without the characters that would garble a status line.
QString visivel(QString t) {
    for (QChar& c : t)
        if (c.category() == QChar::Other_Control)
            c = QLatin1Char('?');
    return t;
}

// Closes the register's query on every way out, as the last step does.
struct FechaTabela {
    TZQuery& t;
    ~FechaTabela() {
        try {
            t.Close();
        } catch (...) {
        }
    }
};

// The day's archive, spared when the working folder is emptied, is deleted on the way out unless
// this cycle keeps it: a cycle with nothing new leaves it, as the last step leaves the archive.
struct ArquivoPoupado {
    QString arquivo;
    bool mantido = false;
    void apaga() {
        if (!arquivo.isEmpty())
            QFile::remove(arquivo);
        arquivo.clear();
    }
    ~ArquivoPoupado() {
        if (!mantido)
            apaga();
    }
};

// The first row of the register's table `tabela` whose `coluna` equals the parameter set by
// `parametro`, reading the named columns only: first in the table's primary key order, or as
// read where it has none. False when there is no such row.
bool primeiraLinha(TMD_FD& md, const QString& tabela, const QStringList& colunas, const QString& coluna,
                   const std::function<void(TParam&)>& parametro) {
    const TabelaInfo& info = md.ZConnection1.tabela(tabela);
    QStringList lista;
    for (const QString& c : colunas)
        lista << QString::fromUtf8(valores::identificador(c));
    QStringList chave;
    for (const QByteArray& k : info.chave)
        chave << QString::fromUtf8(valores::identificador(k));
    TZQuery& q = md.ZQuery1;
    q.Close();
    q.SQL().Clear();
    q.SQL().Add(QStringLiteral("SELECT ") + lista.join(QStringLiteral(", ")));
    q.SQL().Add(QStringLiteral("FROM ") + QString::fromUtf8(info.nome));
    q.SQL().Add(QStringLiteral("WHERE ") + QString::fromUtf8(valores::identificador(coluna)) +
                QStringLiteral(" = :Par0"));
    if (!chave.isEmpty())
        q.SQL().Add(QStringLiteral("ORDER BY ") + chave.join(QStringLiteral(", ")));
    q.SQL().Add(QStringLiteral("LIMIT 1"));
    parametro(q.Param(0));
    q.Open();
    return q.RecordCount() > 0;
}

// What the working folder holds for the length of one backup only.
struct Temporarios {
    QStringList arquivos;
    ~Temporarios() {
        for (const QString& a : arquivos)
            QFile::remove(a);
    }
};

} // namespace

QString ResultadoBackup::desfecho() const {
    switch (estado) {
    case Estado::SemPermissao:
        return QStringLiteral("backup não permitido no cadastro");
    case Estado::Enviado:
        return QStringLiteral("backup enviado");
    case Estado::SemAlteracoes:
        return QStringLiteral("backup sem alterações");
    case Estado::FalhaNoEnvio:
    case Estado::CaminhoRecusado:
        break;
    }
    return QStringLiteral("backup não enviado: %1").arg(detalhe);
}

ResultadoBackup ExecutaBackup(ContextoBackup& ctx) {
    IProgresso& ui = ctx.ui;
    TMD_FD& md = ctx.md;
    ResultadoBackup r;
    const QString trabalho = QDir::cleanPath(ctx.cfg.pastaBackup());
    const QString dados = md.AdsConnection1.ConnectionPath();
    const QString xml = QDir(dados).filePath(QStringLiteral("XML"));
    const TLoja& loja = md.Loja();

    // Emptying the working folder must never reach the shop's own files.
    const QString real = QFileInfo(trabalho).canonicalFilePath();
    if (!real.isEmpty() && (real == QFileInfo(dados).canonicalFilePath() || real == QFileInfo(xml).canonicalFilePath()))
        throw ErroBackup(QStringLiteral("the backup's working folder %1 is the shop's data folder; "
                                        "set Paths/Root so that <Root>/Backup is a folder of its own")
                             .arg(trabalho));

    // One name for the whole backup, though midnight may pass while it runs.
    const QString nomeFinal = nomeDoArquivoFinal(loja, ctx.agora().date());
    ui.Mostra(QStringLiteral("Ajustando diretório..."));
    ArquivoPoupado poupado{QDir(trabalho).filePath(nomeFinal)};
    ApagaArquivos(trabalho, QString(), ui, nomeFinal);

    FechaTabela fechaTabela{md.ZQuery1};
    if (!primeiraLinha(md, QStringLiteral("crm_cadclientes"), {QStringLiteral("codcliente")}, QStringLiteral("cpfcnpj"),
                       [&](TParam& p) { p.SetAsString(loja.CNPJ); }))
        return r;
    ui.Mostra(QStringLiteral("Verificando permissões de Backup..."));
    const qint64 codcliente = md.ZQuery1.FieldByName(QStringLiteral("codcliente")).AsInteger();
    if (!primeiraLinha(md, QStringLiteral("crm_cadclientesapp"),
                       {QStringLiteral("utilizabkp"), QStringLiteral("caminhobkp")}, QStringLiteral("codcliente"),
                       [&](TParam& p) { p.SetAsInteger(codcliente); }))
        return r;
    TZQuery& t = md.ZQuery1;
    if (!t.FieldByName(QStringLiteral("utilizabkp")).AsBoolean())
        return r;
    const QString caminhobkp = t.FieldByName(QStringLiteral("caminhobkp")).AsString();
    if (caminhobkp.isEmpty())
        return r;

    ui.Mostra(QStringLiteral("Iniciando backup Sistema CaixaNorte..."));
    const bool comXml = !loja.ModeloSat.isEmpty();
    r.arquivo = QDir(trabalho).filePath(nomeFinal);
    const QString pasta = PastaRemota(caminhobkp);
    const bool caminhoValido = MotivoCaminhoRecusado(caminhobkp).isEmpty();
    const RegistroDeEnvio registro = RegistroDeEnvio::para(ctx.cfg.arquivo);
    const std::optional<EnvioRegistrado> enviado = caminhoValido ? registro.le() : std::nullopt;
    // Read before anything is copied: a sale committed while the archive is made is then seen
    // as a change by the next cycle.
    QStringList chave{nomeFinal, pasta, ctx.cfg.ftp.host};
    chave << QString::number(ctx.cfg.ftp.port) << ctx.cfg.ftp.username << QFileInfo(dados).absoluteFilePath()
          << (comXml ? QStringLiteral("xml") : QString());
    const Impressao impressao = LeImpressao(chave.join(QLatin1Char('\n')), dados, comXml ? xml : QString(), ui,
                                            enviado ? &enviado->impressao : nullptr);

    QString senha;
    auto pedido = [&]() {
        if (senha.isEmpty())
            senha = credenciais::senhaFtp(ctx.cfg);
        return PedidoEnvio{.ftp = ctx.cfg.ftp,
                           .senha = senha,
                           .arquivo = r.arquivo,
                           .caminhobkp = pasta,
                           .cnpjNormalizado = loja.CnpjNormalizado(),
                           .ui = ui,
                           .BytesToTransfer = ctx.BytesToTransfer,
                           .alturaJanela = ctx.alturaJanela};
    };
    auto falhaNoEnvio = [&](const QString& erro, const char* oque) {
        r.estado = ResultadoBackup::Estado::FalhaNoEnvio;
        r.detalhe = erro;
        qCWarning(lcBackup).noquote() << oque << r.detalhe;
        return r;
    };

    QString diferenca = enviado ? Diferenca(enviado->impressao, impressao) : QStringLiteral("nothing recorded");
    if (diferenca.isEmpty()) {
        const std::optional<EstadoArquivo> copia = EstadoDoArquivo(r.arquivo, nomeFinal);
        if (!copia || *copia != enviado->local)
            diferenca = QStringLiteral("the archive left in %1 is missing or was changed").arg(trabalho);
    }
    if (!diferenca.isEmpty()) {
        qCInfo(lcBackup).noquote() << "making the archive:" << diferenca;
    } else {
        // The archive left by the last upload is this cycle's, unless the host lost it.
        poupado.mantido = true;
        ui.Mostra(QStringLiteral("Conferindo o backup no hosting..."));
        ResultadoEnvio c;
        try {
            c = ConsultaBackup(pedido());
        } catch (const std::exception& e) {
            return falhaNoEnvio(QString::fromUtf8(e.what()), "upload not attempted:");
        }
        if (!c.ok)
            return falhaNoEnvio(c.erro, "cannot check the archive on the host:");
        if (c.noHost.existe && c.noHost.tamanho == enviado->tamanhoNoHost &&
            (enviado->dataNoHost < 0 || c.noHost.data == enviado->dataNoHost)) {
            r.estado = ResultadoBackup::Estado::SemAlteracoes;
            ui.Mostra(QStringLiteral("Backup sem alterações desde o último envio."));
            return r;
        }
        qCInfo(lcBackup).noquote() << "the archive on the host is missing or was changed there: uploading it again";
    }
    poupado.apaga();

    Temporarios temporarios;
    const QString dadosZip = QDir(trabalho).filePath(QStringLiteral("DADOS.zip"));
    const QString xmlZip = QDir(trabalho).filePath(QStringLiteral("XML.zip"));
    temporarios.arquivos << dadosZip << xmlZip;
    {
        ArquivoZip zipDados(dadosZip, kNivelTabelas, ui);
        for (const char* ext : kExtensoesTabelas) {
            ui.Mostra(QStringLiteral("Compactando tabelas *.%1...").arg(QLatin1String(ext)));
            for (const EntradaPasta& e : EntradasDaPasta(dados, QLatin1String(ext))) {
                ui.ProcessaMensagens();
                parada::verifica();
                if (e.pasta)
                    continue;
                const QString copia = QDir(trabalho).filePath(e.nome);
                temporarios.arquivos << copia;
                CopiaTabela(QDir(dados).filePath(e.nome), copia);
                zipDados.adiciona(copia, e.nome);
            }
        }
        // The copies are read when the archive is written, so it is finished before they go.
        zipDados.fecha();
    }
    ui.Mostra(QStringLiteral("Limpando pasta temporária..."));
    for (const char* ext : kExtensoesTabelas)
        ApagaArquivos(trabalho, QLatin1String(ext), ui);

    if (comXml) {
        ui.Mostra(QStringLiteral("Compactando arquivos XML do CFe..."));
        ArquivoZip zipXml(xmlZip, kNivelTabelas, ui);
        for (const EntradaPasta& e : EntradasDaPasta(xml, QLatin1String(kExtensaoXml))) {
            ui.ProcessaMensagens();
            parada::verifica();
            if (!e.pasta)
                zipXml.adiciona(QDir(xml).filePath(e.nome), e.nome);
        }
        zipXml.fecha();
    }

    {
        ArquivoZip final(r.arquivo, kNivelFinal, ui);
        final.adiciona(dadosZip, QStringLiteral("DADOS.zip"));
        if (comXml)
            final.adiciona(xmlZip, QStringLiteral("XML.zip"));
        final.fecha();
    }

    // A folder from the cloud goes into remote paths: it must stay below the host's root.
    if (const QString motivo = MotivoCaminhoRecusado(caminhobkp); !motivo.isEmpty()) {
        r.estado = ResultadoBackup::Estado::CaminhoRecusado;
        r.detalhe = QStringLiteral("the backup folder '%1' registered for this customer cannot be used: %2")
                        .arg(visivel(caminhobkp), motivo);
        ui.Mostra(QStringLiteral("Backup não enviado: pasta de backup inválida no cadastro do cliente."));
        qCWarning(lcBackup).noquote() << r.detalhe;
        return r;
    }

    ResultadoEnvio envio;
    try {
        const PedidoEnvio p = pedido();
        // From here until it succeeds, the host may hold something else than what was recorded.
        registro.apaga();
        envio = EnviaBackup(p);
    } catch (const std::exception& e) {
        return falhaNoEnvio(QString::fromUtf8(e.what()), "upload not attempted:");
    }
    if (!envio.ok)
        return falhaNoEnvio(envio.erro, "upload failed:");
    r.estado = ResultadoBackup::Estado::Enviado;
    try {
        const std::optional<EstadoArquivo> local = EstadoDoArquivo(r.arquivo, nomeFinal);
        registro.grava({impressao, envio.noHost.tamanho, envio.noHost.data, local.value_or(EstadoArquivo{})});
    } catch (const std::exception& e) {
        // The archive is on the host; the next cycle merely sends it again.
        qCWarning(lcBackup).noquote() << e.what();
    }
    return r;
}

} // namespace rp::backup
