// The first and the last step of `cmake --install`, run by cmake/InstallGuard.cmake before every
// other rule and by cmake/InstallManifest.cmake after them. A tool of the project, never installed.
//
//   keyhub-install-step guarda DESTDIR PREFIXO HOME LISTA REGRAS MODO MODO PERMISSOES SO_LOCAL COMPONENTE
//                              PASTAS NOMES LINKS CONFIGURADO
//     DESTDIR and PREFIXO as the top folder's rules have them; CONFIGURADO: the prefix the build
//     was configured with; HOME: the installation folder, PASTAS every other folder a rule writes
//     into, NOMES every name the project's own rules write and LINKS every link they put, each
//     followed by its text (CMake lists), relative to the prefix; LISTA: the list's name in HOME;
//     REGRAS: the generated cmake_install.cmake; MODO: CMAKE_INSTALL_MODE (the environment's, then the
//     variable's); PERMISSOES: the folders' modes (a CMake list); SO_LOCAL: TRUE when the
//     subfolders' rules are left out; COMPONENTE: the one component installed, if any. Judges,
//     before anything is changed, how the install runs, every way it writes through and an earlier
//     installation folder, then takes that folder back. Prints what the later steps need as CMake
//     code (each value a bracket argument), the place judged with it.
//   keyhub-install-step lugar DESTDIR PREFIXO
//     The place a folder's rules write into, in the form `guarda` prints it: whether the first
//     step judged the very place a folder's rules write into.
//   keyhub-install-step lista HOME LISTA DESCONFIADA PREFIXO ARQUIVO...
//     Judges the earlier list before the new one replaces it; prints the lines kept, and each
//     ARQUIVO this install put below PREFIXO relative to it, as CMake code.
//
// Warnings go to the standard error; a refusal too, with exit 1. What they name may have been read
// from the disk, where any user may have chosen it: they are printed with their control bytes
// escaped.
#include <Qor/Platform/Acl.h>
#include <Qor/Platform/Locations.h>
#include <Qor/Platform/OpenFolder.h>
#include <Qor/Platform/PlatformError.h>
#include <Qor/Platform/ThisProcess.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <climits>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace Qor::Platform;

namespace {

const std::string kRefused = "A instalação foi recusada: ";
const std::string kNothing = " Nada foi instalado.";

struct Refusal {
    std::string text;
};

[[noreturn]] void refuse(const std::string& why)
{
    throw Refusal{kRefused + why + kNothing};
}

std::vector<std::string> warnings;

void warn(const std::string& text)
{
    warnings.push_back(text);
}

std::string octal(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%o", value);
    return text;
}

// What it is, as `stat` names it.
std::string typeName(const EntryStatus& st)
{
    switch (st.type) {
    case EntryStatus::Type::Folder: return "directory";
    case EntryStatus::Type::Link: return "symbolic link";
    case EntryStatus::Type::File: return st.size == 0 ? "regular empty file" : "regular file";
    case EntryStatus::Type::Fifo: return "fifo";
    case EntryStatus::Type::Socket: return "socket";
    case EntryStatus::Type::CharDevice: return "character special file";
    case EntryStatus::Type::BlockDevice: return "block special file";
    default: return "weird file";
    }
}

const unsigned kSelf = ThisProcess::effectiveUser();

// A user other than root and the one installing.
bool anotherUser(unsigned owner)
{
    return owner != 0 && owner != kSelf;
}

bool openMode(unsigned mode)
{
    return (mode & 022u) != 0;
}

// The path's folders joined again without an empty name or a ".", as the walks name them.
std::string tidy(const std::string& path)
{
    std::string out;
    for (const std::string& name : Locations::components(path))
        out += "/" + name;
    return out.empty() ? "/" : out;
}

// A name below a folder as the walks name it ("/" has no name of its own to put before it).
std::string under(const std::string& folder, const std::string& relative)
{
    return (folder == "/" ? "" : folder) + "/" + relative;
}

// The prefix as the next folder's rules have it: each strips one trailing '/' more.
std::string stripped(const std::string& prefix)
{
    return !prefix.empty() && prefix.back() == '/' ? prefix.substr(0, prefix.size() - 1) : prefix;
}

// What each rule puts before its folder, as CMake spells it: DESTDIR, the prefix and a '/' (an
// empty prefix, a stripped "/", thus writes at "/lib"); from the working folder when it is
// relative, as the kernel reads it.
std::string writtenBefore(const std::string& destdir, const std::string& prefix)
{
    const std::string written = destdir + prefix + "/";
    if (written[0] == '/')
        return written;
    try {
        return ThisProcess::workingFolder() + "/" + written;
    } catch (const PlatformError& e) {
        refuse("a pasta de trabalho não pôde ser lida (" + std::string(e.what()) + ").");
    }
}

// The place every rule writes into, in the one form the first step judges and each folder's
// rules compare with their own: without the empty and "." names the kernel skips, whatever
// trailing '/' each folder's rules strip, and with each ".." kept, which the kernel reads past
// whatever lies before it.
std::string placeOf(const std::string& destdir, const std::string& prefix)
{
    return tidy(writtenBefore(destdir, prefix));
}

// CMake reads a path as a list of its folders, which splits at ';' and keeps together what '['
// and ']' enclose or a '\' escapes, and it installs through a '\' as through a '/'.
void judgeable(const std::string& path)
{
    if (path.find_first_of(";[]\\") != std::string::npos)
        refuse("o caminho " + path + " tem um dos caracteres ; [ ] \\, que o CMake não lê como o sistema: não pode ser "
               "julgado como está escrito.");
}

// CMake reads a leading '~' as the installing user's home folder.
void refuseHome(const std::string& given)
{
    if (!given.empty() && given[0] == '~')
        refuse("o caminho " + given + " começa com ~, que o CMake lê como a pasta pessoal.");
}

// Reaches a name's folder by the same walk, judging nothing: whether it is there.
class Reach : public WayJudge {
public:
    void judge(const WayStep& step) override
    {
        if (step.what == WayStep::What::Missing)
            missing = true;
    }
    bool missing = false;
};

// The way to a folder the install writes into, as the kernel walks it: each folder from / down
// and each link (as itself, then where it leads) must be root's or the installing user's; a
// folder closed to others, or shared and sticky (/tmp) only above a folder that exists, since any
// user could make what is missing below it; a link must lead to something that is there, the
// same for every process. Keeps each folder met with its ACLs, the deepest one there, and the
// first missing folder as the way names it (through its links), which the install creates.
class WayRules : public WayJudge {
public:
    explicit WayRules(std::string way) : way_(std::move(way)) {}

    void judge(const WayStep& step) override
    {
        if (step.what == WayStep::What::Missing) {
            if (!step.inLink.empty())
                refuse("o link " + step.inLink + ", no caminho de " + way_ + ", leva a " + step.inLinkLeadsTo +
                       ", que não existe.");
            missing = true;
            return;
        }
        if (anotherUser(step.status.owner))
            refuse(step.path + " pertence a outro usuário (" + std::to_string(step.status.owner) +
                   "), que poderia trocar o que a instalação escreve nele.");
        if (step.what == WayStep::What::NotFolder)
            refuse(step.path + ", no caminho de " + way_ + ", não é uma pasta (" + typeName(step.status) + ").");
        if (step.what == WayStep::What::Link) {
            judgeable(step.leadsTo);
            if (step.readerDependent)
                refuse("o link " + step.path + ", no caminho de " + way_ + ", leva a um lugar que muda com o processo "
                       "que o lê.");
            return;
        }
        shared.clear();
        if (openMode(step.status.mode)) {
            if (!(step.status.mode & 01000u))
                refuse("a pasta " + step.path + " pode ser alterada por outros usuários além do root (modo " +
                       octal(step.status.mode) + ").");
            shared = step.path;
        }
        seen.push_back({step.path, step.acl});
        deepest = step.path;
    }

    // Walks the way; the deepest folder there.
    OpenFolder walk()
    {
        try {
            OpenFolder reached = OpenFolder::walkJudged(way_, *this);
            if (missing) {
                // The walk names the missing folder past a link by where the link leads; the
                // install, and the last step that gives it its mode, by the way's own names: the
                // shortest part of the way that is not there (the links on it are judged root's).
                const std::vector<std::string> names = Locations::components(way_);
                std::size_t at = 0;
                for (; at < names.size(); ++at) {
                    firstMissing += "/" + names[at];
                    Reach reach;
                    OpenFolder::walkJudged(firstMissing, reach);
                    if (reach.missing)
                        break;
                }
                // A ".." past a folder the install is yet to create leads back to folders never
                // judged.
                for (++at; at < names.size(); ++at)
                    if (names[at] == "..")
                        refuse("o caminho " + way_ + " volta (..) de uma pasta que a instalação ainda criaria: não pode "
                               "ser julgado como está escrito.");
            }
            if (!shared.empty())
                refuse("a pasta " + shared + " pode ser alterada por outros usuários além do root, que poderiam criar "
                       "nela, antes da instalação, as pastas que a instalação cria." +
                       (missing ? " Crie antes, como root, a pasta " + firstMissing + " (mkdir -m 755 " + firstMissing +
                                      ") e instale de novo."
                                : std::string()));
            return reached;
        } catch (const PlatformError& e) {
            if (e.code() == ELOOP)
                refuse("o caminho " + way_ + " passa por links demais.");
            refuse("o caminho " + way_ + " não pôde ser percorrido (" + e.what() + ").");
        }
    }

    std::vector<std::pair<std::string, Acl>> seen;
    std::string deepest;
    std::string shared;
    std::string firstMissing;
    bool missing = false;

private:
    std::string way_;
};

// What the takeover of an earlier installation folder does or would do.
struct Takeover {
    // Entries of other users, removed by their name; and root's with ACLs and more than one name,
    // removed by their name too, so that no file outside is changed through them.
    std::vector<std::string> others;
    std::vector<std::string> writable;
    std::vector<std::string> linked;
    std::vector<std::string> acls;
    std::set<std::pair<unsigned long long, unsigned long long>> removed;
};

// Everything below the folder (`path` its name): a folder must be root's, closed to others and on
// the folder's own file system; another user's entry is removed by its name (they can no longer
// swap it once the folder is closed), and so is root's entry that others may write (its mode, or
// its ACL's mask: they may hold it open, and without the ACL its group would keep the mask's
// rights), and root's file with an ACL that has another name, which might lie outside; every
// other ACL is removed from the object itself. With `act` false it only says what it would do,
// refusing what it cannot take.
void takeBelow(OpenFolder& folder, const std::string& path, bool act, Takeover& done)
{
    for (const FolderEntry& entry : folder.list()) {
        const std::string at = path + "/" + entry.name;
        EntryStatus st;
        try {
            st = folder.status(entry.name);
        } catch (const PlatformError& e) {
            // Gone since the listing: a user's own entry in a Home still open, which it removed.
            if (e.code() == ENOENT)
                continue;
            throw;
        }
        if (st.otherMount)
            refuse(at + ", na pasta da instalação, é um ponto de montagem: a instalação não toma o que está em outro "
                        "sistema de arquivos.");
        if (st.type == EntryStatus::Type::Folder) {
            if (anotherUser(st.owner) || openMode(st.mode))
                refuse(at + ", na pasta da instalação, pode ser alterado por outros usuários além do root.");
            OpenFolder below = folder.child(entry.name);
            if (!(below.identity() == st.identity))
                refuse(at + ", na pasta da instalação, mudou enquanto era lido.");
            const Acl acl = below.acl();
            if (!acl.access.empty() || !acl.defaults.empty()) {
                done.acls.push_back(at);
                if (act)
                    below.removeAcl();
            }
            takeBelow(below, at, act, done);
            continue;
        }
        const bool others = anotherUser(st.owner);
        const bool writable = !others && st.type != EntryStatus::Type::Link && openMode(st.mode);
        const Acl acl = others ? Acl{} : folder.acl(entry.name);
        const bool withAcl = !acl.access.empty();
        if (!others && !writable && !withAcl)
            continue;
        if (others || writable || st.links > 1) {
            const bool linked = withAcl && st.links > 1;
            (others ? done.others : linked ? done.linked : done.writable).push_back(at);
            done.removed.insert({st.identity.device, st.identity.inode});
            if (act)
                folder.removeEntry(entry.name);
        } else {
            done.acls.push_back(at);
            if (act)
                folder.removeAcl(entry.name);
        }
    }
}

std::string joined(const std::vector<std::string>& items)
{
    std::string out;
    for (const std::string& item : items)
        out += (out.empty() ? "" : ", ") + item;
    return out;
}

// The text's lines, without their line ends.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// A value as a CMake bracket argument, read back exactly as it is: closed by the first "]=…]"
// with as many '=' as it opened with.
std::string bracket(const std::string& value)
{
    std::string equals;
    while ((value + "]" + equals + "]").find("]" + equals + "]") != value.size())
        equals += "=";
    // A newline just after the opening bracket is not part of the value.
    return "[" + equals + "[" + (!value.empty() && value[0] == '\n' ? "\n" : "") + value + "]" + equals + "]";
}

// What the generated rules (following their include lines) name below DESTDIR and the prefix:
// the names CMake reads where an earlier file may be before it replaces it (a program's or a
// library's RPATH), those the rules spell out; the files `file(INSTALL)` puts in place and the
// folders it puts them in, with every name of a folder it copies whole. Every other installed
// file is unlinked and written anew.
struct InstallRules {
    std::vector<std::string> read;
    std::vector<std::string> files;
    std::vector<std::string> folders;
    // The folders the copies go into, the links they put (a link copied stays a link, with its
    // text) and each file's run path as the rules give it (the loader reads it from $ORIGIN).
    std::vector<std::string> copiedInto;
    std::vector<std::pair<std::string, std::string>> links;
    std::vector<std::pair<std::string, std::string>> runPaths;
    // How deep the scripts are included (1 the top one), the shallowest one that copies (0: none):
    // each strips one more trailing '/' from the prefix, which the ones run after it keep.
    int deepest = 1;
    int firstCopyDepth = 0;
};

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
    return statement.substr(start, end - start);
}

// The files and folders below the source folder, relative to `into`.
void copiedWhole(const std::string& source, const std::string& into, InstallRules& rules)
{
    std::vector<std::pair<OpenFolder, std::string>> pending;
    pending.emplace_back(OpenFolder::open(source, source), into);
    while (!pending.empty()) {
        auto [folder, relative] = std::move(pending.back());
        pending.pop_back();
        rules.folders.push_back(relative);
        for (const FolderEntry& entry : folder.list()) {
            const OpenFolder::Kind kind = folder.kind(entry.name);
            if (kind == OpenFolder::Kind::Folder) {
                pending.emplace_back(folder.child(entry.name), relative + "/" + entry.name);
                continue;
            }
            rules.files.push_back(relative + "/" + entry.name);
            if (kind == OpenFolder::Kind::Link)
                rules.links.emplace_back(relative + "/" + entry.name, folder.linkText(entry.name));
        }
    }
}

void installedBy(const std::string& statement, InstallRules& rules)
{
    const std::optional<std::string> into = valueAfter(statement, "DESTINATION \"${CMAKE_INSTALL_PREFIX}/");
    const std::size_t typeAt = statement.find(" TYPE ");
    const std::size_t files = statement.find(" FILES");
    if (!into || typeAt == std::string::npos || files == std::string::npos)
        refuse("as regras da instalação trazem uma cópia que este passo não sabe ler: " + statement);
    std::string kind;
    for (std::size_t at = typeAt + 6; at < statement.size() && (std::isupper(static_cast<unsigned char>(statement[at])) ||
                                                                 statement[at] == '_');
         ++at)
        kind += statement[at];
    rules.folders.push_back(*into);
    rules.copiedInto.push_back(*into);
    const std::optional<std::string> renamed = valueAfter(statement, " RENAME \"");
    for (const std::string& source : quoted(statement.substr(files))) {
        const std::string base = source.substr(source.find_last_of('/') + 1);
        if (kind == "DIRECTORY") {
            try {
                copiedWhole(source, base.empty() ? *into : *into + "/" + base, rules);
            } catch (const PlatformError& e) {
                refuse("a pasta " + source + ", que a instalação copia, não pôde ser lida (" + e.what() + ").");
            }
        } else {
            const std::string name = *into + "/" + (renamed ? *renamed : base);
            rules.files.push_back(name);
            try {
                if (OpenFolder::kindOf(source) == OpenFolder::Kind::Link) {
                    const std::string folder = source.substr(0, source.find_last_of('/'));
                    rules.links.emplace_back(name, OpenFolder::open(folder, folder).linkText(base));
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
    if (start == std::string::npos || line.compare(start, open.size(), open) != 0 || line.size() < start + open.size() +
        close.size() + name.size() || line.compare(line.size() - close.size(), close.size(), close) != 0)
        return std::nullopt;
    std::string script = line.substr(start + open.size(), line.size() - start - open.size() - close.size());
    if (script.size() < name.size() || script.compare(script.size() - name.size(), name.size(), name) != 0)
        return std::nullopt;
    return script;
}

InstallRules rulesOf(const std::string& top)
{
    const std::string written = "\"$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/";
    InstallRules rules;
    // Each script with how deep it is included (the top one's rules are the first).
    std::vector<std::pair<std::string, int>> scripts{{top, 1}};
    std::set<std::string> read;
    while (!scripts.empty()) {
        const auto [script, depth] = scripts.back();
        scripts.pop_back();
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
                copy += " " + line;
                if (closes(line)) {
                    installedBy(copy, rules);
                    if (rules.firstCopyDepth == 0 || depth < rules.firstCopyDepth)
                        rules.firstCopyDepth = depth;
                    copy.clear();
                }
            } else if (const std::optional<std::string> included = includedBy(line)) {
                scripts.emplace_back(*included, depth + 1);
            } else {
                for (std::size_t at = line.find(written); at != std::string::npos; at = line.find(written, at)) {
                    at += written.size();
                    const std::size_t end = line.find('"', at);
                    if (end == std::string::npos || line.find('\\', at) < end)
                        unreadable(line);
                    if (end > at)
                        rules.read.push_back(line.substr(at, end - at));
                    at = end + 1;
                }
            }
        }
        if (!copy.empty())
            unreadable(copy);
    }
    return rules;
}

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

// Where a path leads as the kernel will read it once the install has run: the deepest folder
// there (by its identity), and the names below it the install creates, where a ".." goes back to
// the folder the install created it in.
struct Place {
    FileIdentity folder;
    std::vector<std::string> below;
    std::string shown;
    bool operator==(const Place& other) const { return folder == other.folder && below == other.below; }
};

// A walk to where a link or a run path leads: every folder and link on it root's (or the
// installing user's) and closed to others (the installation folder, which the first step takes
// back, excepted), no link of /proc, no link to what is not there, and nothing for the install to
// create in a folder that any user may create in.
class Leading : public WayJudge {
public:
    Leading(std::string what, std::optional<FileIdentity> home) : what_(std::move(what)), home_(home) {}

    void judge(const WayStep& step) override
    {
        if (step.what == WayStep::What::Missing) {
            if (!step.inLink.empty())
                refuse("o link " + step.inLink + ", no caminho de " + what_ + ", leva a " + step.inLinkLeadsTo +
                       ", que não existe.");
            if (!shared_.empty())
                refuse("a pasta " + shared_ + ", no caminho de " + what_ + ", pode ser alterada por outros usuários além "
                       "do root, que poderiam criar nela o que a instalação cria.");
            missing = true;
            return;
        }
        if (step.what == WayStep::What::NotFolder)
            refuse(step.path + ", no caminho de " + what_ + ", não é uma pasta (" + typeName(step.status) + ").");
        const bool home = home_ && step.what == WayStep::What::Folder && step.status.identity == *home_;
        if (anotherUser(step.status.owner) && !home)
            refuse(step.path + ", no caminho de " + what_ + ", pertence a outro usuário (" +
                   std::to_string(step.status.owner) + "), que poderia trocar o lugar a que ele leva.");
        if (step.what == WayStep::What::Link) {
            if (step.readerDependent)
                refuse("o link " + step.path + ", no caminho de " + what_ + ", leva a um lugar que muda com o processo "
                       "que o lê.");
            return;
        }
        shared_.clear();
        // An ACL's user may change the folder as the mode's group and others may: replace a
        // folder or link the way goes through after the judgement.
        if (const AclEntry* other = step.acl.namedOther(kSelf); other && !home)
            refuse("a pasta " + step.path + ", no caminho de " + what_ + ", tem uma ACL para outros além do root (" +
                   Acl::text(*other) + ").");
        if (openMode(step.status.mode) && !home) {
            if (!(step.status.mode & 01000u))
                refuse("a pasta " + step.path + ", no caminho de " + what_ + ", pode ser alterada por outros usuários "
                       "além do root (modo " + octal(step.status.mode) + ").");
            shared_ = step.path;
        }
    }

    bool missing = false;

private:
    std::string what_;
    std::optional<FileIdentity> home_;
    std::string shared_;
};

// Where the folder path leads (see Place), judged on the way (see Leading).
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
            Leading leading(what, home);
            OpenFolder::walkJudged(under(there, name), leading);
            if (leading.missing)
                place.below.push_back(name);
            else
                there = under(there, name);
        }
        Leading leading(what, home);
        const OpenFolder reached = OpenFolder::walkJudged(there, leading);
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

// How the install is run: what `cmake --install` and the environment may change of it, judged
// before anything is created.
void judgeRun(const std::vector<std::string>& modes, const std::string& permissions, const std::string& localOnly,
              const std::string& component)
{
    // The umask: a file or folder is created with its mode and only then given the rule's own, and
    // a descriptor opened in between stays open.
    const unsigned mask = ThisProcess::umask();
    if (!(mask & 020u) || !(mask & 002u)) {
        char text[16];
        std::snprintf(text, sizeof text, "%04o", mask);
        refuse(std::string("com a umask ") + text + " o que ela cria pode ser aberto para escrita por outros usuários "
               "além do root antes de receber o seu modo. Rode-a com umask 022 (por exemplo: umask 022 && cmake "
               "--install ...).");
    }
    // Any other mode puts links to the build's files in place of copies, which a user may replace
    // once the build is gone from a shared folder.
    for (const std::string& mode : modes)
        if (!mode.empty() && mode != "COPY")
            refuse("o modo de instalação CMAKE_INSTALL_MODE=" + mode + " põe links para a compilação no lugar de cópias; "
                   "a instalação só copia (deixe CMAKE_INSTALL_MODE vazio ou COPY).");
    // The folders' modes (--default-directory-permissions): every folder the install makes gets them.
    const std::string listed = ";" + permissions + ";";
    if (permissions.empty() || listed.find(";GROUP_WRITE;") != std::string::npos ||
        listed.find(";WORLD_WRITE;") != std::string::npos)
        refuse("as permissões das pastas da instalação (" + permissions + ") deixariam outros usuários além do root "
               "escrever nas pastas que ela cria; rode-a sem --default-directory-permissions.");
    if (localOnly == "TRUE")
        refuse("com CMAKE_INSTALL_LOCAL_ONLY as regras das subpastas ficariam de fora, e a instalação roda inteira.");
    // Every rule is of the default component: another one installs part of it, without the last
    // step's list.
    if (!component.empty() && component != "Unspecified")
        refuse("a instalação só do componente " + component + " deixaria de fora as outras regras e a lista do que "
               "foi instalado, e a instalação roda inteira (sem --component).");
}

// The place every rule writes into (placeOf), refused when CMake or a later rule would read
// DESTDIR and the prefix otherwise or refuse them half-way. `prefix` as the top folder's rules
// have it.
std::string rootOf(const std::string& destdir, const std::string& prefix, const std::string& configured,
                   const InstallRules& rules)
{
    // CMake makes a relative destination absolute from its working folder before it puts DESTDIR
    // in front. An empty prefix is "/" stripped: its rules write at "/lib".
    if (!prefix.empty() && prefix[0] != '/')
        refuse("o prefixo " + prefix + " é relativo: o CMake o leria a partir da pasta de trabalho. Dê um prefixo "
               "absoluto (por exemplo: --prefix /usr/local).");
    // With DESTDIR, CMake refuses a copy's destination that begins with "//", as each folder's
    // rules spell it: the prefix, stripped once more in each, then '/'.
    std::string spelt = prefix;
    for (int depth = 1; !destdir.empty() && rules.firstCopyDepth > 0 && depth <= rules.deepest;
         ++depth, spelt = stripped(spelt))
        if (depth >= rules.firstCopyDepth && (spelt + "/").rfind("//", 0) == 0)
            refuse("o prefixo " + prefix + (prefix.rfind("//", 0) == 0 ? " começa com //" : ", sem as barras do fim, "
                   "faz as regras escreverem em caminhos que começam com //") + ", que o CMake recusa com DESTDIR.");
    // The menu entry names the program by the prefix, one line of its own.
    if (prefix.find_first_of("\n\r") != std::string::npos)
        refuse("o prefixo " + prefix + " tem uma quebra de linha, que a entrada do menu não pode nomear.");
    const std::string given = destdir + prefix;
    // CMake also reads a leading '~' as root's home folder, and a relative DESTDIR from the
    // install's working folder.
    judgeable(given);
    refuseHome(given);
    // The programs keep the prefix the build was configured with (the uninstaller's list is
    // relative to it, a link's text and the run paths are counted from it): it is spelt once.
    if (tidy(prefix) != tidy(configured))
        refuse("o prefixo " + tidy(prefix) + " não é aquele com que a compilação foi configurada (" + tidy(configured) +
               "), que os programas instalados guardam. Configure a compilação com -DCMAKE_INSTALL_PREFIX=" +
               tidy(prefix) + " e instale-a sem --prefix.");
    const std::string root = placeOf(destdir, prefix);
    for (const std::string& name : Locations::components(root))
        if (name.size() > NAME_MAX)
            refuse("o caminho " + given + " tem um nome de mais de " + std::to_string(NAME_MAX) +
                   " bytes, que o sistema não cria.");
    return root;
}

// Every installed name, and the fresh name a text the install writes itself takes beside its own
// (".NAME.<16 digits>~"), must fit the system's path limit, or CMake stops half-way: measured as
// the top folder's rules spell it, the longest (the others strip trailing '/'), with every "."
// and doubled '/' the kernel reads.
void judgeLength(const std::string& destdir, const std::string& prefix, const InstallRules& rules,
                 const std::vector<std::string>& names)
{
    const std::string written = writtenBefore(destdir, prefix);
    std::string longest;
    for (const std::vector<std::string>* each : {&rules.read, &rules.files, &rules.folders, &names})
        for (const std::string& name : *each)
            if (name.size() > longest.size())
                longest = name;
    const std::size_t fresh = 19;
    if (written.size() + longest.size() + fresh >= PATH_MAX)
        refuse("o caminho " + written + longest + ", que a instalação cria, passaria do limite de " +
               std::to_string(PATH_MAX - 1) + " bytes de um caminho.");
}

// A CMake list's items (the paths in it hold no ';', which judgeable refuses).
std::vector<std::string> items(const std::string& list)
{
    std::vector<std::string> out;
    for (std::size_t at = 0; at <= list.size();) {
        std::size_t end = list.find(';', at);
        if (end == std::string::npos)
            end = list.size();
        if (end > at)
            out.push_back(list.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

int guard(const std::vector<std::string>& args)
{
    if (args.size() != 14)
        throw Refusal{"uso: keyhub-install-step guarda DESTDIR PREFIXO HOME LISTA REGRAS MODO MODO PERMISSOES "
                      "SO_LOCAL COMPONENTE PASTAS NOMES LINKS CONFIGURADO"};
    const std::string homeRelative = args[2];
    const std::string manifest = args[3];
    const std::vector<std::string> folders = items(args[10]);
    // What the project's own rules write (a text, a link with its text after its name): judged as
    // the names a copy puts.
    const std::vector<std::string> written = items(args[11]);
    const std::vector<std::string> links = items(args[12]);
    if (links.size() % 2 != 0)
        throw Refusal{"uso: LINKS traz cada link seguido do seu texto"};

    judgeRun({args[5], args[6]}, args[7], args[8], args[9]);
    InstallRules rules = rulesOf(args[4]);
    rules.files.insert(rules.files.end(), written.begin(), written.end());
    for (std::size_t at = 0; at < links.size(); at += 2) {
        rules.files.push_back(links[at]);
        rules.links.emplace_back(links[at], links[at + 1]);
    }
    const std::string root = rootOf(args[0], args[1], args[13], rules);
    judgeLength(args[0], args[1], rules, {homeRelative + "/" + manifest});

    // Each way: the folders met with their ACLs, and the deepest one there, in which the install
    // creates entries.
    std::vector<std::pair<std::string, Acl>> seen;
    std::set<std::string> createdIn;
    std::vector<std::string> created;
    struct Way {
        OpenFolder reached;
        std::string deepest;
        bool missing;
    };
    const auto judgeWay = [&](const std::string& way) {
        judgeable(way);
        WayRules wayRules(way);
        OpenFolder reached = wayRules.walk();
        for (const auto& folder : wayRules.seen) {
            bool known = false;
            for (const auto& s : seen)
                known = known || s.first == folder.first;
            if (!known)
                seen.push_back(folder);
        }
        if (!wayRules.firstMissing.empty())
            created.push_back(wayRules.firstMissing);
        return Way{std::move(reached), wayRules.deepest, wayRules.missing};
    };
    for (const std::string& folder : folders)
        createdIn.insert(judgeWay(under(root, folder)).deepest);
    // Home's parent (Home itself is taken over below), which the install creates entries in when
    // Home is not there.
    const std::string home = under(root, homeRelative);
    const std::string homeName = home.substr(home.find_last_of('/') + 1);
    Way parentWay = judgeWay(tidy(home.substr(0, home.find_last_of('/'))));
    OpenFolder& parent = parentWay.reached;
    EntryStatus homeStatus;
    bool homeThere = false;
    if (!parentWay.missing) {
        try {
            homeThere = parent.kind(homeName) != OpenFolder::Kind::Missing;
            if (homeThere)
                homeStatus = parent.status(homeName);
        } catch (const PlatformError& e) {
            refuse("a pasta da instalação " + home + " não pôde ser examinada (" + e.what() + ").");
        }
    }
    if (!homeThere)
        createdIn.insert(parentWay.deepest);

    // Their ACLs, which the mode bits do not show: a default ACL is what is created in a folder
    // takes in place of the umask, and an access ACL's entries may name other users and groups.
    for (const auto& [path, acl] : seen) {
        if (const AclEntry* other = acl.namedOther(kSelf))
            refuse("a pasta " + path + " tem uma ACL para outros além do root (" + Acl::text(*other) + ").");
        if (!acl.defaults.empty() && createdIn.count(path)) {
            std::string entries;
            for (const AclEntry& e : acl.defaults)
                entries += (entries.empty() ? "" : " ") + Acl::text(e, true);
            refuse("a pasta " + path + " tem uma ACL padrão (" + entries + "), que o que a instalação cria nela tomaria "
                   "no lugar da umask.");
        }
    }

    // The installation folder left by an earlier installation: judged whole before anything in
    // it changes.
    bool distrusted = false;
    bool take = false;
    Takeover planned;
    std::optional<OpenFolder> homeFolder;
    if (homeThere) {
        if (homeStatus.type == EntryStatus::Type::Link)
            refuse("a pasta da instalação " + home + " é um link.");
        if (homeStatus.type != EntryStatus::Type::Folder)
            refuse("a pasta da instalação " + home + " não é uma pasta.");
        // Its takeover would change a folder whose own name lies elsewhere, and the uninstaller
        // refuses it.
        if (homeStatus.otherMount)
            refuse("a pasta da instalação " + home + " é um ponto de montagem: a instalação não toma o que está em "
                   "outro sistema de arquivos.");
        take = homeStatus.mode != 0755u || anotherUser(homeStatus.owner) ||
               (kSelf == 0 && (homeStatus.owner != 0 || homeStatus.group != 0));
        distrusted = take && (openMode(homeStatus.mode) || anotherUser(homeStatus.owner));
        if (take && anotherUser(homeStatus.owner) && kSelf != 0)
            refuse("a pasta da instalação " + home + " pertence a outro usuário (" + std::to_string(homeStatus.owner) +
                   "), e só o root pode tomá-la.");
        try {
            homeFolder.emplace(parent.child(homeName));
            if (!(homeFolder->identity() == homeStatus.identity))
                refuse("a pasta da instalação " + home + " mudou enquanto era lida.");
        } catch (const PlatformError& e) {
            refuse("a pasta da instalação " + home + " não pôde ser lida (" + e.what() + ").");
        }
    }
    // What the takeover would do in Home as it stands, and every name the install writes, judged.
    const auto plan = [&](Takeover& would) {
        if (homeFolder) {
            try {
                takeBelow(*homeFolder, home, false, would);
                if (homeFolder->kind(manifest) == OpenFolder::Kind::Folder)
                    refuse("no lugar da lista " + home + "/" + manifest + " há uma pasta.");
            } catch (const PlatformError& e) {
                refuse("a pasta da instalação " + home + " não pôde ser lida (" + e.what() + ").");
            }
        }
        judgeNames(root, homeRelative, rules, would);
    };
    plan(planned);
    judgeWhereItLeads(root, rules, homeThere ? std::optional<FileIdentity>(homeStatus.identity) : std::nullopt);

    // Nothing refused: the earlier installation folder is closed first, through the descriptor
    // judged (root's, mode 755, which masks an ACL's entries too), so that no other user can put,
    // rename or remove anything in it any more; then it is judged again as it now stands, and only
    // then loses what others left in it and every ACL.
    if (homeFolder) {
        const std::string before = "dono " + std::to_string(homeStatus.owner) + ", grupo " +
                                   std::to_string(homeStatus.group) + ", modo " + octal(homeStatus.mode);
        if (take) {
            try {
                if (kSelf == 0)
                    homeFolder->setOwner(0, 0);
                homeFolder->setMode(0755);
            } catch (const PlatformError& e) {
                refuse("a pasta da instalação " + home + " (" + before + ") não pôde ser fechada a outros usuários "
                       "(root:root, modo 755): " + e.what() + ".");
            }
        }
        Takeover replanned;
        try {
            plan(replanned);
        } catch (const Refusal& r) {
            // What a user changed while Home was still open: it goes back to its owner and mode (an
            // ACL's mask with them), as a Home root's uninstaller does not trust.
            if (!take)
                throw;
            try {
                homeFolder->setOwner(homeStatus.owner, homeStatus.group);
                homeFolder->setMode(homeStatus.mode);
            } catch (const PlatformError& e) {
                throw Refusal{r.text + " A pasta da instalação " + home + ", fechada para ser julgada de novo, não pôde "
                              "voltar ao que era (" + before + "): " + e.what() + "."};
            }
            throw Refusal{r.text + " A pasta da instalação " + home + ", fechada para ser julgada de novo, voltou ao que "
                          "era (" + before + ")."};
        }
        if (take && distrusted)
            warn("A pasta da instalação " + home + " podia ser alterada por outros usuários além do root (dono " +
                 std::to_string(homeStatus.owner) + ", modo " + octal(homeStatus.mode) +
                 "): passou a ser do root e fechada a outros (modo 755) antes de a instalação escrever nela.");

        Takeover done;
        const std::pair<const std::vector<std::string>*, const char*> feitos[] = {
            {&done.others, "Removidos da pasta da instalação, por serem de outros usuários: "},
            {&done.writable, "Removidos da pasta da instalação, por poderem ser alterados por outros usuários além do "
                             "root: "},
            {&done.linked, "Removidos da pasta da instalação, por terem ACLs e outros nomes, que a instalação não "
                           "altera: "},
            {&done.acls, "Removidas as ACLs da pasta da instalação e do que ela guarda, que podiam dar a outros "
                         "usuários além do root o que os modos não mostram: "},
        };
        const auto sayDone = [&] {
            for (const auto& [quais, texto] : feitos)
                if (!quais->empty()) {
                    distrusted = true;
                    warn(texto + joined(*quais) + ".");
                }
        };
        try {
            const Acl own = homeFolder->acl();
            if (!own.access.empty() || !own.defaults.empty()) {
                homeFolder->removeAcl();
                done.acls.push_back(home);
            }
            takeBelow(*homeFolder, home, true, done);
        } catch (const PlatformError& e) {
            sayDone();
            refuse("a pasta da instalação " + home + " não pôde ser tomada (" + e.what() + ").");
        } catch (const Refusal&) {
            sayDone();
            throw;
        }
        sayDone();
        // Closed, it holds what was judged; what the takeover removed is judged once more.
        judgeNames(root, homeRelative, rules, done);
    }

    std::printf("set(_keyhub_raiz %s)\n", bracket(root).c_str());
    std::printf("set(_keyhub_julgada %s)\n", bracket(root).c_str());
    std::printf("set(_keyhub_pasta_home %s)\n", bracket(home).c_str());
    std::printf("set(_keyhub_lista_desconfiada %s)\n", distrusted ? "TRUE" : "FALSE");
    for (const std::string& folder : created)
        std::printf("set_property(GLOBAL APPEND PROPERTY KEYHUB_PASTAS_CRIADAS %s)\n", bracket(folder).c_str());
    return 0;
}

int list(const std::vector<std::string>& args)
{
    if (args.size() < 4)
        throw Refusal{"uso: keyhub-install-step lista HOME LISTA DESCONFIADA PREFIXO ARQUIVO..."};
    const std::string home = args[0];
    const std::string manifest = args[1];
    const std::string path = home + "/" + manifest;
    // Why the earlier list's lines are not kept: another user could have changed it (or its folder,
    // before the first step closed it), or it is no plain file (a FIFO would block the install).
    bool others = args[2] == "TRUE";
    std::string kind;
    std::string text;
    try {
        Reach reach;
        const OpenFolder folder = OpenFolder::walkJudged(home, reach);
        if (reach.missing)
            throw PlatformError(ENOENT, home + " is not there");
        if (folder.kind(manifest) != OpenFolder::Kind::Missing) {
            const EntryStatus st = folder.status(manifest);
            if (st.type != EntryStatus::Type::File)
                kind = typeName(st);
            else if (!others && (folder.writableByOthers() || folder.aclNamesOthers() ||
                                 folder.writableByOthers(manifest) || folder.aclNamesOthers(manifest)))
                others = true;
            else if (!others)
                text = folder.readFile(manifest, 64u << 20);
        }
    } catch (const PlatformError& e) {
        refuse("a lista anterior " + path + " não pôde ser lida (" + e.what() + ").");
    }
    if (!kind.empty())
        warn("A lista anterior " + path + " não é um arquivo comum (" + kind + "): não foi lida, e a nova lista traz só "
             "os arquivos desta instalação.");
    else if (others)
        warn("A lista anterior " + path + " (ou a sua pasta) podia ser alterada por outros usuários além do root: as "
             "suas linhas não foram mantidas, e a nova lista traz só os arquivos desta instalação.");
    // A name holds no NUL byte, nor can CMake read one: such a line names no file.
    bool cut = false;
    for (const std::string& line : lines(text)) {
        if (line.find('\0') != std::string::npos)
            cut = true;
        else if (!line.empty() && line[0] != '#' && line[0] != '/')
            std::printf("list(APPEND _keyhub_relativos %s)\n", bracket(line).c_str());
    }
    if (cut)
        warn("A lista anterior " + path + " tem linhas com um byte nulo, que nenhum arquivo tem no nome: não foram "
             "mantidas.");
    // This install's files as its rules name them, each with the prefix as stripped where it ran:
    // relative to the prefix in its one form. A file installed outside it (an absolute
    // destination) is not the uninstaller's.
    const std::string prefix = tidy(args[3] + "/");
    const std::string before = prefix == "/" ? prefix : prefix + "/";
    for (auto file = args.begin() + 4; file != args.end(); ++file) {
        const std::string named = tidy(*file);
        if (named.size() > before.size() && named.compare(0, before.size(), before) == 0)
            std::printf("list(APPEND _keyhub_relativos %s)\n", bracket(named.substr(before.size())).c_str());
    }
    return 0;
}

int place(const std::vector<std::string>& args)
{
    if (args.size() != 2)
        throw Refusal{"uso: keyhub-install-step lugar DESTDIR PREFIXO"};
    refuseHome(args[0] + args[1]);
    std::fputs(placeOf(args[0], args[1]).c_str(), stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + (argc > 2 ? 2 : argc), argv + argc);
    const std::string mode = argc > 1 ? argv[1] : "";
    int result = 1;
    std::string refusal;
    try {
        if (mode == "guarda")
            result = guard(args);
        else if (mode == "lista")
            result = list(args);
        else if (mode == "lugar")
            result = place(args);
        else
            throw Refusal{"uso: keyhub-install-step guarda|lugar|lista ..."};
    } catch (const Refusal& r) {
        refusal = r.text;
    } catch (const std::exception& e) {
        refusal = kRefused + e.what() + kNothing;
    }
    // A refusal comes first; what was changed before it (the warnings) follows it.
    if (!refusal.empty())
        warnings.insert(warnings.begin(), refusal);
    for (std::size_t i = 0; i < warnings.size(); ++i)
        std::fprintf(stderr, "%s%s\n", i ? "\n" : "", Locations::printable(warnings[i]).c_str());
    return refusal.empty() ? result : 1;
}
