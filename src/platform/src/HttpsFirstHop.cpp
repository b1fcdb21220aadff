#include "HttpsFirstHop.h"

#include <Qor/Platform/ForkHandlers.h>
#include <Qor/Platform/HttpsClient.h>
#include <Qor/Platform/Sockets.h>

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace Qor::Platform {

namespace {

// The head start each address of a name has before the next is tried as well (RFC 8305's
// connection attempt delay), as the other transport gives it.
constexpr std::chrono::milliseconds kHeadStart{250};

} // namespace

// Where a request's first connection goes when it goes straight to the URL's server: its host
// and port. None when the environment names a proxy that may take it (libcurl picks the proxy
// and connects to it itself) or the URL is not one read here; libcurl connects then.
std::optional<Hop> directHop(const std::string& url)
{
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0')
            return std::nullopt;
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
