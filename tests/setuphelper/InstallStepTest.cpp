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

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qor::Platform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A user other than root, racing the install: pass after pass over the tree below `folder`, it
// opens every file for writing, creates an entry in every folder and renames a link to `victim`
// over every file. Each success is a line of its report (opened before it drops root); a write
// descriptor on its own files is none.
class LocalUser {
public:
    LocalUser(const std::string& folder, const std::string& victim)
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
            for (;;) {
                std::error_code ec;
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

    // `cmake --install` under the umask, everything it says on one line of words; one that
    // blocks is killed.
    ProcessResult install(const std::string& umask) const
    {
        const std::string root = Qor::Test::TestEnvironment::current().root();
        ProcessResult r = ProcessRunner::system()->run(
            "unshare",
            {"-m", "--propagation", "private", "sh", "-c",
             "mount --bind \"$0\" \"$0\" && mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro / || exit 97\n"
             "umask \"$2\" && DESTDIR=\"$3\" exec timeout -s KILL 100 cmake --install \"$1\" 2>&1",
             root, KEYHUB_BUILD_DIR, umask, destdir_},
            120s);
        EXPECT_TRUE(r.finished);
        EXPECT_NE(97, r.exitCode) << r.output;
        r.output = Qor::Test::oneLine(r.output);
        return r;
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

    std::vector<std::string> listed() const
    {
        std::vector<std::string> paths;
        std::istringstream lines(Qor::Test::readFile(manifest_));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && line[0] != '#')
                paths.push_back(line);
        return paths;
    }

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
