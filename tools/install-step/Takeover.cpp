#include "Takeover.h"

#include "Judgement.h"

#include <Qor/Platform/Acl.h>
#include <Qor/Platform/PlatformError.h>

#include <cerrno>

namespace Qor::InstallStep {

using namespace Platform;

// Everything below the folder (`path` its name): a folder must be root's, closed to others and on
// the folder's own file system; another user's entry is removed by its name (they can no longer
// swap it once the folder is closed), and so is root's entry that others may write (its mode, or
// its ACL's mask: they may hold it open, and without the ACL its group would keep the mask's
// rights), and root's file with an ACL that has another name, which might lie outside; every
// other ACL is removed from the object itself. With `act` false it only says what it would do,
// refusing what it cannot take.
void Takeover::takeBelow(OpenFolder& folder, const std::string& path, bool act)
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
                acls.push_back(at);
                if (act)
                    below.removeAcl();
            }
            takeBelow(below, at, act);
            continue;
        }
        const bool ofOthers = anotherUser(st.owner);
        const bool openToOthers = !ofOthers && st.type != EntryStatus::Type::Link && openMode(st.mode);
        const Acl acl = ofOthers ? Acl{} : folder.acl(entry.name);
        const bool withAcl = !acl.access.empty();
        if (!ofOthers && !openToOthers && !withAcl)
            continue;
        if (ofOthers || openToOthers || st.links > 1) {
            const bool withOtherNames = withAcl && st.links > 1;
            (ofOthers ? others : withOtherNames ? linked : writable).push_back(at);
            removed.insert({st.identity.device, st.identity.inode});
            if (act)
                folder.removeEntry(entry.name);
        } else {
            acls.push_back(at);
            if (act)
                folder.removeAcl(entry.name);
        }
    }
}

} // namespace Qor::InstallStep
