#pragma once

#include <Qor/Export.h>

namespace Qor::Platform {

// A switch that a wait watches besides what it waits for: once raised, a wait given it
// (RunningProcess::waitInterruptible) returns at once, however long its limit, and every later
// one too until it is lowered. Raised from any thread; the wait wakes at the raise, it does not
// look now and then. Throws PlatformError when the system gives no descriptor for it.
class KEYHUB_API Interruption {
public:
    Interruption();
    ~Interruption();
    Interruption(const Interruption&) = delete;
    Interruption& operator=(const Interruption&) = delete;

    void raise() noexcept;
    void lower() noexcept;
    bool raised() const noexcept;

    // What the platform's own waits watch (a descriptor that reads as ready while raised).
    int handle() const noexcept { return fd_; }

private:
    int fd_;
};

} // namespace Qor::Platform
