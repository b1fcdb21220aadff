/*
 * Keeps a write to a broken pipe from ending the process, and can make standard input read as
 * empty.
 */
#include <Qor/Platform/StandardStreams.h>

#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace Qor::Platform {

void StandardStreams::binaryMode()
{
    // Streams on Linux never translate bytes.
}

void StandardStreams::ignoreBrokenPipe()
{
    std::signal(SIGPIPE, SIG_IGN);
}

void StandardStreams::closeInput()
{
    const int nada = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nada < 0)
        return;
    // If descriptor 0 was closed, open may return 0 itself, and closing it would undo the work.
    if (nada != STDIN_FILENO) {
        ::dup2(nada, STDIN_FILENO);
        ::close(nada);
    }
}

} // namespace Qor::Platform
