#include <Qor/Platform/OpenFolder.h>

#include "Files.h"

#include "Fd.h"

#include <Qor/Platform/Locations.h>
#include <Qor/Platform/PlatformError.h>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <memory>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Qor::Platform {

namespace {

const int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string withoutTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The mount a descriptor lies on: its mount id where the kernel tells it, and its device.
struct Mount {
    unsigned long long id = 0;
    bool hasId = false;
    unsigned long long device = 0;
    bool root = false;
};

Mount mountOf(int fd, const char* name)
{
    struct statx st;
    if (::statx(fd, name, AT_SYMLINK_NOFOLLOW | (*name ? 0 : AT_EMPTY_PATH), STATX_BASIC_STATS | STATX_MNT_ID, &st) != 0)
        throw PlatformError::fromErrno("cannot read the mount of a folder", errno);
    Mount m;
    m.hasId = (st.stx_mask & STATX_MNT_ID) != 0;
    m.id = st.stx_mnt_id;
    m.device = (static_cast<unsigned long long>(st.stx_dev_major) << 32) | st.stx_dev_minor;
    m.root = (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (st.stx_attributes & STATX_ATTR_MOUNT_ROOT);
    return m;
}

// Opens the folder at `rest` (names joined by '/', none of them "." or "..") below the folder
// without following a link at any component, in one step; -1 with errno ENOSYS where the
// kernel (or a filter in front of it) does not offer that.
int openBelow(int fd, const std::string& rest)
{
#ifdef SYS_openat2
    struct open_how how = {};
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long opened = ::syscall(SYS_openat2, fd, rest.c_str(), &how, sizeof how);
    if (opened >= 0 || (errno != ENOSYS && errno != EPERM && errno != E2BIG))
        return static_cast<int>(opened);
#endif
    errno = ENOSYS;
    return -1;
}

void checkName(const std::string& name, const std::string& path)
{
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        throw PlatformError(EINVAL, "not a name inside a folder: " + path);
}

bool differ(const Mount& a, const Mount& b)
{
    return a.device != b.device || (a.hasId && b.hasId && a.id != b.id);
}

} // namespace

OpenFolder::OpenFolder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

OpenFolder::OpenFolder(OpenFolder&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_))
{
    other.fd_ = -1;
}

OpenFolder& OpenFolder::operator=(OpenFolder&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
    }
    return *this;
}

OpenFolder::~OpenFolder()
{
    if (fd_ >= 0)
        ::close(fd_);
}

OpenFolder OpenFolder::open(const std::string& pathGiven, const std::string& trustedGiven)
{
    const std::string path = withoutTrailingSlashes(pathGiven);
    if (path.empty() || path[0] != '/')
        throw PlatformError(EINVAL, "not an absolute path: " + pathGiven);
    std::string trusted = withoutTrailingSlashes(trustedGiven);
    const bool prefix = !trusted.empty() && trusted[0] == '/' &&
                        (path == trusted || trusted == "/" || path.compare(0, trusted.size() + 1, trusted + "/") == 0);
    if (!prefix) {
        const std::size_t slash = path.find_last_of('/');
        trusted = slash == 0 ? "/" : path.substr(0, slash);
    }
    Fd fd(::open(trusted.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0)
        throw PlatformError::fromErrno("cannot open " + trusted, errno);
    OpenFolder folder(fd.get(), trusted);
    fd.release();
    const std::vector<std::string> names = Locations::components(path.substr(trusted.size()));
    for (const std::string& name : names)
        if (name == "..")
            throw PlatformError(EINVAL, "a path that goes up: " + pathGiven);
    if (!names.empty()) {
        std::string rest;
        for (const std::string& name : names)
            rest += (rest.empty() ? "" : "/") + name;
        const int below = openBelow(folder.fd_, rest);
        if (below >= 0)
            return OpenFolder(below, path);
        if (errno != ENOSYS)
            throw PlatformError::fromErrno("cannot open " + path, errno);
        // One component at a time, each refused when it is a link.
        for (const std::string& name : names)
            folder = folder.child(name);
    }
    folder.path_ = path;
    return folder;
}

std::string OpenFolder::realPath() const
{
    char target[4096];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd_)).c_str(), target, sizeof target - 1);
    if (n <= 0 || target[0] != '/')
        return path_;
    return std::string(target, static_cast<std::size_t>(n));
}

OpenFolder::Kind OpenFolder::kind(const std::string& name) const
{
    struct stat st;
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return Kind::Missing;
        throw PlatformError::fromErrno("cannot read " + Locations::join(path_, name), errno);
    }
    if (S_ISLNK(st.st_mode))
        return Kind::Link;
    if (S_ISDIR(st.st_mode))
        return Kind::Folder;
    if (S_ISREG(st.st_mode))
        return Kind::File;
    return Kind::Other;
}

std::vector<FolderEntry> OpenFolder::list() const
{
    // The listing reads through a descriptor of its own, at the start of the folder.
    const int copy = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0)
        throw PlatformError::fromErrno("cannot list " + path_, errno);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(copy), ::closedir);
    if (!dir) {
        const int err = errno;
        ::close(copy);
        throw PlatformError::fromErrno("cannot list " + path_, err);
    }
    return Files::readEntries(dir.get(), path_);
}

OpenFolder OpenFolder::child(const std::string& name) const
{
    const std::string path = Locations::join(path_, name);
    checkName(name, path);
    const int fd = ::openat(fd_, name.c_str(), kFolderFlags);
    if (fd < 0)
        throw PlatformError::fromErrno("cannot open " + path, errno);
    return OpenFolder(fd, path);
}

bool OpenFolder::otherMount(const OpenFolder& other) const
{
    return differ(mountOf(fd_, ""), mountOf(other.fd_, ""));
}

bool OpenFolder::mountRoot() const
{
    const Mount self = mountOf(fd_, "");
    if (self.root)
        return true;
    // Kernels that do not flag mount roots: the folder's parent lies on another mount.
    return differ(self, mountOf(fd_, ".."));
}

bool OpenFolder::writableByOthers(const std::string& name) const
{
    struct stat st;
    const int r = name.empty() ? ::fstat(fd_, &st) : ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    if (r != 0)
        throw PlatformError::fromErrno("cannot examine " + Locations::join(path_, name), errno);
    return (st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

std::string OpenFolder::readFile(const std::string& name) const
{
    const std::string path = Locations::join(path_, name);
    struct stat st;
    Fd fd(Files::openPlainFileAt(fd_, name, path, st));
    std::string text;
    char buffer[65536];
    while (const std::size_t n = Files::readSome(fd.get(), buffer, sizeof buffer, path))
        text.append(buffer, n);
    return text;
}

void OpenFolder::removeEntry(const std::string& name)
{
    if (::unlinkat(fd_, name.c_str(), 0) != 0)
        throw PlatformError::fromErrno("cannot delete " + Locations::join(path_, name), errno);
}

void OpenFolder::removeFolder(const std::string& name)
{
    if (::unlinkat(fd_, name.c_str(), AT_REMOVEDIR) != 0)
        throw PlatformError::fromErrno("cannot remove " + Locations::join(path_, name), errno);
}

void OpenFolder::renameEntry(const std::string& name, const OpenFolder& to, const std::string& toName) const
{
    const std::string source = Locations::join(path_, name);
    const std::string destination = Locations::join(to.path_, toName);
    checkName(name, source);
    checkName(toName, destination);
    if (::renameat(fd_, name.c_str(), to.fd_, toName.c_str()) != 0)
        throw PlatformError::fromErrno("cannot rename " + source + " to " + destination, errno);
}

void OpenFolder::copyEntry(const std::string& name, const OpenFolder& to, const std::string& toName) const
{
    const std::string source = Locations::join(path_, name);
    const std::string destination = Locations::join(to.path_, toName);
    checkName(name, source);
    checkName(toName, destination);
    struct stat st;
    Fd in(Files::openPlainFileAt(fd_, name, source, st));
    Files::replaceWithCopy(in.get(), st, Files::Copying::Move, to.fd_, toName, destination);
}

void OpenFolder::flush() const
{
    if (::fsync(fd_) != 0)
        throw PlatformError::fromErrno("cannot flush " + path_, errno);
}

} // namespace Qor::Platform
