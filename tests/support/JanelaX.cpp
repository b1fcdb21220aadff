#include "JanelaX.h"

#include "Poll.h"
#include "TestEnvironment.h"

#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/Platform/ProcessRunner.h>

#include <cctype>
#include <stdexcept>

namespace Qor::Test {

JanelaX esperaJanela(const std::string& titulo, int pid, std::chrono::seconds limite)
{
    JanelaX j;
    // xdotool takes a window that meets any one of the conditions unless told all.
    const std::string filtroPid = pid ? " --all --pid " + std::to_string(pid) : std::string();
    // Searched again until found: a search fails outright when a window goes while it looks
    // (a box closing as the next window opens).
    pollUntil(
        [&] {
            try {
                const std::string achada = capture("xdotool search --onlyvisible --limit 1" + filtroPid + " --name '^"
                                                   + titulo + "$' 2>/dev/null");
                j.id = achada.substr(0, achada.find('\n'));
            } catch (const std::runtime_error&) {
                j.id.clear();
            }
            return !j.id.empty();
        },
        limite);
    if (j.id.empty())
        return j;
    // The window's process id is a property its toolkit sets around the mapping.
    pollUntil([&] {
        const std::string texto = capture("xdotool getwindowpid " + j.id + " 2>/dev/null");
        if (texto.empty() || !std::isdigit(static_cast<unsigned char>(texto[0])))
            return false;
        j.pid = std::stoi(texto);
        return true;
    });
    run("xdotool windowactivate --sync " + j.id + " >/dev/null 2>&1");
    // Keys go where the X focus is, which follows the activation a moment later.
    run("xdotool windowfocus --sync " + j.id + " >/dev/null 2>&1");
    return j;
}

void teclas(const std::string& nomes, int atrasoMs)
{
    run("xdotool key --delay " + std::to_string(atrasoMs) + " " + nomes);
}

void digita(const std::string& texto, int atrasoMs)
{
    // The text goes in on standard input: what the tests type is often a secret whose absence
    // from every command line of the machine they check.
    auto xdotool = Platform::ProcessRunner::system()->startWithInput(
        "xdotool", {"type", "--delay", std::to_string(atrasoMs), "--file", "-"}, texto);
    if (!xdotool->wait(std::chrono::seconds(60))) {
        xdotool->terminate();
        throw std::runtime_error("xdotool type did not end");
    }
}

void clica(int x, int y, int vezes)
{
    run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y));
    run("xdotool click --repeat " + std::to_string(vezes) + " --delay 60 1");
}

EncerraDialogos::~EncerraDialogos()
{
    KMS::Plugin::Gui::cancelaDialogos();
}

} // namespace Qor::Test
