#include "ProcessNamedLock.h"

#include <Qor/Platform/ForkHandlers.h>
#include <Qor/Platform/PlatformError.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <string>

#include <poll.h>
#include <sys/inotify.h>

// The first waiting thread's wait on the kernel: its looks at the places ahead, the wake it sleeps
// for, and the look on a timer for what nobody tells.

namespace Qor::Platform {

namespace {

using Clock = std::chrono::steady_clock;

// How long a waiter lets the one ahead of it take a free lock, for each place between them: long
// enough that one a loaded machine has not run yet since the release is not taken for a stopped
// one (a tenth of a second was not, on a loaded build machine).
constexpr auto kHandOff = std::chrono::milliseconds(250);
// At most this many hand-offs in a row: a waiter behind more places than that (stopped, or
// not yet judged) takes a lock that stayed free that long.
constexpr int kMostHandOffs = 10;
// The first waiter's look on a timer, for what nobody tells (kDeafLook's where nothing can tell
// it).
constexpr auto kLook = std::chrono::milliseconds(200);
// A waiter behind others takes a free lock at its last look, this long before its deadline at
// most (a tenth of its patience where that is shorter).
constexpr auto kLastLook = std::chrono::seconds(1);
// What a waiter's watch of the lock file hears: a close (a release, a wait given up, a holder's
// death or exec).
constexpr std::uint32_t kCloses = IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_DONT_FOLLOW;
// After a release that a first waiter found taken: looks again, in case the release it was told
// of was a dying holder's, whose lock the kernel frees just after it tells (later each time, for a
// dying process that a loaded machine keeps waiting).
constexpr std::chrono::milliseconds kLooksAgain[] = {std::chrono::milliseconds(10), std::chrono::milliseconds(100),
                                                     std::chrono::milliseconds(1000)};

// Reads what a waiter's inotify descriptor told since it was last read (closes of the lock file
// alone are watched).
void readEvents(int events)
{
    alignas(inotify_event) char buffer[4096];
    for (long n; events >= 0 && (n = ::read(events, buffer, sizeof buffer)) > 0;) {
        // A read that left room for the largest event took every event there was.
        if (n <= static_cast<long>(sizeof buffer - sizeof(inotify_event) - NAME_MAX - 1))
            break;
    }
}

// The hand-off a waiter leaves those ahead of it.
std::chrono::milliseconds handOff(int ahead)
{
    return std::min(ahead, kMostHandOffs) * kHandOff;
}

} // namespace

ProcessNamedLock::Outcome ProcessNamedLock::askTheKernel(OfProcess& own, Clock::time_point deadline,
                                                          bool interruptible, const Arrival& came)
{
    // A folder made anew refuses the lock file for a moment (missing, or root's before it is
    // given to the user): the wait looks again, to its deadline.
    const auto unlessRefused = [](auto&& step) {
        try {
            return step();
        } catch (const PlatformError& e) {
            if (e.code() != EACCES)
                throw;
            return false;
        }
    };
    // The file that tells whether the lock is free (a newcomer behind others has not opened it;
    // none while its folder is missing).
    if (own.lockFd < 0) {
        const ForkHandlers::Section section;
        unlessRefused([&] { return openLockFile(own); });
    }
    const bool ordered = !own.place.empty();
    // Before the first look: a release that finds no FIFO yet leaves the lock to that look.
    if (ordered && own.wakeFd < 0) {
        const ForkHandlers::Section section;
        own.wakeFd = makeWake(own.markFd);
    }
    // A wake written before this wait (by a release that read the folder as the process left it)
    // wakes its first poll: a try more, read then.
    const int interrupt = interruptible ? interruptFdOrNone() : -1;
    // The FIFO of the one ahead is held only while this thread waits behind it.
    struct LetGo {
        OfProcess& own;
        ~LetGo()
        {
            closeFd(own.aheadFd);
            own.aheadPlace.clear();
        }
    } letGo{own};

    // Those ahead are read at the first look.
    Ahead seen{ordered ? 1 : 0, {}, {}};
    // Whether the lock file's watch was made for this wait, which the first waiter alone keeps.
    bool watched = false;
    // The place whose turn it is, seen since then leaving a free lock and its wake untaken.
    std::string untaken;
    Clock::time_point untakenSince;
    Clock::time_point againAt = Clock::time_point::max();
    Clock::time_point lookAt = Clock::now();
    const Clock::time_point lastLook =
        deadline == Clock::time_point::max() || deadline <= lookAt
            ? deadline
            : deadline - std::min<Clock::duration>(kLastLook, (deadline - lookAt) / 10);
    // The queue was judged as the wait joined it; later looks judge whether it was made anew, or,
    // for a wait without a place, whether there is one to join now.
    bool looked = false;
    // Whether the look that comes is one a wake brought.
    bool woken = false;
    Clock::time_point joinAt = lookAt + kLook;
    std::size_t looksAgain = std::size(kLooksAgain);
    bool tryNow = true;
    for (;;) {
        if (interruptible && waitsInterrupted())
            return Outcome::Interrupted;
        auto now = Clock::now();
        bool passing = false;
        bool late = false;
        if (seen.count > 0 && now >= lookAt) {
            // A wake came through the queue it waits in, which another reads: not one made anew.
            if (looked && !woken && queueMadeAnew(own))
                return Outcome::Moved;
            const bool told = woken;
            woken = false;
            // The look of a waiter behind others: those ahead judged anew, and the lock passed to
            // it where the first of them leaves a free lock untaken for a whole hand-off, or where
            // its deadline nears. The first look judges none: the one just ahead is judged as its
            // FIFO is held, the others by those behind them, and the looks after this one.
            // Where the place whose turn it is at the first look is the one the process's release
            // just woke, its wake lies unread and the lock free as the release left them, and its
            // hand-off counts from now; found alone as the wait came, it is the one ahead without
            // a reading of the folder (where its FIFO is there no more, it is read as any other).
            // Behind one place alone, which is gone: first; so too behind more, where a wake
            // came and the one just ahead is gone: the release that woke it found it first (or
            // found those ahead leaving their wakes unread: passed already by the one that took the
            // lock before it).
            const bool firstLook = !looked && !came.woke.empty() && now < lastLook;
            bool justWoken = false;
            if (firstLook && came.alone) {
                holdAhead(own, came.woke);
                justWoken = own.aheadFd >= 0;
            }
            if (justWoken)
                seen = Ahead{1, came.woke, came.woke};
            else if (looked && (seen.count == 1 || told) && !seen.next.empty() && placeThere(own, seen.next) == 0)
                seen = Ahead{};
            else
                seen = ahead(own, own.place, looked ? std::min(deadline, lastLook) : Clock::time_point::min());
            justWoken = justWoken || (firstLook && seen.turn == came.woke);
            looked = true;
            holdAhead(own, seen.next);
            const bool free = seen.count > 0 && (justWoken || freeNow(own));
            const int unread = justWoken ? 1 : free ? knock(own, seen.turn, false) : 0;
            late = free && Clock::now() >= lastLook;
            if (unread == 0 || unread == kGone) {
                untaken.clear();
            } else if (untaken != seen.turn) {
                untaken = seen.turn;
                untakenSince = now;
            } else {
                passing = now - untakenSince >= handOff(seen.count);
            }
            // One gone is followed by a look at once.
            lookAt = unread == kGone ? now
                                     : now + (own.aheadFd < 0 || (interruptible && interrupt < 0) ? kDeafLook
                                                                                                 : handOff(seen.count));
            lookAt = std::min(lookAt, now < lastLook ? lastLook : now + kLook);
        }
        if (seen.count == 0 && !watched) {
            // First: the watch comes before the look, so that no close after that look goes unseen;
            // its look on a timer counts from now, not from the hand-off it waited behind.
            // A watch made for the file open now stays; what it told since the last wait comes in
            // its first poll (a try more, no close missed).
            watched = true;
            lookAt = now;
            closeFd(own.aheadFd);
            if (own.events < 0) {
                own.events = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
                own.watchIno = 0;
            }
            if (own.events >= 0 && (own.watchDev != own.lockDev || own.watchIno != own.lockIno)) {
                if (::inotify_add_watch(own.events, path_.c_str(), kCloses) < 0) {
                    closeFd(own.events);
                } else {
                    own.watchDev = own.lockDev;
                    own.watchIno = own.lockIno;
                }
                readEvents(own.events);
            }
            tryNow = true;
        }
        if (now >= againAt) {
            againAt = Clock::time_point::max();
            tryNow = true;
        }
        if ((tryNow && seen.count == 0) || passing || late) {
            // A thread of the process holds it through the same file, which a try would take too.
            if (!own.held && unlessRefused([&] { return take(own); })) {
                if (passing)
                    ahead(own, own.place, Clock::time_point::min(), true);
                return Outcome::Taken;
            }
            untaken.clear();
            if (tryNow && looksAgain < std::size(kLooksAgain))
                againAt = now + kLooksAgain[looksAgain++];
        }
        tryNow = false;
        if (now >= deadline)
            return Outcome::TimedOut;
        // The first waiter's look on a timer, for what nobody tells; a short one where nothing can
        // tell it.
        const bool first = seen.count == 0;
        if (first && lookAt <= now)
            lookAt = now + (own.wakeFd < 0 || !ordered || (interruptible && interrupt < 0) ? kDeafLook : kLook);
        pollfd fds[4] = {{own.wakeFd, POLLIN, 0},
                         {interrupt, POLLIN, 0},
                         {first ? own.events : -1, POLLIN, 0},
                         {first ? -1 : own.aheadFd, 0, 0}};
        ::poll(fds, 4, pollTimeout(std::min({deadline, againAt, lookAt})));
        now = Clock::now();
        // Woken: a release (then the lock is free), or one behind that saw the lock free.
        if (fds[0].revents != 0) {
            drain(own.wakeFd);
            tryNow = true;
            if (!first) {
                lookAt = now;
                woken = true;
            }
        }
        // A close of the lock file: a holder's death or exec, whose lock the kernel frees just after.
        if (fds[2].revents != 0) {
            readEvents(own.events);
            tryNow = true;
            looksAgain = 0;
        }
        // The process just ahead died or started another program.
        if (fds[3].revents != 0) {
            closeFd(own.aheadFd);
            lookAt = now;
        }
        if (!first || now < lookAt)
            continue;
        tryNow = true;
        // Nobody tells of a queue or a file made anew: the watch and the file are the path's again.
        if (ordered && queueMadeAnew(own))
            return Outcome::Moved;
        if (!ordered && now >= joinAt) {
            joinAt = now + kLook;
            if (queueToJoin(own))
                return Outcome::Moved;
        }
        if (!own.held && own.lockFd >= 0 && !namesTheFile(own)) {
            closeFd(own.lockFd);
            own.watchIno = 0;
            watched = false;
        }
    }
}

} // namespace Qor::Platform
