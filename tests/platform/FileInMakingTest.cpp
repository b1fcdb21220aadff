#include <Qor/Platform/FileInMaking.h>

#include <ChildProcess.h>
#include <TestEnvironment.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

using Qor::Platform::FileInMaking;

namespace {

// A file being made and its journal, as a maker leaves them.
void madeInPart(const std::string& path)
{
    Qor::Test::writeFile(path, "em parte");
    Qor::Test::writeFile(path + "-journal", "diario");
}

} // namespace

// A maker killed while it made its file left the file, its journal and its lock: the next look
// removes them. A maker that lives keeps its own, and files no maker's lock names stay.
TEST(FileInMaking, WhatADeadMakerLeftIsRemovedAndALiveMakersKept)
{
    const std::string folder = Qor::Test::freshFolder("sobras");
    const std::string dead = folder + "/db.db.novo-1-2";
    const std::string live = folder + "/db.db.novo-3-4";
    const std::string unlocked = folder + "/db.db.novo-5-6";
    EXPECT_EQ(0, Qor::Test::runInChildProcess([&] {
        new FileInMaking(dead);
        madeInPart(dead);
        // Killed: nothing of it runs any more, and the kernel lets its lock go.
        _exit(0);
        return 1;
    }));
    ASSERT_TRUE(std::filesystem::exists(dead + ".lock"));
    const FileInMaking making(live);
    madeInPart(live);
    madeInPart(unlocked);
    Qor::Test::writeFile(folder + "/db.db", "banco");

    EXPECT_EQ(std::vector<std::string>{dead}, FileInMaking::removeAbandoned(folder, "db.db.novo-"));
    for (const std::string& gone : {dead, dead + "-journal", dead + ".lock"})
        EXPECT_FALSE(std::filesystem::exists(gone)) << gone;
    for (const std::string& kept : {live, live + "-journal", live + ".lock", unlocked, unlocked + "-journal",
                                    folder + "/db.db"})
        EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
    EXPECT_TRUE(FileInMaking::removeAbandoned(folder, "db.db.novo-").empty());
    EXPECT_TRUE(FileInMaking::removeAbandoned(folder + "/nenhuma", "db.db.novo-").empty());
}

// A maker that ends removes its lock file; one of the same name made again afterwards works.
TEST(FileInMaking, AMakerThatEndsLeavesNoLock)
{
    const std::string path = Qor::Test::freshFolder("fazendo") + "/db.db.novo-7-8";
    for (int i = 0; i < 2; ++i) {
        {
            const FileInMaking making(path);
            EXPECT_TRUE(std::filesystem::exists(path + ".lock"));
        }
        EXPECT_FALSE(std::filesystem::exists(path + ".lock"));
    }
}
