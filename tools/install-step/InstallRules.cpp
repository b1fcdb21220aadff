/*
 * Reads CMake's generated install scripts as text, without running them, to learn what they would
 * put below the prefix. rulesOf takes the scripts from a stack, joins the lines of a copy into one
 * statement for installedBy, and picks out run paths and spelt-out names itself; the results
 * gather in the one InstallRules it returns. Sources named by a copy are looked up on disk during
 * this reading, so the build's files must already be there. A copy or run path that cannot be
 * parsed ends in a refusal, while a line that matches no known form is passed over.
 */
#include "InstallRules.h"

#include "Judgement.h"

#include <Qor/Platform/OpenFolder.h>
#include <Qor/Platform/PlatformError.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>

namespace Qor::InstallStep {

using namespace Platform;

namespace {

// Callers count on this not returning: quoted and valueAfter use `end` as a real position right
// after the check that calls it.
[[noreturn]] void unreadable(const std::string& statement)
{
    refuse("as regras da instalação trazem uma instrução que este passo não sabe ler: " + statement);
}

// The quoted values of the text, as the generated rules write them: read by a plain scan (a
// value may be of any length), and refused when one is not closed or holds an escape, which
// would make it another value than its bytes.
std::vector<std::string> quoted(const std::string& text)
{
    if (text.find('\\') != std::string::npos)
        unreadable(text);
    std::vector<std::string> out;
    for (std::size_t at = text.find('"'); at != std::string::npos; at = text.find('"', at)) {
        const std::size_t end = text.find('"', at + 1);
        if (end == std::string::npos)
            unreadable(text);
        out.push_back(text.substr(at + 1, end - at - 1));
        // Going past the closing quote keeps it from being taken as the next opening one: `"/b/x"
        // "/b/y"` gives /b/x and /b/y.
        at = end + 1;
    }
    return out;
}

// The quoted value that follows `before` in the statement (`before` ending with its opening
// quote); nothing when `before` is not there.
std::optional<std::string> valueAfter(const std::string& statement, const std::string& before)
{
    const std::size_t at = statement.find(before);
    if (at == std::string::npos)
        return std::nullopt;
    const std::size_t start = at + before.size();
    const std::size_t end = statement.find('"', start);
    if (end == std::string::npos)
        unreadable(statement);
    // A value of "" comes back as an empty string, which callers can tell from the nullopt of a
    // missing keyword.
    return statement.substr(start, end - start);
}

// The files and folders below the source folder, relative to `into`.
void copiedWhole(const std::string& source, const std::string& into, InstallRules& rules)
{
    std::vector<std::pair<OpenFolder, std::string>> pending;
    pending.emplace_back(OpenFolder::open(source, source), into);
    while (!pending.empty()) {
        // The pair is moved out before pop_back destroys its slot; a reference into `pending`
        // would also dangle once the loop below adds subfolders to it.
        auto [folder, relative] = std::move(pending.back());
        pending.pop_back();
        rules.folders.push_back(relative);
        for (const FolderEntry& entry : folder.list()) {
            const OpenFolder::Kind kind = folder.kind(entry.name);
            if (kind == OpenFolder::Kind::Folder) {
                pending.emplace_back(folder.child(entry.name), relative + "/" + entry.name);
                continue;
            }
            // Whatever is not a folder counts as a file here. A link is listed both as a file and,
            // with its text, as a link, and is not walked into.
            rules.files.push_back(relative + "/" + entry.name);
            if (kind == OpenFolder::Kind::Link)
                rules.links.emplace_back(relative + "/" + entry.name, folder.linkText(entry.name));
        }
    }
}

// Breaks down one whole file(INSTALL) statement. With DESTINATION "${CMAKE_INSTALL_PREFIX}/bin"
// TYPE EXECUTABLE FILES "/b/app" it adds the folder bin, the file bin/app and the program pair
// (bin/app, /b/app). A destination not spelt below the prefix variable is refused.
void installedBy(const std::string& statement, InstallRules& rules)
{
    const std::optional<std::string> into = valueAfter(statement, "DESTINATION \"${CMAKE_INSTALL_PREFIX}/");
    const std::size_t typeAt = statement.find(" TYPE ");
    const std::size_t files = statement.find(" FILES");
    if (!into || typeAt == std::string::npos || files == std::string::npos)
        refuse("as regras da instalação trazem uma cópia que este passo não sabe ler: " + statement);
    std::string kind;
    // The 6 is the length of " TYPE ", so the scan starts at the type's first letter and stops at
    // the space after it.
    for (std::size_t at = typeAt + 6; at < statement.size() && (std::isupper(static_cast<unsigned char>(statement[at])) ||
                                                                 statement[at] == '_');
         ++at)
        kind += statement[at];
    rules.folders.push_back(*into);
    rules.copiedInto.push_back(*into);
    const std::optional<std::string> renamed = valueAfter(statement, " RENAME \"");
    // Quoted values are taken from FILES onwards, so the destination before it is not mistaken for
    // a source.
    for (const std::string& source : quoted(statement.substr(files))) {
        const std::string base = source.substr(source.find_last_of('/') + 1);
        if (kind == "DIRECTORY") {
            try {
                // A source ending in '/' has an empty base and its contents go straight into the
                // destination: /b/icons into share gives share/icons, /b/icons/ gives share.
                copiedWhole(source, base.empty() ? *into : *into + "/" + base, rules);
            } catch (const PlatformError& e) {
                refuse("a pasta " + source + ", que a instalação copia, não pôde ser lida (" + e.what() + ").");
            }
        } else {
            const std::string name = *into + "/" + (renamed ? *renamed : base);
            rules.files.push_back(name);
            try {
                // The link test comes before the type test, so a library's link name is recorded
                // with its text and not as a program built for a prefix.
                if (OpenFolder::kindOf(source) == OpenFolder::Kind::Link) {
                    const std::string folder = source.substr(0, source.find_last_of('/'));
                    rules.links.emplace_back(name, OpenFolder::open(folder, folder).linkText(base));
                } else if (kind == "EXECUTABLE" || kind == "SHARED_LIBRARY" || kind == "MODULE") {
                    rules.programs.emplace_back(name, source);
                }
            } catch (const PlatformError& e) {
                refuse("o link " + source + ", que a instalação copia, não pôde ser lido (" + e.what() + ").");
            }
        }
    }
}

// Whether the line closes the statement: a ')' outside its quoted values (a path may hold one).
bool closes(const std::string& line)
{
    // The quote state starts anew with each line, so a quoted value must end on the line it began.
    // `"/a (b)/x"` closes nothing; `"/a (b)/x")` does.
    bool quotedValue = false;
    for (char c : line) {
        if (c == '"')
            quotedValue = !quotedValue;
        else if (c == ')' && !quotedValue)
            return true;
    }
    return false;
}

// The script a line of the generated rules includes, as they write it: `include("…/cmake_install.cmake")`.
std::optional<std::string> includedBy(const std::string& line)
{
    const std::size_t start = line.find_first_not_of(' ');
    const std::string open = "include(\"";
    const std::string close = "\")";
    const std::string name = "/cmake_install.cmake";
    // The length test must come before the comparison with the line's end: on a shorter line the
    // unsigned subtraction could wrap round and compare would throw.
    if (start == std::string::npos || line.compare(start, open.size(), open) != 0 || line.size() < start + open.size() +
        close.size() + name.size() || line.compare(line.size() - close.size(), close.size(), close) != 0)
        return std::nullopt;
    std::string script = line.substr(start + open.size(), line.size() - start - open.size() - close.size());
    if (script.size() < name.size() || script.compare(script.size() - name.size(), name.size(), name) != 0)
        return std::nullopt;
    return script;
}

} // namespace

InstallRules rulesOf(const std::string& top)
{
    const std::string written = "\"$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/";
    InstallRules rules;
    // Each script with how deep it is included (the top one's rules are the first).
    std::vector<std::pair<std::string, int>> scripts{{top, 1}};
    std::set<std::string> read;
    while (!scripts.empty()) {
        // These are copies, since pop_back destroys the entry they come from.
        const auto [script, depth] = scripts.back();
        scripts.pop_back();
        // A script included twice is read once, at the depth it is first taken from the stack, and
        // scripts that include each other cannot loop for ever.
        if (!read.insert(script).second)
            continue;
        rules.deepest = std::max(rules.deepest, depth);
        const std::string folder = script.substr(0, script.find_last_of('/'));
        const std::string base = script.substr(script.find_last_of('/') + 1);
        std::string text;
        try {
            text = OpenFolder::open(folder, folder).readFile(base, 64u << 20);
        } catch (const PlatformError& e) {
            refuse("as regras da instalação " + script + " não puderam ser lidas (" + e.what() + ").");
        }
        std::string copy;
        // A run path's statement, while it is read: the file it changes and the path.
        std::optional<std::pair<std::string, std::string>> runPath;
        for (const std::string& line : lines(text)) {
            if (line.find("file(RPATH_CHANGE") != std::string::npos || line.find("file(RPATH_SET") != std::string::npos)
                runPath.emplace();
            // No else follows this block: a run path's FILE line goes on to the scan below, which
            // also lists that file among the names CMake reads.
            if (runPath) {
                if (const std::optional<std::string> file = valueAfter(line, "FILE \"")) {
                    const std::string before = "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/";
                    if (file->compare(0, before.size(), before) != 0)
                        unreadable(line);
                    runPath->first = file->substr(before.size());
                }
                if (const std::optional<std::string> path = valueAfter(line, "NEW_RPATH \""))
                    runPath->second = *path;
                if (closes(line)) {
                    if (runPath->first.empty())
                        unreadable(line);
                    // The rules escape the loader's '$' from CMake; any other escape is no path.
                    std::string path;
                    for (std::size_t at = 0; at < runPath->second.size(); ++at) {
                        if (runPath->second[at] == '\\') {
                            // A backslash at the very end has nothing to escape and is refused
                            // before the index could pass the end.
                            if (at + 1 >= runPath->second.size() || runPath->second[at + 1] != '$')
                                unreadable(line);
                            ++at;
                        }
                        path += runPath->second[at];
                    }
                    if (!path.empty())
                        rules.runPaths.emplace_back(runPath->first, path);
                    runPath.reset();
                }
            }
            if (!copy.empty() || line.find("file(INSTALL ") != std::string::npos) {
                // The added space lets " TYPE " and " FILES" match even where the word begins a
                // line, and leaves `copy` non-empty for as long as a statement is open.
                copy += " " + line;
                if (closes(line)) {
                    installedBy(copy, rules);
                    // Zero means no copy has been met yet, so it needs its own test beside the
                    // minimum: copies at depths 3 and then 2 leave 2.
                    if (rules.firstCopyDepth == 0 || depth < rules.firstCopyDepth)
                        rules.firstCopyDepth = depth;
                    copy.clear();
                }
            } else if (const std::optional<std::string> included = includedBy(line)) {
                scripts.emplace_back(*included, depth + 1);
            } else {
                // One line may name several files; "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin/app"
                // gives bin/app. Repeated names are kept.
                for (std::size_t at = line.find(written); at != std::string::npos; at = line.find(written, at)) {
                    at += written.size();
                    const std::size_t end = line.find('"', at);
                    // With no backslash, find gives npos, which is greater than any `end`; just an
                    // escape inside the value is refused, not one later in the line.
                    if (end == std::string::npos || line.find('\\', at) < end)
                        unreadable(line);
                    if (end > at)
                        rules.read.push_back(line.substr(at, end - at));
                    at = end + 1;
                }
            }
        }
        // A copy still open at the script's end would otherwise be dropped, and its files never
        // judged.
        if (!copy.empty())
            unreadable(copy);
    }
    return rules;
}

} // namespace Qor::InstallStep
