#pragma once

#include "Poll.h"

#include <Poco/Pipe.h>
#include <Poco/Process.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Qor::Test {

// A program whose standard output and error are read line by line as it writes them (a pipe
// nobody reads would stop it once full); ended with the scope. Until then it is watched: a wait
// (pollUntil and what is built on it) ends as soon as it is gone, naming its exit and its last
// lines. A program meant to end is waited for with esperaFim before what it wrote is read; one
// that ended by itself before it is ended here fails the test, however far the test got.
class ProgramaLido {
public:
    // With those variables set in the environment it inherits.
    ProgramaLido(const std::string& programa, const std::vector<std::string>& argumentos,
                 const Poco::Process::Env& ambiente = {});
    ~ProgramaLido();
    ProgramaLido(const ProgramaLido&) = delete;
    ProgramaLido& operator=(const ProgramaLido&) = delete;

    int id() const { return processo_.id(); }
    // Waits until it wrote that line on its output; false when it did not within the limit (a
    // bound for a loaded machine) or it ended first (which fails the test, as any wait on it).
    bool esperaLinha(const std::string& linha, std::chrono::milliseconds limite = timeLeft());
    // Waits until it ends on its own, its end then being no failure of the waits, and answers
    // its exit code (256 + signal when a signal ended it); -1 when it did not end within the
    // limit.
    int esperaFim(std::chrono::milliseconds limite = timeLeft());
    // Ends it (when it still runs) and answers every line it wrote on its error output. An end
    // it came to by itself before (unless waited for with esperaFim) fails the test, naming its
    // signal or status and its last lines.
    std::vector<std::string> encerra();
    // The last lines it wrote on either output, in the order they came.
    std::string ultimasLinhas();
    // Every line it wrote on its standard output so far.
    std::vector<std::string> linhasDaSaida();

private:
    void le(Poco::Pipe& pipe, std::vector<std::string>& linhas);

    Poco::Pipe saida_, erros_;
    Poco::ProcessHandle processo_;
    std::mutex mutex_;
    std::condition_variable fechou_;
    std::vector<std::string> linhasSaida_, linhasErro_;
    std::deque<std::string> ultimas_;
    int abertas_ = 2;
    std::thread leSaida_, leErros_;
    bool encerrado_ = false;
    std::optional<int> codigo_; // once reaped
    // Last: it looks at the process once everything above is in place.
    std::optional<WatchedProcess> vigia_;
};

} // namespace Qor::Test
