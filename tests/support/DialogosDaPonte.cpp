#include "DialogosDaPonte.h"

#include <chrono>
#include <thread>

namespace Qor::Test {

namespace {

// Where the bridge logs each dialog process that failed ("Erro processando GUI: ...").
const char* const kLogDaPonte = "Qor::KMS::Plugin::Gui::obterValorGuiViaProcesso";

} // namespace

DialogosDaPonte::DialogosDaPonte() : log_(new LogCapture(kLogDaPonte)) {}

DialogosDaPonte::~DialogosDaPonte()
{
    vigia_.reset();
    log_->detach();
}

JanelaX DialogosDaPonte::espera(const std::string& titulo)
{
    vigia_.reset();
    const JanelaX janela = esperaJanela(titulo);
    if (janela.pid != 0)
        vigia_.emplace(janela.pid, [this] {
            // A process gone may have been reaped by the bridge first, which logs what it read
            // of its end a moment later.
            const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            std::string texto;
            while ((texto = falha()).empty() && std::chrono::steady_clock::now() < limite)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return texto;
        });
    return janela;
}

bool DialogosDaPonte::responde()
{
    const bool roda = !vigia_ || vigia_->runs();
    vigia_.reset();
    return roda;
}

std::string DialogosDaPonte::falha()
{
    std::string texto;
    for (const std::string& linha : log_->lines())
        if (linha.rfind("Erro processando GUI", 0) == 0)
            texto += linha + "\n";
    return texto;
}

} // namespace Qor::Test
