#pragma once

#include <Qor/Export.h>
#include <Qor/Platform/ForkHandlers.h>

#include <functional>
#include <thread>
#include <utility>

namespace Qor::Platform {

// The host's asynchronous signals (SIGTERM, SIGINT, SIGCHLD, ...) are the host's: a thread of
// keyhub never takes one, so a handler that ends the process (exit() from a SIGTERM handler) never
// runs on a thread of ours, which would then have to end itself. While one lives, the calling
// thread has every asynchronous signal blocked, and every thread it starts inherits that; the
// faults a thread causes itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT)
// stay deliverable. Each thread keyhub makes is made inside one, Poco's pools included (their
// constructor and every start, either of which may make a thread).
class KEYHUB_API SignalsBlocked {
public:
    SignalsBlocked() noexcept;
    ~SignalsBlocked();
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    // The caller's own mask, given back at the end (a sigset_t).
    alignas(8) unsigned char anterior_[128];
};

// The end of a thread's work in a thread of keyhub's: what libraries with process-wide locks keep
// for the thread (OpenSSL's records of it) is let go here, inside a fork's Section, and not at
// the thread's exit, where OpenSSL takes one of its locks with nothing that a fork waits for.
// A later call on the thread makes its records again. Call it holding no lock of ours.
KEYHUB_API void endOfThreadsWork();

// A thread of keyhub's: started with every asynchronous signal blocked, inside a fork's Section,
// its work ended by endOfThreadsWork.
// The C library gives a new thread the stack a finished thread left, and frees that thread's
// thread-local memory of the libraries loaded later (keyhub's, the C++ library's in a host that
// loaded it with keyhub) after it took the stack, with nothing that a fork waits for: a child
// forked in between holds the stack as the parent's thread's, and frees that memory again when
// its own first thread takes it. Call it holding no lock that a fork's prepare takes.
template <typename F, typename... Args>
std::thread startThread(F&& f, Args&&... args)
{
    ForkHandlers::Section antesDoFork;
    SignalsBlocked semSinais;
    return std::thread(
        [](auto&& trabalho, auto&&... argumentos) {
            struct Fim {
                ~Fim() { endOfThreadsWork(); }
            } fim;
            std::invoke(std::move(trabalho), std::move(argumentos)...);
        },
        std::forward<F>(f), std::forward<Args>(args)...);
}

// Joins `t` when it was started; when `t` is the calling thread (an end that joins keyhub's
// threads, run on one of them: a host's exit() there), leaves it instead of joining itself.
inline void joinUnlessCalling(std::thread& t)
{
    if (!t.joinable())
        return;
    if (t.get_id() == std::this_thread::get_id())
        t.detach();
    else
        t.join();
}

} // namespace Qor::Platform
