#pragma once

#include <Qor/Export.h>

#include <chrono>
#include <string>

namespace Qor::Platform {

// The window system's server that a display name (the DISPLAY value) names, asked whether it
// answers the opening of a connection within a bound. The toolkit's own opening waits for that
// answer without one: a server that takes the connection and never answers (a stopped server, a
// forwarding whose far end is gone) would hold its caller for good.
class KEYHUB_API DisplayServer {
public:
    enum class Outcome {
        Answered,    // the server answered the opening (whatever it said: a refusal is an answer)
        Silent,      // no answer within the bound
        Unreachable, // nothing there: no such socket, the connection refused or closed unanswered
        Unknown,     // a name of a form not read here: left to the toolkit
    };
    struct Check {
        Outcome outcome = Outcome::Unknown;
        std::string detail; // where it was asked and what happened, for the log
    };

    // Opens a connection to the named server as the toolkit would (the local socket, its
    // abstract name first, or TCP port 6000 + the display number) and sends the opening of a
    // connection without credentials; the first byte back is the answer. The bound covers the
    // connection and the answer; a host name is resolved with the resolver's own bounds.
    static Check check(const std::string& display, std::chrono::milliseconds limit);
};

} // namespace Qor::Platform
