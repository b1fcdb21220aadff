#include "HttpsFirstHop.h"

#include <Qor/Platform/ForkHandlers.h>
#include <Qor/Platform/HttpsClient.h>
#include <Qor/Platform/Sockets.h>

#include <curl/curl.h>

#include <arpa/inet.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace Qor::Platform {

namespace {

// The head start each address of a name has before the next is tried as well (RFC 8305's
// connection attempt delay), as the other transport gives it.
constexpr std::chrono::milliseconds kHeadStart{250};

bool lowerEqual(const char* a, const char* b, std::size_t n)
{
    return ::strncasecmp(a, b, n) == 0;
}

// Whether `address` (numeric) lies in `range` (numeric, with "/bits" or as one address).
bool inRange(const std::string& address, std::string range, int family)
{
    int bits = family == AF_INET ? 32 : 128;
    if (const std::size_t slash = range.find('/'); slash != std::string::npos) {
        const std::string count = range.substr(slash + 1);
        if (count.empty() || count.size() > 3 || count.find_first_not_of("0123456789") != std::string::npos)
            return false;
        bits = std::stoi(count);
        range.erase(slash);
        if (bits == 0 || bits > (family == AF_INET ? 32 : 128))
            return false;
    }
    unsigned char a[16] = {}, r[16] = {};
    if (::inet_pton(family, address.c_str(), a) != 1 || ::inet_pton(family, range.c_str(), r) != 1)
        return false;
    const int whole = bits / 8, rest = bits % 8;
    if (std::memcmp(a, r, static_cast<std::size_t>(whole)) != 0)
        return false;
    const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
    return rest == 0 || (a[whole] & mask) == (r[whole] & mask);
}

// Whether the environment's no_proxy (or else NO_PROXY) exempts `host` (a name, or an address
// without brackets) from the proxy, as libcurl reads it: "*" alone exempts every host; otherwise
// a list of entries separated by commas or blanks, where a name exempts itself and the names
// under it (a leading dot aside), and an address itself or, given as a range (address/bits),
// the addresses in it.
bool exemptFromProxy(const std::string& host)
{
    const char* list = std::getenv("no_proxy");
    if (list == nullptr)
        list = std::getenv("NO_PROXY");
    if (list == nullptr || *list == '\0')
        return false;
    if (std::strcmp(list, "*") == 0)
        return true;
    unsigned char scratch[16];
    const int family = ::inet_pton(AF_INET, host.c_str(), scratch) == 1        ? AF_INET
                       : ::inet_pton(AF_INET6, host.c_str(), scratch) == 1 ? AF_INET6
                                                                            : AF_UNSPEC;
    std::string name = host;
    if (family == AF_UNSPEC && !name.empty() && name.back() == '.')
        name.pop_back();
    for (const char* p = list; *p != '\0';) {
        while (*p == ' ' || *p == '\t' || *p == ',')
            ++p;
        const char* token = p;
        while (*p != '\0' && *p != ' ' && *p != '\t' && *p != ',')
            ++p;
        std::size_t length = static_cast<std::size_t>(p - token);
        if (length == 0)
            continue;
        if (family != AF_UNSPEC) {
            std::string range(token, length);
            if (family == AF_INET6 && range.size() > 2 && range.front() == '[') {
                const std::size_t end = range.find(']');
                if (end != std::string::npos)
                    range = range.substr(1, end - 1) + range.substr(end + 1);
            }
            if (inRange(host, range, family))
                return true;
            continue;
        }
        if (*token == '.') {
            ++token;
            --length;
        }
        if (length > 0 && token[length - 1] == '.')
            --length;
        if (length == 0)
            continue;
        if (length == name.size() && lowerEqual(token, name.c_str(), length))
            return true;
        if (length < name.size() && name[name.size() - length - 1] == '.'
            && lowerEqual(token, name.c_str() + name.size() - length, length))
            return true;
    }
    return false;
}

} // namespace

// Where a request's first connection goes when it goes straight to the URL's server: its host
// and port. None when the environment names a proxy that takes it (libcurl picks the proxy and
// connects to it itself) or the URL is not one read here; libcurl connects then.
std::optional<Hop> directHop(const std::string& url)
{
    bool proxyNamed = false;
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0')
            proxyNamed = true;
    }
    const std::size_t separator = url.find("://");
    const std::string scheme = separator == std::string::npos ? std::string() : url.substr(0, separator);
    if (scheme != "https" && scheme != "http")
        return std::nullopt;
    const std::size_t start = scheme.size() + 3;
    std::string authority = url.substr(start, url.find_first_of("/?#", start) - start);
    if (const std::size_t at = authority.rfind('@'); at != std::string::npos)
        authority.erase(0, at + 1);
    Hop hop;
    std::string port;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t end = authority.find(']');
        if (end == std::string::npos)
            return std::nullopt;
        hop.host = authority.substr(1, end - 1);
        const std::string rest = authority.substr(end + 1);
        if (!rest.empty() && rest.front() != ':')
            return std::nullopt;
        if (!rest.empty())
            port = rest.substr(1);
    } else {
        const std::size_t colon = authority.find(':');
        hop.host = authority.substr(0, colon);
        if (colon != std::string::npos)
            port = authority.substr(colon + 1);
    }
    if (hop.host.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const long number = port.empty() ? (scheme == "https" ? 443 : 80) : std::stol(port);
    if (number < 1 || number > 65535)
        return std::nullopt;
    hop.port = static_cast<std::uint16_t>(number);
    if (proxyNamed) {
        if (!exemptFromProxy(hop.host))
            return std::nullopt;
        hop.proxyExempt = true;
    }
    return hop;
}

// A connection to the hop made here rather than by libcurl, which gives each address of a name
// a share of the connect time-out in turn: a first address that never answers (a firewall that
// drops, a route gone dead) would take its whole share before the next one is tried. Here each
// address is tried in the system's order, the next after a short head start or a failure,
// within the request's deadline. A network wait: outside any Section. Fails as libcurl's own
// look-up and connection would. The connection's descriptor, and the address it went to; none
// where every address is left out.
FirstConnection connectAhead(const Hop& hop, std::chrono::steady_clock::time_point deadline, long timeoutMs,
                             const std::vector<std::string>& leftOut)
{
    const ForkHandlers::Outside wait;
    std::vector<std::string> addresses;
    // A look-up that ended past the deadline ends the request as the deadline's time-out,
    // whatever it found.
    const auto late = [&] {
        if (std::chrono::steady_clock::now() >= deadline)
            throw HttpsError(HttpsError::Kind::Timeout, CURLE_OPERATION_TIMEDOUT,
                             "Resolving timed out after " + std::to_string(timeoutMs) + " milliseconds");
    };
    try {
        addresses = Sockets::addressesOf(hop.host);
    } catch (const PlatformError& e) {
        late();
        throw HttpsError(HttpsError::Kind::Resolve, CURLE_COULDNT_RESOLVE_HOST,
                         "Could not resolve host: " + hop.host + " (" + e.what() + ")");
    }
    late();
    addresses.erase(std::remove_if(addresses.begin(), addresses.end(),
                                   [&](const std::string& a) {
                                       return std::find(leftOut.begin(), leftOut.end(), a) != leftOut.end();
                                   }),
                    addresses.end());
    if (addresses.empty())
        return {};
    const Sockets::Connection connection = Sockets::connectFirst(addresses, hop.port, kHeadStart, deadline);
    if (connection.descriptor >= 0)
        return {connection.descriptor, addresses[connection.address]};
    if (connection.timedOut)
        throw HttpsError(HttpsError::Kind::Timeout, CURLE_OPERATION_TIMEDOUT,
                         "Connection timed out after " + std::to_string(timeoutMs) + " milliseconds");
    throw HttpsError(HttpsError::Kind::Connect, CURLE_COULDNT_CONNECT,
                     "Failed to connect to " + hop.host + " port " + std::to_string(hop.port) + ": "
                         + std::strerror(connection.error));
}

} // namespace Qor::Platform
