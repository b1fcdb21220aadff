#pragma once

#include <Qor/Export.h>

namespace Qor::Platform {

// Functions the system calls around a fork of the process: `prepare` in the parent just before,
// `parent` in the parent just after, `child` in the new process, which holds only the thread
// that forked. For state that a child cannot take over as it stands (a mutex held by a thread
// that does not exist there, a queue the parent still owns). Any of the three may be null.
class KEYHUB_API ForkHandlers {
public:
    // Registrations end when keyhub is unloaded.
    static void add(void (*prepare)(), void (*parent)(), void (*child)());
    // Registrations end when the shared object `owner` names is unloaded: where the functions
    // live, which may go before keyhub. `owner` is that object's own &__dso_handle.
    static void add(void (*prepare)(), void (*parent)(), void (*child)(), void* owner);
};

} // namespace Qor::Platform
