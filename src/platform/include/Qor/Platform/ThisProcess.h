#pragma once

#include <Qor/Export.h>

#include <string>

namespace Qor::Platform::ThisProcess {

// The process's umask, left as it was.
KEYHUB_API unsigned umask();
// The user whose rights the process uses.
KEYHUB_API unsigned effectiveUser();
// The working folder, as the kernel names it (no link in it); PlatformError when it has none.
KEYHUB_API std::string workingFolder();
// Marks every descriptor of this process that is open on the file `path` names close-on-exec:
// one that a library opened without it (Poco's log file channel), so that a program the host
// starts by its own means does not inherit it. Nothing is done when the file is not there.
KEYHUB_API void keepFromChildren(const std::string& path) noexcept;

} // namespace Qor::Platform::ThisProcess
