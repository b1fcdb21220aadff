#pragma once

#include <Qor/Export.h>

#include <memory>
#include <string>
#include <vector>

namespace Qor::Platform {

class OpenFolder;

// One entry of a folder: its name (no path) and whether it is a folder itself. A symbolic link
// is never a folder here, so a walk over entries never leaves the tree it started in.
struct FolderEntry {
    std::string name;
    bool folder = false;
};

// Copying, deleting and listing files. Failures throw PlatformError with the errno value.
class KEYHUB_API FileOperations {
public:
    virtual ~FileOperations();

    // Copies the file over the destination, replacing it. The copy is written beside the
    // destination and renamed over it, so a failure leaves the old destination whole and a
    // program that has the old file mapped keeps its own copy. The copy and then the rename
    // are on the disk when it returns.
    virtual void copyFile(const std::string& source, const std::string& destination) = 0;
    // Writes the bytes as the whole content of the file. They go to a new file beside it that
    // is renamed over it once written and closed without error, so a failure (a full disk)
    // leaves the old file whole and no partial file behind.
    virtual void writeFile(const std::string& path, const std::string& bytes) = 0;
    // Gives the file (or link) the destination's name in one step, replacing what is there; a
    // program that has the old destination open or mapped keeps it. EXDEV when the two are on
    // different file systems, where a copy must do; a service that cannot rename at all
    // answers EXDEV too.
    virtual void rename(const std::string& source, const std::string& destination);
    // The same two on names inside folders held open (OpenFolder::renameEntry, copyEntry): no
    // path is looked up again and neither name is followed when it is a link.
    virtual void renameEntry(const OpenFolder& from, const std::string& name, const OpenFolder& to,
                             const std::string& toName);
    virtual void copyEntry(const OpenFolder& from, const std::string& name, const OpenFolder& to,
                           const std::string& toName);
    // A fresh entry of this process's own over the name (OpenFolder::placeEntry).
    virtual void placeEntry(const OpenFolder& from, const std::string& name, const OpenFolder& to,
                            const std::string& toName);
    // Deletes one file (never a folder).
    virtual void deleteFile(const std::string& path) = 0;
    // The same on a name inside a folder held open (OpenFolder::removeEntry): a link goes as the
    // link, and no path is looked up again.
    virtual void deleteEntry(OpenFolder& folder, const std::string& name);
    // Removes an empty folder.
    virtual void removeFolder(const std::string& path) = 0;
    // The entries of a folder, without "." and "..", in the order the system lists them.
    virtual std::vector<FolderEntry> list(const std::string& folder) const = 0;
    // Whether a file or a folder exists at the path.
    virtual bool exists(const std::string& path) const = 0;

    // The absolute path of an existing file or folder with every link and "." or ".." resolved.
    // Throws PlatformError (ENOENT when it does not exist).
    static std::string realPath(const std::string& path);

    // The process-wide service, unless a test replaced it.
    static std::shared_ptr<FileOperations> system();
    // Replaces the process-wide service (tests); nullptr restores the real one.
    static void replace(std::shared_ptr<FileOperations> operations);
};

} // namespace Qor::Platform
