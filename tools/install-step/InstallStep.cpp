// The first and the last step of `cmake --install`, run by cmake/InstallGuard.cmake before every
// other rule and by cmake/InstallManifest.cmake after them. A tool of the project, never installed.
//
//   keyhub-install-step guarda RAIZ HOME LISTA REGRAS PASTA...
//     RAIZ: DESTDIR and the prefix as CMake joins them; HOME: the installation folder and PASTA
//     every other folder a rule writes into, relative to it; LISTA: the list's name in HOME;
//     REGRAS: the generated cmake_install.cmake. Judges, before anything is changed, every way
//     the install writes through and an earlier installation folder, then takes that folder back.
//     Prints what the later steps need as CMake code (each value a bracket argument).
//   keyhub-install-step lista HOME LISTA DESCONFIADA
//     Judges the earlier list before the new one replaces it; prints the lines kept as CMake code.
//
// Warnings go to the standard error; a refusal too, with exit 1.
#include <Qor/Platform/Acl.h>
#include <Qor/Platform/Locations.h>
#include <Qor/Platform/OpenFolder.h>
#include <Qor/Platform/PlatformError.h>
#include <Qor/Platform/ThisProcess.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <optional>
#include <regex>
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

// CMake reads a path as a list of its folders, which splits at ';' and keeps together what '['
// and ']' enclose or a '\' escapes, and it installs through a '\' as through a '/'.
void judgeable(const std::string& path)
{
    if (path.find_first_of(";[]\\") != std::string::npos)
        refuse("o caminho " + path + " tem um dos caracteres ; [ ] \\, que o CMake não lê como o sistema: não pode ser "
               "julgado como está escrito.");
}

// The way to a folder the install writes into, as the kernel walks it: each folder from / down
// and each link (as itself, then where it leads) must be root's or the installing user's; a
// folder closed to others, or shared and sticky (/tmp) only above a folder that exists, since any
// user could make what is missing below it; a link must lead to something that is there, the
// same for every process. Keeps each folder met with its ACLs, the deepest one there, and the
// first missing name when no link was followed.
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
            if (!step.afterLink)
                firstMissing = step.path;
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
            // A ".." past a folder the install is yet to create leads back to folders never judged.
            if (missing) {
                const std::vector<std::string> names = Locations::components(way_);
                std::size_t from = firstMissing.empty() ? 0 : Locations::components(firstMissing).size();
                for (; from < names.size(); ++from)
                    if (names[from] == "..")
                        refuse("o caminho " + way_ + " volta (..) de uma pasta que a instalação ainda criaria: não pode "
                               "ser julgado como está escrito.");
            }
            if (!shared.empty())
                refuse("a pasta " + shared + " pode ser alterada por outros usuários além do root, que poderiam criar "
                       "nela, antes da instalação, as pastas que a instalação cria.");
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

// The names CMake reads where an earlier file may be before it replaces it (a program's or a
// library's RPATH): those the generated rules spell out under DESTDIR and the prefix, following
// their include lines. Every other installed file is unlinked and written anew.
std::vector<std::string> namesRead(const std::string& rules)
{
    static const std::regex include(R"re(^ *include\("(.*/cmake_install\.cmake)"\)$)re");
    static const std::regex name(R"re("\$ENV\{DESTDIR\}\$\{CMAKE_INSTALL_PREFIX\}/([^"]+)")re");
    std::vector<std::string> names;
    std::vector<std::string> scripts{rules};
    std::set<std::string> read;
    while (!scripts.empty()) {
        const std::string script = scripts.back();
        scripts.pop_back();
        if (!read.insert(script).second)
            continue;
        const std::string folder = script.substr(0, script.find_last_of('/'));
        const std::string base = script.substr(script.find_last_of('/') + 1);
        std::string text;
        try {
            text = OpenFolder::open(folder, folder).readFile(base, 64u << 20);
        } catch (const PlatformError& e) {
            refuse("as regras da instalação " + script + " não puderam ser lidas (" + e.what() + ").");
        }
        for (const std::string& line : lines(text)) {
            std::smatch m;
            if (std::regex_match(line, m, include))
                scripts.push_back(m[1]);
            else
                for (std::sregex_iterator it(line.begin(), line.end(), name), stop; it != stop; ++it)
                    names.push_back((*it)[1]);
        }
    }
    return names;
}

// At a name CMake reads: what is not a file, a folder or a link (a FIFO, a socket, a device)
// would hold the install or be read as a file, and a file of another user (a bind mount, as the
// name cannot be unlinked) would be written through. What the takeover removes is not judged.
void judgeNamesRead(const std::string& root, const std::vector<std::string>& names, const Takeover& takeover)
{
    std::set<std::string> judged;
    for (const std::string& relative : names) {
        const std::string path = root + "/" + relative;
        if (!judged.insert(path).second)
            continue;
        const std::string folderPath = path.substr(0, path.find_last_of('/'));
        const std::string last = path.substr(path.find_last_of('/') + 1);
        EntryStatus st;
        try {
            Reach reach;
            const OpenFolder folder = OpenFolder::walkJudged(folderPath, reach);
            if (reach.missing || last.empty() || last == "." || last == "..")
                continue;
            if (folder.kind(last) == OpenFolder::Kind::Missing)
                continue;
            st = folder.status(last);
        } catch (const PlatformError& e) {
            refuse(path + ", que a instalação lê antes de o substituir, não pôde ser examinado (" + e.what() + ").");
        }
        if (st.type == EntryStatus::Type::Link || takeover.removed.count({st.identity.device, st.identity.inode}))
            continue;
        if (st.type != EntryStatus::Type::File && st.type != EntryStatus::Type::Folder)
            refuse("no lugar de " + path + ", que a instalação lê antes de o substituir, há um " + typeName(st) +
                   ", não um arquivo.");
        if (anotherUser(st.owner))
            refuse(path + " pertence a outro usuário (" + std::to_string(st.owner) + "), e a instalação escreveria nele.");
    }
}

int guard(const std::vector<std::string>& args)
{
    if (args.size() < 4)
        throw Refusal{"uso: keyhub-install-step guarda RAIZ HOME LISTA REGRAS PASTA..."};
    const std::string given = args[0];
    const std::string homeRelative = args[1];
    const std::string manifest = args[2];
    const std::string rules = args[3];
    const std::vector<std::string> folders(args.begin() + 4, args.end());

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

    // DESTDIR and the prefix: CMake also reads a leading '~' in them as root's home folder, and a
    // relative DESTDIR from the install's working folder.
    judgeable(given);
    if (!given.empty() && given[0] == '~')
        refuse("o caminho " + given + " começa com ~, que o CMake lê como a pasta pessoal.");
    std::string root = given;
    if (root.empty() || root[0] != '/') {
        try {
            root = ThisProcess::workingFolder() + "/" + root;
        } catch (const PlatformError& e) {
            refuse("a pasta de trabalho não pôde ser lida (" + std::string(e.what()) + ").");
        }
    }
    root = tidy(root);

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
        WayRules rules(way);
        OpenFolder reached = rules.walk();
        for (const auto& folder : rules.seen) {
            bool known = false;
            for (const auto& s : seen)
                known = known || s.first == folder.first;
            if (!known)
                seen.push_back(folder);
        }
        if (!rules.firstMissing.empty())
            created.push_back(rules.firstMissing);
        return Way{std::move(reached), rules.deepest, rules.missing};
    };
    for (const std::string& folder : folders)
        createdIn.insert(judgeWay(root + "/" + folder).deepest);
    // Home's parent (Home itself is taken over below), which the install creates entries in when
    // Home is not there.
    const std::string home = root + "/" + homeRelative;
    const std::string homeName = home.substr(home.find_last_of('/') + 1);
    Way parentWay = judgeWay(home.substr(0, home.find_last_of('/')));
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
            takeBelow(*homeFolder, home, false, planned);
            if (homeFolder->kind(manifest) == OpenFolder::Kind::Folder)
                refuse("no lugar da lista " + home + "/" + manifest + " há uma pasta.");
        } catch (const PlatformError& e) {
            refuse("a pasta da instalação " + home + " não pôde ser lida (" + e.what() + ").");
        }
    }
    const std::vector<std::string> names = namesRead(rules);
    judgeNamesRead(root, names, planned);

    // Nothing refused: the earlier installation folder becomes root's and closed to others, then
    // loses what others left in it and every ACL, through the descriptors judged.
    if (homeFolder) {
        Takeover done;
        try {
            if (take) {
                if (kSelf == 0) {
                    try {
                        homeFolder->setOwner(0, 0);
                    } catch (const PlatformError&) {
                        refuse("a pasta da instalação " + home + " (dono " + std::to_string(homeStatus.owner) +
                               ", grupo " + std::to_string(homeStatus.group) + ") não pôde passar ao root (root:root).");
                    }
                }
                homeFolder->setMode(0755);
                if (distrusted)
                    warn("A pasta da instalação " + home + " podia ser alterada por outros usuários além do root (dono " +
                         std::to_string(homeStatus.owner) + ", modo " + octal(homeStatus.mode) +
                         "): passou a ser do root e fechada a outros (modo 755) antes de a instalação escrever nela.");
            }
            const Acl own = homeFolder->acl();
            if (!own.access.empty() || !own.defaults.empty()) {
                homeFolder->removeAcl();
                done.acls.push_back(home);
            }
            takeBelow(*homeFolder, home, true, done);
        } catch (const PlatformError& e) {
            refuse("a pasta da instalação " + home + " não pôde ser tomada (" + e.what() + ").");
        }
        const std::pair<const std::vector<std::string>*, const char*> feitos[] = {
            {&done.others, "Removidos da pasta da instalação, por serem de outros usuários: "},
            {&done.writable, "Removidos da pasta da instalação, por poderem ser alterados por outros usuários além do "
                             "root: "},
            {&done.linked, "Removidos da pasta da instalação, por terem ACLs e outros nomes, que a instalação não "
                           "altera: "},
            {&done.acls, "Removidas as ACLs da pasta da instalação e do que ela guarda, que podiam dar a outros "
                         "usuários além do root o que os modos não mostram: "},
        };
        for (const auto& [quais, texto] : feitos)
            if (!quais->empty()) {
                distrusted = true;
                warn(texto + joined(*quais) + ".");
            }
        // What a user put in while the folder was still open is judged again now that it is closed.
        judgeNamesRead(root, names, done);
    }

    std::printf("set(_keyhub_raiz %s)\n", bracket(root).c_str());
    std::printf("set(_keyhub_pasta_home %s)\n", bracket(home).c_str());
    std::printf("set(_keyhub_lista_desconfiada %s)\n", distrusted ? "TRUE" : "FALSE");
    for (const std::string& folder : created)
        std::printf("set_property(GLOBAL APPEND PROPERTY KEYHUB_PASTAS_CRIADAS %s)\n", bracket(folder).c_str());
    return 0;
}

int list(const std::vector<std::string>& args)
{
    if (args.size() != 3)
        throw Refusal{"uso: keyhub-install-step lista HOME LISTA DESCONFIADA"};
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
    for (const std::string& line : lines(text))
        if (!line.empty() && line[0] != '#' && line[0] != '/')
            std::printf("list(APPEND _keyhub_relativos %s)\n", bracket(line).c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + (argc > 2 ? 2 : argc), argv + argc);
    const std::string mode = argc > 1 ? argv[1] : "";
    int result = 1;
    try {
        if (mode == "guarda")
            result = guard(args);
        else if (mode == "lista")
            result = list(args);
        else
            throw Refusal{"uso: keyhub-install-step guarda|lista ..."};
    } catch (const Refusal& r) {
        warnings.clear();
        std::fprintf(stderr, "%s\n", r.text.c_str());
        return 1;
    } catch (const std::exception& e) {
        warnings.clear();
        std::fprintf(stderr, "%s%s%s\n", kRefused.c_str(), e.what(), kNothing.c_str());
        return 1;
    }
    for (std::size_t i = 0; i < warnings.size(); ++i)
        std::fprintf(stderr, "%s%s\n", i ? "\n" : "", warnings[i].c_str());
    return result;
}
