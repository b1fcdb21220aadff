#pragma once

#include <memory>
#include <mutex>

namespace Qor::Platform {

// The implementation this system uses for a service, made on first use. Defined for every
// service in one file per platform (LinuxServices.cpp): a port replaces that file and the
// implementations it names, nothing else.
template <class Service>
std::shared_ptr<Service> makeSystemService();

// The guard of every seam's instance, held for a pointer's copy only (a service is made outside
// it): a fork waits for it, so that a child never finds it held by a thread it does not have.
std::mutex& seamMutex();

// The process-wide instance of a service behind its system() and replace(): the system's own,
// or the one a test put in its place.
template <class Service>
class Seam {
public:
    // The slot is reached before the guard: its first use makes a static, which waits for a
    // fork in progress, and that fork's prepare takes the guard.
    static std::shared_ptr<Service> get()
    {
        std::shared_ptr<Service>& slot = instance();
        {
            std::lock_guard<std::mutex> lock(seamMutex());
            if (slot)
                return slot;
        }
        // Two first uses at once may both make one; the first kept is everyone's.
        std::shared_ptr<Service> made = makeSystemService<Service>();
        std::lock_guard<std::mutex> lock(seamMutex());
        if (!slot)
            slot = std::move(made);
        return slot;
    }

    static void replace(std::shared_ptr<Service> service)
    {
        std::shared_ptr<Service>& slot = instance();
        std::shared_ptr<Service> previous;
        std::lock_guard<std::mutex> lock(seamMutex());
        previous = std::move(slot);
        slot = std::move(service);
    }

private:
    // Never destroyed: a thread may still use the service while the process exits.
    static std::shared_ptr<Service>& instance()
    {
        static auto* const i = new std::shared_ptr<Service>;
        return *i;
    }
};

} // namespace Qor::Platform
