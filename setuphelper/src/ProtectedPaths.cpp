#include <Qor/KMS/Setup/ProtectedPaths.h>

#include <Qor/Platform/FileOperations.h>
#include <Qor/Platform/Locations.h>
#include <Qor/Platform/PlatformError.h>

#include <SetupModules.h>

#include <optional>
#include <vector>

namespace Qor::KMS::Setup {

using Platform::FileOperations;
using Platform::Locations;
using Platform::OpenFolder;
using Platform::PlatformError;

namespace {

// Folders right below the file-system root (and the machine root) that belong to the system;
// "lib" and every name that begins with it too.
const char* const kSystemFolders[] = {"bin",  "boot", "dev", "etc", "home", "media", "mnt",  "opt", "proc",
                                      "root", "run",  "sbin", "srv", "sys", "tmp",   "usr",  "var"};

// The path's real location: its parent resolved, and its last component as it is (a link is
// not followed). Empty when the parent does not exist.
std::string location(const std::string& path)
{
    if (path == "/")
        return path;
    try {
        const std::string parent = FileOperations::realPath(ProtectedPaths::parentOf(path));
        const std::string name = ProtectedPaths::nameOf(path);
        if (name == "..")
            return FileOperations::realPath(path);
        return Locations::join(parent, name);
    } catch (const PlatformError&) {
        return std::string();
    }
}

// The real path, or the path itself when it does not resolve.
std::string resolved(const std::string& path)
{
    try {
        return FileOperations::realPath(path);
    } catch (const PlatformError&) {
        return ProtectedPaths::normal(path);
    }
}

// Where the path being checked is, what it is, and the identities of it and of its folder.
struct Place {
    std::string real;
    ProtectedPaths::Named named;
    OpenFolder::Kind kind;
    std::optional<Platform::FileIdentity> self;
    std::optional<Platform::FileIdentity> parent;
};

// Whether the place is the folder at the path, by name or by identity (the name as it is, or
// where a link of that name leads).
bool same(const Place& place, const std::string& path)
{
    if (place.real == path)
        return true;
    return place.self && (OpenFolder::identityOf(path, false) == place.self || OpenFolder::identityOf(path, true) == place.self);
}

// Whether the place lies right inside the folder at the path.
bool rightInside(const Place& place, const std::string& folder)
{
    return ProtectedPaths::parentOf(place.real) == folder ||
           (place.parent && OpenFolder::identityOf(folder, true) == place.parent);
}

// Whether the place is a folder that holds the one at the path, by name or by identity.
bool holds(const Place& place, const std::string& path)
{
    if (ProtectedPaths::isAbove(place.real, path))
        return true;
    if (!place.self)
        return false;
    for (std::string folder = ProtectedPaths::parentOf(path);; folder = ProtectedPaths::parentOf(folder)) {
        if (OpenFolder::identityOf(folder, true) == place.self)
            return true;
        if (folder == "/")
            return false;
    }
}

// The refusals, each worded by what the place is: a folder (or a link in a folder's place), a
// file, or, where nothing is yet, what the command names.
enum class Rule { Root, System, Guarded, Above };

std::string refusalText(Rule rule, const Place& place, const std::string& shown, const std::string& inside = std::string())
{
    const bool folder = place.kind == OpenFolder::Kind::Folder || place.kind == OpenFolder::Kind::Link ||
                        (place.kind == OpenFolder::Kind::Missing && place.named == ProtectedPaths::Named::Folder);
    const std::string named = (folder                                     ? "A pasta "
                               : place.kind == OpenFolder::Kind::Missing ? "O caminho "
                                                                         : "O arquivo ") +
                              shown;
    switch (rule) {
    case Rule::Root:
        return named + (folder ? " é a raiz do sistema." : " fica no lugar da raiz do sistema.");
    case Rule::System:
        return named + (folder ? " é uma pasta do sistema." : " fica no lugar de uma pasta do sistema.");
    case Rule::Guarded:
        return named + (folder ? " é protegida" : " fica no lugar de uma pasta protegida") + " (raiz da máquina ou pasta pessoal).";
    case Rule::Above:
        break;
    }
    return named + (folder ? " contém uma pasta protegida (" : " fica acima de uma pasta protegida (") + inside + ").";
}

std::string reasonAt(const Place& place, const std::string& shown)
{
    if (same(place, "/"))
        return refusalText(Rule::Root, place, shown);
    const std::string machineRoot = resolved(Locations::machineRoot());
    std::vector<std::string> systemFolders;
    for (const std::string& root : {std::string("/"), machineRoot}) {
        // By name as well as resolved: where a system folder is a link (/bin to usr/bin), the
        // link is refused as the folder is.
        for (const char* folder : kSystemFolders) {
            systemFolders.push_back(Locations::join(root, folder));
            systemFolders.push_back(resolved(Locations::join(root, folder)));
        }
        if (rightInside(place, root) && ProtectedPaths::nameOf(place.real).compare(0, 3, "lib") == 0)
            return refusalText(Rule::System, place, shown);
        for (const char* shared : {"usr", "var"})
            if (rightInside(place, resolved(Locations::join(root, shared))))
                return refusalText(Rule::System, place, shown);
    }
    const std::string prefix = ProtectedPaths::installPrefix();
    systemFolders.push_back(prefix);
    if (rightInside(place, prefix))
        return refusalText(Rule::System, place, shown);
    for (const std::string& folder : systemFolders)
        if (same(place, folder))
            return refusalText(Rule::System, place, shown);

    std::vector<std::string> guarded = {machineRoot};
    const auto guardHome = [&](const std::string& home) {
        if (home.empty() || home[0] != '/')
            return;
        guarded.push_back(resolved(home));
        guarded.push_back(resolved(Locations::machinePath(home)));
    };
    for (const Platform::Account& account : Locations::accounts())
        guardHome(account.home);
    try {
        guardHome(Locations::homeDir());
        guardHome(Locations::invokingUser().home);
    } catch (const PlatformError&) {
        // A home that cannot be named cannot be guarded by name either; the others still are.
    }
    for (const std::string& g : guarded)
        if (!g.empty() && g != "/" && same(place, g))
            return refusalText(Rule::Guarded, place, shown);
    guarded.insert(guarded.end(), systemFolders.begin(), systemFolders.end());
    for (const std::string& g : guarded)
        if (!g.empty() && g != "/" && holds(place, g))
            return refusalText(Rule::Above, place, shown, g);
    return std::string();
}

} // namespace

std::string ProtectedPaths::normal(const std::string& path)
{
    std::string out = !path.empty() && path[0] == '/' ? "/" : "";
    for (const std::string& name : Locations::components(path))
        out += (out.empty() || out == "/" ? "" : "/") + name;
    // A relative path of "." components alone is the current folder.
    return out.empty() && !path.empty() ? "." : out;
}

std::string ProtectedPaths::parentOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string ProtectedPaths::nameOf(const std::string& path)
{
    return path.substr(path.find_last_of('/') + 1);
}

bool ProtectedPaths::isAbove(const std::string& upper, const std::string& lower)
{
    return upper == "/" ? lower != "/" : lower.compare(0, upper.size() + 1, upper + "/") == 0;
}

std::string ProtectedPaths::installPrefix()
{
    return resolvedPrefix(SETUPHELPER_INSTALL_PREFIX);
}

std::string ProtectedPaths::resolvedPrefix(const std::string& prefix)
{
    return resolved(Locations::machinePath(prefix));
}

std::string ProtectedPaths::refusal(const std::string& path, Named named)
{
    const std::string p = normal(path);
    const bool file = named == Named::File;
    if (p.empty())
        return file ? "Arquivo não informado." : "Pasta não informada.";
    if (p[0] != '/')
        return (file ? "O arquivo " : "A pasta ") + path + " não é um caminho absoluto.";
    const std::string real = location(p);
    const std::string reason = real.empty() ? std::string() : reasonFor(real, path, named);
    return reason.empty() ? goesUp(path) : reason;
}

std::string ProtectedPaths::goesUp(const std::string& path)
{
    for (const std::string& name : Locations::components(path))
        if (name == "..")
            return "O caminho " + path + " passa por \"..\", que não é seguido.";
    return std::string();
}

std::string ProtectedPaths::reasonFor(const std::string& real, const std::string& shown, Named named)
{
    return reasonAt(Place{real, named, OpenFolder::kindOf(real), OpenFolder::identityOf(real, false),
                          OpenFolder::identityOf(parentOf(real), true)},
                    shown);
}

std::string ProtectedPaths::reasonFor(const OpenFolder& parent, const std::string& name, const std::string& shown,
                                      Named named)
{
    return reasonAt(Place{Locations::join(parent.realPath(), name), named, parent.kind(name), parent.identity(name),
                          parent.identity()},
                    shown);
}

std::string ProtectedPaths::reasonFor(const OpenFolder& folder, const std::string& shown)
{
    return reasonAt(Place{folder.realPath(), Named::Folder, OpenFolder::Kind::Folder, folder.identity(), folder.identity("..")}, shown);
}

std::string ProtectedPaths::openFolderRefusal(const std::string& shown)
{
    return "A pasta " + shown + " pode ser alterada por outros usuários além do root.";
}

std::string ProtectedPaths::linkRefused(const Platform::LinkNotFollowed& e, const std::string& shown)
{
    return "O caminho " + shown + " passa pelo link " + e.link() +
           ", que um usuário pode trocar e que leva a uma pasta que não é dele: o link não é seguido.";
}

} // namespace Qor::KMS::Setup
