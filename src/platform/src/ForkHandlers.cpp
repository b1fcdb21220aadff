#include <Qor/Platform/ForkHandlers.h>

#include <pthread.h>

namespace Qor::Platform {

void ForkHandlers::add(void (*prepare)(), void (*parent)(), void (*child)())
{
    ::pthread_atfork(prepare, parent, child);
}

} // namespace Qor::Platform
