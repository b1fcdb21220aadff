#include "PosixFileOperations.h"

#include "Fd.h"
#include "Files.h"

#include <Qor/Platform/PlatformError.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace Qor::Platform {

namespace {

void writeAll(int from, int to, const std::string& destination)
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n == 0)
            return;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw PlatformError::fromErrno("cannot read the copy's source for " + destination, errno);
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(to, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                throw PlatformError::fromErrno("cannot write " + destination, errno);
            }
            done += w;
        }
    }
}

} // namespace

void PosixFileOperations::copyFile(const std::string& source, const std::string& destination)
{
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0)
        throw PlatformError::fromErrno("cannot open " + source, errno);
    struct stat st;
    if (::fstat(in.get(), &st) != 0)
        throw PlatformError::fromErrno("cannot read " + source, errno);
    if (S_ISDIR(st.st_mode))
        throw PlatformError(EISDIR, source + " is a folder");

    // Written beside the destination, so the rename below stays on one file system.
    std::string temporary = destination + ".XXXXXX";
    Fd out(::mkostemp(&temporary[0], O_CLOEXEC));
    if (out.get() < 0)
        throw PlatformError::fromErrno("cannot write beside " + destination, errno);
    try {
        if (::fchmod(out.get(), st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID)) != 0)
            throw PlatformError::fromErrno("cannot set the mode of " + destination, errno);
        writeAll(in.get(), out.get(), destination);
        if (const int err = out.close())
            throw PlatformError::fromErrno("cannot write " + destination, err);
        if (::rename(temporary.c_str(), destination.c_str()) != 0)
            throw PlatformError::fromErrno("cannot replace " + destination, errno);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
}

void PosixFileOperations::rename(const std::string& source, const std::string& destination)
{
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
    if (::rmdir(path.c_str()) != 0)
        throw PlatformError::fromErrno("cannot remove " + path, errno);
}

std::vector<FolderEntry> PosixFileOperations::list(const std::string& folder) const
{
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir)
        throw PlatformError::fromErrno("cannot list " + folder, errno);
    std::vector<FolderEntry> out;
    errno = 0;
    while (const dirent* d = ::readdir(dir.get())) {
        const std::string name = d->d_name;
        if (name == "." || name == "..")
            continue;
        FolderEntry entry;
        entry.name = name;
        struct stat st;
        entry.folder = ::fstatat(::dirfd(dir.get()), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                       S_ISDIR(st.st_mode);
        out.push_back(std::move(entry));
        errno = 0;
    }
    if (errno != 0)
        throw PlatformError::fromErrno("cannot list " + folder, errno);
    return out;
}

bool PosixFileOperations::exists(const std::string& path) const
{
    return Files::exists(path);
}

} // namespace Qor::Platform
