#include <Qor/Platform/CertificateContext.h>
#include <Qor/Platform/Clock.h>
#include <Qor/Platform/DataProtection.h>
#include <Qor/Platform/ForkHandlers.h>
#include <Qor/Platform/SystemInfo.h>
#include <Qor/Platform/Threads.h>
#include <Qor/Platform/UrlOpener.h>
#include <Qor/KMS/Conf/SessaoDaThread.h>
#include <Qor/KMS/Plugin/Gui.h>

#include <ChildProcess.h>
#include <Poll.h>
#include <TestPki.h>
#include <TestStore.h>
#include <ThrowingRunner.h>

#include <Poco/Logger.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// This program's handle, which ends its registrations when it is unloaded.
extern "C" void* __dso_handle;

namespace {

std::atomic<bool> g_forkComecou{false};

// Registered after the platform's own handlers, so it runs before them in the parent.
void marcaForkComecou()
{
    g_forkComecou = true;
}

} // namespace

// A thread inside SQLite when another forks: the fork waits for the library's process-wide
// locks, so the child, which has only the forking thread, runs statements of its own.
TEST(ForkHandlersTest, AChildForkedWhileAnotherThreadHoldsSqlitesLocksRunsAStatement)
{
    Qor::Platform::ForkHandlers::add(&marcaForkComecou, nullptr, nullptr);
    for (const int trava : {SQLITE_MUTEX_STATIC_MEM, SQLITE_MUTEX_STATIC_LRU, SQLITE_MUTEX_STATIC_VFS1,
                            SQLITE_MUTEX_STATIC_MAIN, SQLITE_MUTEX_STATIC_PRNG}) {
        SCOPED_TRACE(trava);
        g_forkComecou = false;
        std::atomic<bool> tomada{false};
        std::thread dona([&] {
            sqlite3_mutex* m = sqlite3_mutex_alloc(trava);
            sqlite3_mutex_enter(m);
            tomada = true;
            while (!g_forkComecou)
                std::this_thread::yield();
            // Held a while into the fork: without a handler the child would be made meanwhile.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            sqlite3_mutex_leave(m);
        });
        while (!tomada)
            std::this_thread::yield();
        const pid_t filho = fork();
        if (filho == 0) {
            // A child that blocks ends by this alarm, never by the test's own limit.
            alarm(30);
            sqlite3* db = nullptr;
            const bool ok = sqlite3_open(":memory:", &db) == SQLITE_OK &&
                            sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (randomblob(64));", nullptr,
                                         nullptr, nullptr) == SQLITE_OK;
            sqlite3_close(db);
            _exit(ok ? 0 : 1);
        }
        dona.join();
        ASSERT_GT(filho, 0);
        int estado = 0;
        ASSERT_EQ(filho, waitpid(filho, &estado, 0));
        EXPECT_TRUE(WIFEXITED(estado) && WEXITSTATUS(estado) == 0) << estado;
    }
}

namespace {

std::atomic<bool> g_forkDaSecaoComecou{false};

// Registered on its own, so that it runs before the wait for the sections.
void marcaForkDaSecaoComecou()
{
    g_forkDaSecaoComecou = true;
}

} // namespace

// A thread inside a section when another forks: the fork waits until it left, so the child sees
// what the section did; a thread that stepped out of its section to wait on the network is not
// waited for, and the fork is made while it still waits.
TEST(ForkHandlersTest, AForkWaitsForTheSectionsButNotForTheirWaitsOutside)
{
    Qor::Platform::ForkHandlers::add(&marcaForkDaSecaoComecou, nullptr, nullptr, &__dso_handle);
    for (const bool fora : {false, true}) {
        SCOPED_TRACE(fora ? "stepped outside" : "inside");
        g_forkDaSecaoComecou = false;
        std::atomic<bool> dentro{false}, terminou{false}, bifurcou{false};
        std::thread secao([&] {
            Qor::Platform::ForkHandlers::Section s;
            std::optional<Qor::Platform::ForkHandlers::Outside> espera;
            if (fora)
                espera.emplace();
            dentro = true;
            while (!g_forkDaSecaoComecou)
                std::this_thread::yield();
            // Held a while into the fork: a fork that does not wait is made meanwhile. Outside,
            // the section waits for the fork's end (bounded, should the fork wait for it).
            const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            if (fora)
                while (!bifurcou && std::chrono::steady_clock::now() < limite)
                    std::this_thread::yield();
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            terminou = true;
        });
        while (!dentro)
            std::this_thread::yield();
        const pid_t filho = fork();
        if (filho == 0)
            _exit(terminou ? 1 : 0);
        bifurcou = true;
        secao.join();
        ASSERT_GT(filho, 0);
        int estado = 0;
        ASSERT_EQ(filho, waitpid(filho, &estado, 0));
        ASSERT_TRUE(WIFEXITED(estado));
        EXPECT_EQ(WEXITSTATUS(estado), fora ? 0 : 1);
    }
}

namespace {

std::atomic<bool> g_fazendoOEstatico{false};

// A function's static object that takes a while to make: it is made once the fork began, and
// held a while into it.
int estaticoDemorado()
{
    static const int feito = [] {
        g_fazendoOEstatico = true;
        while (!g_forkDaSecaoComecou)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return 42;
    }();
    return feito;
}

} // namespace

// A thread making a function's static object when another forks: the C++ library marks the
// object as being made, and a child that found that mark would take its own first use for a
// recursive making (or, with threads of its own, wait for ever). The fork waits until the
// object is made, and the child uses it.
TEST(ForkHandlersTest, AChildForkedWhileAnotherThreadMakesAStaticObjectFindsItMade)
{
    Qor::Platform::ForkHandlers::add(&marcaForkDaSecaoComecou, nullptr, nullptr, &__dso_handle);
    g_forkDaSecaoComecou = false;
    std::thread fazendo([] { estaticoDemorado(); });
    while (!g_fazendoOEstatico)
        std::this_thread::yield();
    const pid_t filho = fork();
    if (filho == 0)
        _exit(estaticoDemorado() == 42 ? 0 : 1);
    fazendo.join();
    ASSERT_GT(filho, 0);
    const std::optional<int> codigo = Qor::Test::waitForChildProcess(filho, Qor::Test::timeLeft());
    ASSERT_TRUE(codigo.has_value()) << "the child waited for the object's making";
    EXPECT_EQ(0, *codigo) << "the child found the object half made";
}

namespace {

// Children forked again and again while eight threads do the work and two more start threads
// that do it once and end, each child doing it too: how many children waited for ever (for a
// lock held at the fork), and how many rounds of the work failed.
struct Desfecho {
    int presos = 0;
    int falhas = 0;
};

Desfecho filhosDuranteOTrabalho(const std::function<bool()>& trabalha)
{
    std::atomic<bool> parar{false};
    std::atomic<int> falhas{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            while (!parar)
                if (!trabalha())
                    ++falhas;
        });
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&] {
            while (!parar)
                Qor::Platform::startThread([&] {
                    if (!trabalha())
                        ++falhas;
                }).join();
        });
    Desfecho desfecho;
    for (int i = 0; i < 100 && desfecho.presos == 0; ++i) {
        const int filho = Qor::Test::startChildProcess([&] {
            for (int k = 0; k < 5; ++k)
                if (!trabalha())
                    return 1;
            return 0;
        });
        // Bounded by the run's limit only, so that a child that waits for ever fails the test
        // instead of hanging it.
        const std::optional<int> codigo = Qor::Test::waitForChildProcess(filho, Qor::Test::timeLeft());
        if (!codigo)
            ++desfecho.presos;
        else
            EXPECT_EQ(0, *codigo) << "child " << i;
    }
    parar = true;
    for (auto& t : threads)
        t.join();
    desfecho.falhas = falhas;
    return desfecho;
}

} // namespace

// OpenSSL holds locks of its own for moments (its tables of algorithms, its random source, its
// records of threads and of objects' extra data): a child forked while a thread of ours was
// inside such a call, or was ending, finds none of them held. The work: reading certificates
// and protecting data (random bytes, AES-GCM, digests).
TEST(ForkHandlersTest, ChildrenForkedWhileThreadsWorkInOpenSslFindNoneOfItsLocksHeld)
{
    using Qor::Platform::CertificateContext;
    using Qor::Platform::DataProtection;
    using Qor::Platform::ProtectionScope;
    const std::vector<unsigned char> der =
        Qor::Test::TestPki::selfSigned(Qor::Test::CertSpec{}, Qor::Test::TestKey::cached()).der();
    const auto trabalha = [&der] {
        const auto certificado = CertificateContext::fromDer(der);
        const std::vector<unsigned char> dados(64, 7);
        const auto protegido = DataProtection::system()->protect(dados, std::nullopt, ProtectionScope::CurrentUser);
        return certificado && DataProtection::system()->unprotect(protegido, std::nullopt,
                                                                  ProtectionScope::CurrentUser) == dados;
    };
    ASSERT_TRUE(trabalha());
    const Desfecho desfecho = filhosDuranteOTrabalho(trabalha);
    EXPECT_EQ(0, desfecho.presos) << "a child waited for a lock of OpenSSL's";
    EXPECT_EQ(0, desfecho.falhas);
}

// The C library converts times under a lock of its time zone (to UTC as well) and writes the
// environment under one of its own, and Poco finds loggers by name under the lock of its
// registry; the C library's fork leaves each as it finds it. A child forked while a thread of
// ours converted a time, set or took a variable or looked a logger up finds none of them held.
TEST(ForkHandlersTest, ChildrenForkedWhileThreadsConvertTimesSetTheEnvironmentAndFindLoggersFindNoneOfTheirLocksHeld)
{
    using Qor::Platform::Clock;
    using Qor::Platform::SystemInfo;
    // The environment is read without a lock (getenv), so one thread of the parent writes it,
    // and each child on its one thread.
    const pid_t pai = getpid();
    std::atomic<bool> escritorTomado{false};
    std::atomic<unsigned> vez{0};
    const auto trabalha = [&] {
        thread_local const bool escritor = !escritorTomado.exchange(true);
        const unsigned n = vez++;
        // A new logger now and then: a look-up that adds to the registry.
        const std::string nomeDoLogger = "Qor.Teste.Fork." + std::to_string(n % 4096);
        bool certo = Poco::Logger::get(nomeDoLogger).name() == nomeDoLogger &&
                     Clock::localFields(Clock::now() + n).has_value() && Clock::utcFields(Clock::now() - n).has_value();
        if (escritor || getpid() != pai) {
            const std::string nome = "KEYHUB_TESTE_FORK_" + std::to_string(n % 16);
            certo = certo && SystemInfo::setEnvironment(nome, std::to_string(n)) == 0 &&
                    SystemInfo::takeEnvironment(nome) == std::to_string(n);
        }
        return certo;
    };
    ASSERT_TRUE(trabalha());
    const Desfecho desfecho = filhosDuranteOTrabalho(trabalha);
    EXPECT_EQ(0, desfecho.presos) << "a child waited for a lock held at the fork";
    EXPECT_EQ(0, desfecho.falhas);
}

namespace {

// A fork that waits for a section while another thread, once the fork's gate is shut, comes to
// make one of our statics where a thread of the library may hold a lock the fork's prepare takes.
// `usa` calls `fechado` right before the static's making and makes it then; the main thread forks
// once the user is ready. Ends with 0 once the fork and the use both ended.
std::atomic<bool> g_forkDaGuardaComecou{false};
void marcaForkDaGuardaComecou()
{
    g_forkDaGuardaComecou = true;
}

int forkEnquantoUsa(void (*usa)(const std::function<void()>& fechado))
{
    Qor::Platform::ForkHandlers::add(&marcaForkDaGuardaComecou, nullptr, nullptr, &__dso_handle);
    const pid_t eu = getpid();
    const pid_t bifurcador = static_cast<pid_t>(::gettid());
    std::atomic<pid_t> usuario{0};
    std::atomic<bool> dentro{false}, pronto{false}, usou{false};
    // Shut: the fork's own prepare ran and the forking thread sleeps (in the wait for the section).
    const auto fechado = [&] {
        usuario = static_cast<pid_t>(::gettid());
        pronto = true;
        Qor::Test::pollUntil([&] { return g_forkDaGuardaComecou && Qor::Test::sleepsInFutex(eu, bifurcador); });
    };
    std::thread secao([&] {
        const Qor::Platform::ForkHandlers::Section s;
        dentro = true;
        // Held until the user waits too (at the gate, or for the lock), or passed.
        Qor::Test::pollUntil([&] {
            return g_forkDaGuardaComecou && usuario != 0 && (usou || Qor::Test::sleepsInFutex(eu, usuario));
        });
    });
    std::thread usando([&] {
        usa(fechado);
        usou = true;
    });
    Qor::Test::pollUntil([&] { return dentro && pronto; });
    const pid_t neto = fork();
    if (neto == 0)
        _exit(0);
    secao.join();
    usando.join();
    int estado = 0;
    return neto > 0 && waitpid(neto, &estado, 0) == neto && WIFEXITED(estado) ? 0 : 1;
}

int g_estatico = 0;
int estaticoNovo()
{
    static const int feito = ++g_estatico;
    return feito;
}

struct UsoSobGuarda {
    const char* nome;
    void (*usa)(const std::function<void()>& fechado);
};

// The locks our prepares take, each where the library takes it around the making of a static:
// a service's first use (the seams' guard), a dialog's start (the dialogs' list) and a thread's
// first use of the store (the store's list of sessions).
const UsoSobGuarda kUsosSobGuarda[] = {
    {"seam",
     [](const std::function<void()>& fechado) {
         // Another service first: the seams' guard and its prepare are made with the first.
         Qor::Platform::ProcessRunner::system();
         fechado();
         Qor::Platform::UrlOpener::system();
     }},
    {"dialogo",
     [](const std::function<void()>& fechado) {
         Qor::KMS::Plugin::setGuiAppPath("/bin/true");
         Qor::Platform::ProcessRunner::replace(std::make_shared<Qor::Test::ThrowingRunner>([&fechado] {
             fechado();
             estaticoNovo();
             throw std::runtime_error("no dialog here");
         }));
         try {
             Qor::KMS::Plugin::Gui::alertar("mensagem", "título");
         } catch (...) {
             // The dialog's failure, whichever way the bridge reports it.
         }
     }},
    {"sessoes",
     [](const std::function<void()>& fechado) {
         fechado();
         Qor::KMS::Conf::liberaSessaoDaThread();
     }},
};

} // namespace

// A thread that makes a static for the first time waits at a fork's shut gate; had it taken a lock
// the fork's prepare takes, the two would wait for each other for ever. Each use runs in a fresh
// process of this test (no static of the library made yet), bounded.
TEST(ForkHandlersTest, AForkAndAThreadMakingAStaticWhereTheLibraryHoldsAPrepareLockBothEnd)
{
    if (const char* uso = std::getenv("KEYHUB_TESTE_USO_SOB_GUARDA"); uso != nullptr && Qor::Test::isTestChild()) {
        for (const UsoSobGuarda& u : kUsosSobGuarda) {
            if (std::string(u.nome) == uso) {
                ASSERT_EQ(0, forkEnquantoUsa(u.usa));
            }
        }
        return;
    }
    for (const UsoSobGuarda& u : kUsosSobGuarda) {
        SCOPED_TRACE(u.nome);
        const int filho = Qor::Test::startTestInChild(
            "ForkHandlersTest.AForkAndAThreadMakingAStaticWhereTheLibraryHoldsAPrepareLockBothEnd",
            {{"KEYHUB_TESTE_USO_SOB_GUARDA", u.nome}});
        const std::optional<int> codigo =
            Qor::Test::waitForChildProcess(filho, std::min<std::chrono::milliseconds>(std::chrono::seconds(60), Qor::Test::timeLeft()));
        EXPECT_TRUE(codigo.has_value()) << "the fork and the thread waited for each other";
        EXPECT_EQ(0, codigo.value_or(0));
    }
}

namespace {

std::mutex g_guardaDoTeste;
std::atomic<int> g_violacoes{0};
std::atomic<int> g_violacoesDaSecao{-1};
void contaViolacao()
{
    ++g_violacoes;
}
void tomaGuardaDoTeste()
{
    g_guardaDoTeste.lock();
}
void soltaGuardaDoTeste()
{
    g_guardaDoTeste.unlock();
}

} // namespace

// A section opened under a lock a prepare takes is reported wherever it opens, with or without a
// fork; one that meets a fork's shut gate passes it, and the fork takes the lock after it.
TEST(ForkHandlersTest, ASectionOpenedUnderAPrepareLockIsReportedAndPassesTheShutGate)
{
    const int filho = Qor::Test::startChildProcess([] {
        Qor::Platform::ForkHandlers::onGuardBreach(&contaViolacao);
        Qor::Platform::ForkHandlers::add(&tomaGuardaDoTeste, &soltaGuardaDoTeste, &soltaGuardaDoTeste);
        Qor::Platform::ForkHandlers::addGuard(g_guardaDoTeste);
        {
            const Qor::Platform::ForkHandlers::Section fora;
            const std::lock_guard<std::mutex> guarda(g_guardaDoTeste);
            const Qor::Platform::ForkHandlers::Section dentro;
        }
        if (g_violacoes != 0)
            return 2;
        {
            const std::lock_guard<std::mutex> guarda(g_guardaDoTeste);
            const Qor::Platform::ForkHandlers::Section dentro;
        }
        if (g_violacoes != 1)
            return 3;
        return forkEnquantoUsa([](const std::function<void()>& fechado) {
            const std::lock_guard<std::mutex> guarda(g_guardaDoTeste);
            fechado();
            // The wait above may make a static of the tests' own under the lock, rightly reported
            // too: only this section's report is counted.
            const int antes = g_violacoes;
            const Qor::Platform::ForkHandlers::Section s;
            g_violacoesDaSecao = g_violacoes - antes;
        }) == 0 && g_violacoesDaSecao == 1 ? 0 : 4;
    });
    const std::optional<int> codigo = Qor::Test::waitForChildProcess(
        filho, std::min<std::chrono::milliseconds>(std::chrono::seconds(60), Qor::Test::timeLeft()));
    ASSERT_TRUE(codigo.has_value()) << "the fork waited for the lock of a thread at its shut gate";
    EXPECT_EQ(0, *codigo);
}

namespace {

// The thread whose fork pauses among its prepares (after the wait for the sections) until told.
std::atomic<pid_t> g_quemPausa{0};
std::atomic<bool> g_emPausa{false}, g_segue{false}, g_naSecao{false};

void pausaNoFork()
{
    if (static_cast<pid_t>(::gettid()) != g_quemPausa)
        return;
    g_emPausa = true;
    // Bounded: a fork that waited for ever here would hold the test's child instead of failing it.
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!g_segue && std::chrono::steady_clock::now() < limite)
        std::this_thread::yield();
}

} // namespace

// Two forks at once (the C library runs the prepares of two forks side by side): the one that
// ends first leaves the gate shut for the other, and a section opened meanwhile waits for both,
// so that neither child finds a thread inside one.
TEST(ForkHandlersTest, TwoForksAtOnceKeepTheGateShutUntilTheLastEnds)
{
    const int filho = Qor::Test::startChildProcess([] {
        const pid_t eu = getpid();
        // Whatever a fork or a poll makes once is made before the gate shuts.
        Poco::Logger::get("Fork::dois").information("antes");
        if (Qor::Test::runInChildProcess([] { return 0; }) != 0)
            return 2;
        Qor::Test::sleepsInFutex(eu, eu);
        Qor::Test::pollUntil([] { return true; });
        Qor::Platform::ForkHandlers::add(&pausaNoFork, nullptr, nullptr);

        std::atomic<int> doPrimeiro{-1};
        std::atomic<bool> fim{false};
        std::thread primeiro([&] {
            g_quemPausa = static_cast<pid_t>(::gettid());
            const pid_t neto = fork();
            if (neto == 0)
                _exit(g_naSecao ? 1 : 0);
            int estado = 0;
            doPrimeiro = neto > 0 && waitpid(neto, &estado, 0) == neto && WIFEXITED(estado) ? WEXITSTATUS(estado) : 3;
        });
        if (!Qor::Test::pollUntil([] { return g_emPausa.load(); }))
            return 4;
        // A second fork, made and ended while the first is under way.
        const pid_t segundo = fork();
        if (segundo == 0)
            _exit(0);
        int estado = 0;
        if (segundo < 0 || waitpid(segundo, &estado, 0) != segundo)
            return 5;
        std::atomic<pid_t> quemAbre{0};
        std::thread secao([&] {
            quemAbre = static_cast<pid_t>(::gettid());
            const Qor::Platform::ForkHandlers::Section s;
            g_naSecao = true;
            while (!fim)
                std::this_thread::yield();
            g_naSecao = false;
        });
        // In the section, or waiting at the gate.
        Qor::Test::pollUntil(
            [&] { return g_naSecao || (quemAbre != 0 && Qor::Test::sleepsInFutex(eu, quemAbre)); });
        g_segue = true;
        primeiro.join();
        fim = true;
        secao.join();
        return doPrimeiro == 0 ? 0 : 10 + doPrimeiro;
    });
    const std::optional<int> codigo = Qor::Test::waitForChildProcess(
        filho, std::min<std::chrono::milliseconds>(std::chrono::seconds(60), Qor::Test::timeLeft()));
    ASSERT_TRUE(codigo.has_value()) << "the forks waited for each other";
    EXPECT_EQ(0, *codigo) << "11: the first fork's child found a thread inside a section";
}
