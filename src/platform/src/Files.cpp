#include "Files.h"

#include "Fd.h"

#include <Qor/Platform/PlatformError.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <fcntl.h>
#include <sys/stat.h>

namespace Qor::Platform::Files {

bool exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::string parentOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return std::string();
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

void makeDirectories(const std::string& path, mode_t mode)
{
    if (path.empty() || path == "/")
        return;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode))
            throw PlatformError(ENOTDIR, path + " is not a folder");
        return;
    }
    makeDirectories(parentOf(path), mode);
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        throw PlatformError::fromErrno("cannot create " + path, errno);
}

bool readWhole(const std::string& path, std::string& out)
{
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            return false;
        out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return !in.bad();
    } catch (const std::exception&) {
        out.clear();
        return false;
    }
}

int openPlainFileAt(int folder, const std::string& name, const std::string& path, struct stat& st)
{
    Fd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0)
        throw PlatformError::fromErrno("cannot open " + path, errno);
    if (::fstat(fd.get(), &st) != 0)
        throw PlatformError::fromErrno("cannot read " + path, errno);
    if (!S_ISREG(st.st_mode))
        throw PlatformError(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, path + " is no plain file");
    const int opened = fd.get();
    fd.release();
    return opened;
}

std::size_t readSome(int fd, char* buffer, std::size_t size, const std::string& what)
{
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            throw PlatformError::fromErrno("cannot read " + what, errno);
    }
}

void copyAll(int from, int to, const std::string& destination)
{
    char buffer[65536];
    while (const std::size_t n = readSome(from, buffer, sizeof buffer, "the copy's source for " + destination))
        if (const int err = writeFully(to, buffer, n))
            throw PlatformError::fromErrno("cannot write " + destination, err);
}

void replaceWithCopy(int in, mode_t mode, int folder, const std::string& name, const std::string& destination)
{
    static std::atomic<unsigned> counter{0};
    std::string temporary;
    Fd out;
    for (int attempt = 0; out.get() < 0; ++attempt) {
        temporary = name + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        out.reset(::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (out.get() < 0 && (errno != EEXIST || attempt == 100))
            throw PlatformError::fromErrno("cannot write beside " + destination, errno);
    }
    try {
        if (::fchmod(out.get(), mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID)) != 0)
            throw PlatformError::fromErrno("cannot set the mode of " + destination, errno);
        copyAll(in, out.get(), destination);
        if (::fsync(out.get()) != 0)
            throw PlatformError::fromErrno("cannot write " + destination, errno);
        if (const int err = out.close())
            throw PlatformError::fromErrno("cannot write " + destination, err);
        if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0)
            throw PlatformError::fromErrno("cannot replace " + destination, errno);
    } catch (...) {
        ::unlinkat(folder, temporary.c_str(), 0);
        throw;
    }
    // And the rename on the disk before the caller goes on (to delete the source of a move).
    if (::fsync(folder) != 0)
        throw PlatformError::fromErrno("cannot flush the folder of " + destination, errno);
}

std::vector<FolderEntry> readEntries(DIR* dir, const std::string& what)
{
    std::vector<FolderEntry> out;
    errno = 0;
    while (const dirent* d = ::readdir(dir)) {
        const std::string name = d->d_name;
        if (name == "." || name == "..")
            continue;
        FolderEntry entry;
        entry.name = name;
        struct stat st;
        entry.folder = ::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                       S_ISDIR(st.st_mode);
        out.push_back(std::move(entry));
        errno = 0;
    }
    if (errno != 0)
        throw PlatformError::fromErrno("cannot list " + what, errno);
    return out;
}

} // namespace Qor::Platform::Files
