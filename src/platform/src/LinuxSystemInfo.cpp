/*
 * Answers questions about the machine and its user by asking the system anew on each call, with
 * nothing cached. A user name, host name, system name or serial number that cannot be read comes
 * back empty rather than as an error. The architecture is worked out from the machine name uname
 * reports.
 */
#include "LinuxSystemInfo.h"

#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

namespace Qor::Platform {

namespace {

// The value of one key of an os-release file, without its quotes.
std::string osReleaseValue(const std::string& wanted)
{
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(file);
        if (!in)
            continue;
        std::string line;
        while (std::getline(in, line)) {
            const std::size_t eq = line.find('=');
            // The whole text before the '=' must match, so asking for NAME does not pick up
            // PRETTY_NAME.
            if (eq == std::string::npos || line.compare(0, eq, wanted) != 0 || eq != wanted.size())
                continue;
            std::string value = line.substr(eq + 1);
            // Quotes go only as a matching pair; the size test keeps a lone quote from being taken
            // for both ends.
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
                value = value.substr(1, value.size() - 2);
            return value;
        }
        // The first file that opens decides: without the key in it, the second is not tried.
        return std::string();
    }
    return std::string();
}

struct utsname unameOf()
{
    struct utsname u {};
    if (::uname(&u) != 0)
        return {};
    return u;
}

} // namespace

std::string LinuxSystemInfo::userName() const
{
    struct passwd pwd;
    struct passwd* result = nullptr;
    std::vector<char> buf(16384);
    // A user with no entry gives 0 and a null result, so both are tested. The name points into buf
    // and is copied out on return.
    if (getpwuid_r(geteuid(), &pwd, buf.data(), buf.size(), &result) == 0 && result && result->pw_name)
        return result->pw_name;
    return std::string();
}

std::string LinuxSystemInfo::computerName() const
{
    char buf[256] = {};
    // A truncated name may come without a terminator; the last byte, held back here, stays zero
    // and ends it.
    if (gethostname(buf, sizeof buf - 1) != 0)
        return std::string();
    return buf;
}

std::string LinuxSystemInfo::machine() const
{
    return unameOf().machine;
}

ProcessorArchitecture LinuxSystemInfo::architecture() const
{
    struct Row {
        const char* machine;
        ProcessorArchitecture architecture;
    };
    static const Row rows[] = {
        {"x86_64", ProcessorArchitecture::Amd64}, {"i386", ProcessorArchitecture::X86},
        {"i486", ProcessorArchitecture::X86},     {"i586", ProcessorArchitecture::X86},
        {"i686", ProcessorArchitecture::X86},     {"aarch64", ProcessorArchitecture::Arm64},
    };
    const std::string m = machine();
    for (const Row& r : rows)
        if (m == r.machine)
            return r.architecture;
    return ProcessorArchitecture::Other;
}

std::string LinuxSystemInfo::osName() const
{
    std::string name = osReleaseValue("PRETTY_NAME");
    // The fallback needs NAME: "Foo" and "1.2" give "Foo 1.2", but a VERSION alone gives an empty
    // string.
    if (name.empty()) {
        name = osReleaseValue("NAME");
        const std::string version = osReleaseValue("VERSION");
        if (!name.empty() && !version.empty())
            name += " " + version;
    }
    return name;
}

std::string LinuxSystemInfo::kernel() const
{
    const struct utsname u = unameOf();
    return std::string(u.sysname) + " " + u.release;
}

bool LinuxSystemInfo::virtualised() const
{
    const char* v = std::getenv("KEYHUB_VIRTUALISED");
    return v && std::string(v) == "1";
}

std::string LinuxSystemInfo::biosSerialNumber() const
{
    std::ifstream in("/sys/class/dmi/id/product_serial");
    std::string serial;
    if (in)
        std::getline(in, serial);
    // Linux normally lets only root read this file, so for other users the result is empty.
    return serial;
}

} // namespace Qor::Platform
