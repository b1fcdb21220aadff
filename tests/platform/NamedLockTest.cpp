#include <Qor/Platform/Locations.h>
#include <Qor/Platform/NamedLock.h>
#include <Qor/Platform/PlatformError.h>

#include "ChildProcess.h"
#include "TestEnvironment.h"

#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
