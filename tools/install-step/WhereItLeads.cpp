#include "WhereItLeads.h"

#include "Judgement.h"
#include "Places.h"
#include "WayJudgement.h"

#include <Qor/Platform/Locations.h>
#include <Qor/Platform/PlatformError.h>

#include <cerrno>
#include <map>
#include <vector>

namespace Qor::InstallStep {

using namespace Platform;

namespace {

// Where a path leads as the kernel will read it once the install has run: the deepest folder
// there (by its identity), and the names below it the install creates, where a ".." goes back to
// the folder the install created it in.
struct Place {
    FileIdentity folder;
    std::vector<std::string> below;
    std::string shown;
    bool operator==(const Place& other) const { return folder == other.folder && below == other.below; }
};

// Where the folder path leads (see Place), judged on the way (see WayJudgement).
Place placeOfFolder(const std::string& path, const std::string& what, std::optional<FileIdentity> home)
{
    std::string there = "/";
    Place place;
    try {
        for (const std::string& name : Locations::components(path)) {
            if (!place.below.empty()) {
                if (name == "..")
                    place.below.pop_back();
                else
                    place.below.push_back(name);
                continue;
            }
            WayJudgement leading(under(there, name), what, home);
            leading.walk();
            if (leading.missing)
                place.below.push_back(name);
            else
                there = under(there, name);
        }
        WayJudgement leading(there, what, home);
        const OpenFolder reached = leading.walk();
        place.folder = reached.identity().value_or(FileIdentity{});
        place.shown = reached.realPath();
    } catch (const PlatformError& e) {
        if (e.code() == ELOOP)
            refuse("o caminho de " + what + " passa por links demais.");
        refuse("o caminho de " + what + " não pôde ser percorrido (" + e.what() + ").");
    }
    for (const std::string& name : place.below)
        place.shown = under(place.shown, name);
    return place;
}

} // namespace

// Every link the install puts must lead, as the kernel reads its text from the folder it lands
// in, to a file the install puts in place (past the install's own links), and every run path to
// a folder the install copies into: otherwise root, or a program it runs, would take what lies
// there (another installation's, or a user's).
void judgeWhereItLeads(const std::string& root, const InstallRules& rules, std::optional<FileIdentity> home)
{
    std::map<std::string, Place> places;
    const auto placeOf = [&](const std::string& folder, const std::string& what) -> const Place& {
        auto found = places.find(folder);
        if (found == places.end())
            found = places.emplace(folder, placeOfFolder(folder, what, home)).first;
        return found->second;
    };
    const auto folderOf = [](const std::string& path) { return path.substr(0, path.find_last_of('/')); };
    const auto nameOf = [](const std::string& path) { return path.substr(path.find_last_of('/') + 1); };
    std::map<std::string, std::string> textOf;
    for (const auto& [name, text] : rules.links)
        textOf[name] = text;

    for (const auto& [name, text] : rules.links) {
        const std::string link = under(root, name);
        const std::string what = "onde leva o link " + link;
        std::string at = name;
        for (int links = 0;; ++links) {
            const std::string& leads = textOf[at];
            const std::string from = under(root, at);
            const std::string target = !leads.empty() && leads[0] == '/' ? leads : folderOf(from) + "/" + leads;
            const std::string last = nameOf(target);
            if (links > 40 || leads.empty() || last.empty() || last == "." || last == "..")
                refuse("o link " + link + ", que a instalação põe, leva a " + target + ", que não é um arquivo que ela "
                       "instala.");
            const Place& there = placeOf(folderOf(target), what);
            std::optional<std::string> installed;
            for (const std::string& file : rules.files)
                if (nameOf(file) == last && !installed && placeOf(folderOf(under(root, file)), what) == there)
                    installed = file;
            if (!installed)
                refuse("o link " + link + ", que a instalação põe, leva (como o sistema o lê) a " +
                       under(there.shown, last) + ", onde a instalação não põe um arquivo seu.");
            if (!textOf.count(*installed))
                break;
            at = *installed;
        }
    }

    for (const auto& [file, runPath] : rules.runPaths) {
        const std::string program = under(root, file);
        for (std::size_t at = 0; at <= runPath.size();) {
            std::size_t end = runPath.find(':', at);
            if (end == std::string::npos)
                end = runPath.size();
            const std::string entry = runPath.substr(at, end - at);
            at = end + 1;
            std::string rest;
            for (const std::string origin : {"$ORIGIN", "${ORIGIN}"})
                if (entry.compare(0, origin.size(), origin) == 0 &&
                    (entry.size() == origin.size() || entry[origin.size()] == '/'))
                    rest = entry.substr(origin.size()) + "/";
            if (rest.empty())
                refuse("o caminho de bibliotecas " + entry + " de " + program + " não parte da pasta do programa "
                       "($ORIGIN), e a instalação só julga o que ela põe.");
            const std::string what = "bibliotecas de " + program;
            const Place& there = placeOf(folderOf(program) + rest, what);
            bool copied = false;
            for (const std::string& folder : rules.copiedInto)
                copied = copied || placeOf(under(root, folder), what) == there;
            if (!copied)
                refuse("o caminho de bibliotecas " + entry + " de " + program + " leva (como o sistema o lê) a " +
                       there.shown + ", onde a instalação não põe as suas bibliotecas.");
        }
    }
}

} // namespace Qor::InstallStep
