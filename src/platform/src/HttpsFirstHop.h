#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace Qor::Platform {

// The host and port of a request's first connection.
struct Hop {
    std::string host;
    std::uint16_t port = 0;
};

// The first hop when the request goes straight to the URL's server; none when the environment
// names a proxy or the URL is not one read here (libcurl connects then).
std::optional<Hop> directHop(const std::string& url);

// A connection to the hop, each address given its share of the deadline; throws HttpsError as
// libcurl's own look-up and connection would fail. Its descriptor and the address it went to.
std::pair<std::intptr_t, std::string> connectAhead(const Hop& hop, std::chrono::steady_clock::time_point deadline,
                                                   long timeoutMs);

} // namespace Qor::Platform
