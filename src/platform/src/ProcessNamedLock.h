#pragma once

#include <Qor/Platform/NamedLock.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

namespace Qor::Platform {

// flock on "<name>.lock" is the lock: the kernel alone says who holds it, and frees it when its
// holder dies or starts another program (the process keeps one file of it open, close-on-exec,
// so that a hold needs no descriptor of its own).
//
// Order is a preference among the waiters, never a gate: each waiting process keeps a folder of
// its own in "<name>.queue/waiting", named by a number that a counter in the queue gives at its
// arrival (so that no clock of the process's own, which a time namespace offsets, orders it) and
// held with a flock, which the kernel drops at its death or exec (then any waiter removes it;
// the marks the dead leave in "idle", a newcomer removes once they are many).
//
// The wake is aimed: each process's folder holds a FIFO that the process keeps open for reading
// for its life (close-on-exec). A release, or a first waiter that gives a free lock up, writes
// one byte to the FIFO of the first live place in the folder alone, and to the next as well
// where the first has not read its last byte (stopped, frozen); a FIFO with no reader is a dead
// or exec'd process's, whose place is judged by its flock. A release keeps the FIFO it wrote to
// open, and writes there again while that process's place is the one to wake (two signers taking
// turns); where one place alone waits, numbered next after the releaser's own, it needs no
// reading of the folder to find it. That process's next wait, where the place whose turn it is
// is the one it woke (its wake not yet taken), asks neither whether the lock is free nor whether
// the wake was read: that place's hand-off counts from then; found alone waiting, it is the one
// ahead with no reading of the folder. A waiter behind one place alone, or one woken, whose place
// just ahead is gone, is first. The first waiter sleeps in poll on its FIFO, on an inotify
// watch of the lock file (the kernel's close of a dead or exec'd holder's file) and on a look on
// a timer, for what nobody tells (a file or folder made anew, a watch refused).
// A waiter behind others keeps no watch: it holds the FIFO of the place just ahead of it open for
// writing, where the kernel tells it of that process's death or exec, and looks on a timer of a
// hand-off (a quarter of a second a place ahead): one that sees the lock free while the first
// place leaves its byte unread for a whole hand-off takes the lock itself, so a stopped or frozen
// waiter costs the others at most that, once for each process: one that passed it no longer
// leaves it a free lock. Where a FIFO, a watch or a descriptor is refused, waits look on a short
// timer: a lost wake costs that look's delay, never the deadline.
// No process id and no shared memory is trusted; the folder must be the user's alone. The
// reading and clean-up of the queue stop at the caller's deadline and answer from what was read.
//
// A holder checks, once it has the flock, that the path still names the file it locked: a file
// removed, or a folder made anew, is no longer the lock others take, and the path's is taken.
// A waiter's look on a timer also finds its queue made anew (the runtime folder removed and made
// again at a logout and login): it joins the new one, at its end, where releases are told. While
// the folder itself is missing, a wait looks for its return for a moment (a removal and making
// anew), within its deadline, before it gives up.
//
// A waiter behind others whose deadline nears takes a lock it finds free at its last look (a
// tenth of its patience before the deadline, at most a second): the places ahead may be a crash
// loop's thousands that a starved machine cannot judge in time; a free lock is better taken late
// than a wait failed.
//
// Threads of one process queue among themselves; only the first of them waits on the kernel,
// with the process's place in the order, which then passes to the next: at once where the first
// stopped waiting, at the release where it took the lock (so that it is woken once, not at the
// take and again at the release). Where the process's place is the first of all at that release,
// the hold passes to that thread as it is, the lock file untouched: no other process is ahead.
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
        // Wakes it when it becomes the first of the process's waiters (eventfd), or, first behind
        // a thread that took the lock, at that thread's release.
        int wake = -1;
        // Whether it waits on the kernel for the process (the first of its waiters, woken through
        // the process's FIFO).
        bool asking = false;
        // Whether a release of the process passed the hold to it.
        bool given = false;
    };

private:
    // What one process owns; the descriptors are close-on-exec.
    struct OfProcess {
        int pid = 0;
        std::mutex mutex;
        // The process's open file of the lock, kept from its first use, and whether a thread holds
        // the lock through it. Only the first waiting thread uses the file while threads wait; a
        // holder's release is the one change meanwhile. Its identity is read once, at its open.
        int lockFd = -1;
        dev_t lockDev = 0;
        ino_t lockIno = 0;
        std::atomic<bool> held{false};
        // The queue's folders, open; -1 where they could not be made (waits then go unordered).
        // The waiting folder's identity, read at its open, tells whether its path names another.
        int waitingFd = -1;
        dev_t waitingDev = 0;
        ino_t waitingIno = 0;
        int idleFd = -1;
        // The process's place, held by flock for its life: in "idle" under `id`, or in "waiting"
        // under `place` while a thread waits.
        int markFd = -1;
        std::string id;
        std::string place;
        // The order's counter as this process last saw it, and the highest number of a place
        // it read since (the counter is at least that: a newcomer's first try is most often right).
        std::uint64_t ticket = 0;
        std::atomic<std::uint64_t> seenTicket{0};
        // The FIFO that wakes the process's first waiting thread, in its place's folder, open for
        // reading; made at the first wait, so that a process that never waits costs the folder
        // nothing more (-1 until then, or where none could be made: its waits look on a short
        // timer).
        int wakeFd = -1;
        // The FIFO of the place just ahead of the first waiting thread, open for writing while it
        // waits behind it, which the kernel marks when its reader (that process) is gone.
        int aheadFd = -1;
        std::string aheadPlace;
        // The FIFO of the process a release last woke, open for writing, and that process's mark:
        // a release that wakes it again writes there at once (two signers take turns with each
        // other); a write its reader is gone from tells of its death or exec as an open would.
        int knockFd = -1;
        std::string knockId;
        // The place that release woke, whose process took its wake: a wait of this process whose
        // turn that place has is behind it as the release left it (see askTheKernel's first look).
        std::string wokePlace;
        // The inotify descriptor the first waiting thread waits through, kept from the first wait
        // on (making one anew for each wait costs the kernel a grace period at its close), and
        // the identity of the lock file its watch was made for: kept across waits while the
        // process's open file of the lock is that one.
        int events = -1;
        dev_t watchDev = 0;
        ino_t watchIno = 0;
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
    // Moved: the queue was made anew, which the wait joins.
    enum class Outcome { Taken, TimedOut, Interrupted, Moved };
    using Clock = std::chrono::steady_clock;
    // The places ahead of a waiter: how many count, the first that is not passed (whose turn it
    // is: "" when none), and the one just ahead.
    struct Ahead {
        int count = 0;
        std::string turn;
        std::string next;
    };
    // The FIFO's name in a place's folder.
    static constexpr const char* kWakeName = "w";
    // What knock() found at a place other than the bytes left unread there.
    static constexpr int kGone = -2;
    static constexpr int kDeaf = -1;
    // Every waiter's look on a timer where nothing can tell it (no FIFO, no place, no interruption
    // descriptor).
    static constexpr auto kDeafLook = std::chrono::milliseconds(20);

    // Empties an eventfd or a FIFO.
    static void drain(int fd);
    // The descriptor that ends the process's interruptible waits; -1 where the process has none left
    // for it (its waits then look on a timer).
    static int interruptFdOrNone();
    // poll's timeout for a wait until `until`.
    static int pollTimeout(Clock::time_point until);

    OfProcess& ofThisProcess();
    // Judges the folder and opens the queue, again when the queue's folder was made anew since
    // (a logout and login, a clean-up of the folder), judging the dead's marks until `deadline`;
    // the caller holds own.mutex. Answers the waiting folder's link count where it read it just
    // now (0 otherwise), which tells the caller's next look whether anyone waits.
    nlink_t open(OfProcess& own, Clock::time_point deadline) const;
    // As open, waiting for a missing folder's return (or its being given to the user) for a moment
    // within `deadline`.
    nlink_t openWhenThere(OfProcess& own, Clock::time_point deadline, int interrupt) const;
    // Forgets the queue's folders, the process's mark and place in them (gone with them).
    static void forgetQueue(OfProcess& own);
    // Whether the queue's path names a folder other than the one the process waits in: made anew,
    // or removed with its folder, which is there again.
    bool queueMadeAnew(const OfProcess& own) const;
    // Whether a process that waits without a place (its queue could not be made or joined) finds a
    // queue to join now.
    bool queueToJoin(const OfProcess& own) const;
    // Whether the highest of these descriptors lies so near the process's limit that fewer than a
    // hold's work needs are left above it: the process keeps none of them past a wait then.
    static bool nearTheLimit(std::initializer_list<int> fds);
    // Closes the open files, without unlocking: in a child they are the parent's.
    static void closeFiles(OfProcess* own);
    // A child's inherited files close, its state starts anew (fork handler).
    void forgetInChild();
    static void forgetAllInChild();
    // Opens the lock file to be kept, as own.lockFd, and reads its identity; false where its
    // folder is missing (being made anew: a wait looks again).
    bool openLockFile(OfProcess& own) const;
    // Whether the path still names the file open as own.lockFd.
    bool namesTheFile(const OfProcess& own) const;
    // Takes the lock through the process's file of it, opened anew when the path names another.
    bool take(OfProcess& own) const;
    // Whether the lock is free now, told by a shared hold that takes nothing.
    static bool freeNow(OfProcess& own);
    // Wakes the first live waiter of the queue, which the lock is left free for.
    void wakeNext(OfProcess& own) const;
    // As knock, through the place's FIFO open in `fd`, or opened anew there where it is -1; left
    // open in `fd` (-1 where it could not be opened or had no reader: the place judged then);
    // `unreadToo` as for knockToWake.
    int knockThrough(OfProcess& own, const std::string& place, bool always, bool unreadToo, int& fd) const;
    // As knock(own, place, true) for a release, through the FIFO kept open where the place is
    // that of the process last woken; `unreadToo`: the bytes left unread are told (0 otherwise,
    // where no place behind it could be woken as well).
    int knockToWake(OfProcess& own, const std::string& place, bool unreadToo) const;
    // Writes a byte to the FIFO of a place (`always`, or where none lay unread): the bytes that lay
    // unread there; kGone for the place of a process gone (then removed), kDeaf for a live one
    // without a FIFO to be told through.
    int knock(OfProcess& own, const std::string& place, bool always) const;
    // Holds the FIFO of the place just ahead open for writing (own.aheadFd, -1 where it cannot).
    void holdAhead(OfProcess& own, const std::string& place) const;
    // A mark of the process's own in the idle folder, held for its life; -1 when none can be made.
    static int makeMark(int idle, std::string& id);
    // The FIFO a process's mark holds, open for reading; -1 where it cannot be made.
    static int makeWake(int mark);
    // Whether a place is in the waiting folder: 1 there, 0 gone, -1 where it cannot be told.
    static int placeThere(const OfProcess& own, const std::string& place);
    // Whether the kernel still holds a mark's flock for its owner; a mark of the dead is removed.
    static bool alive(int folder, const std::string& name);
    // The places in the waiting folder, sorted; the caller holds own.readMutex.
    static std::vector<std::string> waitingNames(OfProcess& own);
    // Whether the process's place is the first in the waiting folder.
    static bool placeIsFirst(OfProcess& own);
    // Where one place alone waits (`links`: the waiting folder's link count, just read) and the
    // process took the last number it knows of: the place of the process it woke last, numbered
    // next, if it is there (as two processes taking turns find it); "" otherwise.
    static std::string onlyPlaceIfNext(OfProcess& own, nlink_t links);
    // The next number of the order; 0 when there is none to take.
    static std::uint64_t takeTicket(OfProcess& own);
    // Whether no waiter of any process is ahead of a newcomer (the dead among them judged until
    // `judgeUntil`; Clock::time_point::min(): none judged); `links`: the waiting folder's link
    // count as just read (0: read it).
    bool noneWaiting(OfProcess& own, Clock::time_point judgeUntil, nlink_t links = 0) const;
    // The live waiters' places ahead of `place` ("" : all), the earliest of them judged by the
    // kernel until `judgeUntil` (the places of the dead are removed); none when all of them were
    // passed, who count otherwise; `pass`: the first of them not passed yet is passed from now on;
    // `links` as for noneWaiting.
    Ahead ahead(OfProcess& own, const std::string& place, Clock::time_point judgeUntil, bool pass = false,
                nlink_t links = 0) const;
    // Moves the process's place to the ticket's (0: back to idle).
    void movePlace(OfProcess& own, std::uint64_t ticket) const;
    // The wait of lock() and try_lock_until(); `interruptible`: interruptWaits ends it.
    bool wait(std::chrono::steady_clock::time_point deadline, bool interruptible);
    // What a wait of the process knew as it came, where no other thread of the process waited or
    // held the lock: the place the process's last release woke ("" : none), and whether that
    // place, not passed, was the one place waiting.
    struct Arrival {
        std::string woke;
        bool alone = false;
    };
    // The first waiting thread's wait on the kernel, from the place moved for it, own.mutex not held.
    Outcome askTheKernel(OfProcess& own, std::chrono::steady_clock::time_point deadline, bool interruptible,
                         const Arrival& came);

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
