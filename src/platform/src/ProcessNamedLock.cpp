#include "ProcessNamedLock.h"

#include <Qor/Platform/PlatformError.h>
#include <Qor/Platform/ProcessTable.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace Qor::Platform {

ProcessNamedLock::ProcessNamedLock(std::string path) : path_(std::move(path)) {}

ProcessNamedLock::~ProcessNamedLock()
{
    OfProcess* own = own_.load();
    if (own == nullptr)
        return;
    if (own->fd >= 0)
        ::close(own->fd);
    // A parent's state inherited by fork stays: its mutex may be held by a thread that does not
    // exist here.
    if (own->pid == ProcessTable::currentPid())
        delete own;
}

ProcessNamedLock::OfProcess& ProcessNamedLock::ofThisProcess()
{
    const int pid = ProcessTable::currentPid();
    OfProcess* own = own_.load();
    while (own == nullptr || own->pid != pid) {
        auto* fresh = new OfProcess;
        fresh->pid = pid;
        if (own_.compare_exchange_strong(own, fresh)) {
            // The parent's open file closes here without unlocking: an unlock through it
            // would release the parent's hold.
            if (own != nullptr && own->fd >= 0)
                ::close(own->fd);
            return *fresh;
        }
        delete fresh;
    }
    return *own;
}

bool ProcessNamedLock::hold(OfProcess& own, bool wait)
{
    if (own.fd < 0) {
        own.fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (own.fd < 0)
            throw PlatformError::fromErrno("cannot open " + path_, errno);
    }
    while (::flock(own.fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK && !wait)
            return false;
        throw PlatformError::fromErrno("cannot lock " + path_, errno);
    }
    return true;
}

void ProcessNamedLock::lock()
{
    OfProcess& own = ofThisProcess();
    std::unique_lock<std::mutex> inProcess(own.mutex);
    hold(own, true);
    inProcess.release();
}

bool ProcessNamedLock::try_lock()
{
    OfProcess& own = ofThisProcess();
    std::unique_lock<std::mutex> inProcess(own.mutex, std::try_to_lock);
    if (!inProcess.owns_lock() || !hold(own, false))
        return false;
    inProcess.release();
    return true;
}

void ProcessNamedLock::unlock()
{
    OfProcess& own = ofThisProcess();
    ::flock(own.fd, LOCK_UN);
    own.mutex.unlock();
}

} // namespace Qor::Platform
