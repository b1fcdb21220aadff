#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Qor::Platform {

// The host and port of a request's first connection.
struct Hop {
    std::string host;
    std::uint16_t port = 0;
    // The environment names a proxy, and its no_proxy exempts the host: the request is to use
    // no proxy, as libcurl would judge it.
    bool proxyExempt = false;
};

// The first hop when the request goes straight to the URL's server; none when the environment
// names a proxy that the host is not exempt from, or the URL is not one read here (libcurl
// connects then).
std::optional<Hop> directHop(const std::string& url);

// A connection made to the hop: its descriptor (-1 when no address was left to try) and the
// address it went to.
struct FirstConnection {
    std::intptr_t descriptor = -1;
    std::string address;
};

// A connection to the hop, each address given its share of the deadline, none of `leftOut`
// tried (those that cut this request's TLS handshake); throws HttpsError as libcurl's own
// look-up and connection would fail.
FirstConnection connectAhead(const Hop& hop, std::chrono::steady_clock::time_point deadline, long timeoutMs,
                             const std::vector<std::string>& leftOut);

} // namespace Qor::Platform
