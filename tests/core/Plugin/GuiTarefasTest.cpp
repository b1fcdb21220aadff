#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/KMS/Internacionalizacao.h>
#include <Qor/Platform/Clock.h>
#include <Qor/Platform/UrlOpener.h>

#include <ChildProcess.h>
#include <GuiStandIn.h>
#include <KmsSim.h>
#include <LogCapture.h>
#include <Poll.h>
#include <ScopedEnv.h>
#include <TestEnvironment.h>
#include <TestStore.h>
#include <ThreadCount.h>

#include <Poco/Task.h>
#include <Poco/TaskManager.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <stdlib.h>
#include <thread>

using namespace Qor::KMS::Plugin;
using Qor::KMS::Conf::VudIvaConf;
using Qor::Test::GuiStandIn;
using Qor::Test::LogCapture;

namespace {

// A task that runs until it is cancelled.
class UntilCancelled : public Poco::Task {
public:
    // Keeps references to the caller's counters, which live on the test's stack. The task manager
    // must therefore be shut down before those counters go out of scope.
    UntilCancelled(std::atomic<int>& started, std::atomic<int>& cancelled)
        : Poco::Task("ate-cancelar"), started_(started), cancelled_(cancelled)
    {
    }
    void runTask() override
    {
        ++started_;
        // Poco's Task::sleep returns false when the 10 ms pass and true as soon as the task is
        // cancelled, so the loop reacts at once without spinning.
        while (!sleep(10)) {
        }
        // Counted after the loop, so the number shows how many tasks really ran to their end, not
        // merely how many were asked to stop.
        ++cancelled_;
    }

private:
    std::atomic<int>& started_;
    std::atomic<int>& cancelled_;
};

} // namespace

TEST(GuiTaskManager, StopsAndJoinsEveryThreadAndCanBeUsedAgain)
{
    // Taken before this test starts a task, as the baseline the thread count must come back to.
    const int before = Qor::Test::threadCount();
    Poco::TaskManager& manager = Gui::getTaskManager();
    EXPECT_EQ(&manager, &Gui::getTaskManager());

    // The second round uses the reference obtained before the first shutdown, so the manager
    // object itself must survive being shut down and accept tasks again.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::atomic<int> started{0}, cancelled{0};
        // More tasks than the pool's two threads it keeps: it grows.
        for (int i = 0; i < 5; ++i)
            manager.start(new UntilCancelled(started, cancelled));
        // All five must be running before the shutdown: Poco does not call runTask on a task
        // cancelled earlier, and the cancelled count would then fall short.
        ASSERT_TRUE(Qor::Test::pollUntil([&] { return started == 5; }));
        // None of the tasks ends by itself, so each occupies a thread of its own.
        EXPECT_GE(Qor::Test::threadCount(), before + 5);

        Gui::encerraTaskManager();
        // Read without polling: the shutdown has to wait for the tasks, not only ask them to stop.
        EXPECT_EQ(5, cancelled.load());
        EXPECT_EQ(0, manager.count());
        // No thread of the pool is left for an unloaded module.
        EXPECT_TRUE(Qor::Test::pollUntil([&] { return Qor::Test::threadCount() <= before; }))
            << Qor::Test::threadCount() << " > " << before;
    }
}

TEST(GuiTaskManager, PoolHoldsAtMostSixteenThreads)
{
    std::atomic<int> started{0}, cancelled{0};
    // The running tasks free no thread, so starts 0 to 15 fill the pool and 16 to 19 are refused
    // with an exception. A refusal at a lower index fails the test.
    for (int i = 0; i < 20; ++i) {
        try {
            Gui::getTaskManager().start(new UntilCancelled(started, cancelled));
        } catch (const Poco::NoThreadAvailableException&) {
            EXPECT_GE(i, 16);
        }
    }
    EXPECT_TRUE(Qor::Test::pollUntil([&] { return started == 16; }));
    // Refused tasks must not stay listed in the manager, or the count would exceed 16.
    EXPECT_EQ(16, Gui::getTaskManager().count());
    Gui::encerraTaskManager();
    EXPECT_EQ(16, cancelled.load());
}

// A child forked while a task runs has none of the pool's threads: its tasks run on threads of
// its own, and its end waits for those only, not for the parent's task or the parent's idle
// threads.
TEST(GuiTaskManager, AChildForkedWhileATaskRunsRunsAndEndsItsOwnTasks)
{
    std::atomic<int> started{0}, cancelled{0};
    Gui::iniciaTarefa(new UntilCancelled(started, cancelled));
    // The fork must happen while the task occupies a pool thread. Otherwise the child would not
    // inherit a manager that lists a task whose thread does not exist there.
    ASSERT_TRUE(Qor::Test::pollUntil([&] { return started == 1; }));
    // The child reports through its exit code: 0 for success, 2 when its own task never started, 3
    // when that task was not ended by the shutdown.
    const int child = Qor::Test::startChildProcess([] {
        // First shutdown in the child, with only the parent's task on the books. Waiting for that
        // task would never end, as fork copies only the calling thread.
        Gui::encerraTaskManager();
        std::atomic<int> startedHere{0}, cancelledHere{0};
        Gui::iniciaTarefa(new UntilCancelled(startedHere, cancelledHere));
        if (!Qor::Test::pollUntil([&] { return startedHere == 1; }))
            return 2;
        Gui::encerraTaskManager();
        return cancelledHere == 1 ? 0 : 3;
    });
    // The wait is bounded, so a child stuck in its shutdown fails the test instead of hanging it.
    EXPECT_EQ(std::optional<int>(0), Qor::Test::waitForChildProcess(child, Qor::Test::timeLeft()));
    Gui::encerraTaskManager();
    // The parent's task still ran after the fork and ends normally, whatever the child did with
    // its copy of the manager.
    EXPECT_EQ(1, cancelled.load());
}

// The automatic check in a separate manager process: due or not, as the settings say.
class GuiVersionCheck : public testing::Test {
protected:
    static void SetUpTestSuite() { Qor::Test::TestStore::install(); }
    void SetUp() override
    {
        // Each test starts with checks on, an interval of 7 days and a last check of just now, so
        // nothing is due until a test changes that.
        Qor::Test::TestStore::setHome(Qor::Test::TestStore::installFolder());
        conf().atualizacao_verificar(true);
        conf().atualizacao_intervalo(7);
        conf().atualizacao_ultima(Poco::Timestamp());
    }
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
    // The interval is inclusive: a check 7 days ago is due with an interval of 7, one 6 days ago
    // is not. Interval 0 is due even when the last check was just now. Forcing overrides both the
    // interval and the switch that turns checks off.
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
        // Time passing between here and the check can only make the 7-day case more overdue, and
        // the 6-day case has a whole day to spare.
        const Poco::Timestamp now = Poco::Timestamp::fromEpochTime(static_cast<std::time_t>(Qor::Platform::Clock::now()));
        conf().atualizacao_ultima(now - c.lastCheckAgo);

        // The line that explains the outcome may come from the due check or from the function that
        // starts the manager. Both are captured and joined, and exactly one line may appear in
        // total.
        Poco::AutoPtr<LogCapture> due(new LogCapture("verificacaoAutomaticaVencida"));
        Poco::AutoPtr<LogCapture> check(new LogCapture("Qor::KMS::Plugin::Gui::verificaNovaVersaoGerenciador"));
        Gui::verificaNovaVersaoGerenciador(c.forced, false);
        due->detach();
        check->detach();
        std::vector<std::string> lines = due->lines();
        for (const std::string& l : check->lines())
            lines.push_back(l);
        ASSERT_EQ(1u, lines.size());
        // Compared as a prefix, because the "ultima: " lines go on with the time of the last
        // check.
        EXPECT_EQ(0u, lines[0].find(c.logged)) << lines[0];

        if (!c.flag.empty()) {
            // The manager runs detached, so its request arrives some time after the call has
            // returned.
            const auto requests = gui.waitForRequests(++started);
            EXPECT_EQ("atualizacao " + c.flag, requests.back().line);
            EXPECT_EQ(std::vector<std::string>{c.flag}, requests.back().parameters);
        }
    }
    // A start in a case that expects none would push the total above the count.
    EXPECT_EQ(started, gui.requests().size());
}

TEST_F(GuiVersionCheck, VirtualisedInstallationStartsNothing)
{
    GuiStandIn gui;
    Qor::Test::ScopedEnv virtualizado("KEYHUB_VIRTUALISED", "1");
    Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::Plugin::Gui::verificaNovaVersaoGerenciador"));
    // Forced, so neither the interval nor the settings can be the reason that nothing starts: only
    // the environment variable is left.
    Gui::verificaNovaVersaoGerenciador(true, false);
    log->detach();
    EXPECT_EQ(std::vector<std::string>{"Virtualizado, não deve chamar outro processo."}, log->lines());
    EXPECT_EQ(std::vector<Poco::Message::Priority>{Poco::Message::PRIO_WARNING}, log->priorities());
}

TEST_F(GuiVersionCheck, FailureToStartIsOnlyLogged)
{
    // Points at a program that is not there. The check is forced so that it gets as far as trying
    // to start it.
    setGuiAppPath(Qor::Test::TestStore::installFolder() + "/sem-gerenciador");
    Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::Plugin::Gui::verificaNovaVersaoGerenciador"));
    EXPECT_NO_THROW(Gui::verificaNovaVersaoGerenciador(true, false));
    log->detach();
    // Put back before the assertions: a failed ASSERT leaves the function at once, and the path
    // would stay set for later tests.
    setGuiAppPath("");
    ASSERT_EQ(1u, log->lines().size());
    EXPECT_EQ(Poco::Message::PRIO_ERROR, log->priorities().at(0));
}

namespace {

// Links opened in the browser.
class RecordingOpener : public Qor::Platform::UrlOpener {
public:
    // Reports success without opening a browser, so the caller goes on as if the page had been
    // shown.
    bool open(const std::string& url) override
    {
        opened.push_back(url);
        return true;
    }
    std::vector<std::string> opened;
};

// The published version equals the installed one, so nothing is newer until a test publishes
// another. The two links differ, which lets a test tell which platform's link was opened.
const char* const kVersionSeed = R"({"settings": {"manager": {"version": "4.10.0",
    "links": {"windows_64": "https://downloads.exemplo.test/keydesk-x64", "windows_32": "https://downloads.exemplo.test/keydesk-x86"}}}, "accounts": []})";

} // namespace

// The check itself, against the local KMS service; the installation says 4.10.0.
class GuiVersionCheckHere : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The service comes first because its CA file is then copied over the installation's
        // cacerts.pem, which has to exist as an installation folder by that time. With it the
        // client can accept the simulated service's certificate.
        sim = new Qor::Test::KmsSim(kVersionSeed);
        Qor::Test::TestStore::install();
        Qor::Test::writeFile(Qor::Test::TestStore::installFolder() + "/cacerts.pem", Qor::Test::readFile(sim->caFile()));
    }
    static void TearDownTestSuite()
    {
        delete sim;
        sim = nullptr;
    }
    void SetUp() override
    {
        Qor::Test::TestStore::setHome(Qor::Test::TestStore::installFolder());
        // The address is set before getKmsService(true) is called; the unreachable-service test
        // below uses the same pair in the same order to switch to another address.
        conf().setUrlWs(sim->url());
        conf().getKmsService(true);
        sim->clearFaults();
        Qor::Platform::UrlOpener::replace(opener);
        // With the clock fixed, the time stored by a check can be compared exactly. The last check
        // is put 30 days back against an interval of 7, so an automatic check is due.
        Qor::Platform::Clock::fix(kNow);
        conf().atualizacao_ultima(Poco::Timestamp::fromEpochTime(kNow - 86400 * 30));
        conf().atualizacao_intervalo(7);
        conf().atualizacao_verificar(true);
    }
    void TearDown() override
    {
        // Both replacements hold for the whole process; left in place, they would give later tests
        // a frozen clock and a recorder instead of the real opener.
        Qor::Platform::UrlOpener::replace(nullptr);
        Qor::Platform::Clock::fix(std::nullopt);
    }
    static VudIvaConf& conf() { return VudIvaConf::getInstance(false); }
    static void publish(const std::string& version)
    {
        // Sends the version alone. The links from the seed must stay in force, as the download
        // test expects one of them after publishing.
        sim->settings(R"({"manager": {"version": ")" + version + R"("}})");
    }
    static Poco::Timestamp lastCheck() { return conf().atualizacao_ultima(); }

    static constexpr std::time_t kNow = 1800000000;
    static inline Qor::Test::KmsSim* sim = nullptr;
    // Shared with the opener registry during a test. gtest builds a new fixture for each test, so
    // the list of links starts empty.
    std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
};

TEST_F(GuiVersionCheckHere, ComparesVersionsAndOffersTheDownload)
{
    GuiStandIn gui;
    const std::string outdated =
        "O seu KeyHub KMS está desatualizado:\nVersão atual: 4.10.0\nVersão mais recente: %s\n"
        "Recomendamos que você baixe e instale a nova versão do KeyHub KMS.\n\n"
        "Você deseja baixar a nova versão do KeyHub KMS?";
    struct Case {
        std::string published;
        // Code 1 accepts the download and 2 declines it. Cases that show a plain alert carry 0.
        int button; // the answer to the question, when one is asked
        std::string word, message, title;
        bool opened;
    };
    // Components compare as numbers from left to right: 4.9.9 is older than 4.10.0 because 9 < 10,
    // although as text it would sort later, and 3.99.99 is older because 3 < 4.
    const Case cases[] = {
        {"4.10.0", 0, "alert", "O seu KeyHub KMS já está atualizado.", "Atenção!", false},
        {"4.9.9", 0, "alert", "O seu KeyHub KMS já está atualizado.", "Atenção!", false},
        {"3.99.99", 0, "alert", "O seu KeyHub KMS já está atualizado.", "Atenção!", false},
        {"4.10.10", 1, "escolha", "4.10.10", "?", true},
        {"5.0.0", 2, "escolha", "5.0.0", "?", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.published);
        publish(c.published);
        // Moved back in each round, so the final comparison proves that this round stored its
        // time, not an earlier one.
        conf().atualizacao_ultima(Poco::Timestamp::fromEpochTime(kNow - 86400 * 30));
        opener->opened.clear();
        // The answer is registered before the check, which needs it as soon as the question
        // appears.
        gui.answer("escolha", GuiStandIn::Answer::code(c.button));
        const std::size_t before = gui.requests().size();

        // Forced, because an automatic check runs only once in a process and this loop needs five.
        realizaVerificaoVersao(true);

        const auto requests = gui.requests();
        ASSERT_EQ(before + 1, requests.size());
        const GuiStandIn::Request& r = requests.back();
        EXPECT_EQ(c.word, r.word);
        const std::string message = c.word == "escolha" ? Qor::KMS::Internacionalizacao::i18n_args(outdated.c_str(), c.message) : c.message;
        EXPECT_EQ(message, r.parameters.at(0));
        EXPECT_EQ(c.title, r.parameters.back());
        if (c.word == "escolha") {
            EXPECT_EQ((std::vector<std::string>{message, "Sim", "Não", "_", "?"}), r.parameters);
        }
        // A link may open only after the answer that accepts, and it must be the 64-bit Windows
        // one.
        EXPECT_EQ(c.opened ? std::vector<std::string>{"https://downloads.exemplo.test/keydesk-x64"} : std::vector<std::string>{},
                  opener->opened);
        // A completed comparison is remembered.
        EXPECT_EQ(Poco::Timestamp::fromEpochTime(kNow), lastCheck());
    }
}

TEST_F(GuiVersionCheckHere, FailuresAreLoggedAndNotRemembered)
{
    GuiStandIn gui;
    const Poco::Timestamp before = lastCheck();
    struct Case {
        const char* name;
        std::string fault; // for the manager-links request
        bool forced;
        std::string logged;
        std::vector<std::string> shown; // the words of the dialogs that appear
    };
    // Version 9.0.0 is newer, but its only link is for 32-bit Windows, so a forced check alerts
    // the user and an automatic one stays silent. "4.11" lacks the third component and is only
    // logged, even when forced.
    const Case cases[] = {
        {"no link for this platform", R"({"version": "9.0.0", "links": {"windows_32": "https://x"}})", true,
         "Atualização não disponível para o seu sistema operacional.", {"alert"}},
        {"no link, automatic", R"({"version": "9.0.0", "links": {"windows_32": "https://x"}})", false,
         "Atualização não disponível para o seu sistema operacional.", {}},
        {"two components", R"({"version": "4.11", "links": {"windows_64": "https://x"}})", true,
         "Formato de versão esperado: %d.%d.%d - Atual: 4.10.0 Mais nova: 4.11", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The injected body replaces the reply of the links request as a whole, so the links of
        // the seed cannot fill the gap.
        sim->injectFault(R"({"path": "/kms/rest/v1/linkGerenciador", "status": 200, "body": )" + c.fault + "}");
        const std::size_t requestsBefore = gui.requests().size();
        Poco::AutoPtr<LogCapture> log(new LogCapture("realizaVerificaoVersao"));
        if (c.forced) {
            realizaVerificaoVersao(true);
        } else {
            // An automatic check uses up the single one a process may make, so it runs in a child.
            // The child's memory is separate, so its exit code says whether the number of dialogs
            // stayed the same.
            EXPECT_EXIT({ realizaVerificaoVersao(false); std::exit(gui.requests().size() == requestsBefore ? 0 : 1); },
                        testing::ExitedWithCode(0), "");
        }
        log->detach();
        if (c.forced) {
            const auto lines = log->lines();
            EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), c.logged));
            std::vector<std::string> shown;
            const auto requests = gui.requests();
            for (std::size_t i = requestsBefore; i < requests.size(); ++i)
                shown.push_back(requests[i].word);
            EXPECT_EQ(c.shown, shown);
        }
        // A failed check must leave the stored time alone; otherwise the next automatic check
        // would be put off by a full interval.
        EXPECT_EQ(before, lastCheck());
        sim->clearFaults();
    }

    // The service cannot be reached: logged, nothing shown.
    conf().setUrlWs("https://127.0.0.1:1");
    conf().getKmsService(true);
    const std::size_t requestsBefore = gui.requests().size();
    // Even a forced check swallows the connection error and shows no dialog.
    EXPECT_NO_THROW(realizaVerificaoVersao(true));
    EXPECT_EQ(requestsBefore, gui.requests().size());
    EXPECT_EQ(before, lastCheck());
}

// Version 4.10.10 is newer, so each check that really runs asks one question. Interval 0 keeps a
// check due right after another, which leaves the once-per-process switch as the only thing that
// can silence the second call. The expected total is 1 + 0 + 1 = 2.
TEST_F(GuiVersionCheckHere, OneAutomaticCheckPerProcess)
{
    // In a child: the switch is the process's.
    EXPECT_EXIT(
        {
            GuiStandIn gui;
            publish("4.10.10");
            gui.answer("escolha", GuiStandIn::Answer::code(2));
            conf().atualizacao_intervalo(0);
            realizaVerificaoVersao(false);
            const std::size_t first = gui.requests().size();
            realizaVerificaoVersao(false);
            realizaVerificaoVersao(true); // a forced check still runs
            std::exit(first == 1 && gui.requests().size() == 2 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}
