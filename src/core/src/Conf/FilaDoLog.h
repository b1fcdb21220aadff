#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Formatter.h>
#include <Poco/Message.h>
#include <Poco/RefCountedObject.h>
#include <Poco/Timestamp.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace Qor::KMS::Conf {

// Where the core's lines go: their format and the file channel.
struct DestinoDoLog : Poco::RefCountedObject {
    DestinoDoLog(Poco::AutoPtr<Poco::Formatter> f, Poco::AutoPtr<Poco::Channel> a)
        : formato(std::move(f)), arquivo(std::move(a))
    {
    }
    Poco::AutoPtr<Poco::Formatter> formato;
    Poco::AutoPtr<Poco::Channel> arquivo;
    // When the file channel last opened its file (at its first line, at each rotation), whose
    // descriptor is then kept from the programs the host starts; written only under the
    // queue's write guard.
    Poco::Timestamp::TimeVal abertoEm = 0;
};

// One line on its way to the file: the message as logged (its time, thread and process
// included), formatted only when it is written.
struct LinhaDoLog {
    Poco::Message mensagem;
    Poco::AutoPtr<DestinoDoLog> destino;
};

// The process's way into its log files. Lines are written by their callers, as they come,
// until the queue is asked to write in the background: from then on a caller pays for copying
// its message into the queue, and a thread of the queue formats and writes what gathered in
// the meantime (at most a fraction of a second) with one write per file and 64 KiB of text.
// Lines of one thread reach the file in the order it logged them; a group of lines is written
// in one piece, nothing of this process's between its parts.
// Whatever is queued is written on descarrega, on encerra, when the process exits or keyhub is
// unloaded, and (as far as a crashing process allows) on the crash-signal path.
class FilaDoLog {
public:
    static FilaDoLog& daProcesso();

    // Writes the lines in one piece, or queues them; leaves the vector empty.
    void escreve(std::vector<LinhaDoLog>& linhas) noexcept;
    void escreve(LinhaDoLog&& linha) noexcept;

    // From now on lines are written by a thread of the queue.
    void emSegundoPlano();
    // Writes what is queued now, on the calling thread.
    void descarrega() noexcept;
    // Writes what is queued and ends the queue's thread: callers write their lines again.
    void encerra() noexcept;
    // Closes a destination's file between two writes: right after each write the writer reads
    // the file channel's state, which the channel's close frees with no lock of its own.
    void fecha(DestinoDoLog& destino) noexcept;
    // Waits, for a bounded time, until the queue's thread has written what is queued; the one
    // thing of the queue that is safe in a signal handler.
    static void aguardaNoSinal() noexcept;

private:
    FilaDoLog();
    FilaDoLog(const FilaDoLog&) = delete;
    FilaDoLog& operator=(const FilaDoLog&) = delete;

    void trabalha();
    // Formats and writes the lines, joining neighbours of one file into one write. The caller
    // holds vez_; escrita_ is taken for each line's formatting and for each write, and a fork
    // waits for one of those at most.
    void grava(LinhaDoLog* linhas, std::size_t quantas) noexcept;
    // Between two lines: while forks wait for escrita_, waits until they are over.
    void cedeAoFork();
    static void fechaAosFilhos(DestinoDoLog& destino);
    // Queues the lines when a thread of the queue writes them; false when the caller writes.
    bool enfileira(LinhaDoLog* linhas, std::size_t quantas);

    static void antesDoFork();
    static void depoisDoForkNoPai();
    static void depoisDoForkNoFilho();

    // Held from the start to the end of a write of lines (a lot of the queue, a caller's own), so
    // that lines of one thread never overtake each other. A fork does not take it: a child
    // makes it anew, as a thread of its parent may hold it. Taken before escrita_.
    std::mutex vez_;
    // Held while one line is formatted or one text written, which may take locks of the
    // library's own (its local time, the file channel's) that a child must not find held: a
    // fork's prepare takes it. Taken before mutex_, never after it.
    std::mutex escrita_;
    std::mutex mutex_;
    std::condition_variable aviso_;
    std::vector<LinhaDoLog> pendentes_;
    // The lot being written, guarded by vez_ (and by mutex_ where it swaps with pendentes_): emptied, it goes back to pendentes_ with its
    // room, so that queuing a line does not grow a new vector after every write.
    std::vector<LinhaDoLog> lote_;
    bool segundoPlano_ = false;
    bool parar_ = false;
    // Owned; left behind, never joined, in a child made by fork, where the thread does not exist.
    std::thread* escritor_ = nullptr;
    // Forks between their prepare and their end (semFork_, with mutex_): a writer between two
    // lines waits meanwhile rather than taking escrita_ again before a fork does.
    std::atomic<int> forksPedidos_{0};
    std::condition_variable semFork_;
    // Lines queued and not yet written, for the signal handler, which takes no lock.
    std::atomic<std::size_t> naFila_{0};
};

} // namespace Qor::KMS::Conf
