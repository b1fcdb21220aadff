#include <Qor/KMS/Setup/Uninstall.h>

#include <Qor/KMS/Setup/Commands.h>
#include <Qor/KMS/Setup/FileTasks.h>
#include <Qor/KMS/Setup/InstallList.h>
#include <Qor/KMS/Setup/ProtectedPaths.h>

#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/Platform/FileOperations.h>
#include <Qor/Platform/Locations.h>
#include <Qor/Platform/OpenFolder.h>
#include <Qor/Platform/PlatformError.h>
#include <Qor/Platform/SystemInfo.h>

#include <SetupModules.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace Qor::KMS::Setup {

using Platform::FileOperations;
using Platform::Locations;
using Platform::OpenFolder;
using Platform::PlatformError;
using Paths = ProtectedPaths;

const char* const Uninstall::kMarker = "qorkmsplugin.properties";
const char* const Uninstall::kManifest = SETUPHELPER_MANIFEST_NAME;

namespace {

// The installed modules, deleted one by one (ending their holders) before the tree goes: the
// files that the build puts into the installation folder when it is staged there.
const char* const kModules[] = {SETUPHELPER_INSTALLED_MODULES};

// The list names a few dozen files: one far larger is no list an installation wrote, and is
// not read to its end.
const std::size_t kManifestLimit = 4 << 20;

// Names the tree removal leaves at every depth: the uninstaller and this program.
const char* const kSpared[] = {"Uninstall.exe", "setuphelper.exe", SETUPHELPER_PROGRAM_NAME};

bool spared(const std::string& name)
{
    return std::any_of(std::begin(kSpared), std::end(kSpared), [&](const char* s) { return name == s; });
}

[[noreturn]] void failedToDelete(const std::string& path, int code)
{
    std::cerr << "Não foi possível remover " << Platform::Locations::printable(path) << ": " << Platform::SystemInfo::errorText(code) << std::endl;
    throw std::runtime_error("Failed to delete file.");
}

void reportMount(FileTasks& tasks, const std::string& path)
{
    tasks.giveUp("Ponto de montagem mantido: " + path + " (outro sistema de arquivos não é removido)");
}

void removeEntries(OpenFolder& folder, const std::string& path, FileTasks& tasks,
                   const std::vector<std::string>& last = {});

// Removes one entry of the folder: a folder with its tree (on the same mount only), anything
// else (a link included) as it is.
void removeEntry(OpenFolder& folder, const std::string& name, const std::string& path, FileTasks& tasks)
{
    if (folder.kind(name) != OpenFolder::Kind::Folder) {
        try {
            folder.removeEntry(name);
            return;
        } catch (const PlatformError& e) {
            if (e.code() == ENOENT)
                return;
            if (e.code() == EBUSY) {
                reportMount(tasks, path);
                return;
            }
            // A folder put in its place since it was looked at is removed as a folder below.
            if (e.code() != EISDIR)
                failedToDelete(path, e.code());
        }
    }
    std::optional<OpenFolder> child;
    try {
        child.emplace(folder.child(name));
    } catch (const PlatformError& e) {
        if (e.code() == ENOENT)
            return;
        // Swapped for a link (or a file) since it was looked at: it goes as it is now.
        if (e.code() == ELOOP || e.code() == ENOTDIR) {
            try {
                folder.removeEntry(name);
                return;
            } catch (const PlatformError& again) {
                failedToDelete(path, again.code());
            }
        }
        failedToDelete(path, e.code());
    }
    if (folder.otherMount(*child)) {
        reportMount(tasks, path);
        return;
    }
    removeEntries(*child, path, tasks);
    try {
        folder.removeFolder(name);
    } catch (const PlatformError&) {
        // It holds spared files, or a mount point that stays.
    }
}

void removeEntries(OpenFolder& folder, const std::string& path, FileTasks& tasks,
                   const std::vector<std::string>& last)
{
    std::vector<Platform::FolderEntry> entries;
    try {
        entries = folder.list();
    } catch (const PlatformError& e) {
        failedToDelete(path, e.code());
    }
    for (const Platform::FolderEntry& entry : entries) {
        if (spared(entry.name) || std::find(last.begin(), last.end(), entry.name) != last.end())
            continue;
        removeEntry(folder, entry.name, Locations::join(path, entry.name), tasks);
    }
    for (const std::string& name : last)
        if (folder.kind(name) != OpenFolder::Kind::Missing)
            removeEntry(folder, name, Locations::join(path, name), tasks);
}

// A folder opened from its parent, which stays held for the folder's own removal once its tree
// has gone: that last step goes through the same descriptor as the check, never by path again.
struct Held {
    OpenFolder parent;
    OpenFolder folder;
    std::string name;
};

// The folder named by the path, opened without following a link after `trusted`; nothing when
// it does not exist. A link named as the folder is removed as the link it is.
std::optional<Held> openForRemoval(const std::string& folderGiven, const std::string& trusted, FileTasks& tasks)
{
    const std::string folder = Paths::normal(folderGiven);
    const std::string parentPath = Paths::parentOf(folder);
    const std::string name = Paths::nameOf(folder);
    std::optional<OpenFolder> parent;
    try {
        parent.emplace(OpenFolder::open(parentPath, trusted.empty() ? parentPath : trusted));
    } catch (const Platform::LinkNotFollowed& e) {
        throw std::runtime_error(Paths::linkRefused(e, folderGiven));
    } catch (const PlatformError& e) {
        if (e.code() == ENOENT)
            return std::nullopt;
        if (e.code() == ELOOP || e.code() == ENOTDIR)
            throw std::runtime_error("A pasta " + folderGiven + " passa por um link, que não é seguido.");
        throw std::runtime_error("A pasta " + folderGiven + " não pode ser aberta: " + e.what());
    }
    const std::string motivo = Paths::reasonFor(*parent, name, folderGiven);
    if (!motivo.empty())
        throw std::runtime_error(motivo);
    switch (parent->kind(name)) {
    case OpenFolder::Kind::Missing:
    case OpenFolder::Kind::File:
    case OpenFolder::Kind::Other:
        return std::nullopt;
    case OpenFolder::Kind::Link:
        removeEntry(*parent, name, folder, tasks);
        return std::nullopt;
    case OpenFolder::Kind::Folder:
        break;
    }
    try {
        OpenFolder opened = parent->child(name);
        if (opened.mountRoot())
            throw std::runtime_error("A pasta " + folderGiven + " é um ponto de montagem.");
        return Held{std::move(*parent), std::move(opened), name};
    } catch (const PlatformError& e) {
        if (e.code() == ELOOP || e.code() == ENOTDIR) {
            removeEntry(*parent, name, folder, tasks);
            return std::nullopt;
        }
        throw std::runtime_error("A pasta " + folderGiven + " não pode ser aberta: " + e.what());
    }
}

// Removes the folder itself once its tree has gone; it stays while it holds spared files.
void removeEmptyFolder(OpenFolder& parent, const std::string& name)
{
    try {
        parent.removeFolder(name);
    } catch (const PlatformError&) {
        // Spared files, or a mount point, keep it.
    }
}

// Each line of the installation's list that names a path inside the prefix: relative, with no
// "." or ".." component.
std::vector<std::vector<std::string>> manifestPaths(const std::string& text)
{
    std::vector<std::vector<std::string>> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#' || line[0] == '/')
            continue;
        std::vector<std::string> components;
        std::istringstream parts(line);
        std::string part;
        bool sound = true;
        while (std::getline(parts, part, '/'))
            if (part.empty() || part == "." || part == "..")
                sound = false;
            else
                components.push_back(part);
        if (sound && !components.empty())
            out.push_back(components);
    }
    return out;
}

// The prefix the list's names are relative to, resolved, and Home's place below it; nothing
// (with the reason given up) when the list cannot be followed from here.
struct ListBase {
    std::string prefix;
    std::string homeInPrefix;
};

std::optional<ListBase> baseOf(const std::string& text, const OpenFolder& home, const std::string& homeReal,
                               FileTasks& tasks)
{
    const std::string list = Locations::join(homeReal, Uninstall::kManifest);
    std::optional<std::string> named;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, sizeof InstallList::kPrefixLine - 1, InstallList::kPrefixLine) == 0)
            named = line.substr(sizeof InstallList::kPrefixLine - 1);
    if (named) {
        // The list names the prefix it was written for (prefixes whose Home is the same, "/" and
        // "/usr", share it): followed from there when Home lies in it, as that install put it.
        const std::string prefix = Paths::resolvedPrefix(*named);
        if (named->empty() || (*named)[0] != '/' || !Paths::goesUp(*named).empty() || !Paths::isAbove(prefix, homeReal)) {
            tasks.giveUp("Arquivos fora de " + homeReal + " não removidos: a lista " + list + " é relativa ao prefixo " +
                         *named + ", que não contém " + homeReal);
            return std::nullopt;
        }
        return ListBase{prefix, homeReal.substr(prefix == "/" ? 1 : prefix.size() + 1)};
    }
    // A list that names no prefix is relative to the one this program was built for, and only
    // where Home is that prefix's: a Home elsewhere holds another installation's list, whose
    // names would be other files here.
    const std::string prefix = Paths::installPrefix();
    const std::string homeInPrefix = Paths::normal(SETUPHELPER_INSTALL_HOME).substr(1);
    if (!(OpenFolder::identityOf(Locations::join(prefix, homeInPrefix), true) == home.identity())) {
        tasks.giveUp("Arquivos fora de " + homeReal + " não removidos: a lista " + list + " é de uma instalação em outro "
                     "lugar que " + Locations::join(prefix, homeInPrefix) + ", e os seus nomes seriam de outros arquivos "
                     "aqui");
        return std::nullopt;
    }
    return ListBase{prefix, homeInPrefix};
}

// Deletes what the installation's list names outside the installation folder: each a file or a
// link reached from the list's prefix without following any link. The folders they were in stay:
// they are the prefix's shared folders.
void removeInstalledFiles(OpenFolder& home, const std::string& homeReal, FileTasks& tasks)
{
    std::string text;
    try {
        text = home.readFile(Uninstall::kManifest, kManifestLimit);
    } catch (const PlatformError& e) {
        if (e.code() != ENOENT)
            tasks.giveUp("Lista de arquivos instalados ilegível: " + Locations::join(homeReal, Uninstall::kManifest) +
                         ": " + e.what());
        return;
    }
    const std::optional<ListBase> base = baseOf(text, home, homeReal, tasks);
    if (!base)
        return;
    const std::string& prefix = base->prefix;
    const std::string& homeInPrefix = base->homeInPrefix;
    for (const std::vector<std::string>& components : manifestPaths(text)) {
        std::string relative;
        for (const std::string& c : components)
            relative = relative.empty() ? c : relative + "/" + c;
        // The installation folder's own files go with its tree, last.
        if (relative == homeInPrefix || relative.compare(0, homeInPrefix.size() + 1, homeInPrefix + "/") == 0)
            continue;
        const std::string path = Locations::join(prefix, relative);
        if (spared(components.back()))
            continue;
        std::optional<OpenFolder> folder;
        try {
            folder.emplace(OpenFolder::open(Locations::join(prefix, relative.substr(0, relative.size() - components.back().size())), prefix));
        } catch (const PlatformError& e) {
            if (e.code() != ENOENT)
                tasks.giveUp("Arquivo não removido: " + path + ": o caminho passa por um link ou não é uma pasta");
            continue;
        }
        switch (folder->kind(components.back())) {
        case OpenFolder::Kind::Missing:
            break;
        case OpenFolder::Kind::File:
        case OpenFolder::Kind::Link:
            tasks.deleteEntryWithRetry(*folder, components.back(), path);
            break;
        case OpenFolder::Kind::Folder:
        case OpenFolder::Kind::Other:
            tasks.giveUp("Arquivo não removido: " + path + ": não é um arquivo nem um link");
            break;
        }
    }
}

// Whether the folder holds nothing but the names the removal spares.
bool onlySpared(const OpenFolder& folder)
{
    const std::vector<Platform::FolderEntry> entries = folder.list();
    return std::all_of(entries.begin(), entries.end(), [](const Platform::FolderEntry& e) { return spared(e.name); });
}

// The first folder of the tree below the folder that others may change; empty when there is
// none. Another mount is not entered: the removal leaves it as it is.
std::string openFolderBelow(const OpenFolder& folder, const std::string& shown)
{
    try {
        for (const Platform::FolderEntry& entry : folder.list()) {
            if (!entry.folder)
                continue;
            const std::string path = Locations::join(shown, entry.name);
            const OpenFolder child = folder.child(entry.name);
            if (folder.otherMount(child))
                continue;
            if (child.openToOthers())
                return Paths::openFolderRefusal(path);
            const std::string below = openFolderBelow(child, path);
            if (!below.empty())
                return below;
        }
    } catch (const PlatformError& e) {
        // A folder that cannot be judged is no folder proven closed.
        return "A pasta " + shown + " não pode ser examinada: " + e.what() + ".";
    }
    return std::string();
}

// Why root may not trust the installation folder, a folder in it, or its list: whoever else may
// change one chooses what is removed (another user's file moved in), or replaces the program that
// is kept.
std::string openToOthers(const OpenFolder& home, const std::string& shown)
{
    if (home.openToOthers())
        return Paths::openFolderRefusal(shown);
    if (home.kind(Uninstall::kManifest) != OpenFolder::Kind::Missing && home.openToOthers(Uninstall::kManifest))
        return "A lista " + Locations::join(shown, Uninstall::kManifest) +
               " pode ser alterada por outros usuários além do root.";
    return openFolderBelow(home, shown);
}

// Removes the tree (see Uninstall::removeFolderTree); with `closedOnly` a tree with a folder
// that others may change is refused first.
void removeTree(const std::string& folder, FileTasks& tasks, const std::string& trusted, bool closedOnly)
{
    std::string motivo = Paths::refusal(folder);
    if (!motivo.empty())
        throw std::runtime_error(motivo + " Nada foi removido.");
    std::optional<Held> opened;
    try {
        opened = openForRemoval(folder, trusted, tasks);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string(e.what()) + " Nada foi removido.");
    }
    if (!opened)
        return;
    if (closedOnly) {
        try {
            motivo = opened->folder.openToOthers() ? Paths::openFolderRefusal(folder)
                                                   : openFolderBelow(opened->folder, Paths::normal(folder));
        } catch (const PlatformError& e) {
            motivo = "A pasta " + folder + " não pode ser examinada: " + e.what() + ".";
        }
        if (!motivo.empty())
            throw std::runtime_error(motivo + " Nada foi removido.");
    }
    removeEntries(opened->folder, Paths::normal(folder), tasks);
    removeEmptyFolder(opened->parent, opened->name);
}

} // namespace

void Uninstall::removeFolderTree(const std::string& folder, FileTasks& tasks, const std::string& trusted)
{
    removeTree(folder, tasks, trusted, false);
}

void Uninstall::runRemoveDirectory(const std::string& folder, FileTasks& tasks)
{
    removeTree(folder, tasks, std::string(), true);
}

void Uninstall::removeUserData(FileTasks& tasks)
{
    const Platform::UserFolders user = Locations::invokingUser();
    const std::string folder = Conf::VudIvaConf::diretorioConfig(user.dataDir);
    // The user may change anything below the home folder: nothing there is followed.
    const std::string home = Paths::normal(user.home);
    const std::string trusted = Paths::isAbove(home, folder) ? home : Paths::normal(folder);
    const std::string up = Paths::goesUp(folder);
    if (!up.empty())
        throw std::runtime_error(up);
    std::optional<OpenFolder> data;
    try {
        data.emplace(OpenFolder::open(folder, trusted));
    } catch (const Platform::LinkNotFollowed& e) {
        throw std::runtime_error(Paths::linkRefused(e, folder));
    } catch (const PlatformError& e) {
        if (e.code() == ENOENT)
            return;
        throw std::runtime_error("A pasta " + folder + " não pode ser aberta sem seguir um link: " + e.what());
    }
    if (data->kind("db.db") != OpenFolder::Kind::Missing)
        tasks.deleteEntryWithRetry(*data, "db.db", folder + "db.db");
    removeFolderTree(folder + "log", tasks, trusted);
}

void Uninstall::runUninstall(bool removeData, FileTasks& tasks)
{
    const std::string home = Commands::readInstallHome();
    std::string motivo = Paths::refusal(home);
    // The prefix is taken resolved; named with a ".." it is refused as Home would be.
    if (motivo.empty())
        motivo = Paths::goesUp(Locations::machinePath(SETUPHELPER_INSTALL_PREFIX));
    std::optional<OpenFolder> parent;
    std::optional<OpenFolder> opened;
    std::string real;
    if (motivo.empty()) {
        try {
            const std::string found = OpenFolder::open(home, home).realPath();
            parent.emplace(OpenFolder::open(Paths::parentOf(found), Paths::parentOf(found)));
            opened.emplace(parent->child(Paths::nameOf(found)));
            real = opened->realPath();
            motivo = Paths::reasonFor(*opened, home);
        } catch (const Platform::LinkNotFollowed& e) {
            motivo = Paths::linkRefused(e, home);
        } catch (const PlatformError& e) {
            if (e.code() != ENOENT)
                motivo = "A pasta " + home + " não pode ser aberta: " + e.what();
        }
    }
    if (motivo.empty() && opened) {
        // A Home outside the prefix laid out as the build lays one out (an installation made at
        // another prefix than its build's) goes with its tree; what its list names outside it
        // is given up unless the list names that prefix (see baseOf).
        const std::string prefix = Paths::installPrefix();
        const std::string laidOut = Paths::normal(SETUPHELPER_INSTALL_HOME);
        if (!Paths::isAbove(prefix, real) &&
            (real.size() <= laidOut.size() || real.compare(real.size() - laidOut.size(), laidOut.size(), laidOut) != 0))
            motivo = "A pasta " + home + " fica fora do prefixo da instalação (" + prefix + ").";
        else if (opened->kind(kMarker) != OpenFolder::Kind::File) {
            if (onlySpared(*opened))
                // What an uninstallation that ran to its end keeps: nothing is left to remove.
                opened.reset();
            else
                motivo = "A pasta " + home + " não contém " + kMarker + ": não é uma instalação.";
        } else if (opened->mountRoot())
            motivo = "A pasta " + home + " é um ponto de montagem.";
        else
            motivo = openToOthers(*opened, home);
    }
    if (!motivo.empty())
        throw std::runtime_error(motivo + " Nada foi removido.");

    // Once an uninstallation has run to its end the installation's properties, which name the
    // user's data folder, are gone with it; that run already removed or kept the data as asked.
    if (!opened)
        return;
    if (removeData) {
        try {
            removeUserData(tasks);
        } catch (const HolderListingError&) {
            throw;
        } catch (const std::exception& e) {
            // What is left of the data is as much a part given up on as a file left in the tree.
            tasks.giveUp(std::string("Falha ao remover os dados do usuario: ") + e.what());
        }
    }
    removeInstalledFiles(*opened, real, tasks);
    for (const char* module : kModules)
        if (opened->kind(module) != OpenFolder::Kind::Missing)
            tasks.deleteEntryWithRetry(*opened, module, Locations::join(home, module));
    // The list and then the marker go last: an uninstallation cut short can be run again.
    removeEntries(*opened, Paths::normal(home), tasks, {kManifest, kMarker});
    removeEmptyFolder(*parent, Paths::nameOf(real));
}

} // namespace Qor::KMS::Setup
