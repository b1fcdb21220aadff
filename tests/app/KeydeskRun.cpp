#include "KeydeskRun.h"

#include "JanelaX.h"
#include "TestEnvironment.h"
#include "TestStore.h"

#include <Qor/Platform/FileOperations.h>
#include <Qor/Platform/ProcessRunner.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

namespace Qor::Test {

std::string keydeskBinary()
{
    return KEYDESK_BIN;
}

std::string keydeskLog(int pid)
{
    const std::string pasta = TestStore::userFolder() + "log";
    const auto files = Platform::FileOperations::system();
    if (!files->exists(pasta))
        return std::string();
    const std::string prefixo = "vudiva_" + std::to_string(pid) + "_";
    std::string texto;
    for (const auto& entrada : files->list(pasta))
        if (entrada.name.compare(0, prefixo.size(), prefixo) == 0)
            texto += readFile(pasta + "/" + entrada.name);
    return texto;
}

std::string KeydeskRun::mode() const
{
    std::smatch m;
    static const std::regex modo("\\[CLI\\] modo=(\\w+)");
    return std::regex_search(log, m, modo) ? m[1].str() : std::string();
}

std::string mainWindowOf(int pid)
{
    // xdotool walks the whole window tree and dies on a window that goes while it walks (the
    // manager's start makes and drops short-lived ones): such a search is made again. "--all":
    // without it a window of any process named KeyHub (another test's) would do.
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < limite) {
        auto busca = Platform::ProcessRunner::system()->start(
            "xdotool", {"search", "--all", "--sync", "--onlyvisible", "--pid", std::to_string(pid), "--name", "^KeyHub$"});
        if (!busca->wait(std::chrono::duration_cast<std::chrono::seconds>(limite - std::chrono::steady_clock::now())
                         + std::chrono::seconds(1))) {
            busca->terminate();
            return std::string();
        }
        const std::string saida = busca->output();
        if (busca->exitCode() == 0 && !saida.empty())
            return saida.substr(0, saida.find('\n'));
    }
    return std::string();
}

bool closeWindow(const std::string& window)
{
    // The window manager's close key goes to the window with the display's focus.
    soNaTela();
    auto x = Platform::ProcessRunner::system()->start(
        "xdotool", {"windowactivate", "--sync", window, "key", "--clearmodifiers", "alt+F4"});
    return x->wait(std::chrono::seconds(10)) && x->exitCode() == 0;
}

KeydeskRun runKeydesk(const std::vector<std::string>& args, const std::optional<std::string>& input)
{
    const auto runner = Platform::ProcessRunner::system();
    auto processo = input ? runner->startWithInput(keydeskBinary(), args, *input) : runner->start(keydeskBinary(), args);
    KeydeskRun r;
    r.pid = processo->pid();
    if (!processo->wait(std::chrono::seconds(60))) {
        processo->terminate();
        ADD_FAILURE() << "keydesk did not end";
    }
    r.exitCode = processo->exitCode();
    r.output = processo->output();
    r.log = keydeskLog(r.pid);
    return r;
}

} // namespace Qor::Test
