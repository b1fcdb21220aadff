#pragma once

#include <memory>
#include <mutex>

namespace Qor::Platform {

// The implementation this system uses for a service, made on first use. Defined for every
// service in one file per platform (LinuxServices.cpp): a port replaces that file and the
// implementations it names, nothing else.
template <class Service>
std::shared_ptr<Service> makeSystemService();

// The process-wide instance of a service behind its system() and replace(): the system's own,
// or the one a test put in its place.
template <class Service>
class Seam {
public:
    static std::shared_ptr<Service> get()
    {
        std::lock_guard<std::mutex> lock(mutex());
        if (!instance())
            instance() = makeSystemService<Service>();
        return instance();
    }

    static void replace(std::shared_ptr<Service> service)
    {
        std::lock_guard<std::mutex> lock(mutex());
        instance() = std::move(service);
    }

private:
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    // Never destroyed: a thread may still use the service while the process exits.
    static std::shared_ptr<Service>& instance()
    {
        static auto* const i = new std::shared_ptr<Service>;
        return *i;
    }
};

} // namespace Qor::Platform
