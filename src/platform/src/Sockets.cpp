/*
 * Opens, checks and closes stream sockets by plain descriptors, looks up host names, and connects
 * to the first of several addresses that answers. The look-up yields numeric text without
 * duplicates, in a form the connecting step can parse again without asking a name server.
 * Connecting runs staggered non-blocking attempts in one poll loop, on the calling thread, and
 * hands back one blocking descriptor that the caller then owns. Look-up failures are thrown, while
 * connection failures are returned in the result.
 */
#include <Qor/Platform/Sockets.h>

#include <Qor/Platform/PlatformError.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Qor::Platform {

// Returns -1 on failure, with the reason in errno.
std::intptr_t Sockets::newStreamSocket(int family) noexcept
{
    return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

// False only when poll finds nothing at all. Data, end of stream, a socket error and a failed poll
// all give true, so that the caller's next read meets the condition itself.
bool Sockets::inputPending(std::intptr_t descriptor) noexcept
{
    // poll rather than the network library's own wait, which opens and closes an epoll
    // instance around each look: four system calls where one will do.
    if (descriptor < 0)
        return true;
    pollfd socket{static_cast<int>(descriptor), POLLIN, 0};
    int r;
    do {
        r = ::poll(&socket, 1, 0);
    } while (r < 0 && errno == EINTR);
    return r != 0;
}

// The descriptor stays open and can still send; it must still be closed separately.
void Sockets::endReading(std::intptr_t descriptor) noexcept
{
    if (descriptor >= 0)
        ::shutdown(static_cast<int>(descriptor), SHUT_RD);
}

namespace {

// A name look-up's answers, freed with them.
struct Answers {
    addrinfo* list = nullptr;
    ~Answers() { ::freeaddrinfo(list); }
};

// The socket address of a numeric address and a port; false for text that is not one.
bool numericAddress(const std::string& text, std::uint16_t port, sockaddr_storage& address,
                      socklen_t& length)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // These flags rule out any name look-up, so the call cannot wait for a name server inside
    // connectFirst's timed loop.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    Answers answers;
    if (::getaddrinfo(text.c_str(), std::to_string(port).c_str(), &hints, &answers.list) != 0
        || answers.list == nullptr || answers.list->ai_addrlen > sizeof address)
        return false;
    std::memcpy(&address, answers.list->ai_addr, answers.list->ai_addrlen);
    length = answers.list->ai_addrlen;
    return true;
}

void closeDescriptor(int descriptor) noexcept
{
    // Not retried on EINTR: the descriptor is released whatever close answers.
    ::close(descriptor);
}

} // namespace

// Keeps the resolver's order, which connectFirst then follows as its order of preference. The
// result is never empty: having no usable address is thrown as an error.
std::vector<std::string> Sockets::addressesOf(const std::string& host)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver would return the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    Answers answers;
    const int r = ::getaddrinfo(host.c_str(), nullptr, &hints, &answers.list);
    // Only EAI_SYSTEM leaves its reason in errno; the other codes are the resolver's own and get
    // their text from gai_strerror.
    if (r == EAI_SYSTEM)
        throw PlatformError::fromErrno("getaddrinfo " + host, errno);
    if (r != 0)
        throw PlatformError(r, host + ": " + ::gai_strerror(r));
    std::vector<std::string> found;
    for (const addrinfo* a = answers.list; a != nullptr; a = a->ai_next) {
        char text[NI_MAXHOST];
        if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
            continue;
        if (std::find(found.begin(), found.end(), text) == found.end())
            found.emplace_back(text);
    }
    if (found.empty())
        throw PlatformError(EAI_NODATA, host + ": " + ::gai_strerror(EAI_NODATA));
    return found;
}

// With a head start of 250 ms, the second address starts at 250 ms if the first is still silent,
// or at 40 ms if the first fails then. Earlier attempts stay in the race. On success, error may
// still hold another address's failure, so the descriptor decides; otherwise it holds the last
// failure.
Sockets::Connection Sockets::connectFirst(const std::vector<std::string>& addresses, std::uint16_t port,
                                          std::chrono::steady_clock::duration headStart,
                                          std::chrono::steady_clock::time_point deadline)
{
    using Clock = std::chrono::steady_clock;
    Connection result;
    result.error = ENOENT; // none to try
    // attempts and indexes run in parallel: entry i of one belongs to entry i of the other, so
    // they must be extended and erased together.
    std::vector<pollfd> attempts;
    std::vector<std::size_t> indexes;
    const auto closeAll = [&] {
        for (const pollfd& t : attempts)
            closeDescriptor(t.fd);
        attempts.clear();
        indexes.clear();
    };
    // The winner, blocking again as the network library expects it.
    const auto won = [&](int descriptor, std::size_t index) {
        const int flags = ::fcntl(descriptor, F_GETFL);
        if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) < 0) {
            result.error = errno;
            closeDescriptor(descriptor);
            return false;
        }
        result.descriptor = descriptor;
        result.address = index;
        return true;
    };
    std::size_t next = 0;
    Clock::time_point nextAt = Clock::now();
    for (;;) {
        const Clock::time_point now = Clock::now();
        // Checked before each new attempt, so a deadline already past gives timedOut without
        // trying any address.
        if (now >= deadline) {
            result.timedOut = true;
            break;
        }
        // With no attempt under way there is nothing to wait for, so the next address starts
        // without its delay.
        if (next < addresses.size() && (attempts.empty() || now >= nextAt)) {
            const std::size_t index = next++;
            nextAt = now + headStart;
            sockaddr_storage address{};
            socklen_t length = 0;
            if (!numericAddress(addresses[index], port, address, length)) {
                result.error = EINVAL;
                // An address that fails on the spot uses up no head start: the next one is due in
                // the following round.
                nextAt = now;
                continue;
            }
            const int s = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (s < 0) {
                result.error = errno;
                nextAt = now;
                continue;
            }
            if (::connect(s, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
                if (won(s, index))
                    break;
                continue;
            }
            if (errno != EINPROGRESS) {
                result.error = errno;
                closeDescriptor(s);
                nextAt = now;
                continue;
            }
            // A non-blocking connect reports its end, good or bad, by making the socket ready for
            // writing or flagging an error.
            attempts.push_back(pollfd{s, POLLOUT, 0});
            indexes.push_back(index);
            continue;
        }
        if (attempts.empty())
            break; // every address refused
        // Sleeps until the next address is due, or until the deadline once all have been started.
        const Clock::time_point until =
            next < addresses.size() ? std::min(deadline, nextAt) : deadline;
        // Rounded up: 0.4 ms left would otherwise become a timeout of 0, and the loop would spin
        // until the time came. The upper limit keeps the value within an int; a longer wait just
        // goes round again.
        const auto timeout = std::chrono::ceil<std::chrono::milliseconds>(until - now);
        const int r = ::poll(attempts.data(), attempts.size(),
                             static_cast<int>(std::clamp<long long>(timeout.count(), 0, 1 << 30)));
        if (r < 0 && errno != EINTR) {
            result.error = errno;
            break;
        }
        bool connected = false;
        // Skipped on a timeout or an interrupted poll, when there is no result to look at. The
        // index moves on only past entries that stay, since erasing one brings the next to the
        // same place.
        for (std::size_t i = 0; r > 0 && i < attempts.size();) {
            if (attempts[i].revents == 0) {
                ++i;
                continue;
            }
            int err = 0;
            socklen_t length = sizeof err;
            // Being ready does not yet mean connected: SO_ERROR holds the outcome of the connect,
            // with 0 for success.
            if (::getsockopt(attempts[i].fd, SOL_SOCKET, SO_ERROR, &err, &length) < 0)
                err = errno;
            const int s = attempts[i].fd;
            const std::size_t index = indexes[i];
            // Taken out of the lists before won is tried, so that closeAll at the end closes only
            // the losers and not the winner.
            attempts.erase(attempts.begin() + static_cast<std::ptrdiff_t>(i));
            indexes.erase(indexes.begin() + static_cast<std::ptrdiff_t>(i));
            if (err == 0 && won(s, index)) {
                connected = true;
                break;
            }
            // With err at 0, won has failed and already closed the socket; closing it again could
            // hit a descriptor another thread has just been given.
            if (err != 0) {
                result.error = err;
                closeDescriptor(s);
            }
            // A failure gives the next address its turn at once.
            nextAt = Clock::now();
        }
        if (connected)
            break;
    }
    // Every way out of the loop comes through here, so attempts still under way are closed on
    // success, timeout and error alike.
    closeAll();
    if (result.descriptor >= 0)
        result.timedOut = false;
    return result;
}

// A negative descriptor is ignored, so the result of a failed open can be passed in.
void Sockets::close(std::intptr_t descriptor) noexcept
{
    if (descriptor >= 0)
        closeDescriptor(static_cast<int>(descriptor));
}

} // namespace Qor::Platform
