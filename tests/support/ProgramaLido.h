#pragma once

#include "Poll.h"

#include <Poco/Pipe.h>
#include <Poco/Process.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Qor::Test {

// A program whose standard output and error are read line by line as it writes them (a pipe
// nobody reads would stop it once full); ended with the scope.
class ProgramaLido {
public:
    ProgramaLido(const std::string& programa, const std::vector<std::string>& argumentos);
    ~ProgramaLido();
    ProgramaLido(const ProgramaLido&) = delete;
    ProgramaLido& operator=(const ProgramaLido&) = delete;

    int id() const { return processo_.id(); }
    // Waits until it wrote that line on its output; false when it did not within the limit (a
    // bound for a loaded machine) or it ended first.
    bool esperaLinha(const std::string& linha, std::chrono::milliseconds limite = timeLeft());
    // Ends it (when it still runs) and answers every line it wrote on its error output.
    std::vector<std::string> encerra();

private:
    void le(Poco::Pipe& pipe, std::vector<std::string>& linhas);

    Poco::Pipe saida_, erros_;
    Poco::ProcessHandle processo_;
    std::mutex mutex_;
    std::condition_variable chegou_;
    std::vector<std::string> linhasSaida_, linhasErro_;
    int abertas_ = 2;
    std::thread leSaida_, leErros_;
    bool encerrado_ = false;
};

} // namespace Qor::Test
