#pragma once

#include <Qor/Platform/NamedLock.h>

#include <atomic>
#include <mutex>
#include <string>

namespace Qor::Platform {

// flock on "<name>.lock", shared by the threads of one process, with its waiters of every
// process of the user served in the order they came: a ticket queue in "<name>.turn" (a page
// every process maps), where each waiter sleeps on a FIFO of its own ("<name>.turn.<slot>") that
// the one ahead of it writes to when it lets go or leaves, and on the process ahead of it, whose
// death the kernel tells (a pidfd). Only the first waiter takes the lock, so the holder that just
// let go cannot take it again ahead of those who waited; the lock file stays the lock, so a
// holder's death frees it as the system frees any flock.
//
// The file stays open across holds (close-on-exec, so no program started meanwhile inherits a
// hold). A child made by fork opens the files again and queues as another process: the inherited
// open file is its parent's, and a hold through it would be the parent's hold; the inherited
// files are closed in the child at the fork.
//
// Either the threads of the process take turns on one object (openForProcess), or each holder
// has an object of its own (open()): its own open file, so that objects of one process exclude
// each other as processes do; lock() when the object holds the lock already throws (EDEADLK),
// and lock() is not ended by interruptWaits, as a holder's blocking wait never was.
class ProcessNamedLock : public NamedLock {
public:
    enum class Holders { ThreadsOfTheProcess, OnePerObject };
    explicit ProcessNamedLock(std::string path, Holders holders = Holders::ThreadsOfTheProcess);
    ~ProcessNamedLock() override;

    void lock() override;
    bool try_lock() override;
    bool try_lock_until(std::chrono::steady_clock::time_point deadline) override;
    void unlock() override;
    // As try_lock_until, for a hold that ends by itself (one short piece of work): the wait is not
    // ended by interruptWaits, so work of the module's end still has its turn.
    bool lockUntil(std::chrono::steady_clock::time_point deadline);

    struct Page;

private:
    // What one process owns: its open files, the shared page as it maps it, and whether one of
    // its threads holds the lock.
    struct OfProcess {
        int pid = 0;
        int fd = -1;
        int queueFd = -1;
        Page* page = nullptr;
        // Guards the fields below and, with the queue file's flock, the page.
        std::mutex mutex;
        bool held = false;
    };
    OfProcess& ofThisProcess();
    // Opens the files and maps the page; the caller holds own.mutex.
    void open(OfProcess& own);
    // Closes the open files, without unlocking: in a child they are the parent's.
    static void closeFiles(const OfProcess* own);
    // A child's inherited files close, its state starts anew (fork handler).
    void forgetInChild();
    static void forgetAllInChild();
    // The wait of lock() and try_lock_until(); `interruptible`: interruptWaits ends it.
    bool wait(std::chrono::steady_clock::time_point deadline, bool interruptible);
    // The wait of a waiter for whom the queue has no slot left.
    bool waitBeyondTheQueue(std::chrono::steady_clock::time_point deadline, bool interruptible);

    std::string path_;
    std::string queuePath_;
    bool perHolder_;
    std::atomic<OfProcess*> own_{nullptr};
    int registered_ = -1;
};

} // namespace Qor::Platform
