#include <Qor/Platform/Locations.h>
#include <Qor/Platform/NamedLock.h>
#include <Qor/Platform/PlatformError.h>

#include "ChildProcess.h"
#include "PlatformErrorCode.h"
#include "Poll.h"
#include "ScopedEnv.h"
#include "TestEnvironment.h"

#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using Qor::Platform::Locations;
using Qor::Platform::NamedLock;
using Qor::Platform::PlatformError;

namespace {

std::string lockFile(const std::string& name)
{
    return Locations::join(Locations::runtimeDir(), name + ".lock");
}

// Whether another process (util-linux flock) finds the lock free at this moment.
bool freeForAnotherProcess(const std::string& name)
{
    return Qor::Test::run("flock -n '" + lockFile(name) + "' true") == 0;
}

} // namespace

TEST(NamedLockTest, ExcludesOtherProcessesUntilUnlocked)
{
    auto lock = NamedLock::open("namedlock_test_a");
    EXPECT_TRUE(freeForAnotherProcess("namedlock_test_a"));
    lock->lock();
    EXPECT_FALSE(freeForAnotherProcess("namedlock_test_a"));
    lock->unlock();
    EXPECT_TRUE(freeForAnotherProcess("namedlock_test_a"));
}

TEST(NamedLockTest, ExcludesThreadsOfOneProcess)
{
    // Each thread with a holder of its own, or all of them on the process's one object.
    const auto processLock = NamedLock::openForProcess("namedlock_test_threads");
    const std::function<std::unique_ptr<NamedLock>()> ways[] = {
        [] { return NamedLock::open("namedlock_test_threads"); },
        [] { return std::unique_ptr<NamedLock>(); },
    };
    for (const auto& holder : ways) {
        std::atomic<int> inside{0};
        std::atomic<int> overlaps{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 50; ++i) {
                    auto own = holder();
                    std::lock_guard<NamedLock> guard(own ? *own : *processLock);
                    if (inside.fetch_add(1) != 0)
                        ++overlaps;
                    std::this_thread::yield();
                    inside.fetch_sub(1);
                }
            });
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(overlaps.load(), 0);
    }
}

// The process's lock keeps its file open between holds, where no program it starts inherits it,
// and a child made by fork holds it on its own: not while the parent holds it, and without
// releasing the parent's hold.
TEST(NamedLockTest, AProcessLockIsHeldOnItsOwnByAForkedChild)
{
    auto lock = NamedLock::openForProcess("namedlock_test_p");
    lock->lock();
    EXPECT_FALSE(freeForAnotherProcess("namedlock_test_p"));
    const std::string heldFiles = Qor::Test::capture("ls -l /proc/self/fd/");
    EXPECT_EQ(std::string::npos, heldFiles.find("namedlock_test_p.lock")) << heldFiles;

    EXPECT_EQ(0, Qor::Test::runInChildProcess([&] { return lock->try_lock() ? 1 : 0; }));
    EXPECT_FALSE(freeForAnotherProcess("namedlock_test_p"));
    lock->unlock();
    EXPECT_TRUE(freeForAnotherProcess("namedlock_test_p"));

    EXPECT_EQ(0, Qor::Test::runInChildProcess([&] {
        lock->lock();
        const bool excludes = !freeForAnotherProcess("namedlock_test_p");
        lock->unlock();
        return excludes ? 0 : 1;
    }));
    lock->lock();
    EXPECT_FALSE(freeForAnotherProcess("namedlock_test_p"));
    lock->unlock();
}

TEST(NamedLockTest, TryLockSeesAnotherHolderAndTheLockOfADeadHolderIsFree)
{
    // A holder in another process: flock holding the file (not passed to its command) while
    // the command waits on its input.
    Poco::Pipe in, out;
    Poco::ProcessHandle holder = Poco::Process::launch(
        "/bin/sh", {"-c", "exec flock -o '" + lockFile("namedlock_test_b") + "' sh -c 'echo held; read x'"},
        &in, &out, nullptr);
    Poco::PipeInputStream fromHolder(out);
    std::string line;
    std::getline(fromHolder, line);
    ASSERT_EQ(line, "held");

    auto lock = NamedLock::open("namedlock_test_b");
    EXPECT_FALSE(lock->try_lock());

    Poco::Process::kill(holder);
    holder.wait();
    in.close(); // ends the command too
    lock->lock(); // the system released the dead holder's lock
    EXPECT_FALSE(NamedLock::open("namedlock_test_b")->try_lock());
    lock->unlock();
    EXPECT_TRUE(NamedLock::open("namedlock_test_b")->try_lock());
}

TEST(NamedLockTest, RefusesNamesThatAreNotOneFileName)
{
    for (const char* name : {"", "../x", "a/b", ".hidden", "a b", "kms\nsigner"})
        EXPECT_THROW(NamedLock::open(name), PlatformError) << name;
    EXPECT_NO_THROW(NamedLock::open("kms_signer"));
}

// A wait bounded by its caller's deadline: false once the deadline passes while another holds
// the lock (never before it), and the lock once the holder lets go within it; each kind of lock
// object alike.
TEST(NamedLockTest, ATimedWaitEndsAtItsDeadlineOrTakesTheLockReleasedBeforeIt)
{
    using Clock = std::chrono::steady_clock;
    const std::function<std::unique_ptr<NamedLock>()> kinds[] = {
        [] { return NamedLock::open("namedlock_test_t"); },
        [] { return NamedLock::openForProcess("namedlock_test_t"); },
    };
    for (const auto& kind : kinds) {
        auto waiter = kind();
        // The holder takes and releases the lock on a thread of its own.
        std::atomic<bool> held{false}, release{false};
        std::thread holder([&] {
            auto lock = kind();
            lock->lock();
            held = true;
            while (!release)
                std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            lock->unlock();
        });
        while (!held)
            std::this_thread::yield();
        const auto start = Clock::now();
        EXPECT_FALSE(waiter->try_lock_until(start + std::chrono::milliseconds(300)));
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
        EXPECT_FALSE(freeForAnotherProcess("namedlock_test_t"));

        release = true;
        EXPECT_TRUE(waiter->try_lock_until(Clock::now() + std::chrono::seconds(60)));
        holder.join();
        EXPECT_FALSE(freeForAnotherProcess("namedlock_test_t"));
        waiter->unlock();
        EXPECT_TRUE(freeForAnotherProcess("namedlock_test_t"));
    }
}

namespace {

using Clock = std::chrono::steady_clock;

// Who held a lock, in the order they held it: a file in the runtime folder that threads and
// processes append their names to while they hold it.
class Record {
public:
    explicit Record(const std::string& name) : path_(Locations::join(Locations::runtimeDir(), name + ".record"))
    {
        std::remove(path_.c_str());
    }
    void add(const std::string& who) const
    {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        const std::string line = who + "\n";
        if (fd >= 0) {
            (void)!::write(fd, line.data(), line.size());
            ::close(fd);
        }
    }
    std::string read() const
    {
        std::ifstream in(path_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::string path_;
};

// A waiter for the lock: a thread of this process or a forked child, which holds the lock once
// its turn comes, adds its name to the record, and lets go.
class Waiter {
public:
    Waiter(bool process, NamedLock& lock, const Record& record, std::string name,
           Clock::duration patience = Qor::Test::timeLeft())
    {
        const auto body = [&lock, &record, name, patience, this](bool inChild) {
            if (!inChild)
                tid_ = static_cast<int>(::gettid());
            taken_ = lock.try_lock_until(Clock::now() + patience);
            if (!taken_)
                return 1;
            record.add(name);
            lock.unlock();
            return 0;
        };
        if (process)
            pid_ = Qor::Test::startChildProcess([body] { return body(true); });
        else
            thread_ = std::thread([body] { body(false); });
    }
    // Whether it sleeps in its turn now, queued.
    bool queued() const
    {
        return pid_ != 0 ? Qor::Test::sleepsInPoll(pid_) : tid_ != 0 && Qor::Test::sleepsInPoll(::getpid(), tid_);
    }
    // Whether it held the lock.
    bool end()
    {
        if (pid_ != 0)
            return Qor::Test::waitForChildProcess(pid_) == 0;
        thread_.join();
        return taken_;
    }
    int kill() { return Qor::Test::killChildProcess(pid_, SIGKILL); }
    int pid() const { return pid_; }

private:
    int pid_ = 0;
    std::thread thread_;
    std::atomic<int> tid_{0};
    std::atomic<bool> taken_{false};
};

// The kinds of lock object a holder takes a lock through: the process's one object that its
// threads share, or one of the holder's own.
struct LockKind {
    const char* name;
    std::unique_ptr<NamedLock> (*open)(const std::string&);
    bool oneForAll;
};
const LockKind lockKinds[] = {
    {"openForProcess", &NamedLock::openForProcess, true},
    {"open", &NamedLock::open, false},
};

// The lock objects of one test's holders, of one kind; each lives as long as the test.
class Holders {
public:
    Holders(const LockKind& kind, std::string name) : kind_(kind), name_(std::move(name)) {}
    // The object the next holder takes the lock through.
    NamedLock& next()
    {
        if (!kind_.oneForAll || objects_.empty())
            objects_.push_back(kind_.open(name_));
        return *objects_.back();
    }

private:
    const LockKind& kind_;
    std::string name_;
    std::deque<std::unique_ptr<NamedLock>> objects_;
};

// Starts the waiters in the order given, each once the one before it sleeps in its turn.
std::vector<std::unique_ptr<Waiter>> queueUp(const std::string& kinds, Holders& holders, const Record& record)
{
    std::vector<std::unique_ptr<Waiter>> waiters;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        waiters.push_back(std::make_unique<Waiter>(kinds[i] == 'P', holders.next(), record, std::to_string(i)));
        EXPECT_TRUE(Qor::Test::pollUntil([&] { return waiters.back()->queued(); })) << kinds << " waiter " << i;
    }
    return waiters;
}

std::string inOrder(std::size_t n, std::size_t from = 0)
{
    std::string lines;
    for (std::size_t i = from; i < n; ++i)
        lines += std::to_string(i) + "\n";
    return lines;
}

} // namespace

// The waiters of a lock take it in the order they came, threads of this process and other
// processes alike, once its holder lets go: the holder that lets go, or a thread that comes
// later, never takes it ahead of them. Each kind of lock object alike.
TEST(NamedLockTest, WaitersTakeTheLockInTheOrderTheyCame)
{
    for (const LockKind& kind : lockKinds) {
        // T: a thread of this process, P: another process.
        for (const std::string kinds : {"TTTTTT", "PPPPPP", "TPPTPT", "PTTPTP"}) {
            Holders holders(kind, "namedlock_test_order");
            const Record record("namedlock_test_order");
            NamedLock& lock = holders.next();
            lock.lock();
            auto waiters = queueUp(kinds, holders, record);
            lock.unlock();
            // Another thread comes at once: it queues behind.
            Waiter late(false, holders.next(), record, "late");
            for (auto& w : waiters)
                EXPECT_TRUE(w->end()) << kind.name << " " << kinds;
            EXPECT_TRUE(late.end());
            EXPECT_EQ(record.read(), inOrder(kinds.size()) + "late\n") << kind.name << " " << kinds;
        }
    }
}

// A waiter that stops waiting (its deadline passed, or the module ends the process's waits)
// leaves the queue: the one behind it is served in its place, and nothing of its wait is left.
// Each kind of lock object alike; a holder's own lock() is not ended by the module's end, as a
// holder's blocking wait never was.
TEST(NamedLockTest, AWaiterThatStopsWaitingLeavesItsPlaceToTheNext)
{
    struct Case {
        const char* name;
        Clock::duration patience;
        bool interrupt;
    };
    const Case cases[] = {
        {"deadline", std::chrono::milliseconds(300), false},
        {"interrupted", Qor::Test::timeLeft(), true},
    };
    for (const LockKind& kind : lockKinds)
        for (const Case& c : cases) {
            const std::string row = std::string(kind.name) + " " + c.name;
            Holders holders(kind, "namedlock_test_leave");
            const Record record("namedlock_test_leave");
            NamedLock& lock = holders.next();
            lock.lock();
            const auto start = Clock::now();
            Waiter first(false, holders.next(), record, "first", c.patience);
            ASSERT_TRUE(Qor::Test::pollUntil([&] { return first.queued(); })) << row;
            Waiter second(true, holders.next(), record, "second");
            ASSERT_TRUE(Qor::Test::pollUntil([&] { return second.queued(); })) << row;
            if (c.interrupt) {
                NamedLock::interruptWaits(true);
                // Later waits of the process end at once while its waits are interrupted.
                EXPECT_FALSE(kind.open("namedlock_test_leave")->try_lock_until(Clock::now() + std::chrono::hours(1)))
                    << row;
                const auto other = kind.open("namedlock_test_leave_b");
                if (kind.oneForAll) {
                    EXPECT_THROW(other->lock(), PlatformError) << row;
                } else {
                    EXPECT_NO_THROW(other->lock()) << row;
                    other->unlock();
                }
            }
            EXPECT_FALSE(first.end()) << row;
            if (!c.interrupt) {
                EXPECT_GE(Clock::now() - start, c.patience) << row;
            }
            NamedLock::interruptWaits(false);
            lock.unlock();
            EXPECT_TRUE(second.end()) << row;
            EXPECT_EQ(record.read(), "second\n") << row;
            EXPECT_TRUE(lock.try_lock()) << row;
            lock.unlock();
        }
}

// A holder or a waiter killed while others wait: the kernel tells the waiter behind it, which
// takes its turn; nobody waits for the dead. Each kind of lock object alike.
TEST(NamedLockTest, AProcessKilledWhileOthersWaitHoldsNobodyUp)
{
    for (const LockKind& kind : lockKinds)
        for (const bool holderDies : {true, false}) {
            const std::string row = std::string(kind.name) + (holderDies ? " holder dies" : " waiter dies");
            Holders holders(kind, "namedlock_test_killed");
            const Record record("namedlock_test_killed");
            NamedLock& lock = holders.next();
            std::unique_ptr<Waiter> holder;
            int holderPid = 0;
            if (holderDies) {
                holderPid = Qor::Test::startChildProcess([&] {
                    lock.lock();
                    record.add("holder");
                    for (;;)
                        ::pause();
                    return 0;
                });
                ASSERT_TRUE(Qor::Test::pollUntil([&] { return record.read() == "holder\n"; })) << row;
            } else {
                lock.lock();
                // The first waiter is killed while it waits.
                holder = std::make_unique<Waiter>(true, holders.next(), record, "killed");
                ASSERT_TRUE(Qor::Test::pollUntil([&] { return holder->queued(); })) << row;
            }
            auto waiters = queueUp("PT", holders, record);
            if (holderDies) {
                EXPECT_EQ(128 + SIGKILL, Qor::Test::killChildProcess(holderPid, SIGKILL)) << row;
            } else {
                EXPECT_EQ(128 + SIGKILL, holder->kill()) << row;
                lock.unlock();
            }
            for (auto& w : waiters)
                EXPECT_TRUE(w->end()) << row;
            EXPECT_EQ(record.read(), std::string(holderDies ? "holder\n" : "") + inOrder(2)) << row;
        }
}

// A child forked while a thread of its parent waits queues as another process would: behind that
// thread, its wait bounded by its own deadline, and served once the thread had its turn.
TEST(NamedLockTest, AChildForkedWhileAParentThreadWaitsQueuesBehindIt)
{
    auto lock = NamedLock::openForProcess("namedlock_test_forkwait");
    const Record record("namedlock_test_forkwait");
    const Record step("namedlock_test_forkwait_step");
    lock->lock();
    Waiter parentThread(false, *lock, record, "parent");
    ASSERT_TRUE(Qor::Test::pollUntil([&] { return parentThread.queued(); }));
    const int child = Qor::Test::startChildProcess([&] {
        if (lock->try_lock())
            return 2;
        if (lock->try_lock_until(Clock::now() + std::chrono::milliseconds(200)))
            return 3;
        step.add("timed out");
        if (!lock->try_lock_until(Clock::now() + Qor::Test::timeLeft()))
            return 1;
        record.add("child");
        lock->unlock();
        return 0;
    });
    EXPECT_TRUE(Qor::Test::pollUntil([&] {
        return !record.read().empty() || (step.read() == "timed out\n" && Qor::Test::sleepsInPoll(child));
    }));
    EXPECT_EQ(record.read(), "");
    lock->unlock();
    EXPECT_TRUE(parentThread.end());
    EXPECT_EQ(0, Qor::Test::waitForChildProcess(child));
    EXPECT_EQ(record.read(), "parent\nchild\n");
}

// Ten processes and sixteen threads of this one, at once, each holding the lock again and again:
// one holder at a time, and every waiter served within its patience. Each kind of lock object
// alike (a holder's own object made anew for each hold).
TEST(NamedLockTest, TenProcessesAndSixteenThreadsAtOnceTakeTurnsOneAtATime)
{
    for (const LockKind& kind : lockKinds) {
        const auto shared = NamedLock::openForProcess("namedlock_test_crowd");
        const std::string inside = Locations::join(Locations::runtimeDir(), "namedlock_test_crowd.inside");
        std::remove(inside.c_str());
        constexpr int kHolds = 20;
        // 0 when every hold came in time and was alone.
        const auto body = [&] {
            int faults = 0;
            for (int i = 0; i < kHolds; ++i) {
                const auto own = kind.oneForAll ? nullptr : kind.open("namedlock_test_crowd");
                NamedLock& lock = own ? *own : *shared;
                if (!lock.try_lock_until(Clock::now() + Qor::Test::timeLeft()))
                    return 1;
                const int fd = ::open(inside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                if (fd < 0)
                    ++faults;
                else
                    ::close(fd);
                std::this_thread::yield();
                std::remove(inside.c_str());
                lock.unlock();
            }
            return faults == 0 ? 0 : 2;
        };
        std::vector<int> children;
        for (int p = 0; p < 10; ++p)
            children.push_back(Qor::Test::startChildProcess(body));
        std::vector<std::thread> threads;
        std::atomic<int> failed{0};
        for (int t = 0; t < 16; ++t)
            threads.emplace_back([&] {
                if (body() != 0)
                    ++failed;
            });
        for (auto& t : threads)
            t.join();
        for (const int child : children)
            EXPECT_EQ(0, Qor::Test::waitForChildProcess(child)) << kind.name;
        EXPECT_EQ(failed.load(), 0) << kind.name;
    }
}

// A waiter first in the queue that no longer takes its turn: stopped (Ctrl-Z, a debugger), or its
// process gone to another program by exec; or a holder that exec'd while holding. The waiter
// behind it takes the free lock after the short hand-off, and the stopped one, continued, takes
// its turn after it.
TEST(NamedLockTest, AWaiterStoppedOrGoneToAnotherProgramHoldsNobodyUp)
{
    enum class Fate { Stopped, WaiterExecs, HolderExecs };
    const std::pair<const char*, Fate> cases[] = {
        {"stopped", Fate::Stopped}, {"waiter exec'd", Fate::WaiterExecs}, {"holder exec'd", Fate::HolderExecs}};
    for (const auto& c : cases) {
        // Named apart: the lambdas below capture them, which a structured binding may not be.
        const char* const name = c.first;
        const Fate fate = c.second;
        const auto lock = NamedLock::openForProcess("namedlock_test_fate");
        const Record record("namedlock_test_fate");
        const Record step("namedlock_test_fate_step");
        // The process that stands in the way: a waiter queued first, or the holder.
        std::unique_ptr<Waiter> stopped;
        int other = 0;
        if (fate == Fate::Stopped) {
            lock->lock();
            stopped = std::make_unique<Waiter>(true, *lock, record, "first");
            ASSERT_TRUE(Qor::Test::pollUntil([&] { return stopped->queued(); })) << name;
            ASSERT_TRUE(Qor::Test::stopProcess(stopped->pid())) << name;
        } else {
            if (fate == Fate::WaiterExecs)
                lock->lock();
            other = Qor::Test::startChildProcess([&] {
                std::atomic<int> tid{0};
                if (fate == Fate::HolderExecs) {
                    lock->lock();
                    step.add("held");
                } else {
                    std::thread([&] {
                        tid = static_cast<int>(::gettid());
                        lock->try_lock_until(Clock::now() + Qor::Test::timeLeft());
                    }).detach();
                    Qor::Test::pollUntil([&] { return tid != 0 && Qor::Test::sleepsInPoll(::getpid(), tid); });
                    step.add("queued");
                }
                Qor::Test::pollUntil([&] { return step.read().find("go") != std::string::npos; });
                ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
                return 98;
            });
            EXPECT_TRUE(Qor::Test::pollUntil([&] { return !step.read().empty(); })) << name;
        }
        Waiter second(true, *lock, record, "second", std::chrono::seconds(20));
        EXPECT_TRUE(Qor::Test::pollUntil([&] { return second.queued(); })) << name;
        if (fate == Fate::Stopped) {
            lock->unlock();
        } else {
            step.add("go");
            if (fate == Fate::WaiterExecs)
                lock->unlock();
        }
        EXPECT_TRUE(second.end()) << name;
        if (stopped) {
            EXPECT_TRUE(Qor::Test::continueProcess(stopped->pid())) << name;
            EXPECT_TRUE(stopped->end()) << name;
        } else {
            EXPECT_EQ(128 + SIGKILL, Qor::Test::killChildProcess(other, SIGKILL)) << name;
        }
        EXPECT_EQ(record.read(), stopped ? "second\nfirst\n" : "second\n") << name;
        EXPECT_TRUE(lock->try_lock_until(Clock::now() + std::chrono::seconds(20))) << name;
        lock->unlock();
    }
}

// Stopped waiters first in the queue (one, or two that a Ctrl-Z stopped together) are each
// passed once, not at every turn: a process's later turns take the free lock without leaving
// them their hand-off again.
TEST(NamedLockTest, AStoppedWaiterIsPassedOnceNotAtEveryTurn)
{
    for (const int stoppedCount : {1, 2}) {
        const auto lock = NamedLock::openForProcess("namedlock_test_passed");
        const Record record("namedlock_test_passed");
        lock->lock();
        std::vector<std::unique_ptr<Waiter>> stopped;
        for (int i = 0; i < stoppedCount; ++i) {
            stopped.push_back(std::make_unique<Waiter>(true, *lock, record, "stopped"));
            ASSERT_TRUE(Qor::Test::pollUntil([&] { return stopped.back()->queued(); })) << stoppedCount;
            ASSERT_TRUE(Qor::Test::stopProcess(stopped.back()->pid())) << stoppedCount;
        }
        lock->unlock();
        constexpr int kTurns = 20;
        int slow = 0;
        for (int turn = 0; turn < kTurns; ++turn) {
            const auto start = Clock::now();
            ASSERT_TRUE(lock->try_lock_until(start + std::chrono::seconds(20))) << stoppedCount;
            // The hand-off is a floor: a turn that left it to a stopped waiter lasts at least that.
            if (Clock::now() - start >= std::chrono::milliseconds(100))
                ++slow;
            lock->unlock();
        }
        EXPECT_LT(slow, kTurns / 2) << stoppedCount;
        for (auto& s : stopped)
            EXPECT_TRUE(Qor::Test::continueProcess(s->pid())) << stoppedCount;
        for (auto& s : stopped)
            EXPECT_TRUE(s->end()) << stoppedCount;
        EXPECT_EQ(record.read(), stoppedCount == 1 ? "stopped\n" : "stopped\nstopped\n") << stoppedCount;
    }
}

// A stopped waiter that this process passed already: another process queued behind it, which has
// not passed it yet and waits out its hand-off for it, is still served before a later thread of
// this process.
TEST(NamedLockTest, AWaiterBehindAStoppedOneThisProcessPassedKeepsItsTurn)
{
    const auto lock = NamedLock::openForProcess("namedlock_test_passedahead");
    const Record record("namedlock_test_passedahead");
    lock->lock();
    Waiter stopped(true, *lock, record, "stopped");
    ASSERT_TRUE(Qor::Test::pollUntil([&] { return stopped.queued(); }));
    ASSERT_TRUE(Qor::Test::stopProcess(stopped.pid()));
    lock->unlock();
    ASSERT_TRUE(lock->try_lock_until(Clock::now() + std::chrono::seconds(20)));
    Waiter other(true, *lock, record, "other");
    ASSERT_TRUE(Qor::Test::pollUntil([&] { return other.queued(); }));
    Waiter mine(false, *lock, record, "mine");
    ASSERT_TRUE(Qor::Test::pollUntil([&] { return mine.queued(); }));
    lock->unlock();
    EXPECT_TRUE(other.end());
    EXPECT_TRUE(mine.end());
    EXPECT_EQ(record.read(), "other\nmine\n");
    EXPECT_TRUE(Qor::Test::continueProcess(stopped.pid()));
    EXPECT_TRUE(stopped.end());
}

// A try never takes the lock ahead of a waiter (one stopped, so that the lock stays free), also
// while signals keep coming to the trying thread, as a host's timers or profiler send them: a
// signal cuts a read of the queue's folder short.
TEST(NamedLockTest, ATryNeverTakesTheLockAheadOfAWaiterWhileSignalsCome)
{
    const auto lock = NamedLock::openForProcess("namedlock_test_signals");
    const Record record("namedlock_test_signals");
    lock->lock();
    Waiter stopped(true, *lock, record, "stopped");
    ASSERT_TRUE(Qor::Test::pollUntil([&] { return stopped.queued(); }));
    ASSERT_TRUE(Qor::Test::stopProcess(stopped.pid()));
    lock->unlock();
    struct sigaction ignore {}, before {};
    ignore.sa_handler = [](int) {};
    ignore.sa_flags = SA_RESTART;
    ASSERT_EQ(0, ::sigaction(SIGUSR1, &ignore, &before));
    const int self = static_cast<int>(::gettid());
    std::atomic<bool> done{false};
    std::thread sender([&] {
        while (!done)
            ::syscall(SYS_tgkill, ::getpid(), self, SIGUSR1);
    });
    int taken = 0;
    for (int i = 0; i < 5000; ++i)
        if (lock->try_lock()) {
            ++taken;
            lock->unlock();
        }
    done = true;
    sender.join();
    ::sigaction(SIGUSR1, &before, nullptr);
    EXPECT_EQ(taken, 0);
    EXPECT_TRUE(Qor::Test::continueProcess(stopped.pid()));
    EXPECT_TRUE(stopped.end());
    EXPECT_EQ(record.read(), "stopped\n");
}

// A waiter killed with nobody behind it, its process id then given to another user's process:
// the next waiter takes the free lock at once. Run as the first process of a PID namespace of
// its own, where the test chooses the ids.
TEST(NamedLockTest, ADeadWaiterWhoseIdAnotherUserGotHoldsNobodyUp)
{
    const int pid = Qor::Test::startInNamespaces(CLONE_NEWPID | CLONE_NEWNS, [] {
        const auto lock = NamedLock::openForProcess("namedlock_test_reused");
        lock->lock();
        const int waiter = Qor::Test::startChildProcess([&] {
            return lock->try_lock_until(Clock::now() + Qor::Test::timeLeft()) ? 0 : 1;
        });
        if (!Qor::Test::pollUntil([&] { return Qor::Test::sleepsInPoll(waiter); }))
            return 2;
        Qor::Test::killChildProcess(waiter, SIGKILL);
        std::ofstream("/proc/sys/kernel/ns_last_pid") << waiter - 1 << std::flush;
        const int stranger = ::fork();
        if (stranger == 0) {
            if (::setgid(1001) == 0 && ::setuid(1001) == 0)
                ::pause();
            _exit(1);
        }
        if (stranger != waiter)
            return 3;
        lock->unlock();
        const bool taken = lock->try_lock_until(Clock::now() + std::chrono::seconds(10));
        ::kill(stranger, SIGKILL);
        return taken ? 0 : 1;
    });
    ASSERT_GT(pid, 0);
    EXPECT_EQ(0, Qor::Test::waitForChildProcess(pid));
}

// A runtime folder whose file system is full: the lock is taken without its order (the queue's
// files cannot be made) or refused with an error, never a signal that ends the host.
TEST(NamedLockTest, AFullRuntimeFolderGivesAnErrorOrALockNeverASignal)
{
    struct Case {
        const char* name;
        bool lockFileFirst;
        bool inodesToo;
        int code;
    };
    const Case cases[] = {
        {"no space left", false, false, 0},
        {"no space nor files left, the lock file made before", true, true, 0},
        {"no space nor files left", false, true, 1},
    };
    for (const Case& c : cases) {
        const std::string folder = Locations::join(Locations::runtimeDir(), "namedlock_full");
        std::filesystem::create_directories(folder);
        const int pid = Qor::Test::startInNamespaces(CLONE_NEWNS, [&] {
            if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k,nr_inodes=16,mode=0700") != 0)
                return 2;
            ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
            if (c.lockFileFirst)
                ::close(::open((folder + "/namedlock_test_full.lock").c_str(), O_RDWR | O_CREAT, 0600));
            const std::string block(4096, 'x');
            const int fill = ::open((folder + "/fill").c_str(), O_WRONLY | O_CREAT, 0600);
            while (::write(fill, block.data(), block.size()) > 0) {
            }
            ::close(fill);
            for (int i = 0; c.inodesToo; ++i)
                if (::mkdir((folder + "/d" + std::to_string(i)).c_str(), 0700) != 0)
                    break;
            try {
                for (const auto open : {&NamedLock::openForProcess, &NamedLock::open}) {
                    const auto lock = open("namedlock_test_full");
                    if (!lock->try_lock_until(Clock::now() + std::chrono::seconds(10)))
                        return 3;
                    lock->unlock();
                }
                return 0;
            } catch (const PlatformError&) {
                return 1;
            }
        });
        ASSERT_GT(pid, 0) << c.name;
        EXPECT_EQ(c.code, Qor::Test::waitForChildProcess(pid)) << c.name;
    }
}

// A waiter in a PID namespace of its own (a sandbox that shares the runtime folder), queued
// between two waiters of the host: it sleeps, woken by no newcomer, and each is served in its
// turn.
TEST(NamedLockTest, AWaiterInAPidNamespaceOfItsOwnSleepsAndHoldsNobodyUp)
{
    // Only root, of the machine or of a user namespace, makes a PID namespace.
    if (Qor::Test::waitForChildProcess(Qor::Test::startInNamespaces(CLONE_NEWPID | CLONE_NEWNS, [] { return 0; })) != 0)
        GTEST_SKIP() << "cannot make a PID namespace here";
    const auto lock = NamedLock::openForProcess("namedlock_test_sandbox");
    const Record record("namedlock_test_sandbox");
    lock->lock();
    Holders holders(lockKinds[0], "namedlock_test_sandbox");
    Waiter before(true, holders.next(), record, "0");
    ASSERT_TRUE(Qor::Test::pollUntil([&] { return before.queued(); }));
    const int outer = Qor::Test::startInNamespaces(CLONE_NEWPID | CLONE_NEWNS, [&] {
        const auto own = NamedLock::openForProcess("namedlock_test_sandbox");
        own->lock();
        record.add("sandbox");
        own->unlock();
        return 0;
    });
    ASSERT_GT(outer, 0);
    // Asleep: in poll, bounded at most by its look for a first waiter that does not take its wake
    // (a hand-off, a quarter of a second for the one place ahead), never by a short one.
    const auto sleepsLong = [](int pid) {
        const std::optional<long> bound = Qor::Test::pollBoundOf(pid, pid);
        return bound && (*bound == -1 || *bound > 100);
    };
    int sandboxed = 0;
    EXPECT_TRUE(Qor::Test::pollUntil([&] {
        const auto children = Qor::Test::childrenOf(outer);
        sandboxed = children.empty() ? 0 : children.front();
        return sandboxed != 0 && sleepsLong(sandboxed);
    }));
    const auto start = Clock::now();
    const long sleeps = Qor::Test::sleepsSoFar(sandboxed, sandboxed);
    const long cpu = Qor::Test::cpuTicks(sandboxed);
    Waiter after(true, holders.next(), record, "1");
    EXPECT_TRUE(Qor::Test::pollUntil([&] { return after.queued(); }));
    // The newcomer behind it woke it not: at most its looks came meanwhile, and it spent no CPU.
    EXPECT_TRUE(Qor::Test::pollUntil([&] { return sleepsLong(sandboxed); }));
    const auto looks = (Clock::now() - start) / std::chrono::milliseconds(200) + 1;
    EXPECT_LE(Qor::Test::sleepsSoFar(sandboxed, sandboxed) - sleeps, looks);
    EXPECT_LE(Qor::Test::cpuTicks(sandboxed) - cpu, 2);
    lock->unlock();
    EXPECT_TRUE(before.end());
    EXPECT_TRUE(after.end());
    EXPECT_EQ(0, Qor::Test::waitForChildProcess(outer));
    EXPECT_EQ(record.read(), "0\nsandbox\n1\n");
}

// Another process holding every file of the lock's queue (a program of the user, or one stopped
// midway) holds no wait past its deadline, nor past the module's end.
TEST(NamedLockTest, AProcessHoldingTheQueuesFilesHoldsNoWaitPastItsEnd)
{
    const auto lock = NamedLock::openForProcess("namedlock_test_queuefiles");
    lock->lock();
    lock->unlock();
    const Record step("namedlock_test_queuefiles_step");
    const int squatter = Qor::Test::startChildProcess([&] {
        std::vector<int> held;
        namespace fs = std::filesystem;
        for (const auto& entry : fs::recursive_directory_iterator(Locations::runtimeDir())) {
            const std::string name = entry.path().filename();
            const std::string path = entry.path();
            if (path.find("namedlock_test_queuefiles.") == std::string::npos
                || name == "namedlock_test_queuefiles.lock" || name.find("_step") != std::string::npos)
                continue;
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
                held.push_back(fd);
        }
        step.add(std::to_string(held.size()));
        for (;;)
            ::pause();
        return 0;
    });
    ASSERT_TRUE(Qor::Test::pollUntil([&] { return !step.read().empty(); }));
    lock->lock();
    for (const bool interrupted : {false, true}) {
        const int waiter = Qor::Test::startChildProcess([&] {
            const auto own = NamedLock::open("namedlock_test_queuefiles");
            const auto start = Clock::now();
            if (interrupted) {
                std::thread([] {
                    Qor::Test::pollUntil([] { return Qor::Test::sleepsInPoll(::getpid()); });
                    NamedLock::interruptWaits(true);
                }).detach();
            }
            const auto patience = interrupted ? std::chrono::hours(1) : std::chrono::seconds(2);
            if (own->try_lock_until(start + patience))
                return 2;
            return Clock::now() - start < std::chrono::seconds(3) ? 0 : 1;
        });
        EXPECT_EQ(std::optional<int>(0), Qor::Test::waitForChildProcess(waiter, std::chrono::seconds(20)))
            << (interrupted ? "interrupted" : "deadline");
    }
    lock->unlock();
    Qor::Test::killChildProcess(squatter, SIGKILL);
}

// A runtime folder that another user may write (a folder everybody may write, sticky or not, or
// the group's) is refused with the reason: another user could make the lock's files first and
// hold every signature of the user off.
TEST(NamedLockTest, ARuntimeFolderOthersMayWriteIsRefused)
{
    const std::string folder = Locations::join(Locations::runtimeDir(), "namedlock_shared");
    std::filesystem::create_directories(folder);
    const Qor::Test::ScopedEnv env("XDG_RUNTIME_DIR", folder);
    for (const mode_t mode : {0777, 01777, 0770, 0700}) {
        ASSERT_EQ(0, ::chmod(folder.c_str(), mode));
        for (const LockKind& kind : lockKinds) {
            const auto lock = kind.open("namedlock_test_shared");
            std::string what;
            try {
                lock->try_lock_until(Clock::now() + std::chrono::seconds(10));
                lock->unlock();
            } catch (const PlatformError& e) {
                EXPECT_EQ(EACCES, e.code());
                what = e.what();
            }
            if (mode == 0700) {
                EXPECT_EQ(what, "") << kind.name;
            } else {
                EXPECT_NE(what.find("another user"), std::string::npos) << kind.name << " " << mode << ": " << what;
                EXPECT_FALSE(std::filesystem::exists(folder + "/namedlock_test_shared.lock"));
            }
        }
    }
}

namespace {

// Holds the lock `holds` times through the process's object, each wait bounded by `patience`,
// each hold lasting `hold`: how many waits ended without it.
int takeTurns(const std::string& name, int holds, Clock::duration patience, Clock::duration hold)
{
    const auto lock = NamedLock::openForProcess(name);
    int failed = 0;
    for (int i = 0; i < holds; ++i) {
        if (!lock->try_lock_until(Clock::now() + patience)) {
            ++failed;
            continue;
        }
        std::this_thread::sleep_for(hold);
        lock->unlock();
    }
    return failed;
}

// A user of no other use on the machine, for the tests that need one whose limits they may
// use up, or whose runtime folder they make anew as the system does.
constexpr uid_t kAnotherUser = 4711;

// That user's runtime folder, in the temporary folder (empty where it cannot be made), removed at
// the end.
struct AnotherUsersFolder {
    std::string path;
    AnotherUsersFolder()
    {
        char name[] = "/tmp/namedlock-XXXXXX";
        if (::mkdtemp(name) != nullptr && ::chown(name, kAnotherUser, kAnotherUser) == 0)
            path = name;
    }
    ~AnotherUsersFolder()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// In a child: that user from now on, with the folder as its runtime folder; false where it
// cannot become it.
bool becomeAnotherUser(const std::string& runtimeFolder)
{
    return ::setgroups(0, nullptr) == 0 && ::setgid(kAnotherUser) == 0 && ::setuid(kAnotherUser) == 0
           && ::setenv("XDG_RUNTIME_DIR", runtimeFolder.c_str(), 1) == 0;
}

} // namespace

// Another process of the user holds every inotify instance the kernel gives the user (editors,
// file managers and sync clients do, in ordinary life): four signers of the user still each take
// every turn within its patience, the lock free between them.
TEST(NamedLockTest, SignersOfAUserWhoseInotifyInstancesAreUsedUpEachTakeTheirTurns)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to become a user whose instances it may use up";
    const AnotherUsersFolder folder;
    ASSERT_FALSE(folder.path.empty());
    const int code = Qor::Test::runInChildProcess([&] {
        if (!becomeAnotherUser(folder.path))
            return 90;
        int ready[2];
        if (::pipe(ready) != 0)
            return 91;
        const int hog = Qor::Test::startChildProcess([&] {
            while (::inotify_init1(IN_CLOEXEC) >= 0) {
            }
            (void)!::write(ready[1], "x", 1);
            for (;;)
                ::pause();
            return 0;
        });
        char x = 0;
        const bool usedUp = ::read(ready[0], &x, 1) == 1 && ::inotify_init1(IN_CLOEXEC) < 0;
        int failed = 0;
        if (usedUp)
            for (const int f : Qor::Test::runInChildProcesses(4, [](int) {
                     return takeTurns("namedlock_test_noinotify", 10, std::chrono::seconds(5),
                                      std::chrono::milliseconds(2));
                 }))
                failed += f;
        Qor::Test::killChildProcess(hog, SIGKILL);
        return usedUp ? failed : 92;
    });
    EXPECT_EQ(0, code) << "waits that ended without the lock (9x: set-up)";
}

// A process that waited once, whose lock file is then removed and made anew by the next holder
// (a clean-up of the folder), or whose runtime folder's file system is unmounted and mounted anew
// (a logout and a login while a host lives on): its next wait takes the lock within a second of
// the holder's release, as it took the first.
TEST(NamedLockTest, AWaitAfterTheLockFileOrItsFolderWasMadeAnewTakesTheRelease)
{
    const std::string folder = Locations::join(Locations::runtimeDir(), "namedlock_remade");
    std::filesystem::create_directories(folder);
    const int pid = Qor::Test::startInNamespaces(CLONE_NEWNS, [&] {
        const auto mountFolder = [&] {
            return ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m,mode=0700") == 0;
        };
        if (!mountFolder())
            return 90;
        ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
        const std::string released = folder + "/../namedlock_remade.released";
        const auto lock = NamedLock::openForProcess("namedlock_test_remade");
        // A holder in another process, which lets go once this one sleeps in its wait: how long
        // after that release this one held the lock, in ms (-1: never).
        const auto waitForAHolder = [&] {
            std::remove(released.c_str());
            const int parent = ::getpid();
            const int holder = Qor::Test::startChildProcess([&] {
                const auto own = NamedLock::openForProcess("namedlock_test_remade");
                own->lock();
                std::ofstream(folder + "/held") << "held" << std::flush;
                if (!Qor::Test::pollUntil([&] { return Qor::Test::sleepsInPoll(parent); }))
                    return 1;
                std::ofstream(released) << Clock::now().time_since_epoch().count() << std::flush;
                own->unlock();
                return 0;
            });
            if (!Qor::Test::pollUntil([&] { return std::filesystem::exists(folder + "/held"); }))
                return -2L;
            std::remove((folder + "/held").c_str());
            const bool taken = lock->try_lock_until(Clock::now() + std::chrono::seconds(10));
            const auto now = Clock::now().time_since_epoch();
            if (taken)
                lock->unlock();
            long long at = 0;
            std::ifstream(released) >> at;
            if (Qor::Test::waitForChildProcess(holder) != 0 || !taken)
                return -1L;
            return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         now - Clock::duration(static_cast<Clock::rep>(at)))
                                         .count());
        };
        if (waitForAHolder() < 0)
            return 91;
        // The lock file removed: the next holder makes it anew.
        std::remove((folder + "/namedlock_test_remade.lock").c_str());
        const long afterRemoval = waitForAHolder();
        if (afterRemoval < 0 || afterRemoval > 1000)
            return 92;
        if (::umount2(folder.c_str(), MNT_DETACH) != 0 || !mountFolder())
            return 93;
        const long afterRemount = waitForAHolder();
        if (afterRemount < 0 || afterRemount > 1000)
            return 94;
        return 0;
    });
    ASSERT_GT(pid, 0);
    EXPECT_EQ(0, Qor::Test::waitForChildProcess(pid)) << "92: after the removal, 94: after the remount";
}

// A wait that starts while its runtime folder is missing (removed at a logout, not yet made anew
// by the next login) takes the lock once the folder is back, within its patience; one whose folder
// stays away is refused with the reason after a moment, not left to its deadline.
TEST(NamedLockTest, AWaitWhoseFolderIsMissingTakesTheLockOnceItIsBackOrIsSoonRefused)
{
    const std::string folder = Locations::join(Locations::runtimeDir(), "namedlock_missing");
    std::filesystem::remove_all(folder);
    const Qor::Test::ScopedEnv env("XDG_RUNTIME_DIR", folder);
    const auto lock = NamedLock::openForProcess("namedlock_test_missing");
    const auto patience = std::chrono::seconds(20);
    // 0: taken, 1: its deadline reached, 2: refused.
    const auto startWait = [&] {
        return Qor::Test::startChildProcess([&] {
            try {
                const bool taken = lock->try_lock_until(Clock::now() + patience);
                if (taken)
                    lock->unlock();
                return taken ? 0 : 1;
            } catch (const PlatformError&) {
                return 2;
            }
        });
    };
    const int back = startWait();
    ASSERT_TRUE(Qor::Test::pollUntil(
        [&] { return Qor::Test::sleepsInPoll(back) || Qor::Test::childProcessEnded(back); }));
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    ASSERT_EQ(0, ::chmod(folder.c_str(), 0700));
    EXPECT_EQ(0, Qor::Test::waitForChildProcess(back)) << "a wait that began with its folder missing";

    std::filesystem::remove_all(folder);
    const auto start = Clock::now();
    EXPECT_EQ(2, Qor::Test::waitForChildProcess(startWait())) << "a wait whose folder stays away";
    EXPECT_LT(Clock::now() - start, patience / 2);
}

// The runtime folder removed and made again many times in a row while two signers take turns:
// a wait that meets the folder missing and then there again (its making between the two looks)
// is never refused, and each signer goes on taking the lock once the folder stays.
TEST(NamedLockTest, AFolderRemovedAndMadeAgainAndAgainRefusesNoWait)
{
    const std::string folder = Locations::join(Locations::runtimeDir(), "namedlock_remade_often");
    std::filesystem::remove_all(folder);
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), 0700);
    const Qor::Test::ScopedEnv env("XDG_RUNTIME_DIR", folder);
    const auto lock = NamedLock::openForProcess("namedlock_test_remade_often");
    const Record record("namedlock_test_remade_often_turns");
    int stop[2];
    ASSERT_EQ(0, ::pipe(stop));
    // Each: the waits refused, 50 added where it took no turn once the folder stayed.
    std::vector<int> signers;
    for (int i = 0; i < 2; ++i)
        signers.push_back(Qor::Test::startChildProcess([&] {
            ::close(stop[1]);
            int refused = 0;
            const auto turn = [&] {
                try {
                    if (!lock->try_lock_until(Clock::now() + std::chrono::seconds(3)))
                        return false;
                    lock->unlock();
                    return true;
                } catch (const PlatformError&) {
                    ++refused;
                    return false;
                }
            };
            pollfd stopped{stop[0], POLLIN, 0};
            while (::poll(&stopped, 1, 0) == 0)
                turn();
            return std::min(refused, 49) + (turn() ? 0 : 50);
        }));
    ::close(stop[0]);
    for (int i = 0; i < 300; ++i) {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        std::filesystem::create_directory(folder, ec);
        ::chmod(folder.c_str(), 0700);
    }
    ::close(stop[1]);
    for (const int signer : signers)
        EXPECT_EQ(0, Qor::Test::waitForChildProcess(signer)) << "waits refused; 50 added: no turn once the folder stayed";
}

// Signers in time namespaces of their own (a sandbox, a container, a process restored from a
// checkpoint), whose clocks run hours ahead or minutes behind the others': each takes its turns
// within twice the others' count.
TEST(NamedLockTest, SignersInTimeNamespacesOfTheirOwnShareTheTurnsAlike)
{
    double uptime = 0;
    std::ifstream("/proc/uptime") >> uptime;
    const long behind = -std::min(3000L, static_cast<long>(uptime) - 10);
    const long offsets[] = {100000, behind, 0, 3000};
    const std::vector<int> counts = Qor::Test::runInChildProcesses(4, [&](int i) {
        // In a child of one thread (the offsets are the process's), which makes the signer.
        const int inNamespace = ::fork();
        if (inNamespace == 0) {
            std::ofstream offset("/proc/self/timens_offsets");
            if (::unshare(CLONE_NEWTIME) == 0)
                offset << "monotonic " << offsets[i] << " 0\nboottime " << offsets[i] << " 0\n" << std::flush;
            if (!offset)
                _exit(255);
            const int signer = ::fork();
            if (signer == 0) {
                const auto lock = NamedLock::openForProcess("namedlock_test_timens");
                const auto end = Clock::now() + std::chrono::seconds(3);
                int count = 0;
                while (Clock::now() < end && lock->try_lock_until(Clock::now() + std::chrono::seconds(10))) {
                    ++count;
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    lock->unlock();
                }
                _exit(std::min(count, 250));
            }
            int status = 0;
            _exit(signer > 0 && ::waitpid(signer, &status, 0) == signer && WIFEXITED(status) ? WEXITSTATUS(status)
                                                                                              : 255);
        }
        int status = 0;
        return inNamespace > 0 && ::waitpid(inNamespace, &status, 0) == inNamespace && WIFEXITED(status)
                   ? WEXITSTATUS(status)
                   : 255;
    });
    ASSERT_EQ(counts.size(), 4U);
    const auto [least, most] = std::minmax_element(counts.begin(), counts.end());
    EXPECT_NE(*most, 255) << "a time namespace could not be made";
    EXPECT_LE(*most, 2 * *least) << counts[0] << " " << counts[1] << " " << counts[2] << " " << counts[3];
}

// A host with one descriptor left below its limit (a browser with many connections open): each
// hold needs none of its own, so the work it guards still has that descriptor, and a wait behind
// another process's hold needs none either.
TEST(NamedLockTest, AHostWithOneDescriptorLeftTakesTurnsAndKeepsItForTheWork)
{
    const int code = Qor::Test::runInChildProcess([] {
        const auto lock = NamedLock::openForProcess("namedlock_test_nofile");
        lock->lock();
        lock->unlock();
        std::vector<int> used;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            used.push_back(fd);
        if (used.empty())
            return 90;
        ::close(used.back());
        used.pop_back();
        int failed = 0;
        for (int i = 0; i < 5; ++i) {
            if (!lock->try_lock_until(Clock::now() + std::chrono::seconds(10))) {
                failed += 10;
                continue;
            }
            const int work = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (work < 0)
                ++failed;
            else
                ::close(work);
            lock->unlock();
        }
        for (const int fd : used)
            ::close(fd);
        return failed;
    });
    EXPECT_EQ(0, code) << "1 for each hold whose work found no descriptor, 10 for each wait that failed";
}

// A process that comes while the lock is free and a stopped waiter is first in the queue: no
// release comes to tell it, and it takes the free lock after the hand-off.
TEST(NamedLockTest, ANewcomerBehindAStoppedWaiterTakesTheFreeLockAfterTheHandOff)
{
    const auto lock = NamedLock::openForProcess("namedlock_test_freebehind");
    const Record record("namedlock_test_freebehind");
    lock->lock();
    Waiter stopped(true, *lock, record, "stopped");
    ASSERT_TRUE(Qor::Test::pollUntil([&] { return stopped.queued(); }));
    ASSERT_TRUE(Qor::Test::stopProcess(stopped.pid()));
    lock->unlock();
    Waiter newcomer(true, *lock, record, "newcomer", std::chrono::seconds(10));
    EXPECT_TRUE(newcomer.end());
    EXPECT_TRUE(Qor::Test::continueProcess(stopped.pid()));
    EXPECT_TRUE(stopped.end());
    EXPECT_EQ(record.read(), "newcomer\nstopped\n");
}

// Four processes, or four threads of one process, taking turns with short holds: a release wakes
// the one waiter whose turn it is, not every waiting process, and a thread behind one of its own
// process that took the lock is woken at that hold's release, not at the take as well; so a wait
// sleeps about once (each sleep a voluntary switch of the waiting thread; the looks on a timer
// add a few).
TEST(NamedLockTest, AReleaseWakesTheNextWaiterAlone)
{
    constexpr int kHolds = 20;
    // The most tenths of a sleep a wait may take on average: a thread woken at the take and again
    // at the release sleeps twice a wait.
    struct Case {
        const char* name;
        int processes;
        int threads;
        int mostTenths;
    };
    for (const Case& c : {Case{"four processes", 4, 1, 20}, Case{"four threads of one process", 1, 4, 16}}) {
        SCOPED_TRACE(c.name);
        const std::vector<int> tenthsPerWait = Qor::Test::runInChildProcesses(c.processes, [&](int) {
            const auto lock = NamedLock::openForProcess("namedlock_test_wakes");
            std::atomic<long> sleeps{0};
            std::atomic<bool> failed{false};
            std::vector<std::thread> threads;
            for (int t = 0; t < c.threads; ++t)
                threads.emplace_back([&] {
                    for (int i = 0; i < kHolds; ++i) {
                        rusage before {}, after {};
                        ::getrusage(RUSAGE_THREAD, &before);
                        if (!lock->try_lock_until(Clock::now() + std::chrono::seconds(20))) {
                            failed = true;
                            return;
                        }
                        ::getrusage(RUSAGE_THREAD, &after);
                        sleeps += after.ru_nvcsw - before.ru_nvcsw;
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        lock->unlock();
                    }
                });
            for (auto& t : threads)
                t.join();
            return failed ? 255 : static_cast<int>(std::min(250L, sleeps * 10 / (kHolds * c.threads)));
        });
        ASSERT_EQ(tenthsPerWait.size(), static_cast<std::size_t>(c.processes));
        int total = 0;
        std::string each;
        for (const int tenths : tenthsPerWait) {
            EXPECT_NE(tenths, 255) << "a wait ended without the lock";
            total += tenths;
            each += " " + std::to_string(tenths);
        }
        EXPECT_LT(total / c.processes, c.mostTenths) << "tenths of a sleep per wait:" << each;
    }
}

// The waiter ahead (stopped, so that the released lock stays free) is killed: the kernel tells
// the one behind it, which takes the lock at once, well before the hand-off a stopped one gets;
// also where the one behind is the process whose release woke it, come straight back.
TEST(NamedLockTest, AWaiterBehindOneKilledWhileTheLockIsFreeTakesItAtOnce)
{
    for (const bool releaser : {false, true}) {
        SCOPED_TRACE(releaser ? "the releasing process behind it" : "another process behind it");
        const auto lock = NamedLock::openForProcess("namedlock_test_killedfree");
        const Record record("namedlock_test_killedfree");
        lock->lock();
        Waiter ahead(true, *lock, record, "ahead");
        ASSERT_TRUE(Qor::Test::pollUntil([&] { return ahead.queued(); }));
        const auto takeAndTell = [&] {
            if (!lock->try_lock_until(Clock::now() + std::chrono::seconds(20)))
                return 1;
            record.add(std::to_string(Clock::now().time_since_epoch().count()));
            lock->unlock();
            return 0;
        };
        int behind = 0;
        if (!releaser) {
            behind = Qor::Test::startChildProcess(takeAndTell);
            ASSERT_TRUE(Qor::Test::pollUntil([&] { return Qor::Test::sleepsInPoll(behind); }));
        }
        ASSERT_TRUE(Qor::Test::stopProcess(ahead.pid()));
        lock->unlock();
        std::atomic<int> tid{0};
        int taken = 1;
        std::thread mine;
        if (releaser) {
            mine = std::thread([&] {
                tid = static_cast<int>(::gettid());
                taken = takeAndTell();
            });
            EXPECT_TRUE(Qor::Test::pollUntil([&] { return tid != 0 && Qor::Test::sleepsInPoll(::getpid(), tid); }));
        }
        const auto killed = Clock::now();
        EXPECT_EQ(128 + SIGKILL, ahead.kill());
        if (releaser) {
            mine.join();
            EXPECT_EQ(0, taken);
        } else {
            EXPECT_EQ(0, Qor::Test::waitForChildProcess(behind));
        }
        const auto at = Clock::time_point(Clock::duration(std::stoll(record.read())));
        EXPECT_LT(at - killed, std::chrono::milliseconds(200));
    }
}

// Ten thousand places of the dead ahead (folders whose flock nobody holds, as a crash loop
// leaves them): a wait on a held lock still ends at its deadline, and a free lock is taken well
// before it, the dead judged and removed on the way.
TEST(NamedLockTest, TenThousandDeadPlacesCostAWaitNoMoreThanItsDeadline)
{
    const auto lock = NamedLock::openForProcess("namedlock_test_dead");
    lock->lock();
    const std::string waiting = Locations::join(Locations::runtimeDir(), "namedlock_test_dead.queue/waiting");
    ASSERT_TRUE(std::filesystem::is_directory(waiting));
    for (int i = 0; i < 10000; ++i) {
        char name[40];
        std::snprintf(name, sizeof name, "%016x-%016x", 1, i);
        ASSERT_EQ(0, ::mkdir((waiting + "/" + name).c_str(), 0700));
    }
    // Each child: how many tenths of a second its wait took, 100 added when it took the lock.
    const auto wait = [&](std::chrono::seconds patience) {
        return Qor::Test::runInChildProcess([&] {
            const auto start = Clock::now();
            const bool taken = lock->try_lock_until(start + patience);
            const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() / 100;
            return static_cast<int>(std::min<long long>(99, tenths)) + (taken ? 100 : 0);
        });
    };
    const int held = wait(std::chrono::seconds(2));
    EXPECT_LT(held, 35) << "tenths of a second, 100 added when taken";
    lock->unlock();
    // Judging each of them is a removal that a loaded machine's disk takes its time for.
    const int free = wait(std::chrono::seconds(30));
    EXPECT_GE(free, 100) << "tenths of a second";
}

// Hosts that end without letting the lock go leave their marks in the queue's idle folder: once
// they are many, newcomers' first waits remove those of the dead (each judging for a moment: one
// on a starved machine judges some, the next some more) until few are left, and leave the live
// ones.
TEST(NamedLockTest, TheMarksOfManyProcessesGoneAreRemovedByNewcomers)
{
    std::filesystem::remove_all(Locations::join(Locations::runtimeDir(), "namedlock_test_marks.queue"));
    const auto lock = NamedLock::openForProcess("namedlock_test_marks");
    lock->lock();
    lock->unlock();
    const std::string idle = Locations::join(Locations::runtimeDir(), "namedlock_test_marks.queue/idle");
    const auto marks = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(idle))
            if (entry.path().filename().string().size() == 16)
                names.push_back(entry.path().filename().string());
        return names;
    };
    const std::vector<std::string> live = marks();
    ASSERT_EQ(1U, live.size());
    for (int i = 0; i < 40; ++i) {
        char name[17];
        std::snprintf(name, sizeof name, "%016x", 0x5eed0000 + i);
        const std::string mark = idle + "/" + name;
        ASSERT_EQ(0, ::mkdir(mark.c_str(), 0700));
        ASSERT_EQ(0, ::mkfifo((mark + "/w").c_str(), 0600));
    }
    // Each newcomer lets its own mark go as it ends.
    std::vector<std::string> left = marks();
    for (int newcomers = 0; newcomers < 100 && left.size() >= 32; ++newcomers) {
        ASSERT_EQ(0, Qor::Test::runInChildProcess([&] {
            const auto own = NamedLock::openForProcess("namedlock_test_marks");
            own->lock();
            own->unlock();
            return 0;
        }));
        left = marks();
    }
    // A few are left to judge when there are many again.
    EXPECT_LT(left.size(), 32U);
    EXPECT_NE(left.end(), std::find(left.begin(), left.end(), live.front()));
}

namespace {

// A host that keeps SIGPIPE's default (one that never thought of it), a process that takes the
// lock `turns` times, adds "holder" to the record each time, and lets go on cue.
class HostOnCue {
public:
    HostOnCue(NamedLock& lock, const Record& record, int turns)
    {
        if (::pipe(ready_) != 0 || ::pipe(go_) != 0)
            return;
        pid_ = Qor::Test::startChildProcess([this, &lock, &record, turns] {
            ::signal(SIGPIPE, SIG_DFL);
            sigset_t pipe;
            ::sigemptyset(&pipe);
            ::sigaddset(&pipe, SIGPIPE);
            ::pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
            char x = 0;
            for (int turn = 0; turn < turns; ++turn) {
                if (!lock.try_lock_until(Clock::now() + std::chrono::seconds(20)))
                    return 1;
                record.add("holder");
                if (::write(ready_[1], "x", 1) != 1 || ::read(go_[0], &x, 1) != 1)
                    return 2;
                lock.unlock();
            }
            return 0;
        });
    }
    ~HostOnCue()
    {
        for (const int fd : {ready_[0], ready_[1], go_[0], go_[1]})
            if (fd >= 0)
                ::close(fd);
    }
    HostOnCue(const HostOnCue&) = delete;
    HostOnCue& operator=(const HostOnCue&) = delete;
    // Whether it holds the lock now (false: it ended first).
    bool holds()
    {
        char x = 0;
        return pid_ != 0 && ::read(ready_[0], &x, 1) == 1;
    }
    bool letGo() { return ::write(go_[1], "x", 1) == 1; }
    int pid() const { return pid_; }

private:
    int ready_[2] = {-1, -1};
    int go_[2] = {-1, -1};
    int pid_ = 0;
};

} // namespace

// A release wakes the first waiter through its FIFO. Should that waiter die between the release's
// open of its FIFO and the write (here: the holder stopped at its look at the FIFO, the waiter
// killed meanwhile), the write finds no reader: the releasing host hears no SIGPIPE, whose
// default would end it. (strace follows every thread: a child's body runs on a thread of its own.)
TEST(NamedLockTest, AWaiterThatDiesAsTheReleaseWakesItCostsTheReleasingHostNoSignal)
{
    ASSERT_EQ(0, Qor::Test::run("strace -o /dev/null true >/dev/null 2>&1")) << "needs strace";
    const auto lock = NamedLock::openForProcess("namedlock_test_sigpipe");
    const Record record("namedlock_test_sigpipe");
    const std::string log = Qor::Test::TestEnvironment::current().tmp() + "/namedlock_sigpipe.strace";
    // A try the waiter's own look on a timer overtakes (it finds the lock free between the
    // release and its wake, and the release then has nobody to wake) shows nothing: tried again.
    bool shown = false;
    for (int attempt = 0; attempt < 5 && !shown; ++attempt) {
        HostOnCue host(*lock, record, 1);
        const int holder = host.pid();
        ASSERT_TRUE(host.holds());
        Waiter waiter(true, *lock, record, "waiter");
        ASSERT_TRUE(Qor::Test::pollUntil([&] { return waiter.queued(); }));
        std::filesystem::remove(log);
        const std::string pid = std::to_string(holder);
        const int tracer = Qor::Test::startChildProcess([&] {
            ::execlp("strace", "strace", "-f", "-qq", "-o", log.c_str(), "-e", "trace=ioctl", "-e",
                     "inject=ioctl:signal=STOP:when=1", "-p", pid.c_str(), static_cast<char*>(nullptr));
            return 127;
        });
        // Attached: the kernel names the holder's tracer.
        ASSERT_TRUE(Qor::Test::pollUntil([&] {
            std::ifstream status("/proc/" + pid + "/status");
            for (std::string line; std::getline(status, line);)
                if (line.rfind("TracerPid:", 0) == 0)
                    return std::stoi(line.substr(10)) == tracer;
            return false;
        }));
        ASSERT_TRUE(host.letGo());
        // Stopped at the release's look at the FIFO it opened, before its write; or done.
        const auto stopped = [&] {
            return std::filesystem::exists(log) && Qor::Test::readFile(log).find("stopped by SIGSTOP") != std::string::npos;
        };
        ASSERT_TRUE(Qor::Test::pollUntil([&] { return stopped() || Qor::Test::childProcessEnded(holder); }));
        shown = stopped();
        // Gone, whichever way: killed, or done with its turn (its look on a timer found the lock
        // free while the holder stood stopped).
        const int waiterEnded = waiter.kill();
        EXPECT_TRUE(waiterEnded == 128 + SIGKILL || waiterEnded == 0) << waiterEnded;
        if (shown) {
            ASSERT_EQ(0, ::kill(holder, SIGCONT));
        }
        EXPECT_EQ(0, Qor::Test::waitForChildProcess(holder)) << Qor::Test::readFile(log);
        Qor::Test::waitForChildProcess(tracer);
    }
    EXPECT_TRUE(shown) << "the holder never stopped between its open of the waiter's FIFO and its write";
}

// A release keeps the FIFO of the process it woke, to wake it again at the next release. Should
// that process be killed while it waits again, the next release's write finds no reader: the
// releasing host (the signal's default kept) hears no SIGPIPE, and the waiter behind the dead one
// has its turn. (That waiter stands stopped through the release, so that it does not judge the
// dead one's place first, which would leave the release nothing to write to.)
TEST(NamedLockTest, AReleaseToTheProcessItWokeLastThatIsGoneCostsNoSignalAndWakesTheNext)
{
    const auto lock = NamedLock::openForProcess("namedlock_test_wokelast");
    const Record record("namedlock_test_wokelast");
    // Twice: the first release wakes the process that is killed before the second.
    HostOnCue host(*lock, record, 2);
    ASSERT_TRUE(host.holds());
    // Takes one turn, then waits for another, once the holder holds its second, until it is killed.
    const int killed = Qor::Test::startChildProcess([&] {
        if (!lock->try_lock_until(Clock::now() + std::chrono::seconds(20)))
            return 1;
        record.add("killed");
        lock->unlock();
        if (!Qor::Test::pollUntil([&] { return record.read() == "holder\nkilled\nholder\n"; }))
            return 2;
        return lock->try_lock_until(Clock::now() + std::chrono::seconds(20)) ? 0 : 1;
    });
    ASSERT_TRUE(Qor::Test::pollUntil([&] { return Qor::Test::sleepsInPoll(killed); }));
    ASSERT_TRUE(host.letGo());
    // Its turn taken, it waits behind the holder's second hold.
    ASSERT_TRUE(host.holds());
    ASSERT_TRUE(Qor::Test::pollUntil([&] { return Qor::Test::sleepsInPoll(killed); }));
    EXPECT_EQ("holder\nkilled\nholder\n", record.read());
    Waiter behind(true, *lock, record, "behind");
    ASSERT_TRUE(Qor::Test::pollUntil([&] { return behind.queued(); }));
    ASSERT_TRUE(Qor::Test::stopProcess(behind.pid()));
    EXPECT_EQ(128 + SIGKILL, Qor::Test::killChildProcess(killed, SIGKILL));
    ASSERT_TRUE(host.letGo());
    EXPECT_EQ(0, Qor::Test::waitForChildProcess(host.pid())) << "128 + 13: the release's SIGPIPE ended the host";
    ASSERT_EQ(0, ::kill(behind.pid(), SIGCONT));
    EXPECT_TRUE(behind.end());
    EXPECT_EQ("holder\nkilled\nholder\nbehind\n", record.read());
}

// The user's runtime folder removed with all it holds and made anew (a logout and a login, a
// clean-up of the temporary folder) while four processes take turns on a lock in it: every
// wait still takes the lock within its patience, none refused while the folder is missing or
// root's, none left to its deadline while the others go on taking turns.
TEST(NamedLockTest, SignersWhoseRuntimeFolderIsMadeAnewWhileTheyTakeTurnsEachGoOn)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to make the folder anew as the system does for another user";
    const AnotherUsersFolder another;
    ASSERT_FALSE(another.path.empty());
    const std::string& folder = another.path;
    const std::string name = "namedlock_test_remade_under";
    const std::string waiting = folder + "/" + name + ".queue/waiting";
    const auto until = Clock::now() + std::chrono::seconds(8);
    std::vector<int> signers;
    for (int i = 0; i < 4; ++i)
        signers.push_back(Qor::Test::startChildProcess([&] {
            if (!becomeAnotherUser(folder))
                return 100;
            const auto lock = NamedLock::openForProcess(name);
            int late = 0;
            int refused = 0;
            while (Clock::now() < until) {
                try {
                    if (!lock->try_lock_until(Clock::now() + std::chrono::seconds(3))) {
                        ++late;
                        continue;
                    }
                } catch (const PlatformError&) {
                    ++refused;
                    continue;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                lock->unlock();
            }
            return std::min(late, 9) + 10 * std::min(refused, 9);
        }));
    // Three of them wait behind the holder when the folder goes.
    const auto waiters = [&] {
        std::error_code ec;
        return std::distance(std::filesystem::directory_iterator(waiting, ec), std::filesystem::directory_iterator{});
    };
    ASSERT_TRUE(Qor::Test::pollUntil([&] { return waiters() >= 3; }));
    // As the system does at a logout and a login: removed, made by root, then given to the user.
    const std::string user = std::to_string(kAnotherUser);
    Qor::Test::run("rm -rf '" + folder + "' 2>/dev/null; mkdir -m 0755 '" + folder + "'; chown " + user + ":" + user
                   + " '" + folder + "'; chmod 0700 '" + folder + "'");
    int late = 0;
    for (const int pid : signers)
        late += Qor::Test::waitForChildProcess(pid);
    EXPECT_EQ(0, late) << "units: waits that reached their 3 s deadline, ten times the others' holds; tens: "
                           "waits refused (100 and more: set-up)";
}

// The runtime folder made anew as a login makes it: by root, and given to the user a moment
// later. A wait that was queued before the folder went (its holder letting go in that moment) and
// one that starts in that moment each take the lock once the folder is the user's.
TEST(NamedLockTest, WaitsInTheMomentAFolderMadeAnewIsRootsTakeTheLockOnceItIsTheUsers)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to make the folder anew as the system does for another user";
    const AnotherUsersFolder another;
    ASSERT_FALSE(another.path.empty());
    const std::string& folder = another.path;
    const std::string name = "namedlock_test_roots_moment";
    int ready[2], release[2];
    ASSERT_EQ(0, ::pipe(ready));
    ASSERT_EQ(0, ::pipe(release));
    // A process of the user: with `hold`, it holds the lock until told; otherwise it waits for it.
    // 0: as asked, 1: its deadline reached, 2: refused, 100: set-up.
    const auto startAsTheUser = [&](bool hold) {
        return Qor::Test::startChildProcess([&, hold] {
            if (!becomeAnotherUser(folder))
                return 100;
            const auto lock = NamedLock::openForProcess(name);
            try {
                if (!lock->try_lock_until(Clock::now() + std::chrono::seconds(20)))
                    return 1;
            } catch (const PlatformError&) {
                return 2;
            }
            char x = 0;
            if (hold && (::write(ready[1], "x", 1) != 1 || ::read(release[0], &x, 1) != 1))
                return 100;
            lock->unlock();
            return 0;
        });
    };
    const int holder = startAsTheUser(true);
    char x = 0;
    ASSERT_EQ(1, ::read(ready[0], &x, 1));
    const int queued = startAsTheUser(false);
    ASSERT_TRUE(Qor::Test::pollUntil(
        [&] { return Qor::Test::sleepsInPoll(queued) || Qor::Test::childProcessEnded(queued); }));
    // Removed, and made by root: not the user's yet.
    Qor::Test::run("rm -rf '" + folder + "' && mkdir -m 0755 '" + folder + "'");
    ASSERT_EQ(1, ::write(release[1], "x", 1));
    EXPECT_EQ(0, Qor::Test::waitForChildProcess(holder));
    const int newcomer = startAsTheUser(false);
    ASSERT_TRUE(Qor::Test::pollUntil(
        [&] { return Qor::Test::sleepsInPoll(newcomer) || Qor::Test::childProcessEnded(newcomer); }));
    ASSERT_EQ(0, ::chown(folder.c_str(), kAnotherUser, kAnotherUser));
    ASSERT_EQ(0, ::chmod(folder.c_str(), 0700));
    EXPECT_EQ(0, Qor::Test::waitForChildProcess(queued)) << "the wait queued before the folder went";
    EXPECT_EQ(0, Qor::Test::waitForChildProcess(newcomer)) << "the wait that started while it was root's";
    for (const int fd : {ready[0], ready[1], release[0], release[1]})
        ::close(fd);
}
