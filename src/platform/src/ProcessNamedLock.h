#pragma once

#include <Qor/Platform/NamedLock.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

namespace Qor::Platform {

// flock on "<name>.lock" is the lock: the kernel alone says who holds it, and frees it when its
// holder dies or starts another program (the process keeps one file of it open, close-on-exec,
// so that a hold needs no descriptor of its own). A release, or a wait given up, opens and closes
// the file: that close is the waiters' wake-up, as the kernel's close of a dead or exec'd holder's
// file is. They sleep in poll on an inotify watch of the file, made again at each wait, bounded
// by their deadline, and then try the flock without blocking. The first waiter also looks on a
// timer, for what nobody tells (a file or folder made anew, a wake-up the kernel could not give);
// every waiter looks on a short timer where the kernel refuses a watch.
//
// Order is a preference among the waiters, never a gate: each waiting process keeps a folder of
// its own in "<name>.queue/waiting", named by a number that a counter in the queue gives at its
// arrival (so that no clock of the process's own, which a time namespace offsets, orders it) and
// held with a flock, which the kernel drops at its death or exec (then any waiter removes it). The
// earliest takes a released lock at once; one behind it that sees the lock stay free for a
// hand-off (a quarter of a second a place) takes it itself, so a stopped or frozen waiter costs
// the others at most that, once for each process: one that passed it no longer leaves it a free
// lock.
// No process id and no shared memory is trusted; the folder must be the user's alone.
//
// A holder checks, once it has the flock, that the path still names the file it locked: a file
// removed, or a folder made anew, is no longer the lock others take, and the path's is taken.
//
// Threads of one process queue among themselves; only the first of them waits on the kernel,
// with the process's place in the order, which then passes to the next.
//
// A child made by fork starts with nothing of its parent's: the inherited descriptors close
// (without unlocking: they are the parent's) and it queues as another process.
//
// Either the threads of the process take turns on one object (openForProcess), or each holder
// has an object of its own (open()), so that objects of one process exclude each other as
// processes do; lock() when the object holds the lock already throws (EDEADLK), and lock() is
// not ended by interruptWaits, as a holder's blocking wait never was.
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

    // One waiting thread of the process.
    struct Queued {
        // Its number in the order of all waiters, 0 when none could be taken (it waits unordered).
        std::uint64_t ticket = 0;
        // Wakes it when it becomes the first of the process's waiters (eventfd).
        int wake = -1;
    };

private:
    // What one process owns; the descriptors are close-on-exec.
    struct OfProcess {
        int pid = 0;
        std::mutex mutex;
        // The process's open file of the lock, kept from its first use, and whether a thread holds
        // the lock through it. Only the first waiting thread uses the file while threads wait; a
        // holder's release is the one change meanwhile.
        int lockFd = -1;
        std::atomic<bool> held{false};
        // The queue's folders, open; -1 where they could not be made (waits then go unordered).
        int waitingFd = -1;
        int idleFd = -1;
        // The process's place, held by flock for its life: in "idle" under `id`, or in "waiting"
        // under `place` while a thread waits.
        int markFd = -1;
        std::string id;
        std::string place;
        // The order's counter as this process last saw it.
        std::uint64_t ticket = 0;
        // The inotify descriptor the first waiting thread waits through, kept from the first wait
        // on (making one anew for each wait costs the kernel a grace period at its close), whose
        // watch of the waiters' folder is there only while threads wait (-1).
        int events = -1;
        int folderWatch = -1;
        std::deque<Queued*> queue;
        // Wake-ups of threads that waited, kept for the next ones (still remembered, so that a
        // forked child closes them).
        std::vector<int> spareWakes;
        bool opened = false;
        // Places whose waiter let a free lock go by for its whole hand-off (a process stopped or
        // frozen): waits of this process no longer leave it the lock, so it costs them one
        // hand-off, not one at every release; forgotten once the place is gone. The mutex also
        // keeps the reads of the waiting folder (one offset) one at a time.
        std::mutex readMutex;
        std::set<std::string> passed;
    };
    enum class Outcome { Taken, TimedOut, Interrupted };

    OfProcess& ofThisProcess();
    // Judges the folder and opens the queue, again when the queue's folder was made anew since
    // (a logout and login, a clean-up of the folder); the caller holds own.mutex.
    void open(OfProcess& own);
    // Closes the open files, without unlocking: in a child they are the parent's.
    static void closeFiles(OfProcess* own);
    // A child's inherited files close, its state starts anew (fork handler).
    void forgetInChild();
    static void forgetAllInChild();
    // The lock file, opened to be kept.
    int openLockFile() const;
    // Takes the lock through the process's file of it, opened anew when the path names another.
    bool take(OfProcess& own) const;
    // Whether the lock is free now, told by a shared hold that takes nothing.
    static bool freeNow(OfProcess& own);
    // Tells the waiters that the lock may be free: the close of a file of it.
    void tell() const;
    // The next number of the order; 0 when there is none to take.
    static std::uint64_t takeTicket(OfProcess& own);
    // Whether no waiter of any process is ahead of a newcomer (`judge`: the dead among them judged).
    bool noneWaiting(OfProcess& own, bool judge) const;
    // The live waiters' places ahead of `place` ("" : all), the earliest of them judged by the
    // kernel when `judge` (the places of the dead are removed); 0 when all of them were passed,
    // who count otherwise; `pass`: the first of them not passed yet is passed from now on.
    int ahead(OfProcess& own, const std::string& place, bool judge, bool pass = false) const;
    // Moves the process's place to the ticket's (0: back to idle).
    void movePlace(OfProcess& own, std::uint64_t ticket) const;
    // The wait of lock() and try_lock_until(); `interruptible`: interruptWaits ends it.
    bool wait(std::chrono::steady_clock::time_point deadline, bool interruptible);
    // The first waiting thread's wait on the kernel, from the place moved for it, own.mutex not held.
    Outcome askTheKernel(OfProcess& own, std::chrono::steady_clock::time_point deadline,
                         bool interruptible);

    std::string path_;
    std::string queuePath_;
    bool perHolder_;
    std::atomic<OfProcess*> own_{nullptr};
    int registered_ = -1;
};

inline void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace Qor::Platform
