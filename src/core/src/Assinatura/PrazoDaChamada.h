#pragma once

// The deadline of a call and its wait for a lock (the signature's turn, the account's renewal
// turn); not installed, not exported.

#include <Qor/Platform/NamedLock.h>

#include <chrono>
#include <mutex>

namespace Qor::KMS::interno {

// The deadline of the calling thread's call, from the call's start, for the whole scope of the
// object: every wait of the call for the service or for a lock (the signature's turn, the
// account's renewal) ends by it. Where the user answered a window the deadline starts anew: the
// user's time is not the service's. Without one, each wait starts a deadline of its own.
class PrazoDaChamada {
public:
    PrazoDaChamada();
    ~PrazoDaChamada();
    PrazoDaChamada(const PrazoDaChamada&) = delete;
    PrazoDaChamada& operator=(const PrazoDaChamada&) = delete;

    // The call's deadline; without a call, one that starts now.
    static std::chrono::steady_clock::time_point atual();
    // The user answered: the call's deadline starts again now.
    static void recomeca();

private:
    bool tinha_;
    std::chrono::steady_clock::time_point anterior_;
};

// Takes the lock in its turn among the waiters of every process of the user, sleeping until
// then: a deadline that passes first ends the wait with what `demorou` throws (by default
// Portal::ExcecaoPortalDemorado: what holds the lock waits on the login service), the end of the
// process or module (interrupted renewals) with ExcecaoOperacaoCancelada, at once.
std::unique_lock<Platform::NamedLock> travaAte(Platform::NamedLock& trava,
                                               std::chrono::steady_clock::time_point prazo,
                                               void (*demorou)() = nullptr);

} // namespace Qor::KMS::interno
