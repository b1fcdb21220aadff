#include <Qor/Platform/FatalSignals.h>

#include <csignal>
#include <ctime>
#include <unistd.h>

namespace Qor::Platform {

namespace {
const int kSignals[] = {SIGABRT, SIGSEGV, SIGILL, SIGFPE};
} // namespace

const int* FatalSignals::signals(int& count)
{
    count = static_cast<int>(sizeof kSignals / sizeof kSignals[0]);
    return kSignals;
}

void FatalSignals::install(void (*handler)(int))
{
    for (int s : kSignals) {
        struct sigaction action {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        // The default action comes back as the handler starts, so a fault inside it ends the
        // process instead of looping.
        action.sa_flags = SA_RESETHAND | SA_NODEFER;
        ::sigaction(s, &action, nullptr);
    }
}

void FatalSignals::report(int signal) noexcept
{
    // No allocation, no locks, no stdio: only write(2) is safe here.
    char line[32] = "signal: ";
    std::size_t n = 8;
    char digits[12];
    std::size_t d = 0;
    unsigned int v = signal < 0 ? 0u : static_cast<unsigned int>(signal);
    do {
        digits[d++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0 && d < sizeof digits);
    while (d > 0)
        line[n++] = digits[--d];
    line[n++] = '\n';
    ssize_t ignored = ::write(STDERR_FILENO, line, n);
    (void)ignored;
}

void FatalSignals::sleepFor(int milliseconds) noexcept
{
    struct timespec interval {};
    interval.tv_sec = milliseconds / 1000;
    interval.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    ::nanosleep(&interval, nullptr);
}

void FatalSignals::endWith(int signal) noexcept
{
    ::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}

} // namespace Qor::Platform
