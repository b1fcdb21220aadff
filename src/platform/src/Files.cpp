#include "Files.h"

#include <Qor/Platform/PlatformError.h>

#include <cerrno>
#include <fstream>
#include <iterator>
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

} // namespace Qor::Platform::Files
