#include <Qor/Platform/HttpsClient.h>
#include <Qor/Platform/OpenSsl.h>

#include "DeepBindLibrary.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <dlfcn.h>
#include <sys/socket.h>
#include <string>

namespace Qor::Platform {

namespace {

struct KindRow {
    CURLcode code;
    HttpsError::Kind kind;
};

// What each library failure means to a caller; anything not listed is Other.
const KindRow kKinds[] = {
    {CURLE_OPERATION_TIMEDOUT, HttpsError::Kind::Timeout},
    {CURLE_COULDNT_RESOLVE_HOST, HttpsError::Kind::Resolve},
    {CURLE_COULDNT_RESOLVE_PROXY, HttpsError::Kind::Resolve},
    {CURLE_COULDNT_CONNECT, HttpsError::Kind::Connect},
    {CURLE_SSL_CONNECT_ERROR, HttpsError::Kind::Tls},
    {CURLE_PEER_FAILED_VERIFICATION, HttpsError::Kind::Tls},
    {CURLE_SSL_CERTPROBLEM, HttpsError::Kind::Tls},
    {CURLE_SSL_CIPHER, HttpsError::Kind::Tls},
    {CURLE_SSL_CACERT_BADFILE, HttpsError::Kind::Tls},
    {CURLE_SSL_ENGINE_NOTFOUND, HttpsError::Kind::Tls},
    {CURLE_SSL_ENGINE_SETFAILED, HttpsError::Kind::Tls},
    {CURLE_SSL_ENGINE_INITFAILED, HttpsError::Kind::Tls},
    {CURLE_SSL_SHUTDOWN_FAILED, HttpsError::Kind::Tls},
    {CURLE_SSL_CRL_BADFILE, HttpsError::Kind::Tls},
    {CURLE_SSL_ISSUER_ERROR, HttpsError::Kind::Tls},
    {CURLE_SSL_PINNEDPUBKEYNOTMATCH, HttpsError::Kind::Tls},
    {CURLE_SSL_INVALIDCERTSTATUS, HttpsError::Kind::Tls},
    {CURLE_SSL_CLIENTCERT, HttpsError::Kind::Tls},
};

HttpsError::Kind kindOf(CURLcode code)
{
    for (const auto& row : kKinds) {
        if (row.code == code)
            return row.kind;
    }
    return HttpsError::Kind::Other;
}

// libcurl and the many libraries it brings are loaded when the first client is made, not with
// keyhub: most processes (a module inside every host that lists keys) never make one. The TLS
// calls that present a client certificate come from the TLS library libcurl itself loaded.
struct Curl {
    CURLcode (*global_init)(long);
    CURL* (*easy_init)();
    void (*easy_cleanup)(CURL*);
    void (*easy_reset)(CURL*);
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_perform)(CURL*);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    const char* (*easy_strerror)(CURLcode);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
    int (*ctx_use_certificate)(SSL_CTX*, X509*);
    int (*ctx_use_private_key)(SSL_CTX*, EVP_PKEY*);
    int (*ctx_check_private_key)(const SSL_CTX*);
};

template <typename F>
void resolve(void* library, const char* name, F& function, std::string& missing)
{
    function = reinterpret_cast<F>(::dlsym(library, name));
    if (function == nullptr)
        missing += std::string(missing.empty() ? "" : ", ") + name;
}

const Curl& curl()
{
    static const Curl* const loaded = []() -> const Curl* {
        // Bound to its own dependencies first, as keyhub is inside a module's host.
        void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL | kDeepBind);
        if (library == nullptr)
            return nullptr;
        auto* c = new Curl;
        std::string missing;
        resolve(library, "curl_global_init", c->global_init, missing);
        resolve(library, "curl_easy_init", c->easy_init, missing);
        resolve(library, "curl_easy_cleanup", c->easy_cleanup, missing);
        resolve(library, "curl_easy_reset", c->easy_reset, missing);
        resolve(library, "curl_easy_setopt", c->easy_setopt, missing);
        resolve(library, "curl_easy_perform", c->easy_perform, missing);
        resolve(library, "curl_easy_getinfo", c->easy_getinfo, missing);
        resolve(library, "curl_easy_strerror", c->easy_strerror, missing);
        resolve(library, "curl_slist_append", c->slist_append, missing);
        resolve(library, "curl_slist_free_all", c->slist_free_all, missing);
        resolve(library, "SSL_CTX_use_certificate", c->ctx_use_certificate, missing);
        resolve(library, "SSL_CTX_use_PrivateKey", c->ctx_use_private_key, missing);
        resolve(library, "SSL_CTX_check_private_key", c->ctx_check_private_key, missing);
        if (!missing.empty()) {
            delete c;
            return nullptr;
        }
        c->global_init(CURL_GLOBAL_DEFAULT);
        return c;
    }();
    if (loaded == nullptr)
        throw HttpsError(HttpsError::Kind::Other, CURLE_FAILED_INIT, "libcurl.so.4 cannot be loaded");
    return *loaded;
}

// The connection's socket, kept from the programs a host starts by its own means (libcurl's own
// leaves it open across exec).
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address)
{
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

size_t onBody(char* data, size_t size, size_t count, void* user)
{
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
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

struct HttpsClient::Impl {
    CURL* easy = nullptr;
};

HttpsClient::HttpsClient() : impl_(std::make_unique<Impl>())
{
    impl_->easy = curl().easy_init();
    if (!impl_->easy)
        throw HttpsError(HttpsError::Kind::Other, CURLE_FAILED_INIT, "curl_easy_init");
}

HttpsClient::~HttpsClient()
{
    curl().easy_cleanup(impl_->easy);
}

HttpsResponse HttpsClient::perform(const HttpsRequest& request)
{
    CURL* h = impl_->easy;
    // Options start afresh for every request; open connections stay for reuse.
    curl().easy_reset(h);

    HttpsResponse response;
    HeaderList headers;
    for (const auto& line : request.headerLines)
        headers.add(line);
    // No interim 100-continue round trip, and no content type that the caller did not give.
    headers.add("Expect:");
    if (request.body.empty())
        headers.add("Content-Type:");

    const std::string scheme = schemeOf(request.url);
    char errorText[CURL_ERROR_SIZE] = {};
    curl().easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl().easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openSocket);
    curl().easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl().easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "HEAD")
        curl().easy_setopt(h, CURLOPT_NOBODY, 1L);
    if (!request.body.empty()) {
        curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
        curl().easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
    curl().easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
    curl().easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
    curl().easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");

    // Redirects only where asked for, never from https down to http.
    if (request.maxRedirects > 0) {
        curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl().easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(request.maxRedirects));
        curl().easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, scheme == "http" ? "http,https" : "https");
    }

    // The whole exchange, connecting (proxy tunnel and TLS handshake included) to the last
    // byte, ends within the time-out, however slowly the server sends.
    long timeoutMs = request.timeoutMs > 0 ? request.timeoutMs : 1;
    curl().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    curl().easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
    // HTTP/1.1 even where the library could negotiate HTTP/2: callers read header names as
    // they are written on the wire.
    curl().easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));

    curl().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl().easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (!request.caFile.empty())
        curl().easy_setopt(h, CURLOPT_CAINFO, request.caFile.c_str());
    if (!request.systemTrust) {
        curl().easy_setopt(h, CURLOPT_CAPATH, nullptr);
        if (request.caFile.empty())
            curl().easy_setopt(h, CURLOPT_CAINFO, nullptr);
    }

    // The client certificate goes straight into each TLS context: the key never leaves memory
    // in any other form.
    if (!request.clientCertificateDer.empty() && request.clientKey) {
        curl().easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, useClientCertificate);
        curl().easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<HttpsRequest*>(&request));
    }

    curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl().easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
    curl().easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl().easy_setopt(h, CURLOPT_HEADERDATA, &response.rawHeaders);

    CURLcode rc = curl().easy_perform(h);
    // The handle keeps pointers into this frame until its next reset.
    curl().easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl().easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl().easy_setopt(h, CURLOPT_SSL_CTX_DATA, nullptr);
    if (rc != CURLE_OK) {
        std::string text = errorText[0] ? errorText : curl().easy_strerror(rc);
        throw HttpsError(kindOf(rc), static_cast<int>(rc), text);
    }
    curl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

} // namespace Qor::Platform
