#pragma once

#include <Qor/Export.h>
#include <Qor/Platform/PlatformError.h>
#include <Qor/Platform/PrivateKey.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace Qor::Platform {

// One HTTP(S) request through the system's proxy settings, which on Linux are the
// https_proxy / http_proxy / no_proxy environment (credentials go in the proxy URL).
struct KEYHUB_API HttpsRequest {
    std::string url;    // absolute, sent as written
    std::string method; // "GET", "POST", ...
    std::vector<std::string> headerLines; // "Name:value", sent in this order
    std::string body;   // sent when not empty
    long timeoutMs = 0; // the whole exchange, connecting (TLS, proxy tunnel) to the last byte
    // Trust anchors: this PEM file (if set) and, with systemTrust, the system's CA store too.
    std::string caFile;
    bool systemTrust = true;
    // Client certificate (DER) and its private key; presented when both are set.
    std::vector<unsigned char> clientCertificateDer;
    std::shared_ptr<const PrivateKey> clientKey;
    int maxRedirects = 0; // redirects followed, to the same scheme only
    // The largest body taken: one that says it is longer is refused before it is read, and one
    // that passes it while it comes is refused there.
    std::size_t maxBodyBytes = 4 * 1024 * 1024;
};

struct KEYHUB_API HttpsResponse {
    long status = 0;
    std::string rawHeaders; // header block of the final answer, lines ending in CR LF
    std::string body;
};

// A failed exchange. The kind is what callers tell apart; code and text are the library's.
// AnswerLost: the connection ended after the request was written and before any byte of an
// answer, so the server may have acted on it; it is never sent again.
class KEYHUB_API HttpsError : public PlatformError {
public:
    enum class Kind { Timeout, Resolve, Connect, Tls, AnswerLost, TooLarge, Other };
    HttpsError(Kind kind, int code, const std::string& text);
    ~HttpsError() override;
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

// A client that keeps its connections between requests. Not for two threads at once. A kept
// connection on which anything came after its last answer (a close, a 408, an answer nobody
// asked for) is left before a request is written: the request goes on a new one, within its
// time-out. A request is sent once: only one known not to have left (no byte of it written, as
// on a kept connection the server had closed) goes again, on a new connection and within the
// same time-out. A name's addresses are tried in the system's order, each next one after a short
// head start; one that takes the connection and cuts its TLS handshake gives way to the next.
// Peers are always verified (chain and host name) and TLS is at least version 1.2.
// Every call into the library (its proxy tunnel and TLS steps included) is made inside a fork's
// Section, and each wait on the network outside any, the caller's too (ForkHandlers).
class KEYHUB_API HttpsClient {
public:
    HttpsClient();
    ~HttpsClient();
    HttpsClient(const HttpsClient&) = delete;
    HttpsClient& operator=(const HttpsClient&) = delete;

    HttpsResponse perform(const HttpsRequest& request);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace Qor::Platform
