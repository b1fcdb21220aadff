/*
 * Carries out file operations with POSIX calls and turns their failures into PlatformError. Both
 * copyFile and writeFile work beside the destination, so the final rename stays within one folder.
 * The remaining methods wrap one system call or hand the work to Files.
 */
#include "PosixFileOperations.h"

#include "Fd.h"
#include "Files.h"

#include <Qor/Platform/PlatformError.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace Qor::Platform {

void PosixFileOperations::copyFile(const std::string& source, const std::string& destination)
{
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0)
        throw PlatformError::fromErrno("cannot open " + source, errno);
    struct stat st;
    // Asks the open descriptor, not the path, so the details belong to the very file that is
    // copied.
    if (::fstat(in.get(), &st) != 0)
        throw PlatformError::fromErrno("cannot read " + source, errno);
    if (S_ISDIR(st.st_mode))
        throw PlatformError(EISDIR, source + " is a folder");

    // Written beside the destination, so that its rename stays on one file system.
    const std::size_t slash = destination.find_last_of('/');
    // "a/b" gives folder "a" and name "b", "/b" gives "/" and "b". For a bare "b", slash is npos
    // and slash + 1 wraps to 0, so the whole string is the name.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : destination.substr(0, slash);
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        throw PlatformError::fromErrno("cannot write beside " + destination, errno);
    Files::replaceWithCopy(in.get(), st, Files::Copying::Copy, dir.get(), destination.substr(slash + 1), destination);
}

void PosixFileOperations::writeFile(const std::string& path, const std::string& bytes)
{
    // A new file gets what the user's file-creation mask gives; a replaced one keeps its mode.
    struct stat st;
    const bool existing = ::stat(path.c_str(), &st) == 0;
    // The process id separates processes and the atomic counter separates threads and calls.
    static std::atomic<unsigned> counter{0};
    std::string temporary;
    Fd out;
    for (int attempt = 0; out.get() < 0; ++attempt) {
        temporary = path + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        // O_EXCL refuses a name already in use; only that error leads to another try, up to 101 in
        // all. A replacement starts at 0600, so others cannot read it before its final mode is
        // set.
        out.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, existing ? 0600 : 0666));
        if (out.get() < 0 && (errno != EEXIST || attempt == 100))
            throw PlatformError::fromErrno("cannot write beside " + path, errno);
    }
    try {
        if (existing && ::fchmod(out.get(), st.st_mode & 0777) != 0)
            throw PlatformError::fromErrno("cannot set the mode of " + path, errno);
        if (const int err = writeFully(out.get(), bytes.data(), bytes.size()))
            throw PlatformError::fromErrno("cannot write " + path, err);
        // Flushed before the rename, so that path does not come to name data that was never
        // written out. A failure up to and including the rename leaves the old file in place.
        if (::fsync(out.get()) != 0)
            throw PlatformError::fromErrno("cannot write " + path, errno);
        if (const int err = out.close())
            throw PlatformError::fromErrno("cannot write " + path, err);
        if (::rename(temporary.c_str(), path.c_str()) != 0)
            throw PlatformError::fromErrno("cannot replace " + path, errno);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
}

void PosixFileOperations::rename(const std::string& source, const std::string& destination)
{
    // Replaces an existing destination file in one step, but cannot move across file systems.
    if (::rename(source.c_str(), destination.c_str()) != 0)
        throw PlatformError::fromErrno("cannot rename " + source + " to " + destination, errno);
}

void PosixFileOperations::deleteFile(const std::string& path)
{
    if (::unlink(path.c_str()) != 0)
        throw PlatformError::fromErrno("cannot delete " + path, errno);
}

void PosixFileOperations::removeFolder(const std::string& path)
{
    // rmdir takes only an empty folder.
    if (::rmdir(path.c_str()) != 0)
        throw PlatformError::fromErrno("cannot remove " + path, errno);
}

std::vector<FolderEntry> PosixFileOperations::list(const std::string& folder) const
{
    // The deleter is not run for a null pointer, so a failed opendir needs no cleanup.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir)
        throw PlatformError::fromErrno("cannot list " + folder, errno);
    return Files::readEntries(dir.get(), folder);
}

bool PosixFileOperations::exists(const std::string& path) const
{
    return Files::exists(path);
}

} // namespace Qor::Platform
