#pragma once

#include <chrono>
#include <functional>

namespace Qor::Test {

// Checks a condition every few milliseconds until it holds or the limit passes (a generous
// bound for a loaded machine, not a measurement); answers whether it held.
bool pollUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(20));

} // namespace Qor::Test
