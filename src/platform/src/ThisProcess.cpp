/*
 * Reads the umask, effective user and working folder of the process, and marks descriptors already
 * open on a given file so that programs started later do not inherit them.
 */
#include <Qor/Platform/ThisProcess.h>

#include <Qor/Platform/PlatformError.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Qor::Platform::ThisProcess {

unsigned umask()
{
    // The one call that reads it sets it too: it is given back at once.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return static_cast<unsigned>(mask);
}

unsigned effectiveUser()
{
    return static_cast<unsigned>(::geteuid());
}

std::string workingFolder()
{
    char buffer[PATH_MAX];
    // Linux can return a path without a leading slash for a folder outside the process's root, so
    // that counts as failure too; ENOENT is given when errno is zero.
    if (!::getcwd(buffer, sizeof buffer) || buffer[0] != '/')
        throw PlatformError::fromErrno("cannot read the working folder", errno ? errno : ENOENT);
    return buffer;
}

void keepFromChildren(const std::string& path) noexcept
{
    struct stat alvo {};
    if (::stat(path.c_str(), &alvo) != 0)
        return;
    DIR* pasta = ::opendir("/proc/self/fd");
    if (pasta == nullptr)
        return;
    // The listing's own descriptor appears in the listing and is passed over.
    const int propria = ::dirfd(pasta);
    while (const dirent* e = ::readdir(pasta)) {
        if (e->d_name[0] == '.')
            continue;
        const int fd = std::atoi(e->d_name);
        struct stat aberto {};
        // Device and inode identify the file, so a descriptor opened through another hard link
        // matches too.
        if (fd == propria || ::fstat(fd, &aberto) != 0 || aberto.st_dev != alvo.st_dev || aberto.st_ino != alvo.st_ino)
            continue;
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0)
            ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(pasta);
}

} // namespace Qor::Platform::ThisProcess
