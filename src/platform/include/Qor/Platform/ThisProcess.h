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

} // namespace Qor::Platform::ThisProcess
