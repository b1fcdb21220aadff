#pragma once

#include <Qor/Platform/PlatformError.h>

#include <functional>

namespace Qor::Test {

// The code of the PlatformError the action throws; 0 when it throws none.
inline int platformErrorCode(const std::function<void()>& action)
{
    try {
        action();
    } catch (const Qor::Platform::PlatformError& e) {
        return e.code();
    }
    return 0;
}

} // namespace Qor::Test
