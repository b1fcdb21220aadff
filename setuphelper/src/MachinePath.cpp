/*
 * Adds the installation folder and its lib32 subfolder to the machine-wide Path value, or takes
 * them out. The two run methods get the folders from installationFolders and pass them on to
 * update, which checks them and edits the value through a callback. The text editing itself is in
 * withEntries and withoutEntries, which work on plain strings and touch no stored state. Errors
 * are thrown before the closing log message is written.
 */
#include <Qor/KMS/Setup/MachinePath.h>

#include <Qor/KMS/Setup/Commands.h>

#include <Qor/Platform/Locations.h>
#include <winreg/RegKey.h>

#include <Poco/Logger.h>

#include <algorithm>
#include <stdexcept>

namespace Qor::KMS::Setup {

namespace {

const char* const kChaveAmbiente = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
const char* const kValorPath = "Path";

std::string withoutTrailingSlash(std::string entry)
{
    // Stops at one character so that the root "/" survives: "/opt/x//" becomes "/opt/x", but "/"
    // stays "/".
    while (entry.size() > 1 && entry.back() == '/')
        entry.pop_back();
    return entry;
}

bool names(const std::string& entry, const std::string& folder)
{
    // The match is on text alone, apart from trailing slashes: case counts and links are not
    // resolved. An empty entry matches nothing.
    return !entry.empty() && withoutTrailingSlash(entry) == withoutTrailingSlash(folder);
}

std::vector<std::string> entriesOf(const std::string& path)
{
    std::vector<std::string> entries;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find(';', start);
        // Empty pieces are kept, so "a;;b" gives "a", "" and "b", and an empty path gives one
        // empty entry. withoutEntries needs them to rebuild the untouched parts exactly.
        entries.push_back(path.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return entries;
        start = end + 1;
    }
}

void update(const std::vector<std::string>& folders,
            std::string (*change)(const std::string&, const std::vector<std::string>&), bool createMissing)
{
    // All folders are checked before the key is opened. A ';' inside a name would be read back as
    // two entries.
    for (const std::string& folder : folders)
        if (folder.empty() || folder.find(';') != std::string::npos)
            throw std::runtime_error("Pasta inválida para o Path: \"" + folder + "\"");
    winreg::RegKey chave(Platform::RegistryHive::LocalMachine, kChaveAmbiente);
    chave.UpdateStringValue(kValorPath, [&](const std::optional<std::string>& atual) -> std::optional<std::string> {
        if (!atual && !createMissing)
            return std::nullopt;
        const std::string antes = atual.value_or(std::string());
        std::string depois = change(antes, folders);
        // An existing value that would not change yields no new text; a missing one that may be
        // created always does.
        if (atual && depois == antes)
            return std::nullopt;
        return depois;
    });
}

// Running programs are told of a changed environment by a broadcast where the system has one;
// here each program reads its environment when it starts, and there is no one to tell.
void broadcast()
{
    Poco::Logger::get("Qor::KMS::Setup::MachinePath").information("Path da máquina alterado.");
}

std::vector<std::string> installationFolders()
{
    const std::string home = Commands::readInstallHome();
    if (home.empty())
        throw std::runtime_error("Pasta de instalação não informada: o Path não foi alterado.");
    return {home, Platform::Locations::join(home, "lib32")};
}

} // namespace

std::string MachinePath::withEntries(const std::string& path, const std::vector<std::string>& folders)
{
    std::vector<std::string> entries = entriesOf(path);
    std::string out = path;
    for (const std::string& folder : folders) {
        if (std::any_of(entries.begin(), entries.end(), [&](const std::string& e) { return names(e, folder); }))
            continue;
        if (!out.empty() && out.back() != ';')
            out += ';';
        out += folder;
        // Recording the new folder keeps a repeat later in the same list from being appended
        // twice.
        entries.push_back(folder);
    }
    return out;
}

std::string MachinePath::withoutEntries(const std::string& path, const std::vector<std::string>& folders)
{
    std::string out;
    // A flag rather than out.empty(), because a kept first entry may itself be empty: ";/a" must
    // keep its leading separator.
    bool first = true;
    for (const std::string& entry : entriesOf(path)) {
        if (std::any_of(folders.begin(), folders.end(), [&](const std::string& f) { return names(entry, f); }))
            continue;
        if (!first)
            out += ';';
        out += entry;
        first = false;
    }
    return out;
}

void MachinePath::addToMachinePath(const std::vector<std::string>& folders)
{
    update(folders, &MachinePath::withEntries, true);
}

void MachinePath::removeFromMachinePath(const std::vector<std::string>& folders)
{
    update(folders, &MachinePath::withoutEntries, false);
}

void MachinePath::runAddPath()
{
    const std::vector<std::string> folders = installationFolders();
    // A relative entry would name a different folder for every program, after its own
    // working folder.
    if (folders.front()[0] != '/')
        throw std::runtime_error("Pasta de instalação inválida: \"" + folders.front() + "\". O Path não foi alterado.");
    addToMachinePath(folders);
    broadcast();
}

void MachinePath::runRemovePath()
{
    removeFromMachinePath(installationFolders());
    broadcast();
}

} // namespace Qor::KMS::Setup
