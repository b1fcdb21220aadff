#include <Qor/Platform/Locations.h>
#include <Qor/Platform/NamedLock.h>
#include <Qor/Platform/PlatformError.h>

#include "TestEnvironment.h"

#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>

#include <gtest/gtest.h>

#include <atomic>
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
    // Each thread opens its own holder, as every call of a signing operation does.
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                auto lock = NamedLock::open("namedlock_test_threads");
                std::lock_guard<NamedLock> guard(*lock);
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
