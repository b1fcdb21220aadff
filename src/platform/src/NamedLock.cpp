/*
 * Opens named locks, either the built-in ones on a path in the runtime folder or whatever a
 * replaceable factory returns. Both open functions go through openAs, which checks the name before
 * it looks for a factory.
 */
#include <Qor/Platform/NamedLock.h>

#include "FlockNamedLock.h"
#include "ProcessNamedLock.h"
#include "SessionNames.h"

#include <Qor/Platform/Locations.h>
#include <Qor/Platform/PlatformError.h>

#include <cctype>
#include <cerrno>
#include <mutex>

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
    // Copied so that the factory runs without g_mutex held; one that itself opens a lock would
    // otherwise deadlock.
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

std::unique_ptr<NamedLock> NamedLock::open(const std::string& name)
{
    return openAs<FlockNamedLock>(name);
}

std::unique_ptr<NamedLock> NamedLock::openForProcess(const std::string& name)
{
    return openAs<ProcessNamedLock>(name);
}

// An empty factory brings the built-in locks back; locks already open stay as they are.
void NamedLock::replace(Factory factory)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_factory = std::move(factory);
}

} // namespace Qor::Platform
