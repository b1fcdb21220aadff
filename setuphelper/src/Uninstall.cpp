#include <Qor/KMS/Setup/Uninstall.h>

#include <Qor/KMS/Setup/Commands.h>
#include <Qor/KMS/Setup/FileTasks.h>

#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/Platform/FileOperations.h>
#include <Qor/Platform/Locations.h>
#include <Qor/Platform/PlatformError.h>
#include <Qor/Platform/SystemInfo.h>

#include <SetupModules.h>

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <vector>

namespace Qor::KMS::Setup {

using Platform::FileOperations;
using Platform::Locations;
using Platform::PlatformError;

const char* const Uninstall::kMarker = "qorkmsplugin.properties";

namespace {

// The installed modules, deleted one by one (ending their holders) before the tree goes: the
// files that the build installs into the installation folder.
const char* const kModules[] = {SETUPHELPER_INSTALLED_MODULES};

// Names the tree removal leaves at every depth: the uninstaller and this program.
const char* const kSpared[] = {"Uninstall.exe", "setuphelper.exe", SETUPHELPER_PROGRAM_NAME};

bool spared(const std::string& name)
{
    return std::any_of(std::begin(kSpared), std::end(kSpared), [&](const char* s) { return name == s; });
}

// The folder's real path; empty when it does not exist.
std::string realPathOrEmpty(const std::string& folder)
{
    try {
        return FileOperations::realPath(folder);
    } catch (const PlatformError&) {
        return std::string();
    }
}

void deleteOrFail(const std::string& path)
{
    try {
        FileOperations::system()->deleteFile(path);
    } catch (const PlatformError& e) {
        std::cerr << "Não foi possível remover " << path << ": " << Platform::SystemInfo::errorText(e.code())
                  << std::endl;
        throw std::runtime_error("Failed to delete file.");
    }
}

void removeEntries(const std::string& folder, const std::string& last = std::string())
{
    FileOperations& files = *FileOperations::system();
    std::vector<Platform::FolderEntry> entries;
    try {
        entries = files.list(folder);
    } catch (const PlatformError&) {
        return;
    }
    for (const Platform::FolderEntry& entry : entries) {
        if (spared(entry.name) || entry.name == last)
            continue;
        const std::string path = Locations::join(folder, entry.name);
        // A link is never a folder here: it goes as a link, and what it points to stays.
        if (entry.folder) {
            removeEntries(path);
            try {
                files.removeFolder(path);
            } catch (const PlatformError&) {
                // It holds spared files.
            }
            continue;
        }
        deleteOrFail(path);
    }
    if (!last.empty())
        deleteOrFail(Locations::join(folder, last));
    try {
        files.removeFolder(folder);
    } catch (const PlatformError&) {
        // It still holds spared files.
    }
}

} // namespace

std::string Uninstall::refusal(const std::string& folder)
{
    if (folder.empty())
        return "Pasta não informada.";
    if (folder[0] != '/')
        return "A pasta " + folder + " não é um caminho absoluto.";
    const std::string real = realPathOrEmpty(folder);
    if (real.empty())
        return std::string();
    if (real == "/")
        return "A pasta " + folder + " é a raiz do sistema.";
    std::vector<std::string> guarded = {realPathOrEmpty(Locations::machineRoot())};
    try {
        guarded.push_back(realPathOrEmpty(Locations::homeDir()));
        guarded.push_back(realPathOrEmpty(Locations::invokingUser().home));
    } catch (const PlatformError&) {
        // A home that cannot be named cannot be guarded by name either; the others still are.
    }
    for (const std::string& g : guarded) {
        if (g.empty())
            continue;
        if (g == real)
            return "A pasta " + folder + " é protegida (raiz da máquina ou pasta pessoal).";
        if (g.compare(0, real.size() + 1, real + "/") == 0)
            return "A pasta " + folder + " contém uma pasta protegida (" + g + ").";
    }
    return std::string();
}

void Uninstall::removeFolderTree(const std::string& folder)
{
    const std::string motivo = refusal(folder);
    if (!motivo.empty())
        throw std::runtime_error(motivo + " Nada foi removido.");
    removeEntries(folder);
}

void Uninstall::removeUserData(FileTasks& tasks)
{
    const std::string folder = Conf::VudIvaConf::diretorioConfig(Locations::invokingUser().dataDir);
    FileOperations& files = *FileOperations::system();
    if (files.exists(folder + "db.db"))
        tasks.deleteFileWithRetry(folder + "db.db");
    if (files.exists(folder + "log"))
        removeFolderTree(folder + "log");
}

void Uninstall::runUninstall(bool removeData, FileTasks& tasks)
{
    const std::string home = Commands::readInstallHome();
    std::string motivo = refusal(home);
    const bool installed = motivo.empty() && FileOperations::system()->exists(home);
    if (installed && !FileOperations::system()->exists(Locations::join(home, kMarker)))
        motivo = "A pasta " + home + " não contém " + kMarker + ": não é uma instalação.";
    if (!motivo.empty())
        throw std::runtime_error(motivo + " Nada foi removido.");

    if (removeData) {
        try {
            removeUserData(tasks);
        } catch (const std::exception& e) {
            std::cerr << "Falha ao remover os dados do usuario: " << e.what() << "\n";
        }
    }
    if (!installed)
        return;
    for (const char* module : kModules)
        tasks.deleteFileWithRetry(Locations::join(home, module));
    // The marker goes last: an uninstallation cut short can be run again.
    removeEntries(home, kMarker);
}

} // namespace Qor::KMS::Setup
