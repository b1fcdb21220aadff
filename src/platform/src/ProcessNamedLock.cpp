#include "ProcessNamedLock.h"

#include <Qor/Platform/ForkHandlers.h>
#include <Qor/Platform/PlatformError.h>
#include <Qor/Platform/ProcessRecord.h>
#include <Qor/Platform/ProcessTable.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Qor::Platform {

namespace {

constexpr std::uint32_t kMagic = 0x6b685131;
constexpr int kSlots = 200;

} // namespace

// The queue every process of the user maps, read and written only with the queue file's flock
// held. A slot is a waiter (ticket 0: free); the lowest ticket is the first.
struct ProcessNamedLock::Page {
    struct Slot {
        std::uint64_t ticket;
        std::int32_t pid;
        std::uint32_t spare;
    };
    std::uint32_t magic;
    std::uint32_t slots;
    std::uint64_t nextTicket;
    // The process whose thread holds the lock, 0 when none is known: the first waiter watches it.
    std::int32_t holderPid;
    std::uint32_t spare;
    Slot slot[kSlots];
};

namespace {

using Page = ProcessNamedLock::Page;

// The waits of this process's threads, each by the read end of its FIFO, so that the module's
// end can wake them. Plain values and a never-destroyed record: a thread may wait while the
// process ends; a forked child starts a record of its own (it has none of those threads).
struct Waits {
    std::mutex mutex;
    std::vector<int> fifos;
};
ProcessRecord<Waits> g_waits;
std::atomic<bool> g_interrupted{false};

Waits& waits()
{
    return g_waits.get();
}

void wake(int fd)
{
    const char byte = 1;
    while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
    }
}

// The queues this process has mapped, by its id and the queue's path: the first lock object of a
// process to map a queue frees the slots left in its id by a dead process that had it before; a
// later one finds the slots of its own process's waiters there. Never destroyed, and made anew
// in a forked child, as above.
struct Mapped {
    std::mutex mutex;
    std::set<std::string> queues;
};
ProcessRecord<Mapped> g_mapped;

Mapped& mappedQueues()
{
    return g_mapped.get();
}

// Every lock object of the process, so that a forked child closes what it inherited.
constexpr int kLocks = 256;
std::atomic<ProcessNamedLock*> g_locks[kLocks];

// The queue's own short section: the process's mutex is held by the caller, the flock excludes
// the other processes. Held for microseconds by whoever holds it, so its wait has no deadline.
class Section {
public:
    explicit Section(int fd) : fd_(fd)
    {
        while (::flock(fd_, LOCK_EX) != 0)
            if (errno != EINTR)
                throw PlatformError::fromErrno("cannot lock the lock's queue", errno);
    }
    ~Section() { ::flock(fd_, LOCK_UN); }
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;

private:
    int fd_;
};

bool alive(int pid)
{
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

// Frees the slots of processes gone (killed while they waited) and forgets a holder gone.
// `ended`: a process the kernel told has ended, which a parent that has not reaped it yet still
// shows as there.
void sweep(Page& p, int self, int ended = 0)
{
    std::vector<std::pair<int, bool>> seen;
    const auto lives = [&](int pid) {
        for (const auto& [known, living] : seen)
            if (known == pid)
                return living;
        const bool living = pid == self || (pid != ended && alive(pid));
        seen.emplace_back(pid, living);
        return living;
    };
    for (Page::Slot& s : p.slot)
        if (s.ticket != 0 && !lives(s.pid))
            s.ticket = 0;
    if (p.holderPid != 0 && !lives(p.holderPid))
        p.holderPid = 0;
}

int first(const Page& p)
{
    int found = -1;
    for (int i = 0; i < kSlots; ++i)
        if (p.slot[i].ticket != 0 && (found < 0 || p.slot[i].ticket < p.slot[found].ticket))
            found = i;
    return found;
}

// The waiter just ahead of the slot's (-1: it is the first), or just behind it.
int neighbour(const Page& p, int mine, bool ahead)
{
    const std::uint64_t ticket = p.slot[mine].ticket;
    int found = -1;
    for (int i = 0; i < kSlots; ++i) {
        const std::uint64_t t = p.slot[i].ticket;
        if (t == 0 || i == mine || (ahead ? t > ticket : t < ticket))
            continue;
        if (found < 0 || (ahead ? t > p.slot[found].ticket : t < p.slot[found].ticket))
            found = i;
    }
    return found;
}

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

std::string fifoPath(const std::string& queuePath, int slot)
{
    return queuePath + "." + std::to_string(slot);
}

// The read end of the slot's FIFO, made when missing; whatever else holds the name is replaced.
int openFifo(const std::string& path)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0 && errno == ENOENT) {
            if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST)
                throw PlatformError::fromErrno("cannot make " + path, errno);
            fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
        }
        struct stat st {};
        if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode))
            return fd;
        if (fd >= 0)
            ::close(fd);
        ::unlink(path.c_str());
    }
    throw PlatformError(EEXIST, "cannot make " + path);
}

// Wakes the waiter of the slot; nothing when it no longer listens.
void notify(const std::string& queuePath, int slot)
{
    const int fd = ::open(fifoPath(queuePath, slot).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode))
        wake(fd);
    ::close(fd);
}

void drain(int fd)
{
    char bytes[64];
    while (::read(fd, bytes, sizeof bytes) > 0) {
    }
}

// A descriptor that tells when the process ends; -1 when it is gone already or the system
// cannot tell (errno says which).
int watchProcess(int pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

} // namespace

ProcessNamedLock::ProcessNamedLock(std::string path, Holders holders)
    : path_(std::move(path)), perHolder_(holders == Holders::OnePerObject)
{
    const std::string suffix = ".lock";
    queuePath_ = path_.size() > suffix.size() && path_.compare(path_.size() - suffix.size(), suffix.size(), suffix) == 0
                     ? path_.substr(0, path_.size() - suffix.size()) + ".turn"
                     : path_ + ".turn";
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

void ProcessNamedLock::closeFiles(const OfProcess* own)
{
    if (own != nullptr && own->fd >= 0)
        ::close(own->fd);
    if (own != nullptr && own->queueFd >= 0)
        ::close(own->queueFd);
}

ProcessNamedLock::~ProcessNamedLock()
{
    if (registered_ >= 0)
        g_locks[registered_].store(nullptr);
    OfProcess* own = own_.load();
    if (own == nullptr)
        return;
    // A holder that goes without letting go still hands the lock to the first waiter.
    if (own->pid == ProcessTable::currentPid()) {
        try {
            unlock();
        } catch (...) {
        }
    }
    closeFiles(own);
    // A parent's state inherited by fork stays: its mutex may be held by a thread that does not
    // exist here.
    if (own->pid == ProcessTable::currentPid()) {
        if (own->page != nullptr)
            ::munmap(own->page, sizeof(Page));
        delete own;
    }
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
    // The FIFOs of the parent's waiting threads are theirs; the child waits on its own.
    if (Waits* w = g_waits.made())
        for (const int fd : w->fifos)
            ::close(fd);
    g_waits.forgetInChild();
    // The parent's record is its own, its mutex perhaps held by a thread the child lacks.
    g_mapped.forgetInChild();
}

void ProcessNamedLock::open(OfProcess& own)
{
    if (own.fd < 0) {
        own.fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (own.fd < 0)
            throw PlatformError::fromErrno("cannot open " + path_, errno);
    }
    if (own.page != nullptr)
        return;
    if (own.queueFd < 0) {
        own.queueFd = ::open(queuePath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (own.queueFd < 0)
            throw PlatformError::fromErrno("cannot open " + queuePath_, errno);
    }
    Section section(own.queueFd);
    struct stat st {};
    if (::fstat(own.queueFd, &st) != 0)
        throw PlatformError::fromErrno("cannot read " + queuePath_, errno);
    if (static_cast<std::size_t>(st.st_size) < sizeof(Page) && ::ftruncate(own.queueFd, sizeof(Page)) != 0)
        throw PlatformError::fromErrno("cannot size " + queuePath_, errno);
    void* mapped = ::mmap(nullptr, sizeof(Page), PROT_READ | PROT_WRITE, MAP_SHARED, own.queueFd, 0);
    if (mapped == MAP_FAILED)
        throw PlatformError::fromErrno("cannot map " + queuePath_, errno);
    Page& p = *static_cast<Page*>(mapped);
    if (p.magic != kMagic || p.slots != kSlots) {
        std::memset(&p, 0, sizeof p);
        p.magic = kMagic;
        p.slots = kSlots;
        p.nextTicket = 1;
    }
    // Slots in this process's name before any of its lock objects mapped the queue are a dead
    // process's whose id it got.
    bool firstOfProcess = false;
    {
        Mapped& m = mappedQueues();
        std::lock_guard<std::mutex> l(m.mutex);
        firstOfProcess = m.queues.insert(std::to_string(own.pid) + ":" + queuePath_).second;
    }
    if (firstOfProcess) {
        for (Page::Slot& s : p.slot)
            if (s.ticket != 0 && s.pid == own.pid)
                s.ticket = 0;
        if (p.holderPid == own.pid)
            p.holderPid = 0;
    }
    own.page = &p;
}

void ProcessNamedLock::lock()
{
    if (perHolder_) {
        OfProcess& own = ofThisProcess();
        std::lock_guard<std::mutex> inProcess(own.mutex);
        if (own.held)
            throw PlatformError(EDEADLK, "lock already held by this holder: " + path_);
    }
    if (!wait(std::chrono::steady_clock::time_point::max(), !perHolder_))
        throw PlatformError(ECANCELED, "wait for " + path_ + " interrupted");
}

bool ProcessNamedLock::try_lock()
{
    OfProcess& own = ofThisProcess();
    std::lock_guard<std::mutex> inProcess(own.mutex);
    open(own);
    Section section(own.queueFd);
    Page& p = *own.page;
    sweep(p, own.pid);
    // Never ahead of a waiter.
    if (own.held || first(p) >= 0 || !tryFlock(own.fd))
        return false;
    own.held = true;
    p.holderPid = own.pid;
    return true;
}

bool ProcessNamedLock::try_lock_until(std::chrono::steady_clock::time_point deadline)
{
    return wait(deadline, true);
}

bool ProcessNamedLock::lockUntil(std::chrono::steady_clock::time_point deadline)
{
    return wait(deadline, false);
}

bool ProcessNamedLock::waitBeyondTheQueue(std::chrono::steady_clock::time_point deadline, bool interruptible)
{
    // Short looks at first, for a hold about to end; then at most every 20 ms.
    std::chrono::microseconds pause(500);
    for (;;) {
        if (interruptible && g_interrupted)
            return false;
        if (try_lock())
            return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
    }
}

bool ProcessNamedLock::wait(std::chrono::steady_clock::time_point deadline, bool interruptible)
{
    using Clock = std::chrono::steady_clock;
    if (interruptible && g_interrupted)
        return false;
    OfProcess& own = ofThisProcess();
    const int self = own.pid;
    int mine = -1;
    std::uint64_t ticket = 0;
    {
        std::lock_guard<std::mutex> inProcess(own.mutex);
        // Its one holder already holds it: nothing to wait for.
        if (perHolder_ && own.held)
            return false;
        open(own);
        Section section(own.queueFd);
        Page& p = *own.page;
        // A dead waiter's slot is swept once this one waits: it is then the first at once.
        if (!own.held && first(p) < 0 && tryFlock(own.fd)) {
            own.held = true;
            p.holderPid = self;
            return true;
        }
        for (int i = 0; i < kSlots && mine < 0; ++i)
            if (p.slot[i].ticket == 0)
                mine = i;
        if (mine >= 0) {
            ticket = p.nextTicket++;
            p.slot[mine] = Page::Slot{ticket, self, 0};
        }
    }
    // More waiters than the queue holds: this one looks again now and then.
    if (mine < 0)
        return waitBeyondTheQueue(deadline, interruptible);

    // Leaves the queue: the waiter behind takes this one's place, and a new first is told.
    const auto leave = [&] {
        int tell[2] = {-1, -1};
        {
            std::lock_guard<std::mutex> inProcess(own.mutex);
            Section section(own.queueFd);
            Page& p = *own.page;
            if (p.slot[mine].ticket == ticket) {
                tell[0] = neighbour(p, mine, false);
                p.slot[mine].ticket = 0;
            }
            tell[1] = first(p);
        }
        for (const int slot : tell)
            if (slot >= 0)
                notify(queuePath_, slot);
    };

    int fifo = -1;
    try {
        fifo = openFifo(fifoPath(queuePath_, mine));
    } catch (...) {
        leave();
        throw;
    }
    {
        Waits& w = waits();
        std::lock_guard<std::mutex> l(w.mutex);
        w.fifos.push_back(fifo);
    }
    const auto done = [&](bool taken) {
        {
            Waits& w = waits();
            std::lock_guard<std::mutex> l(w.mutex);
            w.fifos.erase(std::remove(w.fifos.begin(), w.fifos.end(), fifo), w.fifos.end());
        }
        ::close(fifo);
        if (!taken)
            leave();
        return taken;
    };

    int ended = 0;
    bool firstLook = true;
    try {
        for (;;) {
            drain(fifo);
            if (interruptible && g_interrupted)
                return done(false);
            int watch = 0;
            bool unknownHolder = false;
            {
                std::lock_guard<std::mutex> inProcess(own.mutex);
                Section section(own.queueFd);
                Page& p = *own.page;
                // Slots of the dead go when the kernel tells a death, and at the first look;
                // otherwise each waiter watches the one ahead of it.
                if (ended != 0 || firstLook)
                    sweep(p, self, ended);
                firstLook = false;
                if (p.slot[mine].ticket != ticket) {
                    // The page was made anew under it (a damaged file): it queues again.
                    ticket = p.nextTicket++;
                    p.slot[mine] = Page::Slot{ticket, self, 0};
                }
                if (first(p) == mine) {
                    if (!own.held && tryFlock(own.fd)) {
                        own.held = true;
                        p.holderPid = self;
                        p.slot[mine].ticket = 0;
                        return done(true);
                    }
                    watch = own.held ? self : p.holderPid;
                    unknownHolder = watch == 0;
                } else {
                    watch = p.slot[neighbour(p, mine, true)].pid;
                }
            }
            const auto now = Clock::now();
            if (now >= deadline)
                return done(false);
            int timeout = -1;
            if (deadline != Clock::time_point::max())
                timeout = static_cast<int>(std::min<long long>(
                    INT_MAX, std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count()));
            // A holder that keeps no turn (another program's flock) tells nobody when it lets go.
            if (unknownHolder)
                timeout = timeout < 0 ? 20 : std::min(timeout, 20);
            pollfd fds[2] = {{fifo, POLLIN, 0}, {-1, POLLIN, 0}};
            if (watch != 0 && watch != self) {
                fds[1].fd = watchProcess(watch);
                if (fds[1].fd < 0 && errno == ESRCH)
                    continue;
                if (fds[1].fd < 0)
                    timeout = timeout < 0 ? 100 : std::min(timeout, 100);
            }
            const int n = fds[1].fd >= 0 ? 2 : 1;
            ::poll(fds, n, timeout);
            ended = 0;
            if (fds[1].fd >= 0) {
                if (fds[1].revents != 0)
                    ended = watch;
                ::close(fds[1].fd);
            }
        }
    } catch (...) {
        done(false);
        throw;
    }
}

void ProcessNamedLock::unlock()
{
    OfProcess& own = ofThisProcess();
    int next = -1;
    {
        std::lock_guard<std::mutex> inProcess(own.mutex);
        if (!own.held)
            return;
        own.held = false;
        ::flock(own.fd, LOCK_UN);
        if (own.page == nullptr)
            return;
        Section section(own.queueFd);
        Page& p = *own.page;
        if (p.holderPid == own.pid)
            p.holderPid = 0;
        // A first waiter that died meanwhile is the concern of the one behind it, which
        // watches it.
        next = first(p);
    }
    if (next >= 0)
        notify(queuePath_, next);
}

void NamedLock::interruptWaits(bool interrupted)
{
    g_interrupted = interrupted;
    if (!interrupted)
        return;
    Waits& w = waits();
    std::lock_guard<std::mutex> l(w.mutex);
    for (const int fd : w.fifos)
        wake(fd);
}

bool NamedLock::waitsInterrupted()
{
    return g_interrupted;
}

} // namespace Qor::Platform
