#pragma once

#include <Qor/Platform/NamedLock.h>

#include <atomic>
#include <mutex>
#include <string>

namespace Qor::Platform {

// flock on "<name>.lock", shared by the threads of one process: the file stays open across
// holds (close-on-exec, so no program started meanwhile inherits a hold), and the threads take
// turns on an in-process mutex first, since holds through one open file do not exclude each
// other. A child made by fork opens the file again: the inherited open file is its parent's,
// and a hold through it would be the parent's hold.
class ProcessNamedLock : public NamedLock {
public:
    explicit ProcessNamedLock(std::string path);
    ~ProcessNamedLock() override;

    void lock() override;
    bool try_lock() override;
    void unlock() override;

private:
    // What one process owns: the mutex (a child never waits on one its parent held at fork)
    // and the open file.
    struct OfProcess {
        int pid = 0;
        int fd = -1;
        std::mutex mutex;
    };
    OfProcess& ofThisProcess();
    // Holds the file lock; the caller holds the process's mutex.
    bool hold(OfProcess& own, bool wait);

    std::string path_;
    std::atomic<OfProcess*> own_{nullptr};
};

} // namespace Qor::Platform
