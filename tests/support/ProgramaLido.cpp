#include "ProgramaLido.h"

#include <Poco/PipeStream.h>

#include <algorithm>

namespace Qor::Test {

ProgramaLido::ProgramaLido(const std::string& programa, const std::vector<std::string>& argumentos)
    : processo_(Poco::Process::launch(programa, argumentos, nullptr, &saida_, &erros_)),
      leSaida_([this] { le(saida_, linhasSaida_); }), leErros_([this] { le(erros_, linhasErro_); })
{
}

ProgramaLido::~ProgramaLido()
{
    encerra();
}

void ProgramaLido::le(Poco::Pipe& pipe, std::vector<std::string>& linhas)
{
    Poco::PipeInputStream leitura(pipe);
    for (std::string linha; std::getline(leitura, linha);) {
        std::lock_guard<std::mutex> l(mutex_);
        linhas.push_back(linha);
        chegou_.notify_all();
    }
    std::lock_guard<std::mutex> l(mutex_);
    --abertas_;
    chegou_.notify_all();
}

bool ProgramaLido::esperaLinha(const std::string& linha, std::chrono::milliseconds limite)
{
    std::unique_lock<std::mutex> l(mutex_);
    const auto veio = [&] {
        return std::find(linhasSaida_.begin(), linhasSaida_.end(), linha) != linhasSaida_.end();
    };
    chegou_.wait_for(l, limite, [&] { return veio() || abertas_ == 0; });
    return veio();
}

std::vector<std::string> ProgramaLido::encerra()
{
    if (!encerrado_) {
        encerrado_ = true;
        if (Poco::Process::isRunning(processo_))
            Poco::Process::kill(processo_);
        processo_.wait();
        // Its pipes end with it (a child of its own that kept them is not waited for here).
        leSaida_.join();
        leErros_.join();
    }
    std::lock_guard<std::mutex> l(mutex_);
    return linhasErro_;
}

} // namespace Qor::Test
