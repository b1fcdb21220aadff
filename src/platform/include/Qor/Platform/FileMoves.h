#pragma once

#include <Qor/Export.h>

#include <string>

namespace Qor::Platform {

// Moves a file, in one step, to a path where nothing is yet: false, with nothing moved, when
// something is already there (another process got there first). Other failures throw
// PlatformError.
KEYHUB_API bool moveIfAbsent(const std::string& from, const std::string& to);

} // namespace Qor::Platform
