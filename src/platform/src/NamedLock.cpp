#include <Qor/Platform/NamedLock.h>

#include "FlockNamedLock.h"
#include "ProcessNamedLock.h"
#include "SessionNames.h"

#include <Qor/Platform/Locations.h>
#include <Qor/Platform/PlatformError.h>

#include <cctype>
#include <cerrno>
#include <algorithm>
#include <mutex>
#include <thread>

namespace Qor::Platform {

namespace {

std::mutex g_mutex;
// Never destroyed: a thread may still open a lock while the process exits.
NamedLock::Factory& g_factory = *new NamedLock::Factory;

template <typename Lock>
std::unique_ptr<NamedLock> openAs(const std::string& name)
{
    if (!sessionNameOk(name))
        throw PlatformError(EINVAL, "invalid lock name: " + name);
    NamedLock::Factory factory;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        factory = g_factory;
    }
    if (factory)
        return factory(name);
    return std::make_unique<Lock>(Locations::join(Locations::runtimeDir(), name + ".lock"));
}

} // namespace

NamedLock::~NamedLock() = default;

bool NamedLock::try_lock_until(std::chrono::steady_clock::time_point deadline)
{
    // Short polls at first, for a hold about to end; then at most every 20 ms, which a waiter
    // for a signature or a renewal never notices.
    std::chrono::microseconds pause(500);
    for (;;) {
        if (try_lock())
            return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
    }
}

std::unique_ptr<NamedLock> NamedLock::open(const std::string& name)
{
    return openAs<FlockNamedLock>(name);
}

std::unique_ptr<NamedLock> NamedLock::openForProcess(const std::string& name)
{
    return openAs<ProcessNamedLock>(name);
}

void NamedLock::replace(Factory factory)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_factory = std::move(factory);
}

} // namespace Qor::Platform
