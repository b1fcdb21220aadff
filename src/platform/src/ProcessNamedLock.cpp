#include "ProcessNamedLock.h"

#include "Files.h"

#include <Qor/Platform/ForkHandlers.h>
#include <Qor/Platform/PlatformError.h>
#include <Qor/Platform/ProcessRecord.h>
#include <Qor/Platform/ProcessTable.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Qor::Platform {

namespace {

using Clock = std::chrono::steady_clock;

// How long a wait looks for its missing folder's return (a removal and a making anew, as at a
// logout and login), within its deadline, before it gives up.
constexpr auto kFolderReturn = std::chrono::seconds(2);

// What ends the interruptible waits of the process: an eventfd that stays readable while they
// are interrupted. Never destroyed, as a thread may wait while the process ends; a forked child
// makes one of its own.
struct Interrupts {
    std::mutex mutex;
    int fd = -1;
};
ProcessRecord<Interrupts> g_interrupts;
std::atomic<bool> g_interrupted{false};

void signal(int fd)
{
    const std::uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

int interruptFd()
{
    Interrupts& i = g_interrupts.get();
    std::lock_guard<std::mutex> l(i.mutex);
    if (i.fd < 0) {
        i.fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (i.fd < 0)
            throw PlatformError::fromErrno("cannot wait for a lock", errno);
        if (g_interrupted)
            signal(i.fd);
    }
    return i.fd;
}

// The wake-up descriptors of the process's waiting threads, so that a forked child closes what it
// inherited (each slot: descriptor + 1, 0 when free).
constexpr int kWakes = 1024;
std::atomic<int> g_wakes[kWakes];

void remember(int fd, bool add)
{
    for (auto& slot : g_wakes) {
        int expected = add ? 0 : fd + 1;
        if (slot.compare_exchange_strong(expected, add ? fd + 1 : 0))
            return;
    }
}

// Every lock object of the process, so that a forked child closes what it inherited.
constexpr int kLocks = 256;
std::atomic<ProcessNamedLock*> g_locks[kLocks];

// 1: taken, 0: another holds it.
bool tryFlock(int fd)
{
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK)
            return false;
        throw PlatformError::fromErrno("cannot lock", errno);
    }
    return true;
}

// How many descriptors below its limit a process keeps free for the work a hold guards (a
// signature: the service's connection, the renewal's own process and its channels).
constexpr rlim_t kSpareDescriptors = 32;

// The soft limit as last read, and when it is read again: a wait's end asks at every wait, and a
// host seldom changes its limit, so a second's reads are one.
constexpr auto kLimitRead = std::chrono::seconds(1);
std::atomic<rlim_t> g_softLimit{RLIM_INFINITY};
std::atomic<Clock::rep> g_limitReadAgainAt{std::numeric_limits<Clock::rep>::min()};

} // namespace

void ProcessNamedLock::drain(int fd)
{
    char buffer[64];
    // An eventfd's one read takes its count; a read of a FIFO that leaves room in the buffer took
    // every byte there was.
    while (::read(fd, buffer, sizeof buffer) == static_cast<long>(sizeof buffer)) {
    }
}

int ProcessNamedLock::interruptFdOrNone()
{
    try {
        return interruptFd();
    } catch (const PlatformError&) {
        return -1;
    }
}

int ProcessNamedLock::pollTimeout(Clock::time_point until)
{
    if (until == Clock::time_point::max())
        return -1;
    const auto now = Clock::now();
    if (until <= now)
        return 0;
    return static_cast<int>(
        std::min<long long>(INT_MAX, std::chrono::ceil<std::chrono::milliseconds>(until - now).count()));
}

// Each open takes the lowest number free, so every number below one was taken then.
bool ProcessNamedLock::nearTheLimit(std::initializer_list<int> fds)
{
    const int highest = std::max(fds);
    if (highest < 0)
        return false;
    const auto now = Clock::now();
    if (now.time_since_epoch().count() >= g_limitReadAgainAt.load()) {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
            return false;
        g_softLimit = limit.rlim_cur;
        g_limitReadAgainAt = (now + kLimitRead).time_since_epoch().count();
    }
    const rlim_t limit = g_softLimit.load();
    return limit != RLIM_INFINITY && static_cast<rlim_t>(highest) + kSpareDescriptors >= limit;
}

ProcessNamedLock::ProcessNamedLock(std::string path, Holders holders)
    : path_(std::move(path)), perHolder_(holders == Holders::OnePerObject)
{
    const std::string suffix = ".lock";
    queuePath_ = path_.size() > suffix.size() && path_.compare(path_.size() - suffix.size(), suffix.size(), suffix) == 0
                     ? path_.substr(0, path_.size() - suffix.size()) + ".queue"
                     : path_ + ".queue";
    static const bool inChild = (ForkHandlers::add(nullptr, nullptr, &ProcessNamedLock::forgetAllInChild), true);
    (void)inChild;
    for (int i = 0; i < kLocks; ++i) {
        ProcessNamedLock* none = nullptr;
        if (g_locks[i].compare_exchange_strong(none, this)) {
            registered_ = i;
            break;
        }
    }
}

void ProcessNamedLock::closeFiles(OfProcess* own)
{
    if (own == nullptr)
        return;
    for (int* fd : {&own->lockFd, &own->events, &own->markFd, &own->wakeFd, &own->aheadFd, &own->knockFd,
                    &own->waitingFd, &own->idleFd})
        closeFd(*fd);
}

ProcessNamedLock::~ProcessNamedLock()
{
    if (registered_ >= 0)
        g_locks[registered_].store(nullptr);
    OfProcess* own = own_.load();
    if (own == nullptr)
        return;
    // A parent's state inherited by fork stays: its mutex may be held by a thread that does not
    // exist here.
    if (own->pid != ProcessTable::currentPid()) {
        closeFiles(own);
        return;
    }
    // A holder that goes without letting go still frees the lock for the next.
    unlock();
    if (own->markFd >= 0 && own->place.empty()) {
        ::unlinkat(own->markFd, kWakeName, 0);
        ::unlinkat(own->idleFd, own->id.c_str(), AT_REMOVEDIR);
    }
    closeFiles(own);
    for (const int wake : own->spareWakes) {
        remember(wake, false);
        ::close(wake);
    }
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
            // The parent's open files close here without unlocking: an unlock through them
            // would release the parent's hold.
            closeFiles(own);
            return *fresh;
        }
        delete fresh;
    }
    return *own;
}

void ProcessNamedLock::forgetInChild()
{
    OfProcess* own = own_.exchange(nullptr);
    closeFiles(own);
    ForkHandlers::setAsideInChild(own);
    // The rest is the parent's: its mutex may be held by a thread that does not exist here.
}

void ProcessNamedLock::forgetAllInChild()
{
    for (auto& lock : g_locks)
        if (ProcessNamedLock* l = lock.load())
            l->forgetInChild();
    // The wake-ups of the parent's waiting threads are theirs.
    for (auto& slot : g_wakes)
        if (const int fd = slot.exchange(0); fd != 0)
            ::close(fd - 1);
    if (Interrupts* i = g_interrupts.made(); i != nullptr && i->fd >= 0)
        ::close(i->fd);
    g_interrupts.forgetInChild();
}

// Called inside a fork's section until the descriptor is kept where a child closes it: a child
// forked in between would hold the file open unknown to it, and while it lived a dead holder's
// lock would stay held through it.
bool ProcessNamedLock::openLockFile(OfProcess& own) const
{
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == ENOENT)
        return false;
    if (fd < 0)
        throw PlatformError::fromErrno("cannot open " + path_, errno);
    struct stat open {};
    if (::fstat(fd, &open) != 0) {
        const int error = errno;
        ::close(fd);
        throw PlatformError::fromErrno("cannot open " + path_, error);
    }
    own.lockFd = fd;
    own.lockDev = open.st_dev;
    own.lockIno = open.st_ino;
    return true;
}

nlink_t ProcessNamedLock::openWhenThere(OfProcess& own, Clock::time_point deadline, int interrupt) const
{
    const auto giveUp = std::min(deadline, Clock::now() + kFolderReturn);
    const std::string parent = Files::parentOf(path_);
    const char* const folder = parent.empty() ? "." : parent.c_str();
    pollfd interrupted{interrupt, POLLIN, 0};
    const auto over = [&] { return Clock::now() >= giveUp || (interrupt >= 0 && ::poll(&interrupted, 1, 0) > 0); };
    for (;;) {
        try {
            const nlink_t links = open(own, deadline);
            // A folder made anew may be root's for a moment before it is given to the user: its
            // queue waits for that; where it never comes, the lock file's open tells why.
            if (own.waitingFd >= 0 || ::faccessat(AT_FDCWD, folder, W_OK | X_OK, AT_EACCESS) == 0 || over())
                return links;
        } catch (const PlatformError& e) {
            // Missing as it was judged (in the moment before it was made again, perhaps) or as it
            // is now: its return is waited for. One refused as it stands is refused at once.
            struct stat st {};
            const bool missing = e.code() == ENOENT || (::stat(folder, &st) != 0 && errno == ENOENT);
            if (!missing || over())
                throw;
        }
        ::poll(&interrupted, 1, pollTimeout(std::min(giveUp, Clock::now() + kDeafLook)));
    }
}

bool ProcessNamedLock::namesTheFile(const OfProcess& own) const
{
    struct stat named {};
    return ::lstat(path_.c_str(), &named) == 0 && named.st_dev == own.lockDev && named.st_ino == own.lockIno;
}

// A file the path no longer names (removed, or its folder made anew) is no longer the lock that
// others take: two holders would each hold one. The path's is opened in its place and tried.
bool ProcessNamedLock::take(OfProcess& own) const
{
    for (;;) {
        if (own.lockFd < 0) {
            const ForkHandlers::Section section;
            if (!openLockFile(own))
                return false;
        }
        if (!tryFlock(own.lockFd))
            return false;
        if (namesTheFile(own))
            return true;
        // Its lock goes with it.
        closeFd(own.lockFd);
    }
}

bool ProcessNamedLock::freeNow(OfProcess& own)
{
    // A thread of the process holds it through this very file, whose shared hold would turn
    // that lock into a shared one.
    if (own.held || own.lockFd < 0 || ::flock(own.lockFd, LOCK_SH | LOCK_NB) != 0)
        return false;
    ::flock(own.lockFd, LOCK_UN);
    return true;
}

void ProcessNamedLock::lock()
{
    if (perHolder_) {
        OfProcess& own = ofThisProcess();
        std::lock_guard<std::mutex> inProcess(own.mutex);
        if (own.held)
            throw PlatformError(EDEADLK, "lock already held by this holder: " + path_);
    }
    if (!wait(Clock::time_point::max(), !perHolder_))
        throw PlatformError(ECANCELED, "wait for " + path_ + " interrupted");
}

bool ProcessNamedLock::try_lock()
{
    OfProcess& own = ofThisProcess();
    std::lock_guard<std::mutex> inProcess(own.mutex);
    open(own, Clock::time_point::max());
    // Never ahead of a waiter.
    if (own.held || !own.queue.empty() || !noneWaiting(own, Clock::time_point::max()) || !take(own))
        return false;
    own.held = true;
    return true;
}

bool ProcessNamedLock::try_lock_until(Clock::time_point deadline)
{
    return wait(deadline, true);
}

bool ProcessNamedLock::lockUntil(Clock::time_point deadline)
{
    return wait(deadline, false);
}

bool ProcessNamedLock::wait(Clock::time_point deadline, bool interruptible)
{
    if (interruptible && g_interrupted)
        return false;
    const int interrupt = interruptible ? interruptFdOrNone() : -1;
    OfProcess& own = ofThisProcess();
    Queued me;
    std::unique_lock<std::mutex> inProcess(own.mutex);
    // Its one holder already holds it: nothing to wait for.
    if (perHolder_ && own.held)
        return false;
    const nlink_t links = openWhenThere(own, deadline, interrupt);
    if (own.queue.empty() && !own.held && noneWaiting(own, Clock::time_point::min(), links) && take(own)) {
        own.held = true;
        return true;
    }
    // Most often the process's release just woke the place whose turn it is, not yet on its way.
    Arrival came;
    if (own.queue.empty() && !own.held) {
        came.woke = own.wokePlace;
        came.alone = links == 3U && own.passed.empty();
    }
    me.ticket = takeTicket(own);
    own.queue.push_back(&me);

    // Leaves the process's queue; the first waiter's place passes to the thread behind it, in its
    // turn, or goes back to idle.
    const auto leave = [&](bool taken) {
        const auto at = std::find(own.queue.begin(), own.queue.end(), &me);
        // Gone already: a leave that a failure (no memory) cut short is not made twice.
        if (at == own.queue.end())
            return taken;
        const bool first = at == own.queue.begin();
        own.queue.erase(at);
        // A hold passed to it that it does not take (a failure) is let go.
        if (me.given && !taken) {
            ::flock(own.lockFd, LOCK_UN);
            own.held = false;
        }
        // Its wake-up serves the next thread that waits: drained, and told no more (only the
        // first thread is told, and this one is no longer among them).
        if (me.wake >= 0) {
            drain(me.wake);
            own.spareWakes.push_back(me.wake);
            me.wake = -1;
        }
        if (!first)
            return taken;
        if (taken)
            own.held = true;
        if (!own.queue.empty()) {
            Queued* next = own.queue.front();
            movePlace(own, next->ticket);
            // Behind a hold of the process, it is woken at the release.
            if (!taken && next->wake >= 0)
                signal(next->wake);
        } else {
            movePlace(own, 0);
            // The process waits no more. A process short of descriptors keeps none for its waits
            // (its place's FIFO, the watch of the lock file, the FIFO it last woke) past them, so
            // that a hold, and the work it guards, has the descriptors a plain flock's would; the
            // next wait makes them anew.
            if (nearTheLimit({own.wakeFd, own.events, own.knockFd})) {
                closeFd(own.wakeFd);
                closeFd(own.events);
                closeFd(own.knockFd);
                own.watchIno = 0;
            }
            // One behind it takes a lock this wait leaves free.
            if (!taken)
                wakeNext(own);
        }
        return taken;
    };

    try {
        for (;;) {
            // Passed on by a release of the process, whatever its deadline.
            if (me.given)
                return leave(true);
            if (own.queue.front() == &me) {
                // Its place, moved while the process's other threads wait for the mutex: a newcomer
                // among them reads it.
                movePlace(own, me.ticket);
                me.asking = true;
                inProcess.unlock();
                Outcome outcome = Outcome::TimedOut;
                try {
                    outcome = askTheKernel(own, deadline, interruptible, came);
                } catch (...) {
                    inProcess.lock();
                    throw;
                }
                inProcess.lock();
                came = Arrival{};
                if (outcome != Outcome::Moved)
                    return leave(outcome == Outcome::Taken);
                // Its queue was made anew: the process's waiters join the new one, at its end,
                // where releases are told.
                forgetQueue(own);
                if (!own.held && own.lockFd >= 0 && !namesTheFile(own))
                    closeFd(own.lockFd);
                openWhenThere(own, deadline, interrupt);
                for (Queued* waiter : own.queue)
                    waiter->ticket = takeTicket(own);
                continue;
            }
            if ((interruptible && g_interrupted) || Clock::now() >= deadline)
                return leave(false);
            if (me.wake < 0 && !own.spareWakes.empty()) {
                me.wake = own.spareWakes.back();
                own.spareWakes.pop_back();
            }
            if (me.wake < 0) {
                me.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
                if (me.wake >= 0)
                    remember(me.wake, true);
            }
            inProcess.unlock();
            // Without a descriptor to be told through, it looks now and then.
            auto until = deadline;
            if (me.wake < 0 || (interruptible && interrupt < 0))
                until = std::min(until, Clock::now() + kDeafLook);
            pollfd fds[2] = {{me.wake, POLLIN, 0}, {interrupt, POLLIN, 0}};
            ::poll(fds, 2, pollTimeout(until));
            if (me.wake >= 0)
                drain(me.wake);
            inProcess.lock();
        }
    } catch (...) {
        leave(false);
        throw;
    }
}

void ProcessNamedLock::unlock()
{
    OfProcess& own = ofThisProcess();
    std::unique_lock<std::mutex> inProcess(own.mutex);
    if (!own.held)
        return;
    // A thread of the process that waits behind this hold: the hold passes to it where its place
    // is the first of all and the path still names the file held; otherwise it waits on the
    // kernel from now on. It is woken once the mutex is free, so that it does not sleep again on
    // it (a wake-up that a wait it ended meanwhile left to a thread after it costs that one a
    // look).
    Queued* next = own.queue.empty() || own.queue.front()->asking ? nullptr : own.queue.front();
    const int wake = next != nullptr ? next->wake : -1;
    if (wake >= 0 && placeIsFirst(own) && namesTheFile(own)) {
        next->given = true;
    } else {
        ::flock(own.lockFd, LOCK_UN);
        own.held = false;
        wakeNext(own);
    }
    inProcess.unlock();
    if (wake >= 0)
        signal(wake);
}

void NamedLock::interruptWaits(bool interrupted)
{
    g_interrupted = interrupted;
    int fd = -1;
    try {
        fd = interruptFd();
    } catch (const PlatformError&) {
        // No wait could start without it: none to end.
        return;
    }
    if (interrupted) {
        signal(fd);
    } else {
        // One read takes the eventfd's count.
        std::uint64_t count = 0;
        while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
        }
    }
}

bool NamedLock::waitsInterrupted()
{
    return g_interrupted;
}

} // namespace Qor::Platform
