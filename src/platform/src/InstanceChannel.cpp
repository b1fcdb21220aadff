#include <Qor/Platform/InstanceChannel.h>

#include "Seam.h"

#include "SessionNames.h"
#include "UnixSocketInstanceChannel.h"

#include <Qor/Platform/Locations.h>
#include <Qor/Platform/NoDestructor.h>
#include <Qor/Platform/PlatformError.h>

#include <cerrno>
#include <mutex>

namespace Qor::Platform {

namespace {

// Never destroyed: a window's request may arrive on a thread while the process exits.
NoDestructor<InstanceChannel::Factory> g_factory;

} // namespace

InstanceChannel::~InstanceChannel() = default;

std::unique_ptr<InstanceChannel> InstanceChannel::open(const std::string& name)
{
    if (!sessionNameOk(name))
        throw PlatformError(EINVAL, "invalid instance channel name: " + name);
    Factory factory;
    {
        std::lock_guard<std::mutex> lock(seamMutex());
        factory = *g_factory;
    }
    if (factory)
        return factory(name);
    return std::make_unique<UnixSocketInstanceChannel>(Locations::join(Locations::runtimeDir(), name + ".sock"));
}

void InstanceChannel::replace(Factory factory)
{
    // What it replaces goes after the guard, which is held for the pointer's change only.
    Factory previous;
    std::lock_guard<std::mutex> lock(seamMutex());
    previous = std::move(*g_factory);
    *g_factory = std::move(factory);
}

} // namespace Qor::Platform
