#include "WayJudgement.h"

#include "Judgement.h"
#include "Places.h"
#include "Reach.h"

#include <Qor/Platform/Locations.h>
#include <Qor/Platform/PlatformError.h>

#include <cerrno>

namespace Qor::InstallStep {

using namespace Platform;

WayJudgement::WayJudgement(std::string way) : purpose_(Purpose::Writes), way_(std::move(way)) {}

WayJudgement::WayJudgement(std::string way, std::string what, std::optional<FileIdentity> home)
    : purpose_(Purpose::Leads), way_(std::move(way)), what_(std::move(what)), home_(home)
{
}

std::string WayJudgement::where() const
{
    return purpose_ == Purpose::Leads ? ", no caminho de " + what_ + "," : std::string();
}

const std::string& WayJudgement::shown() const
{
    return purpose_ == Purpose::Leads ? what_ : way_;
}

void WayJudgement::judge(const WayStep& step)
{
    if (step.what == WayStep::What::Missing) {
        if (!step.inLink.empty())
            refuse("o link " + step.inLink + ", no caminho de " + shown() + ", leva a " + step.inLinkLeadsTo +
                   ", que não existe.");
        missing = true;
        return;
    }
    const bool home = home_ && step.what == WayStep::What::Folder && step.status.identity == *home_;
    if (anotherUser(step.status.owner) && !home)
        refuse(step.path + where() + " pertence a outro usuário (" + std::to_string(step.status.owner) +
               "), que poderia trocar " +
               (purpose_ == Purpose::Writes ? "o que a instalação escreve nele." : "o lugar a que ele leva."));
    if (step.what == WayStep::What::NotFolder)
        refuse(step.path + ", no caminho de " + shown() + ", não é uma pasta (" + typeName(step.status) + ").");
    if (step.what == WayStep::What::Link) {
        // CMake reads the text of a link it writes through as one of its own paths.
        if (purpose_ == Purpose::Writes)
            judgeable(step.leadsTo);
        if (step.readerDependent)
            refuse("o link " + step.path + ", no caminho de " + shown() + ", leva a um lugar que muda com o processo "
                   "que o lê.");
        return;
    }
    shared_.clear();
    if (!home) {
        // An ACL's user may change the folder as the mode's group and others may.
        if (const AclEntry* other = step.acl.namedOther(self()))
            refuse("a pasta " + step.path + where() + " tem uma ACL para outros além do root (" + Acl::text(*other) +
                   ").");
        if (openMode(step.status.mode)) {
            if (!(step.status.mode & 01000u))
                refuse("a pasta " + step.path + where() + " pode ser alterada por outros usuários além do root (modo " +
                       octal(step.status.mode) + ").");
            shared_ = step.path;
        }
    }
    if (purpose_ == Purpose::Writes) {
        seen.push_back({step.path, step.acl});
        deepest = step.path;
    }
}

OpenFolder WayJudgement::walk()
{
    try {
        OpenFolder reached = OpenFolder::walkJudged(way_, *this);
        if (missing && purpose_ == Purpose::Writes) {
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
        // What the install creates in a folder any user may create in, a user may have made
        // first; a way that only leads through one creates nothing there unless it goes on.
        if (!shared_.empty() && (missing || purpose_ == Purpose::Writes))
            refuse("a pasta " + shared_ + where() + " pode ser alterada por outros usuários além do root, que poderiam "
                   "criar nela, antes da instalação, as pastas que a instalação cria." +
                   (missing && purpose_ == Purpose::Writes
                        ? " Crie antes, como root, a pasta " + firstMissing + " (mkdir -m 755 " + firstMissing +
                              ") e instale de novo."
                        : std::string()));
        return reached;
    } catch (const PlatformError& e) {
        const std::string named = purpose_ == Purpose::Leads ? "o caminho de " + what_ : "o caminho " + way_;
        if (e.code() == ELOOP)
            refuse(named + " passa por links demais.");
        refuse(named + " não pôde ser percorrido (" + e.what() + ").");
    }
}

} // namespace Qor::InstallStep
