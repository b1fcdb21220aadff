/*
 * Holds signals back from a thread during an object's lifetime, and frees OpenSSL's per-thread
 * state.
 */
#include <Qor/Platform/Threads.h>

#include <Qor/Platform/OpenSsl.h>

#include <openssl/crypto.h>
#include <pthread.h>
#include <signal.h>

namespace Qor::Platform {

static_assert(sizeof(sigset_t) <= 128, "SignalsBlocked keeps a sigset_t");

SignalsBlocked::SignalsBlocked() noexcept
{
    sigset_t todos;
    sigfillset(&todos);
    // A fault in the thread itself raises most of these; blocked, it would end the process without
    // reaching a handler.
    for (int sincrono : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT})
        sigdelset(&todos, sincrono);
    pthread_sigmask(SIG_BLOCK, &todos, reinterpret_cast<sigset_t*>(anterior_));
}

SignalsBlocked::~SignalsBlocked()
{
    pthread_sigmask(SIG_SETMASK, reinterpret_cast<const sigset_t*>(anterior_), nullptr);
}

void endOfThreadsWork()
{
    const OpenSsl::Section openSsl;
    OPENSSL_thread_stop();
}

} // namespace Qor::Platform
