#pragma once

#include <string>

namespace Qor::KMS::Setup {

class FileTasks;

// Removing the installation and the user's data.
class Uninstall {
public:
    // The file whose presence marks a folder as an installation of this system.
    static const char* const kMarker;

    // "/uninstall": the user's data unless kept, the installed modules, then the installation
    // folder's tree. The installation folder is checked first: without it being a marked
    // installation folder nothing at all is removed (std::runtime_error with the reason).
    static void runUninstall(bool removeData, FileTasks& tasks);
    // Deletes the database and the log folder of the user who runs, or who asked for, the
    // uninstallation. Throws std::exception.
    static void removeUserData(FileTasks& tasks);
    // Removes the folder's tree, sparing the uninstaller and this program at every depth.
    // Links are removed as links, never followed. A folder that does not exist is nothing to
    // do; "/", the machine root, a home folder (or a folder above one) and relative paths are
    // refused with std::runtime_error. A file that cannot be deleted stops the removal with
    // std::runtime_error("Failed to delete file.").
    static void removeFolderTree(const std::string& folder);
    // Why the folder must not be removed as a whole; empty when it may be.
    static std::string refusal(const std::string& folder);
};

} // namespace Qor::KMS::Setup
