#include <Qor/Platform/SystemInfo.h>

#include <Qor/Platform/ForkHandlers.h>

#include "Seam.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace Qor::Platform {

SystemInfo::~SystemInfo() = default;

bool SystemInfo::administrator() const
{
    return ::geteuid() == 0;
}

unsigned long SystemInfo::currentThreadId()
{
    return static_cast<unsigned long>(::gettid());
}

bool SystemInfo::isMainThread()
{
    return ::gettid() == ::getpid();
}

int SystemInfo::lastErrorCode()
{
    return errno;
}

std::string SystemInfo::errorText(int code)
{
    char buf[256];
    // GNU strerror_r may return a static text instead of filling buf.
    return strerror_r(code, buf, sizeof buf);
}

int SystemInfo::keepMemoryPrivate()
{
    const struct rlimit semCore = {0, 0};
    if (::setrlimit(RLIMIT_CORE, &semCore) != 0)
        return errno;
    // Not dumpable: no core file whatever the limit, and ptrace or /proc/<pid>/mem by another
    // process needs the privilege to trace any process.
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        return errno;
    return 0;
}

std::optional<std::string> SystemInfo::environment(const std::string& name)
{
    const char* value = std::getenv(name.c_str());
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

// The C library writes the environment under a lock of its own, which a fork leaves as it finds
// it: each write is a fork's section.
int SystemInfo::setEnvironment(const std::string& name, const std::string& value)
{
    const ForkHandlers::Section section;
    if (::setenv(name.c_str(), value.c_str(), 1) != 0)
        return errno;
    return 0;
}

std::optional<std::string> SystemInfo::takeEnvironment(const std::string& name)
{
    const ForkHandlers::Section section;
    char* value = std::getenv(name.c_str());
    if (value == nullptr)
        return std::nullopt;
    std::string copy(value);
    // Once unset, nothing refers to those bytes any more: the start-up block or a string that
    // setenv allocated and never frees.
    ::unsetenv(name.c_str());
    std::memset(value, 0, copy.size());
    return copy;
}

std::shared_ptr<SystemInfo> SystemInfo::system()
{
    return Seam<SystemInfo>::get();
}

void SystemInfo::replace(std::shared_ptr<SystemInfo> info)
{
    Seam<SystemInfo>::replace(std::move(info));
}

} // namespace Qor::Platform
