#pragma once

#include <Qor/Platform/HttpsClient.h>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace Qor::Platform {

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
    CURLM* (*multi_init)();
    CURLMcode (*multi_cleanup)(CURLM*);
    CURLMcode (*multi_setopt)(CURLM*, CURLMoption, ...);
    CURLMcode (*multi_add_handle)(CURLM*, CURL*);
    CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
    CURLMcode (*multi_socket_action)(CURLM*, curl_socket_t, int, int*);
    CURLMsg* (*multi_info_read)(CURLM*, int*);
    const char* (*multi_strerror)(CURLMcode);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
    int (*ctx_use_certificate)(SSL_CTX*, X509*);
    int (*ctx_use_private_key)(SSL_CTX*, EVP_PKEY*);
    int (*ctx_check_private_key)(const SSL_CTX*);
};

// The library, loaded at the first call; throws HttpsError where it cannot be.
const Curl& curl();

// What a library failure means to a caller.
HttpsError::Kind kindOf(CURLcode code);

} // namespace Qor::Platform
