#include "ProgramaLido.h"

#include <Poco/PipeStream.h>

#include <algorithm>

namespace Qor::Test {

ProgramaLido::ProgramaLido(const std::string& programa, const std::vector<std::string>& argumentos,
                           const Poco::Process::Env& ambiente)
    : processo_(Poco::Process::launch(programa, argumentos, nullptr, &saida_, &erros_, ambiente)),
      leSaida_([this] { le(saida_, linhasSaida_); }), leErros_([this] { le(erros_, linhasErro_); })
{
    vigia_.emplace(processo_.id(), [this] {
        // It is gone: what it wrote last is read to the end of its pipes, which close with it
        // (unless a child of its own keeps them: hence a bound).
        {
            std::unique_lock<std::mutex> l(mutex_);
            fechou_.wait_for(l, std::chrono::seconds(2), [this] { return abertas_ == 0; });
        }
        return ultimasLinhas();
    });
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
        ultimas_.push_back(linha);
        if (ultimas_.size() > 20)
            ultimas_.pop_front();
    }
    std::lock_guard<std::mutex> l(mutex_);
    --abertas_;
    fechou_.notify_all();
}

bool ProgramaLido::esperaLinha(const std::string& linha, std::chrono::milliseconds limite)
{
    // A poll, so that its end ends the wait as it ends every other; once no longer watched, its
    // closed output does.
    bool veio = false;
    pollUntil(
        [&] {
            std::lock_guard<std::mutex> l(mutex_);
            veio = std::find(linhasSaida_.begin(), linhasSaida_.end(), linha) != linhasSaida_.end();
            return veio || (!vigia_ && abertas_ == 0);
        },
        limite);
    if (veio)
        momentoDoFilho("linha");
    return veio;
}

std::string ProgramaLido::ultimasLinhas()
{
    std::lock_guard<std::mutex> l(mutex_);
    std::string texto;
    for (const auto& linha : ultimas_)
        texto += "  " + linha + "\n";
    return texto;
}

std::vector<std::string> ProgramaLido::linhasDaSaida()
{
    std::lock_guard<std::mutex> l(mutex_);
    return linhasSaida_;
}

int ProgramaLido::esperaFim(std::chrono::milliseconds limite)
{
    vigia_.reset();
    pollUntil(
        [&] {
            if (!codigo_) {
                const int codigo = processo_.tryWait();
                if (codigo != -1)
                    codigo_ = codigo;
            }
            return codigo_.has_value();
        },
        limite);
    return codigo_.value_or(-1);
}

std::vector<std::string> ProgramaLido::encerra()
{
    if (!encerrado_) {
        encerrado_ = true;
        // An end it came to by itself is the test's failure; from now on its end is the one
        // asked for.
        if (vigia_)
            vigia_->runs();
        vigia_.reset();
        if (!codigo_) {
            if (Poco::Process::isRunning(processo_))
                Poco::Process::kill(processo_);
            codigo_ = processo_.wait();
        }
        // Its pipes end with it (a child of its own that kept them is not waited for here).
        leSaida_.join();
        leErros_.join();
    }
    std::lock_guard<std::mutex> l(mutex_);
    return linhasErro_;
}

} // namespace Qor::Test
