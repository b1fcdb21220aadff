#include <Qor/Platform/FileMoves.h>

#include <Qor/Platform/PlatformError.h>

#include <cerrno>
#include <unistd.h>

namespace Qor::Platform {

bool moveIfAbsent(const std::string& from, const std::string& to)
{
    // A hard link is created only where no name exists; dropping the old name completes the move.
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST)
            return false;
        throw PlatformError::fromErrno("link " + from + " " + to, errno);
    }
    ::unlink(from.c_str());
    return true;
}

} // namespace Qor::Platform
