#pragma once

#include <Qor/Platform/SystemInfo.h>

namespace Qor::Platform {

// The facts of a Linux machine: the password database, uname, /etc/os-release and the DMI
// tables in /sys.
class LinuxSystemInfo : public SystemInfo {
public:
    std::string userName() const override;
    std::string computerName() const override;
    std::string machine() const override;
    ProcessorArchitecture architecture() const override;
    std::string osName() const override;
    std::string kernel() const override;
    bool virtualised() const override;
    std::string biosSerialNumber() const override;
};

} // namespace Qor::Platform
