#pragma once

#include <optional>
#include <string>
#include <vector>

// File helpers of the certificate stores and key containers: every write lands whole or not at
// all (temporary file in the same folder, then rename), so a reader in another process never
// sees half an entry.
namespace Qor::Platform::SecureFiles {

// Creates the folder and the missing ones above it with the mode given. With privateToOwner,
// the folder itself must belong to this user and be closed to others (it holds secrets).
void makeFolder(const std::string& path, unsigned mode, bool privateToOwner = false);

// Replaces the file's content in one step.
void writeAtomic(const std::string& path, const std::string& bytes, unsigned mode);

// Creates the file with that content in one step; false (nothing written) when it exists.
bool createExclusive(const std::string& path, const std::string& bytes, unsigned mode);

// The content, or nothing when the file does not exist.
std::optional<std::string> readIfExists(const std::string& path);

// False when there was nothing to remove.
bool removeIfExists(const std::string& path);

// Names in the folder (none when it does not exist), without "." and "..".
std::vector<std::string> list(const std::string& folder);

// A name as one safe path component: letters, digits and "-_{}" stay, everything else (and a
// leading ".") becomes %XX; with lowerCase, ASCII letters are folded first.
std::string encodeName(const std::string& name, bool lowerCase);
std::string decodeName(const std::string& encoded);

// An exclusive advisory lock (flock) on the file, created 0600 when missing, held while the
// object lives; the kernel drops it when the process dies. Each object opens the file anew, so
// two objects exclude each other also within one process.
class FileLock {
public:
    // Without wait, returns at once; held() then tells whether the lock was free.
    explicit FileLock(const std::string& path, bool wait = true);
    ~FileLock();

    bool held() const noexcept { return fd_ >= 0; }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_;
};

// The FileLock of a folder's ".lock" file.
class FolderLock : public FileLock {
public:
    explicit FolderLock(const std::string& folder) : FileLock(folder + "/.lock") {}
};

} // namespace Qor::Platform::SecureFiles
