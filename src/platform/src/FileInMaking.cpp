#include <Qor/Platform/FileInMaking.h>

#include "Fd.h"
#include "Files.h"

#include <Qor/Platform/Locations.h>
#include <Qor/Platform/OpenFolder.h>
#include <Qor/Platform/PlatformError.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace Qor::Platform {

namespace {

const char kLockSuffix[] = ".lock";

// Whether the descriptor still names the entry of that name in the folder: a lock file another
// party removed (a cleaner that found it free) is no lock of the name any more.
bool stillNamed(int fd, int folder, const std::string& name)
{
    struct stat held {}, named {};
    return ::fstat(fd, &held) == 0 && ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

void removeIfThere(int folder, const std::string& name, const std::string& path)
{
    if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT)
        throw PlatformError::fromErrno("cannot remove " + path, errno);
}

} // namespace

FileInMaking::FileInMaking(const std::string& path) : lock_(path + kLockSuffix), fd_(-1)
{
    for (;;) {
        Fd fd(::open(lock_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0)
            throw PlatformError::fromErrno("cannot make the lock " + lock_, errno);
        // A cleaner holds it only while it removes what a dead maker of this very name left.
        int locked;
        while ((locked = ::flock(fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (locked != 0)
            throw PlatformError::fromErrno("cannot take the lock " + lock_, errno);
        if (stillNamed(fd.get(), AT_FDCWD, lock_)) {
            fd_ = fd.get();
            fd.release();
            return;
        }
    }
}

FileInMaking::~FileInMaking()
{
    ::unlink(lock_.c_str());
    ::close(fd_);
}

std::vector<std::string> FileInMaking::removeAbandoned(const std::string& folderPath, const std::string& prefix)
{
    std::vector<std::string> removed;
    Fd folder(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) {
        if (errno == ENOENT)
            return removed;
        throw PlatformError::fromErrno("cannot open " + folderPath, errno);
    }
    const OpenFolder listed = OpenFolder::open(folderPath);
    const std::size_t suffix = sizeof kLockSuffix - 1;
    for (const FolderEntry& entry : listed.list()) {
        const std::string& name = entry.name;
        if (entry.folder || name.size() <= prefix.size() + suffix || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - suffix, suffix, kLockSuffix) != 0)
            continue;
        Fd lock(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (lock.get() < 0)
            continue;
        // Held: its maker lives. Gone or replaced since it was opened: a maker's new one.
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0 || !stillNamed(lock.get(), folder.get(), name))
            continue;
        const std::string made = name.substr(0, name.size() - suffix);
        const std::string path = Locations::join(folderPath, made);
        Files::removeUnfinishedCopy(folder.get(), made, path);
        removeIfThere(folder.get(), made + "-journal", path + "-journal");
        removeIfThere(folder.get(), made, path);
        // Last, under the lock: a maker of the same name that comes meanwhile waits for it, and
        // then makes a lock file of its own.
        removeIfThere(folder.get(), name, Locations::join(folderPath, name));
        removed.push_back(path);
    }
    return removed;
}

} // namespace Qor::Platform
