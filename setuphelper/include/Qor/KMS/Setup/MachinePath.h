#pragma once

#include <string>
#include <vector>

namespace Qor::KMS::Setup {

// The machine-wide Path: a list of folders separated by ";", kept in the registry stand-in's
// machine environment key. Entries are compared whole (a trailing "/" aside), with letter case,
// so that a folder that merely begins with the installation folder's text is never touched.
// The process environment is left alone.
class MachinePath {
public:
    // The list with each folder appended once, unless an entry names it already.
    static std::string withEntries(const std::string& path, const std::vector<std::string>& folders);
    // The list without any entry that names one of the folders; the other entries stay as
    // they were.
    static std::string withoutEntries(const std::string& path, const std::vector<std::string>& folders);

    // Adds the folders to the machine Path, or removes them, in one registry update. A missing
    // Path counts as empty. Throws winreg::RegException.
    static void addToMachinePath(const std::vector<std::string>& folders);
    static void removeFromMachinePath(const std::vector<std::string>& folders);

    // "/addPath" and "/removePath": the installation folder and its 32-bit module folder.
    static void runAddPath();
    static void runRemovePath();
};

} // namespace Qor::KMS::Setup
