#pragma once

#include <Qor/Export.h>

namespace Qor::Platform {

// Functions the system calls around a fork of the process: `prepare` in the parent just before,
// `parent` in the parent just after, `child` in the new process, which holds only the thread
// that forked. For state that a child cannot take over as it stands (a mutex held by a thread
// that does not exist there, a queue the parent still owns). Registrations end when keyhub is
// unloaded. Any of the three may be null.
class KEYHUB_API ForkHandlers {
public:
    static void add(void (*prepare)(), void (*parent)(), void (*child)());
};

} // namespace Qor::Platform
