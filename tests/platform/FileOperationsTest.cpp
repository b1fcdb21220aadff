/*
 * Runs file operations on real folders: copying over a destination, listing, deleting, placing an
 * entry beside another and asking whether a file is being written. A copy is built in a temporary
 * beside the destination and takes its name only when complete, so the tests count the folder's
 * entries afterwards to see that nothing is left over. Failures arrive as exceptions whose errno
 * value is compared. Placing and the question about writers work through an OpenFolder and a name
 * inside it, while the other operations take whole paths.
 */
#include <Qor/Platform/FileHolders.h>
#include <Qor/Platform/FileOperations.h>
#include <Qor/Platform/OpenFolder.h>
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
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qor::Platform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(FileOperations, CopyReplacesTheDestinationWithTheSourcesBytesAndMode)
{
    const std::string dir = Qor::Test::freshFolder("copia");
    // Thirteen bytes with a zero in the middle: a copy that treated the content as text would stop
    // after "novo".
    Qor::Test::writeFile(dir + "/origem", std::string("novo\0conteudo", 13));
    fs::permissions(dir + "/origem", fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
    // Longer than the source, so any old bytes left at the end would show in the comparison.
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
    // A folder is no source for a copy, even though it can be opened for reading.
    EXPECT_EQ(EISDIR, Qor::Test::platformErrorCode([&] { FileOperations::system()->copyFile(dir, dir + "/destino"); }));
    EXPECT_EQ("antigo", Qor::Test::readFile(dir + "/destino"));
    // The parent folder is missing, and the copy does not create it.
    EXPECT_EQ(ENOENT, Qor::Test::platformErrorCode([&] { FileOperations::system()->copyFile(dir + "/destino", dir + "/sem/pasta"); }));
    // Only the destination remains: none of the three failures left a temporary behind.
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
    // The loop above also ends when its tries run out, so this tells a program that started from
    // one that never did.
    ASSERT_FALSE(FileHolders::system()->holders(dir + "/prog").empty());
    Qor::Test::writeFile(dir + "/nova", "nova versao");

    // Linux refuses to write into a program that is running (ETXTBSY), so this succeeds only by
    // giving the name to another file. The process goes on with the old one.
    FileOperations::system()->copyFile(dir + "/nova", dir + "/prog");

    EXPECT_EQ("nova versao", Qor::Test::readFile(dir + "/prog"));
    // A wait of zero only asks: false means the child has not ended.
    EXPECT_FALSE(child->wait(0ms));
}

TEST(FileOperations, ListsDeletesAndRemoves)
{
    const std::string dir = Qor::Test::freshFolder("lista");
    fs::create_directories(dir + "/sub");
    Qor::Test::writeFile(dir + "/arquivo", "x");
    fs::create_directory_symlink(dir + "/sub", dir + "/atalho");

    std::vector<FolderEntry> entries = FileOperations::system()->list(dir);
    // A folder is listed in no fixed order, so the entries are sorted before they are compared by
    // position.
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
    // Removal is not recursive: a folder with entries is refused and keeps them.
    EXPECT_EQ(ENOTEMPTY, Qor::Test::platformErrorCode([&] { FileOperations::system()->removeFolder(dir); }));
    // Deletes the link itself; the folder it points to must survive.
    FileOperations::system()->deleteFile(dir + "/atalho");
    EXPECT_TRUE(fs::exists(dir + "/sub"));
    FileOperations::system()->deleteFile(dir + "/arquivo");
    // Works now because the folder is empty.
    FileOperations::system()->removeFolder(dir + "/sub");
    EXPECT_FALSE(FileOperations::system()->exists(dir + "/arquivo"));
    EXPECT_EQ(ENOENT, Qor::Test::platformErrorCode([&] { FileOperations::system()->deleteFile(dir + "/arquivo"); }));
    EXPECT_EQ(ENOENT, Qor::Test::platformErrorCode([&] { FileOperations::system()->list(dir + "/sub"); }));
}

TEST(FileOperations, ACopyStillBeingWrittenIsNotTakenForTheLeftoverOfOneCutShort)
{
    // A copy that reads a pipe waits midway, its temporary beside the destination.
    const std::string dir = Qor::Test::freshFolder("copia-em-curso");
    // The pipe lives in a folder of its own, so that the entries counted in the destination's
    // folder come from the copies alone.
    const std::string pipe = Qor::Test::freshFolder("copia-em-curso-fonte") + "/fonte";
    ASSERT_EQ(0, ::mkfifo(pipe.c_str(), 0600));
    Qor::Test::writeFile(pipe + "-outra", "outra");
    // Needs its own thread: opening a pipe to read waits for a writer, and the copy then blocks
    // again until more data or the end arrives.
    std::thread writing([&] { FileOperations::system()->copyFile(pipe, dir + "/destino"); });
    // Waits in turn until the copy has opened its end, so the two threads meet here.
    const int writer = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(7, ::write(writer, "metade ", 7));
    // The destination does not exist yet, so the first entry to appear is the temporary. From here
    // on the copy is known to be midway.
    ASSERT_TRUE(Qor::Test::pollUntil([&] { return !fs::is_empty(dir); }));

    // Another copy over the same name finds it busy and leaves it.
    EXPECT_EQ(EBUSY, Qor::Test::platformErrorCode([&] { FileOperations::system()->copyFile(pipe + "-outra", dir + "/destino"); }));
    // Still the one temporary of the first copy: the refused one neither removed it nor added its
    // own.
    EXPECT_EQ(1, std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
    EXPECT_FALSE(fs::exists(dir + "/destino"));

    // The copy ends only when the pipe is closed after these bytes; joining the thread before that
    // would wait forever.
    ASSERT_EQ(4, ::write(writer, "fim!", 4));
    ::close(writer);
    writing.join();
    EXPECT_EQ("metade fim!", Qor::Test::readFile(dir + "/destino"));
    // The temporary is gone and only the finished file is left.
    EXPECT_EQ(1, std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(FileOperations, APlacedEntryIsAFreshOneOfThisProcesssOwnUser)
{
    const std::string dir = Qor::Test::freshFolder("colocada");
    // Access time first, then modification time. The odd nanoseconds show whether the full
    // precision is carried over.
    const struct timespec times[2] = {{981173106, 123456789}, {981173107, 987654321}};
    struct Case {
        std::string name;
        unsigned owner;
        unsigned expectedMode;
    };
    // A set-id bit is kept only where it names the same user or group on the copy.
    std::vector<Case> cases = {{"proprio", static_cast<unsigned>(::geteuid()), 06755}};
    // Only root may give a file to another user. The copy then belongs to root, so the set-id bits
    // would name someone else than before and are dropped: 06755 becomes 0755.
    if (::geteuid() == 0)
        cases.push_back({"alheio", 1000, 0755});
    const OpenFolder folder = OpenFolder::open(dir, dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Qor::Test::writeFile(dir + "/" + c.name, "conteudo");
        ASSERT_EQ(0, ::chown((dir + "/" + c.name).c_str(), c.owner, c.owner == ::geteuid() ? ::getegid() : c.owner));
        // The mode is set after the owner because a change of owner can clear the set-id bits.
        ASSERT_EQ(0, ::chmod((dir + "/" + c.name).c_str(), 06755));
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, (dir + "/" + c.name).c_str(), times, 0));
        struct stat source;
        ASSERT_EQ(0, ::stat((dir + "/" + c.name).c_str(), &source));
        FileOperations::system()->placeEntry(folder, c.name, folder, c.name + "-posto");
        struct stat placed;
        ASSERT_EQ(0, ::stat((dir + "/" + c.name + "-posto").c_str(), &placed));
        EXPECT_EQ("conteudo", Qor::Test::readFile(dir + "/" + c.name + "-posto"));
        // Another inode, so the entry is a real copy and not a second hard link to the source.
        EXPECT_NE(source.st_ino, placed.st_ino);
        EXPECT_EQ(::geteuid(), placed.st_uid);
        EXPECT_EQ(::getegid(), placed.st_gid);
        EXPECT_EQ(c.expectedMode, placed.st_mode & 07777);
        EXPECT_EQ(times[1].tv_sec, placed.st_mtim.tv_sec);
        EXPECT_EQ(times[1].tv_nsec, placed.st_mtim.tv_nsec);
    }

    // A folder's default ACL gives the placed file nothing beyond its mode bits.
    const ProcessResult acl = ProcessRunner::system()->run("setfacl", {"-d", "-m", "u:1000:rwx", dir}, 30s);
    ASSERT_TRUE(acl.finished && acl.exitCode == 0) << acl.output;
    // 0664 without the group's write bit is 0644, the mode expected on the placed file.
    ASSERT_EQ(0, ::chmod((dir + "/proprio").c_str(), 0664 & ~static_cast<unsigned>(S_IWGRP)));
    // A new file normally inherits the folder's default ACL, which here would give user 1000
    // access that the source never gave.
    FileOperations::system()->placeEntry(folder, "proprio", folder, "sob-acl");
    // The message is built only when the check fails, so front() is never called on an empty list.
    EXPECT_TRUE(folder.acl("sob-acl").access.empty()) << Acl::text(folder.acl("sob-acl").access.front());
    EXPECT_EQ(0644u, folder.status("sob-acl").mode);

    // A link as a new link with its text; a folder and a FIFO are no entry to place.
    fs::create_symlink("../fora", dir + "/link");
    FileOperations::system()->placeEntry(folder, "link", folder, "link-posto");
    // The relative text must come back unchanged, neither resolved nor made absolute.
    EXPECT_EQ("../fora", fs::read_symlink(dir + "/link-posto").string());
    fs::create_directory(dir + "/pasta");
    ASSERT_EQ(0, ::mkfifo((dir + "/fifo").c_str(), 0644));
    EXPECT_EQ(EISDIR, Qor::Test::platformErrorCode([&] { folder.placeEntry("pasta", folder, "pasta-posta"); }));
    EXPECT_EQ(EINVAL, Qor::Test::platformErrorCode([&] { folder.placeEntry("fifo", folder, "fifo-posto"); }));
    EXPECT_FALSE(fs::exists(dir + "/pasta-posta"));
    // symlink_status does not follow links, so even a dangling link left under that name would be
    // noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/fifo-posto")));
}

TEST(FileOperations, AFileIsOpenForWritingWhileADescriptorOrAMappingWritesToIt)
{
    const std::string dir = Qor::Test::freshFolder("escrita");
    Qor::Test::writeFile(dir + "/arquivo", "conteudo");
    const OpenFolder folder = OpenFolder::open(dir, dir);
    // Nobody has the file open yet; this is the baseline for the answers below.
    EXPECT_FALSE(folder.openForWriting("arquivo"));

    int fd = ::open((dir + "/arquivo").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(folder.openForWriting("arquivo"));
    // A shared writable mapping outlives its descriptor.
    void* map = ::mmap(nullptr, 8, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(MAP_FAILED, map);
    ::close(fd);
    // No descriptor is left, so the mapping alone must be enough for the answer.
    EXPECT_TRUE(folder.openForWriting("arquivo"));
    ::munmap(map, 8);
    EXPECT_FALSE(folder.openForWriting("arquivo"));

    // Read-only holders are no writers; the question is asked of a plain file alone.
    fd = ::open((dir + "/arquivo").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_FALSE(folder.openForWriting("arquivo"));
    ::close(fd);
    fs::create_symlink("arquivo", dir + "/link");
    // The link is not followed, although it points to a plain file that could be asked about.
    EXPECT_EQ(ELOOP, Qor::Test::platformErrorCode([&] { (void)folder.openForWriting("link"); }));
}
