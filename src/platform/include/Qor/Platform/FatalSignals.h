#pragma once

#include <Qor/Export.h>

namespace Qor::Platform {

// Handlers for the signals that report a crash (abort, invalid memory access, illegal
// instruction, arithmetic fault). A handler may only do what is safe inside a signal handler,
// which is what report() and endWith() do.
class KEYHUB_API FatalSignals {
public:
    // The crash signals, in the order they are installed.
    static const int* signals(int& count);
    // Installs the handler for every crash signal.
    static void install(void (*handler)(int));
    // Writes "signal: " and the number on the standard error stream; safe in a handler.
    static void report(int signal) noexcept;
    // Sleeps for a while (a few milliseconds, to wait for another thread); safe in a handler.
    static void sleepFor(int milliseconds) noexcept;
    // Ends the process with the signal's default action (a core dump where enabled); safe in a
    // handler.
    [[noreturn]] static void endWith(int signal) noexcept;
};

} // namespace Qor::Platform
