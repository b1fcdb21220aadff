#include "Files.h"

#include <Qor/Platform/PlatformError.h>

#include <cerrno>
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

} // namespace Qor::Platform::Files
