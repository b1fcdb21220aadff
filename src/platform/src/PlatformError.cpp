#include <Qor/Platform/PlatformError.h>

#include <cstring>

namespace Qor::Platform {

PlatformError::PlatformError(int code, const std::string& text) : std::runtime_error(text), code_(code) {}

PlatformError::~PlatformError() = default;

PlatformError PlatformError::fromErrno(const std::string& context, int err)
{
    char buf[256];
    // GNU strerror_r may return a static text instead of filling buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    return PlatformError(err, context + ": " + text);
}

} // namespace Qor::Platform
