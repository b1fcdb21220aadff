#include "Poll.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace Qor::Test {

std::chrono::milliseconds timeLeft(std::chrono::seconds margin)
{
    using namespace std::chrono;
    // Outside a test (a suite's set-up): from the program's start.
    static const auto inicioDoPrograma = system_clock::now();
    const testing::TestInfo* teste = testing::UnitTest::GetInstance()->current_test_info();
    const auto inicio = teste ? system_clock::time_point(milliseconds(teste->result()->start_timestamp()))
                              : inicioDoPrograma;
    const auto resta = duration_cast<milliseconds>(inicio + seconds(KEYHUB_TEST_LIMIT_SECONDS) - margin
                                                   - system_clock::now());
    return std::max(resta, milliseconds(0));
}

bool pollUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (auto pause = std::chrono::milliseconds(1);;
         pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(pause);
    }
}

} // namespace Qor::Test
