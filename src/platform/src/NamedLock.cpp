#include <Qor/Platform/NamedLock.h>

#include "FlockNamedLock.h"

#include <Qor/Platform/Locations.h>
#include <Qor/Platform/PlatformError.h>

#include <cctype>
#include <cerrno>
#include <mutex>

namespace Qor::Platform {

namespace {

std::mutex g_mutex;
NamedLock::Factory g_factory;

// The name becomes a file name: nothing that could leave the runtime folder or hide the file.
bool acceptableName(const std::string& name)
{
    if (name.empty() || name[0] == '.' || name.size() > 200)
        return false;
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '.' && c != '_' && c != '-')
            return false;
    return true;
}

} // namespace

NamedLock::~NamedLock() = default;

std::unique_ptr<NamedLock> NamedLock::open(const std::string& name)
{
    if (!acceptableName(name))
        throw PlatformError(EINVAL, "invalid lock name: " + name);
    Factory factory;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        factory = g_factory;
    }
    if (factory)
        return factory(name);
    return std::make_unique<FlockNamedLock>(Locations::join(Locations::runtimeDir(), name + ".lock"));
}

void NamedLock::replace(Factory factory)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_factory = std::move(factory);
}

} // namespace Qor::Platform
