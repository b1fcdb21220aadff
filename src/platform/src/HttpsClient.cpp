#include <Qor/Platform/ForkHandlers.h>
#include <Qor/Platform/HttpsClient.h>
#include <Qor/Platform/OpenSsl.h>
#include <Qor/Platform/Sockets.h>

#include "HttpsCurl.h"
#include "HttpsFirstHop.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <vector>

namespace Qor::Platform {

namespace {

// What one call's request went through, as libcurl's callbacks tell it. libcurl sends a request
// again by itself, on a new connection, when a kept one ends with no byte of an answer: that
// resend is let through only when no byte of the request had been written, since a server may
// act on a request whose answer it never sent.
struct RequestTrail {
    std::string* body;
    std::size_t maxBody;
    // The sockets of the client's connections, open until libcurl closes them.
    std::set<curl_socket_t>* connections;
    // Between libcurl's last look before it sends a request on a connection and the next
    // connection it opens: the bytes it writes and reads are the request's and its answer's.
    bool requesting = false;
    // Whether libcurl came to write a request at all: before, only a connection's own steps
    // (its proxy tunnel, the TLS handshake) went.
    bool asked = false;
    bool written = false;
    bool answered = false;
    bool resendRefused = false;
    bool tooLarge = false;
    // A connection made before the exchange (see connectAhead), handed to libcurl in place of
    // the first one it opens; -1 once handed, or when there is none.
    std::intptr_t connected = -1;
    curl_socket_t handed = CURL_SOCKET_BAD;
};

// The connection's socket, kept from the programs a host starts by its own means (libcurl's own
// leaves it open across exec). What a new connection carries before its request (a proxy's
// tunnel, the handshake) is not the request's.
curl_socket_t openSocket(void* user, curlsocktype, curl_sockaddr* address)
{
    auto* trail = static_cast<RequestTrail*>(user);
    trail->requesting = false;
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (trail->connected >= 0) {
        socket = static_cast<curl_socket_t>(trail->connected);
        trail->connected = -1;
        trail->handed = socket;
    } else {
        socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    }
    if (socket != CURL_SOCKET_BAD)
        trail->connections->insert(socket);
    return socket;
}

// libcurl connects none that was connected before it had it.
int socketOptions(void* user, curl_socket_t socket, curlsocktype)
{
    const auto* trail = static_cast<const RequestTrail*>(user);
    return trail != nullptr && socket == trail->handed ? CURL_SOCKOPT_ALREADY_CONNECTED : CURL_SOCKOPT_OK;
}

// Told to the connection when it is made, and called whenever it ends, the client's own end
// included.
int closeSocket(void* user, curl_socket_t socket)
{
    static_cast<std::set<curl_socket_t>*>(user)->erase(socket);
    return ::close(socket);
}

int beforeRequest(void* user, char*, char*, int, int)
{
    auto* trail = static_cast<RequestTrail*>(user);
    if (trail->written && !trail->answered) {
        trail->resendRefused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    trail->requesting = true;
    trail->asked = true;
    trail->written = false;
    trail->answered = false;
    return CURL_PREREQFUNC_OK;
}

// Called with the bytes once they were handed to the connection.
int onTraffic(CURL*, curl_infotype type, char*, size_t size, void* user)
{
    auto* trail = static_cast<RequestTrail*>(user);
    if (size == 0 || !trail->requesting)
        return 0;
    if (type == CURLINFO_HEADER_OUT || type == CURLINFO_DATA_OUT)
        trail->written = true;
    else if (type == CURLINFO_HEADER_IN || type == CURLINFO_DATA_IN)
        trail->answered = true;
    return 0;
}

size_t onBody(char* data, size_t size, size_t count, void* user)
{
    auto* trail = static_cast<RequestTrail*>(user);
    const size_t n = size * count;
    if (n > trail->maxBody - std::min(trail->maxBody, trail->body->size())) {
        trail->tooLarge = true;
        return 0;
    }
    trail->body->append(data, n);
    return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user)
{
    auto* headers = static_cast<std::string*>(user);
    std::string line(data, size * count);
    // Each answer (a redirect, an interim 1xx) starts a new block; keep the last one.
    if (line.compare(0, 5, "HTTP/") == 0)
        headers->clear();
    headers->append(line);
    return size * count;
}

std::string schemeOf(const std::string& url)
{
    auto pos = url.find("://");
    return pos == std::string::npos ? std::string() : url.substr(0, pos);
}

CURLcode useClientCertificate(CURL*, void* sslContext, void* user)
{
    const Qor::Platform::OpenSsl::Section openSsl;
    const auto* request = static_cast<const HttpsRequest*>(user);
    auto* ctx = static_cast<SSL_CTX*>(sslContext);
    const unsigned char* p = request->clientCertificateDer.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(request->clientCertificateDer.size()));
    const Curl& c = curl();
    bool ok = cert && c.ctx_use_certificate(ctx, cert) == 1
        && c.ctx_use_private_key(ctx, request->clientKey->get()) == 1
        && c.ctx_check_private_key(ctx) == 1;
    X509_free(cert);
    return ok ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList()
    {
        if (list != nullptr)
            curl().slist_free_all(list);
    }
    void add(const std::string& line)
    {
        curl_slist* next = curl().slist_append(list, line.c_str());
        if (!next)
            throw HttpsError(HttpsError::Kind::Other, CURLE_OUT_OF_MEMORY, "curl_slist_append");
        list = next;
    }
};

} // namespace

HttpsError::HttpsError(Kind kind, int code, const std::string& text)
    : PlatformError(code, text), kind_(kind)
{
}

HttpsError::~HttpsError() = default;

using Clock = std::chrono::steady_clock;

// libcurl's multi interface, driven from its socket and timer callbacks: every call into the
// library (its work in OpenSSL, its connection cache, its own locks) is made inside a fork's
// Section, and each wait on the network is our own poll, outside any.
struct HttpsClient::Impl {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    // What libcurl asked to be told of, by socket; kept between requests, as libcurl announces
    // each change only once.
    std::map<curl_socket_t, short> sockets;
    // When libcurl wants to be called again whatever the sockets do; none when unset.
    std::optional<Clock::time_point> timer;
    // The sockets of the connections libcurl holds, kept ones included (it closes them through
    // closeSocket).
    std::set<curl_socket_t> connections;
    // When the last request ended: a kept connection idle longer than kKeptAge is not reused.
    Clock::time_point lastEnded;
    // The name and port the last connection made ahead pinned in libcurl's name cache to the
    // address it went to ("host:port"); none when empty.
    std::string pinned;

    static int onSocket(CURL*, curl_socket_t socket, int what, void* user, void*)
    {
        auto* self = static_cast<Impl*>(user);
        if (what == CURL_POLL_REMOVE) {
            self->sockets.erase(socket);
            return 0;
        }
        short events = 0;
        if (what == CURL_POLL_IN || what == CURL_POLL_INOUT)
            events |= POLLIN;
        if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT)
            events |= POLLOUT;
        self->sockets[socket] = events;
        return 0;
    }

    static int onTimer(CURLM*, long timeoutMs, void* user)
    {
        auto* self = static_cast<Impl*>(user);
        if (timeoutMs < 0)
            self->timer.reset();
        else
            self->timer = Clock::now() + std::chrono::milliseconds(timeoutMs);
        return 0;
    }

    bool keptConnectionLost() const
    {
        return std::any_of(connections.begin(), connections.end(),
                           [](curl_socket_t socket) { return Sockets::inputPending(socket); });
    }

    // Drives the attached request until it ends: its result, or none when the deadline came
    // first.
    std::optional<CURLcode> exchange(Clock::time_point deadline);

    // The addresses that took a request's connection made ahead and cut its TLS handshake, and
    // the last such failure, as libcurl told it.
    struct Cuts {
        std::vector<std::string> addresses;
        int code = 0;
        std::string text;
    };
    // One try of a request: its answer, or none where the connection made ahead went to an
    // address that cut the TLS handshake before any of the request left (added to `cuts`).
    std::optional<HttpsResponse> attempt(const HttpsRequest& request, Clock::time_point deadline, long timeoutMs,
                                         Cuts& cuts);
};

namespace {

[[noreturn]] void throwMulti(CURLMcode code, const char* step)
{
    std::string text = step;
    {
        const ForkHandlers::Section curlCalls;
        text += std::string(": ") + curl().multi_strerror(code);
    }
    throw HttpsError(HttpsError::Kind::Other, static_cast<int>(code), text);
}

// The events poll reported on a socket, as libcurl reads them.
int actionOf(short revents)
{
    int action = 0;
    if (revents & (POLLIN | POLLHUP | POLLERR))
        action |= CURL_CSELECT_IN;
    if (revents & POLLOUT)
        action |= CURL_CSELECT_OUT;
    if (revents & (POLLERR | POLLNVAL))
        action |= CURL_CSELECT_ERR;
    return action;
}

// Whether a socket libcurl asks to be told of is a local one: its look-up's socket pair (the
// connections it makes are network sockets).
bool isLocal(curl_socket_t socket)
{
    int domain = 0;
    socklen_t size = sizeof domain;
    return ::getsockopt(socket, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 && domain == AF_UNIX;
}

void pollThrough(std::vector<pollfd>& watched, int timeoutMs)
{
    int ready = 0;
    do {
        ready = ::poll(watched.data(), watched.size(), timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        const int error = errno;
        throw HttpsError(HttpsError::Kind::Other, error, std::string("poll: ") + std::strerror(error));
    }
}

// libcurl looks a name up on a thread of its own, and tells of the look-up's end through a
// socket pair, the one local socket among those it asks to be told of. A request that ends
// while that thread looks up (at its deadline, or its end in error) has libcurl join it: here
// the look-up is waited for first, outside any Section, so that the join finds the thread
// ended and a fork meanwhile does not wait for the system's look-up. No thread is left
// behind; the call ends when the look-up does, past its deadline by what the resolver's own
// time-outs allow (as a name looked up by the other transport), and fails as a time-out.
// The sockets found ready are added to `ready`; whether there was a look-up to wait for.
bool awaitTheLookUp(const std::map<curl_socket_t, short>& sockets, std::vector<pollfd>& ready)
{
    std::vector<pollfd> lookUps;
    for (const auto& [socket, events] : sockets)
        if (isLocal(socket))
            lookUps.push_back(pollfd{socket, POLLIN, 0});
    if (lookUps.empty())
        return false;
    const ForkHandlers::Outside wait;
    pollThrough(lookUps, -1);
    for (const pollfd& p : lookUps) {
        auto same = std::find_if(ready.begin(), ready.end(), [&](const pollfd& r) { return r.fd == p.fd; });
        if (same == ready.end())
            ready.push_back(p);
        else
            same->revents |= p.revents;
    }
    return true;
}

// The request's handle in the multi handle, for one exchange: taken out again, inside a
// Section, however the exchange ends.
class Attached {
public:
    Attached(const std::map<curl_socket_t, short>& sockets, CURLM* multi, CURL* easy)
        : sockets_(sockets), multi_(multi), easy_(easy)
    {
        const ForkHandlers::Section curlCalls;
        const CURLMcode mc = curl().multi_add_handle(multi_, easy_);
        if (mc != CURLM_OK)
            throwMulti(mc, "curl_multi_add_handle");
    }
    ~Attached()
    {
        // Its removal joins a look-up still under way.
        try {
            std::vector<pollfd> ignored;
            awaitTheLookUp(sockets_, ignored);
        } catch (const HttpsError&) {
            // A poll that failed: the removal waits for the look-up itself.
        }
        const ForkHandlers::Section curlCalls;
        curl().multi_remove_handle(multi_, easy_);
        // The handle keeps pointers into the request's frame until its next reset.
        curl().easy_setopt(easy_, CURLOPT_HTTPHEADER, nullptr);
        curl().easy_setopt(easy_, CURLOPT_RESOLVE, nullptr);
        curl().easy_setopt(easy_, CURLOPT_ERRORBUFFER, nullptr);
        curl().easy_setopt(easy_, CURLOPT_SSL_CTX_DATA, nullptr);
        curl().easy_setopt(easy_, CURLOPT_WRITEDATA, nullptr);
        curl().easy_setopt(easy_, CURLOPT_HEADERDATA, nullptr);
        curl().easy_setopt(easy_, CURLOPT_OPENSOCKETDATA, nullptr);
        curl().easy_setopt(easy_, CURLOPT_SOCKOPTDATA, nullptr);
        curl().easy_setopt(easy_, CURLOPT_PREREQDATA, nullptr);
        curl().easy_setopt(easy_, CURLOPT_DEBUGDATA, nullptr);
        // Nothing said about the cached connections' later end reaches onTraffic, whose trail
        // is gone.
        curl().easy_setopt(easy_, CURLOPT_VERBOSE, 0L);
    }
    Attached(const Attached&) = delete;
    Attached& operator=(const Attached&) = delete;

private:
    const std::map<curl_socket_t, short>& sockets_;
    CURLM* multi_;
    CURL* easy_;
};

int millisecondsUntil(Clock::time_point when)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// What the client relies on is set or refused at the request's setup: a library that refuses an
// option (older than the option, or built without it) never runs a request without what the
// option guarantees (the sent-once watch among them).
template <typename V>
void setOption(const Curl& c, CURL* h, CURLoption option, V value)
{
    const CURLcode rc = c.easy_setopt(h, option, value);
    if (rc != CURLE_OK)
        throw HttpsError(HttpsError::Kind::Other, static_cast<int>(rc),
                         "curl_easy_setopt(" + std::to_string(option) + "): " + c.easy_strerror(rc));
}

template <typename V>
void setMultiOption(const Curl& c, CURLM* multi, CURLMoption option, V value)
{
    const CURLMcode rc = c.multi_setopt(multi, option, value);
    if (rc != CURLM_OK)
        throw HttpsError(HttpsError::Kind::Other, static_cast<int>(rc),
                         "curl_multi_setopt(" + std::to_string(option) + "): " + c.multi_strerror(rc));
}

// A request's setup that fails leaves the handle as a reset one.
class SetUp {
public:
    explicit SetUp(CURL* h) : h_(h) {}
    ~SetUp()
    {
        if (h_ != nullptr)
            curl().easy_reset(h_);
    }
    SetUp(const SetUp&) = delete;
    SetUp& operator=(const SetUp&) = delete;
    void done() { h_ = nullptr; }

private:
    CURL* h_;
};

// How long a kept connection stays reusable after its last request (libcurl's default, set
// here so that the client knows which requests will open a connection).
constexpr std::chrono::seconds kKeptAge{118};

// A connection made ahead that libcurl never took is closed with the request.
class Ahead {
public:
    explicit Ahead(RequestTrail& trail) : trail_(trail) {}
    ~Ahead()
    {
        Sockets::close(trail_.connected);
        trail_.connected = -1;
    }
    Ahead(const Ahead&) = delete;
    Ahead& operator=(const Ahead&) = delete;

private:
    RequestTrail& trail_;
};

} // namespace

HttpsClient::HttpsClient() : impl_(std::make_unique<Impl>())
{
    const Curl& c = curl();
    const ForkHandlers::Section curlCalls;
    impl_->multi = c.multi_init();
    if (!impl_->multi)
        throw HttpsError(HttpsError::Kind::Other, CURLE_FAILED_INIT, "curl_multi_init");
    impl_->easy = c.easy_init();
    try {
        if (!impl_->easy)
            throw HttpsError(HttpsError::Kind::Other, CURLE_FAILED_INIT, "curl_easy_init");
        setMultiOption(c, impl_->multi, CURLMOPT_SOCKETFUNCTION, &Impl::onSocket);
        setMultiOption(c, impl_->multi, CURLMOPT_SOCKETDATA, impl_.get());
        setMultiOption(c, impl_->multi, CURLMOPT_TIMERFUNCTION, &Impl::onTimer);
        setMultiOption(c, impl_->multi, CURLMOPT_TIMERDATA, impl_.get());
        // One kept connection: the one a request opened in place of a kept one found lost
        // (see perform) closes that one as it is kept.
        setMultiOption(c, impl_->multi, CURLMOPT_MAXCONNECTS, 1L);
    } catch (const HttpsError&) {
        if (impl_->easy)
            c.easy_cleanup(impl_->easy);
        c.multi_cleanup(impl_->multi);
        throw;
    }
}

HttpsClient::~HttpsClient()
{
    // The cached connections close here (their TLS shutdown included).
    const ForkHandlers::Section curlCalls;
    curl().easy_cleanup(impl_->easy);
    curl().multi_cleanup(impl_->multi);
}

HttpsResponse HttpsClient::perform(const HttpsRequest& request)
{
    // The time-out counts from here; libcurl's own from a moment later.
    const long timeoutMs = request.timeoutMs > 0 ? request.timeoutMs : 1;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // An address of the name that takes the connection and cuts its TLS handshake (a server
    // gone half away behind it, a box that drops what it cannot inspect) gives way to the next
    // one, within the same deadline: nothing of the request had left.
    Impl::Cuts cuts;
    for (;;) {
        if (std::optional<HttpsResponse> response = impl_->attempt(request, deadline, timeoutMs, cuts))
            return std::move(*response);
    }
}

std::optional<HttpsResponse> HttpsClient::Impl::attempt(const HttpsRequest& request, Clock::time_point deadline,
                                                        long timeoutMs, Cuts& cuts)
{
    const Curl& c = curl();
    CURL* h = easy;
    HttpsResponse response;
    HeaderList headers;
    char errorText[CURL_ERROR_SIZE] = {};
    RequestTrail trail{&response.body, request.maxBodyBytes, &connections};
    // A kept connection on which anything came after its last answer (the server's close or
    // close_notify, a 408 before its idle close, an answer nobody asked for) is not written
    // on: what is read next would not be this request's answer. libcurl's own look takes a
    // byte waiting for a live connection; this request goes on a new one, which it is known
    // not to have left. So does one idle nearly as long as libcurl keeps one, whichever of the
    // two clocks reads it.
    const bool keptLost = keptConnectionLost()
        || (!connections.empty() && Clock::now() - lastEnded >= kKeptAge - std::chrono::seconds(1));
    // A kept connection costs no connection made ahead. libcurl is told the address the one made
    // ahead went to, so that it neither looks the name up again nor names another address as
    // the connection's; the pin is undone at the next request, for libcurl's own connections.
    const Ahead ahead(trail);
    std::string pinKey, pinAddress;
    std::string aheadTo;
    // A host the environment's no_proxy exempts goes straight, as libcurl is then told; not a
    // request that follows redirects, whose next hosts libcurl judges itself.
    std::optional<Hop> hop = directHop(request.url);
    if (hop && hop->proxyExempt && request.maxRedirects > 0)
        hop.reset();
    if (keptLost || connections.empty()) {
        if (hop) {
            FirstConnection first = connectAhead(*hop, deadline, timeoutMs, cuts.addresses);
            // Every address cut the handshake: the last cut is the request's failure.
            if (first.descriptor < 0)
                throw HttpsError(kindOf(static_cast<CURLcode>(cuts.code)), cuts.code, cuts.text);
            trail.connected = first.descriptor;
            aheadTo = first.address;
            if (first.address != hop->host) {
                pinKey = hop->host + ":" + std::to_string(hop->port);
                pinAddress = first.address.find(':') == std::string::npos ? first.address : "[" + first.address + "]";
            }
        }
    }
    HeaderList pins;
    {
        const ForkHandlers::Section curlCalls;
        // Options start afresh for every request; open connections stay for reuse.
        c.easy_reset(h);
        // Should the setup fail, nothing the handle keeps points into this frame once it is gone.
        SetUp setUp(h);

        for (const auto& line : request.headerLines)
            headers.add(line);
        // No interim 100-continue round trip, and no content type that the caller did not give.
        headers.add("Expect:");
        if (request.body.empty())
            headers.add("Content-Type:");

        const std::string scheme = schemeOf(request.url);
        setOption(c, h, CURLOPT_ERRORBUFFER, errorText);
        setOption(c, h, CURLOPT_NOSIGNAL, 1L);
        setOption(c, h, CURLOPT_OPENSOCKETFUNCTION, openSocket);
        setOption(c, h, CURLOPT_OPENSOCKETDATA, &trail);
        setOption(c, h, CURLOPT_CLOSESOCKETFUNCTION, closeSocket);
        setOption(c, h, CURLOPT_CLOSESOCKETDATA, &connections);
        setOption(c, h, CURLOPT_SOCKOPTFUNCTION, socketOptions);
        setOption(c, h, CURLOPT_SOCKOPTDATA, &trail);
        setOption(c, h, CURLOPT_MAXAGE_CONN, static_cast<long>(kKeptAge.count()));
        if (keptLost)
            setOption(c, h, CURLOPT_FRESH_CONNECT, 1L);
        if (hop && hop->proxyExempt)
            setOption(c, h, CURLOPT_PROXY, "");
        if (!pinned.empty())
            pins.add("-" + pinned);
        if (!pinKey.empty())
            pins.add(pinKey + ":" + pinAddress);
        if (pins.list != nullptr) {
            setOption(c, h, CURLOPT_RESOLVE, pins.list);
            pinned = pinKey;
        }
        setOption(c, h, CURLOPT_PREREQFUNCTION, beforeRequest);
        setOption(c, h, CURLOPT_PREREQDATA, &trail);
        // The traffic goes to onTraffic alone, never to standard error.
        setOption(c, h, CURLOPT_DEBUGFUNCTION, onTraffic);
        setOption(c, h, CURLOPT_DEBUGDATA, &trail);
        setOption(c, h, CURLOPT_VERBOSE, 1L);
        setOption(c, h, CURLOPT_URL, request.url.c_str());
        setOption(c, h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (request.method == "HEAD")
            setOption(c, h, CURLOPT_NOBODY, 1L);
        if (!request.body.empty()) {
            setOption(c, h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            setOption(c, h, CURLOPT_POSTFIELDS, request.body.data());
        }
        setOption(c, h, CURLOPT_HTTPHEADER, headers.list);
        setOption(c, h, CURLOPT_ACCEPT_ENCODING, nullptr);
        setOption(c, h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        setOption(c, h, CURLOPT_PROTOCOLS_STR, "http,https");

        // Redirects only where asked for, never from https down to http.
        if (request.maxRedirects > 0) {
            setOption(c, h, CURLOPT_FOLLOWLOCATION, 1L);
            setOption(c, h, CURLOPT_MAXREDIRS, static_cast<long>(request.maxRedirects));
            setOption(c, h, CURLOPT_REDIR_PROTOCOLS_STR, scheme == "http" ? "http,https" : "https");
        }

        // The whole exchange, connecting (proxy tunnel and TLS handshake included) to the last
        // byte, ends within the time-out, however slowly the server sends.
        setOption(c, h, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
        setOption(c, h, CURLOPT_TIMEOUT_MS, timeoutMs);
        // HTTP/1.1 even where the library could negotiate HTTP/2: callers read header names as
        // they are written on the wire.
        setOption(c, h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));

        setOption(c, h, CURLOPT_SSL_VERIFYPEER, 1L);
        setOption(c, h, CURLOPT_SSL_VERIFYHOST, 2L);
        setOption(c, h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        if (!request.caFile.empty())
            setOption(c, h, CURLOPT_CAINFO, request.caFile.c_str());
        if (!request.systemTrust) {
            setOption(c, h, CURLOPT_CAPATH, nullptr);
            if (request.caFile.empty())
                setOption(c, h, CURLOPT_CAINFO, nullptr);
        }

        // The client certificate goes straight into each TLS context: the key never leaves
        // memory in any other form.
        if (!request.clientCertificateDer.empty() && request.clientKey) {
            setOption(c, h, CURLOPT_SSL_CTX_FUNCTION, useClientCertificate);
            setOption(c, h, CURLOPT_SSL_CTX_DATA, const_cast<HttpsRequest*>(&request));
        }

        setOption(c, h, CURLOPT_WRITEFUNCTION, onBody);
        setOption(c, h, CURLOPT_WRITEDATA, &trail);
        // A length said in the header is refused before the body is read; onBody counts the
        // rest.
        setOption(c, h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBodyBytes));
        setOption(c, h, CURLOPT_HEADERFUNCTION, onHeader);
        setOption(c, h, CURLOPT_HEADERDATA, &response.rawHeaders);
        setUp.done();
    }

    const std::optional<CURLcode> result = exchange(deadline);
    lastEnded = Clock::now();
    CURLcode rc = CURLE_OK;
    if (!result) {
        // Our deadline came first (libcurl counts its own from a moment later): the same
        // failure, told as libcurl tells it.
        rc = CURLE_OPERATION_TIMEDOUT;
        std::snprintf(errorText, sizeof errorText, "Operation timed out after %ld milliseconds", timeoutMs);
    } else {
        rc = *result;
    }
    if (rc != CURLE_OK && trail.resendRefused)
        throw HttpsError(HttpsError::Kind::AnswerLost, static_cast<int>(rc),
                         "the connection ended before any answer to the request written on it; it "
                         "may have reached the server, so it is not sent again");
    if (rc != CURLE_OK && (trail.tooLarge || rc == CURLE_FILESIZE_EXCEEDED))
        throw HttpsError(HttpsError::Kind::TooLarge, static_cast<int>(rc),
                         "the answer is larger than " + std::to_string(request.maxBodyBytes) + " bytes");
    if (rc != CURLE_OK) {
        std::string text;
        {
            const ForkHandlers::Section curlCalls;
            text = errorText[0] ? errorText : c.easy_strerror(rc);
        }
        const bool handshakeCut = rc == CURLE_SSL_CONNECT_ERROR || rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR;
        if (handshakeCut && !aheadTo.empty() && trail.handed != CURL_SOCKET_BAD && !trail.asked
            && Clock::now() < deadline) {
            cuts.addresses.push_back(aheadTo);
            cuts.code = static_cast<int>(rc);
            cuts.text = text;
            return std::nullopt;
        }
        throw HttpsError(kindOf(rc), static_cast<int>(rc), text);
    }
    const ForkHandlers::Section curlCalls;
    c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

std::optional<CURLcode> HttpsClient::Impl::exchange(Clock::time_point deadline)
{
    const Curl& c = curl();
    const Attached attached(sockets, multi, easy);
    std::vector<pollfd> watched;
    for (;;) {
        // Past the deadline, libcurl is called once more (its own time-out, counted from a moment
        // later, may end the exchange as it does) and the exchange ends; a look-up under way
        // is waited for first, as libcurl would join its thread.
        const bool late = Clock::now() >= deadline;
        // A look-up that ended past the deadline ends the request as the deadline's time-out,
        // whatever it found.
        const bool lookedUpLate = late && awaitTheLookUp(sockets, watched);
        // libcurl's work on what the wait saw (name look-up, connection, proxy tunnel, TLS, the
        // exchange itself) and on its timer, then whether the request ended.
        {
            const ForkHandlers::Section curlCalls;
            int running = 0;
            for (const pollfd& p : watched) {
                // A socket an earlier call closed is not libcurl's any more.
                if (p.revents == 0 || sockets.count(p.fd) == 0)
                    continue;
                const CURLMcode mc = c.multi_socket_action(multi, p.fd, actionOf(p.revents), &running);
                if (mc != CURLM_OK)
                    throwMulti(mc, "curl_multi_socket_action");
            }
            if (late || (timer && Clock::now() >= *timer)) {
                timer.reset();
                const CURLMcode mc = c.multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
                if (mc != CURLM_OK)
                    throwMulti(mc, "curl_multi_socket_action");
            }
            int left = 0;
            while (CURLMsg* message = c.multi_info_read(multi, &left)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == easy && !lookedUpLate)
                    return message->data.result;
            }
        }
        if (late)
            return std::nullopt;

        // The wait on the network, out of any Section (the caller's too): a fork meanwhile does
        // not wait for it. Never past the deadline.
        watched.clear();
        for (const auto& [socket, events] : sockets)
            watched.push_back(pollfd{socket, events, 0});
        Clock::time_point until = deadline;
        if (timer && *timer < until)
            until = *timer;
        const ForkHandlers::Outside wait;
        pollThrough(watched, millisecondsUntil(until));
    }
}

} // namespace Qor::Platform
