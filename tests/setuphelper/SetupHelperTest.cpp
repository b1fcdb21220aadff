// The program itself, run the way the installer runs it, on installations in the test's machine.
// A folder outside the machine root holds a sentinel that no run may touch.
#include <Qor/Platform/FileHolders.h>
#include <Qor/Platform/Locations.h>
#include <Qor/Platform/ProcessRunner.h>
#include <Qor/Platform/Registry.h>

#include "SetupHelperRun.h"

#include <Poll.h>
#include <TestEnvironment.h>
#include <TestStore.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <csignal>
#include <cstring>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qor::Platform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Qor::Test::readFile;
using Qor::Test::writeFile;

namespace {

using Outcome = Qor::Test::SetupHelperOutcome;

class SetupHelper : public testing::Test {
protected:
    void SetUp() override
    {
        Qor::Test::TestStore::install();
        const Qor::Test::TestEnvironment& machine = Qor::Test::TestEnvironment::current();
        outside_ = machine.root() + "/fora-da-maquina";
        fs::create_directories(outside_);
        writeFile(outside_ + "/sentinela", "nao apagar");

        home_ = Locations::machinePath(SETUPHELPER_INSTALL_PREFIX "/share/instalacao-") +
                testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(home_);
        fs::create_directories(home_);
        fs::copy_file(Qor::Test::TestStore::installFolder() + "/qorkmsplugin.properties", home_ + "/qorkmsplugin.properties");
        Qor::Test::TestStore::setHome(home_);

        userData_ = Qor::Test::TestStore::userFolder();
        // What an earlier test left there (a link put in its place among them) would change
        // what the program deletes, and in which order.
        fs::remove_all(userData_.substr(0, userData_.size() - 1));
        fs::create_directories(userData_ + "log");
        writeFile(userData_ + "db.db", "banco");
        writeFile(userData_ + "log/vudiva_1.log", "linha");
    }

    void TearDown() override { EXPECT_EQ("nao apagar", readFile(outside_ + "/sentinela")); }

    // Runs the program without a display (as a package manager would), with extra environment,
    // through the wrapper command when one is given (it ends by running its arguments).
    Outcome run(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& env = {},
                const std::vector<std::string>& wrapper = {})
    {
        return Qor::Test::runSetupHelper(SETUPHELPER_PATH, arguments, env, wrapper);
    }

    // The same, started: the wrapper's process (the program itself when there is no wrapper
    // that stays) goes on while the test acts.
    static std::unique_ptr<RunningProcess> start(const std::vector<std::string>& arguments,
                                                 const std::map<std::string, std::string>& env = {},
                                                 const std::vector<std::string>& wrapper = {})
    {
        return Qor::Test::startSetupHelper(SETUPHELPER_PATH, arguments, env, wrapper);
    }

    static Outcome outcomeOf(RunningProcess& process) { return Qor::Test::outcomeOfSetupHelper(process); }

    // A wrapper that runs the program in a private mount namespace where `source` is bound over
    // `target`; empty (and the test skipped) when namespaces cannot be made here.
    static std::vector<std::string> boundOver(const std::string& source, const std::string& target)
    {
        const ProcessResult probe = ProcessRunner::system()->run("unshare", {"-m", "true"}, 30s);
        if (::geteuid() != 0 || !probe.finished || probe.exitCode != 0)
            return {};
        return {"unshare", "-m", "--propagation", "private", "sh", "-c",
                "mount --bind \"$0\" \"$1\" && shift && exec \"$@\"", source, target};
    }

    // A wrapper that runs the program in a private mount namespace whose root is read-only
    // (the test's own folder stays writable), for cases that name the machine's own root
    // folders: a wrong answer cannot cost the machine its files. Empty as boundOver is.
    static std::vector<std::string> readOnlyRoot()
    {
        const std::string root = Qor::Test::TestEnvironment::current().root();
        std::vector<std::string> wrapper = boundOver(root, root);
        if (!wrapper.empty())
            wrapper.insert(wrapper.end(), {"sh", "-c", "mount -o remount,bind,ro / && exec \"$@\"", "sh"});
        return wrapper;
    }

    // A wrapper that runs the program in a private mount namespace where Home's staging folder is
    // a file system of its own (a tmpfs) holding a copy of what `staged` holds, owners, modes
    // and times kept; empty as boundOver is.
    std::vector<std::string> stagedOnAnotherFileSystem(const std::string& staged) const
    {
        fs::create_directories(home_ + "/temp");
        if (boundOver(staged, home_ + "/temp").empty())
            return {};
        return {"unshare", "-m", "--propagation", "private", "sh", "-c",
                "mount -t tmpfs none \"$0\" && cp -a \"$1\"/. \"$0\"/ && shift && exec \"$@\"", home_ + "/temp", staged};
    }

    static std::vector<std::string> tree(const std::string& folder) { return Qor::Test::treeOf(folder); }

    bool userDataKept() const { return fs::exists(userData_ + "db.db") && fs::exists(userData_ + "log/vudiva_1.log"); }

    std::string outside_;
    std::string home_;
    std::string userData_;
};

} // namespace

TEST_F(SetupHelper, CommandWordsArgumentsAndRefusedFolders)
{
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        std::string out;
    };
    const Case cases[] = {
        {{}, 0, ""},
        {{"/INSTALL"}, 0, ""},
        {{"/moveFile", home_ + "/qorkmsplugin.properties"}, 0, ""},
        {{"/removeFile", home_ + "/nao-existe"}, 0, ""},
        {{"/removeDirectory", home_ + "/nao-existe"}, 0, ""},
        {{"/removeDirectory", ""}, 3, "Pasta não informada: nada foi removido.\n"},
        {{"/removeFile", ""}, 3, "Arquivo não informado. Nada foi removido.\n"},
        {{"/removeDirectory", "/"}, 3, "A pasta / é a raiz do sistema. Nada foi removido.\n"},
        {{"/removeDirectory", "opt"}, 3, "A pasta opt não é um caminho absoluto. Nada foi removido.\n"},
        {{"/removeDirectory", Locations::machineRoot()}, 3,
         "A pasta " + Locations::machineRoot() + " é protegida (raiz da máquina ou pasta pessoal). Nada foi removido.\n"},
        {{"/removeDirectory", Locations::homeDir() + "/"}, 3,
         "A pasta " + Locations::homeDir() + "/ é protegida (raiz da máquina ou pasta pessoal). Nada foi removido.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const Outcome o = run(c.arguments);
        EXPECT_EQ(c.exitCode, o.exitCode);
        EXPECT_EQ(c.out, o.out);
        EXPECT_EQ("", o.err);
    }
    EXPECT_TRUE(fs::exists(home_ + "/qorkmsplugin.properties"));
    EXPECT_TRUE(userDataKept());

    Registry::system()->deleteValue(RegistryHive::LocalMachine, "SOFTWARE\\Velmora\\Velmora PSC", "Home");
    for (const char* command : {"/install", "/uninstall", "/addPath"}) {
        const Outcome o = run({command});
        EXPECT_EQ(3, o.exitCode) << command;
        EXPECT_EQ("Cannot get size of string value: RegGetValue failed.\n", o.out) << command;
    }
    EXPECT_TRUE(userDataKept());
}

TEST_F(SetupHelper, InstallMovesTheStagedFiles)
{
    fs::create_directories(home_ + "/temp/sub");
    fs::create_directories(home_ + "/lib32/temp");
    writeFile(home_ + "/keydesk", "versao antiga");
    writeFile(home_ + "/temp/keydesk", "versao nova");
    writeFile(home_ + "/temp/libkeyhub.so", "modulo novo");
    writeFile(home_ + "/temp/sub/fica", "subpasta");
    writeFile(home_ + "/lib32/temp/modulo32", "32");

    const Outcome o = run({"/install"});
    EXPECT_EQ(0, o.exitCode) << o.err;
    EXPECT_EQ("versao nova", readFile(home_ + "/keydesk"));
    EXPECT_EQ("modulo novo", readFile(home_ + "/libkeyhub.so"));
    EXPECT_EQ("subpasta", readFile(home_ + "/temp/sub/fica"));
    EXPECT_FALSE(fs::exists(home_ + "/temp/keydesk"));
    EXPECT_EQ("32", readFile(home_ + "/lib32/modulo32"));
    EXPECT_FALSE(fs::exists(home_ + "/lib32/temp"));

    // Nothing staged: nothing to do.
    EXPECT_EQ(0, run({"/install"}).exitCode);
}

TEST_F(SetupHelper, MoveFileReplacesFilesThatRunningProgramsUse)
{
    // A running program's own file, and a library that another program has loaded.
    fs::copy_file("/bin/sleep", home_ + "/keydesk");
    fs::copy_file("/lib/x86_64-linux-gnu/libz.so.1", home_ + "/libtokenmod.so");
    auto program = ProcessRunner::system()->start(home_ + "/keydesk", {"60"});
    auto host = ProcessRunner::system()->start("/usr/bin/env", {"LD_PRELOAD=" + home_ + "/libtokenmod.so", "sleep", "60"});
    ASSERT_TRUE(Qor::Test::pollUntil([&] { return readFile("/proc/" + std::to_string(host->pid()) + "/maps").find(home_ + "/libtokenmod.so") != std::string::npos; }));

    fs::create_directories(home_ + "/temp");
    writeFile(home_ + "/temp/keydesk", "programa novo");
    writeFile(home_ + "/temp/libtokenmod.so", "modulo novo");
    for (const char* name : {"keydesk", "libtokenmod.so"}) {
        const Outcome o = run({"/moveFile", home_ + "/temp/" + name, home_ + "/" + name});
        EXPECT_EQ(0, o.exitCode) << o.err;
        EXPECT_FALSE(fs::exists(home_ + "/temp/" + name));
    }
    EXPECT_EQ("programa novo", readFile(home_ + "/keydesk"));
    EXPECT_EQ("modulo novo", readFile(home_ + "/libtokenmod.so"));
    // Both keep running on the files they had.
    EXPECT_FALSE(program->wait(0ms));
    EXPECT_FALSE(host->wait(0ms));
}

TEST_F(SetupHelper, AMoveOntoItselfKeepsTheFiles)
{
    fs::create_directories(home_ + "/origem");
    writeFile(home_ + "/origem/arquivo", "unica copia");
    fs::create_directory_symlink(home_ + "/origem", home_ + "/outro-nome");
    const std::vector<std::string> before = tree(home_);
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"/moveFile", home_ + "/origem/arquivo", home_ + "/origem/arquivo"},
          {"/moveFile", home_ + "/origem/arquivo", home_ + "/outro-nome/arquivo"},
          {"/moveFiles", home_ + "/origem", home_ + "/origem"},
          {"/moveFiles", home_ + "/origem", home_ + "/outro-nome"}}) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        const Outcome o = run(arguments);
        EXPECT_EQ(0, o.exitCode) << o.out << o.err;
        EXPECT_EQ("unica copia", readFile(home_ + "/origem/arquivo"));
        EXPECT_EQ(before, tree(home_));
    }
}

TEST_F(SetupHelper, AMoveThatCannotCompleteKeepsTheSourceAndEndsWithItsOwnCode)
{
    fs::create_directories(home_ + "/destino/ocupado");
    writeFile(home_ + "/origem", "unica copia");
    const Outcome o = run({"/moveFile", home_ + "/origem", home_ + "/destino"});
    EXPECT_EQ(2, o.exitCode);
    EXPECT_EQ("unica copia", readFile(home_ + "/origem"));
    EXPECT_NE(std::string::npos, o.err.find("a origem fica em " + home_ + "/origem")) << o.err;
}

TEST_F(SetupHelper, UninstallRemovesTheInstallationAndTheUsersData)
{
    const std::string marker = readFile(home_ + "/qorkmsplugin.properties");
    const auto populate = [&] {
        writeFile(home_ + "/qorkmsplugin.properties", marker);
        for (const char* name : {"libkeyhub.so", "libkeyhub.so.0", "libtokenmod.so", "libtokenmodheadless.so", "keydesk",
                                 "Uninstall.exe", "setuphelper", "resources/db.db", "sub/fundo/setuphelper.exe",
                                 "sub/fundo/outro", "sub/vazia/x"}) {
            fs::create_directories(fs::path(home_ + "/" + name).parent_path());
            writeFile(home_ + "/" + name, name);
        }
        fs::permissions(home_ + "/resources/db.db", fs::perms::owner_read);
        // Deeper than the fixed path buffers of other systems.
        const std::string deep = home_ + "/" + std::string(200, 'a') + "/" + std::string(200, 'b');
        fs::create_directories(deep);
        writeFile(deep + "/" + std::string(200, 'c'), "fundo");
        // Links to things outside: the links go, what they point to stays.
        fs::create_directory_symlink(outside_, home_ + "/sub/link-pasta");
        fs::create_symlink(outside_ + "/sentinela", home_ + "/link-arquivo");
    };

    populate();
    Outcome o = run({"/uninstall", "/outro", "/manterDados"});
    EXPECT_EQ(0, o.exitCode) << o.out << o.err;
    EXPECT_TRUE(userDataKept());
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(home_))
        left.push_back(entry.path().string().substr(home_.size()));
    std::sort(left.begin(), left.end());
    EXPECT_EQ((std::vector<std::string>{"/Uninstall.exe", "/setuphelper", "/sub", "/sub/fundo",
                                        "/sub/fundo/setuphelper.exe"}),
              left);
    EXPECT_TRUE(fs::exists(outside_ + "/sentinela"));

    populate();
    o = run({"/uninstall"});
    EXPECT_EQ(0, o.exitCode) << o.out << o.err;
    EXPECT_FALSE(fs::exists(userData_ + "db.db"));
    EXPECT_FALSE(fs::exists(userData_ + "log"));
    EXPECT_FALSE(fs::exists(home_ + "/keydesk"));

    // Nothing left to remove: still no error.
    fs::remove_all(home_);
    o = run({"/uninstall", "/manterDados"});
    EXPECT_EQ(0, o.exitCode) << o.out << o.err;
    EXPECT_EQ("", o.err);
}

TEST_F(SetupHelper, UninstallRemovesNothingWithoutAMarkedInstallationFolder)
{
    const std::string prefix = Locations::machinePath(SETUPHELPER_INSTALL_PREFIX);
    const std::string unmarked = prefix + "/share/outra-coisa";
    fs::create_directories(unmarked);
    writeFile(unmarked + "/dados", "de outro programa");
    // A marked folder outside the prefix, and the machine's own folders reached through Home.
    const std::string outsidePrefix = Locations::machinePath("/opt/outra-instalacao");
    fs::create_directories(outsidePrefix);
    writeFile(outsidePrefix + "/qorkmsplugin.properties", "");
    fs::create_directories(Locations::machinePath("/usr/bin"));
    writeFile(Locations::machinePath("/usr/bin/ferramenta"), "do sistema");
    writeFile(prefix + "/share/qorkmsplugin.properties", "");
    const std::string home = Locations::homeDir();
    writeFile(home + "/qorkmsplugin.properties", "");
    struct Case {
        std::string home;
        std::string reason;
    };
    const Case cases[] = {
        {"", "Pasta não informada."},
        {"/", "A pasta / é a raiz do sistema."},
        {"relativa/pasta", "A pasta relativa/pasta não é um caminho absoluto."},
        {unmarked, "A pasta " + unmarked + " não contém qorkmsplugin.properties: não é uma instalação."},
        {home, "A pasta " + home + " é protegida (raiz da máquina ou pasta pessoal)."},
        {outsidePrefix, "A pasta " + outsidePrefix + " fica fora do prefixo da instalação (" + fs::canonical(prefix).string() + ")."},
        {home_ + "/../../..", "A pasta " + home_ + "/../../.. é uma pasta do sistema."},
        {prefix + "/share", "A pasta " + prefix + "/share é uma pasta do sistema."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.home);
        Qor::Test::TestStore::setHome(c.home);
        const Outcome o = run({"/uninstall"});
        EXPECT_EQ(3, o.exitCode);
        EXPECT_EQ(c.reason + " Nada foi removido.\n", o.out);
        EXPECT_TRUE(userDataKept());
    }
    EXPECT_EQ("de outro programa", readFile(unmarked + "/dados"));
    EXPECT_TRUE(fs::exists(home + "/qorkmsplugin.properties"));
    EXPECT_TRUE(fs::exists(outsidePrefix + "/qorkmsplugin.properties"));
    EXPECT_EQ("do sistema", readFile(Locations::machinePath("/usr/bin/ferramenta")));
    fs::remove(home + "/qorkmsplugin.properties");
    fs::remove(prefix + "/share/qorkmsplugin.properties");
}

TEST_F(SetupHelper, AnElevatedUninstallRemovesTheDataOfTheUserWhoAskedForIt)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "acting for another user needs root";
    // "nobody" asked: its own data folder is where the data would be, never root's.
    Outcome o = run({"/uninstall"}, {{"PKEXEC_UID", "65534"}});
    EXPECT_EQ(0, o.exitCode) << o.out << o.err;
    EXPECT_TRUE(userDataKept());
    EXPECT_EQ("", o.err);

    fs::create_directories(home_);
    writeFile(home_ + "/qorkmsplugin.properties", readFile(Qor::Test::TestStore::installFolder() + "/qorkmsplugin.properties"));
    o = run({"/uninstall"}, {{"SUDO_UID", "nao-e-numero"}});
    EXPECT_EQ(2, o.exitCode) << o.out << o.err;
    EXPECT_TRUE(userDataKept());
    EXPECT_EQ("Falha ao remover os dados do usuario: SUDO_UID holds no user id: nao-e-numero\n", o.err);
}

TEST_F(SetupHelper, ATreeRemovalRemovesALinkAsALinkWhereverItIsNamed)
{
    // What each link points to: a folder outside with data of its own.
    const auto fillOutside = [&] {
        fs::create_directories(outside_ + "/log");
        writeFile(outside_ + "/db.db", "de fora");
        writeFile(outside_ + "/log/registro", "de fora");
    };
    const auto outsideWhole = [&] {
        return readFile(outside_ + "/db.db") == "de fora" && readFile(outside_ + "/log/registro") == "de fora";
    };

    // The folder named is a link, at the end of the path or with a trailing slash or ".", by
    // either removal.
    fillOutside();
    const std::pair<const char*, std::string> namings[] = {
        {"/removeDirectory", home_ + "/link"}, {"/removeDirectory", home_ + "/link/"},
        {"/removeDirectory", home_ + "/link/."}, {"/removeFile", home_ + "/link"},
        {"/removeFile", home_ + "/link/"}, {"/removeFile", home_ + "/link/."},
    };
    for (const auto& [command, named] : namings) {
        fs::create_directory_symlink(outside_, home_ + "/link");
        const Outcome o = run({command, named});
        EXPECT_EQ(0, o.exitCode) << command << " " << named << o.out << o.err;
        EXPECT_FALSE(fs::is_symlink(home_ + "/link")) << command << " " << named;
        EXPECT_TRUE(outsideWhole()) << command << " " << named;
        fs::remove(home_ + "/link");
    }

    // The user's log folder is a link: the uninstallation removes the link only.
    fs::remove_all(userData_ + "log");
    fs::create_directory_symlink(outside_ + "/log", userData_ + "log");
    Outcome o = run({"/uninstall"});
    EXPECT_EQ(0, o.exitCode) << o.out << o.err;
    EXPECT_FALSE(fs::exists(userData_ + "db.db"));
    EXPECT_FALSE(fs::is_symlink(userData_ + "log"));
    EXPECT_TRUE(outsideWhole());

    // The user's data folder itself is a link: nothing is removed through it, and the
    // uninstallation still goes on.
    fs::create_directories(home_);
    writeFile(home_ + "/qorkmsplugin.properties", readFile(Qor::Test::TestStore::installFolder() + "/qorkmsplugin.properties"));
    const std::string data = userData_.substr(0, userData_.size() - 1);
    fs::remove_all(data);
    fs::create_directory_symlink(outside_, data);
    o = run({"/uninstall"});
    EXPECT_EQ(2, o.exitCode) << o.out << o.err;
    EXPECT_NE(std::string::npos, o.err.find("Falha ao remover os dados do usuario: ")) << o.err;
    EXPECT_TRUE(outsideWhole());
    EXPECT_FALSE(fs::exists(home_));
    fs::remove(data);
}

TEST_F(SetupHelper, ATreeRemovalStaysOnItsOwnMount)
{
    writeFile(outside_ + "/montado", "de outro sistema");
    fs::create_directories(home_ + "/sub/montagem");
    writeFile(home_ + "/sub/outro", "da instalacao");
    const std::vector<std::string> inHome = boundOver(outside_, home_ + "/sub/montagem");
    if (inHome.empty())
        GTEST_SKIP() << "no private mount namespace here (needs root and unshare)";

    // A folder bound inside the installation is left, and reported.
    Outcome o = run({"/uninstall", "/manterDados"}, {}, inHome);
    EXPECT_EQ(2, o.exitCode) << o.out << o.err;
    EXPECT_NE(std::string::npos, o.err.find("Ponto de montagem mantido: " + home_ + "/sub/montagem")) << o.err;
    EXPECT_FALSE(fs::exists(home_ + "/sub/outro"));
    EXPECT_EQ("de outro sistema", readFile(outside_ + "/montado"));

    // A mount point named as the folder is refused whole.
    fs::create_directories(home_ + "/ponto");
    o = run({"/removeDirectory", home_ + "/ponto"}, {}, boundOver(outside_, home_ + "/ponto"));
    EXPECT_EQ(3, o.exitCode) << o.out << o.err;
    EXPECT_EQ("A pasta " + home_ + "/ponto é um ponto de montagem. Nada foi removido.\n", o.out);
    EXPECT_EQ("de outro sistema", readFile(outside_ + "/montado"));
}

TEST_F(SetupHelper, SystemFoldersHomesAndFoldersAboveThemAreRefused)
{
    // The machine's own folders, each holding something of its own.
    const std::vector<std::string> folders = {"/usr/bin", "/etc", "/var/lib", "/home/outro", "/opt", "/srv", "/root",
                                              "/lib64", "/boot"};
    for (const std::string& folder : folders) {
        fs::create_directories(Locations::machinePath(folder));
        writeFile(Locations::machinePath(folder) + "/conteudo", folder);
    }
    const std::string prefix = Locations::machinePath(SETUPHELPER_INSTALL_PREFIX);
    struct Case {
        std::string folder;
        std::string reason;
    };
    std::vector<Case> cases = {
        {Locations::machinePath("/usr"), "é uma pasta do sistema."},
        {Locations::machinePath("/usr/bin"), "é uma pasta do sistema."},
        {Locations::machinePath("/etc"), "é uma pasta do sistema."},
        {Locations::machinePath("/var/lib"), "é uma pasta do sistema."},
        {Locations::machinePath("/home"), "é uma pasta do sistema."},
        {Locations::machinePath("/lib64"), "é uma pasta do sistema."},
        {Locations::machinePath("/boot/"), "é uma pasta do sistema."},
        {prefix, "é uma pasta do sistema."},
        {prefix + "/lib", "é uma pasta do sistema."},
        {home_ + "/../../..", "é uma pasta do sistema."},
        {home_ + "/../..", "é uma pasta do sistema."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const Outcome o = run({"/removeDirectory", c.folder});
        EXPECT_EQ(3, o.exitCode);
        EXPECT_EQ("A pasta " + c.folder + " " + c.reason + " Nada foi removido.\n", o.out);
    }
    for (const std::string& folder : folders)
        EXPECT_EQ(folder, readFile(Locations::machinePath(folder) + "/conteudo"));

    // Another user's home, and the folder that holds it, on a private /home of a private mount
    // namespace (the password database names the real ones).
    if (::geteuid() == 0) {
        std::string otherHome;
        for (const Qor::Platform::Account& account : Locations::accounts())
            if (account.uid >= Locations::firstRegularUid() && account.home.compare(0, 6, "/home/") == 0 &&
                account.home.find('/', 6) == std::string::npos)
                otherHome = account.home;
        const std::string privateHome = Qor::Test::freshFolder("home-privada");
        fs::create_directories(privateHome + otherHome.substr(5));
        writeFile(privateHome + otherHome.substr(5) + "/arquivo", "do usuario");
        const std::vector<std::string> wrapper = boundOver(privateHome, "/home");
        if (otherHome.empty() || wrapper.empty()) {
            std::cout << "no regular account under /home, or no private mount namespace: another user's home not tried\n";
        } else {
            for (const std::string& folder : {otherHome, std::string("/home"), otherHome + "/.."}) {
                const Outcome o = run({"/removeDirectory", folder}, {}, wrapper);
                EXPECT_EQ(3, o.exitCode) << folder;
                EXPECT_NE(std::string::npos, o.out.find("Nada foi removido.")) << o.out;
            }
            EXPECT_EQ("do usuario", readFile(privateHome + otherHome.substr(5) + "/arquivo"));
        }
    }
}

TEST_F(SetupHelper, MovesRefuseALinkedSourceFolderAFolderAndADestinationThatIsNoAbsolutePath)
{
    writeFile(outside_ + "/de-fora", "nao mover");
    fs::create_directories(home_ + "/origem/sub");
    writeFile(home_ + "/origem/arquivo", "da origem");
    const std::string cwd = Qor::Test::freshFolder("pasta-atual");

    // The staging folder is a link to a folder outside.
    fs::create_directory_symlink(outside_, home_ + "/temp");
    Outcome o = run({"/install"});
    EXPECT_EQ(3, o.exitCode) << o.out << o.err;
    EXPECT_EQ("A pasta " + home_ + "/temp é um link, que não é seguido. Nada foi movido.\n", o.out);
    EXPECT_EQ("nao mover", readFile(outside_ + "/de-fora"));
    EXPECT_FALSE(fs::exists(home_ + "/de-fora"));

    o = run({"/moveFiles", home_ + "/temp", home_ + "/destino"});
    EXPECT_EQ(3, o.exitCode) << o.out << o.err;
    EXPECT_EQ("nao mover", readFile(outside_ + "/de-fora"));

    for (const std::string& destination : {std::string(""), std::string("relativa")}) {
        o = run({"/moveFiles", home_ + "/origem", destination}, {}, {"sh", "-c", "cd \"$0\" && exec \"$@\"", cwd});
        EXPECT_EQ(3, o.exitCode) << destination;
        EXPECT_EQ("Pasta de destino inválida: \"" + destination + "\". Nada foi movido.\n", o.out);
    }
    EXPECT_EQ("da origem", readFile(home_ + "/origem/arquivo"));
    EXPECT_TRUE(fs::is_empty(cwd));

    // A folder is no file to move.
    o = run({"/moveFile", home_ + "/origem", home_ + "/movida"});
    EXPECT_EQ(2, o.exitCode) << o.out << o.err;
    EXPECT_NE(std::string::npos, o.err.find("a origem fica em " + home_ + "/origem: é uma pasta")) << o.err;
    EXPECT_TRUE(fs::exists(home_ + "/origem/sub"));
    EXPECT_FALSE(fs::exists(home_ + "/movida"));

    // The machine Path never gets a relative entry.
    Qor::Test::TestStore::setHome("relativa");
    o = run({"/addPath"});
    EXPECT_EQ(3, o.exitCode);
    EXPECT_EQ("Pasta de instalação inválida: \"relativa\". O Path não foi alterado.\n", o.out);
}

TEST_F(SetupHelper, AMoveAcrossFileSystemsIsOnTheDiskBeforeTheSourceGoes)
{
    // The staged files on a file system of their own, in a private mount namespace, with every
    // flush, rename and deletion of the program traced.
    fs::create_directories(home_ + "/temp");
    const std::string staged = Qor::Test::freshFolder("outro-sistema");
    writeFile(staged + "/libtokenmod.so", "modulo novo");
    const ProcessResult strace = ProcessRunner::system()->run("strace", {"-o", "/dev/null", "true"}, 30s);
    if (boundOver(staged, home_ + "/temp").empty() || !strace.finished || strace.exitCode != 0)
        GTEST_SKIP() << "needs a private mount namespace (root and unshare) and strace";
    // A tmpfs over the bound folder: another file system than Home's, closed as a staging folder
    // must be (a tmpfs's root is 1777 otherwise).
    std::vector<std::string> tmpfs = {"unshare", "-m", "--propagation", "private", "sh", "-c",
                                      "mount -t tmpfs -o mode=0755 none \"$0\" && cp \"$1\" \"$0\"/ && shift && exec \"$@\"",
                                      home_ + "/temp", staged + "/libtokenmod.so"};
    const std::string trace = Qor::Test::TestEnvironment::current().tmp() + "/setuphelper-trace";
    tmpfs.insert(tmpfs.end(), {"strace", "-f", "-qq", "-y", "-o", trace, "-e", "trace=fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat"});
    const Outcome o = run({"/install"}, {}, tmpfs);
    EXPECT_EQ(0, o.exitCode) << o.out << o.err;
    EXPECT_EQ("modulo novo", readFile(home_ + "/libtokenmod.so"));

    // The copy is flushed, renamed over the destination, the folder flushed, and only then is
    // the source deleted.
    std::vector<std::string> calls;
    std::istringstream lines(readFile(trace));
    for (std::string line; std::getline(lines, line);) {
        const std::size_t start = line.find_first_of("abcdefghijklmnopqrstuvwxyz");
        const std::size_t paren = line.find('(');
        if (start == std::string::npos || paren == std::string::npos)
            continue;
        const std::string call = line.substr(start, paren - start);
        if (call == "fsync" || call == "fdatasync")
            calls.push_back("flush");
        // Names inside a folder held open: the folder's path (strace -y), then the name.
        else if (call.compare(0, 6, "rename") == 0 && line.find(home_ + ">, \"libtokenmod.so\")") != std::string::npos &&
                 line.find("= -1") == std::string::npos)
            calls.push_back("rename");
        else if (call.compare(0, 6, "unlink") == 0 && line.find(home_ + "/temp>, \"libtokenmod.so\"") != std::string::npos)
            calls.push_back("delete");
    }
    EXPECT_EQ((std::vector<std::string>{"flush", "rename", "flush", "delete"}), calls) << readFile(trace);
}

TEST_F(SetupHelper, AMoveKeepsTheModeAndTimesOfRootsFileAndTakesNoUsersFile)
{
    // Root's set-user-id program with old times to the nanosecond, a name as long as a name may
    // be, and a user's set-user-id program, on Home's file system and on another.
    const std::string staged = Qor::Test::freshFolder("outro-sistema-dono");
    const std::string longName(255, 'n');
    const struct timespec times[2] = {{981173106, 123456789}, {981173107, 987654321}};
    const auto stage = [&](const std::string& folder) {
        writeFile(folder + "/programa", "programa do root");
        writeFile(folder + "/" + longName, "nome longo");
        writeFile(folder + "/do-usuario", "programa do usuario");
        ASSERT_EQ(0, ::chown((folder + "/do-usuario").c_str(), 1000, 1000));
        for (const char* name : {"/programa", "/do-usuario"})
            ASSERT_EQ(0, ::chmod((folder + name).c_str(), 04755));
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, (folder + "/programa").c_str(), times, 0));
    };
    stage(staged);
    const std::vector<std::string> across = stagedOnAnotherFileSystem(staged);
    if (across.empty())
        GTEST_SKIP() << "needs a private mount namespace (root and unshare)";

    for (const bool otherFileSystem : {false, true}) {
        SCOPED_TRACE(otherFileSystem ? "across file systems" : "on Home's file system");
        for (const std::string& name : {std::string("programa"), longName})
            fs::remove(home_ + "/" + name);
        if (!otherFileSystem)
            stage(home_ + "/temp");
        const std::vector<std::string> wrapper = otherFileSystem ? across : std::vector<std::string>{};
        const std::vector<std::string> before = tree(home_);
        for (const std::string& name : {std::string("programa"), longName}) {
            const Outcome o = run({"/moveFile", home_ + "/temp/" + name, home_ + "/" + name}, {}, wrapper);
            EXPECT_EQ(0, o.exitCode) << o.out << o.err;
        }
        // Looked at before it is read, which sets its access time.
        struct stat st;
        ASSERT_EQ(0, ::stat((home_ + "/programa").c_str(), &st));
        EXPECT_EQ("programa do root", readFile(home_ + "/programa"));
        EXPECT_EQ("nome longo", readFile(home_ + "/" + longName));
        EXPECT_EQ(0u, st.st_uid);
        EXPECT_EQ(0u, st.st_gid);
        EXPECT_EQ(04755u, st.st_mode & 07777);
        EXPECT_EQ(times[0].tv_sec, st.st_atim.tv_sec);
        EXPECT_EQ(times[0].tv_nsec, st.st_atim.tv_nsec);
        EXPECT_EQ(times[1].tv_sec, st.st_mtim.tv_sec);
        EXPECT_EQ(times[1].tv_nsec, st.st_mtim.tv_nsec);
        // Nothing else beside them.
        std::vector<std::string> expected;
        for (const std::string& path : before)
            if (path != "/temp/programa" && path != "/temp/" + longName)
                expected.push_back(path);
        expected.insert(expected.end(), {"/programa", "/" + longName});
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, tree(home_));

        // The user's file would be root's program once in Home: refused, whoever moves it.
        const Outcome o = run({"/moveFile", home_ + "/temp/do-usuario", home_ + "/do-usuario"}, {}, wrapper);
        EXPECT_EQ(3, o.exitCode) << o.err;
        EXPECT_EQ("O arquivo " + home_ + "/temp/do-usuario pode ser alterado por outros usuários além do root. Nada foi movido.\n",
                  o.out);
        EXPECT_EQ(expected, tree(home_));
    }
}

TEST_F(SetupHelper, AStagedFileAProcessStillHoldsOpenForWritingMovesNothing)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a process as another user";
    const std::string staged = home_ + "/temp/setuphelper";
    fs::create_directories(home_ + "/temp");
    writeFile(home_ + "/setuphelper", "versao antiga");
    writeFile(staged, "#!/bin/sh\nexit 0\n");
    // The installer's file was 0666 for a moment: a process of uid 1000 opened it then, and
    // keeps the descriptor once the installer has closed the mode.
    fs::permissions(staged, static_cast<fs::perms>(0666));
    auto holder = ProcessRunner::system()->start(
        "/bin/sh", {"-c", "exec 3<>\"$0\" && exec setpriv --reuid=1000 --regid=1000 --clear-groups sleep 600", staged});
    const std::string proc = "/proc/" + std::to_string(holder->pid());
    ASSERT_TRUE(Qor::Test::pollUntil([&] { return readFile(proc + "/comm") == "sleep\n" || holder->finished(); }));
    ASSERT_FALSE(holder->finished()) << holder->output();
    fs::permissions(staged, static_cast<fs::perms>(0644));
    const std::vector<std::string> before = tree(home_);

    // Its next write would land in whatever the move put in place.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"/install"}, {"/moveFiles", home_ + "/temp", home_}, {"/moveFile", staged, home_ + "/setuphelper"}}) {
        SCOPED_TRACE(arguments[0]);
        const Outcome o = run(arguments);
        EXPECT_EQ(3, o.exitCode) << o.err;
        EXPECT_EQ("O arquivo " + staged + " está aberto para escrita por um processo. Nada foi movido.\n", o.out);
        EXPECT_EQ(before, tree(home_));
        EXPECT_EQ("versao antiga", readFile(home_ + "/setuphelper"));
    }

    // Once no process writes to it, it moves: a file of root's that no user may open for writing.
    holder->terminate();
    const Outcome o = run({"/install"});
    EXPECT_EQ(0, o.exitCode) << o.out << o.err;
    EXPECT_EQ("#!/bin/sh\nexit 0\n", readFile(home_ + "/setuphelper"));
    struct stat st;
    ASSERT_EQ(0, ::stat((home_ + "/setuphelper").c_str(), &st));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0644u, st.st_mode & 07777);
    EXPECT_FALSE(fs::exists(home_ + "/temp"));
}

TEST_F(SetupHelper, AMissingSourceIsReportedAsMissingOnOneFileSystemOrAcrossTwo)
{
    const std::string staged = Qor::Test::freshFolder("outro-sistema-vazio");
    const std::vector<std::string> across = stagedOnAnotherFileSystem(staged);
    if (across.empty())
        GTEST_SKIP() << "needs a private mount namespace (root and unshare)";
    for (const std::string& source : {home_ + "/nao-existe", home_ + "/temp/nao-existe"}) {
        SCOPED_TRACE(source);
        const Outcome o = run({"/moveFile", source, home_ + "/destino"}, {}, across);
        EXPECT_EQ(2, o.exitCode) << o.out;
        EXPECT_EQ("Arquivo não movido para " + home_ + "/destino; a origem fica em " + source + ": " + std::strerror(ENOENT) + "\n",
                  o.err);
        EXPECT_FALSE(fs::exists(home_ + "/destino"));
    }
}

TEST_F(SetupHelper, ANameReadFromTheDiskIsShownWithItsControlBytesEscaped)
{
    // A staged file whose name would forge a line of the report and erase the line before it on
    // the installer's terminal; a folder at its name in the destination keeps it from moving.
    const std::string name = "novo\n-- Up-to-date: setuphelper\x1b[1A\x1b[2K\xc2\x9b";
    fs::create_directories(home_ + "/temp");
    writeFile(home_ + "/temp/" + name, "novo");
    fs::create_directories(home_ + "/destino/" + name);
    const Outcome o = run({"/moveFiles", home_ + "/temp", home_ + "/destino"});
    EXPECT_EQ(2, o.exitCode) << o.out << o.err;
    const std::string escaped = "novo\\x0a-- Up-to-date: setuphelper\\x1b[1A\\x1b[2K\\xc2\\x9b";
    EXPECT_NE(std::string::npos, o.err.find("Arquivo não movido para " + home_ + "/destino/" + escaped + "; a origem fica em " +
                                            home_ + "/temp/" + escaped + ": "))
        << o.err;
    EXPECT_EQ(1, std::count(o.err.begin(), o.err.end(), '\n')) << o.err;
    EXPECT_EQ(std::string::npos, o.err.find('\x1b')) << o.err;
    EXPECT_EQ("novo", readFile(home_ + "/temp/" + name));
}

TEST_F(SetupHelper, ACopyKilledBeforeItsRenameLeavesATemporaryThatTheNextCopyRemoves)
{
    const std::string staged = Qor::Test::freshFolder("outro-sistema-morto");
    writeFile(staged + "/libtokenmod.so", "modulo novo");
    const ProcessResult strace = ProcessRunner::system()->run("strace", {"-o", "/dev/null", "true"}, 30s);
    const std::vector<std::string> wrapper = stagedOnAnotherFileSystem(staged);
    if (wrapper.empty() || !strace.finished || strace.exitCode != 0)
        GTEST_SKIP() << "needs a private mount namespace (root and unshare) and strace";
    const std::vector<std::string> before = tree(home_);

    // Killed at its rename, which would have put the whole copy in place.
    std::vector<std::string> killed = wrapper;
    killed.insert(killed.end(), {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=renameat,renameat2:signal=KILL:when=1"});
    Outcome o = run({"/install"}, {}, killed);
    EXPECT_EQ(128 + SIGKILL, o.exitCode) << o.out << o.err;
    std::vector<std::string> left;
    for (const std::string& path : tree(home_))
        if (!std::binary_search(before.begin(), before.end(), path))
            left.push_back(path);
    ASSERT_EQ(1u, left.size()) << testing::PrintToString(left);
    EXPECT_NE("/libtokenmod.so", left[0]);
    EXPECT_EQ("modulo novo", readFile(home_ + left[0]));

    // The next copy over the same file removes it.
    o = run({"/install"}, {}, wrapper);
    EXPECT_EQ(0, o.exitCode) << o.out << o.err;
    EXPECT_EQ("modulo novo", readFile(home_ + "/libtokenmod.so"));
    std::vector<std::string> expected = before;
    expected.push_back("/libtokenmod.so");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, tree(home_));
}

TEST_F(SetupHelper, UninstallRemovesWhatCmakeInstallInstalledAndKeepsWhatTheReadmeSays)
{
    // The build installed into this machine, as the demonstration does, and its folder
    // registered as the installation's.
    const std::string machine = Locations::machineRoot();
    const std::vector<std::string> before = tree(machine);
    const ProcessResult installed = ProcessRunner::system()->run(
        "/usr/bin/env", {"DESTDIR=" + machine, "cmake", "--install", KEYHUB_BUILD_DIR}, 300s);
    ASSERT_TRUE(installed.finished);
    ASSERT_EQ(0, installed.exitCode) << installed.output;
    const std::string prefix = Locations::machinePath(SETUPHELPER_INSTALL_PREFIX);
    const std::string home = prefix + "/" KEYHUB_INSTALL_HOME;
    Qor::Test::TestStore::setHome(home);

    // Everything the installation put in place, as its own list names it.
    std::vector<std::string> listed;
    std::istringstream lines(readFile(home + "/" KEYHUB_INSTALL_MANIFEST));
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#')
            listed.push_back(line);
    for (const std::string& expected : {std::string("bin/keydesk"), std::string(KEYHUB_INSTALL_HOME "/keydesk"),
                                        std::string(KEYHUB_INSTALL_HOME "/setuphelper")})
        EXPECT_NE(listed.end(), std::find(listed.begin(), listed.end(), expected)) << expected;
    for (const char* module : {"libkeyhub.so", "libkeyhub-web.so", "libtokenmod.so", "libtokenmodheadless.so"})
        EXPECT_NE(listed.end(), std::find_if(listed.begin(), listed.end(), [&](const std::string& l) {
                      return fs::path(l).filename() == module && l.compare(0, sizeof(KEYHUB_INSTALL_HOME) - 1, KEYHUB_INSTALL_HOME) != 0;
                  })) << module;
    // Something the installation did not install, beside its libraries.
    std::string libFolder;
    for (const std::string& l : listed)
        if (fs::path(l).filename() == "libkeyhub-web.so")
            libFolder = prefix + "/" + fs::path(l).parent_path().string();
    writeFile(libFolder + "/libde-outro.so", "de outro pacote");

    const Outcome o = run({"/uninstall"});
    EXPECT_EQ(0, o.exitCode) << o.out << o.err;
    EXPECT_FALSE(fs::exists(userData_ + "db.db"));

    // What stays, as the README lists it: this program and its folder, and the prefix's shared
    // folders the installed files were in; and what was there before.
    std::vector<std::string> expected = before;
    for (const std::string& l : listed)
        for (fs::path folder = fs::path(l).parent_path(); !folder.empty(); folder = folder.parent_path())
            if (folder.string().compare(0, sizeof(KEYHUB_INSTALL_HOME) - 1, KEYHUB_INSTALL_HOME) != 0 ||
                folder == KEYHUB_INSTALL_HOME)
                expected.push_back((prefix + "/" + folder.string()).substr(machine.size()));
    for (fs::path folder = fs::path(prefix).parent_path(); folder.string().size() > machine.size(); folder = folder.parent_path())
        expected.push_back(folder.string().substr(machine.size()));
    expected.push_back(prefix.substr(machine.size()));
    expected.push_back((home + "/setuphelper").substr(machine.size()));
    expected.push_back((libFolder + "/libde-outro.so").substr(machine.size()));
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    // The user data the fixture made is gone as asked; the rest of the machine is compared.
    std::vector<std::string> after = Qor::Test::withoutQueueMarks(tree(machine));
    EXPECT_EQ(Qor::Test::withoutQueueMarks(expected), after);
    EXPECT_EQ("de outro pacote", readFile(libFolder + "/libde-outro.so"));
    fs::remove_all(home);
}

TEST_F(SetupHelper, TheInstallerThatStartedItIsNeverEnded)
{
    // The installer's shell holds the file and bears a name the program ends without asking; the
    // file is busy (a file bound over it in a private mount namespace), which calls for its
    // holders.
    const std::string folder = Qor::Test::freshFolder("instalador");
    const std::string installer = folder + "/Dell SupportAssist Agent";
    fs::copy_file("/bin/sh", installer);
    writeFile(home_ + "/fonte", "em uso");
    writeFile(home_ + "/libtokenmod.so", "modulo");
    std::vector<std::string> wrapper = boundOver(home_ + "/fonte", home_ + "/libtokenmod.so");
    if (wrapper.empty())
        GTEST_SKIP() << "no private mount namespace here (needs root and unshare)";
    wrapper.insert(wrapper.begin(), {installer, "-c", "exec 3<\"$0\"; \"$@\" 3<&-; echo \"instalador: $?\"", home_ + "/fonte"});

    const Outcome o = run({"/removeFile", home_ + "/libtokenmod.so"}, {}, wrapper);
    EXPECT_EQ(0, o.exitCode);
    EXPECT_EQ("instalador: 2\n", o.out) << o.err;
    EXPECT_NE(std::string::npos, o.err.find("Os seguintes aplicativos não serão finalizados:\n\nDell SupportAssist Agent (processo ")) << o.err;
    EXPECT_NE(std::string::npos, o.err.find(", usuário root): iniciou este instalador\n")) << o.err;
}

TEST_F(SetupHelper, HoldersThatCannotBeListedEndTheRunWithOne)
{
    // The file is busy (a file bound over it), and the process list cannot tell its holders: an
    // empty folder over /proc, or the list of another pid namespace than the program's.
    writeFile(home_ + "/fonte", "em uso");
    writeFile(home_ + "/libtokenmod.so", "modulo");
    const std::vector<std::string> bound = boundOver(home_ + "/fonte", home_ + "/libtokenmod.so");
    if (bound.empty())
        GTEST_SKIP() << "no private mount namespace here (needs root and unshare)";
    const std::vector<std::vector<std::string>> lists = {
        {"sh", "-c", "mount -t tmpfs none /proc && exec \"$@\"", "sh"},
        {"unshare", "--pid", "--fork"},
    };
    for (const std::vector<std::string>& list : lists) {
        SCOPED_TRACE(testing::PrintToString(list));
        std::vector<std::string> wrapper = bound;
        wrapper.insert(wrapper.end(), list.begin(), list.end());
        const Outcome o = run({"/removeFile", home_ + "/libtokenmod.so"}, {}, wrapper);
        EXPECT_EQ(1, o.exitCode) << o.out << o.err;
        EXPECT_EQ("", o.out);
        EXPECT_NE(std::string::npos, o.err.find("Não foi possível listar os programas que usam " + home_ + "/libtokenmod.so"))
            << o.err;
    }
}

TEST_F(SetupHelper, ASystemAccountIsToldByTheLoginDefsNumbersInTheirOwnBase)
{
    // A busy file held by a process of user 40000, and login.defs bound over the machine's own.
    writeFile(home_ + "/fonte", "em uso");
    writeFile(home_ + "/libtokenmod.so", "modulo");
    const std::string defs = Qor::Test::freshFolder("login-defs") + "/login.defs";
    writeFile(defs, "");
    std::vector<std::string> wrapper = boundOver(home_ + "/fonte", home_ + "/libtokenmod.so");
    const ProcessResult setpriv = ProcessRunner::system()->run("setpriv", {"--help"}, 30s);
    if (wrapper.empty() || !setpriv.finished || setpriv.exitCode != 0)
        GTEST_SKIP() << "needs root, a private mount namespace (unshare) and setpriv";
    // Memory bounded, so that a file read without end fails the run rather than the machine.
    wrapper.insert(wrapper.end(), {"sh", "-c", "mount --bind \"$0\" /etc/login.defs && ulimit -v 2097152 && exec \"$@\"", defs});
    // Held longer than all the runs may take on a loaded machine; ended with the test.
    auto holder = ProcessRunner::system()->start(
        "/bin/sh", {"-c", "exec 3<\"$0\"; exec setpriv --reuid=40000 --regid=40000 --clear-groups sleep 3600", home_ + "/fonte"});
    ASSERT_TRUE(Qor::Test::pollUntil([&] {
        for (const FileHolder& h : FileHolders::system()->holders(home_ + "/fonte"))
            if (h.pid == holder->pid() && h.uid == 40000)
                return true;
        return false;
    }));
    const std::string line = "sleep (processo " + std::to_string(holder->pid()) + ", usuário 40000)";
    // What stands at login.defs' place besides a plain file that says it: nothing read from it.
    enum class Place { File, Fifo, EndlessDevice, Huge };
    struct Case {
        const char* loginDefs;
        bool systemAccount;
        Place place = Place::File;
    };
    const Case cases[] = {
        {"UID_MIN 1000\nUID_MAX 0x7530\n", true},
        {"UID_MIN 1000\nUID_MAX 070000\n", true},
        {"UID_MIN 1000\nUID_MAX 50000\n", false},
        {"UID_MIN 1000\nUID_MAX 0xc350\n", false},
        {"UID_MIN 50000\nUID_MAX 40000\n", false},
        {"UID_MIN 0x3E8 # 1000\nUID_MAX 010000\n", true},
        {"", false, Place::Fifo},
        {"", false, Place::EndlessDevice},
        {"UID_MAX 30000\n", false, Place::Huge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.loginDefs) + " " + std::to_string(static_cast<int>(c.place)));
        fs::remove(defs);
        if (c.place == Place::Fifo)
            ASSERT_EQ(0, ::mkfifo(defs.c_str(), 0644));
        else if (c.place == Place::EndlessDevice)
            fs::create_symlink("/dev/zero", defs);
        else
            writeFile(defs, (c.place == Place::Huge ? std::string(5 << 20, '#') + "\n" : std::string()) + c.loginDefs);
        const Outcome o = run({"/removeFile", home_ + "/libtokenmod.so"}, {}, wrapper);
        EXPECT_EQ(2, o.exitCode) << o.out << o.err;
        EXPECT_EQ(c.systemAccount, o.err.find(line + ": processo de uma conta do sistema\n") != std::string::npos) << o.err;
        EXPECT_EQ(!c.systemAccount, o.err.find("precisam ser finalizados:\n\n" + line + "\n") != std::string::npos) << o.err;
    }
    EXPECT_FALSE(holder->wait(0ms));
}

TEST_F(SetupHelper, UninstallReadsOnlyAPlainListOfABoundedSize)
{
    // A file the installation would have installed outside Home, named by a list that is no
    // plain file, or one far larger than any list an installation writes.
    const std::string installed = Locations::machinePath(SETUPHELPER_INSTALL_PREFIX "/bin/keydesk-teste");
    const std::string list = fs::canonical(home_).string() + "/" KEYHUB_INSTALL_MANIFEST;
    const std::string marker = readFile(home_ + "/qorkmsplugin.properties");
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "a FIFO" : "a list of 5 MiB");
        fs::create_directories(fs::path(installed).parent_path());
        writeFile(installed, "instalado");
        fs::create_directories(home_);
        writeFile(home_ + "/qorkmsplugin.properties", marker);
        if (fifo)
            ASSERT_EQ(0, ::mkfifo(list.c_str(), 0644));
        else
            writeFile(list, "#" + std::string(5 << 20, ' ') + "\nbin/keydesk-teste\n");
        const Outcome o = run({"/uninstall", "/manterDados"});
        EXPECT_EQ(2, o.exitCode) << o.out;
        EXPECT_EQ("", o.out);
        EXPECT_NE(std::string::npos, o.err.find("Lista de arquivos instalados ilegível: " + list)) << o.err;
        EXPECT_EQ("instalado", readFile(installed));
        EXPECT_FALSE(fs::exists(home_));
    }
    fs::remove(installed);
}

TEST_F(SetupHelper, UninstallWithoutHomeEndsWithZeroAndKeepsTheUsersData)
{
    fs::remove_all(home_);
    const Outcome o = run({"/uninstall"});
    EXPECT_EQ(0, o.exitCode) << o.out << o.err;
    EXPECT_EQ("", o.out);
    EXPECT_EQ("", o.err);
    EXPECT_TRUE(userDataKept());
}

TEST_F(SetupHelper, EveryNameOfTheSystemFoldersIsRefusedAsAFolderOrALink)
{
    // A merged-/usr machine: the old top-level folders are links into usr.
    for (const std::string name : {"bin", "sbin", "lib64"}) {
        fs::remove_all(Locations::machinePath("/" + name));
        fs::create_directories(Locations::machinePath("/usr/" + name));
        writeFile(Locations::machinePath("/usr/" + name + "/conteudo"), name);
        fs::create_directory_symlink("usr/" + name, Locations::machinePath("/" + name));
    }
    writeFile(home_ + "/arquivo", "da instalacao");
    fs::create_directories(home_ + "/destino");
    for (const std::string name : {"bin", "sbin", "lib64"}) {
        for (const std::string& folder : {Locations::machinePath("/" + name), Locations::machinePath("/" + name + "/")}) {
            SCOPED_TRACE(folder);
            const std::string reason = "A pasta " + folder + " é uma pasta do sistema.";
            for (const char* removal : {"/removeDirectory", "/removeFile"}) {
                const Outcome o = run({removal, folder});
                EXPECT_EQ(3, o.exitCode) << removal;
                EXPECT_EQ(reason + " Nada foi removido.\n", o.out);
            }
            for (const std::vector<std::string>& move :
                 {std::vector<std::string>{"/moveFiles", folder, home_ + "/destino"},
                  std::vector<std::string>{"/moveFile", home_ + "/arquivo", folder}}) {
                const Outcome o = run(move);
                EXPECT_EQ(3, o.exitCode) << move[0];
                EXPECT_EQ(reason + " Nada foi movido.\n", o.out);
            }
        }
        EXPECT_TRUE(fs::is_symlink(Locations::machinePath("/" + name))) << name;
        EXPECT_EQ(name, readFile(Locations::machinePath("/usr/" + name + "/conteudo")));
    }
    EXPECT_EQ("da instalacao", readFile(home_ + "/arquivo"));
    EXPECT_TRUE(fs::is_empty(home_ + "/destino"));

    // The machine's own root, where it is merged too: tried in a private mount namespace whose
    // root is read-only, so that a wrong answer cannot cost the machine its folders.
    const std::vector<std::string> wrapper = readOnlyRoot();
    if (wrapper.empty() || !fs::is_symlink("/bin")) {
        std::cout << "no private mount namespace, or a machine whose /bin is no link: its own root not tried\n";
        return;
    }
    for (const std::string folder : {"/bin", "/bin/", "/sbin", "/sbin/", "/lib64", "/lib64/"}) {
        const Outcome o = run({"/removeDirectory", folder}, {}, wrapper);
        EXPECT_EQ(3, o.exitCode) << folder << o.err;
        EXPECT_EQ("A pasta " + folder + " é uma pasta do sistema. Nada foi removido.\n", o.out);
    }
}

TEST_F(SetupHelper, MovesRefuseWhatARemovalRefusesAndFollowNoLinkToTheirSource)
{
    const std::string etc = Locations::machinePath("/etc");
    fs::create_directories(etc);
    writeFile(etc + "/conteudo", "do sistema");
    writeFile(outside_ + "/de-fora", "nao mover");
    fs::create_directories(home_ + "/origem/sub");
    writeFile(home_ + "/origem/arquivo", "da origem");
    fs::create_directories(home_ + "/destino");
    fs::create_directories(home_ + "/real/stage");
    writeFile(home_ + "/real/stage/arquivo", "atras de um link");
    fs::create_directory_symlink(outside_, home_ + "/link");
    fs::create_directory_symlink(home_ + "/real", home_ + "/parentlink");
    fs::create_directory_symlink(etc, home_ + "/link-etc");
    const std::string prefix = Locations::machinePath(SETUPHELPER_INSTALL_PREFIX);
    // Relative paths would be taken from here: its parent holds a file of its own.
    const std::string above = Qor::Test::freshFolder("acima");
    fs::create_directories(above + "/atual");
    writeFile(above + "/de-cima", "nao mover");
    std::vector<std::string> inCwd = readOnlyRoot();
    if (inCwd.empty() && ::geteuid() == 0)
        GTEST_SKIP() << "the machine's root is named: needs a private mount namespace (unshare) to keep it read-only";
    inCwd.insert(inCwd.end(), {"sh", "-c", "cd \"$0\" && exec \"$@\"", above + "/atual"});

    const std::string destino = home_ + "/destino";
    struct Case {
        std::vector<std::string> arguments;
        std::string out;
    };
    const auto refused = [](const std::string& path, const std::string& reason) {
        return "A pasta " + path + " " + reason + " Nada foi movido.\n";
    };
    const auto refusedFile = [](const std::string& path, const std::string& reason) {
        return "O arquivo " + path + " " + reason + " Nada foi movido.\n";
    };
    const Case cases[] = {
        {{"/moveFiles", "/", destino}, refused("/", "é a raiz do sistema.")},
        {{"/moveFiles", etc, destino}, refused(etc, "é uma pasta do sistema.")},
        {{"/moveFiles", "..", destino}, refused("..", "não é um caminho absoluto.")},
        {{"/moveFiles", "relativa", destino}, refused("relativa", "não é um caminho absoluto.")},
        {{"/moveFile", "../de-cima", destino + "/x"}, refusedFile("../de-cima", "não é um caminho absoluto.")},
        {{"/moveFiles", home_ + "/origem", "/"}, refused("/", "é a raiz do sistema.")},
        {{"/moveFiles", home_ + "/origem", prefix}, refused(prefix, "é uma pasta do sistema.")},
        {{"/moveFiles", home_ + "/origem", home_ + "/link-etc"}, refused(home_ + "/link-etc", "é uma pasta do sistema.")},
        {{"/moveFiles", home_ + "/origem", home_ + "/nao-existe"}, refused(home_ + "/nao-existe", "não existe.")},
        {{"/moveFile", home_ + "/origem/arquivo", Locations::homeDir()},
         refused(Locations::homeDir(), "é protegida (raiz da máquina ou pasta pessoal).")},
        // A link to the source folder, however the path ends, and a link on the way to it.
        {{"/moveFiles", home_ + "/link/", destino}, refused(home_ + "/link/", "é um link, que não é seguido.")},
        {{"/moveFiles", home_ + "/link/.", destino}, refused(home_ + "/link/.", "é um link, que não é seguido.")},
        {{"/moveFiles", home_ + "/link//", destino}, refused(home_ + "/link//", "é um link, que não é seguido.")},
        {{"/moveFiles", home_ + "/parentlink/stage", destino},
         refused(home_ + "/parentlink/stage", "passa por um link, que não é seguido.")},
        {{"/moveFile", home_ + "/parentlink/stage/arquivo", destino + "/arquivo"},
         refusedFile(home_ + "/parentlink/stage/arquivo", "passa por um link, que não é seguido.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const Outcome o = run(c.arguments, {}, inCwd);
        EXPECT_EQ(3, o.exitCode) << o.err;
        EXPECT_EQ(c.out, o.out);
    }

    // A folder named with a trailing slash is still a folder, which is no file to move.
    const Outcome o = run({"/moveFile", home_ + "/origem/", destino + "/movida"});
    EXPECT_EQ(2, o.exitCode) << o.out << o.err;
    EXPECT_NE(std::string::npos, o.err.find("a origem fica em " + home_ + "/origem/: é uma pasta")) << o.err;

    EXPECT_TRUE(fs::is_empty(destino));
    EXPECT_EQ("da origem", readFile(home_ + "/origem/arquivo"));
    EXPECT_EQ("atras de um link", readFile(home_ + "/real/stage/arquivo"));
    EXPECT_EQ("nao mover", readFile(outside_ + "/de-fora"));
    EXPECT_EQ("nao mover", readFile(above + "/de-cima"));
    EXPECT_TRUE(fs::is_empty(above + "/atual"));
    EXPECT_EQ("do sistema", readFile(etc + "/conteudo"));
}

TEST_F(SetupHelper, UserDataLeftBehindEndsTheUninstallationWithTwo)
{
    const std::string marker = readFile(home_ + "/qorkmsplugin.properties");
    const std::string data = userData_.substr(0, userData_.size() - 1);
    const std::string log = userData_ + "log";
    fs::create_directories(outside_ + "/dados-montados");
    writeFile(outside_ + "/dados-montados/registro", "de outro sistema");
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::vector<std::string> wrapper;
    };
    std::vector<Case> cases = {
        {"the data folder is a link",
         [&] {
             fs::remove_all(data);
             fs::create_directory_symlink(outside_, data);
         },
         {}},
        {"a tree deeper than the descriptors the program may hold",
         [&] {
             std::string deep = log;
             for (int i = 0; i < 80; ++i)
                 deep += "/p";
             fs::create_directories(deep);
             writeFile(deep + "/fundo", "fundo");
         },
         {"sh", "-c", "ulimit -n 48 && exec \"$@\"", "sh"}},
    };
    const std::vector<std::string> logMounted = boundOver(outside_ + "/dados-montados", log);
    const std::vector<std::string> insideLogMounted = boundOver(outside_ + "/dados-montados", log + "/montagem");
    if (logMounted.empty()) {
        std::cout << "no private mount namespace here (needs root and unshare): mount points not tried\n";
    } else {
        cases.push_back({"the log folder is a mount point", [] {}, logMounted});
        cases.push_back({"a mount point inside the log folder", [&] { fs::create_directories(log + "/montagem"); },
                         insideLogMounted});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (fs::is_symlink(data))
            fs::remove(data);
        fs::create_directories(log);
        writeFile(userData_ + "db.db", "banco");
        fs::create_directories(home_);
        writeFile(home_ + "/qorkmsplugin.properties", marker);
        writeFile(home_ + "/keydesk", "programa");
        c.arrange();
        const Outcome o = run({"/uninstall"}, {}, c.wrapper);
        EXPECT_EQ(2, o.exitCode) << o.out << o.err;
        EXPECT_EQ("", o.out);
        EXPECT_TRUE(o.err.find("Falha ao remover os dados do usuario: ") != std::string::npos ||
                    o.err.find("Ponto de montagem mantido: ") != std::string::npos)
            << o.err;
        // The rest of the uninstallation still ran.
        EXPECT_FALSE(fs::exists(home_));
        EXPECT_EQ("de outro sistema", readFile(outside_ + "/dados-montados/registro"));
        if (!fs::is_symlink(data))
            fs::remove_all(log);
    }
}

TEST_F(SetupHelper, TheEmptiedFolderGoesThroughTheFolderHeldSinceItsCheck)
{
    // The program stops right after it emptied the user's log folder; meanwhile the user puts a
    // link in the place of the data folder, to a folder the user may not touch that holds an
    // empty "log" too.
    const ProcessResult strace = ProcessRunner::system()->run("strace", {"-o", "/dev/null", "true"}, 30s);
    if (!strace.finished || strace.exitCode != 0)
        GTEST_SKIP() << "needs strace";
    const std::string data = userData_.substr(0, userData_.size() - 1);
    fs::create_directories(outside_ + "/protegida/log");
    // The stop comes at the first deletion through the log folder's descriptor, whatever else of
    // the user's the program deletes before it.
    auto process = start({"/uninstall"}, {},
                         {"strace", "-qq", "-o", "/dev/null", "-e", "trace=unlinkat", "-P", userData_ + "log", "-e",
                          "inject=unlinkat:signal=STOP:when=1"});
    // strace's only child, once it is stopped.
    const auto procFile = [](const std::string& path) {
        try {
            return readFile(path);
        } catch (const std::runtime_error&) {
            return std::string();
        }
    };
    std::string program;
    // strace itself never stops: gone, it tells that the program ended without the stop.
    auto watch = std::make_unique<Qor::Test::WatchedProcess>(process->pid());
    ASSERT_TRUE(Qor::Test::pollUntil([&] {
        // Stopped once the log file is gone: only the stop asked for comes after that deletion.
        if (fs::exists(userData_ + "log/vudiva_1.log"))
            return false;
        const std::string pid = std::to_string(process->pid());
        const std::string children = procFile("/proc/" + pid + "/task/" + pid + "/children");
        if (children.empty())
            return false;
        program = children.substr(0, children.find(' '));
        const std::string stat = procFile("/proc/" + program + "/stat");
        const std::size_t paren = stat.rfind(')');
        return paren != std::string::npos && paren + 2 < stat.size() && (stat[paren + 2] == 't' || stat[paren + 2] == 'T');
    })) << "the program never stopped";
    watch.reset();
    ASSERT_TRUE(fs::exists(userData_ + "log"));
    fs::rename(data, data + ".real");
    fs::create_directory_symlink(outside_ + "/protegida", data);
    ProcessRunner::system()->run("kill", {"-CONT", program}, 30s);

    const Outcome o = outcomeOf(*process);
    EXPECT_EQ(0, o.exitCode) << o.out << o.err;
    EXPECT_TRUE(fs::exists(outside_ + "/protegida/log"));
    EXPECT_FALSE(fs::exists(data + ".real/log"));
    fs::remove(data);
}

namespace {

// Gives the path (a link as the link) to the user.
void giveTo(const std::string& path, int uid)
{
    const std::string id = std::to_string(uid);
    ASSERT_EQ(0, ProcessRunner::system()->run("chown", {"-h", id + ":" + id, path}, 30s).exitCode) << path;
}

} // namespace

TEST_F(SetupHelper, ALinkAUserMayChangeLeadsOnlyIntoThatUsersOwnFolders)
{
    std::vector<std::string> wrapper = readOnlyRoot();
    if (wrapper.empty())
        GTEST_SKIP() << "needs root and a private mount namespace (unshare) to keep the machine's root read-only";
    // A user's data folder whose folders are links, each to a folder with an installation's
    // desktop entry and a folder of its own.
    const std::string scratch = fs::canonical(Qor::Test::freshFolder("usuarios")).string();
    const std::string share = scratch + "/usuario/.local/share";
    fs::create_directories(share);
    for (const std::string& folder : {scratch + "/usuario", scratch + "/usuario/.local", share})
        giveTo(folder, 1000);
    const std::string rootOnly = scratch + "/so-do-root";
    const std::string otherUser = scratch + "/outro-usuario";
    const std::string own = scratch + "/usuario/dados";
    const std::string machineLib = Locations::machinePath("/usr/lib/keyhub-teste");
    fs::create_directories(Locations::machinePath("/usr/lib"));
    fs::create_directory_symlink("usr/lib", Locations::machinePath("/lib"));
    struct Case {
        std::string name;
        // The folder the commands name, through the link, and where it leads.
        std::string named;
        std::string target;
        bool followed;
    };
    const Case cases[] = {
        {"a user's link to a folder of root's alone", share + "/applications", rootOnly, false},
        {"a user's link to another user's folder", share + "/outro", otherUser, false},
        {"a user's link to the machine's /etc", share + "/etc", Locations::machinePath("/etc"), false},
        {"a user's link to a folder of that user's", share + "/proprio", own, true},
        {"root's link /lib to usr/lib", Locations::machinePath("/lib/keyhub-teste"), machineLib, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* left : {"/sub", "/movido", "/novo"})
            fs::remove_all(c.target + left);
        fs::create_directories(c.target + "/sub");
        writeFile(c.target + "/keyhub.desktop", "entrada");
        writeFile(c.target + "/sub/arquivo", "da pasta");
        if (c.target == rootOnly)
            fs::permissions(c.target, fs::perms::owner_all);
        if (c.target == otherUser)
            giveTo(c.target, 1001);
        if (c.target == own)
            giveTo(c.target, 1000);
        if (c.named.compare(0, share.size(), share) == 0) {
            fs::create_directory_symlink(c.target, c.named);
            giveTo(c.named, 1000);
        }
        fs::create_directories(home_ + "/origem");
        writeFile(home_ + "/origem/novo", "da instalacao");
        writeFile(home_ + "/arquivo", "da instalacao");

        const std::string link = c.named.compare(0, share.size(), share) == 0 ? c.named : std::string();
        const auto refused = [&](const std::string& shown, const char* nothing) {
            return "O caminho " + shown + " passa pelo link " + link +
                   ", que um usuário pode trocar e que leva a uma pasta que não é dele: o link não é seguido. " + nothing + "\n";
        };
        const std::vector<std::pair<std::vector<std::string>, std::string>> commands = {
            {{"/removeFile", c.named + "/keyhub.desktop"}, refused(c.named + "/keyhub.desktop", "Nada foi removido.")},
            {{"/removeDirectory", c.named + "/sub"}, refused(c.named + "/sub", "Nada foi removido.")},
            {{"/moveFile", home_ + "/arquivo", c.named + "/movido"}, refused(c.named + "/movido", "Nada foi movido.")},
            {{"/moveFiles", home_ + "/origem", c.named}, refused(c.named, "Nada foi movido.")},
        };
        for (const auto& [arguments, out] : commands) {
            SCOPED_TRACE(arguments[0]);
            const Outcome o = run(arguments, {}, wrapper);
            EXPECT_EQ(c.followed ? 0 : 3, o.exitCode) << o.err;
            EXPECT_EQ(c.followed ? "" : out, o.out);
        }
        if (c.followed) {
            EXPECT_FALSE(fs::exists(c.target + "/keyhub.desktop"));
            EXPECT_FALSE(fs::exists(c.target + "/sub"));
            EXPECT_EQ("da instalacao", readFile(c.target + "/movido"));
            EXPECT_EQ("da instalacao", readFile(c.target + "/novo"));
        } else {
            EXPECT_EQ("entrada", readFile(c.target + "/keyhub.desktop"));
            EXPECT_EQ("da pasta", readFile(c.target + "/sub/arquivo"));
            EXPECT_FALSE(fs::exists(c.target + "/movido"));
            EXPECT_FALSE(fs::exists(c.target + "/novo"));
            EXPECT_EQ("da instalacao", readFile(home_ + "/arquivo"));
            EXPECT_EQ("da instalacao", readFile(home_ + "/origem/novo"));
        }
    }
}

TEST_F(SetupHelper, NoDotDotPastALinkAUserMayChangeLeavesThatUsersFolders)
{
    std::vector<std::string> wrapper = readOnlyRoot();
    if (wrapper.empty())
        GTEST_SKIP() << "needs root and a private mount namespace (unshare) to keep the machine's root read-only";
    // A tree of root's inside the prefix with folders of user 1000's in it, and that user's link
    // `ul`, in the user's own folder, to one of them: a ".." past the link leads back into
    // root's tree.
    const std::string tree = fs::canonical(Locations::machinePath(SETUPHELPER_INSTALL_PREFIX "/share")).string() + "/arvore";
    fs::remove_all(tree);
    for (const char* folder : {"/u/r", "/u2", "/keep/sub", "/keep2", "/inst"})
        fs::create_directories(tree + folder);
    for (const char* file : {"/arquivo", "/keep/sub/arquivo", "/keep2/arquivo", "/u/arquivo", "/u2/arquivo"})
        writeFile(tree + file, file);
    writeFile(tree + "/inst/qorkmsplugin.properties", readFile(home_ + "/qorkmsplugin.properties"));
    writeFile(tree + "/inst/keydesk", "programa");
    const std::string user = fs::canonical(Qor::Test::freshFolder("subida")).string() + "/usuario";
    fs::create_directories(user + "/d");
    const std::string ul = user + "/d/ul";
    const std::string ur = user + "/d/ur";
    fs::create_directory_symlink(tree + "/u", ul);
    // The same folder by a text of the user's own that goes up on its way.
    fs::create_directory_symlink(fs::relative(tree + "/u", user + "/d"), ur);
    fs::create_directory_symlink("../u2", tree + "/u/ul2");
    for (const std::string& path : {user, user + "/d", ul, ur, tree + "/u", tree + "/u/ul2", tree + "/u2"})
        giveTo(path, 1000);
    // Root's links: one that passes the user's link and goes up, one in a folder of root's past
    // that link that goes up out of the user's folder, one that goes up from root's own tree.
    fs::create_directory_symlink(ul + "/../keep", tree + "/rl");
    fs::create_directory_symlink("../../keep", tree + "/u/r/rl");
    fs::create_directory_symlink("../arvore/keep2", tree + "/rr");
    fs::create_directories(home_ + "/origem");
    writeFile(home_ + "/origem/novo", "da instalacao");
    writeFile(home_ + "/arquivo", "da instalacao");

    const char* const removed = "Nada foi removido.";
    const char* const moved = "Nada foi movido.";
    const auto up = [](const std::string& path, const char* nothing) {
        return "O caminho " + path + " passa por \"..\", que não é seguido. " + nothing + "\n";
    };
    const auto pastLink = [&](const std::string& path, const char* nothing) {
        return "O caminho " + path + " passa pelo link " + ul +
               ", que um usuário pode trocar e que leva a uma pasta que não é dele: o link não é seguido. " + nothing + "\n";
    };
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        std::string out;
    };
    const Case cases[] = {
        {{"/removeDirectory", ul + "/../keep"}, 3, up(ul + "/../keep", removed)},
        {{"/removeFile", ul + "/../arquivo"}, 3, up(ul + "/../arquivo", removed)},
        {{"/moveFile", home_ + "/arquivo", ul + "/../movido"}, 3, up(ul + "/../movido", moved)},
        {{"/moveFiles", home_ + "/origem", ul + "/.."}, 3, up(ul + "/..", moved)},
        {{"/removeDirectory", ul + "/../../arvore/keep"}, 3, up(ul + "/../../arvore/keep", removed)},
        {{"/removeDirectory", ul + "/./.././keep/."}, 3, up(ul + "/./.././keep/.", removed)},
        {{"/removeDirectory", ul + "/.."}, 3, up(ul + "/..", removed)},
        {{"/removeFile", ul + "/r/../../arquivo"}, 3, up(ul + "/r/../../arquivo", removed)},
        {{"/moveFile", ul + "/../arquivo", home_ + "/movido"}, 3, up(ul + "/../arquivo", moved)},
        {{"/removeDirectory", tree + "/rl/sub"}, 3, pastLink(tree + "/rl/sub", removed)},
        {{"/removeFile", ul + "/r/rl/sub/arquivo"}, 3, pastLink(ul + "/r/rl/sub/arquivo", removed)},
        {{"/moveFiles", home_ + "/origem", tree + "/rl"}, 3, pastLink(tree + "/rl", moved)},
        // Links whose own text goes up: where they land decides.
        {{"/removeFile", ur + "/arquivo"}, 0, ""},
        {{"/removeFile", ul + "/ul2/arquivo"}, 0, ""},
        {{"/removeFile", tree + "/rr/arquivo"}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const Outcome o = run(c.arguments, {}, wrapper);
        EXPECT_EQ(c.exitCode, o.exitCode) << o.err;
        EXPECT_EQ(c.out, o.out);
    }
    for (const char* file : {"/arquivo", "/keep/sub/arquivo"})
        EXPECT_EQ(file, readFile(tree + file));
    for (const char* file : {"/u/arquivo", "/u2/arquivo", "/keep2/arquivo", "/movido", "/novo", "/keep/movido"})
        EXPECT_FALSE(fs::exists(tree + file)) << file;
    EXPECT_EQ("da instalacao", readFile(home_ + "/arquivo"));
    EXPECT_EQ("da instalacao", readFile(home_ + "/origem/novo"));

    // Home past the user's link and up, and a prefix named with "..": nothing is removed.
    Qor::Test::TestStore::setHome(ul + "/../inst");
    Outcome o = run({"/uninstall"}, {}, wrapper);
    EXPECT_EQ(3, o.exitCode) << o.err;
    EXPECT_EQ(up(ul + "/../inst", removed), o.out);
    Qor::Test::TestStore::setHome(home_);
    const std::string machineUp = Locations::machineRoot() + "/sobe/..";
    fs::create_directories(Locations::machineRoot() + "/sobe");
    o = run({"/uninstall"}, {{"KEYHUB_SYSROOT", machineUp}}, wrapper);
    EXPECT_EQ(3, o.exitCode) << o.err;
    EXPECT_EQ(up(machineUp + SETUPHELPER_INSTALL_PREFIX, removed), o.out);
    EXPECT_EQ("programa", readFile(tree + "/inst/keydesk"));
    EXPECT_TRUE(fs::exists(home_ + "/qorkmsplugin.properties"));
    EXPECT_TRUE(userDataKept());
    fs::remove_all(tree);
}

TEST_F(SetupHelper, AFolderSwappedForALinkDuringARemovalChangesNothingOutsideIt)
{
    std::vector<std::string> wrapper = readOnlyRoot();
    if (wrapper.empty())
        GTEST_SKIP() << "needs root and a private mount namespace (unshare) to keep the machine's root read-only";
    // A merged-/usr machine root, and a folder `p` holding a plain file `bin` that a loop swaps
    // for a link to that machine root, or to the real one (read-only here), while the program
    // removes p/bin.
    const std::string machine = Locations::machineRoot();
    fs::create_directories(machine + "/usr/bin");
    writeFile(machine + "/usr/bin/conteudo", "do sistema");
    fs::remove_all(machine + "/bin");
    fs::create_directory_symlink("usr/bin", machine + "/bin");
    const std::string swap = fs::canonical(Qor::Test::freshFolder("troca")).string();
    const std::string p = swap + "/p";
    const std::string held = swap + "/p-real";
    fs::create_directories(p);
    writeFile(p + "/bin", "do usuario");

    const bool realRootMerged = fs::is_symlink("/bin");
    int refused = 0;
    int removed = 0;
    for (const std::string& target : {machine, std::string("/")}) {
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            std::error_code ignored;
            while (!stop) {
                fs::rename(p, held, ignored);
                if (!fs::exists(held + "/bin", ignored))
                    std::ofstream(held + "/bin") << "do usuario";
                fs::create_directory_symlink(target, p, ignored);
                fs::remove(p, ignored);
                fs::rename(held, p, ignored);
            }
        });
        // A run that reached outside stops the swapping, and the test, at once.
        std::string failed;
        for (int i = 0; i < 100 && failed.empty(); ++i) {
            const Outcome o = run({"/removeFile", p + "/bin"}, {}, wrapper);
            if (!fs::is_symlink(machine + "/bin") || (o.exitCode != 0 && o.exitCode != 3))
                failed = "run " + std::to_string(i) + " towards " + target + ": exit " + std::to_string(o.exitCode) + ": " + o.out + o.err;
            (o.exitCode == 0 ? removed : refused)++;
        }
        stop = true;
        swapper.join();
        ASSERT_EQ("", failed);
    }
    std::cout << removed << " runs removed p/bin, " << refused << " were refused\n";
    EXPECT_EQ("do sistema", readFile(machine + "/usr/bin/conteudo"));
    EXPECT_EQ(realRootMerged, fs::is_symlink("/bin"));
}

TEST_F(SetupHelper, AnotherNameOfTheRootIsRefusedAsTheRootIs)
{
    // The machine's root bound at another place too, in a private mount namespace where both
    // names are read-only (the test's own folder stays writable).
    const std::string root = Qor::Test::TestEnvironment::current().root();
    const std::string mnt = fs::canonical(Qor::Test::freshFolder("mnt-host")).string();
    std::vector<std::string> wrapper = boundOver(root, root);
    if (wrapper.empty())
        GTEST_SKIP() << "needs root and a private mount namespace (unshare)";
    wrapper.insert(wrapper.end(), {"sh", "-c",
                                   "mount --bind / \"$0\" && mount -o remount,bind,ro \"$0\" && mount -o remount,bind,ro / && "
                                   "exec \"$@\"",
                                   mnt});
    fs::create_directories(home_ + "/destino");
    struct Case {
        std::vector<std::string> arguments;
        std::string out;
    };
    const Case cases[] = {
        {{"/removeDirectory", mnt + "/etc"}, "A pasta " + mnt + "/etc é uma pasta do sistema. Nada foi removido.\n"},
        {{"/removeDirectory", mnt + "/usr/lib"}, "A pasta " + mnt + "/usr/lib é uma pasta do sistema. Nada foi removido.\n"},
        {{"/removeDirectory", mnt}, "A pasta " + mnt + " é a raiz do sistema. Nada foi removido.\n"},
        {{"/removeFile", mnt + "/bin"}, "A pasta " + mnt + "/bin é uma pasta do sistema. Nada foi removido.\n"},
        {{"/moveFiles", mnt + "/etc", home_ + "/destino"}, "A pasta " + mnt + "/etc é uma pasta do sistema. Nada foi movido.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const Outcome o = run(c.arguments, {}, wrapper);
        EXPECT_EQ(3, o.exitCode) << o.err;
        EXPECT_EQ(c.out, o.out);
        EXPECT_EQ("", o.err);
    }
    EXPECT_TRUE(fs::is_empty(home_ + "/destino"));
}

TEST_F(SetupHelper, AMoveChecksItsDestinationAsARemovalOfItAndARefusedInstallMovesNothing)
{
    std::vector<std::string> readOnly = readOnlyRoot();
    if (readOnly.empty())
        GTEST_SKIP() << "the machine's root is named: needs a private mount namespace (unshare) to keep it read-only";
    const std::string prefix = Locations::machinePath(SETUPHELPER_INSTALL_PREFIX);
    const std::string machine = Locations::machineRoot();
    for (const std::string& folder : {prefix + "/bin", prefix + "/lib", machine + "/usr/lib"})
        fs::create_directories(folder);
    writeFile(machine + "/usr/arquivo", "do sistema");

    // Files inside the prefix's and the system's folders are no folders of the system.
    for (const std::string& destination :
         {prefix + "/bin/keydesk", prefix + "/lib/libkeyhub.so", machine + "/usr/lib/libkeyhub-teste.so", machine + "/novo"}) {
        SCOPED_TRACE(destination);
        writeFile(home_ + "/arquivo", destination);
        const Outcome o = run({"/moveFile", home_ + "/arquivo", destination}, {}, readOnly);
        EXPECT_EQ(0, o.exitCode) << o.out << o.err;
        EXPECT_EQ(destination, readFile(destination));
        const Outcome removal = run({"/removeFile", destination}, {}, readOnly);
        EXPECT_EQ(0, removal.exitCode) << removal.out << removal.err;
        EXPECT_FALSE(fs::exists(destination));
    }

    // A refusal names what it refuses: a folder of the system, a file in a system folder's
    // place, and nothing at the root's name, which is no root.
    writeFile(home_ + "/arquivo", "da instalacao");
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        std::string out;
    };
    const Case cases[] = {
        {{"/moveFile", home_ + "/arquivo", prefix + "/bin"}, 3, "A pasta " + prefix + "/bin é uma pasta do sistema. Nada foi movido.\n"},
        {{"/removeFile", machine + "/usr/arquivo"}, 3,
         "O arquivo " + machine + "/usr/arquivo fica no lugar de uma pasta do sistema. Nada foi removido.\n"},
        {{"/moveFile", home_ + "/arquivo", machine + "/usr/arquivo"}, 3,
         "O arquivo " + machine + "/usr/arquivo fica no lugar de uma pasta do sistema. Nada foi movido.\n"},
        {{"/moveFile", home_ + "/arquivo", machine + "/usr/novo"}, 3,
         "O caminho " + machine + "/usr/novo fica no lugar de uma pasta do sistema. Nada foi movido.\n"},
        // Allowed as its removal is, and then not written: the root is read-only here.
        {{"/moveFile", home_ + "/arquivo", "/keyhub-teste-novo"}, 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const Outcome o = run(c.arguments, {}, readOnly);
        EXPECT_EQ(c.exitCode, o.exitCode) << o.err;
        EXPECT_EQ(c.out, o.out);
    }
    EXPECT_EQ("da instalacao", readFile(home_ + "/arquivo"));
    EXPECT_EQ("do sistema", readFile(machine + "/usr/arquivo"));
    EXPECT_FALSE(fs::exists(machine + "/usr/novo"));

    // An installation whose 32-bit staging folder is refused moves nothing of the other either.
    fs::create_directories(home_ + "/temp");
    writeFile(home_ + "/temp/keydesk", "programa novo");
    fs::create_directories(home_ + "/lib32");
    fs::create_directory_symlink(outside_, home_ + "/lib32/temp");
    const Outcome o = run({"/install"});
    EXPECT_EQ(3, o.exitCode) << o.err;
    EXPECT_EQ("A pasta " + home_ + "/lib32/temp é um link, que não é seguido. Nada foi movido.\n", o.out);
    EXPECT_EQ("programa novo", readFile(home_ + "/temp/keydesk"));
    EXPECT_FALSE(fs::exists(home_ + "/keydesk"));
    EXPECT_EQ("nao apagar", readFile(outside_ + "/sentinela"));
}

namespace {

// Sets ACL entries on the path in setfacl's own words ("-n" first keeps the mask as given).
void setAcl(const std::string& path, const std::vector<std::string>& words)
{
    std::vector<std::string> arguments = words;
    arguments.push_back(path);
    const ProcessResult r = ProcessRunner::system()->run("setfacl", arguments, 30s);
    ASSERT_TRUE(r.finished && r.exitCode == 0) << path << ": " << r.output;
}

// The ways a folder, or a file in it, is open to a user other than root, each with what the
// refusal names: the folder itself, or the entry.
struct OpenState {
    std::string name;
    std::function<void(const std::string& path)> open;
};

std::vector<OpenState> openFolderStates()
{
    return {
        {"at 0777", [](const std::string& p) { fs::permissions(p, static_cast<fs::perms>(0777)); }},
        {"at 1777", [](const std::string& p) { fs::permissions(p, static_cast<fs::perms>(01777)); }},
        {"at 0755 with the entry u:1000:rwx", [](const std::string& p) { setAcl(p, {"-m", "u:1000:rwx"}); }},
        // The mask keeps the group bits closed: only the ACL's own entry tells.
        {"with the entry u:1000:rwx masked to r-x", [](const std::string& p) { setAcl(p, {"-n", "-m", "u:1000:rwx,m::r-x"}); }},
        {"with the entry g:1000:rwx masked to r-x", [](const std::string& p) { setAcl(p, {"-n", "-m", "g:1000:rwx,m::r-x"}); }},
        {"owned by uid 1000", [](const std::string& p) { giveTo(p, 1000); }},
    };
}

} // namespace

TEST_F(SetupHelper, AStagingFolderOrAnEntryOthersMayChangeMovesNothing)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give files to another user";
    // The user's own script, which a link in the staging folder may lead to.
    const std::string script = Qor::Test::freshFolder("do-usuario") + "/script";
    writeFile(script, "#!/bin/sh\nid -u\n");
    giveTo(script, 1000);
    enum class Named { Folder, File, Link };
    struct Case {
        std::string name;
        std::function<void(const std::string& staging)> open;
        Named named;
    };
    std::vector<Case> cases;
    for (const OpenState& s : openFolderStates())
        cases.push_back({"the folder " + s.name, s.open, Named::Folder});
    cases.push_back({"a file of uid 1000 in a closed folder", [](const std::string& staging) {
                         writeFile(staging + "/setuphelper", "#!/bin/sh\nid -u\n");
                         giveTo(staging + "/setuphelper", 1000);
                     },
                     Named::File});
    cases.push_back({"a link of uid 1000 in a closed folder", [&](const std::string& staging) {
                         fs::create_symlink(script, staging + "/setuphelper");
                         giveTo(staging + "/setuphelper", 1000);
                     },
                     Named::Link});
    cases.push_back({"root's file at 0666", [](const std::string& staging) {
                         writeFile(staging + "/setuphelper", "de root");
                         fs::permissions(staging + "/setuphelper", static_cast<fs::perms>(0666));
                     },
                     Named::File});
    cases.push_back({"root's file with the entry u:1000:rw- masked to r--", [](const std::string& staging) {
                         writeFile(staging + "/setuphelper", "de root");
                         setAcl(staging + "/setuphelper", {"-n", "-m", "u:1000:rw-,m::r--"});
                     },
                     Named::File});

    writeFile(home_ + "/keydesk", "versao antiga");
    for (const bool lib32 : {false, true}) {
        for (const Case& c : cases) {
            const std::string staging = home_ + (lib32 ? "/lib32/temp" : "/temp");
            SCOPED_TRACE(staging + ": " + c.name);
            // Both staging folders hold root's files; the user got into one of them.
            fs::remove_all(home_ + "/temp");
            fs::remove_all(home_ + "/lib32");
            fs::create_directories(home_ + "/temp");
            fs::create_directories(home_ + "/lib32/temp");
            writeFile(home_ + "/temp/keydesk", "versao nova");
            writeFile(home_ + "/lib32/temp/modulo32", "32");
            if (c.named == Named::Folder) {
                writeFile(staging + "/setuphelper", "#!/bin/sh\nid -u\n");
                giveTo(staging + "/setuphelper", 1000);
            }
            c.open(staging);
            const std::vector<std::string> before = tree(home_);

            const std::string reason = c.named == Named::Folder ? "A pasta " + staging + " pode ser alterada"
                                       : c.named == Named::File ? "O arquivo " + staging + "/setuphelper pode ser alterado"
                                                                : "O link " + staging + "/setuphelper pertence a um usuário que não é o root";
            const std::string out = reason + (c.named == Named::Link ? "." : " por outros usuários além do root.") +
                                    " Nada foi movido.\n";
            for (const std::vector<std::string>& arguments :
                 {std::vector<std::string>{"/install"}, {"/moveFiles", staging, home_},
                  {"/moveFile", staging + "/setuphelper", home_ + "/setuphelper"}}) {
                SCOPED_TRACE(arguments[0]);
                const Outcome o = run(arguments);
                EXPECT_EQ(3, o.exitCode) << o.err;
                EXPECT_EQ(out, o.out);
                EXPECT_EQ(before, tree(home_));
                EXPECT_EQ("versao antiga", readFile(home_ + "/keydesk"));
            }
        }
    }

    // Root's own link, leading where a user may put a name once it is in place: out of the folder
    // it lands in.
    for (const std::string& text : {std::string("/tmp/keyhub-ainda-nao-existe"), std::string("../keydesk"), std::string("sub/x")}) {
        SCOPED_TRACE(text);
        fs::remove_all(home_ + "/temp");
        fs::remove_all(home_ + "/lib32");
        fs::create_directories(home_ + "/temp");
        fs::create_symlink(text, home_ + "/temp/setuphelper");
        const std::vector<std::string> before = tree(home_);
        for (const std::vector<std::string>& arguments :
             {std::vector<std::string>{"/install"}, {"/moveFiles", home_ + "/temp", home_},
              {"/moveFile", home_ + "/temp/setuphelper", home_ + "/setuphelper"}}) {
            SCOPED_TRACE(arguments[0]);
            const Outcome o = run(arguments);
            EXPECT_EQ(3, o.exitCode) << o.err;
            EXPECT_EQ("O link " + home_ + "/temp/setuphelper leva para fora da pasta em que é posto: só um link para um "
                      "nome da mesma pasta é movido. Nada foi movido.\n",
                      o.out);
            EXPECT_EQ(before, tree(home_));
        }
    }

    // Root's link to a name of its own folder, into a folder others may change: they would put the
    // file it leads to there.
    const std::string shared = home_ + "/comum";
    fs::remove_all(home_ + "/temp");
    fs::remove_all(home_ + "/lib32");
    fs::create_directories(home_ + "/temp");
    fs::create_symlink("keydesk", home_ + "/temp/keydesk-atalho");
    fs::create_directories(shared);
    fs::permissions(shared, static_cast<fs::perms>(01777));
    const std::vector<std::string> beforeShared = tree(home_);
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"/moveFiles", home_ + "/temp", shared},
          {"/moveFile", home_ + "/temp/keydesk-atalho", shared + "/keydesk-atalho"}}) {
        SCOPED_TRACE(arguments[0]);
        const Outcome o = run(arguments);
        EXPECT_EQ(3, o.exitCode) << o.err;
        EXPECT_EQ("O link " + home_ + "/temp/keydesk-atalho só é posto numa pasta que só o root pode alterar: A pasta " +
                      shared + " pode ser alterada por outros usuários além do root. Nada foi movido.\n",
                  o.out);
        EXPECT_EQ(beforeShared, tree(home_));
    }
    fs::remove_all(shared);

    // Closed, and root's alone: a file and a link move as they always did.
    fs::remove_all(home_ + "/temp");
    fs::remove_all(home_ + "/lib32");
    fs::create_directories(home_ + "/temp");
    fs::create_directories(home_ + "/lib32/temp");
    writeFile(home_ + "/temp/keydesk", "versao nova");
    fs::create_symlink("keydesk", home_ + "/temp/keydesk-atalho");
    writeFile(home_ + "/lib32/temp/modulo32", "32");
    const Outcome o = run({"/install"});
    EXPECT_EQ(0, o.exitCode) << o.out << o.err;
    EXPECT_EQ("versao nova", readFile(home_ + "/keydesk"));
    EXPECT_EQ("keydesk", fs::read_symlink(home_ + "/keydesk-atalho").string());
    EXPECT_EQ("32", readFile(home_ + "/lib32/modulo32"));
    EXPECT_FALSE(fs::exists(home_ + "/temp"));
    EXPECT_FALSE(fs::exists(home_ + "/lib32/temp"));
}

TEST_F(SetupHelper, UninstallAndATreeRemovalRemoveNothingFromATreeWithAFolderOthersMayChange)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give files to other users";
    const std::string list = home_ + "/" KEYHUB_INSTALL_MANIFEST;
    const std::string marker = readFile(home_ + "/qorkmsplugin.properties");
    // A tree of root's, and what uid 1000 moved into the folder open to it: a folder holding a
    // file of uid 1001's that uid 1000 could not remove itself.
    const auto populate = [&] {
        fs::remove_all(home_ + "/resources");
        fs::remove(list);
        fs::create_directories(home_ + "/resources/sub/fundo");
        writeFile(home_ + "/qorkmsplugin.properties", marker);
        writeFile(home_ + "/resources/sub/fundo/arquivo", "da instalacao");
        writeFile(home_ + "/keydesk", "programa");
    };
    const auto moveIn = [](const std::string& folder) {
        fs::create_directories(folder + "/movida");
        writeFile(folder + "/movida/alheio", "de outro usuario");
        giveTo(folder + "/movida/alheio", 1001);
        giveTo(folder + "/movida", 1000);
    };
    struct Case {
        std::string name;
        // The folder open to the user, below Home ("" for Home itself).
        std::string folder;
        std::function<void(const std::string& path)> open;
    };
    std::vector<Case> cases;
    for (const OpenState& s : openFolderStates()) {
        cases.push_back({"resources " + s.name, "/resources", s.open});
        cases.push_back({"resources/sub/fundo " + s.name, "/resources/sub/fundo", s.open});
    }
    cases.push_back({"Home with the entry g:1000:rwx masked to r-x", "",
                     [](const std::string& p) { setAcl(p, {"-n", "-m", "g:1000:rwx,m::r-x"}); }});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        populate();
        const std::string folder = home_ + c.folder;
        moveIn(folder);
        c.open(folder);
        const std::vector<std::string> before = tree(home_);
        for (const std::vector<std::string>& arguments : {std::vector<std::string>{"/uninstall"}, {"/removeDirectory", home_}}) {
            SCOPED_TRACE(arguments[0]);
            const Outcome o = run(arguments);
            EXPECT_EQ(3, o.exitCode) << o.err;
            EXPECT_EQ("A pasta " + folder + " pode ser alterada por outros usuários além do root. Nada foi removido.\n", o.out);
            EXPECT_EQ(before, tree(home_));
            EXPECT_TRUE(fs::exists(folder + "/movida/alheio"));
            EXPECT_TRUE(userDataKept());
        }
        if (c.folder.empty()) {
            setAcl(home_, {"-b"});
            fs::remove_all(home_ + "/movida");
        }
    }

    // The list open through an ACL entry that the mask hides from the mode bits.
    populate();
    writeFile(list, "bin/keydesk-teste\n");
    setAcl(list, {"-n", "-m", "u:1000:rw-,m::r--"});
    Outcome o = run({"/uninstall"});
    EXPECT_EQ(3, o.exitCode) << o.err;
    EXPECT_EQ("A lista " + list + " pode ser alterada por outros usuários além do root. Nada foi removido.\n", o.out);
    EXPECT_TRUE(fs::exists(home_ + "/resources/sub/fundo/arquivo"));

    // A mount inside Home is left as the removal leaves it, however open it is (a tmpfs is 1777).
    populate();
    fs::create_directories(home_ + "/resources/montagem");
    const std::vector<std::string> tmpfs = boundOver(home_ + "/resources/montagem", home_ + "/resources/montagem");
    if (!tmpfs.empty()) {
        o = run({"/uninstall", "/manterDados"}, {},
                {"unshare", "-m", "--propagation", "private", "sh", "-c", "mount -t tmpfs none \"$0\" && exec \"$@\"",
                 home_ + "/resources/montagem"});
        EXPECT_EQ(2, o.exitCode) << o.out << o.err;
        EXPECT_NE(std::string::npos, o.err.find("Ponto de montagem mantido: " + home_ + "/resources/montagem")) << o.err;
        EXPECT_FALSE(fs::exists(home_ + "/keydesk"));
    }

    // Closed, and root's alone: removed.
    populate();
    o = run({"/uninstall", "/manterDados"});
    EXPECT_EQ(0, o.exitCode) << o.out << o.err;
    EXPECT_FALSE(fs::exists(home_ + "/resources"));
    EXPECT_FALSE(fs::exists(home_ + "/keydesk"));
    populate();
    o = run({"/removeDirectory", home_ + "/resources"});
    EXPECT_EQ(0, o.exitCode) << o.out << o.err;
    EXPECT_FALSE(fs::exists(home_ + "/resources"));
}

TEST_F(SetupHelper, AListInAHomeOtherThanThePrefixsNamesNoFileOutsideIt)
{
    // Home is this fixture's, inside the prefix but not the prefix's installation folder: an
    // installation made at another prefix, whose list's names are relative to that one and would
    // name another installation's files here.
    const std::string prefix = Locations::machinePath(SETUPHELPER_INSTALL_PREFIX);
    const std::string others = prefix + "/lib/de-outra-instalacao.so";
    fs::create_directories(prefix + "/lib");
    writeFile(others, "de outra instalacao");
    writeFile(home_ + "/" KEYHUB_INSTALL_MANIFEST, "# lista\nlib/de-outra-instalacao.so\n");
    const std::string list = fs::canonical(home_).string() + "/" KEYHUB_INSTALL_MANIFEST;
    const Outcome o = run({"/uninstall", "/manterDados"});
    EXPECT_EQ(2, o.exitCode) << o.out << o.err;
    EXPECT_NE(std::string::npos, o.err.find("a lista " + list + " é de uma instalação em outro lugar que " +
                                            fs::canonical(prefix).string() + "/" KEYHUB_INSTALL_HOME))
        << o.err;
    EXPECT_EQ("de outra instalacao", readFile(others));
    EXPECT_FALSE(fs::exists(home_));
    fs::remove(others);
}

TEST_F(SetupHelper, AListThatNamesItsPrefixIsFollowedFromItOnlyWhereHomeLiesInIt)
{
    // The list names the prefix its lines are relative to (the install writes it): followed from
    // there, here from the prefix's share, which holds this fixture's Home; a prefix that does not
    // hold Home, or that goes up, names other files here, and they are given up.
    const std::string prefix = Locations::machinePath(SETUPHELPER_INSTALL_PREFIX);
    const std::string named = prefix + "/share/da-lista.so";
    struct Case {
        std::string listed;
        bool removed;
        std::string given;
    };
    const Case cases[] = {
        {SETUPHELPER_INSTALL_PREFIX "/share", true, ""},
        {SETUPHELPER_INSTALL_PREFIX "/share/", true, ""},
        {"/opt/outro", false, "é relativa ao prefixo /opt/outro, que não contém "},
        {SETUPHELPER_INSTALL_PREFIX "/share/x/..", false, "é relativa ao prefixo " SETUPHELPER_INSTALL_PREFIX "/share/x/..,"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listed);
        fs::create_directories(home_);
        writeFile(home_ + "/qorkmsplugin.properties", "");
        writeFile(named, "da instalação");
        writeFile(home_ + "/" KEYHUB_INSTALL_MANIFEST, "# Instalados\n# Prefixo: " + c.listed + "\nda-lista.so\n");
        const Outcome o = run({"/uninstall", "/manterDados"});
        EXPECT_EQ(c.removed ? 0 : 2, o.exitCode) << o.out << o.err;
        EXPECT_EQ(!c.removed, fs::exists(named));
        if (!c.removed) {
            EXPECT_NE(std::string::npos, o.err.find(c.given)) << o.err;
        }
        EXPECT_FALSE(fs::exists(home_));
    }
    fs::remove(named);
}

TEST_F(SetupHelper, AnInstallationAtAnotherPrefixThanItsBuildsIsRemovedWithItsHomeAndTheRestGivenUp)
{
    // Home laid out as the build lays one out, below a prefix other than the build's (an earlier
    // install with --prefix), and a list that names no prefix: Home goes, its other names stay.
    const std::string elsewhere = Locations::machinePath("/opt/em-outro-prefixo");
    const std::string home = elsewhere + "/" KEYHUB_INSTALL_HOME;
    fs::create_directories(home);
    fs::create_directories(elsewhere + "/lib");
    writeFile(elsewhere + "/lib/libkeyhub.so.0", "da instalação");
    writeFile(home + "/qorkmsplugin.properties", "");
    writeFile(home + "/keydesk", "programa");
    writeFile(home + "/" KEYHUB_INSTALL_MANIFEST, "# Instalados\nlib/libkeyhub.so.0\n" KEYHUB_INSTALL_HOME "/keydesk\n");
    Qor::Test::TestStore::setHome(home);
    const std::string real = fs::canonical(home).string();
    const Outcome o = run({"/uninstall", "/manterDados"});
    EXPECT_EQ(2, o.exitCode) << o.out << o.err;
    EXPECT_NE(std::string::npos, o.err.find("Arquivos fora de " + real + " não removidos"))
        << o.err;
    EXPECT_FALSE(fs::exists(home));
    EXPECT_EQ("da instalação", readFile(elsewhere + "/lib/libkeyhub.so.0"));
    fs::remove_all(elsewhere);
}

TEST_F(SetupHelper, ALinkRootPlacesLeadsOnlyToWhatRootOwns)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give files to other users";
    // A folder of root's alone, holding what the link that moves in leads to.
    const std::string folder = home_ + "/d";
    const std::string staging = home_ + "/temp";
    struct Case {
        std::string name;
        std::function<void(const std::string& target)> make;
        bool placed;
    };
    const Case cases[] = {
        {"a user's file", [](const std::string& t) { writeFile(t, "#!/bin/sh\nid -u\n"); giveTo(t, 1000); }, false},
        {"root's file others may write", [](const std::string& t) { writeFile(t, "x"); fs::permissions(t, fs::perms(0666)); }, false},
        {"a user's link", [](const std::string& t) { fs::create_symlink("outro", t); ASSERT_EQ(0, ::lchown(t.c_str(), 1000, 1000)); }, false},
        {"root's link to a user's file",
         [&](const std::string& t) { fs::create_symlink("outro", t); writeFile(folder + "/outro", "x"); giveTo(folder + "/outro", 1000); },
         false},
        {"root's link out of the folder", [](const std::string& t) { fs::create_symlink("../keydesk", t); }, false},
        {"root's folder with an ACL entry for a user",
         [](const std::string& t) { fs::create_directory(t); setAcl(t, {"-m", "u:1000:rwx"}); }, false},
        {"root's file", [](const std::string& t) { writeFile(t, "#!/bin/sh\n"); fs::permissions(t, fs::perms(0755)); }, true},
        {"nothing yet", [](const std::string&) {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool one : {true, false}) {
            fs::remove_all(folder);
            fs::remove_all(staging);
            fs::create_directories(folder);
            fs::create_directories(staging);
            fs::create_symlink("setuphelper", staging + "/tool");
            c.make(folder + "/setuphelper");
            const std::vector<std::string> before = tree(home_);
            const Outcome o = one ? run({"/moveFile", staging + "/tool", folder + "/tool"})
                                  : run({"/moveFiles", staging, folder});
            if (c.placed) {
                EXPECT_EQ(0, o.exitCode) << o.out << o.err;
                EXPECT_EQ("setuphelper", fs::read_symlink(folder + "/tool").string());
                continue;
            }
            EXPECT_EQ(3, o.exitCode) << o.out << o.err;
            EXPECT_EQ(0u, o.out.find("O link " + staging + "/tool levaria a " + folder + "/")) << o.out;
            EXPECT_NE(std::string::npos, o.out.find("só um link para o que é do root é posto. Nada foi movido.")) << o.out;
            EXPECT_EQ(before, tree(home_));
        }
    }
    // Moved with the file it leads to, it leads to root's fresh copy whatever was there.
    fs::remove_all(folder);
    fs::remove_all(staging);
    fs::create_directories(folder);
    fs::create_directories(staging);
    fs::create_symlink("setuphelper", staging + "/tool");
    writeFile(staging + "/setuphelper", "da instalacao");
    writeFile(folder + "/setuphelper", "do usuario");
    giveTo(folder + "/setuphelper", 1000);
    Outcome o = run({"/moveFiles", staging, folder});
    EXPECT_EQ(0, o.exitCode) << o.out << o.err;
    EXPECT_EQ("da instalacao", readFile(folder + "/tool"));
    struct stat st;
    ASSERT_EQ(0, ::stat((folder + "/tool").c_str(), &st));
    EXPECT_EQ(0u, st.st_uid);

    // What it leads to does not move (no plain file): the link stays where it was, never leading
    // to the user's file that is still there.
    fs::remove(folder + "/tool");
    fs::remove_all(staging);
    fs::create_directories(staging);
    fs::create_symlink("setuphelper", staging + "/tool");
    ASSERT_EQ(0, ::mkfifo((staging + "/setuphelper").c_str(), 0644));
    writeFile(folder + "/setuphelper", "do usuario");
    giveTo(folder + "/setuphelper", 1000);
    o = run({"/moveFiles", staging, folder});
    EXPECT_EQ(2, o.exitCode) << o.out << o.err;
    EXPECT_NE(std::string::npos, o.err.find("Arquivo não movido para " + folder + "/tool; a origem fica em " + staging +
                                            "/tool: o link leva a setuphelper, que não foi movido"))
        << o.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder + "/tool")));
    EXPECT_EQ("do usuario", readFile(folder + "/setuphelper"));
}
