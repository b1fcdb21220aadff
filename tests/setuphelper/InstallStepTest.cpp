// `cmake --install` of the build into a scratch DESTDIR, as root, with a local user racing each
// install: what the install refuses before anything is created, and what it makes of an
// installation folder an earlier installation left open to others. The installs run with the
// machine's root read-only in a private mount namespace.
#include <Qor/Platform/Locations.h>
#include <Qor/Platform/ProcessRunner.h>

#include "SetupHelperRun.h"

#include <ChildProcess.h>
#include <Poll.h>
#include <TestEnvironment.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace Qor::Platform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// An ACL that lets the user read, write and search (as the kernel takes the attribute's value).
std::string aclGranting(uid_t uid)
{
    struct Entry {
        std::uint16_t tag;
        std::uint16_t perm;
        std::uint32_t id;
    };
    const std::uint32_t undefined = ~0u;
    const Entry entries[] = {{0x01, 7, undefined}, {0x02, 7, uid}, {0x04, 5, undefined}, {0x10, 7, undefined},
                             {0x20, 5, undefined}};
    const std::uint32_t version = 2;
    std::string value(reinterpret_cast<const char*>(&version), sizeof version);
    value.append(reinterpret_cast<const char*>(entries), sizeof entries);
    return value;
}

// Runs the shell script with its arguments (the command it ends with among them) in a private
// mount namespace of its own; the script exits 97 when its mounts fail.
ProcessResult inPrivateMounts(const std::string& script, const std::vector<std::string>& arguments,
                              std::chrono::seconds limit = 120s)
{
    std::vector<std::string> all{"-m", "--propagation", "private", "sh", "-c", script};
    all.insert(all.end(), arguments.begin(), arguments.end());
    ProcessResult r = ProcessRunner::system()->run("unshare", all, limit);
    EXPECT_TRUE(r.finished);
    EXPECT_NE(97, r.exitCode) << r.output;
    return r;
}

// What the user does beside the passes below.
struct Moves {
    // Folders it makes, and removes at the next pass (where a link on the way may lead).
    std::vector<std::string> makes;
    // It gives itself an access ACL on every file and folder it can, and a default one on the
    // folders.
    bool acls = false;
};

// A user other than root, racing the install: pass after pass over the tree below `folder`, it
// opens every file for writing, creates an entry in every folder and renames a link to `victim`
// over every file. Each success is a line of its report (opened before it drops root); a write
// descriptor on its own files is none.
class LocalUser {
public:
    LocalUser(const std::string& folder, const std::string& victim, const Moves& moves = {})
    {
        report_ = Qor::Test::TestEnvironment::current().tmp() + "/usuario-local.txt";
        const int out = ::open(report_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        if (out < 0)
            throw std::runtime_error("cannot open " + report_);
        const uid_t uid = static_cast<uid_t>(Locations::firstRegularUid());
        pid_ = Qor::Test::startChildProcess([=] {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
                return 2;
            std::set<std::string> said;
            const auto say = [&](const std::string& line) {
                if (said.insert(line).second)
                    (void)!::write(out, (line + "\n").data(), line.size() + 1);
            };
            const std::string acl = aclGranting(uid);
            for (;;) {
                std::error_code ec;
                for (const std::string& made : moves.makes)
                    if (::mkdir(made.c_str(), 0755) != 0)
                        fs::remove_all(made, ec);
                std::vector<fs::path> folders{folder};
                std::vector<fs::path> files;
                for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
                     !ec && it != end; it.increment(ec)) {
                    const fs::file_status st = it->symlink_status(ec);
                    if (fs::is_directory(st))
                        folders.push_back(it->path());
                    else if (!fs::is_symlink(st))
                        files.push_back(it->path());
                }
                if (moves.acls) {
                    for (const fs::path& f : files)
                        ::setxattr(f.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0);
                    for (const fs::path& d : folders) {
                        ::setxattr(d.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0);
                        ::setxattr(d.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0);
                    }
                }
                for (const fs::path& f : files) {
                    const int fd = ::open(f.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY);
                    struct stat st;
                    if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_uid != uid)
                        say("descritor de escrita em " + f.string());
                    if (fd >= 0) {
                        ::close(fd);
                    }
                    const fs::path link = f.parent_path() / ".usuario-link";
                    if (::symlink(victim.c_str(), link.c_str()) == 0 && ::rename(link.c_str(), f.c_str()) == 0)
                        say("link no lugar de " + f.string());
                    ::unlink(link.c_str());
                }
                for (const fs::path& d : folders) {
                    const fs::path planted = d / ".usuario";
                    const int fd = ::open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
                    if (fd >= 0) {
                        say("entrada criada em " + d.string());
                        ::close(fd);
                    }
                }
                say("passou");
            }
        });
        ::close(out);
        EXPECT_TRUE(passed());
    }

    ~LocalUser() { stop(); }

    // Ends the racing process; what it gained.
    std::vector<std::string> stop()
    {
        std::vector<std::string> gained;
        if (pid_ < 0)
            return gained;
        Qor::Test::killChildProcess(pid_, SIGKILL);
        pid_ = -1;
        std::istringstream lines(Qor::Test::readFile(report_));
        for (std::string line; std::getline(lines, line);)
            if (line != "passou")
                gained.push_back(line);
        return gained;
    }

private:
    // Whether it made its first pass (it races from then on).
    bool passed() const
    {
        return Qor::Test::pollUntil([&] { return Qor::Test::readFile(report_).find("passou\n") != std::string::npos; });
    }

    std::string report_;
    int pid_ = -1;
};

class InstallStep : public testing::Test {
protected:
    void SetUp() override
    {
        const ProcessResult probe = ProcessRunner::system()->run("unshare", {"-m", "true"}, 30s);
        if (::geteuid() != 0 || !probe.finished || probe.exitCode != 0)
            GTEST_SKIP() << "needs root and a private mount namespace (unshare)";
        // The local user reaches the installation as any user reaches /usr.
        const std::string root = Qor::Test::TestEnvironment::current().root();
        ::chmod(root.c_str(), 0755);
        ::chmod(Qor::Test::TestEnvironment::current().tmp().c_str(), 0755);
        destdir_ = Qor::Test::freshFolder("destino");
        ::chmod(destdir_.c_str(), 0755);
        prefix_ = destdir_ + SETUPHELPER_INSTALL_PREFIX;
        home_ = prefix_ + "/" KEYHUB_INSTALL_HOME;
        manifest_ = home_ + "/" KEYHUB_INSTALL_MANIFEST;
        // A file of root's alone, outside the installation.
        victim_ = Qor::Test::freshFolder("de-fora") + "/segredo";
        Qor::Test::writeFile(victim_, "segredo\n");
        ::chmod(victim_.c_str(), 0600);
    }

    // How an install is run: under the umask, from the folder `from`, into `destdir` (the
    // fixture's when empty); `bound`: a file mounted over another in the install's namespace
    // first; `path`: the only folder of programs; `withoutProc`: /proc unmounted there; `command`:
    // what runs in place of `cmake --install` of the build.
    struct Run {
        std::string umask = "022";
        std::string destdir = {};
        std::string from = ".";
        std::pair<std::string, std::string> bound = {};
        std::string path = {};
        bool withoutProc = false;
        std::vector<std::string> command = {};
    };

    // Everything the run says on one line of words; one that blocks is killed.
    ProcessResult run(const Run& how) const
    {
        const std::string root = Qor::Test::TestEnvironment::current().root();
        std::vector<std::string> arguments{
            root, KEYHUB_BUILD_DIR, how.umask, how.destdir.empty() ? destdir_ : how.destdir, how.from, how.bound.first,
            how.bound.second, how.path, how.withoutProc ? "sem-proc" : ""};
        const std::vector<std::string> command =
            how.command.empty() ? std::vector<std::string>{"cmake", "--install", KEYHUB_BUILD_DIR} : how.command;
        arguments.insert(arguments.end(), command.begin(), command.end());
        ProcessResult r = inPrivateMounts(
            "mount --bind \"$0\" \"$0\" && mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro / || exit 97\n"
            "[ -z \"$5\" ] || mount --bind \"$5\" \"$6\" || exit 97\n"
            "[ -z \"$8\" ] || umount -l /proc || exit 97\n"
            "[ -z \"$7\" ] || export PATH=\"$7\"\n"
            "umask \"$2\" && cd \"$4\" && export DESTDIR=\"$3\" && shift 8 && exec timeout -s KILL 100 \"$@\" 2>&1",
            arguments);
        r.output = Qor::Test::oneLine(r.output);
        return r;
    }

    ProcessResult install(const std::string& umask, const std::string& destdir = "", const std::string& from = ".",
                          const std::pair<std::string, std::string>& bound = {}, const std::string& path = "") const
    {
        return run({umask, destdir, from, bound, path});
    }

    void expectVictimUntouched() const
    {
        EXPECT_EQ("segredo\n", Qor::Test::readFile(victim_));
        struct stat st;
        ASSERT_EQ(0, ::stat(victim_.c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 07777u);
    }

    // Paths below the DESTDIR that are not root's, or that others may write.
    std::vector<std::string> notRootsAlone() const
    {
        std::vector<std::string> found;
        for (const std::string& p : Qor::Test::treeOf(destdir_)) {
            struct stat st;
            if (::lstat((destdir_ + p).c_str(), &st) != 0)
                continue;
            if (st.st_uid != 0 || st.st_gid != 0 || (!S_ISLNK(st.st_mode) && (st.st_mode & 022u) != 0))
                found.push_back(p);
        }
        return found;
    }

    // Paths below the folder that carry an ACL (an access one, or a default one on a folder).
    static std::vector<std::string> withAcl(const std::string& folder)
    {
        std::vector<std::string> found;
        for (const std::string& p : Qor::Test::treeOf(folder))
            for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"})
                if (::lgetxattr((folder + p).c_str(), name, nullptr, 0) >= 0)
                    found.push_back(p + " " + name);
        return found;
    }

    // Both ACL attributes of the path as the kernel keeps them ("-" for one that is not there).
    static std::string aclsOf(const std::string& path)
    {
        std::string out;
        for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
            char value[1024];
            const ssize_t n = ::lgetxattr(path.c_str(), name, value, sizeof value);
            out += (n < 0 ? std::string("-") : std::string(value, static_cast<std::size_t>(n))) + "|";
        }
        return out;
    }

    // Paths below the folder that are root's, read while a user may be changing the rest.
    static std::vector<std::string> rootsIn(const std::string& folder)
    {
        std::vector<std::string> found;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            struct stat st;
            if (::lstat(it->path().c_str(), &st) == 0 && st.st_uid == 0)
                found.push_back(it->path().string());
        }
        return found;
    }

    // A fresh folder of root's with that mode (01777: shared as /tmp is).
    static std::string folderWithMode(const std::string& name, unsigned mode)
    {
        const std::string folder = Qor::Test::freshFolder(name);
        EXPECT_EQ(0, ::chmod(folder.c_str(), mode));
        return folder;
    }

    static void setAcl(const std::string& path, const std::vector<std::string>& arguments)
    {
        std::vector<std::string> command = arguments;
        command.push_back(path);
        const ProcessResult r = ProcessRunner::system()->run("setfacl", command, 30s);
        ASSERT_EQ(0, r.exitCode) << path << ": " << r.output;
    }

    std::vector<std::string> listed() const { return Qor::Test::namesListedIn(manifest_); }

    static unsigned modeOf(const std::string& path)
    {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777u : 0u;
    }

    std::string destdir_;
    std::string prefix_;
    std::string home_;
    std::string manifest_;
    std::string victim_;
};

} // namespace

TEST_F(InstallStep, AnUmaskThatLetsOthersWriteIsRefusedBeforeAnythingIsCreated)
{
    struct Case {
        std::string umask;
        bool refused;
    };
    const Case cases[] = {{"000", true}, {"002", true}, {"020", true}, {"022", false}, {"027", false}};
    LocalUser user(destdir_, victim_);
    for (int run = 0; run < 3; ++run) {
        for (const Case& c : cases) {
            SCOPED_TRACE("umask " + c.umask);
            const ProcessResult r = install(c.umask);
            if (c.refused) {
                EXPECT_NE(0, r.exitCode);
                EXPECT_NE(std::string::npos, r.output.find("com a umask 0" + c.umask + " ")) << r.output;
                EXPECT_NE(std::string::npos, r.output.find("Rode-a com umask 022")) << r.output;
                EXPECT_NE(std::string::npos, r.output.find("Nada foi instalado.")) << r.output;
                EXPECT_EQ(std::vector<std::string>{}, Qor::Test::treeOf(destdir_));
            } else {
                EXPECT_EQ(0, r.exitCode) << r.output;
                EXPECT_EQ(0755u, modeOf(home_));
                EXPECT_EQ(0644u, modeOf(manifest_));
                EXPECT_EQ(0755u, modeOf(home_ + "/setuphelper"));
                EXPECT_EQ(std::vector<std::string>{}, notRootsAlone());
                // Each install a first one: every file and folder is created while the user races.
                for (const fs::directory_entry& entry : fs::directory_iterator(destdir_))
                    fs::remove_all(entry.path());
            }
            expectVictimUntouched();
        }
    }
    EXPECT_EQ(std::vector<std::string>{}, user.stop());
}

TEST_F(InstallStep, AnEarlierHomeOthersCouldChangeIsMadeRootsBeforeAnythingIsWrittenInIt)
{
    ProcessResult r = install("022");
    ASSERT_EQ(0, r.exitCode) << r.output;
    const std::vector<std::string> first = listed();
    ASSERT_FALSE(first.empty());
    const int uid = Locations::firstRegularUid();

    struct Case {
        unsigned mode;
        int owner;
        std::string said;
    };
    const Case cases[] = {
        {0777, 0, "(dono 0, modo 777)"},
        {0755, uid, "(dono " + std::to_string(uid) + ", modo 755)"},
        {0775, uid, "(dono " + std::to_string(uid) + ", modo 775)"},
    };
    for (int run = 0; run < 5; ++run) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.owner));
            ASSERT_EQ(0, ::chown(home_.c_str(), static_cast<uid_t>(c.owner), static_cast<gid_t>(c.owner)));
            ASSERT_EQ(0, ::chmod(home_.c_str(), c.mode));
            {
                // The user races this install from before it starts, in the open Home.
                LocalUser user(destdir_, victim_);
                r = install("022");
                const std::vector<std::string> gained = user.stop();
                for (const std::string& g : gained)
                    EXPECT_EQ(std::string::npos, g.find("descritor")) << g;
            }
            EXPECT_EQ(0, r.exitCode) << r.output;
            EXPECT_NE(std::string::npos,
                      r.output.find("A pasta da instalação " + home_ + " podia ser alterada por outros usuários além do root " +
                                    c.said + ": passou a ser do root e fechada a outros (modo 755)"))
                << r.output;
            EXPECT_NE(std::string::npos, r.output.find("A lista anterior " + manifest_ + " (ou a sua pasta) podia ser alterada"))
                << r.output;
            expectVictimUntouched();
            EXPECT_EQ(0755u, modeOf(home_));
            EXPECT_EQ(0644u, modeOf(manifest_));
            EXPECT_EQ(first, listed());
            // What the user left in Home while it was open is gone with their hold on it.
            EXPECT_EQ(std::vector<std::string>{}, notRootsAlone());
        }
    }
}

TEST_F(InstallStep, AnEarlierInstallationItCannotTrustIsRefusedOrReplacedNeverWrittenThrough)
{
    ProcessResult r = install("022");
    ASSERT_EQ(0, r.exitCode) << r.output;
    const std::vector<std::string> first = listed();
    const std::string userFolder = Qor::Test::freshFolder("do-usuario");
    const auto uid = static_cast<uid_t>(Locations::firstRegularUid());
    ASSERT_EQ(0, ::chown(userFolder.c_str(), uid, uid));
    const std::string saved = Qor::Test::TestEnvironment::current().tmp() + "/home-salvo";
    fs::rename(home_, saved);

    // States an earlier installation, or a user while it was open, can leave, each refused with
    // its reason and nothing installed.
    struct Refused {
        std::string name;
        std::function<void()> make;
        std::string said;
    };
    const Refused refused[] = {
        {"Home a link to a user's folder", [&] { fs::create_directory_symlink(userFolder, home_); },
         "a pasta da instalação " + home_ + " é um link."},
        {"Home a file", [&] { Qor::Test::writeFile(home_, "arquivo"); },
         "a pasta da instalação " + home_ + " não é uma pasta."},
        {"the list a folder", [&] { fs::create_directories(manifest_ + "/dentro"); },
         "no lugar da lista " + manifest_ + " há uma pasta."},
        {"a user's folder in Home", [&] {
             fs::create_directories(home_ + "/resources");
             ASSERT_EQ(0, ::chown((home_ + "/resources").c_str(), uid, uid));
         },
         home_ + "/resources, na pasta da instalação, pode ser alterado por outros usuários além do root."},
        // Root's entries of the wrong kind in a Home left to the user: CMake would stop half-way.
        {"a folder where a file goes", [&] {
             fs::create_directories(home_ + "/setuphelper/dentro");
             ASSERT_EQ(0, ::chown(home_.c_str(), uid, uid));
         },
         "no lugar de " + home_ + "/setuphelper, onde a instalação põe um arquivo, há uma pasta."},
        {"a file where a folder goes", [&] {
             fs::create_directories(home_);
             Qor::Test::writeFile(home_ + "/resources", "arquivo");
             ASSERT_EQ(0, ::chown(home_.c_str(), uid, uid));
         },
         "no lugar de " + home_ + "/resources, onde a instalação põe uma pasta, há um regular file."},
        {"a folder above Home open to others", [&] {
             fs::create_directories(home_);
             ::chmod((prefix_ + "/share").c_str(), 0777);
         },
         "a pasta " + prefix_ + "/share pode ser alterada por outros usuários além do root (modo 777)."},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.name);
        c.make();
        const std::vector<std::string> before = Qor::Test::treeOf(destdir_);
        r = install("022");
        EXPECT_NE(0, r.exitCode);
        EXPECT_NE(std::string::npos, r.output.find("A instalação foi recusada: " + c.said + " Nada foi instalado."))
            << r.output;
        EXPECT_EQ(before, Qor::Test::treeOf(destdir_));
        EXPECT_EQ(std::vector<std::string>{}, Qor::Test::treeOf(userFolder));
        fs::remove_all(home_);
        ::chmod((prefix_ + "/share").c_str(), 0755);
    }

    // The list as a link to a file outside, or as a FIFO, is replaced: nothing outside is written
    // or chmodded, the install does not wait on the FIFO, and its lines are not kept.
    fs::rename(saved, home_);
    for (const std::string kind : {"link", "fifo"}) {
        SCOPED_TRACE(kind);
        fs::remove(manifest_);
        if (kind == "link")
            fs::create_symlink(victim_, manifest_);
        else
            ASSERT_EQ(0, ::mkfifo(manifest_.c_str(), 0644));
        r = install("022");
        EXPECT_EQ(0, r.exitCode) << r.output;
        EXPECT_NE(std::string::npos, r.output.find("A lista anterior " + manifest_)) << r.output;
        expectVictimUntouched();
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(manifest_)));
        EXPECT_EQ(0644u, modeOf(manifest_));
        EXPECT_EQ(first, listed());
    }
    // No fresh name of the writes is left behind.
    EXPECT_EQ(std::vector<std::string>{}, notRootsAlone());
    for (const std::string& p : Qor::Test::treeOf(destdir_))
        EXPECT_EQ(std::string::npos, p.find("~")) << p;
}

// Each case a test of its own (an install and three raced ones): together they outlast a
// starved run's limit.
class InstallStepAcl : public InstallStep, public testing::WithParamInterface<int> {};

TEST_P(InstallStepAcl, HomeAndWhatItKeepsLoseEveryAclBeforeTheInstallWritesInThem)
{
    ProcessResult r = install("022");
    ASSERT_EQ(0, r.exitCode) << r.output;
    const std::vector<std::string> first = listed();
    const int uid = Locations::firstRegularUid();
    const std::string grant = "u:" + std::to_string(uid) + ":rwx";
    const std::string kept = home_ + "/de-uma-versao-anterior";

    // An earlier Home's ACLs, which its mode bits do not show: a default one, which every file the
    // install creates in it would take in place of the umask, and access ones on Home and on what
    // it keeps (a masked entry is opened again by any chmod g+w).
    struct Case {
        std::string name;
        unsigned mode;
        int owner;
        std::vector<std::pair<std::string, std::vector<std::string>>> acls;
        // A file of root's the earlier Home keeps besides `kept`.
        std::string file = {};
    };
    // CMake reads a name ending so as false.
    const std::string notFound = home_ + "/cacerts.pem-NOTFOUND";
    const Case cases[] = {
        {"a user's Home with a default ACL", 0755, uid, {{home_, {"-d", "-m", grant}}}},
        {"Home open to all with an access and a default ACL", 0777, 0,
         {{home_, {"-m", grant}}, {home_, {"-d", "-m", grant}}}},
        {"a closed Home with a default ACL and a masked entry", 0755, 0,
         {{home_, {"-d", "-m", grant}}, {home_, {"-m", grant + ",m::r-x"}}}},
        {"what Home keeps", 0755, 0,
         {{home_ + "/resources", {"-d", "-m", grant}},
          {home_ + "/setuphelper", {"-m", grant + ",m::r-x"}},
          {kept, {"-m", grant + ",m::r--"}}}},
        {"a file whose name ends in -NOTFOUND", 0755, 0, {{home_, {"-d", "-m", grant}}, {notFound, {"-m", "u:" + std::to_string(uid) + ":r--,m::r--"}}},
         notFound},
    };
    ASSERT_LT(static_cast<std::size_t>(GetParam()), std::size(cases));
    const Case& c = cases[GetParam()];
    SCOPED_TRACE(c.name);
    for (int run = 0; run < 3; ++run) {
        {
            Qor::Test::writeFile(kept, "de uma versão anterior\n");
            ASSERT_EQ(0, ::chmod(kept.c_str(), 0644));
            if (!c.file.empty()) {
                Qor::Test::writeFile(c.file, "de uma versão anterior\n");
                ASSERT_EQ(0, ::chmod(c.file.c_str(), 0644));
            }
            ASSERT_EQ(0, ::chown(home_.c_str(), static_cast<uid_t>(c.owner), static_cast<gid_t>(c.owner)));
            ASSERT_EQ(0, ::chmod(home_.c_str(), c.mode));
            for (const auto& [path, arguments] : c.acls)
                setAcl(path, arguments);
            {
                // The user races the install from before it starts, granting itself every ACL it can.
                LocalUser user(destdir_, victim_, Moves{{}, true});
                r = install("022");
                for (const std::string& g : user.stop())
                    EXPECT_EQ(std::string::npos, g.find("descritor")) << g;
            }
            EXPECT_EQ(0, r.exitCode) << r.output;
            EXPECT_NE(std::string::npos, r.output.find("Removidas as ACLs da pasta da instalação e do que ela guarda"))
                << r.output;
            EXPECT_NE(std::string::npos, r.output.find("A lista anterior " + manifest_ + " (ou a sua pasta) podia ser alterada"))
                << r.output;
            expectVictimUntouched();
            EXPECT_EQ(0755u, modeOf(home_));
            // Unless the user put a link in its place while Home was open (removed then).
            if (fs::exists(fs::symlink_status(kept))) {
                EXPECT_EQ(0644u, modeOf(kept));
            }
            EXPECT_EQ(first, listed());
            EXPECT_EQ(std::vector<std::string>{}, withAcl(destdir_));
            EXPECT_EQ(std::vector<std::string>{}, notRootsAlone());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Casos, InstallStepAcl, testing::Range(0, 5));

TEST_F(InstallStep, AFolderItCreatesInWithAnAclForOthersIsRefusedBeforeAnythingIsCreated)
{
    const std::string user = std::to_string(Locations::firstRegularUid());
    const std::string grant = "u:" + user + ":rwx";
    LocalUser racing(destdir_, victim_);

    // What it refuses, nothing created: the folder the first install creates the prefix in, then
    // each folder a rule writes in, or one above them, with an ACL the mode bits do not show.
    struct Case {
        std::string folder;
        std::vector<std::string> acl;
        std::string said;
    };
    const auto refuses = [&](const Case& c) {
        SCOPED_TRACE(c.folder);
        setAcl(c.folder, c.acl);
        const std::vector<std::string> before = Qor::Test::treeOf(destdir_);
        const ProcessResult r = install("022");
        EXPECT_NE(0, r.exitCode);
        EXPECT_NE(std::string::npos, r.output.find("A instalação foi recusada: a pasta " + c.folder + " tem uma " + c.said))
            << r.output;
        EXPECT_NE(std::string::npos, r.output.find("Nada foi instalado.")) << r.output;
        EXPECT_EQ(before, Qor::Test::treeOf(destdir_));
        setAcl(c.folder, {"-b", "-k"});
    };
    refuses({destdir_, {"-d", "-m", grant}, "ACL padrão (default:user::rwx default:user:" + user + ":rwx"});

    ProcessResult r = install("022");
    ASSERT_EQ(0, r.exitCode) << r.output;
    std::string icons;
    for (const std::string& p : Qor::Test::treeOf(prefix_ + "/share/icons"))
        if (fs::path(p).filename() == "keydesk.png")
            icons = prefix_ + "/share/icons" + fs::path(p).parent_path().string();
    ASSERT_FALSE(icons.empty());
    const Case cases[] = {
        {prefix_ + "/lib", {"-d", "-m", grant}, "ACL padrão ("},
        {prefix_ + "/share/applications", {"-d", "-m", grant}, "ACL padrão ("},
        {icons, {"-d", "-m", grant}, "ACL padrão ("},
        {prefix_ + "/bin", {"-d", "-m", "g:" + user + ":rwx"}, "ACL padrão ("},
        {prefix_ + "/share", {"-m", grant + ",m::r-x"}, "ACL para outros além do root (user:" + user + ":rwx)."},
        {prefix_, {"-m", "g:" + user + ":r-x"}, "ACL para outros além do root (group:" + user + ":r-x)."},
    };
    for (const Case& c : cases)
        refuses(c);

    // Home not there: it is created in its parent.
    const std::string saved = Qor::Test::TestEnvironment::current().tmp() + "/home-salvo";
    fs::rename(home_, saved);
    refuses({prefix_ + "/share", {"-d", "-m", grant}, "ACL padrão ("});
    fs::rename(saved, home_);

    // A default ACL on a folder above one it creates in, where it creates nothing, is not its.
    setAcl(prefix_ + "/share", {"-d", "-m", grant});
    r = install("022");
    EXPECT_EQ(0, r.exitCode) << r.output;
    setAcl(prefix_ + "/share", {"-b", "-k"});
    EXPECT_EQ(std::vector<std::string>{}, withAcl(destdir_));
    expectVictimUntouched();
    EXPECT_EQ(std::vector<std::string>{}, racing.stop());
}

// Each case a test of its own (five raced installs): together they outlast a starved run's limit.
class InstallStepLink : public InstallStep, public testing::WithParamInterface<int> {};

TEST_P(InstallStepLink, ALinkOnTheWayIsJudgedWhereItLeadsLinkByLinkBeforeThatIsThere)
{
    const auto uid = static_cast<uid_t>(Locations::firstRegularUid());
    // A shared sticky folder, and root's folder of links into it, each to a folder not there yet
    // that the user keeps making and removing.
    const std::string shared = folderWithMode("compartilhada", 01777);
    const std::string roots = folderWithMode("do-root", 0755);
    fs::create_directory(roots + "/sub");
    fs::create_directory_symlink(shared + "/nova", roots + "/paraNova");
    fs::create_directory_symlink("../compartilhada/nova", roots + "/relativo");
    fs::create_directory_symlink(roots + "/nada", roots + "/paraNada");
    // A chain through a user's link, which the user may point anywhere, to root's own folder.
    fs::create_directory_symlink(shared + "/doUsuario", roots + "/emCadeia");
    fs::create_directory_symlink(roots + "/sub", shared + "/doUsuario");
    ASSERT_EQ(0, ::lchown((shared + "/doUsuario").c_str(), uid, uid));
    // A link whose target depends on the process that reads it.
    fs::create_directory_symlink("/proc/self/cwd", roots + "/paraProc");
    // Paths CMake reads as false: root's link to a user's folder, and a shared folder.
    const std::string usersFolder = shared + "/pastaDoUsuario";
    fs::create_directory(usersFolder);
    ASSERT_EQ(0, ::chown(usersFolder.c_str(), uid, uid));
    fs::create_directory_symlink(usersFolder, roots + "/paraUsuario-NOTFOUND");
    const std::string sharedNotFound = folderWithMode("compartilhada-NOTFOUND", 01777);
    // A folder a rule writes in, as root's link to a folder not there yet.
    fs::create_directories(prefix_);
    fs::create_directory_symlink(shared + "/libnova", prefix_ + "/lib");

    const std::string sharedOpen = "pode ser alterada por outros usuários além do root, que poderiam criar nela";
    const std::string usersOwn = "pertence a outro usuário (" + std::to_string(uid) + ")";
    const std::string notThere = "nova, que não existe.";
    struct Case {
        std::string destdir;
        std::string from;
        std::vector<std::string> said;
    };
    const Case cases[] = {
        {roots + "/paraNova", ".", {sharedOpen, usersOwn, notThere}},
        {roots + "/paraNova/", ".", {sharedOpen, usersOwn, notThere}},
        {roots + "/sub/../paraNova", ".", {sharedOpen, usersOwn, notThere}},
        {"paraNova", roots, {sharedOpen, usersOwn, notThere}},
        {"./relativo/", roots, {sharedOpen, usersOwn, notThere}},
        {destdir_, ".", {sharedOpen, usersOwn, notThere}},
        {roots + "/emCadeia", ".", {shared + "/doUsuario " + usersOwn}},
        {roots + "/paraProc/sub", roots, {"o link /proc/self, no caminho de " + roots + "/paraProc/sub/usr/local/lib"}},
        {roots + "/paraNada", ".",
         {"o link " + roots + "/paraNada, no caminho de " + roots + "/paraNada/usr/local/lib, leva a " + roots +
          "/nada, que não existe."}},
        {roots + "/paraUsuario-NOTFOUND", ".", {usersFolder + " " + usersOwn}},
        {sharedNotFound + "/nova", ".", {"a pasta " + sharedNotFound + " " + sharedOpen}},
        // Up from a folder the install would create, to one never judged.
        {roots + "/nova/../../compartilhada/nova", ".", {"volta (..) de uma pasta que a instalação ainda criaria"}},
    };
    const std::vector<std::string> rootsBefore = Qor::Test::treeOf(roots);
    const std::vector<std::string> destdirBefore = Qor::Test::treeOf(destdir_);
    LocalUser user(shared, victim_, Moves{{shared + "/nova", shared + "/libnova"}});
    ASSERT_LT(static_cast<std::size_t>(GetParam()), std::size(cases));
    const Case& c = cases[GetParam()];
    SCOPED_TRACE(c.destdir + " from " + c.from);
    for (int run = 0; run < 5; ++run) {
        {
            const ProcessResult r = install("022", c.destdir, c.from);
            EXPECT_NE(0, r.exitCode);
            EXPECT_NE(std::string::npos, r.output.find("Nada foi instalado.")) << r.output;
            bool said = false;
            for (const std::string& s : c.said)
                said = said || r.output.find(s) != std::string::npos;
            EXPECT_TRUE(said) << r.output;
            // Nothing installed in the user's folders, nor anywhere else.
            EXPECT_EQ(std::vector<std::string>{}, rootsIn(shared));
            EXPECT_EQ(std::vector<std::string>{}, Qor::Test::treeOf(sharedNotFound));
            EXPECT_EQ(rootsBefore, Qor::Test::treeOf(roots));
            EXPECT_EQ(destdirBefore, Qor::Test::treeOf(destdir_));
        }
    }
    for (const std::string& g : user.stop())
        EXPECT_EQ(std::string::npos, g.find("descritor")) << g;
    expectVictimUntouched();
}

INSTANTIATE_TEST_SUITE_P(Casos, InstallStepLink, testing::Range(0, 12));

TEST_F(InstallStep, APathCMakeReadsOtherwiseThanTheSystemIsRefused)
{
    const auto uid = static_cast<uid_t>(Locations::firstRegularUid());
    const std::string shared = folderWithMode("compartilhada", 01777);
    const std::string roots = folderWithMode("do-root", 0755);
    // Root's folders, and beside them a user's whose name CMake reads as theirs: a list splits at
    // ';' and keeps together what follows a '[', and CMake installs through a '\' as through a '/'.
    fs::create_directory(shared + "/existe");
    const std::string usersFolders[] = {shared + "/existe;nova", roots + "/a", roots + "/b["};
    for (const std::string& folder : usersFolders) {
        fs::create_directory(folder);
        ASSERT_EQ(0, ::chown(folder.c_str(), uid, uid));
    }
    fs::create_directories(prefix_);
    const std::string home = Qor::Test::TestEnvironment::current().home();

    const std::string cannot = " tem um dos caracteres ; [ ] \\, que o CMake não lê como o sistema";
    struct Case {
        std::string destdir;
        std::string said;
    };
    const Case cases[] = {
        {shared + "/existe;nova", "o caminho " + shared + "/existe;nova/usr/local" + cannot},
        {roots + "/a\\b", "o caminho " + roots + "/a\\b/usr/local" + cannot},
        {roots + "/b[", "o caminho " + roots + "/b[/usr/local" + cannot},
        {"~/x", "o caminho ~/x/usr/local começa com ~, que o CMake lê como a pasta pessoal."},
        // A link on the way read as the kernel reads it: as the bytes it holds.
        {destdir_, "o caminho " + prefix_ + "/x;y" + cannot},
    };
    fs::create_directory_symlink("x;y", prefix_ + "/lib");
    const std::vector<std::string> homeBefore = Qor::Test::treeOf(home);
    const std::vector<std::string> destdirBefore = Qor::Test::treeOf(destdir_);
    LocalUser user(shared, victim_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.destdir);
        const ProcessResult r = install("022", c.destdir, roots);
        EXPECT_NE(0, r.exitCode);
        EXPECT_NE(std::string::npos, r.output.find("A instalação foi recusada: " + c.said)) << r.output;
        EXPECT_NE(std::string::npos, r.output.find("Nada foi instalado.")) << r.output;
        for (const std::string& folder : usersFolders)
            EXPECT_EQ(std::vector<std::string>{}, rootsIn(folder));
        EXPECT_EQ(homeBefore, Qor::Test::treeOf(home));
        EXPECT_EQ(destdirBefore, Qor::Test::treeOf(destdir_));
        EXPECT_EQ((std::vector<std::string>{"/a", "/b["}), Qor::Test::treeOf(roots));
    }
    for (const std::string& g : user.stop())
        EXPECT_EQ(std::string::npos, g.find("descritor")) << g;
    expectVictimUntouched();
}

TEST_F(InstallStep, WhatIsNeitherAFileNorALinkAtANameItReadsIsRefusedNeverWaitedOn)
{
    ProcessResult r = install("022");
    ASSERT_EQ(0, r.exitCode) << r.output;
    const std::vector<std::string> first = listed();

    // CMake reads a library's or a program's RPATH where an earlier file is: a FIFO there would
    // hold the install for good, a device would be read.
    struct Case {
        std::string name;
        mode_t kind;
        std::string said;
    };
    const Case cases[] = {
        {"lib/libtokenmod.so", S_IFIFO, "fifo"},
        {KEYHUB_INSTALL_HOME "/setuphelper", S_IFSOCK, "socket"},
        {"lib/libkeyhub.so.0.1.0", S_IFCHR, "character special file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = prefix_ + "/" + c.name;
        fs::remove(path);
        if (::mknod(path.c_str(), c.kind | 0644, c.kind == S_IFCHR ? ::makedev(1, 3) : 0) != 0) {
            ADD_FAILURE() << "cannot make " << path << ": " << std::strerror(errno);
            continue;
        }
        const std::vector<std::string> before = Qor::Test::treeOf(destdir_);
        r = install("022");
        EXPECT_TRUE(r.finished);
        EXPECT_NE(0, r.exitCode);
        EXPECT_NE(std::string::npos, r.output.find("A instalação foi recusada: no lugar de " + path +
                                                   ", que a instalação lê antes de o substituir, há um " + c.said +
                                                   ", não um arquivo. Nada foi instalado."))
            << r.output;
        EXPECT_EQ(before, Qor::Test::treeOf(destdir_));
        fs::remove(path);
    }
    r = install("022");
    EXPECT_EQ(0, r.exitCode) << r.output;

    // A user's file mounted at such a name cannot be unlinked: it would be written through, and
    // stay the user's.
    const auto uid = static_cast<uid_t>(Locations::firstRegularUid());
    const std::string usersFile = Qor::Test::freshFolder("do-usuario") + "/arquivo";
    Qor::Test::writeFile(usersFile, "do usuário\n");
    ASSERT_EQ(0, ::chown(usersFile.c_str(), uid, uid));
    const std::string library = prefix_ + "/lib/libtokenmod.so";
    r = install("022", "", ".", {usersFile, library});
    EXPECT_NE(0, r.exitCode);
    EXPECT_NE(std::string::npos, r.output.find("A instalação foi recusada: " + library + " pertence a outro usuário (" +
                                               std::to_string(uid) + "), e a instalação escreveria nele."))
        << r.output;
    EXPECT_EQ("do usuário\n", Qor::Test::readFile(usersFile));

    r = install("022");
    EXPECT_EQ(0, r.exitCode) << r.output;
    EXPECT_EQ(first, listed());
    EXPECT_EQ(std::vector<std::string>{}, notRootsAlone());
}

TEST_F(InstallStep, AnEarlierHomeIsTakenBackOnlyOnItsOwnFileSystemAndOnlyOnceNothingIsRefused)
{
    ProcessResult r = install("022");
    ASSERT_EQ(0, r.exitCode) << r.output;
    const std::vector<std::string> first = listed();
    const auto uid = static_cast<uid_t>(Locations::firstRegularUid());
    const std::string user = std::to_string(uid);

    // A user's earlier Home, with the user's file and ACLs in it, and a FIFO at a name the install
    // reads: refused before Home is touched.
    const std::string usersFile = home_ + "/do-usuario";
    Qor::Test::writeFile(usersFile, "do usuário\n");
    ASSERT_EQ(0, ::chown(usersFile.c_str(), uid, uid));
    ASSERT_EQ(0, ::chown(home_.c_str(), uid, uid));
    setAcl(home_, {"-m", "u:" + user + ":rwx"});
    setAcl(home_, {"-d", "-m", "u:" + user + ":rwx"});
    setAcl(home_ + "/resources", {"-m", "u:" + user + ":r-x"});
    const std::string fifo = prefix_ + "/lib/libtokenmod.so";
    fs::remove(fifo);
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0644));
    const std::vector<std::string> before = Qor::Test::treeOf(destdir_);
    const std::string homeAcls = aclsOf(home_);
    const std::string resourcesAcls = aclsOf(home_ + "/resources");
    r = install("022");
    EXPECT_NE(0, r.exitCode);
    EXPECT_NE(std::string::npos, r.output.find("A instalação foi recusada: no lugar de " + fifo)) << r.output;
    EXPECT_EQ(before, Qor::Test::treeOf(destdir_));
    struct stat st;
    ASSERT_EQ(0, ::stat(home_.c_str(), &st));
    EXPECT_EQ(uid, st.st_uid);
    EXPECT_EQ(homeAcls, aclsOf(home_));
    EXPECT_EQ(resourcesAcls, aclsOf(home_ + "/resources"));
    EXPECT_EQ("do usuário\n", Qor::Test::readFile(usersFile));
    fs::remove(fifo);
    fs::remove(usersFile);
    setAcl(home_, {"-b", "-k"});
    setAcl(home_ + "/resources", {"-b"});

    // A folder mounted inside Home, holding a user's file with an ACL: the install does not take
    // what lies on another file system.
    const std::string mounted = Qor::Test::freshFolder("montada");
    const std::string mountedFile = mounted + "/do-usuario";
    Qor::Test::writeFile(mountedFile, "do usuário\n");
    ASSERT_EQ(0, ::chown(mountedFile.c_str(), uid, uid));
    setAcl(mountedFile, {"-m", "u:" + user + ":rw-"});
    const std::string mountedAcls = aclsOf(mountedFile);
    fs::create_directory(home_ + "/montada");
    r = install("022", "", ".", {mounted, home_ + "/montada"});
    EXPECT_NE(0, r.exitCode);
    EXPECT_NE(std::string::npos, r.output.find("A instalação foi recusada: " + home_ +
                                               "/montada, na pasta da instalação, é um ponto de montagem"))
        << r.output;
    EXPECT_EQ("do usuário\n", Qor::Test::readFile(mountedFile));
    EXPECT_EQ(mountedAcls, aclsOf(mountedFile));
    fs::remove(home_ + "/montada");

    // Home itself a user's folder mounted there: its takeover would change that folder, whose own
    // name lies elsewhere.
    const std::string usersFolder = Qor::Test::freshFolder("pasta-do-usuario");
    Qor::Test::writeFile(usersFolder + "/do-usuario", "do usuário\n");
    ASSERT_EQ(0, ::chown((usersFolder + "/do-usuario").c_str(), uid, uid));
    ASSERT_EQ(0, ::chown(usersFolder.c_str(), uid, uid));
    r = install("022", "", ".", {usersFolder, home_});
    EXPECT_NE(0, r.exitCode);
    EXPECT_NE(std::string::npos, r.output.find("A instalação foi recusada: a pasta da instalação " + home_ +
                                               " é um ponto de montagem"))
        << r.output;
    EXPECT_EQ(std::vector<std::string>{"/do-usuario"}, Qor::Test::treeOf(usersFolder));
    ASSERT_EQ(0, ::stat(usersFolder.c_str(), &st));
    EXPECT_EQ(uid, st.st_uid);

    // A second name in Home of a file of root's outside it that carries other users' entries: the
    // name goes, the file and its ACL stay as they were.
    const std::string outside = Qor::Test::freshFolder("fora") + "/comum";
    Qor::Test::writeFile(outside, "comum\n");
    setAcl(outside, {"-m", "u:" + user + ":rw-,g:" + user + ":r--"});
    const std::string outsideAcls = aclsOf(outside);
    ASSERT_EQ(0, ::link(outside.c_str(), (home_ + "/ligado").c_str()));
    // And one of a file of root's that every user may write, as a user may link it into its Home;
    // and a file of root's in Home that a user may write through its ACL, which the user may hold
    // open and whose group would keep the mask's rights without it.
    const std::string open = Qor::Test::freshFolder("fora-aberto") + "/de-todos";
    Qor::Test::writeFile(open, "de todos\n");
    ASSERT_EQ(0, ::chmod(open.c_str(), 0666));
    ASSERT_EQ(0, ::link(open.c_str(), (home_ + "/aberto").c_str()));
    const std::string writable = home_ + "/escrito-pela-acl";
    Qor::Test::writeFile(writable, "de uma versão anterior\n");
    ASSERT_EQ(0, ::chown(writable.c_str(), 0, uid));
    ASSERT_EQ(0, ::chmod(writable.c_str(), 0644));
    setAcl(writable, {"-m", "u:" + user + ":rw-"});
    r = install("022");
    EXPECT_EQ(0, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("Removidos da pasta da instalação, por terem ACLs e outros nomes, que a "
                                               "instalação não altera: " + home_ + "/ligado."))
        << r.output;
    // In the order the folder lists them.
    const std::string removedWritable = "Removidos da pasta da instalação, por poderem ser alterados por outros usuários "
                                        "além do root: ";
    EXPECT_TRUE(r.output.find(removedWritable + home_ + "/aberto, " + writable + ".") != std::string::npos ||
                r.output.find(removedWritable + writable + ", " + home_ + "/aberto.") != std::string::npos)
        << r.output;
    EXPECT_EQ(outsideAcls, aclsOf(outside));
    EXPECT_EQ("comum\n", Qor::Test::readFile(outside));
    EXPECT_EQ("de todos\n", Qor::Test::readFile(open));
    EXPECT_EQ(0666u, modeOf(open));
    EXPECT_FALSE(fs::exists(fs::symlink_status(home_ + "/ligado")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(home_ + "/aberto")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(writable)));
    EXPECT_EQ(first, listed());
    EXPECT_EQ(std::vector<std::string>{}, withAcl(destdir_));
    EXPECT_EQ(std::vector<std::string>{}, notRootsAlone());
    expectVictimUntouched();
}

TEST_F(InstallStep, TheStepJudgesWithNoOtherProgramOnThePath)
{
    // The only programs on the install's path: cmake itself, and what runs it.
    const std::string bin = Qor::Test::freshFolder("bin-minimo");
    for (const std::string program : {"cmake", "timeout"}) {
        const ProcessResult where = ProcessRunner::system()->run("sh", {"-c", "command -v \"$0\"", program}, 30s);
        ASSERT_EQ(0, where.exitCode) << program;
        std::string found = where.output;
        while (!found.empty() && found.back() == '\n')
            found.pop_back();
        fs::create_symlink(found, bin + "/" + program);
    }
    const auto uid = static_cast<uid_t>(Locations::firstRegularUid());
    const std::string usersFolder = Qor::Test::freshFolder("do-usuario");
    ASSERT_EQ(0, ::chown(usersFolder.c_str(), uid, uid));
    ProcessResult r = install("022", usersFolder, ".", {}, bin);
    EXPECT_NE(0, r.exitCode);
    EXPECT_NE(std::string::npos, r.output.find("A instalação foi recusada: " + usersFolder + " pertence a outro usuário (" +
                                               std::to_string(uid) + "), que poderia trocar o que a instalação escreve nele."))
        << r.output;
    EXPECT_EQ(std::vector<std::string>{}, Qor::Test::treeOf(usersFolder));

    r = install("022", "", ".", {}, bin);
    EXPECT_EQ(0, r.exitCode) << r.output;
    EXPECT_EQ(0755u, modeOf(home_));
    EXPECT_EQ(std::vector<std::string>{}, notRootsAlone());
}

TEST_F(InstallStep, EachFolderOfTheBuildInstalledAloneRunsNoRuleWithoutTheFirstStep)
{
    // Under umask 000, which the first step refuses, with the user racing: run alone, a folder's
    // rules would create files others may open for writing.
    LocalUser user(destdir_, victim_);
    std::vector<std::string> folders;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(KEYHUB_BUILD_DIR, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename() == "cmake_install.cmake" && it->path().parent_path() != fs::path(KEYHUB_BUILD_DIR))
            folders.push_back(it->path().parent_path().string());
    int refused = 0;
    for (const std::string& folder : folders) {
        SCOPED_TRACE(folder);
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"cmake", "--install", folder},
              std::vector<std::string>{"cmake", "-P", folder + "/cmake_install.cmake"}}) {
            Run how;
            how.umask = "000";
            how.command = command;
            const ProcessResult r = run(how);
            if (r.exitCode != 0) {
                ++refused;
                EXPECT_NE(std::string::npos, r.output.find("A instalação foi recusada: as regras de " + folder +
                                                           "/cmake_install.cmake só rodam depois do primeiro passo"))
                    << r.output;
                EXPECT_NE(std::string::npos, r.output.find("cmake --install " KEYHUB_BUILD_DIR ")")) << r.output;
            }
            EXPECT_EQ(std::vector<std::string>{}, Qor::Test::treeOf(destdir_));
        }
    }
    // The library's, the programs', the module's and the installer's folders at least.
    EXPECT_LE(8, refused);
    EXPECT_EQ(std::vector<std::string>{}, user.stop());
    expectVictimUntouched();
}

TEST_F(InstallStep, HowTheInstallIsRunIsJudgedBeforeAnythingIsCreated)
{
    const auto uid = static_cast<uid_t>(Locations::firstRegularUid());
    const std::string usersFolder = Qor::Test::freshFolder("do-usuario");
    ASSERT_EQ(0, ::chown(usersFolder.c_str(), uid, uid));
    const std::string from = folderWithMode("trabalho", 0755);
    // A DESTDIR within the system's path limit that the longest installed name would pass, and one
    // with a name longer than a folder's name may be.
    std::string deep = destdir_;
    while (deep.size() < 4040 - 200)
        deep += "/" + std::string(200, 'p');
    deep += "/" + std::string(4040 - deep.size() - 1, 'q');
    const std::string longName = destdir_ + "/" + std::string(256, 'n');
    const std::string build = KEYHUB_BUILD_DIR;
    const std::string sticky = folderWithMode("comum", 01777);

    struct Case {
        std::string name;
        std::string destdir;
        std::vector<std::string> command;
        std::string said;
    };
    const Case cases[] = {
        {"links in place of copies", "", {"env", "CMAKE_INSTALL_MODE=ABS_SYMLINK", "cmake", "--install", build},
         "o modo de instalação CMAKE_INSTALL_MODE=ABS_SYMLINK põe links para a compilação no lugar de cópias"},
        {"links where it can", "", {"env", "CMAKE_INSTALL_MODE=REL_SYMLINK_OR_COPY", "cmake", "--install", build},
         "o modo de instalação CMAKE_INSTALL_MODE=REL_SYMLINK_OR_COPY"},
        {"links asked for as a variable", "", {"cmake", "-DCMAKE_INSTALL_MODE=SYMLINK", "-P", build + "/cmake_install.cmake"},
         "o modo de instalação CMAKE_INSTALL_MODE=SYMLINK"},
        {"a relative prefix", usersFolder, {"cmake", "--install", build, "--prefix", "usr"},
         "o prefixo usr é relativo: o CMake o leria a partir da pasta de trabalho."},
        {"a prefix CMake reads as a network path", "", {"cmake", "--install", build, "--prefix", "//usr"},
         "o prefixo //usr começa com //, que o CMake recusa com DESTDIR."},
        {"a prefix with a line break", "", {"cmake", "--install", build, "--prefix", "/usr/lo\ncal"},
         "o prefixo /usr/lo\\x0acal tem uma quebra de linha, que a entrada do menu não pode nomear."},
        {"a DESTDIR the longest name would pass the limit with", deep, {},
         "que a instalação cria, passaria do limite de 4095 bytes de um caminho."},
        {"a DESTDIR with a name too long", longName, {}, "tem um nome de mais de 255 bytes, que o sistema não cria."},
        {"a DESTDIR not yet made in a shared sticky folder", sticky + "/dd", {},
         "a pasta " + sticky + " pode ser alterada por outros usuários além do root, que poderiam criar nela, antes da "
         "instalação, as pastas que a instalação cria. Crie antes, como root, a pasta " + sticky + "/dd (mkdir -m 755 " +
         sticky + "/dd) e instale de novo."},
        {"folders others may write", "",
         {"cmake", "--install", build, "--default-directory-permissions", "u=rwx,g=rwx,o=rx"},
         "as permissões das pastas da instalação (OWNER_READ;OWNER_WRITE;OWNER_EXECUTE;GROUP_READ;GROUP_WRITE;"},
        {"part of it", "", {"cmake", "--install", build, "--component", "outro"},
         "a instalação só do componente outro deixaria de fora as outras regras"},
        {"the top folder's rules alone", "", {"cmake", "-DCMAKE_INSTALL_LOCAL_ONLY=1", "-P", build + "/cmake_install.cmake"},
         "com CMAKE_INSTALL_LOCAL_ONLY as regras das subpastas ficariam de fora"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Run how;
        how.destdir = c.destdir;
        how.from = from;
        how.command = c.command;
        const ProcessResult r = run(how);
        EXPECT_NE(0, r.exitCode);
        EXPECT_NE(std::string::npos, r.output.find("A instalação foi recusada: ")) << r.output;
        std::string said = Qor::Test::oneLine(c.said);
        said.pop_back();
        EXPECT_NE(std::string::npos, r.output.find(said)) << r.output;
        EXPECT_NE(std::string::npos, r.output.find("Nada foi instalado.")) << r.output;
        EXPECT_EQ(std::vector<std::string>{}, Qor::Test::treeOf(destdir_));
        EXPECT_EQ(std::vector<std::string>{}, Qor::Test::treeOf(usersFolder));
        EXPECT_EQ(std::vector<std::string>{}, Qor::Test::treeOf(from));
        EXPECT_EQ(std::vector<std::string>{}, Qor::Test::treeOf(sticky));
    }

    // Each folder's own place, which a wrapper may ask for with another DESTDIR than the first
    // step judged: CMake would read a leading '~' as the home folder.
    const ProcessResult place = ProcessRunner::system()->run(
        "sh", {"-c", "exec \"$@\" 2>&1", "sh", KEYHUB_INSTALL_STEP, "lugar", "~/dd", "/usr/local"}, 30s);
    EXPECT_EQ(1, place.exitCode) << place.output;
    EXPECT_EQ("A instalação foi recusada: o caminho ~/dd/usr/local começa com ~, que o CMake lê como a pasta pessoal. "
              "Nada foi instalado.\n",
              place.output);

    // Plain copies asked for by name, of the one component every rule belongs to, stripped (strip
    // writes each anew beside it).
    Run how;
    how.command = {"env", "CMAKE_INSTALL_MODE=COPY", "cmake", "--install", build, "--strip", "--component", "Unspecified"};
    const ProcessResult r = run(how);
    EXPECT_EQ(0, r.exitCode) << r.output;
    // No link but a library's names beside it and the manager's in bin.
    for (const std::string& p : Qor::Test::treeOf(destdir_))
        if (fs::is_symlink(fs::symlink_status(destdir_ + p))) {
            const std::string target = fs::read_symlink(destdir_ + p).string();
            EXPECT_TRUE(target.find('/') == std::string::npos || destdir_ + p == prefix_ + "/bin/keydesk") << p << " " << target;
        }
    EXPECT_EQ(std::vector<std::string>{}, notRootsAlone());
}

TEST_F(InstallStep, AnEarlierHomeIsClosedBeforeItIsJudgedSoARacingUserLeavesNothingInAHomeThatLooksRoots)
{
    ProcessResult r = install("022");
    ASSERT_EQ(0, r.exitCode) << r.output;
    const std::vector<std::string> first = listed();
    const auto uid = static_cast<uid_t>(Locations::firstRegularUid());
    const std::string usersFolder = home_ + "/pasta-do-usuario";
    int taken = 0;
    int refused = 0;
    int givenBack = 0;
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE(run);
        ASSERT_EQ(0, ::chown(home_.c_str(), uid, uid));
        ASSERT_EQ(0, ::chmod(home_.c_str(), 0755));
        {
            // In the Home left to it, the user keeps making and removing a folder of its own, and
            // puts its entries and links at every name it can.
            LocalUser user(home_, victim_, Moves{{usersFolder}});
            r = install("022");
            for (const std::string& g : user.stop())
                EXPECT_EQ(std::string::npos, g.find("descritor")) << g;
        }
        expectVictimUntouched();
        struct stat st;
        ASSERT_EQ(0, ::lstat(home_.c_str(), &st));
        if (r.exitCode == 0) {
            ++taken;
            EXPECT_EQ(0u, st.st_uid);
            EXPECT_EQ(0755u, st.st_mode & 07777u);
            EXPECT_EQ(first, listed());
            EXPECT_EQ(std::vector<std::string>{}, notRootsAlone());
        } else {
            ++refused;
            EXPECT_NE(std::string::npos, r.output.find("A instalação foi recusada: ")) << r.output;
            // Refused on the open Home, or on the closed one, which then went back to the user.
            EXPECT_EQ(uid, st.st_uid) << r.output;
            EXPECT_EQ(0755u, st.st_mode & 07777u);
            if (r.output.find("fechada para ser julgada de novo") != std::string::npos) {
                ++givenBack;
                EXPECT_NE(std::string::npos, r.output.find("voltou ao que era (dono " + std::to_string(uid) + ", grupo " +
                                                           std::to_string(uid) + ", modo 755)."))
                    << r.output;
            }
        }
        // In no outcome a Home that looks root's with another user's entry in it.
        if (st.st_uid == 0 && (st.st_mode & 022u) == 0) {
            for (const std::string& p : Qor::Test::treeOf(home_)) {
                struct stat entry;
                if (::lstat((home_ + p).c_str(), &entry) == 0) {
                    EXPECT_EQ(0u, entry.st_uid) << p;
                }
            }
        }
        fs::remove_all(usersFolder);
    }
    std::cout << "Home tomada em " << taken << " e recusada em " << refused << " (devolvida fechada em " << givenBack
              << ") de 10 instalações\n";
}

TEST_F(InstallStep, AFolderCreatedPastARootLinkGetsTheInstallationsModeAndAnUpBeforeTheLinkIsNoRefusal)
{
    const std::string roots = folderWithMode("do-root", 0755);
    fs::create_directory(roots + "/sub");
    const std::string real = folderWithMode("real", 0755);
    fs::create_directory_symlink(real, roots + "/paraReal");
    const ProcessResult r = install("027", roots + "/sub/../paraReal");
    ASSERT_EQ(0, r.exitCode) << r.output;
    const std::vector<std::string> made = Qor::Test::treeOf(real);
    ASSERT_FALSE(made.empty());
    for (const std::string& p : made)
        if (fs::is_directory(fs::symlink_status(real + p))) {
            EXPECT_EQ(0755u, modeOf(real + p)) << p;
        }
    EXPECT_EQ(0755u, modeOf(real + SETUPHELPER_INSTALL_PREFIX "/" KEYHUB_INSTALL_HOME "/setuphelper"));
}

TEST_F(InstallStep, WithoutProcTheStepReadsAclsThroughDescriptorsOfWhatItHolds)
{
    Run how;
    how.withoutProc = true;
    ProcessResult r = run(how);
    ASSERT_EQ(0, r.exitCode) << r.output;
    const std::vector<std::string> first = listed();
    // Again over the earlier Home, with an ACL on a file it keeps.
    const std::string kept = home_ + "/de-uma-versao-anterior";
    Qor::Test::writeFile(kept, "de uma versão anterior\n");
    setAcl(kept, {"-m", "u:" + std::to_string(Locations::firstRegularUid()) + ":r--"});
    r = run(how);
    EXPECT_EQ(0, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("Removidas as ACLs da pasta da instalação e do que ela guarda, que podiam "
                                               "dar a outros usuários além do root o que os modos não mostram: " + kept))
        << r.output;
    EXPECT_EQ(std::vector<std::string>{}, withAcl(destdir_));
    EXPECT_EQ(first, listed());
}

TEST_F(InstallStep, AnEarlierListLineWithANulByteIsNotKeptAndNothingElseIsCut)
{
    ProcessResult r = install("022");
    ASSERT_EQ(0, r.exitCode) << r.output;
    std::vector<std::string> expected = listed();
    const std::string earlier = std::string(KEYHUB_INSTALL_HOME) + "/de-antes";
    Qor::Test::writeFile(manifest_, "# lista\n" + earlier + "\n" + KEYHUB_INSTALL_HOME "/cortada" + std::string(1, '\0') +
                                        "/../../../etc/passwd\n");
    ASSERT_EQ(0, ::chmod(manifest_.c_str(), 0644));
    r = install("022");
    EXPECT_EQ(0, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("A lista anterior " + manifest_ + " tem linhas com um byte nulo")) << r.output;
    expected.push_back(earlier);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, listed());
}

namespace {

// The refusal of a prefix the build was not configured with: the commands that install there.
std::string configuredOnly(const std::string& prefix)
{
    const std::string build = KEYHUB_BUILD_DIR;
    return "o prefixo " + prefix + " não é aquele com que a compilação foi configurada (" SETUPHELPER_INSTALL_PREFIX
           "), que os programas instalados guardam. Configure-a com o prefixo " + prefix + ", compile-a de novo e "
           "instale-a sem --prefix: cmake -DCMAKE_INSTALL_PREFIX=" + prefix + " " + build + " && cmake --build " + build +
           " && cmake --install " + build + ".";
}

// The refusal of a prefix that goes up with "..": the configure refuses it, and its plain
// spelling is the configured one.
std::string configuredGoingUp(const std::string& prefix)
{
    return "o prefixo " + prefix + " volta com \"..\", e os programas instalados guardam o prefixo com que a compilação "
           "foi configurada (" SETUPHELPER_INSTALL_PREFIX "). Instale-a sem --prefix: cmake --install " KEYHUB_BUILD_DIR
           ".";
}

} // namespace

TEST_F(InstallStep, APrefixTheBuildWasNotConfiguredWithIsRefusedInARootLaidOutAsDebianNeverTheWorkingFolder)
{
    const auto uid = static_cast<uid_t>(Locations::firstRegularUid());

    // A private root: the machine's programs and settings read-only, the build and its sources
    // where they are; an earlier /share/keyhub left to a user, and root's working folder holding a
    // user's share/keyhub.
    const std::string root = folderWithMode("raiz-privada", 0755);
    for (const char* folder : {"/usr", "/etc", "/dev", "/proc", "/srv", "/share/keyhub"})
        fs::create_directories(root + folder);
    for (const std::string& folder : {std::string(KEYHUB_SOURCE_DIR), std::string(KEYHUB_BUILD_DIR)})
        fs::create_directories(root + folder);
    for (const std::string link : {"/lib64", "/lib32", "/sbin", "/bin"})
        if (fs::is_symlink(fs::symlink_status(link)))
            fs::create_symlink(fs::read_symlink(link), root + link);
    // The loader and the system's libraries, where the loader's links and cache name them.
    for (const fs::directory_entry& entry : fs::directory_iterator("/usr/lib"))
        if (entry.is_directory() && entry.path().filename().string().find("-linux-gnu") != std::string::npos)
            fs::create_directories(root + "/lib/" + entry.path().filename().string());
    const std::string earlier = root + "/share/keyhub";
    Qor::Test::writeFile(earlier + "/do-usuario", "do usuário\n");
    const std::string users = root + "/srv/share/keyhub";
    fs::create_directories(users);
    Qor::Test::writeFile(users + "/do-usuario", "do usuário\n");
    for (const std::string& path : {earlier, earlier + "/do-usuario", root + "/srv/share", users, users + "/do-usuario"})
        ASSERT_EQ(0, ::chown(path.c_str(), uid, uid));
    const std::vector<std::string> before = Qor::Test::treeOf(root);
    const std::vector<std::string> srvBefore = Qor::Test::treeOf(root + "/srv");

    const std::string build = KEYHUB_BUILD_DIR;
    const auto inRoot = [&](std::vector<std::string> command) {
        command.insert(command.begin(), {root, KEYHUB_SOURCE_DIR, build});
        return inPrivateMounts(
            "for d in usr etc dev proc; do mount --bind \"/$d\" \"$0/$d\" || exit 97; done\n"
            "mount -o remount,bind,ro \"$0/usr\" && mount -o remount,bind,ro \"$0/etc\" || exit 97\n"
            "for d in \"$0\"/lib/*-linux-gnu; do\n"
            "  mount --bind \"/usr/lib/${d##*/}\" \"$d\" && mount -o remount,bind,ro \"$d\" || exit 97\n"
            "done\n"
            "mount --bind \"$1\" \"$0$1\" && mount --bind \"$2\" \"$0$2\" || exit 97\n"
            "r=$0; shift 2\n"
            "exec chroot \"$r\" /usr/bin/env -i PATH=/usr/bin:/usr/sbin sh -c "
            "'umask 022 && cd /srv && exec timeout -s KILL 100 \"$@\" 2>&1' sh \"$@\"",
            command);
    };
    // The build's programs keep the prefix it was configured with: installed at "/", root's link
    // /bin/keydesk (where /bin is root's link to usr/bin) would lead to /usr/share/keyhub, and
    // the uninstaller would remove other files. Refused whichever way it is asked for, before
    // anything changes.
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"cmake", "--install", build, "--prefix", "/"},
          {"cmake", "-DCMAKE_INSTALL_PREFIX=/", "-P", build + "/cmake_install.cmake"}}) {
        SCOPED_TRACE(command[1]);
        const ProcessResult r = inRoot(command);
        EXPECT_NE(0, r.exitCode);
        const std::string said = Qor::Test::oneLine(r.output);
        EXPECT_NE(std::string::npos, said.find("A instalação foi recusada: " + configuredOnly("/") + " Nada foi instalado."))
            << said;
        EXPECT_EQ(before, Qor::Test::treeOf(root));
        EXPECT_EQ("do usuário\n", Qor::Test::readFile(earlier + "/do-usuario"));
        struct stat st;
        ASSERT_EQ(0, ::stat(earlier.c_str(), &st));
        EXPECT_EQ(uid, st.st_uid);
        EXPECT_EQ(srvBefore, Qor::Test::treeOf(root + "/srv"));
    }
}

TEST_F(InstallStep, EachSpellingOfAPlaceInstallsThereOrIsRefusedBeforeAnythingChanges)
{
    ProcessResult r = install("022");
    ASSERT_EQ(0, r.exitCode) << r.output;
    const std::vector<std::string> expected = listed();
    const std::string build = KEYHUB_BUILD_DIR;
    const std::string parent = fs::path(destdir_).parent_path().string();
    const std::string relative = "./" + fs::path(destdir_).filename().string() + "//";
    // A DESTDIR whose "." steps the kernel skips and CMake writes, the longest name past the limit.
    std::string dotted = destdir_;
    while (dotted.size() < 4070)
        dotted += "/.";

    struct Case {
        std::string destdir;
        std::vector<std::string> command;
        // Where it installs; empty: refused, saying this.
        std::string place;
        std::string said;
    };
    const Case cases[] = {
        {"", {"cmake", "--install", build, "--prefix", "/usr/local//"}, prefix_, ""},
        {"", {"cmake", "-DCMAKE_INSTALL_PREFIX=/usr//local///", "-P", build + "/cmake_install.cmake"}, prefix_, ""},
        {"", {"cmake", "--install", build, "--prefix", "/usr/./local/."}, prefix_, ""},
        {"", {"cmake", "--install", build, "--prefix", "//"}, "", configuredOnly("/")},
        {"", {"cmake", "--install", build, "--prefix", "/"}, "", configuredOnly("/")},
        {relative, {"cmake", "--install", build, "--prefix", "/usr/local/"}, prefix_, ""},
        {"", {"cmake", "--install", build, "--prefix", "///"}, "", "o prefixo // começa com //, que o CMake recusa com DESTDIR."},
        {dotted, {}, "", "que a instalação cria, passaria do limite de 4095 bytes de um caminho."},
    };
    for (const Case& c : cases) {
        std::string trace = "DESTDIR=" + c.destdir;
        for (const std::string& word : c.command)
            trace += " " + word;
        SCOPED_TRACE(trace);
        fs::remove_all(destdir_);
        fs::create_directory(destdir_);
        Run how;
        how.destdir = c.destdir;
        how.from = parent;
        how.command = c.command;
        r = run(how);
        if (c.place.empty()) {
            EXPECT_NE(0, r.exitCode);
            EXPECT_NE(std::string::npos, r.output.find("A instalação foi recusada: ")) << r.output;
            EXPECT_NE(std::string::npos, r.output.find(c.said)) << r.output;
            EXPECT_EQ(std::vector<std::string>{}, Qor::Test::treeOf(destdir_));
            continue;
        }
        ASSERT_EQ(0, r.exitCode) << r.output;
        EXPECT_EQ(std::string::npos, r.output.find("recusada")) << r.output;
        EXPECT_EQ(expected, Qor::Test::namesListedIn(c.place + "/" KEYHUB_INSTALL_HOME "/" KEYHUB_INSTALL_MANIFEST));
        // Nothing beside the place.
        for (const std::string& p : Qor::Test::treeOf(destdir_)) {
            const std::string path = destdir_ + p;
            EXPECT_TRUE(path.rfind(c.place + "/", 0) == 0 || (c.place + "/").rfind(path + "/", 0) == 0) << path;
        }
        EXPECT_EQ(std::vector<std::string>{}, notRootsAlone());
    }
}

TEST_F(InstallStep, EveryNameTheInstallWritesIsJudgedForItsKindBeforeAnythingChanges)
{
    ProcessResult r = install("022");
    ASSERT_EQ(0, r.exitCode) << r.output;
    const std::vector<std::string> names = listed();
    // The link in bin and the menu entry the project writes itself among them.
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "bin/keydesk"));
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "share/applications/keydesk.desktop"));
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string path = prefix_ + "/" + name;
        fs::remove(path);
        fs::create_directory(path);
        const std::vector<std::string> before = Qor::Test::treeOf(destdir_);
        r = install("022");
        EXPECT_NE(0, r.exitCode);
        EXPECT_NE(std::string::npos, r.output.find("A instalação foi recusada: no lugar de " + path +
                                                   ", onde a instalação põe um arquivo, há uma pasta. Nada foi instalado."))
            << r.output;
        EXPECT_EQ(before, Qor::Test::treeOf(destdir_));
        fs::remove(path);
    }
    r = install("022");
    EXPECT_EQ(0, r.exitCode) << r.output;
    EXPECT_EQ(names, listed());
}

TEST_F(InstallStep, NamesReadFromTheDiskReachTheTerminalWithTheirControlBytesEscaped)
{
    ProcessResult r = install("022");
    ASSERT_EQ(0, r.exitCode) << r.output;
    const auto uid = static_cast<uid_t>(Locations::firstRegularUid());
    // In an earlier Home left to a user: names that would erase the warning's line and forge one
    // of CMake's.
    const std::string forged = "x\n-- Up-to-date: libkeyhub.so";
    const std::string erasing = "y\x1b[1A\x1b[2K";
    for (const std::string& name : {forged, erasing}) {
        Qor::Test::writeFile(home_ + "/" + name, "do usuário\n");
        ASSERT_EQ(0, ::chown((home_ + "/" + name).c_str(), uid, uid));
    }
    ASSERT_EQ(0, ::chown(home_.c_str(), uid, uid));
    Run how;
    how.command = {"sh", "-c", "cmake --install \"$0\" >\"$1\" 2>&1", KEYHUB_BUILD_DIR,
                   Qor::Test::TestEnvironment::current().tmp() + "/saida-da-instalacao"};
    r = run(how);
    EXPECT_EQ(0, r.exitCode) << r.output;
    const std::string raw = Qor::Test::readFile(Qor::Test::TestEnvironment::current().tmp() + "/saida-da-instalacao");
    EXPECT_EQ(std::string::npos, raw.find('\x1b')) << raw;
    EXPECT_EQ(std::string::npos, raw.find("\n-- Up-to-date: libkeyhub.so")) << raw;
    const std::string said = Qor::Test::oneLine(raw);
    EXPECT_NE(std::string::npos, said.find(home_ + "/x\\x0a-- Up-to-date: libkeyhub.so")) << said;
    EXPECT_NE(std::string::npos, said.find(home_ + "/y\\x1b[1A\\x1b[2K")) << said;
}

TEST_F(InstallStep, RulesWithAValueOfAnyLengthAreReadOrRefusedNeverCrashTheStep)
{
    const std::string folder = Qor::Test::freshFolder("regras");
    const std::string longValue(30000, 'v');
    struct Case {
        std::string rules;
        std::string said;
    };
    const Case cases[] = {
        {"file(INSTALL DESTINATION \"${CMAKE_INSTALL_PREFIX}/lib\" TYPE FILE FILES \"/nao-existe/" + longValue + "\")\n",
         "que a instalação cria, passaria do limite de 4095 bytes de um caminho."},
        {"  \"$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/" + longValue + "\"\n",
         "que a instalação cria, passaria do limite de 4095 bytes de um caminho."},
        {"file(INSTALL DESTINATION \"${CMAKE_INSTALL_PREFIX}/lib\" TYPE FILE FILES \"/a" + longValue + ")\n",
         "as regras da instalação trazem uma instrução que este passo não sabe ler: "},
        {"  \"$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/" + longValue + "\n",
         "as regras da instalação trazem uma instrução que este passo não sabe ler: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rules.substr(0, 60));
        Qor::Test::writeFile(folder + "/cmake_install.cmake", c.rules);
        const ProcessResult r = ProcessRunner::system()->run(
            "sh",
            {"-c", "exec \"$@\" 2>&1", "sh", KEYHUB_INSTALL_STEP, "guarda", destdir_, "/usr/local", KEYHUB_INSTALL_HOME, KEYHUB_INSTALL_MANIFEST, folder + "/cmake_install.cmake",
             "", "", "OWNER_READ;OWNER_WRITE;OWNER_EXECUTE", "FALSE", "", "lib", "", "bin/keydesk;../share/keyhub/keydesk",
             "/usr/local"},
            60s);
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(1, r.exitCode) << r.output.substr(0, 300);
        EXPECT_NE(std::string::npos, r.output.find("A instalação foi recusada: ")) << r.output.substr(0, 300);
        EXPECT_NE(std::string::npos, r.output.find(c.said)) << r.output.substr(0, 300);
        EXPECT_EQ(std::vector<std::string>{}, Qor::Test::treeOf(destdir_));
    }
}

namespace {

// Each entry below the folder as it stands: its kind, inode, owner, mode, modification time, and a
// link's text or a file's content.
std::map<std::string, std::string> entriesOf(const std::string& folder)
{
    std::map<std::string, std::string> out;
    for (const std::string& p : Qor::Test::treeOf(folder)) {
        struct stat st;
        if (::lstat((folder + p).c_str(), &st) != 0)
            continue;
        std::string& said = out[p];
        said = std::to_string(st.st_mode) + " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_uid) + " " +
               std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " ";
        if (S_ISLNK(st.st_mode))
            said += fs::read_symlink(folder + p).string();
        else if (S_ISREG(st.st_mode))
            said += Qor::Test::readFile(folder + p);
    }
    return out;
}

} // namespace

TEST(InstallConfiguration, APrefixSpeltOtherwiseThanPlainlyIsRefusedWhenTheBuildIsConfigured)
{
    // Of type STRING, CMake keeps the prefix as it is given: the programs would keep a prefix their
    // uninstaller refuses (it goes up), or the root spelt so that its folders are not /usr's.
    for (const std::string prefix : {"/usr/..", "/opt/x/../keyhub", "/opt/keyhub/.", "//"}) {
        SCOPED_TRACE(prefix);
        const std::string build = Qor::Test::freshFolder("configurada");
        const ProcessResult r = ProcessRunner::system()->run(
            "sh", {"-c", "exec cmake \"$@\" 2>&1", "sh", "-S", KEYHUB_SOURCE_DIR, "-B", build, "-G", "Ninja",
                   "-DCMAKE_INSTALL_PREFIX:STRING=" + prefix},
            120s);
        ASSERT_TRUE(r.finished);
        EXPECT_NE(0, r.exitCode);
        EXPECT_NE(std::string::npos, Qor::Test::oneLine(r.output).find("The prefix " + prefix + " has an empty, \".\" or "
                                                                         "\"..\" folder: configure it as"))
            << r.output;
        EXPECT_FALSE(fs::exists(build + "/build.ninja"));
    }
}

TEST_F(InstallStep, AnotherPrefixIsRefusedBeforeItTouchesTheInstallationAtTheConfiguredOne)
{
    ProcessResult r = install("022");
    ASSERT_EQ(0, r.exitCode) << r.output;
    const std::map<std::string, std::string> installed = entriesOf(destdir_);
    const std::string build = KEYHUB_BUILD_DIR;
    // A second installation whose uninstaller would join its list to the configured prefix (and
    // remove the first one's files), or whose link and run paths would lead elsewhere.
    for (const std::string prefix : {"/usr/local/keyhub", "/opt/keyhub", "/usr/x/../local", "/usr", "/"}) {
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"cmake", "--install", build, "--prefix", prefix},
              {"cmake", "-DCMAKE_INSTALL_PREFIX=" + prefix, "-P", build + "/cmake_install.cmake"}}) {
            SCOPED_TRACE(command[1] + " " + prefix);
            Run how;
            how.command = command;
            r = run(how);
            EXPECT_NE(0, r.exitCode);
            const std::string said =
                prefix.find("..") == std::string::npos ? configuredOnly(prefix) : configuredGoingUp(prefix);
            EXPECT_NE(std::string::npos, r.output.find("A instalação foi recusada: " + said + " Nada foi instalado."))
                << r.output;
            EXPECT_EQ(installed, entriesOf(destdir_));
        }
    }
}

TEST_F(InstallStep, EveryLinkAndRunPathLeadsAsTheKernelReadsItToWhatTheInstallPutsOrNothingIsWritten)
{
    const auto uid = static_cast<uid_t>(Locations::firstRegularUid());
    const std::string real = fs::canonical(destdir_).string();
    const auto refused = [&](const std::vector<std::string>& said) {
        const std::vector<std::string> before = Qor::Test::treeOf(destdir_);
        const ProcessResult r = install("022");
        EXPECT_NE(0, r.exitCode);
        for (const std::string& part : said)
            EXPECT_NE(std::string::npos, r.output.find(part)) << r.output;
        EXPECT_NE(std::string::npos, r.output.find("Nada foi instalado.")) << r.output;
        EXPECT_EQ(before, Qor::Test::treeOf(destdir_));
    };

    // The prefix's bin is root's link to the system's, beside which a user left a share/keyhub
    // with a keydesk of its own: the manager's link, ../share/keyhub/keydesk, would lead there.
    fs::create_directories(destdir_ + "/usr/bin");
    fs::create_directories(prefix_);
    fs::create_directory_symlink("../bin", prefix_ + "/bin");
    const std::string users = destdir_ + "/usr/share/keyhub";
    fs::create_directories(users);
    Qor::Test::writeFile(users + "/keydesk", "#!/bin/sh\nid -u > \"$0.ran\"\n");
    ::chmod((users + "/keydesk").c_str(), 0755);
    for (const std::string& path : {users, users + "/keydesk"})
        ASSERT_EQ(0, ::chown(path.c_str(), uid, uid));
    const std::string link = prefix_ + "/bin/keydesk";
    refused({"no caminho de onde leva o link " + link + ", pertence a outro usuário (" + std::to_string(uid) + ")"});
    // Without it, the link would lead to nothing of the installation's.
    fs::remove_all(destdir_ + "/usr/share");
    refused({"o link " + link + ", que a instalação põe, leva (como o sistema o lê) a " + real +
             "/usr/share/keyhub/keydesk, onde a instalação não põe um arquivo seu."});

    // The prefix's share is root's link into another tree, whose lib is a user's: the link in bin
    // still leads to the installed manager, but the programs' run path, $ORIGIN/../../lib, would
    // load the user's libraries.
    fs::remove(prefix_ + "/bin");
    fs::create_directories(destdir_ + "/outro/share");
    fs::create_directory_symlink(destdir_ + "/outro/share", prefix_ + "/share");
    fs::create_directories(destdir_ + "/outro/lib");
    ASSERT_EQ(0, ::chown((destdir_ + "/outro/lib").c_str(), uid, uid));
    refused({"no caminho de bibliotecas de " + prefix_ + "/" KEYHUB_INSTALL_HOME "/",
             "pertence a outro usuário (" + std::to_string(uid) + ")"});
    // Root's, it is still not where the install puts the libraries.
    ASSERT_EQ(0, ::chown((destdir_ + "/outro/lib").c_str(), 0, 0));
    refused({"o caminho de bibliotecas $ORIGIN/../../lib de " + prefix_ + "/" KEYHUB_INSTALL_HOME "/",
             "leva (como o sistema o lê) a " + real + "/outro/lib, onde a instalação não põe as suas bibliotecas."});

    // Plain folders: every link the install puts, the libraries' own names included, leads to a
    // file of root's that it installed.
    fs::remove(prefix_ + "/share");
    fs::remove_all(destdir_ + "/outro");
    const ProcessResult r = install("022");
    ASSERT_EQ(0, r.exitCode) << r.output;
    std::set<std::string> files;
    for (const std::string& name : listed())
        if (!fs::is_symlink(fs::symlink_status(prefix_ + "/" + name)))
            files.insert(fs::canonical(prefix_ + "/" + name).string());
    int links = 0;
    for (const std::string& p : Qor::Test::treeOf(destdir_)) {
        if (!fs::is_symlink(fs::symlink_status(destdir_ + p)))
            continue;
        ++links;
        SCOPED_TRACE(p);
        const std::string target = fs::canonical(destdir_ + p).string();
        EXPECT_TRUE(files.count(target)) << target;
        struct stat st;
        ASSERT_EQ(0, ::lstat(target.c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(0u, st.st_uid);
    }
    EXPECT_LE(3, links);
}

TEST_F(InstallStep, AFolderOnlyALinksWayGoesThroughIsJudgedAsTheInstallsOwnWaysAreItsAclIncluded)
{
    const auto uid = static_cast<uid_t>(Locations::firstRegularUid());
    const std::string real = fs::canonical(destdir_).string();
    // The prefix's bin is root's link to outro/bin, whose share is root's link back to the
    // prefix's by way of aberta/sub/../..: the manager's link ../share/keyhub/keydesk leads to the
    // installed one. A user who may change aberta would put a link of its own at sub, and
    // sub/../.. would then lead into aberta, where it makes usr/local/share/keyhub/keydesk.
    fs::create_directories(prefix_ + "/share");
    fs::create_directories(destdir_ + "/outro/bin");
    fs::create_directories(destdir_ + "/aberta/sub");
    fs::create_directory_symlink(real + "/outro/bin", prefix_ + "/bin");
    fs::create_directory_symlink(real + "/aberta/sub/../.." SETUPHELPER_INSTALL_PREFIX "/share", destdir_ + "/outro/share");
    struct Case {
        unsigned mode;
        bool acl;
        std::string said;
    };
    const std::string way = "a pasta " + real + "/aberta, no caminho de onde leva o link " + prefix_ + "/bin/keydesk, ";
    const Case cases[] = {
        {0777, false, way + "pode ser alterada por outros usuários além do root (modo 777)."},
        {0755, true, way + "tem uma ACL para outros além do root (user:" + std::to_string(uid) + ":rwx)."},
        // Every way closed to others, the layout is still one whose uninstaller would not follow
        // bin: refused up front.
        {0755, false, prefix_ + "/bin, abaixo do prefixo, é um link (para " + real + "/outro/bin), que o desinstalador "
                      "não segue"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        ASSERT_EQ(0, ::chmod((destdir_ + "/aberta").c_str(), c.mode));
        if (c.acl)
            setAcl(destdir_ + "/aberta", {"-m", "u:" + std::to_string(uid) + ":rwx"});
        const std::vector<std::string> before = Qor::Test::treeOf(destdir_);
        const ProcessResult r = install("022");
        setAcl(destdir_ + "/aberta", {"-b"});
        EXPECT_NE(0, r.exitCode);
        EXPECT_NE(std::string::npos, r.output.find("A instalação foi recusada: " + c.said)) << r.output;
        EXPECT_EQ(before, Qor::Test::treeOf(destdir_));
    }
}

TEST_F(InstallStep, AFolderOfThePrefixThatIsRootsLinkElsewhereIsRefusedUpFrontAsItsUninstallerWouldNotFollowIt)
{
    // The prefix's share, bin or lib as root's link to a folder of another root tree, whose other
    // folders lead back to the prefix's: every link the install puts and every run path still
    // leads to what it installs, but its uninstaller, which follows no link below the prefix,
    // would leave what went through that one (or refuse its Home for ever).
    const std::string real = fs::canonical(destdir_).string();
    const std::string other = real + "/srv/rs";
    for (const std::string linked : {"share", "bin", "lib"}) {
        SCOPED_TRACE(linked);
        fs::remove_all(destdir_);
        fs::create_directory(destdir_);
        ::chmod(destdir_.c_str(), 0755);
        for (const std::string folder : {"share", "bin", "lib"}) {
            if (folder == linked) {
                fs::create_directories(other + "/" + folder);
                fs::create_directories(prefix_);
                fs::create_directory_symlink(other + "/" + folder, prefix_ + "/" + folder);
            } else {
                fs::create_directories(prefix_ + "/" + folder);
                fs::create_directories(other);
                fs::create_directory_symlink(real + SETUPHELPER_INSTALL_PREFIX "/" + folder, other + "/" + folder);
            }
        }
        const std::vector<std::string> before = Qor::Test::treeOf(destdir_);
        const ProcessResult r = install("022");
        EXPECT_NE(0, r.exitCode);
        EXPECT_NE(std::string::npos, r.output.find("A instalação foi recusada: " + prefix_ + "/" + linked +
                                                   ", abaixo do prefixo, é um link (para " + other + "/" + linked +
                                                   "), que o desinstalador não segue"))
            << r.output;
        EXPECT_NE(std::string::npos, r.output.find("Nada foi instalado.")) << r.output;
        EXPECT_EQ(before, Qor::Test::treeOf(destdir_));
    }
}

TEST_F(InstallStep, TheUninstallerOfABuildForTheRootRemovesItsInstallationLastItsPropertiesAndCompletesWhenRunAgain)
{
    const ProcessResult strace = ProcessRunner::system()->run("strace", {"-o", "/dev/null", "true"}, 30s);
    if (!strace.finished || strace.exitCode != 0)
        GTEST_SKIP() << "needs strace";
    // A private root laid out as Debian 12 (/bin, /lib, /lib64 and /sbin root's links into /usr),
    // its /usr a folder of its own, holding the system's libraries read-only where the loader
    // finds them.
    const std::string root = folderWithMode("raiz-debian", 0755);
    for (const char* folder : {"/usr/bin", "/usr/sbin", "/usr/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/share", "/etc",
                               "/dev", "/proc", "/tmp", "/root"})
        fs::create_directories(root + folder);
    for (const char* name : {"bin", "lib", "lib64", "sbin"})
        fs::create_symlink(std::string("usr/") + name, root + "/" + name);
    // The installation a build configured with -DCMAKE_INSTALL_PREFIX=/ makes: its folders in
    // /usr, its list relative to "/", and that build's uninstaller in Home, which the installer
    // package names in the machine's key.
    ProcessResult r = install("022");
    ASSERT_EQ(0, r.exitCode) << r.output;
    ASSERT_EQ(0, ProcessRunner::system()->run("/usr/bin/env", {"KEYHUB_SYSROOT=" + root, KEYHUB_DEMO_INSTALL,
                                                                "/usr/share/keyhub"}, 30s).exitCode);
    const std::vector<std::string> layout = Qor::Test::treeOf(root);
    ASSERT_EQ(0, ProcessRunner::system()->run("cp", {"-a", prefix_ + "/.", root + "/usr/"}, 60s).exitCode);
    const std::string home = root + "/usr/share/keyhub";
    std::string list = "# Instalados por cmake --install, relativos ao prefixo da instalação\n";
    std::vector<std::string> lines;
    for (const std::string& name : listed()) {
        lines.push_back("usr/" + name);
        list += "usr/" + name + "\n";
    }
    Qor::Test::writeFile(home + "/" KEYHUB_INSTALL_MANIFEST, list);
    fs::copy_file(SETUPHELPER_RAIZ_PATH, home + "/setuphelper", fs::copy_options::overwrite_existing);
    ::chmod((home + "/setuphelper").c_str(), 0755);
    ASSERT_TRUE(fs::exists(home + "/qorkmsplugin.properties"));

    const auto uninstall = [&](std::vector<std::string> wrapper) {
        wrapper.insert(wrapper.begin(), root);
        return inPrivateMounts(
            "for d in usr/lib/x86_64-linux-gnu usr/lib64 etc; do\n"
            "  mount --bind \"/$d\" \"$0/$d\" && mount -o remount,bind,ro \"$0/$d\" || exit 97\n"
            "done\n"
            "mount --bind /dev \"$0/dev\" && mount --bind /proc \"$0/proc\" || exit 97\n"
            "r=$0; exec \"$@\" env -i PATH=/usr/bin:/usr/sbin DISPLAY= HOME=/root chroot \"$r\" "
            "/usr/share/keyhub/setuphelper /uninstall /manterDados",
            wrapper);
    };
    // Cut short at its twentieth removal: the properties and the list are still there.
    r = uninstall({"strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=unlinkat:signal=KILL:when=20"});
    EXPECT_EQ(128 + SIGKILL, r.exitCode) << r.output;
    EXPECT_TRUE(fs::exists(home + "/qorkmsplugin.properties"));
    EXPECT_TRUE(fs::exists(home + "/" KEYHUB_INSTALL_MANIFEST));
    // Run again, it completes: what stays is the program, Home and the folders the files were in.
    r = uninstall({"env"});
    EXPECT_EQ(0, r.exitCode) << r.output;
    std::set<std::string> expected;
    for (const std::string& p : Qor::Test::withoutQueueMarks(layout))
        expected.insert(p);
    for (const std::string& line : lines)
        for (fs::path folder = fs::path("/" + line).parent_path(); folder != "/"; folder = folder.parent_path())
            if (folder.string().rfind("/usr/share/keyhub/", 0) != 0)
                expected.insert(folder.string());
    expected.insert("/usr/share/keyhub/setuphelper");
    // The user's data and logs (kept, as asked) aside.
    std::vector<std::string> after;
    for (const std::string& p : Qor::Test::withoutQueueMarks(Qor::Test::treeOf(root)))
        if (p.rfind("/root/", 0) != 0 && p.rfind("/tmp/", 0) != 0)
            after.push_back(p);
    EXPECT_EQ(std::vector<std::string>(expected.begin(), expected.end()), after);
}

namespace {

// A private root laid out as Debian 12 (/bin, /lib, /lib64 and /sbin root's links into /usr), in
// which the machine's /usr and /etc are mounted read-only, the sources where they are, and the
// build as a writable layer over this one: what is configured and built again there leaves the
// build the tests run from as it is.
class BuildInARoot {
public:
    // With `ownUsr`, the root's /usr is a writable layer over the machine's, which keeps what is
    // installed there (usrLayer()).
    explicit BuildInARoot(bool ownUsr = false)
        : root_(Qor::Test::freshFolder("raiz-com-compilacao")), upper_(Qor::Test::freshFolder("compilacao-nova")),
          work_(Qor::Test::freshFolder("compilacao-trabalho")),
          usrUpper_(ownUsr ? Qor::Test::freshFolder("usr-nova") : std::string()),
          usrWork_(ownUsr ? Qor::Test::freshFolder("usr-trabalho") : std::string())
    {
        ::chmod(root_.c_str(), 0755);
        for (const char* folder : {"/usr", "/etc", "/dev", "/proc", "/srv", "/root", "/var"})
            fs::create_directories(root_ + folder);
        fs::create_directories(root_ + "/tmp");
        ::chmod((root_ + "/tmp").c_str(), 01777);
        for (const std::string& folder : {std::string(KEYHUB_SOURCE_DIR), std::string(KEYHUB_BUILD_DIR)})
            fs::create_directories(root_ + folder);
        for (const char* name : {"bin", "lib", "lib64", "sbin"})
            fs::create_symlink(std::string("usr/") + name, root_ + "/" + name);
    }

    const std::string& root() const { return root_; }
    // What the commands put in the root's /usr, with ownUsr.
    const std::string& usrLayer() const { return usrUpper_; }

    // The command, run as root in the root from /srv under umask 022, with a bare environment;
    // everything it says on one line.
    ProcessResult run(std::vector<std::string> command, std::chrono::seconds limit = 110s) const
    {
        command.insert(command.begin(), {root_, KEYHUB_SOURCE_DIR, KEYHUB_BUILD_DIR, upper_, work_,
                                         std::to_string(limit.count()), usrUpper_, usrWork_});
        ProcessResult r = inPrivateMounts(
            "for d in etc dev proc; do mount --bind \"/$d\" \"$0/$d\" || exit 97; done\n"
            "if [ -z \"$6\" ]; then mount --bind /usr \"$0/usr\" && mount -o remount,bind,ro \"$0/usr\" || exit 97\n"
            "else mount -t overlay overlay -o \"lowerdir=/usr,upperdir=$6,workdir=$7\" \"$0/usr\" || exit 97; fi\n"
            "mount -o remount,bind,ro \"$0/etc\" || exit 97\n"
            "mount --bind \"$1\" \"$0$1\" || exit 97\n"
            "mount -t overlay overlay -o \"lowerdir=$2,upperdir=$3,workdir=$4\" \"$0$2\" || exit 97\n"
            "r=$0; l=$5; shift 7\n"
            "exec chroot \"$r\" /usr/bin/env -i PATH=/usr/bin:/usr/sbin HOME=/root CCACHE_DISABLE=1 DISPLAY= sh -c "
            "'umask 022 && cd /srv && exec timeout -s KILL \"$0\" \"$@\" 2>&1' \"$l\" \"$@\"",
            command, limit + 10s);
        r.output = Qor::Test::oneLine(r.output);
        return r;
    }

    // A command line of a message, run as it is written.
    ProcessResult runLine(const std::string& line, std::chrono::seconds limit = 110s) const
    {
        return run({"sh", "-c", line}, limit);
    }

    // The tree below the root, without what the commands' own user keeps (/root, /tmp).
    std::vector<std::string> tree() const
    {
        std::vector<std::string> out;
        for (const std::string& p : Qor::Test::treeOf(root_))
            if (p.rfind("/root/", 0) != 0 && p.rfind("/tmp/", 0) != 0)
                out.push_back(p);
        return out;
    }

private:
    std::string root_;
    std::string upper_;
    std::string work_;
    std::string usrUpper_;
    std::string usrWork_;
};

// The commands a refusal ends with ("…: A && B && C."), one by one.
std::vector<std::string> adviceOf(const std::string& said, const std::string& before)
{
    const std::size_t start = said.find(before);
    if (start == std::string::npos)
        return {};
    const std::size_t end = said.find(". Nada foi instalado.", start);
    std::string text = said.substr(start + before.size(), end == std::string::npos ? std::string::npos
                                                                                    : end - start - before.size());
    std::vector<std::string> out;
    for (std::size_t at = 0;;) {
        const std::size_t next = text.find(" && ", at);
        out.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos)
            return out;
        at = next + 4;
    }
}

} // namespace

TEST_F(InstallStep, TheRefusalsAdviceFollowedLiterallyBuildsForThePrefixInstallsThereAndUninstallsWhole)
{
    const BuildInARoot in;
    const std::string build = KEYHUB_BUILD_DIR;
    const std::string prefix = "/opt/keyhub";
    // Configured as a packager configures it, without the tests (which a build would otherwise
    // link again).
    ProcessResult r = in.run({"cmake", "-DBUILD_TESTING=OFF", build});
    ASSERT_EQ(0, r.exitCode) << r.output;
    const std::vector<std::string> empty = in.tree();

    // Another prefix asked for: refused, with the commands that install there.
    r = in.run({"cmake", "--install", build, "--prefix", prefix});
    EXPECT_NE(0, r.exitCode);
    ASSERT_NE(std::string::npos, r.output.find("A instalação foi recusada: " + configuredOnly(prefix))) << r.output;
    EXPECT_EQ(empty, in.tree());
    const std::vector<std::string> advice = adviceOf(r.output, "instale-a sem --prefix: ");
    ASSERT_EQ(3u, advice.size()) << r.output;
    EXPECT_EQ("cmake -DCMAKE_INSTALL_PREFIX=" + prefix + " " + build, advice[0]);

    // Configured again and installed with no build between (cmake --install builds nothing):
    // the programs still carry the earlier prefix, and the refusal names the build.
    r = in.runLine(advice[0]);
    ASSERT_EQ(0, r.exitCode) << r.output;
    r = in.runLine(advice[2]);
    EXPECT_NE(0, r.exitCode);
    EXPECT_NE(std::string::npos, r.output.find("os programas que ela copia não foram compilados para o prefixo com que "
                                               "a compilação está configurada (" + prefix + "): "))
        << r.output;
    EXPECT_NE(std::string::npos, r.output.find("setuphelper")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("para " SETUPHELPER_INSTALL_PREFIX)) << r.output;
    EXPECT_EQ(empty, in.tree());
    const std::vector<std::string> again = adviceOf(r.output, "Compile-a de novo e instale-a: ");
    ASSERT_EQ((std::vector<std::string>{"cmake --build " + build, "cmake --install " + build}), again) << r.output;

    // Built and installed as it says: the library reads its data from the new prefix.
    r = in.runLine(again[0] + " && " + again[1], 400s);
    ASSERT_EQ(0, r.exitCode) << r.output.substr(r.output.size() > 3000 ? r.output.size() - 3000 : 0);
    const std::string home = in.root() + prefix + "/share/keyhub";
    const std::string list = Qor::Test::readFile(home + "/" KEYHUB_INSTALL_MANIFEST);
    EXPECT_NE(std::string::npos, list.find("\n# Prefixo: " + prefix + "\n")) << list;
    const std::vector<std::string> names = Qor::Test::namesListedIn(home + "/" KEYHUB_INSTALL_MANIFEST);
    ASSERT_LE(20u, names.size());
    bool dataFolder = false;
    for (const fs::directory_entry& entry : fs::directory_iterator(in.root() + prefix + "/lib"))
        if (entry.path().filename().string().rfind("libkeyhub.so.", 0) == 0 && !entry.is_symlink())
            dataFolder = Qor::Test::readFile(entry.path().string()).find(prefix + "/share/keyhub") != std::string::npos;
    EXPECT_TRUE(dataFolder);

    // Its own uninstaller removes it whole: Home keeps the program alone, and the folders the
    // files were in stay empty.
    ASSERT_EQ(0, ProcessRunner::system()->run("/usr/bin/env", {"KEYHUB_SYSROOT=" + in.root(), KEYHUB_DEMO_INSTALL,
                                                                prefix + "/share/keyhub"}, 30s).exitCode);
    r = in.run({prefix + "/share/keyhub/setuphelper", "/uninstall", "/manterDados"});
    EXPECT_EQ(0, r.exitCode) << r.output;
    for (const std::string& name : names) {
        if (name != KEYHUB_INSTALL_HOME "/setuphelper") {
            EXPECT_FALSE(fs::exists(fs::symlink_status(in.root() + prefix + "/" + name))) << name;
        }
    }
    EXPECT_TRUE(fs::exists(home + "/setuphelper"));
    for (const std::string& p : Qor::Test::treeOf(in.root() + prefix)) {
        const std::string path = in.root() + prefix + p;
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(path)) || p == "/share/keyhub/setuphelper") << p;
    }
}

// The programs keep their installation folder (Home) as they keep the prefix: a data folder
// configured again and installed with no build between is refused before anything is written,
// with the commands that build and install it, which work as written.
TEST_F(InstallStep, ADataFolderConfiguredAgainAndNotBuiltIsRefusedWithNothingWritten)
{
    // The build's prefix lies in /usr, which the root keeps as a layer of its own.
    const BuildInARoot in(true);
    const std::string build = KEYHUB_BUILD_DIR;
    const std::string prefix = SETUPHELPER_INSTALL_PREFIX;
    ASSERT_EQ(0u, prefix.rfind("/usr/", 0));
    const std::string installed = in.usrLayer() + prefix.substr(4);
    ProcessResult r = in.run({"cmake", "-DBUILD_TESTING=OFF", build});
    ASSERT_EQ(0, r.exitCode) << r.output;
    const std::vector<std::string> empty = in.tree();

    r = in.run({"cmake", "-DCMAKE_INSTALL_DATADIR=dados", build});
    ASSERT_EQ(0, r.exitCode) << r.output;
    r = in.run({"cmake", "--install", build});
    EXPECT_NE(0, r.exitCode);
    EXPECT_NE(std::string::npos,
              r.output.find("os programas que ela copia não foram compilados para a pasta de instalação com que a "
                            "compilação está configurada (" SETUPHELPER_INSTALL_PREFIX "/dados/keyhub), que eles "
                            "guardam: "))
        << r.output;
    EXPECT_NE(std::string::npos, r.output.find(" para " SETUPHELPER_INSTALL_PREFIX "/" KEYHUB_INSTALL_HOME)) << r.output;
    EXPECT_EQ(empty, in.tree());
    EXPECT_FALSE(fs::exists(installed));
    const std::vector<std::string> again = adviceOf(r.output, "Compile-a de novo e instale-a: ");
    ASSERT_EQ((std::vector<std::string>{"cmake --build " + build, "cmake --install " + build}), again) << r.output;

    // Followed as it says: installed there, and the library reads its data from that folder.
    r = in.runLine(again[0] + " && " + again[1], 400s);
    ASSERT_EQ(0, r.exitCode) << r.output.substr(r.output.size() > 3000 ? r.output.size() - 3000 : 0);
    const std::string home = prefix + "/dados/keyhub";
    EXPECT_TRUE(fs::exists(installed + "/dados/keyhub/" KEYHUB_INSTALL_MANIFEST));
    bool dataFolder = false;
    for (const fs::directory_entry& entry : fs::directory_iterator(installed + "/lib"))
        if (entry.path().filename().string().rfind("libkeyhub.so.", 0) == 0 && !entry.is_symlink())
            dataFolder = Qor::Test::readFile(entry.path().string()).find(home) != std::string::npos;
    EXPECT_TRUE(dataFolder);
}

TEST(InstallList, AnEarlierListIsKeptRelativeToThisPrefixWhateverPrefixItNames)
{
    // "/" and "/usr" share the installation folder /usr/share/keyhub: the list one left is read
    // by the other's install, whose uninstaller joins its names to its own prefix.
    struct Case {
        std::string earlier;
        std::string prefix;
        std::vector<std::string> kept;
        std::string warned;
    };
    const Case cases[] = {
        {"# Prefixo: /\nusr/lib/libkeyhub.so.0\nusr/share/keyhub/keydesk\n", "/usr",
         {"lib/libkeyhub.so.0", "share/keyhub/keydesk"}, ""},
        {"# Prefixo: /usr\nlib/x86_64-linux-gnu/libkeyhub.so.0\nbin/keydesk\n", "/",
         {"usr/lib/x86_64-linux-gnu/libkeyhub.so.0", "usr/bin/keydesk"}, ""},
        {"# Prefixo: /usr/\nlib/libkeyhub.so.0\n", "/usr//", {"lib/libkeyhub.so.0"}, ""},
        // Written before lists named their prefix: relative to this one.
        {"# Instalados\nlib/libkeyhub.so.0\n", "/usr", {"lib/libkeyhub.so.0"}, ""},
        {"# Prefixo: /opt/outro\nlib/libkeyhub.so.0\n", "/usr", {},
         "nomeia arquivos fora do prefixo /usr desta instalação, que o seu desinstalador não remove: "
         "/opt/outro/lib/libkeyhub.so.0."},
    };
    const std::string home = Qor::Test::freshFolder("lista-anterior");
    ::chmod(home.c_str(), 0755);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.earlier + " em " + c.prefix);
        Qor::Test::writeFile(home + "/" KEYHUB_INSTALL_MANIFEST, c.earlier);
        ::chmod((home + "/" KEYHUB_INSTALL_MANIFEST).c_str(), 0644);
        const ProcessResult r = ProcessRunner::system()->run(
            "sh", {"-c", "exec \"$@\" 2>&1", "sh", KEYHUB_INSTALL_STEP, "lista", home, KEYHUB_INSTALL_MANIFEST, "FALSE",
                   c.prefix},
            60s);
        ASSERT_EQ(0, r.exitCode) << r.output;
        std::string expected;
        for (const std::string& line : c.kept)
            expected += "list(APPEND _keyhub_relativos [[" + line + "]])\n";
        expected += "set(_keyhub_linha_prefixo [[# Prefixo: " + std::string(c.prefix.size() > 1 ? "/usr" : "/") + "]])\n";
        if (c.warned.empty()) {
            EXPECT_EQ(expected, r.output);
        } else {
            EXPECT_NE(std::string::npos, Qor::Test::oneLine(r.output).find(c.warned)) << r.output;
            EXPECT_NE(std::string::npos, r.output.find(expected)) << r.output;
        }
    }
}

TEST_F(InstallStep, BuildsForTheRootAndForUsrShareAHomeAndEachUninstallRemovesItsOwn)
{
    // Both install into /usr, Home /usr/share/keyhub the same folder; the lists name the prefix
    // their lines are relative to.
    const BuildInARoot in(true);
    const std::string build = KEYHUB_BUILD_DIR;
    const auto filesIn = [&] {
        std::vector<std::string> files;
        for (const std::string& p : Qor::Test::treeOf(in.usrLayer()))
            if (!fs::is_directory(fs::symlink_status(in.usrLayer() + p)))
                files.push_back(p);
        return files;
    };
    const auto buildAndInstall = [&](const std::string& prefix) {
        // As a packager builds it: without the tests.
        const ProcessResult r = in.runLine("cmake -DCMAKE_INSTALL_PREFIX=" + prefix + " -DBUILD_TESTING=OFF " + build +
                                           " && cmake --build " + build + " && cmake --install " + build, 400s);
        ASSERT_EQ(0, r.exitCode) << r.output.substr(r.output.size() > 3000 ? r.output.size() - 3000 : 0);
    };
    const auto uninstall = [&] {
        ASSERT_EQ(0, ProcessRunner::system()->run("/usr/bin/env", {"KEYHUB_SYSROOT=" + in.root(), KEYHUB_DEMO_INSTALL,
                                                                    "/usr/share/keyhub"}, 30s).exitCode);
        const ProcessResult r = in.run({"/usr/share/keyhub/setuphelper", "/uninstall", "/manterDados"});
        EXPECT_EQ(0, r.exitCode) << r.output;
        EXPECT_EQ(std::vector<std::string>{"/share/keyhub/setuphelper"}, filesIn());
    };

    const auto listed = [&] { return Qor::Test::namesListedIn(in.usrLayer() + "/share/keyhub/" KEYHUB_INSTALL_MANIFEST); };

    buildAndInstall("/");
    const std::vector<std::string> ofTheRoot = listed();
    ASSERT_LE(20u, ofTheRoot.size());
    uninstall();

    // "/" installed again, then "/usr" over it: the one uninstall removes both, the libraries of
    // "/" in /usr/lib among them.
    ProcessResult r = in.run({"cmake", "--install", build});
    ASSERT_EQ(0, r.exitCode) << r.output;
    buildAndInstall("/usr");
    const std::string list = Qor::Test::readFile(in.usrLayer() + "/share/keyhub/" KEYHUB_INSTALL_MANIFEST);
    EXPECT_NE(std::string::npos, list.find("\n# Prefixo: /usr\n")) << list;
    const std::vector<std::string> ofUsr = listed();
    for (const std::string& name : ofTheRoot) {
        ASSERT_EQ(0u, name.rfind("usr/", 0)) << name;
        EXPECT_NE(ofUsr.end(), std::find(ofUsr.begin(), ofUsr.end(), name.substr(4))) << name;
    }
    uninstall();
}
