#pragma once

#include <string>

namespace Qor::KMS::Setup {

// The folders that no command removes, moves files out of or into, and the path forms the
// checks read.
class ProtectedPaths {
public:
    // The path with repeated slashes, trailing slashes and "." components dropped; ".." stays,
    // for the system to resolve. Every check and every command works on this form.
    static std::string normal(const std::string& path);
    static std::string parentOf(const std::string& path);
    static std::string nameOf(const std::string& path);
    // Whether `lower` lies inside `upper` (both resolved, in normal form).
    static bool isAbove(const std::string& upper, const std::string& lower);
    // The installation prefix `cmake --install` used, on this machine, resolved.
    static std::string installPrefix();

    // Why the path must not be removed as a whole, nor moved from or into; empty when it may.
    // Refused: an empty or relative path, the file-system root, the machine root, every name
    // of the top-level system folders whether a folder or a link (and the folders right below
    // usr and var), the installation prefix and the folders right below it, every home folder
    // of the password database and every folder above one of these. The path is taken in
    // normal form with its parent resolved and its last component as it is (a link is not
    // followed); the reason names it as given.
    static std::string refusal(const std::string& path);
    // The same for a location already resolved (an open folder's real path, or its parent's
    // joined with a name).
    static std::string reasonFor(const std::string& real, const std::string& shown);
};

} // namespace Qor::KMS::Setup
