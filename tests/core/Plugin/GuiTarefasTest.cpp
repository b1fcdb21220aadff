#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/Platform/Clock.h>

#include <GuiStandIn.h>
#include <LogCapture.h>
#include <TestStore.h>

#include <Poco/Task.h>
#include <Poco/TaskManager.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <stdlib.h>
#include <thread>

using namespace Qor::KMS::Plugin;
using Qor::KMS::Conf::VudIvaConf;
using Qor::Test::GuiStandIn;
using Qor::Test::LogCapture;
using namespace std::chrono_literals;

namespace {

std::size_t threadCount()
{
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

template <typename Condition>
bool eventually(Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A task that runs until it is cancelled.
class UntilCancelled : public Poco::Task {
public:
    UntilCancelled(std::atomic<int>& started, std::atomic<int>& cancelled)
        : Poco::Task("ate-cancelar"), started_(started), cancelled_(cancelled)
    {
    }
    void runTask() override
    {
        ++started_;
        while (!sleep(10)) {
        }
        ++cancelled_;
    }

private:
    std::atomic<int>& started_;
    std::atomic<int>& cancelled_;
};

} // namespace

TEST(GuiTaskManager, StopsAndJoinsEveryThreadAndCanBeUsedAgain)
{
    const std::size_t before = threadCount();
    Poco::TaskManager& manager = Gui::getTaskManager();
    EXPECT_EQ(&manager, &Gui::getTaskManager());

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::atomic<int> started{0}, cancelled{0};
        // More tasks than the pool's two threads it keeps: it grows.
        for (int i = 0; i < 5; ++i)
            manager.start(new UntilCancelled(started, cancelled));
        ASSERT_TRUE(eventually([&] { return started == 5; }));
        EXPECT_GE(threadCount(), before + 5);

        Gui::encerraTaskManager();
        EXPECT_EQ(5, cancelled.load());
        EXPECT_EQ(0, manager.count());
        // No thread of the pool is left for an unloaded module.
        EXPECT_TRUE(eventually([&] { return threadCount() <= before; })) << threadCount() << " > " << before;
    }
}

TEST(GuiTaskManager, PoolHoldsAtMostSixteenThreads)
{
    std::atomic<int> started{0}, cancelled{0};
    for (int i = 0; i < 20; ++i) {
        try {
            Gui::getTaskManager().start(new UntilCancelled(started, cancelled));
        } catch (const Poco::NoThreadAvailableException&) {
            EXPECT_GE(i, 16);
        }
    }
    EXPECT_TRUE(eventually([&] { return started == 16; }));
    EXPECT_EQ(16, Gui::getTaskManager().count());
    Gui::encerraTaskManager();
    EXPECT_EQ(16, cancelled.load());
}

// The automatic check in a separate manager process: due or not, as the settings say.
class GuiVersionCheck : public testing::Test {
protected:
    static void SetUpTestSuite() { Qor::Test::TestStore::install(); }
    void SetUp() override
    {
        Qor::Test::TestStore::setHome(Qor::Test::TestStore::installFolder());
        conf().atualizacao_verificar(true);
        conf().atualizacao_intervalo(7);
        conf().atualizacao_ultima(Poco::Timestamp());
    }
    void TearDown() override { unsetenv("KEYHUB_VIRTUALISED"); }
    static VudIvaConf& conf() { return VudIvaConf::getInstance(false); }
};

TEST_F(GuiVersionCheck, DueCheckStartsTheManagerDetached)
{
    GuiStandIn gui;
    struct Case {
        const char* name;
        bool forced;
        unsigned int intervalDays;
        Poco::Timestamp::TimeDiff lastCheckAgo; // microseconds
        bool verify;
        std::string logged;
        std::string flag; // "" when nothing is started
    };
    const Poco::Timestamp::TimeDiff day = 86400000000LL;
    const Case cases[] = {
        {"within the interval", false, 7, 6 * day, true, "VerificaAtualizacao: dentro do intervalo, sem consulta (ultima: ", ""},
        {"interval passed", false, 7, 7 * day, true, "VerificaAtualizacao: disparada em processo separado (forcada: nao)", "F"},
        {"interval 0", false, 0, 0, true, "VerificaAtualizacao: disparada em processo separado (forcada: nao)", "F"},
        // A clock set back: the last check lies ahead, so nothing is due.
        {"last check ahead", false, 0, -day, true, "VerificaAtualizacao: dentro do intervalo, sem consulta (ultima: ", ""},
        {"checks off", false, 0, 30 * day, false, "VerificaAtualizacao: desabilitada (atualizacao_verificar = false)", ""},
        {"forced", true, 7, 0, false, "VerificaAtualizacao: disparada em processo separado (forcada: sim)", "T"},
    };
    std::size_t started = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        conf().atualizacao_verificar(c.verify);
        conf().atualizacao_intervalo(c.intervalDays);
        const Poco::Timestamp now = Poco::Timestamp::fromEpochTime(static_cast<std::time_t>(Qor::Platform::Clock::now()));
        conf().atualizacao_ultima(now - c.lastCheckAgo);

        Poco::AutoPtr<LogCapture> due(new LogCapture("verificacaoAutomaticaVencida"));
        Poco::AutoPtr<LogCapture> check(new LogCapture("Qor::KMS::Plugin::Gui::verificaNovaVersaoGerenciador"));
        Gui::verificaNovaVersaoGerenciador(c.forced, false);
        due->detach();
        check->detach();
        std::vector<std::string> lines = due->lines();
        for (const std::string& l : check->lines())
            lines.push_back(l);
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(0u, lines[0].find(c.logged)) << lines[0];

        if (!c.flag.empty()) {
            const auto requests = gui.waitForRequests(++started);
            EXPECT_EQ("atualizacao " + c.flag, requests.back().line);
            EXPECT_EQ(std::vector<std::string>{c.flag}, requests.back().parameters);
        }
    }
    EXPECT_EQ(started, gui.requests().size());
}

TEST_F(GuiVersionCheck, VirtualisedInstallationStartsNothing)
{
    GuiStandIn gui;
    setenv("KEYHUB_VIRTUALISED", "1", 1);
    Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::Plugin::Gui::verificaNovaVersaoGerenciador"));
    Gui::verificaNovaVersaoGerenciador(true, false);
    log->detach();
    EXPECT_EQ(std::vector<std::string>{"Virtualizado, não deve chamar outro processo."}, log->lines());
    EXPECT_EQ(std::vector<Poco::Message::Priority>{Poco::Message::PRIO_WARNING}, log->priorities());
}

TEST_F(GuiVersionCheck, FailureToStartIsOnlyLogged)
{
    setGuiAppPath(Qor::Test::TestStore::installFolder() + "/sem-gerenciador");
    Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::Plugin::Gui::verificaNovaVersaoGerenciador"));
    EXPECT_NO_THROW(Gui::verificaNovaVersaoGerenciador(true, false));
    log->detach();
    setGuiAppPath("");
    ASSERT_EQ(1u, log->lines().size());
    EXPECT_EQ(Poco::Message::PRIO_ERROR, log->priorities().at(0));
}
