#include <Qor/KMS/Setup/FileTasks.h>

#include <Qor/KMS/Setup/Prompts.h>
#include <Qor/KMS/Setup/ProtectedPaths.h>

#include <Qor/KMS/Util.h>
#include <Qor/Platform/FileOperations.h>
#include <Qor/Platform/Locations.h>
#include <Qor/Platform/PlatformError.h>
#include <Qor/Platform/ProcessRunner.h>
#include <Qor/Platform/ProcessTable.h>
#include <Qor/Platform/SystemInfo.h>

#include <Poco/Logger.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <thread>

namespace Qor::KMS::Setup {

using Platform::FileHolder;
using Platform::FileHolders;
using Platform::FileOperations;
using Platform::OpenFolder;
using Platform::PlatformError;

namespace {

Poco::Logger& logger()
{
    return Poco::Logger::get("Qor::KMS::Setup::FileTasks");
}

// What the logs and messages name was read from the disk or a process list, where any user may
// have chosen it: shown with its control bytes escaped.
std::string printed(const std::string& text)
{
    return Platform::Locations::printable(text);
}

// The user whose programs are ended without asking: the one who asked for this program's
// rights, or its own user when that cannot be told.
int actingUser()
{
    try {
        return Platform::Locations::invokingUser().uid;
    } catch (const PlatformError& e) {
        logger().warning(std::string("Usuário que pediu a instalação desconhecido: ") + e.what());
        return -1;
    }
}

std::vector<FileHolder> holdersOf(const std::string& path)
{
    try {
        return FileHolders::system()->holders(path);
    } catch (const PlatformError& e) {
        throw HolderListingError(std::string("Não foi possível listar os programas que usam ") + path + ": " +
                                 e.what());
    }
}

const AplicacaoConhecida* knownApplication(const std::string& name)
{
    for (const AplicacaoConhecida& aplicacao : aplicacoesConhecidas())
        if (name == aplicacao.nome)
            return &aplicacao;
    return nullptr;
}

// The user's name, or the id when the password database has none.
std::string userOf(int uid)
{
    if (uid < 0)
        return "desconhecido";
    for (const Platform::Account& account : Platform::Locations::accounts())
        if (account.uid == uid && !account.name.empty())
            return account.name;
    return std::to_string(uid);
}

std::string holderLine(const FileHolder& holder)
{
    return printed(holder.name) + " (processo " + std::to_string(holder.pid) + ", usuário " + printed(userOf(holder.uid)) +
           ")";
}

// The question about the holders: those it would end, and those it never ends and why.
std::string holdersText(const std::string& path, const std::vector<FileHolder>& endable,
                        const std::vector<std::pair<FileHolder, std::string>>& kept)
{
    std::string text = "O arquivo abaixo está em uso:\n" + printed(path) + "\n\n";
    if (!endable.empty()) {
        text += "Para continuar a operação, os seguintes aplicativos precisam ser finalizados:\n\n";
        for (const FileHolder& holder : endable)
            text += holderLine(holder) + "\n";
        text += "\n";
    }
    if (!kept.empty()) {
        text += "Os seguintes aplicativos não serão finalizados:\n\n";
        for (const auto& [holder, reason] : kept)
            text += holderLine(holder) + ": " + printed(reason) + "\n";
        text += "\n";
    }
    return text + "Antes de finalizar, salve todos os trabalhos nos aplicativos listados.";
}

// The line reported when a file stays where it was.
std::function<std::string(const std::string&)> notMovedLine(const std::string& source, const std::string& destination)
{
    return [source, destination](const std::string& reason) {
        return "Arquivo não movido para " + destination + "; a origem fica em " + source + ": " + reason;
    };
}

// A command refused before it changed anything: the reason, to which the command adds what the
// run had done by then.
class Refused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The path in normal form, once it passes the same refusal as a removal.
std::string checked(const std::string& path, ProtectedPaths::Named named)
{
    const std::string motivo = ProtectedPaths::refusal(path, named);
    if (!motivo.empty())
        throw Refused(motivo);
    return ProtectedPaths::normal(path);
}

// The folder that holds the path's last component, opened from the root without following a
// link at any component; nothing when it does not exist. `shown` names the path in the
// refusal, as what the command names.
std::optional<OpenFolder> sourceParent(const std::string& path, const std::string& shown, ProtectedPaths::Named named)
{
    const std::string parent = ProtectedPaths::parentOf(path);
    try {
        return OpenFolder::open(parent, "/");
    } catch (const PlatformError& e) {
        if (e.code() == ENOENT)
            return std::nullopt;
        if (e.code() == ELOOP || e.code() == ENOTDIR)
            throw Refused((named == ProtectedPaths::Named::File ? "O arquivo " : "A pasta ") + shown +
                          " passa por um link, que não é seguido.");
        throw Refused("A pasta " + parent + " não pode ser aberta: " + e.what() + ".");
    }
}

// The folder at the path, walked from the root with each link followed only as the walk allows
// it; nothing when it does not exist. `shown` names the path in the refusal.
std::optional<OpenFolder> walkedFolder(const std::string& path, const std::string& shown)
{
    try {
        return OpenFolder::open(path, path);
    } catch (const Platform::LinkNotFollowed& e) {
        throw Refused(ProtectedPaths::linkRefused(e, shown));
    } catch (const PlatformError& e) {
        if (e.code() == ENOENT)
            return std::nullopt;
        throw Refused("A pasta " + path + " não pode ser aberta: " + e.what() + ".");
    }
}

void refuseUnless(const std::string& motivo)
{
    if (!motivo.empty())
        throw Refused(motivo);
}

// Why root may not put files into the folder: whoever else may change it may replace what root
// put there, or swap the copy for their own before it is renamed into place.
std::string openDestination(const OpenFolder& folder, const std::string& shown)
{
    return folder.openToOthers() ? ProtectedPaths::openFolderRefusal(shown) : std::string();
}

// Why root may not take what the folder holds as its own: whoever else may change the folder,
// or owns or may change an entry that moves, or still holds a file open for writing, chooses
// what lands in the destination. A name that is not there, or a folder, is left to the move to
// report.
std::string openStaging(const OpenFolder& folder, const std::vector<std::string>& names, const std::string& source)
{
    if (folder.openToOthers())
        return ProtectedPaths::openFolderRefusal(source);
    for (const std::string& name : names) {
        const std::string path = Platform::Locations::join(source, name);
        switch (folder.kind(name)) {
        case OpenFolder::Kind::Missing:
        case OpenFolder::Kind::Folder:
            // Not there, or a folder that no move takes: the move reports it.
            break;
        case OpenFolder::Kind::Link: {
            // No one rewrites a link's text, and its mode bits mean nothing: who put it there does.
            if (folder.ownedByOthers(name))
                return "O link " + path + " pertence a um usuário que não é o root.";
            // Elsewhere it may lead to a name that a user creates or changes once it is in place.
            const std::string text = folder.linkText(name);
            if (text.empty() || text == "." || text == ".." || text.find('/') != std::string::npos)
                return "O link " + path + " leva para fora da pasta em que é posto: só um link para um nome da mesma pasta é movido.";
            break;
        }
        case OpenFolder::Kind::File:
            if (folder.openToOthers(name))
                return "O arquivo " + path + " pode ser alterado por outros usuários além do root.";
            if (folder.openForWriting(name))
                return "O arquivo " + path + " está aberto para escrita por um processo.";
            break;
        case OpenFolder::Kind::Other:
            if (folder.openToOthers(name))
                return "O arquivo " + path + " pode ser alterado por outros usuários além do root.";
            break;
        }
    }
    return std::string();
}

// Why the links among the names may not move into the destination folder: a link moved leads to
// a name of its own folder (openStaging), which, in a folder others may change, they would put
// there, and root's link would lead to their file; in a folder only root may change, to what is
// there unless the move puts it (`placed`, the names it lands as): it must be root's and closed
// to others, and a link there leads on by the same rule.
std::string linkInto(const OpenFolder& from, const std::vector<std::string>& names, const std::string& source,
                     const OpenFolder& to, const std::string& destination, const std::vector<std::string>& placed)
{
    for (const std::string& name : names) {
        if (from.kind(name) != OpenFolder::Kind::Link)
            continue;
        const std::string link = Platform::Locations::join(source, name);
        if (to.openToOthers())
            return "O link " + link + " só é posto numa pasta que só o root pode alterar: " +
                   ProtectedPaths::openFolderRefusal(destination);
        std::string leads = from.linkText(name);
        for (int links = 0; std::find(placed.begin(), placed.end(), leads) == placed.end(); ++links) {
            const std::string target = Platform::Locations::join(destination, leads);
            const OpenFolder::Kind kind = to.kind(leads);
            // Nothing there yet: only root may put it, in a folder only root may change.
            if (kind == OpenFolder::Kind::Missing)
                break;
            if (to.ownedByOthers(leads) || (kind != OpenFolder::Kind::Link && to.openToOthers(leads)))
                return "O link " + link + " levaria a " + target + ", que um usuário além do root pode alterar: só um "
                       "link para o que é do root é posto.";
            if (kind != OpenFolder::Kind::Link)
                break;
            leads = to.linkText(leads);
            if (links >= 40 || leads.empty() || leads == "." || leads == ".." || leads.find('/') != std::string::npos)
                return "O link " + link + " levaria a " + target + ", um link que leva para fora da pasta " +
                       destination + ": só um link para o que é do root é posto.";
        }
    }
    return std::string();
}

} // namespace

FileTasks::FileTasks(Limits limits) : limits_(limits), actingUid_(actingUser()) {}

void FileTasks::giveUp(const std::string& line)
{
    ++givenUp_;
    logger().error(printed(line));
    std::cerr << printed(line) << std::endl;
}

bool FileTasks::retry(const std::function<void()>& operation, const std::string& path,
                      const std::function<std::string(const std::string&)>& failureLine, bool missingIsDone)
{
    for (int attempt = 1;; ++attempt) {
        int code = 0;
        try {
            operation();
            return true;
        } catch (const PlatformError& e) {
            code = e.code();
            logger().warning(printed(e.what()) + " (tentativa " + std::to_string(attempt) + ")");
        }
        if (missingIsDone && code == ENOENT)
            return false;
        if (!handleFileError(code, path, attempt))
            continue;
        std::string reason;
        if (!FileHolders::meansHeld(code))
            reason = Platform::SystemInfo::errorText(code);
        else if (attempt >= limits_.attempts)
            reason = "ainda em uso após " + std::to_string(attempt) + " tentativas";
        else
            reason = "em uso; os aplicativos que o usam não foram finalizados";
        giveUp(failureLine(reason));
        return false;
    }
}

bool FileTasks::handleFileError(int code, const std::string& path, int attempt)
{
    if (!FileHolders::meansHeld(code) || attempt >= limits_.attempts)
        return true;
    return !endFileHolders(path);
}

bool FileTasks::deleteFileWithRetry(const std::string& path)
{
    try {
        // Unlinking a name takes a link away as well: a system folder's link (/bin) is refused too.
        const std::string p = checked(path, ProtectedPaths::Named::File);
        std::optional<OpenFolder> parent = walkedFolder(ProtectedPaths::parentOf(p), path);
        if (!parent)
            return true;
        const std::string name = ProtectedPaths::nameOf(p);
        refuseUnless(ProtectedPaths::reasonFor(*parent, name, path, ProtectedPaths::Named::File));
        return deleteEntryWithRetry(*parent, name, path);
    } catch (const Refused& e) {
        throw std::runtime_error(std::string(e.what()) + " Nada foi removido.");
    }
}

bool FileTasks::deleteEntryWithRetry(Platform::OpenFolder& folder, const std::string& name, const std::string& path)
{
    return retry([&] { FileOperations::system()->deleteEntry(folder, name); }, path,
                 [&](const std::string& reason) { return "Arquivo não removido: " + path + ": " + reason; }, true) ||
           folder.kind(name) == Platform::OpenFolder::Kind::Missing;
}

bool FileTasks::moveFileWithRetry(const std::string& source, const std::string& destination)
{
    try {
        const auto notMoved = notMovedLine(source, destination);
        const std::string from = checked(source, ProtectedPaths::Named::File);
        const std::string to = checked(destination, ProtectedPaths::Named::File);
        std::optional<OpenFolder> fromFolder = sourceParent(from, source, ProtectedPaths::Named::File);
        // The destination is checked as its removal is, never its folder as a whole.
        std::optional<OpenFolder> toFolder = walkedFolder(ProtectedPaths::parentOf(to), destination);
        if (!fromFolder || !toFolder) {
            giveUp(notMoved(Platform::SystemInfo::errorText(ENOENT)));
            return false;
        }
        const std::string name = ProtectedPaths::nameOf(from);
        const std::string toName = ProtectedPaths::nameOf(to);
        refuseUnless(ProtectedPaths::reasonFor(*fromFolder, name, source, ProtectedPaths::Named::File));
        refuseUnless(ProtectedPaths::reasonFor(*toFolder, toName, destination, ProtectedPaths::Named::File));
        try {
            refuseUnless(openStaging(*fromFolder, {name}, ProtectedPaths::parentOf(from)));
            refuseUnless(linkInto(*fromFolder, {name}, ProtectedPaths::parentOf(from), *toFolder,
                                  ProtectedPaths::parentOf(to), {toName}));
        } catch (const PlatformError& e) {
            throw Refused("O arquivo " + source + " não pode ser examinado: " + e.what() + ".");
        }
        return moveEntry(*fromFolder, name, *toFolder, toName, notMoved);
    } catch (const Refused& e) {
        throw std::runtime_error(e.what() + movedSoFar());
    }
}

bool FileTasks::moveEntry(OpenFolder& from, const std::string& name, const OpenFolder& to,
                          const std::string& toName, const std::function<std::string(const std::string&)>& notMoved)
{
    const std::string source = Platform::Locations::join(from.realPath(), name);
    const std::string destination = Platform::Locations::join(to.realPath(), toName);
    switch (from.kind(name)) {
    case OpenFolder::Kind::Folder:
        giveUp(notMoved("é uma pasta"));
        return false;
    case OpenFolder::Kind::Other:
        giveUp(notMoved("não é um arquivo comum nem um link"));
        return false;
    case OpenFolder::Kind::Missing:
    case OpenFolder::Kind::File:
    case OpenFolder::Kind::Link:
        break;
    }
    // A file moved onto its own name is where it goes; the copy would take its place and the
    // deletion of the source then take the file away.
    if (name == toName && from.identity() == to.identity())
        return true;
    // Never the source's own inode: a descriptor someone opened on it before it was judged
    // would still write to what was put in place. The source goes only once the destination
    // holds the whole copy, on the disk.
    if (!retry([&] { FileOperations::system()->placeEntry(from, name, to, toName); }, destination, notMoved, false))
        return false;
    retry([&] { from.removeEntry(name); }, source,
          [&](const std::string& reason) { return "Cópia feita em " + destination + ", mas a origem não foi removida: " + source + ": " + reason; },
          true);
    return true;
}

std::list<std::string> FileTasks::listFolderFiles(const std::string& folder)
{
    std::list<std::string> names;
    try {
        for (const Platform::FolderEntry& entry : FileOperations::system()->list(folder))
            if (!entry.folder)
                names.push_back(entry.name);
    } catch (const PlatformError&) {
        names.clear();
    }
    return names;
}

namespace {

// A folder whose files are to move, with everything a move needs decided and held.
struct FolderMove {
    std::string source;
    std::string destination;
    OpenFolder parent;
    std::string name;
    OpenFolder folder;
    OpenFolder target;
    // The entries that move: all but the subfolders, each link after the one it leads to.
    std::vector<std::string> names;
};

// The names in the order they move: a link after the name it leads to when that moves too (a loop
// of links as listed), since until it is in place root's link leads to what the destination held
// under that name, which linkInto did not judge.
std::vector<std::string> inMoveOrder(const OpenFolder& folder, std::vector<std::string> left)
{
    std::vector<std::string> order;
    while (!left.empty()) {
        std::vector<std::string> ready;
        std::vector<std::string> waiting;
        for (const std::string& name : left) {
            const bool waits = folder.kind(name) == OpenFolder::Kind::Link && folder.linkText(name) != name &&
                               std::find(left.begin(), left.end(), folder.linkText(name)) != left.end();
            (waits ? waiting : ready).push_back(name);
        }
        if (ready.empty())
            ready.swap(waiting);
        order.insert(order.end(), ready.begin(), ready.end());
        left.swap(waiting);
    }
    return order;
}

// The move of the source folder's files into the destination folder, every check passed;
// nothing when there is no source folder. Refused otherwise.
std::optional<FolderMove> plannedMove(const std::string& source, const std::string& destination, bool closedDestination)
{
    if (destination.empty() || destination[0] != '/')
        throw Refused("Pasta de destino inválida: \"" + destination + "\".");
    const std::string from = checked(source, ProtectedPaths::Named::Folder);
    const std::string to = checked(destination, ProtectedPaths::Named::Folder);
    std::optional<OpenFolder> parent = sourceParent(from, source, ProtectedPaths::Named::Folder);
    if (!parent)
        return std::nullopt;
    const std::string name = ProtectedPaths::nameOf(from);
    switch (parent->kind(name)) {
    case OpenFolder::Kind::Missing:
    case OpenFolder::Kind::File:
    case OpenFolder::Kind::Other:
        return std::nullopt;
    case OpenFolder::Kind::Link:
        throw Refused("A pasta " + source + " é um link, que não é seguido.");
    case OpenFolder::Kind::Folder:
        break;
    }
    OpenFolder folder = parent->child(name);
    refuseUnless(ProtectedPaths::reasonFor(folder, source));
    std::optional<OpenFolder> target = walkedFolder(to, destination);
    if (!target)
        throw Refused("A pasta " + destination + " não existe.");
    refuseUnless(ProtectedPaths::reasonFor(*target, destination));
    std::vector<std::string> names;
    try {
        for (const Platform::FolderEntry& entry : folder.list())
            if (!entry.folder)
                names.push_back(entry.name);
        refuseUnless(openStaging(folder, names, source));
        if (closedDestination)
            refuseUnless(openDestination(*target, destination));
        refuseUnless(linkInto(folder, names, source, *target, destination, names));
        names = inMoveOrder(folder, names);
    } catch (const PlatformError& e) {
        throw Refused("A pasta " + source + " não pode ser lida: " + e.what() + ".");
    }
    return FolderMove{source, destination, std::move(*parent), name, std::move(folder), std::move(*target), names};
}

} // namespace

void FileTasks::moveFolderFiles(const std::string& source, const std::string& destination)
{
    moveFolderFiles({{source, destination}});
}

void FileTasks::moveFolderFiles(const std::vector<std::pair<std::string, std::string>>& folders, bool closedDestinations)
{
    std::vector<FolderMove> moves;
    try {
        for (const auto& [source, destination] : folders)
            if (std::optional<FolderMove> move = plannedMove(source, destination, closedDestinations))
                moves.push_back(std::move(*move));
    } catch (const Refused& e) {
        throw std::runtime_error(e.what() + movedSoFar());
    }
    for (FolderMove& move : moves) {
        int moved = 0;
        std::vector<std::string> notPlaced;
        for (const std::string& name : move.names) {
            const auto notMoved = notMovedLine(Platform::Locations::join(move.source, name),
                                               Platform::Locations::join(move.destination, name));
            // What it leads to stayed as the destination held it.
            if (move.folder.kind(name) == OpenFolder::Kind::Link &&
                std::find(notPlaced.begin(), notPlaced.end(), move.folder.linkText(name)) != notPlaced.end()) {
                giveUp(notMoved("o link leva a " + move.folder.linkText(name) + ", que não foi movido"));
                notPlaced.push_back(name);
            } else if (moveEntry(move.folder, name, move.target, name, notMoved)) {
                ++moved;
            } else {
                notPlaced.push_back(name);
            }
        }
        if (moved > 0)
            moved_.push_back(std::to_string(moved) + (moved == 1 ? " arquivo de " : " arquivos de ") + move.source +
                             " para " + move.destination);
        try {
            move.parent.removeFolder(move.name);
        } catch (const PlatformError&) {
            // Subfolders or files left behind keep it.
        }
    }
}

std::string FileTasks::movedSoFar() const
{
    if (moved_.empty())
        return " Nada foi movido.";
    std::string text = " Antes disso foram movidos: ";
    for (std::size_t i = 0; i < moved_.size(); ++i)
        text += (i == 0 ? "" : "; ") + moved_[i];
    return text + ".";
}

std::string FileTasks::protectedHolder(const FileHolder& holder) const
{
    if (holder.pid <= 1)
        return "processo inicial do sistema";
    const std::shared_ptr<Platform::ProcessTable> table = Platform::ProcessTable::system();
    std::vector<int> seen;
    for (int pid = Platform::ProcessTable::currentPid(); pid > 0;) {
        if (pid == holder.pid)
            return seen.empty() ? "é este instalador" : "iniciou este instalador";
        if (std::find(seen.begin(), seen.end(), pid) != seen.end())
            break;
        seen.push_back(pid);
        pid = table->find(pid).parentPid;
    }
    if (Platform::SystemInfo::system()->administrator() && !Platform::Locations::regularUid(holder.uid))
        return "processo de uma conta do sistema";
    return std::string();
}

std::vector<FileHolder> FileTasks::stillHolding(const std::string& path, const std::vector<FileHolder>& listed) const
{
    std::vector<FileHolder> out;
    for (const FileHolder& now : holdersOf(path)) {
        const auto same = std::find_if(listed.begin(), listed.end(), [&](const FileHolder& before) {
            return before.pid == now.pid && before.startTime == now.startTime;
        });
        if (same != listed.end() && protectedHolder(now).empty())
            out.push_back(now);
    }
    return out;
}

bool FileTasks::endFileHolders(const std::string& path)
{
    std::vector<FileHolder> holders = holdersOf(path);
    if (holders.empty()) {
        // Nothing to end: whatever keeps the file busy may let go of it in a moment.
        std::this_thread::sleep_for(limits_.pause);
        return true;
    }
    const int ended = handleSpecialHolders(holders);
    if (ended > 0) {
        if (static_cast<std::size_t>(ended) == holders.size())
            return true;
        holders = holdersOf(path);
        if (holders.empty())
            return true;
    }
    std::vector<FileHolder> endable;
    std::vector<std::pair<FileHolder, std::string>> kept;
    for (const FileHolder& holder : holders) {
        const std::string reason = protectedHolder(holder);
        if (reason.empty())
            endable.push_back(holder);
        else
            kept.emplace_back(holder, reason);
    }
    switch (Prompts::askAboutHolders(holdersText(path, endable, kept))) {
    case Prompts::HolderChoice::End:
        // The answer may have come long after the listing: only a process that is still the
        // one listed, and still holds the file, is ended.
        for (const FileHolder& holder : stillHolding(path, endable))
            terminateHolder(holder);
        return true;
    case Prompts::HolderChoice::Retry:
        return true;
    case Prompts::HolderChoice::Skip:
        break;
    }
    return false;
}

int FileTasks::handleSpecialHolders(const std::vector<FileHolder>& holders)
{
    int ended = 0;
    for (const FileHolder& holder : holders) {
        const AplicacaoConhecida* aplicacao = knownApplication(holder.name);
        // Another user's program is that user's business: it is only ended when asked.
        if (!aplicacao || holder.uid != actingUid_ || !protectedHolder(holder).empty())
            continue;
        std::optional<Platform::ProcessLaunch> launch;
        if (aplicacao->pastaNoAmbiente)
            launch = Platform::ProcessTable::system()->launchOf(holder.pid);
        if (!terminateHolder(holder))
            continue;
        ++ended;
        if (!aplicacao->pastaNoAmbiente)
            continue;
        if (!launch) {
            logger().error("Não foi possível ler como " + printed(holder.name) + " foi iniciado; não será reiniciado.");
            continue;
        }
        try {
            Platform::ProcessRunner::system()->startDetachedAs(*launch);
            std::cout << launch->executable << std::endl;
        } catch (const PlatformError& e) {
            logger().error("Não foi possível reiniciar " + printed(launch->executable) + ": " + printed(e.what()));
        }
    }
    return ended;
}

bool FileTasks::terminateHolder(const FileHolder& holder)
{
    return terminaProcesso(holder, [](const std::string& text) { Prompts::alert(text); });
}

} // namespace Qor::KMS::Setup
