// The final archive written in one pass: the table files deflated on the PC's cores straight
// into DADOS.zip inside it, and the receipts into XML.zip inside it, with no inner archive ever
// on disk; all at idle CPU and I/O priority, made durable a megabyte at a time, so that the
// point-of-sale's commits never wait behind a flush of hundreds of megabytes.
#pragma once

#include "Progresso.h"

#include <QString>

#include <functional>
#include <vector>

namespace rp::backup {

struct ItemDoArquivo {
    QString nome;    // the entry's name
    QString caminho; // where it is read
    // A database the point-of-sale writes: copied through SQLite into the working folder first,
    // so that the entry is one committed state; the copy goes once deflated.
    bool copia = false;
};

struct GrupoDoArquivo {
    QString texto; // the status line while it is packed
    std::vector<ItemDoArquivo> itens;
};

struct PlanoDoArquivo {
    std::vector<GrupoDoArquivo> tabelas; // into DADOS.zip, group after group
    QString textoDepoisDasTabelas;       // the status line once the tables are in
    bool comXml = false;                 // XML.zip after DADOS.zip
    GrupoDoArquivo xml;
    QString trabalho; // the working folder: the copies, and the archive
};

// Whether the plan fits the ZIP format without its 64-bit extension (every size and offset
// below 4 GiB, fewer than 65535 entries); the archive's readers have always had that form.
bool CabeNoZipSimples(const PlanoDoArquivo& plano);

// Writes the final archive `destino` (entries DADOS.zip and, with comXml, XML.zip, each a ZIP
// archive of deflated entries, held as deflate data in stored blocks), on a thread of its own at
// idle priority, while this thread shows its status texts and lets the window process events.
// Raises ErroBackup naming the file; parada::Interrompido on a stop. Leaves no partial archive and
// no copy behind.
void MontaArquivoFinal(const QString& destino, const PlanoDoArquivo& plano, IProgresso& ui);

// Runs `trabalho` on a new thread at idle CPU (SCHED_IDLE) and I/O (idle class) priority and waits
// for it, showing what it asks to show here and letting the window run; its exception is raised
// here.
void EmPrioridadeOciosa(IProgresso& ui,
                        const std::function<void(const std::function<void(const QString&)>& mostra)>& trabalho);

// The current thread at idle CPU and I/O priority (for the threads that build the archive).
void PrioridadeOciosa();

} // namespace rp::backup
