/*
 * Loads libcurl at run time and hands out a table of its functions, and sorts libcurl's result
 * codes into the error kinds callers see. The first call to curl() opens the library, fills the
 * table by symbol name and runs the global initialisation; later calls reuse that outcome, whether
 * it was a table or a failure. kindOf() is a plain table lookup that needs no loaded library.
 */
#include "HttpsCurl.h"

#include "DeepBindLibrary.h"

#include <dlfcn.h>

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

} // namespace

HttpsError::Kind kindOf(CURLcode code)
{
    // A linear scan where the first match wins. CURLE_COULDNT_RESOLVE_PROXY gives Resolve, while
    // CURLE_OK has no row and so gives Other; check for success before asking for a kind.
    for (const auto& row : kKinds) {
        if (row.code == code)
            return row.kind;
    }
    return HttpsError::Kind::Other;
}

namespace {

// F is deduced from the table's field, so the cast takes whatever signature Curl declares and
// nothing checks it against the library. A name not found leaves the field null and is appended to
// the list, as in "curl_easy_init, curl_multi_init".
template <typename F>
void resolve(void* library, const char* name, F& function, std::string& missing)
{
    function = reinterpret_cast<F>(::dlsym(library, name));
    if (function == nullptr)
        missing += std::string(missing.empty() ? "" : ", ") + name;
}

} // namespace

const Curl& curl()
{
    // The language runs this initialiser once, even with several threads calling. Failure is
    // returned as null because an exception here would leave the static uninitialised and make the
    // next call load again.
    static const Curl* const loaded = []() -> const Curl* {
        // Bound to its own dependencies first, as keyhub is inside a module's host.
        void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL | kDeepBind);
        if (library == nullptr)
            return nullptr;
        // The fields start indeterminate, so a function pointer added to Curl needs its own
        // resolve line below.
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
        resolve(library, "curl_multi_init", c->multi_init, missing);
        resolve(library, "curl_multi_cleanup", c->multi_cleanup, missing);
        resolve(library, "curl_multi_setopt", c->multi_setopt, missing);
        resolve(library, "curl_multi_add_handle", c->multi_add_handle, missing);
        resolve(library, "curl_multi_remove_handle", c->multi_remove_handle, missing);
        resolve(library, "curl_multi_socket_action", c->multi_socket_action, missing);
        resolve(library, "curl_multi_info_read", c->multi_info_read, missing);
        resolve(library, "curl_multi_strerror", c->multi_strerror, missing);
        resolve(library, "curl_slist_append", c->slist_append, missing);
        resolve(library, "curl_slist_free_all", c->slist_free_all, missing);
        // dlsym on a handle also searches that library's dependencies, which is how these TLS
        // names are found through libcurl.
        resolve(library, "SSL_CTX_use_certificate", c->ctx_use_certificate, missing);
        resolve(library, "SSL_CTX_use_PrivateKey", c->ctx_use_private_key, missing);
        resolve(library, "SSL_CTX_check_private_key", c->ctx_check_private_key, missing);
        if (!missing.empty()) {
            delete c;
            return nullptr;
        }
        // Runs before the table is handed out, so no caller can create a handle ahead of it.
        c->global_init(CURL_GLOBAL_DEFAULT);
        return c;
    }();
    // Reached on each call, so after a failed load every caller gets the exception.
    if (loaded == nullptr)
        throw HttpsError(HttpsError::Kind::Other, CURLE_FAILED_INIT, "libcurl.so.4 cannot be loaded");
    return *loaded;
}
} // namespace Qor::Platform
