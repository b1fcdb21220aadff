#pragma once

#include <Qor/Platform/OpenFolder.h>

#include <string>

namespace Qor::KMS::Setup {

// The folders that no command removes, moves files out of or into, and the path forms the
// checks read.
class ProtectedPaths {
public:
    // What the command names, for the wording of a refusal where nothing is yet.
    enum class Named { Folder, File };

    // The path with repeated slashes, trailing slashes and "." components dropped; ".." stays,
    // for the checks to resolve (and the commands to refuse). Every check and every command
    // works on this form.
    static std::string normal(const std::string& path);
    static std::string parentOf(const std::string& path);
    static std::string nameOf(const std::string& path);
    // Whether `lower` lies inside `upper` (both resolved, in normal form).
    static bool isAbove(const std::string& upper, const std::string& lower);
    // The installation prefix `cmake --install` used, on this machine, resolved.
    static std::string installPrefix();
    // An installation prefix as spelt at install time, on this machine, resolved.
    static std::string resolvedPrefix(const std::string& prefix);

    // Why the path must not be removed as a whole, nor moved from or into; empty when it may.
    // Refused: an empty or relative path, the file-system root, the machine root, every name
    // of the top-level system folders whether a folder or a link (and what lies right below
    // usr and var), the installation prefix and what lies right below it, every home folder
    // of the password database and every folder above one of these; each by its path and by
    // its device and inode, so that another name of the same folder (a bind mount of / at
    // /mnt/host) is refused as well. The path is taken in normal form with its parent resolved
    // and its last component as it is (a link is not followed); the reason names it as given,
    // as what it is (a folder, a file; where nothing is yet, as what the command names). A path
    // that passes those and has a ".." component is refused as goesUp says.
    static std::string refusal(const std::string& path, Named named = Named::Folder);
    // Why a path with a ".." component is not walked; empty when it has none. A ".." goes up
    // from wherever the path got to, and a link on the way that a user may change lets that
    // user choose where that is.
    static std::string goesUp(const std::string& path);
    // The same for a location already resolved (its parent's real path joined with a name).
    static std::string reasonFor(const std::string& real, const std::string& shown, Named named = Named::Folder);
    // The same for the entry of an open folder, or for the open folder itself: checked on what
    // the descriptor holds.
    static std::string reasonFor(const Platform::OpenFolder& parent, const std::string& name, const std::string& shown,
                                 Named named = Named::Folder);
    static std::string reasonFor(const Platform::OpenFolder& folder, const std::string& shown);
    // The reason for a folder that a user other than root (and this program's user) may change.
    static std::string openFolderRefusal(const std::string& shown);
    // The reason for a link the walk to `shown` did not follow.
    static std::string linkRefused(const Platform::LinkNotFollowed& e, const std::string& shown);
};

} // namespace Qor::KMS::Setup
