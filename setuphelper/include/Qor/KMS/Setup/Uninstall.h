#pragma once

#include <string>

namespace Qor::KMS::Setup {

class FileTasks;

// Removing the installation and the user's data.
class Uninstall {
public:
    // The file whose presence marks a folder as an installation of this system.
    static const char* const kMarker;
    // The list of what `cmake --install` installed, which the installation writes into its
    // folder: a comment line, then one path a line relative to the installation prefix.
    static const char* const kManifest;

    // "/uninstall": the user's data unless kept, the files the installation installed outside
    // its folder (as its list names them), then the installation folder's tree. The
    // installation folder is checked first: unless it is a marked installation folder inside
    // the installation prefix nothing at all is removed (std::runtime_error with the reason).
    static void runUninstall(bool removeData, FileTasks& tasks);
    // Deletes the database and the log folder of the user who runs, or who asked for, the
    // uninstallation; no link below that user's home is followed. Throws std::exception.
    static void removeUserData(FileTasks& tasks);
    // Removes the folder's tree, sparing the uninstaller and this program at every depth. A
    // link named as the folder, or met in the tree, is removed as a link, never followed; the
    // components of the path after `trusted` are never followed either. The removal stays on
    // the folder's own mount: a mount point inside is left and reported to the file tasks (the
    // command then ends with their exit code). A folder that does not exist is nothing to do;
    // refused folders (see ProtectedPaths::refusal) and a folder that is itself a mount point are refused with
    // std::runtime_error. A file that cannot be deleted stops the removal with
    // std::runtime_error("Failed to delete file.").
    static void removeFolderTree(const std::string& folder, FileTasks& tasks,
                                 const std::string& trusted = std::string());
    // "/removeDirectory": removeFolderTree, once the folder and every folder of its tree (on its
    // own mount) are shown to be root's alone: one that a user other than root may change is
    // refused before anything is removed, as "/uninstall" refuses it in the installation.
    static void runRemoveDirectory(const std::string& folder, FileTasks& tasks);
};

} // namespace Qor::KMS::Setup
