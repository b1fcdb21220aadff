/*
 * Runs a function on a thread's value as that thread ends, through a POSIX key made once per
 * object and set by each thread for itself.
 */
#include <Qor/Platform/ThreadObject.h>

#include <Qor/Platform/PlatformError.h>

#include <pthread.h>

namespace Qor::Platform {

ThreadEnd::ThreadEnd(void (*atEnd)(void*))
{
    pthread_key_t key;
    const int err = pthread_key_create(&key, atEnd);
    if (err != 0)
        throw PlatformError(err, "cannot make a key of the threads");
    key_ = static_cast<unsigned>(key);
}

void ThreadEnd::give(void* value) const noexcept
{
    // With a null value, atEnd is not called for this thread.
    pthread_setspecific(static_cast<pthread_key_t>(key_), value);
}

} // namespace Qor::Platform
