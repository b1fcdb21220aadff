// The program itself, run the way the installer runs it, on installations in the test's machine.
// A folder outside the machine root holds a sentinel that no run may touch.
#include <Qor/Platform/Locations.h>
#include <Qor/Platform/ProcessRunner.h>
#include <Qor/Platform/Registry.h>

#include <Poll.h>
#include <TestEnvironment.h>
#include <TestStore.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <unistd.h>

using namespace Qor::Platform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Qor::Test::readFile;
using Qor::Test::writeFile;

namespace {

struct Outcome {
    int exitCode = -1;
    std::string out;
    std::string err;
};

class SetupHelper : public testing::Test {
protected:
    void SetUp() override
    {
        Qor::Test::TestStore::install();
        const Qor::Test::TestEnvironment& machine = Qor::Test::TestEnvironment::current();
        outside_ = machine.root() + "/fora-da-maquina";
        fs::create_directories(outside_);
        writeFile(outside_ + "/sentinela", "nao apagar");

        home_ = Locations::machinePath("/opt/instalacao-") + testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(home_);
        fs::create_directories(home_);
        fs::copy_file(Qor::Test::TestStore::installFolder() + "/qorkmsplugin.properties", home_ + "/qorkmsplugin.properties");
        Qor::Test::TestStore::setHome(home_);

        userData_ = Qor::Test::TestStore::userFolder();
        fs::create_directories(userData_ + "log");
        writeFile(userData_ + "db.db", "banco");
        writeFile(userData_ + "log/vudiva_1.log", "linha");
    }

    void TearDown() override { EXPECT_EQ("nao apagar", readFile(outside_ + "/sentinela")); }

    // Runs the program without a display (as a package manager would), with extra environment.
    Outcome run(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& env = {})
    {
        const std::string errors = Qor::Test::TestEnvironment::current().tmp() + "/setuphelper-stderr";
        std::vector<std::string> command{"-c", "f=$1; shift; exec \"$@\" 2>\"$f\"", "sh", errors, "/usr/bin/env", "DISPLAY="};
        for (const auto& [name, value] : env)
            command.push_back(name + "=" + value);
        command.push_back(SETUPHELPER_PATH);
        command.insert(command.end(), arguments.begin(), arguments.end());
        const ProcessResult result = ProcessRunner::system()->run("/bin/sh", command, 120s);
        EXPECT_TRUE(result.finished);
        return Outcome{result.exitCode, result.output, readFile(errors)};
    }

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
    const std::string unmarked = Locations::machinePath("/opt/outra-coisa");
    fs::create_directories(unmarked);
    writeFile(unmarked + "/dados", "de outro programa");
    const std::string home = Locations::homeDir();
    writeFile(home + "/qorkmsplugin.properties", "");
    struct Case {
        std::string home;
        std::string reason;
    };
    const Case cases[] = {
        {"", "Pasta não informada."},
        {"/", "A pasta / é a raiz do sistema."},
        {unmarked, "A pasta " + unmarked + " não contém qorkmsplugin.properties: não é uma instalação."},
        {home, "A pasta " + home + " é protegida (raiz da máquina ou pasta pessoal)."},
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
    fs::remove(home + "/qorkmsplugin.properties");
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
    EXPECT_EQ(0, o.exitCode) << o.out << o.err;
    EXPECT_TRUE(userDataKept());
    EXPECT_EQ("Falha ao remover os dados do usuario: SUDO_UID holds no user id: nao-e-numero\n", o.err);
}
