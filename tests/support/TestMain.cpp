#include "TestEnvironment.h"

#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/Platform/ForkHandlers.h>

#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

namespace {

// GoogleTest reports each test of a suite whose set-up failed as skipped, and CTest takes a
// skipped test's text for a skip whatever the exit code: such a test fails here instead, so that
// a fixture that could not start (a service that did not come up) is never counted as a skip.
class SuiteSetUpFailures : public testing::EmptyTestEventListener {
public:
    void OnTestStart(const testing::TestInfo&) override
    {
        const testing::TestSuite* suite = testing::UnitTest::GetInstance()->current_test_suite();
        if (suite && suite->ad_hoc_test_result().Failed())
            ADD_FAILURE() << "the test suite's set-up failed (see above)";
    }
};

// Each test starts as a process whose module was never finalised would: an earlier test's
// C_Finalize closed the way to dialogs until a C_Initialize that a test of keyhub never calls.
class DialogosAbertos : public testing::EmptyTestEventListener {
public:
    void OnTestStart(const testing::TestInfo&) override { Qor::KMS::Plugin::Gui::reabreDialogos(); }
};

// A thread that opened a section or made a static while it held a lock a fork's prepare takes:
// the fork it would have met hangs the host. The process ends at the breach, on whatever thread.
void guardaViolada()
{
    static const char texto[] = "a section opened while a lock that a fork's prepare takes was held\n";
    (void)!::write(2, texto, sizeof texto - 1);
    std::abort();
}

} // namespace

int main(int argc, char** argv)
{
    // Before anything else reads the environment: every test process gets its own machine.
    Qor::Test::TestEnvironment environment;
    Qor::Platform::ForkHandlers::onGuardBreach(&guardaViolada);
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new SuiteSetUpFailures);
    testing::UnitTest::GetInstance()->listeners().Append(new DialogosAbertos);
    return RUN_ALL_TESTS();
}
