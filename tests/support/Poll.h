#pragma once

#include <chrono>
#include <functional>

namespace Qor::Test {

// What is left, less the margin, of the limit the run gives the test that runs now (the one
// CTest gives each test): the bound of a wait for something that must come, however starved the
// machine. A wait that reaches it fails the test with its own message; the margin leaves the
// watchdog room to save what hung.
std::chrono::milliseconds timeLeft(std::chrono::seconds margin = std::chrono::seconds(60));

// Checks a condition every few milliseconds until it holds or the limit passes; answers whether
// it held. A fixed limit only where the condition may rightly never hold.
bool pollUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = timeLeft());

} // namespace Qor::Test
