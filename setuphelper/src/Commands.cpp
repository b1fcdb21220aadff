#include <Qor/KMS/Setup/Commands.h>

#include <Qor/KMS/Setup/FileTasks.h>
#include <Qor/KMS/Setup/MachinePath.h>
#include <Qor/KMS/Setup/Uninstall.h>

#include <Qor/Platform/Locations.h>
#include <winreg/RegKey.h>

#include <algorithm>
#include <stdexcept>

namespace Qor::KMS::Setup {

namespace {

using Platform::Locations;

// The installation key: the doubled separators are passed to the registry as they are.
const char* const kChaveInstalacao = "SOFTWARE\\\\Velmora\\\\Velmora PSC";

using Arguments = std::vector<std::string>;

struct Command {
    const char* word;
    // Arguments the command needs after its word.
    std::size_t arguments;
    void (*handler)(const Arguments& arguments, FileTasks& tasks);
};

const Command kCommands[] = {
    {"/install", 0, [](const Arguments&, FileTasks& tasks) { Commands::runInstall(tasks); }},
    {"/uninstall", 0,
     [](const Arguments& a, FileTasks& tasks) {
         const bool keepData = std::find(a.begin() + 1, a.end(), "/manterDados") != a.end();
         Uninstall::runUninstall(!keepData, tasks);
     }},
    {"/addPath", 0, [](const Arguments&, FileTasks&) { MachinePath::runAddPath(); }},
    {"/removePath", 0, [](const Arguments&, FileTasks&) { MachinePath::runRemovePath(); }},
    {"/removeFile", 1, [](const Arguments& a, FileTasks& tasks) { tasks.deleteFileWithRetry(a[1]); }},
    {"/moveFile", 2, [](const Arguments& a, FileTasks& tasks) { tasks.moveFileWithRetry(a[1], a[2]); }},
    {"/removeDirectory", 1,
     [](const Arguments& a, FileTasks& tasks) {
         // An empty path would name the current folder, or the root once joined with a name.
         if (a[1].empty())
             throw std::runtime_error("Pasta não informada: nada foi removido.");
         Uninstall::runRemoveDirectory(a[1], tasks);
     }},
    {"/moveFiles", 2, [](const Arguments& a, FileTasks& tasks) { tasks.moveFolderFiles(a[1], a[2]); }},
};

} // namespace

void Commands::run(const std::vector<std::string>& arguments, FileTasks& tasks)
{
    if (arguments.empty())
        return;
    for (const Command& command : kCommands) {
        if (arguments[0] != command.word)
            continue;
        if (arguments.size() > command.arguments)
            command.handler(arguments, tasks);
        return;
    }
}

std::string Commands::readInstallHome()
{
    return winreg::RegKey(Platform::RegistryHive::LocalMachine, kChaveInstalacao).GetStringValue("Home");
}

void Commands::runInstall(FileTasks& tasks)
{
    const std::string home = readInstallHome();
    if (home.empty() || home[0] != '/')
        throw std::runtime_error("Pasta de instalação inválida: \"" + home + "\". Nada foi instalado.");
    const std::string lib32 = Locations::join(home, "lib32");
    // Both staging folders are judged before either moves: a refused one leaves no half install.
    // Home must be root's alone, or what lands there is not root's for long.
    tasks.moveFolderFiles({{Locations::join(home, "temp"), home}, {Locations::join(lib32, "temp"), lib32}}, true);
}

} // namespace Qor::KMS::Setup
