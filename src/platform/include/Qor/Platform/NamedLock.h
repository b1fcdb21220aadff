#pragma once

#include <Qor/Export.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace Qor::Platform {

// A lock known by name to every process of the user's session, as a named mutex is: one holder
// at a time across processes and across threads of one process; the system drops it when its
// holder dies. One object per holder: lock() and unlock() pair on the same object, which
// std::lock_guard and std::unique_lock can do.
class KEYHUB_API NamedLock {
public:
    virtual ~NamedLock();

    // Waits until this object holds the lock; throws PlatformError when it cannot.
    virtual void lock() = 0;
    // Takes the lock when it is free; false when another holder has it.
    virtual bool try_lock() = 0;
    // Takes the lock once it is free, or false when the deadline passes first or the waits of
    // the process are interrupted: a caller whose own deadline bounds its wait (std::unique_lock
    // with a time point does the same). The wait is on the calling thread, so a wait given up
    // leaves nothing waiting behind it. Its waiters of every process and thread, through any
    // lock object of the name, sleep until they may take it; the order they came in is a
    // preference, not a gate: the earliest is left a free lock first, and one that does not take
    // it within a short hand-off (stopped, frozen) is passed by those behind it.
    virtual bool try_lock_until(std::chrono::steady_clock::time_point deadline) = 0;
    // Releases the lock; nothing when this object does not hold it.
    virtual void unlock() = 0;

    // A new, unheld lock object for the name. Names are letters, digits and "._-", not
    // starting with "."; anything else throws PlatformError (EINVAL).
    static std::unique_ptr<NamedLock> open(const std::string& name);
    // One lock object for every thread of the process, which takes turns on it: it keeps its
    // file open across holds, so a hold costs no open. Same names as open().
    static std::unique_ptr<NamedLock> openForProcess(const std::string& name);

    // Ends every wait of this process for a process's lock at once, and makes later ones end
    // at once, until called with false: the module or program ends. lock() then throws.
    static void interruptWaits(bool interrupted);
    static bool waitsInterrupted();

    using Factory = std::function<std::unique_ptr<NamedLock>(const std::string& name)>;
    // Replaces how open() makes locks (tests); an empty factory restores the real one.
    static void replace(Factory factory);
};

} // namespace Qor::Platform
