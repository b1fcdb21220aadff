#include <Qor/KMS/Setup/FileTasks.h>
#include <Qor/KMS/Setup/Prompts.h>

#include <Qor/Platform/FileHolders.h>
#include <Qor/Platform/FileOperations.h>
#include <Qor/Platform/Locations.h>
#include <Qor/Platform/OpenFolder.h>
#include <Qor/Platform/PlatformError.h>
#include <Qor/Platform/ProcessRunner.h>
#include <Qor/Platform/ProcessTable.h>

#include <ForwardingFileOperations.h>
#include <Poll.h>
#include <TestEnvironment.h>
#include <TestStore.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using Qor::KMS::Setup::FileTasks;
using Qor::KMS::Setup::Limits;
using Qor::KMS::Setup::Prompts;
using Qor::Test::ReplacedService;
using namespace Qor::Platform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const Limits kQuick{3, 1ms};

bool heldBy(const std::string& file, int pid)
{
    for (const FileHolder& h : FileHolders::system()->holders(file))
        if (h.pid == pid)
            return true;
    return false;
}

// The user whose programs the tests have ended: as root, a person's account of the password
// database (root's programs and a system account's are never ended, and the user who asked for
// root's rights is one the database names); otherwise the user who runs the tests. -1 when the
// machine has no person's account.
int personUid()
{
    if (::geteuid() != 0)
        return static_cast<int>(::geteuid());
    for (const Account& account : Locations::accounts())
        if (Locations::regularUid(account.uid))
            return account.uid;
    return -1;
}

// The command run as that user (as root), or as it is.
std::vector<std::string> asUser(int uid, std::vector<std::string> command)
{
    if (::geteuid() != 0)
        return command;
    const std::string id = std::to_string(uid);
    command.insert(command.begin(), {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
    return command;
}

// A program that keeps the file open on descriptor 3 until it is ended; `command` runs as
// the program itself (through exec), so the holder is named after it.
std::unique_ptr<RunningProcess> holdFile(const std::string& file, std::vector<std::string> command)
{
    std::vector<std::string> arguments{"-c", "exec \"$@\" 3<\"$0\"", file};
    arguments.insert(arguments.end(), command.begin(), command.end());
    auto process = ProcessRunner::system()->start("/bin/sh", arguments);
    const std::string name = fs::path(command.back() == "60" ? command[command.size() - 2] : command.back()).filename();
    EXPECT_TRUE(Qor::Test::pollUntil([&] {
        for (const FileHolder& h : FileHolders::system()->holders(file))
            if (h.pid == process->pid() && h.name == name)
                return true;
        return false;
    })) << file << " never held by " << name;
    return process;
}

// File operations as on a file that a holder keeps busy: the deletion fails with EBUSY while
// any process holds the file (or always).
class BusyWhileHeld : public Qor::Test::ForwardingFileOperations {
public:
    int deletions = 0;
    int failure = EBUSY;
    bool always = false;

    void deleteFile(const std::string& path) override
    {
        ++deletions;
        if (always || !FileHolders::system()->holders(path).empty())
            throw PlatformError(failure, "busy");
        real->deleteFile(path);
    }
};

// A destination without room: the copy may fail for want of space.
class WithoutRoom : public BusyWhileHeld {
public:
    bool full = false;
    void placeEntry(const OpenFolder& f, const std::string& n, const OpenFolder& t, const std::string& tn) override
    {
        if (full)
            throw PlatformError(ENOSPC, "no space for " + tn);
        real->placeEntry(f, n, t, tn);
    }
};

// A holder that opened the source for writing once it had been judged, as no one but root
// could: each entry is opened right before it is put in place, and the descriptors kept.
class OpenedBeforeThePlacing : public Qor::Test::ForwardingFileOperations {
public:
    std::vector<int> descriptors;
    ~OpenedBeforeThePlacing() override
    {
        for (const int fd : descriptors)
            ::close(fd);
    }
    void placeEntry(const OpenFolder& f, const std::string& n, const OpenFolder& t, const std::string& tn) override
    {
        descriptors.push_back(::open(Locations::join(f.realPath(), n).c_str(), O_RDWR | O_CLOEXEC));
        real->placeEntry(f, n, t, tn);
    }
};

std::string env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
}

ProcessResult xdotool(const std::vector<std::string>& arguments)
{
    return ProcessRunner::system()->run("xdotool", arguments, 10s);
}

// The prompt's window on the test display; empty when none is shown.
std::string promptWindow()
{
    const ProcessResult found = xdotool({"search", "--onlyvisible", "--name", "^QOr KMS$"});
    if (!found.finished || found.exitCode != 0)
        return std::string();
    return found.output.substr(0, found.output.find('\n'));
}

// The prompt's window is no longer on screen: destroyed or unmapped. Asked of that one window, not
// by a search of every window, which fails outright whenever any other window goes meanwhile.
bool promptGone(const std::string& window)
{
    const ProcessResult info = ProcessRunner::system()->run("xwininfo", {"-id", window}, 10s);
    if (!info.finished)
        return false;
    return info.exitCode != 0 || info.output.find("IsViewable") == std::string::npos;
}

// Answers the prompt with a key, as a user at the display would, after a screenshot of it. The
// window manager may hold focus back for a moment: the key is pressed again until the prompt
// has gone. A prompt that never takes the key is dismissed (as "Ignorar"), so that the test
// fails rather than waits for ever.
bool answerPrompt(const std::string& key)
{
    std::string window;
    if (!Qor::Test::pollUntil([&] { return !(window = promptWindow()).empty(); }, 60s))
        return false;
    ProcessRunner::system()->run("import", {"-window", "root", "setuphelper-prompt.png"}, 30s);
    for (int attempt = 0; attempt < 10; ++attempt) {
        xdotool({"windowactivate", window});
        xdotool({"key", "--clearmodifiers", key});
        if (Qor::Test::pollUntil([&] { return promptGone(window); }, 3s))
            return true;
    }
    xdotool({"key", "--window", window, "Escape"});
    return false;
}

} // namespace

TEST(FileTasks, AMoveKeepsTheSourceUnlessTheCopyIsWhole)
{
    const std::string folder = Qor::Test::freshFolder("entre-sistemas");
    Qor::Test::writeFile(folder + "/novo", "nova versao");
    Qor::Test::writeFile(folder + "/modulo", "versao antiga");
    auto files = std::make_shared<WithoutRoom>();
    ReplacedService<FileOperations> seam(files);

    files->full = true;
    FileTasks tasks(kQuick);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(tasks.moveFileWithRetry(folder + "/novo", folder + "/modulo"));
    const std::string reported = testing::internal::GetCapturedStderr();
    EXPECT_EQ("nova versao", Qor::Test::readFile(folder + "/novo"));
    EXPECT_EQ("versao antiga", Qor::Test::readFile(folder + "/modulo"));
    EXPECT_NE(std::string::npos, reported.find("a origem fica em " + folder + "/novo")) << reported;
    EXPECT_EQ(1, tasks.givenUp());

    files->full = false;
    EXPECT_TRUE(tasks.moveFileWithRetry(folder + "/novo", folder + "/modulo"));
    EXPECT_FALSE(fs::exists(folder + "/novo"));
    EXPECT_EQ("nova versao", Qor::Test::readFile(folder + "/modulo"));
    EXPECT_EQ(1, tasks.givenUp());
}

TEST(FileTasks, WhatIsPutInPlaceIsAFreshFileThatNoEarlierDescriptorReaches)
{
    const std::string folder = Qor::Test::freshFolder("copia-nova");
    fs::create_directories(folder + "/temp");
    fs::create_directories(folder + "/destino");
    Qor::Test::writeFile(folder + "/temp/setuphelper", "do instalador");
    Qor::Test::writeFile(folder + "/temp/keydesk", "do instalador");
    Qor::Test::writeFile(folder + "/destino/setuphelper", "versao antiga");
    auto files = std::make_shared<OpenedBeforeThePlacing>();
    ReplacedService<FileOperations> seam(files);

    FileTasks tasks(kQuick);
    EXPECT_TRUE(tasks.moveFileWithRetry(folder + "/temp/setuphelper", folder + "/destino/setuphelper"));
    tasks.moveFolderFiles(folder + "/temp", folder + "/destino");
    ASSERT_EQ(2u, files->descriptors.size());
    for (const int fd : files->descriptors) {
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, ::ftruncate(fd, 0));
        ASSERT_EQ(7, ::pwrite(fd, "alheio\n", 7, 0));
    }
    for (const char* name : {"setuphelper", "keydesk"}) {
        SCOPED_TRACE(name);
        const std::string placed = folder + "/destino/" + name;
        EXPECT_EQ("do instalador", Qor::Test::readFile(placed));
        struct stat st;
        ASSERT_EQ(0, ::stat(placed.c_str(), &st));
        EXPECT_EQ(::geteuid(), st.st_uid);
        EXPECT_EQ(1u, st.st_nlink);
    }
    EXPECT_FALSE(fs::exists(folder + "/temp"));
    EXPECT_EQ(0, tasks.givenUp());
}

TEST(FileTasks, OnlyAHoldersFailureIsTriedAgainAndOnlyWithinTheBound)
{
    struct Case {
        int failure;
        int deletions;
        const char* reason;
    };
    // Nothing holds the file: a busy file is waited for up to the bound; a refused
    // permission is no holder's doing and is given up at once.
    const Case cases[] = {{EBUSY, 3, "ainda em uso após 3 tentativas"},
                          {ETXTBSY, 3, "ainda em uso após 3 tentativas"},
                          {EACCES, 1, "Permission denied"},
                          {EPERM, 1, "Operation not permitted"}};
    const std::string file = Qor::Test::freshFolder("limite") + "/modulo";
    Qor::Test::writeFile(file, "x");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        auto files = std::make_shared<BusyWhileHeld>();
        files->always = true;
        files->failure = c.failure;
        ReplacedService<FileOperations> seam(files);
        FileTasks tasks(kQuick);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(tasks.deleteFileWithRetry(file));
        const std::string reported = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.deletions, files->deletions);
        EXPECT_EQ("Arquivo não removido: " + file + ": " + c.reason + "\n", reported);
        EXPECT_EQ(1, tasks.givenUp());
    }
    EXPECT_TRUE(fs::exists(file));
}

TEST(FileTasks, TheUserEndsAHolderInThePrompt)
{
    ASSERT_TRUE(Prompts::available()) << "the prompt needs the display that scripts/with-display gives";
    const std::string file = Qor::Test::freshFolder("prompt") + "/libtokenmod.so";
    Qor::Test::writeFile(file, "modulo");
    // As root the holder is a person's program: root's own are never ended.
    const int person = personUid();
    ASSERT_NE(-1, person) << "no person's account in the password database";
    auto holder = holdFile(file, asUser(person, {"sleep", "60"}));
    auto files = std::make_shared<BusyWhileHeld>();
    ReplacedService<FileOperations> seam(files);

    bool answered = false;
    std::thread user([&] { answered = answerPrompt("f"); });
    FileTasks tasks(kQuick);
    const bool deleted = tasks.deleteFileWithRetry(file);
    user.join();
    EXPECT_TRUE(answered);
    EXPECT_TRUE(deleted);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(holder->wait(10s));
    EXPECT_EQ(0, tasks.givenUp());
}

TEST(FileTasks, WithoutADisplayHoldersAreLeftRunningAndReported)
{
    if (Qor::Test::isTestChild()) {
        const std::string file = env("SETUP_TEST_FILE");
        ReplacedService<FileOperations> seam(std::make_shared<BusyWhileHeld>());
        FileTasks tasks(kQuick);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(tasks.deleteFileWithRetry(file));
        const std::string reported = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(Prompts::available());
        EXPECT_NE(std::string::npos, reported.find("O arquivo abaixo está em uso:\n" + file + "\n\n")) << reported;
        EXPECT_NE(std::string::npos, reported.find("\nsleep (processo ")) << reported;
        EXPECT_NE(std::string::npos, reported.find("Sem tela para perguntar: nenhum aplicativo foi finalizado.\n"));
        EXPECT_NE(std::string::npos,
                  reported.find("Arquivo não removido: " + file +
                                ": em uso; os aplicativos que o usam não foram finalizados\n"));
        EXPECT_EQ(1, tasks.givenUp());
        return;
    }
    const std::string file = Qor::Test::freshFolder("sem-tela") + "/libtokenmod.so";
    Qor::Test::writeFile(file, "modulo");
    auto holder = holdFile(file, {"sleep", "60"});
    EXPECT_EQ(0, Qor::Test::runTestInChild("FileTasks.WithoutADisplayHoldersAreLeftRunningAndReported",
                                           {{"DISPLAY", ""}, {"SETUP_TEST_FILE", file}}));
    EXPECT_TRUE(heldBy(file, holder->pid()));
}

TEST(FileTasks, AKnownHolderOfTheUserComesBackFromItsOwnExecutableOthersAreNotEndedUnasked)
{
    if (Qor::Test::isTestChild()) {
        ReplacedService<FileOperations> seam(std::make_shared<BusyWhileHeld>());
        FileTasks tasks(kQuick);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const bool deleted = tasks.deleteFileWithRetry(env("SETUP_TEST_FILE"));
        const std::string printed = testing::internal::GetCapturedStdout();
        const std::string reported = testing::internal::GetCapturedStderr();
        EXPECT_EQ(env("SETUP_TEST_EXPECT_DELETED") == "1", deleted) << reported;
        EXPECT_EQ(env("SETUP_TEST_PROGRAM") + "\n", printed);
        if (!deleted) {
            EXPECT_NE(std::string::npos, reported.find("QOr Quillet Web PKCS1.exe (processo ")) << reported;
        }
        return;
    }
    // A folder every user may enter, so that another user's copy of the program can run.
    const Qor::Test::TestEnvironment& machine = Qor::Test::TestEnvironment::current();
    ::chmod(machine.root().c_str(), 0755);
    ::chmod(machine.tmp().c_str(), 0755);
    const std::string folder = Qor::Test::freshFolder("conhecido");
    ::chmod(folder.c_str(), 0755);
    const std::string program = folder + "/QOr Quillet Web PKCS1.exe";
    fs::copy_file("/bin/sleep", program);
    const std::string file = folder + "/libtokenmod.so";
    Qor::Test::writeFile(file, "modulo");
    // The folder the environment names holds something else: it must never run.
    fs::create_directories(folder + "/outro");
    Qor::Test::writeFile(folder + "/outro/QOr Quillet Web PKCS1.exe", "#!/bin/sh\ntouch \"$0.rodou\"\n");
    fs::permissions(folder + "/outro/QOr Quillet Web PKCS1.exe", fs::perms::owner_all);

    // As root the user is one who asked for the rights (root's own programs are never ended),
    // and another user's program holds the file too.
    const bool root = ::geteuid() == 0;
    const int actingUid = personUid();
    ASSERT_NE(-1, actingUid) << "no person's account in the password database";
    auto own = holdFile(file, asUser(actingUid, {program, "60"}));
    std::unique_ptr<RunningProcess> other;
    if (root)
        other = holdFile(file, asUser(actingUid + 1, {program, "60"}));
    const int ownPid = own->pid();

    std::map<std::string, std::string> childEnv = {{"DISPLAY", ""},
                                                   {"SETUP_TEST_FILE", file},
                                                   {"SETUP_TEST_PROGRAM", program},
                                                   {"SETUP_TEST_EXPECT_DELETED", root ? "0" : "1"},
                                                   {"QOR_QWP_HOME", folder + "/outro"}};
    if (root)
        childEnv["PKEXEC_UID"] = std::to_string(actingUid);
    EXPECT_EQ(0, Qor::Test::runTestInChild(
                     "FileTasks.AKnownHolderOfTheUserComesBackFromItsOwnExecutableOthersAreNotEndedUnasked", childEnv));
    EXPECT_TRUE(own->wait(10s));
    if (root) {
        EXPECT_TRUE(heldBy(file, other->pid()));
    }

    // Started again: the same executable and arguments, as the same user, holding nothing.
    int again = 0;
    EXPECT_TRUE(Qor::Test::pollUntil([&] {
        for (const ProcessEntry& e : ProcessTable::system()->snapshot())
            if (e.executable == program && e.pid != ownPid && (!other || e.pid != other->pid()) &&
                e.parentPid != (other ? other->pid() : -1))
                again = e.pid;
        return again != 0;
    }));
    if (again != 0) {
        const auto launch = ProcessTable::system()->launchOf(again);
        ASSERT_TRUE(launch);
        EXPECT_EQ(std::vector<std::string>{"60"}, launch->arguments);
        EXPECT_EQ(actingUid, launch->uid);
        EXPECT_EQ(0, FileHolders::system()->terminate(FileHolder{again}, 2s));
    }
    EXPECT_FALSE(fs::exists(folder + "/outro/QOr Quillet Web PKCS1.exe.rodou"));
}

namespace {

// Holders as another program sees them: a listing that fails, or a known program that may not
// be ended.
class RefusingHolders : public FileHolders {
public:
    bool listingFails = false;
    int terminations = 0;
    std::vector<FileHolder> holders(const std::string&) const override
    {
        if (listingFails)
            throw PlatformError(EIO, "proc unreadable");
        // As root, a person's program (root's own are never ended), the person's who asked.
        return {FileHolder{4242, "Dell SupportAssist Agent", personUid()}};
    }
    int terminate(const FileHolder&, std::chrono::milliseconds) override
    {
        ++terminations;
        return FileHolders::accessDenied();
    }
};

} // namespace

TEST(FileTasks, AHolderThatMayNotBeEndedIsNotCountedAsEndedAndAFailedListingStops)
{
    if (!Qor::Test::isTestChild()) {
        EXPECT_EQ(0, Qor::Test::runTestInChild(
                         "FileTasks.AHolderThatMayNotBeEndedIsNotCountedAsEndedAndAFailedListingStops",
                         {{"DISPLAY", ""}, {"PKEXEC_UID", ::geteuid() == 0 ? std::to_string(personUid()) : ""}}));
        return;
    }
    const std::string file = Qor::Test::freshFolder("recusa") + "/modulo";
    Qor::Test::writeFile(file, "x");
    auto files = std::make_shared<BusyWhileHeld>();
    files->always = true;
    ReplacedService<FileOperations> seam(files);
    auto holders = std::make_shared<RefusingHolders>();
    ReplacedService<FileHolders> holdersSeam(holders);

    FileTasks tasks(kQuick);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(tasks.deleteFileWithRetry(file));
    const std::string reported = testing::internal::GetCapturedStderr();
    // Refused once: the alert, then the question, which nobody can answer here.
    EXPECT_EQ(1, holders->terminations);
    EXPECT_EQ(1, files->deletions);
    EXPECT_NE(std::string::npos, reported.find("Não foi possivel finalizar Dell SupportAssist Agent.\n")) << reported;
    EXPECT_NE(std::string::npos, reported.find("\nDell SupportAssist Agent (processo 4242, usuário ")) << reported;

    holders->listingFails = true;
    EXPECT_THROW(tasks.deleteFileWithRetry(file), Qor::KMS::Setup::HolderListingError);
}

namespace {

// Holders that this program must never end, all of them known programs that it would end
// without asking, and a listing that answers with a process started after the first listing.
class ListedHolders : public FileHolders {
public:
    std::vector<FileHolder> first;
    std::vector<FileHolder> later;
    mutable int listings = 0;
    std::vector<int> terminated;
    std::vector<FileHolder> holders(const std::string&) const override { return listings++ == 0 ? first : later; }
    int terminate(const FileHolder& holder, std::chrono::milliseconds) override
    {
        terminated.push_back(holder.pid);
        return 0;
    }
};

} // namespace

TEST(FileTasks, ProcessOneThisProgramItsAncestorsAndSystemAccountsAreNeverEnded)
{
    if (!Qor::Test::isTestChild()) {
        EXPECT_EQ(0, Qor::Test::runTestInChild("FileTasks.ProcessOneThisProgramItsAncestorsAndSystemAccountsAreNeverEnded",
                                               {{"DISPLAY", ""}}));
        return;
    }
    const std::string file = Qor::Test::freshFolder("protegidos") + "/modulo";
    Qor::Test::writeFile(file, "x");
    auto files = std::make_shared<BusyWhileHeld>();
    files->always = true;
    ReplacedService<FileOperations> seam(files);
    const int self = static_cast<int>(::geteuid());
    const int parent = ProcessTable::system()->find(ProcessTable::currentPid()).parentPid;
    const int grandparent = ProcessTable::system()->find(parent).parentPid;
    struct Case {
        FileHolder holder;
        const char* reason;
    };
    std::vector<Case> cases = {
        {FileHolder{1, "Dell SupportAssist Agent", self}, "processo inicial do sistema"},
        {FileHolder{ProcessTable::currentPid(), "Dell SupportAssist Agent", self}, "é este instalador"},
        {FileHolder{parent, "Dell SupportAssist Agent", self}, "iniciou este instalador"},
        {FileHolder{grandparent, "Dell SupportAssist Agent", self}, "iniciou este instalador"},
    };
    std::unique_ptr<RunningProcess> daemon;
    if (self == 0) {
        // As root, a process of a system account: root's own, nobody's, any id outside a
        // person's range.
        daemon = ProcessRunner::system()->start("sleep", {"60"});
        for (int uid : {0, 1, Locations::firstRegularUid() - 1, Locations::lastRegularUid() + 1, 65534})
            cases.push_back({FileHolder{daemon->pid(), "Dell SupportAssist Agent", uid}, "processo de uma conta do sistema"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.holder.pid);
        auto holders = std::make_shared<ListedHolders>();
        holders->first = holders->later = {c.holder};
        ReplacedService<FileHolders> holdersSeam(holders);
        FileTasks tasks(kQuick);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(tasks.deleteFileWithRetry(file));
        const std::string reported = testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::vector<int>{}, holders->terminated);
        EXPECT_NE(std::string::npos, reported.find("Os seguintes aplicativos não serão finalizados:\n\nDell SupportAssist Agent (processo " +
                                                   std::to_string(c.holder.pid) + ", usuário ")) << reported;
        EXPECT_NE(std::string::npos, reported.find(std::string("): ") + c.reason + "\n")) << reported;
    }
    if (daemon) {
        EXPECT_FALSE(daemon->wait(0ms));
    }
}

TEST(FileTasks, TheUserEndsOnlyTheProcessesListedThatStillHoldTheFile)
{
    ASSERT_TRUE(Prompts::available()) << "the prompt needs the display that scripts/with-display gives";
    const std::string file = Qor::Test::freshFolder("relistagem") + "/libtokenmod.so";
    Qor::Test::writeFile(file, "modulo");
    auto files = std::make_shared<BusyWhileHeld>();
    files->always = true;
    ReplacedService<FileOperations> seam(files);
    auto holders = std::make_shared<ListedHolders>();
    const int user = personUid();
    // 4242 got another process while the question waited, 4343 let go of the file, 4444 is
    // the one still holding it.
    holders->first = {FileHolder{4242, "navegador", user, 100}, FileHolder{4343, "editor", user, 200},
                      FileHolder{4444, "leitor", user, 300}};
    holders->later = {FileHolder{4242, "outro", user, 900}, FileHolder{4444, "leitor", user, 300}};
    ReplacedService<FileHolders> holdersSeam(holders);

    bool answered = false;
    std::thread userThread([&] { answered = answerPrompt("f"); });
    FileTasks tasks(Limits{2, 1ms});
    testing::internal::CaptureStderr();
    tasks.deleteFileWithRetry(file);
    testing::internal::GetCapturedStderr();
    userThread.join();
    EXPECT_TRUE(answered);
    EXPECT_EQ(std::vector<int>{4444}, holders->terminated);
}

TEST(FileTasks, AHolderIsEndedThroughWhatItsListingHeldNeverThroughItsIdOnceAnotherProcessHasIt)
{
    if (!Qor::Test::isTestChild()) {
        // A private pid namespace, where this test chooses the id the next process gets.
        const ProcessResult probe =
            ProcessRunner::system()->run("unshare", {"--pid", "--fork", "--mount-proc", "true"}, 30s);
        if (::geteuid() != 0 || !probe.finished || probe.exitCode != 0)
            GTEST_SKIP() << "needs root and a private pid namespace (unshare)";
        const ProcessResult child = ProcessRunner::system()->run(
            "unshare",
            {"--pid", "--fork", "--mount-proc", "/usr/bin/env", "KEYHUB_TEST_CHILD=1",
             "KEYHUB_TEST_ROOT=" + Qor::Test::TestEnvironment::current().root(), fs::read_symlink("/proc/self/exe"),
             "--gtest_filter=FileTasks.AHolderIsEndedThroughWhatItsListingHeldNeverThroughItsIdOnceAnotherProcessHasIt"},
            120s);
        EXPECT_TRUE(child.finished);
        EXPECT_EQ(0, child.exitCode) << child.output;
        return;
    }
    const std::string file = Qor::Test::freshFolder("reuso") + "/libtokenmod.so";
    Qor::Test::writeFile(file, "modulo");
    // The checks before the end: the holder found, and still holding the file.
    auto first = holdFile(file, {"sleep", "60"});
    const int pid = first->pid();
    std::vector<FileHolder> found = FileHolders::system()->holders(file);
    ASSERT_EQ(1u, found.size());
    ASSERT_EQ(pid, found[0].pid);

    // It ends (and is reaped), and its id passes to another process that holds the same file,
    // and tells each signal it gets.
    first->terminate();
    {
        std::ofstream lastPid("/proc/sys/kernel/ns_last_pid");
        lastPid << pid - 1;
    }
    auto second = ProcessRunner::system()->start(
        "/bin/sh", {"-c", "trap 'echo TERM' TERM; trap 'echo WINCH' WINCH; exec 3<\"$0\"; echo pronto; "
                          "while :; do sleep 60 & wait $!; done",
                    file});
    ASSERT_EQ(pid, second->pid());
    const auto printed = [&](const std::string& text) {
        return Qor::Test::pollUntil([&] {
            second->wait(10ms);
            return second->output().find(text) != std::string::npos;
        });
    };
    ASSERT_TRUE(printed("pronto\n"));
    ASSERT_TRUE(heldBy(file, pid));

    EXPECT_TRUE(FileTasks::terminateHolder(found[0]));
    // A signal of its own after it: one that went before, a lower number, is taken first.
    ::kill(pid, SIGWINCH);
    ASSERT_TRUE(printed("WINCH\n"));
    EXPECT_EQ("pronto\nWINCH\n", second->output());
}
