#pragma once

#include <Qor/Export.h>

#include <stdexcept>
#include <string>

namespace Qor::Platform {

// A failure of an operating-system service. The code is the errno value (or the Windows-style
// code a service documents, such as 2 for "not found"), so callers can log "error: 0x..." lines
// as the Windows code would.
class KEYHUB_API PlatformError : public std::runtime_error {
public:
    PlatformError(int code, const std::string& text);
    ~PlatformError() override;

    int code() const noexcept { return code_; }

    // A PlatformError for errno, with strerror's text after the given context.
    static PlatformError fromErrno(const std::string& context, int err);

private:
    int code_;
};

} // namespace Qor::Platform
