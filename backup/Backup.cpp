#include "Backup.h"

#include "Andamento.h"
#include "Credenciais.h"

#include "CadastroClientes.h"
#include "Compactacao.h"
#include "Impressao.h"
#include "Montagem.h"
#include "NomeDoBackup.h"
#include "Parada.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <unistd.h>

namespace rp::backup {

Q_LOGGING_CATEGORY(lcBackup, "reposicao.backup")

namespace {

// Level 6 for the tables, as `zip` does by default. The final archive holds archives that
// are deflated already: compressing them again gains nothing and would cost as much time as
// the tables themselves.
constexpr int kNivelTabelas = 6;
constexpr int kNivelFinal = 0;

// Texts from the register shown without the characters that would garble a status line.
QString visivel(QString t) {
    for (QChar& c : t)
        if (c.category() == QChar::Other_Control)
            c = QLatin1Char('?');
    return t;
}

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
    case Estado::EmEnvio:
        return QStringLiteral("backup em envio");
    case Estado::EnvioEmAndamento:
        return QStringLiteral("backup aguarda o envio anterior terminar");
    case Estado::Adiado:
        return QStringLiteral("backup adiado: %1").arg(detalhe);
    case Estado::FalhaNoEnvio:
    case Estado::CaminhoRecusado:
        break;
    }
    return QStringLiteral("backup não enviado: %1").arg(detalhe);
}

namespace {

// One backup, step by step, and what its steps share.
class UmBackup {
public:
    explicit UmBackup(ContextoBackup& ctx)
        : ctx_(ctx), ui_(ctx.ui), loja_(ctx.md.Loja()), trabalho_(QDir::cleanPath(ctx.cfg.pastaBackup())),
          dados_(ctx.md.local.pasta()), xml_(QDir(dados_).filePath(QStringLiteral("XML"))),
          // One name for the whole backup, though midnight may pass while it runs.
          nomeFinal_(nomeDoArquivoFinal(loja_, ctx.agora().date())), comXml_(!loja_.ModeloSat.isEmpty()),
          registro_(RegistroDeEnvio::para(ctx.cfg.arquivo)) {}

    // pendente: where an archive to send goes instead of being sent here; null sends it here.
    ResultadoBackup executa(EnvioPendente* pendente = nullptr) {
        recusaPastaDaLoja();
        ui_.Mostra(QStringLiteral("Ajustando diretório..."));
        ArquivoPoupado poupado{QDir(trabalho_).filePath(nomeFinal_)};
        ApagaArquivos(trabalho_, QString(), ui_, nomeFinal_);
        if (!lePermissao())
            return r_;

        ui_.Mostra(QStringLiteral("Iniciando backup Sistema CaixaNorte..."));
        r_.arquivo = QDir(trabalho_).filePath(nomeFinal_);
        const Impressao impressao = leImpressao();
        if (const QString diferenca = diferencaDoUltimoEnvio(impressao); !diferenca.isEmpty()) {
            if (adiado()) {
                // What the host holds stays as it was, and so does the archive of that upload.
                poupado.mantido = true;
                return r_;
            }
            qCInfo(lcBackup).noquote() << "gerando o arquivo:" << diferenca;
        } else {
            // The archive left by the last upload is this cycle's, unless the host lost it.
            poupado.mantido = true;
            if (terminaNaConferencia())
                return r_;
        }
        poupado.apaga();

        Temporarios temporarios;
        fazArquivos(temporarios);
        // A folder from the cloud goes into remote paths: it must stay below the host's root.
        if (const QString motivo = MotivoCaminhoRecusado(caminhobkp_); !motivo.isEmpty())
            return caminhoRecusado(motivo);
        if (pendente) {
            entrega(impressao, *pendente);
            return r_;
        }
        envia(impressao);
        return r_;
    }

private:
    // Emptying the working folder must never reach the shop's own files.
    void recusaPastaDaLoja() const {
        const QString real = QFileInfo(trabalho_).canonicalFilePath();
        if (!real.isEmpty() &&
            (real == QFileInfo(dados_).canonicalFilePath() || real == QFileInfo(xml_).canonicalFilePath()))
            throw ErroBackup(QStringLiteral("a pasta de trabalho do backup %1 é a pasta de dados da loja; ajuste "
                                            "Paths/Root para que <Root>/Backup seja uma pasta só do backup")
                                 .arg(trabalho_));
    }

    // The customer register allows a backup and names its folder (caminhobkp_).
    bool lePermissao() {
        conta(EtapaBackup::Permissao);
        CadastroClientes cadastro(ctx_.md.nuvem);
        const std::optional<qint64> codcliente = cadastro.codigoDaLoja(loja_);
        if (!codcliente)
            return false;
        ui_.Mostra(QStringLiteral("Verificando permissões de Backup..."));
        const std::optional<BackupDoCliente> b = cadastro.backupDoCliente(*codcliente);
        if (!b || !b->utiliza || b->caminho.isEmpty())
            return false;
        caminhobkp_ = b->caminho;
        pasta_ = PastaRemota(caminhobkp_);
        return true;
    }

    // Read before anything is copied: a sale committed while the archive is made is then seen
    // as a change by the next cycle.
    Impressao leImpressao() {
        if (MotivoCaminhoRecusado(caminhobkp_).isEmpty())
            enviado_ = registro_.le();
        QStringList chave{nomeFinal_, pasta_, ctx_.cfg.ftp.host};
        chave << QString::number(ctx_.cfg.ftp.port) << ctx_.cfg.ftp.username << QFileInfo(dados_).absoluteFilePath()
              << (comXml_ ? QStringLiteral("xml") : QString());
        return LeImpressao(chave.join(QLatin1Char('\n')), dados_, comXml_ ? xml_ : QString(), ui_,
                           enviado_ ? &enviado_->impressao : nullptr);
    }

    // What the archive would hold that the last upload did not send; empty when nothing.
    [[nodiscard]] QString diferencaDoUltimoEnvio(const Impressao& impressao) const {
        if (!enviado_)
            return QStringLiteral("nenhum envio registrado");
        if (QString diferenca = Diferenca(enviado_->impressao, impressao); !diferenca.isEmpty())
            return diferenca;
        // A record of release 1.0.0.0 names no copy: that release emptied the working folder after
        // each upload, so the host's check alone tells whether the archive must go again.
        if (enviado_->local.nome.isEmpty())
            return {};
        const std::optional<EstadoArquivo> copia = EstadoDoArquivo(r_.arquivo, nomeFinal_);
        if (!copia || *copia != enviado_->local)
            return QStringLiteral("o arquivo deixado em %1 sumiu ou foi alterado").arg(trabalho_);
        return {};
    }

    // Asks the host for the last upload's archive. True when the backup ends here: the host holds
    // it as it was sent, or could not be asked (r_ says which). False when it must be sent again.
    bool terminaNaConferencia() {
        ui_.Mostra(QStringLiteral("Conferindo o backup no hosting..."));
        ResultadoEnvio c;
        try {
            c = ConsultaBackup(pedido());
        } catch (const std::exception& e) {
            falhaNoEnvio(QString::fromUtf8(e.what()), "envio não tentado:");
            return true;
        }
        if (!c.ok) {
            falhaNoEnvio(c.erro, "não foi possível conferir o arquivo no hosting:");
            return true;
        }
        if (c.noHost.existe && c.noHost.tamanho == enviado_->tamanhoNoHost &&
            (enviado_->dataNoHost < 0 || c.noHost.data == enviado_->dataNoHost)) {
            r_.estado = ResultadoBackup::Estado::SemAlteracoes;
            ui_.Mostra(QStringLiteral("Backup sem alterações desde o último envio."));
            return true;
        }
        qCInfo(lcBackup).noquote() << "o arquivo sumiu do hosting ou foi alterado lá: enviando de novo";
        return false;
    }

    // Changes wait while the last upload started less than the cadence ago (a clock set back
    // does not hold them).
    bool adiado() {
        const int minutos = ctx_.cfg.minutesBetweenUploads;
        if (minutos <= 0)
            return false;
        const std::optional<AndamentoDoEnvio> a = RegistroDoAndamento::para(ctx_.cfg.arquivo).le();
        if (!a || a->inicio < 0)
            return false;
        const qint64 agora = QDateTime::currentMSecsSinceEpoch();
        const qint64 proximo = a->inicio + qint64(minutos) * 60000;
        if (agora < a->inicio || agora >= proximo)
            return false;
        r_.estado = ResultadoBackup::Estado::Adiado;
        // Past midnight the day's archive has a new name and is not made yet: the row names none.
        if (!QFileInfo::exists(r_.arquivo))
            r_.arquivo.clear();
        // A cadence may run into another day: the hour alone would name the wrong one.
        const QDateTime quando = QDateTime::fromMSecsSinceEpoch(proximo);
        const bool hoje = quando.date() == QDateTime::fromMSecsSinceEpoch(agora).date();
        r_.detalhe = QStringLiteral("o próximo envio começa depois das %1 (Backup/MinutesBetweenUploads = %2)")
                         .arg(quando.toString(hoje ? QStringLiteral("HH:mm") : QStringLiteral("HH:mm 'de' dd/MM")))
                         .arg(minutos);
        ui_.Mostra(QStringLiteral("Backup adiado: o último envio começou há menos de %1 min.").arg(minutos));
        qCInfo(lcBackup).noquote() << r_.desfecho();
        return true;
    }

    // The archive goes to an upload outside the cycle, with what it needs.
    void entrega(const Impressao& impressao, EnvioPendente& p) {
        try {
            senha();
        } catch (const std::exception& e) {
            falhaNoEnvio(QString::fromUtf8(e.what()), "envio não tentado:");
            return;
        }
        p = EnvioPendente{.ftp = ctx_.cfg.ftp,
                          .senha = senha_,
                          .config = ctx_.cfg.arquivo,
                          .arquivo = r_.arquivo,
                          .pasta = pasta_,
                          .cnpjNormalizado = loja_.CnpjPara(esquema::UsoDoCnpj::PastaNoFtp),
                          .nomeFinal = nomeFinal_,
                          .impressao = impressao,
                          .ciclo = {}};
        r_.estado = ResultadoBackup::Estado::EmEnvio;
    }

    // DADOS.zip, XML.zip when the store has a receipt device, and the final archive holding them:
    // written in one pass, no inner archive on disk, unless the shop is too big for the plain
    // ZIP format.
    void fazArquivos(Temporarios& temporarios) {
        conta(EtapaBackup::Compactacao);
        PlanoDoArquivo plano;
        plano.trabalho = trabalho_;
        for (const char* ext : kExtensoesTabelas) {
            GrupoDoArquivo g;
            g.texto = QStringLiteral("Compactando tabelas *.%1...").arg(QLatin1String(ext));
            for (const EntradaPasta& e : EntradasDaPasta(dados_, QLatin1String(ext))) {
                ui_.ProcessaMensagens();
                if (e.pasta)
                    continue;
                const QString caminho = QDir(dados_).filePath(e.nome);
                // Only a database can be torn by a write while it is read; the rest is read where it is.
                g.itens.push_back({e.nome, caminho, EhSqlite(caminho)});
            }
            plano.tabelas.push_back(std::move(g));
        }
        plano.textoDepoisDasTabelas = QStringLiteral("Limpando pasta temporária...");
        plano.comXml = comXml_;
        plano.xml.texto = QStringLiteral("Compactando arquivos XML do CFe...");
        if (comXml_)
            for (const EntradaPasta& e : EntradasDaPasta(xml_, QLatin1String(kExtensaoXml))) {
                ui_.ProcessaMensagens();
                if (!e.pasta)
                    plano.xml.itens.push_back({e.nome, QDir(xml_).filePath(e.nome), false});
            }
        if (CabeNoZipSimples(plano)) {
            MontaArquivoFinal(r_.arquivo, plano, ui_);
            return;
        }
        qCInfo(lcBackup) << "a loja passa de 4 GiB: o arquivo é feito em partes, com ZIP64";
        fazArquivosComZip64(temporarios);
    }

    // As the first backups made them: the inner archives on disk, then the final one.
    void fazArquivosComZip64(Temporarios& temporarios) {
        const QString dadosZip = QDir(trabalho_).filePath(QStringLiteral("DADOS.zip"));
        const QString xmlZip = QDir(trabalho_).filePath(QStringLiteral("XML.zip"));
        temporarios.arquivos << dadosZip << xmlZip;
        compactaTabelas(dadosZip, temporarios);
        ui_.Mostra(QStringLiteral("Limpando pasta temporária..."));
        for (const char* ext : kExtensoesTabelas)
            ApagaArquivos(trabalho_, QLatin1String(ext), ui_);
        if (comXml_)
            compactaXml(xmlZip);

        ArquivoZip final(r_.arquivo, kNivelFinal, ui_);
        final.adiciona(dadosZip, QStringLiteral("DADOS.zip"));
        if (comXml_)
            final.adiciona(xmlZip, QStringLiteral("XML.zip"));
        final.fecha();
    }

    void compactaTabelas(const QString& dadosZip, Temporarios& temporarios) {
        ArquivoZip zip(dadosZip, kNivelTabelas, ui_);
        for (const char* ext : kExtensoesTabelas) {
            ui_.Mostra(QStringLiteral("Compactando tabelas *.%1...").arg(QLatin1String(ext)));
            for (const EntradaPasta& e : EntradasDaPasta(dados_, QLatin1String(ext))) {
                ui_.ProcessaMensagens();
                parada::verifica();
                if (e.pasta)
                    continue;
                const QString copia = QDir(trabalho_).filePath(e.nome);
                temporarios.arquivos << copia;
                CopiaTabela(QDir(dados_).filePath(e.nome), copia);
                zip.adiciona(copia, e.nome);
            }
        }
        // The copies are read when the archive is written, so it is finished before they go.
        zip.fecha();
    }

    void compactaXml(const QString& xmlZip) {
        ui_.Mostra(QStringLiteral("Compactando arquivos XML do CFe..."));
        ArquivoZip zip(xmlZip, kNivelTabelas, ui_);
        for (const EntradaPasta& e : EntradasDaPasta(xml_, QLatin1String(kExtensaoXml))) {
            ui_.ProcessaMensagens();
            parada::verifica();
            if (!e.pasta)
                zip.adiciona(QDir(xml_).filePath(e.nome), e.nome);
        }
        zip.fecha();
    }

    ResultadoBackup caminhoRecusado(const QString& motivo) {
        r_.estado = ResultadoBackup::Estado::CaminhoRecusado;
        r_.detalhe = QStringLiteral("a pasta de backup '%1' do cadastro deste cliente não pode ser usada: %2")
                         .arg(visivel(caminhobkp_), motivo);
        ui_.Mostra(QStringLiteral("Backup não enviado: pasta de backup inválida no cadastro do cliente."));
        qCWarning(lcBackup).noquote() << r_.detalhe;
        return r_;
    }

    void envia(const Impressao& impressao) {
        EnvioPendente p;
        entrega(impressao, p);
        if (r_.estado != ResultadoBackup::Estado::EmEnvio)
            return;
        const ResultadoBackup e = EnviaPendente(p, ui_, ctx_.BytesToTransfer, ctx_.etapa);
        r_.estado = e.estado;
        r_.detalhe = e.detalhe;
        r_.segundosDoEnvio = e.segundosDoEnvio;
        r_.bytesEnviados = e.bytesEnviados;
    }

    // The password is read only once the host is to be reached, and once per backup.
    const QString& senha() {
        if (senha_.isEmpty())
            senha_ = credenciais::senhaFtp(ctx_.cfg);
        return senha_;
    }

    PedidoEnvio pedido() {
        return PedidoEnvio{.ftp = ctx_.cfg.ftp,
                           .senha = senha(),
                           .arquivo = r_.arquivo,
                           .caminhobkp = pasta_,
                           .cnpjNormalizado = loja_.CnpjPara(esquema::UsoDoCnpj::PastaNoFtp),
                           .ui = ui_,
                           .BytesToTransfer = ctx_.BytesToTransfer,
                           .etapa = ctx_.etapa};
    }

    void falhaNoEnvio(const QString& erro, const char* oque) {
        r_.estado = ResultadoBackup::Estado::FalhaNoEnvio;
        r_.detalhe = erro;
        qCWarning(lcBackup).noquote() << oque << r_.detalhe;
    }

    void conta(EtapaBackup e) const {
        if (ctx_.etapa)
            ctx_.etapa(e);
    }

    ContextoBackup& ctx_;
    IProgresso& ui_;
    const RegistroDaLoja& loja_;
    const QString trabalho_, dados_, xml_, nomeFinal_;
    const bool comXml_;
    const RegistroDeEnvio registro_;
    std::optional<EnvioRegistrado> enviado_;
    QString caminhobkp_, pasta_, senha_;
    ResultadoBackup r_;
};

} // namespace

ResultadoBackup ExecutaBackup(ContextoBackup& ctx) {
    return UmBackup(ctx).executa();
}

ResultadoBackup PreparaBackup(ContextoBackup& ctx, EnvioPendente& pendente) {
    return UmBackup(ctx).executa(&pendente);
}

ResultadoBackup EnviaPendente(const EnvioPendente& p, IProgresso& ui, qint64& BytesToTransfer,
                              const std::function<void(EtapaBackup)>& etapa) {
    ResultadoBackup r;
    r.arquivo = p.arquivo;
    const RegistroDeEnvio registro = RegistroDeEnvio::para(p.config);
    const RegistroDoAndamento andamento = RegistroDoAndamento::para(p.config);
    AndamentoDoEnvio a;
    a.fase = AndamentoDoEnvio::Fase::Enviando;
    a.ciclo = p.ciclo;
    a.pid = qint64(::getpid());
    a.inicio = QDateTime::currentMSecsSinceEpoch();
    a.desde = a.inicio;
    a.bytes = QFileInfo(p.arquivo).size();
    a.arquivo = p.arquivo;
    a.pasta = p.pasta;
    a.cnpjNormalizado = p.cnpjNormalizado;
    a.nomeFinal = p.nomeFinal;
    const auto anota = [&] {
        try {
            andamento.grava(a);
        } catch (const std::exception& e) {
            qCWarning(lcBackup).noquote() << e.what();
        }
    };
    anota();
    ResultadoEnvio envio;
    try {
        // From here until it succeeds, the host may hold something else than what was recorded.
        registro.apaga();
        envio = EnviaBackup(PedidoEnvio{.ftp = p.ftp,
                                        .senha = p.senha,
                                        .arquivo = p.arquivo,
                                        .caminhobkp = p.pasta,
                                        .cnpjNormalizado = p.cnpjNormalizado,
                                        .ui = ui,
                                        .BytesToTransfer = BytesToTransfer,
                                        .etapa = etapa});
    } catch (const std::exception& e) {
        envio.ok = false;
        envio.erro = QString::fromUtf8(e.what());
    }
    a.fim = QDateTime::currentMSecsSinceEpoch();
    r.segundosDoEnvio = a.segundos();
    if (!envio.ok) {
        r.estado = ResultadoBackup::Estado::FalhaNoEnvio;
        if (const int s = parada::sinal()) {
            a.fase = AndamentoDoEnvio::Fase::Interrompido;
            r.detalhe = QStringLiteral("envio interrompido por %1 depois de %2; o arquivo anterior continua inteiro "
                                       "no hosting")
                            .arg(parada::nome(s), DuracaoLegivel(a.segundos()));
        } else {
            a.fase = AndamentoDoEnvio::Fase::Falhou;
            r.detalhe = envio.erro;
        }
        a.erro = r.detalhe;
        qCWarning(lcBackup).noquote() << "envio falhou:" << r.detalhe;
        anota();
        return r;
    }
    r.estado = ResultadoBackup::Estado::Enviado;
    r.bytesEnviados = a.bytes;
    a.fase = AndamentoDoEnvio::Fase::Enviado;
    anota();
    qCInfo(lcBackup).noquote()
        << QStringLiteral("backup enviado: %1 bytes em %2").arg(a.bytes).arg(DuracaoLegivel(a.segundos()));
    try {
        const std::optional<EstadoArquivo> local = EstadoDoArquivo(p.arquivo, p.nomeFinal);
        registro.grava({p.impressao, envio.noHost.tamanho, envio.noHost.data, local.value_or(EstadoArquivo{})});
    } catch (const std::exception& e) {
        // The archive is on the host; the next cycle merely sends it again.
        qCWarning(lcBackup).noquote() << e.what();
    }
    return r;
}

} // namespace rp::backup
