#include <Qor/Platform/StandardStreams.h>

#include <csignal>

namespace Qor::Platform {

void StandardStreams::binaryMode()
{
    // Streams on Linux never translate bytes.
}

void StandardStreams::ignoreBrokenPipe()
{
    std::signal(SIGPIPE, SIG_IGN);
}

} // namespace Qor::Platform
