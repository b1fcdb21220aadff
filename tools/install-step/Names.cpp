#include "Names.h"

#include "Judgement.h"
#include "Places.h"
#include "Reach.h"

#include <Qor/Platform/OpenFolder.h>
#include <Qor/Platform/PlatformError.h>

#include <algorithm>
#include <optional>
#include <set>

namespace Qor::InstallStep {

using namespace Platform;

namespace {

// What is at the path now (a link as the link), unless the takeover removes it; nothing when it
// is not there.
std::optional<EntryStatus> entryAt(const std::string& path, const Takeover& takeover, const std::string& what)
{
    const std::string folderPath = tidy(path.substr(0, path.find_last_of('/')));
    const std::string last = path.substr(path.find_last_of('/') + 1);
    EntryStatus st;
    try {
        Reach reach;
        const OpenFolder folder = OpenFolder::walkJudged(folderPath, reach);
        if (reach.missing || last.empty() || last == "." || last == "..")
            return std::nullopt;
        if (folder.kind(last) == OpenFolder::Kind::Missing)
            return std::nullopt;
        st = folder.status(last);
    } catch (const PlatformError& e) {
        refuse(path + ", " + what + ", não pôde ser examinado (" + e.what() + ").");
    }
    if (takeover.removed.count({st.identity.device, st.identity.inode}))
        return std::nullopt;
    return st;
}

} // namespace

// At a name CMake reads: what is not a file, a folder or a link (a FIFO, a socket, a device)
// would hold the install or be read as a file, and a file of another user (a bind mount, as the
// name cannot be unlinked) would be written through. At a name the install puts a file (a copy, a
// link, a text of its own), a folder or a mount point would stop it half-way; and in Home, where
// it puts a folder, anything else (a link would lead its copies elsewhere). What the takeover
// removes is not judged.
void judgeNames(const std::string& root, const std::string& homeRelative, const InstallRules& rules,
                const Takeover& takeover)
{
    // The folders first, each before those below it: a name below one of the wrong kind cannot be
    // reached.
    std::vector<std::string> folders = rules.folders;
    std::sort(folders.begin(), folders.end(),
              [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
    for (const std::string& relative : folders) {
        if (relative.rfind(homeRelative + "/", 0) != 0)
            continue;
        const std::string path = under(root, relative);
        const std::optional<EntryStatus> st = entryAt(path, takeover, "onde a instalação põe uma pasta");
        if (st && st->type != EntryStatus::Type::Folder)
            refuse("no lugar de " + path + ", onde a instalação põe uma pasta, há um " + typeName(*st) + ".");
    }
    const std::string read = "que a instalação lê antes de o substituir";
    std::set<std::string> judged;
    for (const std::string& relative : rules.read) {
        const std::string path = under(root, relative);
        if (!judged.insert(path).second)
            continue;
        const std::optional<EntryStatus> st = entryAt(path, takeover, read);
        if (!st || st->type == EntryStatus::Type::Link)
            continue;
        if (st->type != EntryStatus::Type::File && st->type != EntryStatus::Type::Folder)
            refuse("no lugar de " + path + ", " + read + ", há um " + typeName(*st) + ", não um arquivo.");
        if (anotherUser(st->owner))
            refuse(path + " pertence a outro usuário (" + std::to_string(st->owner) + "), e a instalação escreveria nele.");
    }
    for (const std::string& relative : rules.files) {
        const std::string path = under(root, relative);
        const std::optional<EntryStatus> st = entryAt(path, takeover, "onde a instalação põe um arquivo");
        if (st && st->type == EntryStatus::Type::Folder)
            refuse("no lugar de " + path + ", onde a instalação põe um arquivo, há uma pasta.");
        // Neither removed nor renamed over.
        if (st && st->otherMount)
            refuse("no lugar de " + path + ", onde a instalação põe um arquivo, há um ponto de montagem.");
    }
}

} // namespace Qor::InstallStep
