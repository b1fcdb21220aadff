#pragma once

#include <Qor/Export.h>

namespace Qor::Platform {

// The process's standard input and output used as a byte channel to another program (a
// browser talking to its native-messaging host).
class KEYHUB_API StandardStreams {
public:
    // Bytes pass both ways unchanged: no translation of line ends or of 0x1A.
    static void binaryMode();
    // A reader that has gone away makes the next write fail with an error instead of ending
    // the process, so that the failure can be reported as such.
    static void ignoreBrokenPipe();
    // Standard input leads nowhere from now on (the null device): what the starter had to say
    // on it was read, and the channel it came by is not kept open.
    static void closeInput();
};

} // namespace Qor::Platform
