// The browser process behind a request and its window.

#include <Qor/KMS/Util.h>

#include <Qor/Excecoes.h>
#include <Qor/Platform/DesktopWindows.h>
#include <Qor/Platform/PlatformError.h>
#include <Qor/Platform/ProcessTable.h>

#include <Poco/Logger.h>

#include <iomanip>
#include <sstream>
#include <stdexcept>

namespace Qor::KMS {

namespace {

// The browser's executable as each system's process table names it: Chrome on Windows, and on
// Linux the main process of Chrome, Firefox ESR, Firefox and Chromium (the base name of the
// executable it was started as). A name is no proof: any program of the user can be started
// under one.
const char* const kNavegadores[] = {"chrome.exe", "chrome", "firefox-esr", "firefox", "chromium"};

bool ehNavegador(const std::string& executavel)
{
    for (const char* n : kNavegadores)
        if (executavel == n)
            return true;
    return false;
}

struct BuscaJanela {
    unsigned int pid = 0;
    std::uint64_t janela = 0;
};

} // namespace

namespace {

// The process is not in the table: it has ended, or it is the parent of the first process.
class EntradaAusente : public std::runtime_error {
public:
    EntradaAusente() : std::runtime_error("process entry not found") {}
};

} // namespace

Platform::ProcessEntry Util::getProcessEntry(unsigned int pid)
{
    std::vector<Platform::ProcessEntry> processos;
    try {
        processos = Platform::ProcessTable::system()->snapshot();
    } catch (const Platform::PlatformError&) {
        throw std::runtime_error("");
    }
    for (const Platform::ProcessEntry& entrada : processos)
        if (entrada.pid == static_cast<int>(pid))
            return entrada;
    throw EntradaAusente();
}

unsigned int Util::getChromePID()
{
    Platform::ProcessEntry entrada = getProcessEntry(static_cast<unsigned int>(Platform::ProcessTable::currentPid()));
    for (int passo = 0; passo < 3 && !ehNavegador(entrada.name); ++passo) {
        // A chain that ends early (at the first process, or at a parent that has ended) has no
        // browser further up: the answer is the same as for a chain without one.
        if (entrada.parentPid <= 0)
            break;
        try {
            entrada = getProcessEntry(static_cast<unsigned int>(entrada.parentPid));
        } catch (const EntradaAusente&) {
            break;
        }
    }
    if (ehNavegador(entrada.name))
        return static_cast<unsigned int>(entrada.pid);
    Poco::Logger::get("Qor::KMS::Util::getChromePID").error("Throw: Qor::ExcecaoCliente() app chrome not found");
    throw ExcecaoCliente();
}

bool Util::enum_windows_callback(const Platform::TopLevelWindow& window, std::intptr_t argument)
{
    auto* busca = reinterpret_cast<BuscaJanela*>(argument);
    if (window.pid != static_cast<int>(busca->pid))
        return true;
    busca->janela = window.handle;
    return false;
}

std::string Util::getWindowId(unsigned int pid)
{
    BuscaJanela busca;
    busca.pid = pid;
    for (const Platform::TopLevelWindow& janela : Platform::DesktopWindows::system()->topLevelWindows())
        if (!enum_windows_callback(janela, reinterpret_cast<std::intptr_t>(&busca)))
            break;
    std::ostringstream texto;
    texto << std::uppercase << std::hex << std::setw(8) << std::setfill('0') << busca.janela;
    return texto.str();
}

} // namespace Qor::KMS
