#include "Guard.h"

#include "BuiltPrefix.h"
#include "HowItRuns.h"
#include "InstallRules.h"
#include "Judgement.h"
#include "Names.h"
#include "Places.h"
#include "Reach.h"
#include "Takeover.h"
#include "WayJudgement.h"
#include "WhereItLeads.h"

#include <Qor/Platform/Acl.h>
#include <Qor/Platform/Locations.h>
#include <Qor/Platform/OpenFolder.h>
#include <Qor/Platform/PlatformError.h>

#include <cstdio>
#include <optional>
#include <set>

namespace Qor::InstallStep {

using namespace Platform;

namespace {

// The uninstaller reaches every name of its list from its prefix without following a link: a
// link below the prefix may lead into another installation, or anywhere once it is changed. A
// folder the install writes into only through such a link makes an installation that could not
// be removed whole: refused up front.
void judgeNoLinkBelow(const std::string& root, const std::vector<std::string>& relativeFolders)
{
    try {
        Reach reach;
        const OpenFolder top = OpenFolder::walkJudged(root, reach);
        if (reach.missing)
            return;
        for (const std::string& relative : relativeFolders) {
            std::string at = root;
            std::optional<OpenFolder> folder;
            for (const std::string& name : Locations::components(relative)) {
                const OpenFolder& in = folder ? *folder : top;
                const OpenFolder::Kind kind = in.kind(name);
                if (kind == OpenFolder::Kind::Link)
                    refuse(under(at, name) + ", abaixo do prefixo, é um link (para " + in.linkText(name) + "), que o "
                           "desinstalador não segue: o que a instalação pusesse por ele ficaria para sempre. Ponha ali "
                           "uma pasta, ou configure a compilação com um prefixo que não tenha links abaixo dele.");
                if (kind != OpenFolder::Kind::Folder)
                    break;
                folder.emplace(in.child(name));
                at = under(at, name);
            }
        }
    } catch (const PlatformError& e) {
        refuse("o caminho " + root + " não pôde ser percorrido (" + e.what() + ").");
    }
}

} // namespace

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
    const std::string root = rootOf(args[0], args[1], rules);
    BuiltPrefix::judge(args[1], args[13], homeRelative, rules, args[4].substr(0, args[4].find_last_of('/')));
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
        WayJudgement wayRules(way);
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

    // A default ACL, which the mode bits do not show, is what is created in a folder takes in
    // place of the umask.
    for (const auto& [path, acl] : seen) {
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
               (self() == 0 && (homeStatus.owner != 0 || homeStatus.group != 0));
        distrusted = take && (openMode(homeStatus.mode) || anotherUser(homeStatus.owner));
        if (take && anotherUser(homeStatus.owner) && self() != 0)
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
                would.takeBelow(*homeFolder, home, false);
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
    std::vector<std::string> writtenInto = folders;
    writtenInto.insert(writtenInto.end(), rules.folders.begin(), rules.folders.end());
    for (const std::string& file : rules.files)
        writtenInto.push_back(file.substr(0, file.find_last_of('/')));
    writtenInto.push_back(homeRelative);
    judgeNoLinkBelow(root, writtenInto);

    // Nothing refused: the earlier installation folder is closed first, through the descriptor
    // judged (root's, mode 755, which masks an ACL's entries too), so that no other user can put,
    // rename or remove anything in it any more; then it is judged again as it now stands, and only
    // then loses what others left in it and every ACL.
    if (homeFolder) {
        const std::string before = "dono " + std::to_string(homeStatus.owner) + ", grupo " +
                                   std::to_string(homeStatus.group) + ", modo " + octal(homeStatus.mode);
        if (take) {
            try {
                if (self() == 0)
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
            done.takeBelow(*homeFolder, home, true);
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

} // namespace Qor::InstallStep
