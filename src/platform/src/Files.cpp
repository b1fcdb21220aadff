#include "Files.h"

#include "Fd.h"

#include <Qor/Platform/PlatformError.h>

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

void copyAll(int from, int to, const std::string& destination)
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
        if (const int err = writeFully(to, buffer, static_cast<std::size_t>(n)))
            throw PlatformError::fromErrno("cannot write " + destination, err);
    }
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
