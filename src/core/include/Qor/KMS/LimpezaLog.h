#pragma once

#include <Qor/Export.h>

#include <Poco/Runnable.h>
#include <Poco/Thread.h>
#include <Poco/Timestamp.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Qor::KMS {

// Keeps the per-user log folder bounded: one pass on a thread of its own removes log files
// older than 30 days, then the oldest until the log files take at most 100 MiB, and never the
// current log of a running process. Destroying it stops a pass before its next deletion and
// waits for the thread. Failures are logged, never thrown.
class KEYHUB_API LimpezaLog : public Poco::Runnable {
public:
    // One log file found in the folder.
    struct Arquivo {
        std::string caminho;
        Poco::Timestamp modificado;
        std::uint64_t tamanho = 0;
        bool ativo = false; // the current log of a running process
    };

    // One file chosen for removal; motivo 0 by age, 1 by the size ceiling.
    struct Remocao {
        std::string caminho;
        std::uint64_t tamanho = 0;
        std::int32_t motivo = 0;
    };

    static constexpr const char* PREFIXO_LOG = "vudiva_";
    static constexpr const char* EXTENSAO_LOG = ".log";
    static constexpr Poco::Timestamp::TimeDiff IDADE_MAXIMA = 2592000000000LL; // 30 days
    static constexpr std::uint64_t TETO_BYTES = 104857600ULL;                  // 100 MiB

    // Cleans the folder of this process's log file; nothing runs when there is none.
    LimpezaLog();
    // Cleans the given folder.
    explicit LimpezaLog(const std::string& pasta);
    ~LimpezaLog() override;
    LimpezaLog(const LimpezaLog&) = delete;
    LimpezaLog& operator=(const LimpezaLog&) = delete;

    // The pass over one folder; stops before the next deletion once parar is set.
    static void limpaPasta(const std::string& pasta, const std::function<bool(unsigned int)>& emExecucao,
                           const std::atomic<bool>& parar);
    // The files to remove, in removal order: by age (oldest first), then by the ceiling.
    static std::vector<Remocao> selecionaParaApagar(std::vector<Arquivo> arquivos, Poco::Timestamp agora);
    // Whether the file name is the current log of a process that runs.
    static bool ehLogAtivo(const std::string& nome, const std::function<bool(unsigned int)>& emExecucao);
    // Whether a process with that id runs.
    static bool processoEmExecucao(unsigned int pid);

private:
    void run() override;
    void inicia();

    std::string pasta_;
    std::atomic<bool> parar_{false};
    bool iniciada_ = false;
    Poco::Thread thread_;
};

} // namespace Qor::KMS
