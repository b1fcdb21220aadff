/*
 * Swaps the process-wide runner for one that wraps the processes started with "/gui" as first
 * argument, and keeps one watch per process id in state shared by the runner, the wrappers and the
 * test's object. A watch begins when a wrapper is built or when espera finds the window of an
 * unwatched process. It goes when the bridge ends the process, when the test calls responde, or
 * when the test's object is destroyed. Call espera or esperaEscolha before responde, which acts on
 * the process found last.
 */
#include "DialogosDaPonte.h"

#include "ForwardingRunner.h"

#include <Qor/Platform/Interruption.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace Qor::Test {

namespace {

// Where the bridge logs each dialog process that failed ("Erro processando GUI: ...").
const char* const kLogDaPonte = "Qor::KMS::Plugin::Gui::obterValorGuiViaProcesso";

// Only lines that begin with the text count; one that quotes it further on is left out. Several
// failures come back together, one to a line.
std::string falhaNoLog(LogCapture& log)
{
    std::string texto;
    for (const std::string& linha : log.lines())
        if (linha.rfind("Erro processando GUI", 0) == 0)
            texto += linha + "\n";
    return texto;
}

} // namespace

// The watches, shared with the runner and with the processes it started, which the bridge may
// hold after the test let go of them.
struct DialogosDaPonte::Vigias {
    // Handed to each watch when it is made, so the constructor sets it before it installs the
    // runner.
    std::function<std::string()> relato;
    std::mutex mutex;
    bool ativas = true;
    std::map<int, std::unique_ptr<WatchedProcess>> porProcesso;

    void vigia(int pid)
    {
        std::lock_guard<std::mutex> l(mutex);
        // After encerra no watch is added, even by a runner or wrapper that outlives the test's
        // object. A process already watched keeps its first watch, since both the wrapper and
        // espera may report the same one.
        if (ativas && !porProcesso.count(pid))
            porProcesso.emplace(pid, std::make_unique<WatchedProcess>(pid, relato));
    }
    // Moves the watch out to the caller, so that it is destroyed after the mutex is released. Null
    // when the process has none.
    std::unique_ptr<WatchedProcess> solta(int pid)
    {
        std::lock_guard<std::mutex> l(mutex);
        const auto w = porProcesso.find(pid);
        if (w == porProcesso.end())
            return nullptr;
        auto vigia = std::move(w->second);
        porProcesso.erase(w);
        return vigia;
    }
    void encerra()
    {
        // Declared before the lock and so destroyed after it: the watches' destructors run with
        // the mutex free.
        std::map<int, std::unique_ptr<WatchedProcess>> todas;
        std::lock_guard<std::mutex> l(mutex);
        ativas = false;
        todas.swap(porProcesso);
    }
};

namespace {

// A dialog process as the bridge holds it. The bridge ending it (terminate, or letting go of it
// while it runs) is on purpose: its watch goes first. One that ended by itself stays watched, so
// that the test's next look finds the end.
class DialogoVigiado : public Platform::RunningProcess {
public:
    DialogoVigiado(std::unique_ptr<Platform::RunningProcess> real, std::shared_ptr<DialogosDaPonte::Vigias> vigias)
        : real_(std::move(real)), vigias_(std::move(vigias))
    {
        vigias_->vigia(real_->pid());
    }
    ~DialogoVigiado() override
    {
        if (!real_->finished())
            vigias_->solta(real_->pid());
    }

    int pid() const override { return real_->pid(); }
    bool wait(std::optional<std::chrono::milliseconds> limit) override { return real_->wait(limit); }
    bool waitInterruptible(std::optional<std::chrono::milliseconds> limit,
                           const Platform::Interruption& interruption) override
    {
        return real_->waitInterruptible(limit, interruption);
    }
    void terminate() override
    {
        vigias_->solta(real_->pid());
        real_->terminate();
    }
    bool finished() const override { return real_->finished(); }
    int exitCode() const override { return real_->exitCode(); }
    const std::string& output() const override { return real_->output(); }
    void limitOutput(std::size_t bytes) override { real_->limitOutput(bytes); }
    bool outputExceeded() const override { return real_->outputExceeded(); }

private:
    std::unique_ptr<Platform::RunningProcess> real_;
    std::shared_ptr<DialogosDaPonte::Vigias> vigias_;
};

class RunnerDaPonte : public ForwardingRunner {
public:
    explicit RunnerDaPonte(std::shared_ptr<DialogosDaPonte::Vigias> vigias) : vigias_(std::move(vigias)) {}

    std::unique_ptr<Platform::RunningProcess> start(const std::string& program,
                                                    const std::vector<std::string>& arguments) override
    {
        return vigiado(ForwardingRunner::start(program, arguments), arguments);
    }
    std::unique_ptr<Platform::RunningProcess> startWithInput(const std::string& program,
                                                             const std::vector<std::string>& arguments,
                                                             const std::string& input) override
    {
        return vigiado(ForwardingRunner::startWithInput(program, arguments, input), arguments);
    }

private:
    std::unique_ptr<Platform::RunningProcess> vigiado(std::unique_ptr<Platform::RunningProcess> p,
                                                      const std::vector<std::string>& arguments)
    {
        // Other programs go back to the caller unwrapped and are never watched here.
        if (arguments.empty() || arguments.front() != "/gui")
            return p;
        // Building the wrapper starts the watch, so the dialog is already watched while
        // momentoDoFilho runs.
        auto vigiado = std::make_unique<DialogoVigiado>(std::move(p), vigias_);
        momentoDoFilho("dialogo");
        return vigiado;
    }

    std::shared_ptr<DialogosDaPonte::Vigias> vigias_;
};

} // namespace

DialogosDaPonte::DialogosDaPonte() : log_(new LogCapture(kLogDaPonte)), vigias_(std::make_shared<Vigias>())
{
    // The lambda holds its own reference to the log, because a watch may call it after the test's
    // object is gone.
    vigias_->relato = [log = log_]() mutable {
        // A process gone may have been reaped by the bridge first, which logs what it read
        // of its end a moment later.
        const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::string texto;
        while ((texto = falhaNoLog(*log)).empty() && std::chrono::steady_clock::now() < limite)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return texto;
    };
    auto runner = std::make_shared<RunnerDaPonte>(vigias_);
    // The runner that was in place, kept for the destructor to put back.
    anterior_ = runner->real;
    Platform::ProcessRunner::replace(runner);
}

DialogosDaPonte::~DialogosDaPonte()
{
    // The old runner returns first, so that new processes are not wrapped; then the watches end;
    // the log is detached last, since a watch may read it until then.
    Platform::ProcessRunner::replace(anterior_);
    vigias_->encerra();
    log_->detach();
}

JanelaX DialogosDaPonte::espera(const std::string& titulo)
{
    const JanelaX janela = esperaJanela(titulo);
    // Stored even when it is 0, so that responde after a failed wait does not act on an earlier
    // dialog.
    respondida_ = janela.pid;
    if (janela.pid != 0)
        vigias_->vigia(janela.pid);
    return janela;
}

JanelaX DialogosDaPonte::esperaEscolha(const std::string& titulo, const std::vector<std::string>& botoes,
                                       std::vector<AtspiNode>& nos)
{
    const JanelaX janela = espera(titulo);
    nos.clear();
    if (janela.id.empty())
        return janela;
    // Nothing read: the process's watch or the run's limit told why.
    nos = AtspiReader::readWindow(janela.pid, titulo);
    if (nos.empty())
        return {};
    // All the missing buttons are gathered first, so that one failure names them together.
    std::string faltam;
    for (const std::string& botao : botoes)
        if (!AtspiReader::find(nos, "push button", botao))
            faltam += " \"" + botao + "\"";
    if (faltam.empty())
        return janela;
    std::string mostra;
    for (const AtspiNode& no : nos)
        if (!no.name.empty() || !no.text.empty())
            mostra += "\n  " + no.role + ": " + (no.name.empty() ? no.text : no.name);
    ADD_FAILURE() << "the window \"" << titulo << "\" found is no choice: no button" << faltam << "; it shows:" << mostra;
    return {};
}

bool DialogosDaPonte::responde()
{
    // The exchange forgets the process, so a second call without a new espera does not look at it
    // again. Without a watch, as when the bridge has already ended the dialog, the answer is true.
    const auto vigia = vigias_->solta(std::exchange(respondida_, 0));
    return !vigia || vigia->runs();
}

std::string DialogosDaPonte::falha()
{
    return falhaNoLog(*log_);
}

} // namespace Qor::Test
