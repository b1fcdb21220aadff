#include <Qor/Platform/ForkHandlers.h>

#include <pthread.h>

// What pthread_atfork calls with the caller's own handle; the C library exports it for that.
extern "C" int __register_atfork(void (*prepare)(), void (*parent)(), void (*child)(), void* dso);

namespace Qor::Platform {

void ForkHandlers::add(void (*prepare)(), void (*parent)(), void (*child)())
{
    ::pthread_atfork(prepare, parent, child);
}

void ForkHandlers::add(void (*prepare)(), void (*parent)(), void (*child)(), void* owner)
{
    ::__register_atfork(prepare, parent, child, owner);
}

} // namespace Qor::Platform
