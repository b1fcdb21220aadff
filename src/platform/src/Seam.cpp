#include "Seam.h"

#include <Qor/Platform/ForkHandlers.h>

namespace Qor::Platform {

namespace {

void takeSeams()
{
    seamMutex().lock();
}

void releaseSeams()
{
    seamMutex().unlock();
}

} // namespace

std::mutex& seamMutex()
{
    // Never destroyed: a thread may still reach a service while the process exits.
    static std::mutex* const guard = [] {
        auto* m = new std::mutex;
        ForkHandlers::add(&takeSeams, &releaseSeams, &releaseSeams);
        ForkHandlers::addGuard(*m);
        return m;
    }();
    return *guard;
}

} // namespace Qor::Platform
