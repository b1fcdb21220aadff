#include <Qor/KMS/Setup/ProtectedPaths.h>

#include <Qor/Platform/FileOperations.h>
#include <Qor/Platform/Locations.h>
#include <Qor/Platform/PlatformError.h>

#include <SetupModules.h>

#include <algorithm>
#include <vector>

namespace Qor::KMS::Setup {

using Platform::FileOperations;
using Platform::Locations;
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
    return resolved(Locations::machinePath(SETUPHELPER_INSTALL_PREFIX));
}

std::string ProtectedPaths::refusal(const std::string& path)
{
    const std::string p = normal(path);
    if (p.empty())
        return "Pasta não informada.";
    if (p[0] != '/')
        return "A pasta " + path + " não é um caminho absoluto.";
    const std::string real = location(p);
    if (real.empty())
        return std::string();
    return reasonFor(real, path);
}

std::string ProtectedPaths::reasonFor(const std::string& real, const std::string& shown)
{
    if (real == "/")
        return "A pasta " + shown + " é a raiz do sistema.";
    const std::string machineRoot = resolved(Locations::machineRoot());
    std::vector<std::string> systemFolders;
    for (const std::string& root : {std::string("/"), machineRoot}) {
        // By name as well as resolved: where a system folder is a link (/bin to usr/bin), the
        // link is refused as the folder is.
        for (const char* folder : kSystemFolders) {
            systemFolders.push_back(Locations::join(root, folder));
            systemFolders.push_back(resolved(Locations::join(root, folder)));
        }
        if (parentOf(real) == root && nameOf(real).compare(0, 3, "lib") == 0)
            systemFolders.push_back(real);
        for (const char* shared : {"usr", "var"})
            if (parentOf(real) == resolved(Locations::join(root, shared)))
                systemFolders.push_back(real);
    }
    const std::string prefix = installPrefix();
    systemFolders.push_back(prefix);
    if (parentOf(real) == prefix)
        systemFolders.push_back(real);
    if (std::find(systemFolders.begin(), systemFolders.end(), real) != systemFolders.end())
        return "A pasta " + shown + " é uma pasta do sistema.";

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
    for (const std::string& folder : systemFolders)
        guarded.push_back(folder);
    for (const std::string& g : guarded) {
        if (g.empty() || g == "/")
            continue;
        if (g == real)
            return "A pasta " + shown + " é protegida (raiz da máquina ou pasta pessoal).";
        if (isAbove(real, g))
            return "A pasta " + shown + " contém uma pasta protegida (" + g + ").";
    }
    return std::string();
}

} // namespace Qor::KMS::Setup
