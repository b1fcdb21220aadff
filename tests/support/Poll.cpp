#include "Poll.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <sys/wait.h>

namespace Qor::Test {

struct WatchedProcess::Watch {
    int pid;
    std::function<std::string()> lastOutput;
    bool reported = false;
};

namespace {

std::mutex watchesMutex;
std::vector<std::shared_ptr<WatchedProcess::Watch>> watches;

// The state /proc tells of the process ('R' running, 'S' sleeping, 'D' in an uninterruptible
// wait, 'T' stopped, 't' held by a tracer, 'Z' ended), or 0 when it is gone.
char estadoDe(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string linha;
    if (!std::getline(stat, linha))
        return 0;
    // After the command's name, in parentheses that may hold any character.
    const auto nome = linha.rfind(')');
    return nome != std::string::npos && nome + 2 < linha.size() ? linha[nome + 2] : 0;
}

// A field of /proc/<pid>/status, the text after its name; empty when the process is gone.
std::string campoDoStatus(int pid, const std::string& nome)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string linha; std::getline(status, linha);)
        if (linha.rfind(nome + ":", 0) == 0)
            return linha.substr(nome.size() + 1);
    return {};
}

// Whether the process has a handler of its own for that signal.
bool pegaSinal(int pid, int numero)
{
    const std::string mascara = campoDoStatus(pid, "SigCgt");
    return !mascara.empty() && ((std::stoull(mascara, nullptr, 16) >> (numero - 1)) & 1U);
}

// Whether the process runs more than its first thread.
bool variasThreads(int pid)
{
    const std::string threads = campoDoStatus(pid, "Threads");
    return !threads.empty() && std::stoi(threads) > 1;
}

std::string sinal(int numero)
{
    return "signal " + std::to_string(numero) + " (" + strsignal(numero) + ")";
}

// How the process ended, or that it was stopped; nothing while it runs. A child is looked at
// without being reaped (its owner waits for it and reads its status too); another process only
// shows it is gone.
std::optional<std::string> howItEnded(int pid)
{
    siginfo_t info{};
    const bool filho = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
    if (filho && info.si_pid != 0)
        return info.si_code == CLD_EXITED ? "exited with status " + std::to_string(info.si_status)
                                          : "was ended by " + sinal(info.si_status);
    // A child's first thread shows ended while the others still end: its status comes then.
    const char estado = estadoDe(pid);
    if (!filho && ((::kill(pid, 0) != 0 && errno == ESRCH) || estado == 'Z'))
        return std::string("is gone (reaped elsewhere: its status unknown here)");
    if (estado != 'T')
        return std::nullopt;
    if (!filho)
        return std::string("was stopped");
    // Likewise a child shows stopped once its first thread is, and is told stopped once all are.
    siginfo_t parada{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &parada, WSTOPPED | WNOHANG | WNOWAIT) == 0 && parada.si_pid != 0
        && parada.si_code == CLD_STOPPED)
        return "was stopped by " + sinal(parada.si_status);
    return std::nullopt;
}

// What a wait that reached its limit tells of a process it hung on.
std::string comoEsta(int pid)
{
    if (const auto fim = howItEnded(pid))
        return *fim;
    switch (estadoDe(pid)) {
    case 'R':
        return "is still running (on a processor)";
    case 'S':
        return "is still running (sleeping: waiting for something)";
    case 'D':
        return "is still running (in an uninterruptible wait)";
    case 't':
        return "is held by a tracer";
    default:
        return "is still running";
    }
}

std::string escritas(const WatchedProcess::Watch& w)
{
    const std::string output = w.lastOutput ? w.lastOutput() : std::string();
    return output.empty() ? std::string(", writing nothing") : ", writing last:\n" + output;
}

bool confere(WatchedProcess::Watch& w)
{
    const auto ended = howItEnded(w.pid);
    if (!ended)
        return true;
    {
        std::lock_guard<std::mutex> l(watchesMutex);
        if (std::exchange(w.reported, true))
            return false;
    }
    ADD_FAILURE() << "the process " << w.pid << " that the wait hangs on " << *ended << escritas(w);
    return false;
}

std::vector<std::shared_ptr<WatchedProcess::Watch>> vigiados()
{
    std::lock_guard<std::mutex> l(watchesMutex);
    return watches;
}

// A wait that reached the run's limit: what hung it, once a test.
void relataLimite()
{
    static const testing::TestInfo* relatado = nullptr;
    static bool algum = false;
    const testing::TestInfo* teste = testing::UnitTest::GetInstance()->current_test_info();
    if (std::exchange(algum, true) && relatado == teste)
        return;
    relatado = teste;
    std::string relato;
    for (const auto& w : vigiados())
        relato += "\nthe process " + std::to_string(w->pid) + " that the wait hangs on " + comoEsta(w->pid) + escritas(*w);
    ADD_FAILURE() << "a wait reached the run's limit" << (relato.empty() ? std::string("; no process watched") : relato);
}

} // namespace

WatchedProcess::WatchedProcess(int pid, std::function<std::string()> lastOutput)
    : watch_(std::make_shared<Watch>(Watch{pid, std::move(lastOutput)}))
{
    std::lock_guard<std::mutex> l(watchesMutex);
    watches.push_back(watch_);
}

WatchedProcess::~WatchedProcess()
{
    std::lock_guard<std::mutex> l(watchesMutex);
    watches.erase(std::remove(watches.begin(), watches.end(), watch_), watches.end());
}

bool WatchedProcess::runs()
{
    return confere(*watch_);
}

bool watchedProcessesRun()
{
    bool allRun = true;
    for (const auto& w : vigiados())
        allRun = confere(*w) && allRun;
    return allRun;
}

void falhaDoFilho(const std::string& fim)
{
    static const std::map<std::string, int> sinais = {
        {"KILL", SIGKILL}, {"SEGV", SIGSEGV}, {"STOP", SIGSTOP}, {"SAIDA", SIGUSR1}};
    const auto s = sinais.find(fim);
    if (s == sinais.end())
        throw std::invalid_argument("no such end of a watched process: " + fim);
    const auto todos = vigiados();
    if (todos.empty())
        return;
    const int pid = todos.back()->pid;
    const auto limite = std::chrono::steady_clock::now() + timeLeft();
    // The child program's own exit needs its handler in place: a signal come before would end
    // it by the signal instead. The program sets it before it starts any thread; a process that
    // runs threads without it (a dialog of the manager) never sets it, and ends by the signal.
    if (s->second == SIGUSR1)
        while (!pegaSinal(pid, SIGUSR1) && !variasThreads(pid) && !howItEnded(pid)
               && std::chrono::steady_clock::now() < limite)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::cerr << "fault hook: " << fim << " to the process " << pid << std::endl;
    ::kill(pid, s->second);
    // Until its end shows, so that whatever comes next meets it, however loaded the machine.
    while (!howItEnded(pid) && std::chrono::steady_clock::now() < limite)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void momentoDoFilho(const std::string& momento)
{
    struct Armada {
        std::string momento, fim;
        int vez = 0;
    };
    static const std::optional<Armada> armada = []() -> std::optional<Armada> {
        const char* texto = std::getenv("KEYHUB_TEST_FIM_DO_FILHO");
        if (!texto || !*texto)
            return std::nullopt;
        Armada a;
        std::istringstream campos(texto);
        if (!(campos >> a.momento >> a.vez >> a.fim))
            throw std::invalid_argument(std::string("KEYHUB_TEST_FIM_DO_FILHO is not \"<moment> <n> <end>\": ") + texto);
        return a;
    }();
    static std::atomic<int> vezes{0};
    if (armada && armada->momento == momento && ++vezes == armada->vez)
        falhaDoFilho(armada->fim);
}

std::chrono::milliseconds timeLeft(std::chrono::seconds margin)
{
    using namespace std::chrono;
    // Outside a test (a suite's set-up): from the program's start.
    static const auto inicioDoPrograma = system_clock::now();
    const testing::TestInfo* teste = testing::UnitTest::GetInstance()->current_test_info();
    const auto inicio = teste ? system_clock::time_point(milliseconds(teste->result()->start_timestamp()))
                              : inicioDoPrograma;
    // A shorter limit where the environment sets one: a test of the harness runs a test of its
    // own to that limit.
    static const seconds limite = [] {
        const char* texto = std::getenv("KEYHUB_TEST_LIMIT_SECONDS");
        const long pedido = texto ? std::atol(texto) : 0;
        return seconds(pedido > 0 ? std::min<long>(pedido, KEYHUB_TEST_LIMIT_SECONDS) : KEYHUB_TEST_LIMIT_SECONDS);
    }();
    const auto resta = duration_cast<milliseconds>(inicio + limite - margin - system_clock::now());
    return std::max(resta, milliseconds(0));
}

bool pollUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (auto pause = std::chrono::milliseconds(1);;
         pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
        if (condition())
            return true;
        if (!watchedProcessesRun())
            return false;
        if (std::chrono::steady_clock::now() >= end) {
            if (timeLeft() == std::chrono::milliseconds(0))
                relataLimite();
            return false;
        }
        std::this_thread::sleep_for(pause);
    }
}

} // namespace Qor::Test
