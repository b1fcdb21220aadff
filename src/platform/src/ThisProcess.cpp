#include <Qor/Platform/ThisProcess.h>

#include <Qor/Platform/PlatformError.h>

#include <cerrno>
#include <climits>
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
    if (!::getcwd(buffer, sizeof buffer) || buffer[0] != '/')
        throw PlatformError::fromErrno("cannot read the working folder", errno ? errno : ENOENT);
    return buffer;
}

} // namespace Qor::Platform::ThisProcess
