#include <Qor/Platform/FileHolders.h>
#include <Qor/Platform/FileOperations.h>
#include <Qor/Platform/PlatformError.h>
#include <Qor/Platform/ProcessRunner.h>

#include <PlatformErrorCode.h>
#include <Poll.h>
#include <TestEnvironment.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qor::Platform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(FileOperations, CopyReplacesTheDestinationWithTheSourcesBytesAndMode)
{
    const std::string dir = Qor::Test::freshFolder("copia");
    Qor::Test::writeFile(dir + "/origem", std::string("novo\0conteudo", 13));
    fs::permissions(dir + "/origem", fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
    Qor::Test::writeFile(dir + "/destino", "um conteudo antigo bem mais longo");

    FileOperations::system()->copyFile(dir + "/origem", dir + "/destino");

    EXPECT_EQ(std::string("novo\0conteudo", 13), Qor::Test::readFile(dir + "/destino"));
    EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec,
              fs::status(dir + "/destino").permissions());
    // Nothing is left beside it.
    EXPECT_EQ(2, std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(FileOperations, AFailedCopyLeavesTheDestinationWhole)
{
    const std::string dir = Qor::Test::freshFolder("falha");
    Qor::Test::writeFile(dir + "/destino", "antigo");
    EXPECT_EQ(ENOENT, Qor::Test::platformErrorCode([&] { FileOperations::system()->copyFile(dir + "/nao-existe", dir + "/destino"); }));
    EXPECT_EQ(EISDIR, Qor::Test::platformErrorCode([&] { FileOperations::system()->copyFile(dir, dir + "/destino"); }));
    EXPECT_EQ("antigo", Qor::Test::readFile(dir + "/destino"));
    EXPECT_EQ(ENOENT, Qor::Test::platformErrorCode([&] { FileOperations::system()->copyFile(dir + "/destino", dir + "/sem/pasta"); }));
    EXPECT_EQ(1, std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(FileOperations, ARunningProgramIsReplacedWhileItKeepsRunning)
{
    const std::string dir = Qor::Test::freshFolder("programa");
    fs::copy_file("/bin/sleep", dir + "/prog");
    auto child = ProcessRunner::system()->start(dir + "/prog", {"60"});
    // Replaced only once the program runs from it.
    for (int i = 0; i < 1000 && FileHolders::system()->holders(dir + "/prog").empty(); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(FileHolders::system()->holders(dir + "/prog").empty());
    Qor::Test::writeFile(dir + "/nova", "nova versao");

    FileOperations::system()->copyFile(dir + "/nova", dir + "/prog");

    EXPECT_EQ("nova versao", Qor::Test::readFile(dir + "/prog"));
    EXPECT_FALSE(child->wait(0ms));
}

TEST(FileOperations, ListsDeletesAndRemoves)
{
    const std::string dir = Qor::Test::freshFolder("lista");
    fs::create_directories(dir + "/sub");
    Qor::Test::writeFile(dir + "/arquivo", "x");
    fs::create_directory_symlink(dir + "/sub", dir + "/atalho");

    std::vector<FolderEntry> entries = FileOperations::system()->list(dir);
    std::sort(entries.begin(), entries.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    ASSERT_EQ(3u, entries.size());
    EXPECT_EQ("arquivo", entries[0].name);
    EXPECT_FALSE(entries[0].folder);
    EXPECT_EQ("atalho", entries[1].name);
    EXPECT_FALSE(entries[1].folder); // a link is never walked into
    EXPECT_EQ("sub", entries[2].name);
    EXPECT_TRUE(entries[2].folder);

    EXPECT_TRUE(FileOperations::system()->exists(dir + "/sub"));
    EXPECT_TRUE(FileOperations::system()->exists(dir + "/arquivo"));
    EXPECT_EQ(EISDIR, Qor::Test::platformErrorCode([&] { FileOperations::system()->deleteFile(dir + "/sub"); }));
    EXPECT_EQ(ENOTEMPTY, Qor::Test::platformErrorCode([&] { FileOperations::system()->removeFolder(dir); }));
    FileOperations::system()->deleteFile(dir + "/atalho");
    EXPECT_TRUE(fs::exists(dir + "/sub"));
    FileOperations::system()->deleteFile(dir + "/arquivo");
    FileOperations::system()->removeFolder(dir + "/sub");
    EXPECT_FALSE(FileOperations::system()->exists(dir + "/arquivo"));
    EXPECT_EQ(ENOENT, Qor::Test::platformErrorCode([&] { FileOperations::system()->deleteFile(dir + "/arquivo"); }));
    EXPECT_EQ(ENOENT, Qor::Test::platformErrorCode([&] { FileOperations::system()->list(dir + "/sub"); }));
}

TEST(FileOperations, ACopyStillBeingWrittenIsNotTakenForTheLeftoverOfOneCutShort)
{
    // A copy that reads a pipe waits midway, its temporary beside the destination.
    const std::string dir = Qor::Test::freshFolder("copia-em-curso");
    const std::string pipe = Qor::Test::freshFolder("copia-em-curso-fonte") + "/fonte";
    ASSERT_EQ(0, ::mkfifo(pipe.c_str(), 0600));
    Qor::Test::writeFile(pipe + "-outra", "outra");
    std::thread writing([&] { FileOperations::system()->copyFile(pipe, dir + "/destino"); });
    const int writer = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(7, ::write(writer, "metade ", 7));
    ASSERT_TRUE(Qor::Test::pollUntil([&] { return !fs::is_empty(dir); }));

    // Another copy over the same name finds it busy and leaves it.
    EXPECT_EQ(EBUSY, Qor::Test::platformErrorCode([&] { FileOperations::system()->copyFile(pipe + "-outra", dir + "/destino"); }));
    EXPECT_EQ(1, std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
    EXPECT_FALSE(fs::exists(dir + "/destino"));

    ASSERT_EQ(4, ::write(writer, "fim!", 4));
    ::close(writer);
    writing.join();
    EXPECT_EQ("metade fim!", Qor::Test::readFile(dir + "/destino"));
    EXPECT_EQ(1, std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}
