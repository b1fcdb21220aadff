#include "ProcessNamedLock.h"

#include "Files.h"

#include <Qor/Platform/ForkHandlers.h>
#include <Qor/Platform/PlatformError.h>
#include <Qor/Platform/ProcessRecord.h>
#include <Qor/Platform/ProcessTable.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <iterator>
#include <random>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Qor::Platform {

namespace {

using Clock = std::chrono::steady_clock;

// How long a waiter lets the one ahead of it take a free lock, for each place between them.
constexpr auto kHandOff = std::chrono::milliseconds(100);
// A newcomer may take a free lock ahead of waiters that came less than this before it: handing
// every short hold to a sleeping waiter would cost a wake-up each, and those who waited longer
// are served in their order.
constexpr std::chrono::nanoseconds kNewcomers = std::chrono::milliseconds(2);
// After a release that a first waiter found taken: looks again, in case the release it was told
// of was a dying holder's, whose lock the kernel frees just after it tells (later each time, for a
// dying process that a loaded machine keeps waiting).
constexpr std::chrono::milliseconds kLooksAgain[] = {std::chrono::milliseconds(10), std::chrono::milliseconds(100),
                                                     std::chrono::milliseconds(1000)};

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

void drain(int fd)
{
    std::uint64_t count = 0;
    while (::read(fd, &count, sizeof count) > 0) {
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

int openFolderAt(int at, const char* name)
{
    return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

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

std::vector<std::string> namesIn(int folder)
{
    std::vector<std::string> names;
    if (::lseek(folder, 0, SEEK_SET) != 0)
        return names;
    alignas(8) char buffer[4096];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, folder, buffer, sizeof buffer);
        if (n <= 0)
            return names;
        for (long at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
            at += entry->d_reclen;
        }
        // A read that left room for more is not the end: a signal to the thread cuts one short.
        // The end is the read that finds nothing.
    }
}

std::string hex(std::uint64_t value)
{
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// A waiter's place: its arrival, then its process's mark, so that names sort in arrival order.
std::string placeOf(std::uint64_t arrival, const std::string& id)
{
    return hex(arrival) + "-" + id;
}

bool isPlace(const std::string& name)
{
    return name.size() == 33 && name[16] == '-';
}

// Whether the kernel still holds the mark's flock for its owner; a mark of the dead (its flock
// freed at its death or exec) is removed.
bool alive(int folder, const std::string& name)
{
    const int fd = openFolderAt(folder, name.c_str());
    if (fd < 0)
        return errno != ENOENT;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (!held)
        ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
    ::close(fd);
    return held;
}

// What a waiter's inotify descriptor told since it was last read.
struct Told {
    // A close of the lock file: a release, or a waiter's end of its wait.
    bool released = false;
    // A waiter's place left the queue.
    bool left = false;
    // Whether the last of them was a release: the lock free since.
    bool freedLast = false;
};

Told readEvents(int events)
{
    Told told;
    alignas(inotify_event) char buffer[4096];
    for (long n; events >= 0 && (n = ::read(events, buffer, sizeof buffer)) > 0;) {
        for (long at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if ((event->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_Q_OVERFLOW | IN_IGNORED)) != 0)
                told.released = told.freedLast = true;
            if ((event->mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
                told.left = true;
                told.freedLast = false;
            }
            if ((event->mask & (IN_Q_OVERFLOW | IN_IGNORED)) != 0)
                told.left = true;
            at += static_cast<long>(sizeof(inotify_event) + event->len);
        }
        // A read that left room for the largest event took every event there was.
        if (n <= static_cast<long>(sizeof buffer - sizeof(inotify_event) - NAME_MAX - 1))
            break;
    }
    return told;
}

std::uint64_t nowNs()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

int pollTimeout(Clock::time_point until)
{
    if (until == Clock::time_point::max())
        return -1;
    const auto now = Clock::now();
    if (until <= now)
        return 0;
    return static_cast<int>(
        std::min<long long>(INT_MAX, std::chrono::ceil<std::chrono::milliseconds>(until - now).count()));
}

} // namespace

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
    for (int* fd : {&own->holdFd, &own->attemptFd, &own->events, &own->markFd, &own->waitingFd, &own->idleFd})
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
    if (own->markFd >= 0 && own->place.empty())
        ::unlinkat(own->idleFd, own->id.c_str(), AT_REMOVEDIR);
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
// forked in between would hold the file open unknown to it, and while it lived the holder's close
// would tell nobody of the release.
int ProcessNamedLock::openLockFile() const
{
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        throw PlatformError::fromErrno("cannot open " + path_, errno);
    return fd;
}

namespace {

// A mark of the process's own in the idle folder, held for its life; -1 when none can be made.
int makeMark(int idle, std::string& id)
{
    std::random_device random;
    for (int attempt = 0; attempt < 3; ++attempt) {
        id = hex((static_cast<std::uint64_t>(random()) << 32) ^ random());
        if (::mkdirat(idle, id.c_str(), 0700) != 0) {
            if (errno == EEXIST)
                continue;
            return -1;
        }
        const int fd = openFolderAt(idle, id.c_str());
        // Another process's clean-up may have taken it for a dead one's in between.
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return fd;
        if (fd >= 0)
            ::close(fd);
    }
    return -1;
}

} // namespace

void ProcessNamedLock::open(OfProcess& own)
{
    if (own.opened)
        return;
    const std::string folder = Files::parentOf(path_);
    try {
        Files::usersOwnFolder(folder.empty() ? "." : folder);
    } catch (const PlatformError& e) {
        throw PlatformError(EACCES, "cannot lock " + path_ + " where another user may put files first: " + e.what());
    }
    own.opened = true;
    // Where the queue cannot be made (a full folder), waits go without order.
    ::mkdir(queuePath_.c_str(), 0700);
    const int queue = ::open(queuePath_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (queue < 0)
        return;
    for (const char* name : {"waiting", "idle"})
        ::mkdirat(queue, name, 0700);
    own.waitingFd = openFolderAt(queue, "waiting");
    own.idleFd = openFolderAt(queue, "idle");
    ::close(queue);
    if (own.waitingFd < 0 || own.idleFd < 0) {
        closeFd(own.waitingFd);
        closeFd(own.idleFd);
        return;
    }
    // The marks of processes gone.
    for (const std::string& name : namesIn(own.idleFd))
        alive(own.idleFd, name);
    own.markFd = makeMark(own.idleFd, own.id);
}

bool ProcessNamedLock::noneWaiting(OfProcess& own, bool newcomer) const
{
    if (own.waitingFd < 0)
        return true;
    if (!newcomer)
        return ahead(own, std::string(), true) == 0;
    // The places of the dead among them are judged by the wait that follows.
    const std::uint64_t since = nowNs() - static_cast<std::uint64_t>(kNewcomers.count());
    return ahead(own, hex(since), false) == 0;
}

int ProcessNamedLock::ahead(OfProcess& own, const std::string& place, bool judge, bool pass) const
{
    if (own.waitingFd < 0)
        return 0;
    // None there but its own place: the folder's link count tells, on most file systems.
    struct stat st {};
    if (::fstat(own.waitingFd, &st) == 0 && st.st_nlink == (own.place.empty() ? 2U : 3U))
        return 0;
    std::vector<std::string> names = namesIn(own.waitingFd);
    std::sort(names.begin(), names.end());
    // The places ahead, each with whether this process passed it.
    std::vector<std::pair<std::string, bool>> before;
    {
        std::lock_guard<std::mutex> l(own.passedMutex);
        for (auto p = own.passed.begin(); p != own.passed.end();)
            p = std::binary_search(names.begin(), names.end(), *p) ? std::next(p) : own.passed.erase(p);
        bool passing = pass;
        for (std::string& name : names)
            if (isPlace(name) && (place.empty() || name < place)) {
                bool passed = own.passed.count(name) != 0;
                // Only the first not passed yet is passed: one behind it may itself be waiting out
                // its hand-off, and passing that one too would leave it never served.
                if (passing && !passed) {
                    own.passed.insert(name);
                    passing = false;
                    passed = true;
                }
                before.emplace_back(std::move(name), passed);
            }
    }
    // Those passed are not waited for; but while one not passed is ahead, they count in its
    // hand-off, as that one may be waiting out its own hand-off for them.
    int count = static_cast<int>(before.size());
    for (const auto& [name, passed] : before) {
        if (passed)
            continue;
        if (!judge || alive(own.waitingFd, name))
            return count;
        --count;
    }
    return 0;
}

void ProcessNamedLock::movePlace(OfProcess& own, const std::string& place) const
{
    if (own.markFd < 0)
        return;
    const auto at = [&](const std::string& p) { return p.empty() ? own.idleFd : own.waitingFd; };
    const auto name = [&](const std::string& p) { return p.empty() ? own.id : p; };
    if (::renameat(at(own.place), name(own.place).c_str(), at(place), name(place).c_str()) == 0) {
        own.place = place;
        return;
    }
    // The mark was taken for a dead process's: a new one, at the place asked.
    closeFd(own.markFd);
    own.place.clear();
    own.markFd = makeMark(own.idleFd, own.id);
    if (own.markFd >= 0 && !place.empty()
        && ::renameat(own.idleFd, own.id.c_str(), own.waitingFd, place.c_str()) == 0)
        own.place = place;
}

void ProcessNamedLock::lock()
{
    if (perHolder_) {
        OfProcess& own = ofThisProcess();
        std::lock_guard<std::mutex> inProcess(own.mutex);
        if (own.holdFd >= 0)
            throw PlatformError(EDEADLK, "lock already held by this holder: " + path_);
    }
    if (!wait(Clock::time_point::max(), !perHolder_))
        throw PlatformError(ECANCELED, "wait for " + path_ + " interrupted");
}

bool ProcessNamedLock::try_lock()
{
    OfProcess& own = ofThisProcess();
    std::lock_guard<std::mutex> inProcess(own.mutex);
    open(own);
    // Never ahead of a waiter.
    if (own.holdFd >= 0 || !own.queue.empty() || !noneWaiting(own, false))
        return false;
    const ForkHandlers::Section section;
    const int fd = openLockFile();
    bool taken = false;
    try {
        taken = tryFlock(fd);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (!taken) {
        ::close(fd);
        return false;
    }
    own.holdFd = fd;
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
    const int interrupt = interruptible ? interruptFd() : -1;
    OfProcess& own = ofThisProcess();
    Queued me;
    me.arrival = nowNs();
    std::unique_lock<std::mutex> inProcess(own.mutex);
    // Its one holder already holds it: nothing to wait for.
    if (perHolder_ && own.holdFd >= 0)
        return false;
    open(own);
    const auto young = kNewcomers.count();
    if (own.queue.empty() || static_cast<std::int64_t>(me.arrival - own.queue.front()->arrival) < young) {
        const ForkHandlers::Section section;
        const int fd = openLockFile();
        bool taken = false;
        try {
            taken = noneWaiting(own, true) && tryFlock(fd);
        } catch (...) {
            ::close(fd);
            throw;
        }
        if (taken) {
            own.holdFd = fd;
            return true;
        }
        if (own.queue.empty()) {
            closeFd(own.attemptFd);
            own.attemptFd = fd;
        } else {
            ::close(fd);
        }
    }
    own.queue.push_back(&me);

    // Leaves the process's queue; the first waiter's place passes to the thread behind it, at
    // that thread's arrival, or goes back to idle.
    const auto leave = [&](bool taken) {
        const auto at = std::find(own.queue.begin(), own.queue.end(), &me);
        // Gone already: a leave that a failure (no memory) cut short is not made twice.
        if (at == own.queue.end())
            return taken;
        const bool first = at == own.queue.begin();
        own.queue.erase(at);
        // Its wake-up serves the next thread that waits: drained, and told no more (only the
        // first thread is told, and this one is no longer among them).
        if (me.wake >= 0) {
            drain(me.wake);
            own.spareWakes.push_back(me.wake);
            me.wake = -1;
        }
        if (!first)
            return taken;
        if (taken) {
            own.holdFd = own.attemptFd;
            own.attemptFd = -1;
        }
        if (!own.queue.empty()) {
            Queued* next = own.queue.front();
            movePlace(own, placeOf(next->arrival, own.id));
            if (next->wake >= 0)
                signal(next->wake);
        } else {
            movePlace(own, std::string());
            // A waiter's close wakes the others, who look once more and sleep again.
            closeFd(own.attemptFd);
            // The lock file's closes alike fold into one event while nobody reads them; the
            // folder's would pile up.
            if (own.folderWatch >= 0)
                ::inotify_rm_watch(own.events, own.folderWatch);
            own.folderWatch = -1;
        }
        return taken;
    };

    try {
        for (;;) {
            if (own.queue.front() == &me) {
                // Its place, moved while the process's other threads wait for the mutex: a newcomer
                // among them reads it.
                if (const std::string place = placeOf(me.arrival, own.id); own.place != place)
                    movePlace(own, place);
                inProcess.unlock();
                Outcome outcome = Outcome::TimedOut;
                try {
                    outcome = askTheKernel(own, deadline, interruptible);
                } catch (...) {
                    inProcess.lock();
                    throw;
                }
                inProcess.lock();
                return leave(outcome == Outcome::Taken);
            }
            if ((interruptible && g_interrupted) || Clock::now() >= deadline)
                return leave(false);
            if (me.wake < 0 && !own.spareWakes.empty()) {
                me.wake = own.spareWakes.back();
                own.spareWakes.pop_back();
            }
            if (me.wake < 0) {
                me.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
                if (me.wake < 0)
                    throw PlatformError::fromErrno("cannot wait for " + path_, errno);
                remember(me.wake, true);
            }
            inProcess.unlock();
            pollfd fds[2] = {{me.wake, POLLIN, 0}, {interrupt, POLLIN, 0}};
            ::poll(fds, interrupt >= 0 ? 2 : 1, pollTimeout(deadline));
            drain(me.wake);
            inProcess.lock();
        }
    } catch (...) {
        leave(false);
        throw;
    }
}

ProcessNamedLock::Outcome ProcessNamedLock::askTheKernel(OfProcess& own, Clock::time_point deadline,
                                                          bool interruptible)
{
    if (own.attemptFd < 0) {
        const ForkHandlers::Section section;
        own.attemptFd = openLockFile();
    }
    // The watch comes before the first look, so that no release after that look goes unseen.
    if (own.events < 0) {
        own.events = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (own.events >= 0
            && ::inotify_add_watch(own.events, path_.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_DONT_FOLLOW) < 0)
            closeFd(own.events);
    }
    // What the kernel told before the first look is in that look: its own release among them.
    if (own.events >= 0)
        readEvents(own.events);
    const bool ordered = !own.place.empty();
    const int interrupt = interruptible ? interruptFd() : -1;

    // Waiters ahead of this one, the first of them judged by the kernel. The first waiter needs
    // only the releases; one behind is told as well when a waiter leaves, by a watch that comes
    // before its look.
    int before = ordered ? ahead(own, own.place, true) : 0;
    if (before > 0 && own.events >= 0 && own.folderWatch < 0) {
        own.folderWatch = ::inotify_add_watch(own.events, (queuePath_ + "/waiting").c_str(),
                                              IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR | IN_DONT_FOLLOW);
        if (own.folderWatch < 0)
            closeFd(own.events);
        before = ahead(own, own.place, true);
    }
    // When this one takes a lock that stayed free, passing those ahead: a hand-off from a
    // release, or from now when the lock is free already (a shared hold tells without taking it).
    Clock::time_point passAt = Clock::time_point::max();
    if (before > 0 && ::flock(own.attemptFd, LOCK_SH | LOCK_NB) == 0) {
        ::flock(own.attemptFd, LOCK_UN);
        passAt = Clock::now() + before * kHandOff;
    }
    Clock::time_point againAt = Clock::time_point::max();
    std::size_t looksAgain = std::size(kLooksAgain);
    bool tryNow = true;
    for (;;) {
        if (interruptible && g_interrupted)
            return Outcome::Interrupted;
        auto now = Clock::now();
        bool passing = false;
        if (before > 0 && now >= passAt) {
            before = ahead(own, own.place, true);
            passing = true;
        }
        if (now >= againAt) {
            againAt = Clock::time_point::max();
            tryNow = true;
        }
        if ((tryNow && before == 0) || passing) {
            if (tryFlock(own.attemptFd)) {
                if (passing)
                    ahead(own, own.place, false, true);
                return Outcome::Taken;
            }
            // Another holds it: its release tells.
            passAt = Clock::time_point::max();
            if (tryNow && looksAgain < std::size(kLooksAgain))
                againAt = now + kLooksAgain[looksAgain++];
        }
        tryNow = false;
        if (now >= deadline)
            return Outcome::TimedOut;
        Clock::time_point until = std::min({deadline, passAt, againAt});
        // Without a watch (the kernel refused one) it looks now and then.
        if (own.events < 0)
            until = std::min(until, now + std::chrono::milliseconds(20));
        pollfd fds[2] = {{own.events, POLLIN, 0}, {interrupt, POLLIN, 0}};
        ::poll(fds, 2, pollTimeout(until));
        now = Clock::now();
        const Told told = readEvents(own.events);
        const bool unwatched = own.events < 0 && now >= until;
        bool released = unwatched || told.released;
        const bool left = told.left;
        const bool freedLast = told.released || told.left ? told.freedLast : unwatched;
        // One ahead left: it took the lock (whose release tells) or gave up its wait (whose close
        // of the lock file tells).
        if (left && ordered) {
            before = ahead(own, own.place, false);
            // First now: the lock is free when the one that left gave its wait up, not when it
            // took the lock.
            tryNow = before == 0 && freedLast;
        }
        if (released && before == 0) {
            tryNow = true;
            looksAgain = 0;
        }
        if (left || released)
            passAt = freedLast && before > 0 ? now + before * kHandOff : Clock::time_point::max();
    }
}

void ProcessNamedLock::unlock()
{
    OfProcess& own = ofThisProcess();
    std::lock_guard<std::mutex> inProcess(own.mutex);
    if (own.holdFd < 0)
        return;
    // Free before the close that wakes the waiters, so that the first of them finds it free.
    ::flock(own.holdFd, LOCK_UN);
    closeFd(own.holdFd);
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
    if (interrupted)
        signal(fd);
    else
        drain(fd);
}

bool NamedLock::waitsInterrupted()
{
    return g_interrupted;
}

} // namespace Qor::Platform
