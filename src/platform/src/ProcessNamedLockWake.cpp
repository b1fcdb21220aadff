#include "ProcessNamedLock.h"

#include <Qor/Platform/ForkHandlers.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

// The wake aimed at the next waiter: the FIFO in each process's mark, which the process alone
// reads, and the writes that wake one waiting process, not all of them.

namespace Qor::Platform {

namespace {

// How long a release looks for a live waiter to wake among the places of the dead, at most: the
// waiters' looks on a timer find what it leaves.
constexpr auto kSearch = std::chrono::milliseconds(50);
// At most this many waiters woken by one release, each behind one that left its last wake unread.
constexpr int kMostWoken = 10;

// Opened for writing without waiting: a FIFO with no reader refuses (ENXIO) rather than blocks.
int openToWrite(int waiting, const std::string& wake)
{
    const ForkHandlers::Section section;
    return ::openat(waiting, wake.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
}

// A write to a FIFO whose reader went away (the waiter died or exec'd) raises SIGPIPE at the
// writing thread, which ends a host that keeps the signal's default: the signal is held back for
// the write and, where the write raised it, taken, so that the host never hears of it. Where the
// thread held it back already, one may be pending from before, which is left to the host; where it
// did not, none is (the write's own is the thread's, taken before one sent to the process).
// False where the FIFO has no reader.
bool writeByte(int fd)
{
    sigset_t pipe, before, pending;
    ::sigemptyset(&pipe);
    ::sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, &before);
    const bool heldBack = ::sigismember(&before, SIGPIPE) == 1;
    ::sigemptyset(&pending);
    const bool pendingBefore = heldBack && ::sigpending(&pending) == 0 && ::sigismember(&pending, SIGPIPE) == 1;
    const char byte = 1;
    ssize_t written = 0;
    // A full FIFO holds bytes enough to wake its reader.
    while ((written = ::write(fd, &byte, 1)) < 0 && errno == EINTR) {
    }
    const bool noReader = written < 0 && errno == EPIPE;
    if (noReader && !pendingBefore) {
        const timespec now{};
        while (::sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    if (!heldBack)
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return !noReader;
}

// Writes a byte to a FIFO open for writing (`always`, or where none lay unread there): the bytes
// that lay unread there (0 where `unreadToo` is false: not asked), -1 where it has no reader.
int tell(int fd, bool always, bool unreadToo)
{
    int unread = 0;
    if (unreadToo && ::ioctl(fd, FIONREAD, &unread) != 0)
        unread = 0;
    if ((always || unread == 0) && !writeByte(fd))
        return -1;
    return unread;
}

// The process's mark in a place's name.
std::string markOf(const std::string& place)
{
    const auto dash = place.find('-');
    return dash == std::string::npos ? place : place.substr(dash + 1);
}

} // namespace

// Open for reading and writing, so that the process's own reader never sees the FIFO's writers
// gone; close-on-exec, so that an exec leaves it without a reader, as it frees the mark's flock.
int ProcessNamedLock::makeWake(int mark)
{
    if (::mkfifoat(mark, kWakeName, 0600) != 0 && errno != EEXIST)
        return -1;
    return ::openat(mark, kWakeName, O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
}

int ProcessNamedLock::knockThrough(OfProcess& own, const std::string& place, bool always, bool unreadToo,
                                   int& fd) const
{
    if (fd < 0)
        fd = openToWrite(own.waitingFd, place + "/" + kWakeName);
    const int unread = fd < 0 ? -1 : tell(fd, always, unreadToo);
    if (unread >= 0)
        return unread;
    closeFd(fd);
    return alive(own.waitingFd, place) ? kDeaf : kGone;
}

int ProcessNamedLock::knock(OfProcess& own, const std::string& place, bool always) const
{
    // The place just ahead, whose FIFO the waiter holds open.
    if (!place.empty() && place == own.aheadPlace)
        return knockThrough(own, place, always, true, own.aheadFd);
    int fd = -1;
    const int unread = knockThrough(own, place, always, true, fd);
    closeFd(fd);
    return unread;
}

void ProcessNamedLock::wakeNext(OfProcess& own) const
{
    if (own.waitingFd < 0)
        return;
    own.wokePlace.clear();
    struct stat st {};
    if (::fstat(own.waitingFd, &st) != 0)
        st.st_nlink = 0;
    if (st.st_nlink == 2U)
        return;
    // The one place there, found without reading the folder; what it answers, there is no other
    // to wake.
    if (const std::string only = onlyPlaceIfNext(own, st.st_nlink); !only.empty()) {
        knockToWake(own, only, false);
        return;
    }
    std::lock_guard<std::mutex> reading(own.readMutex);
    const std::vector<std::string> places = waitingNames(own);
    const auto until = Clock::now() + kSearch;
    int woken = 0;
    for (const std::string& place : places) {
        // A thread of this process waits first: the one waiting on the kernel is told through
        // the FIFO; one behind a hold of the process is woken by the release itself.
        if (place == own.place) {
            if (own.wakeFd >= 0 && (own.queue.empty() || own.queue.front()->asking))
                writeByte(own.wakeFd);
            return;
        }
        const int unread = knockToWake(own, place, true);
        // A live waiter woken, or one that cannot be told (its look on a timer finds the lock
        // free); the next as well where the one woken left its last wake unread (stopped or
        // frozen: the one behind passes it).
        if (unread == kDeaf || unread == 0 || (unread > 0 && ++woken >= kMostWoken) || Clock::now() >= until)
            return;
    }
}

int ProcessNamedLock::knockToWake(OfProcess& own, const std::string& place, bool unreadToo) const
{
    const std::string mark = markOf(place);
    own.wokePlace.clear();
    if (own.knockFd >= 0 && own.knockId == mark) {
        const int unread = tell(own.knockFd, true, unreadToo);
        if (unread >= 0) {
            own.wokePlace = place;
            return unread;
        }
    }
    // Another process's, or that one's gone (its place is judged as it is opened).
    closeFd(own.knockFd);
    own.knockId.clear();
    int fd = -1;
    const int unread = knockThrough(own, place, true, unreadToo, fd);
    if (unread >= 0)
        own.wokePlace = place;
    // Kept for the next release, but by a process short of descriptors.
    if (fd >= 0 && !nearTheLimit({fd})) {
        own.knockFd = fd;
        own.knockId = mark;
    } else {
        closeFd(fd);
    }
    return unread;
}

void ProcessNamedLock::holdAhead(OfProcess& own, const std::string& place) const
{
    if (place == own.aheadPlace && own.aheadFd >= 0)
        return;
    closeFd(own.aheadFd);
    own.aheadPlace = place;
    if (place.empty() || own.waitingFd < 0)
        return;
    own.aheadFd = openToWrite(own.waitingFd, place + "/" + kWakeName);
    // No reader: that process is gone, and its place with it.
    if (own.aheadFd < 0 && !alive(own.waitingFd, place))
        own.aheadPlace.clear();
}

} // namespace Qor::Platform
