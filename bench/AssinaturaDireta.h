/*
 * Builds the JSON body of a signature request, posts it again and again over one TLS session, and
 * times loops of such calls. corpoAssinatura turns a hash into the body, encoding its bytes
 * through base64. Bare receives that body with the bearer and the token when it is made, and
 * resends them unchanged at each sign(). seconds runs a loop on the caller's own thread and reads
 * both clocks around it. The seed holds the values that the caller has to repeat as bearer, key
 * and compartment.
 */
#pragma once

// What the benchmarks measure against: the very signing request of the KMS client, sent as a
// bare HTTPS POST over one kept-alive connection; and the clocks they read.

#include <Poco/Base64Encoder.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Stringifier.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <time.h>
#include <utility>
#include <vector>

namespace Qor::Bench {

using Clock = std::chrono::steady_clock;

inline std::string base64(const std::vector<unsigned char>& bytes)
{
    std::ostringstream out;
    Poco::Base64Encoder enc(out);
    // Poco's encoder breaks its output into lines by default; 0 turns that off, so the JSON value
    // is one unbroken string.
    enc.rdbuf()->setLineLength(0);
    enc.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Writes the last, incomplete group with its padding, so it has to come before out is read: 32
    // bytes are ten groups of three and two left over, 44 characters ending in one "=".
    enc.close();
    return out.str();
}

// The service's one account, compartment and key that the benchmarks sign with.
inline const char* const semente = R"({
  "settings": {"maxPreAuthorizations": 5},
  "accounts": [{"username": "bench", "accessToken": "tok-bench",
    "compartments": [{"uuid": "c-bench", "identificador": "bench", "tipo": "PIN", "pin": "1234",
      "keys": [{"uuid": "k-bench", "identificador": "bench", "bits": 2048}]}]}]})";

// The bare client: one session, kept alive, the same headers and body as the service object.
class Bare {
public:
    // Nothing is sent yet: Poco connects at the first request, so the first sign() also pays for
    // the TLS handshake.
    Bare(const std::string& url, const std::string& caFile, const std::string& bearer,
         const std::string& uuidChave, const std::string& token, const std::string& body)
        : uri(url), path("/kms/rest/v1/chaves/" + uuidChave + "/assinaturas"), body(body),
          bearer(bearer), token(token)
    {
        Poco::Net::Context::Ptr ctx = new Poco::Net::Context(
            Poco::Net::Context::TLS_CLIENT_USE, "", "", caFile, Poco::Net::Context::VERIFY_RELAXED);
        session = std::make_unique<Poco::Net::HTTPSClientSession>(uri.getHost(), uri.getPort(), ctx);
        // Without this Poco would close the connection and connect anew for each request, and the
        // handshakes would swamp the time being measured.
        session->setKeepAlive(true);
    }

    void sign()
    {
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST,
                                       path,
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        request.setKeepAlive(true);
        request.set("authorization", "Bearer " + bearer);
        request.set("X-QorApp", "Certificados_AppDesktop_bench");
        request.set("X-QorAppVersion", "1.0");
        request.set("kms_credencial_tipo", "TOKEN");
        request.set("kms_credencial", token);
        request.setContentType("application/json");
        // Counted in bytes, not characters, so an accented letter in UTF-8 counts as two; it has
        // to match exactly what is written below.
        request.setContentLength(static_cast<std::streamsize>(body.size()));
        session->sendRequest(request) << body;
        Poco::Net::HTTPResponse response;
        std::istream& in = session->receiveResponse(response);
        std::string answer;
        // Read to the end, and before the status is checked, so that the next response on this
        // connection starts at its own first byte.
        Poco::StreamCopier::copyToString(in, answer);
        if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK)
            throw std::runtime_error("bare request: status " + std::to_string(response.getStatus()));
    }

private:
    Poco::URI uri;
    std::string path;
    std::string body;
    std::string bearer;
    std::string token;
    // Carries one exchange at a time, so a Bare must not be shared by threads that sign at once.
    std::unique_ptr<Poco::Net::HTTPSClientSession> session;
};

// The value means something only as the difference of two readings made on the same thread.
inline double cpuSeconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Wall-clock and this thread's CPU seconds of one loop.
template <typename F>
inline std::pair<double, double> seconds(F&& f)
{
    const double cpu = cpuSeconds();
    const auto start = Clock::now();
    f();
    // A braced list is evaluated left to right: the wall clock stops first, then the CPU clock.
    return {std::chrono::duration<double>(Clock::now() - start).count(), cpuSeconds() - cpu};
}


// The JSON body of a signature of one SHA-256 hash, as the service object sends it.
inline std::string corpoAssinatura(const std::string& aplicacao, const std::string& descricao,
                                   const std::vector<unsigned char>& hash)
{
    Poco::JSON::Object corpo;
    corpo.set("aplicacao", aplicacao);
    // Text, so it goes out as "true" in quotes and not as a JSON boolean.
    corpo.set("codificarAlgoritmo", std::string("true"));
    corpo.set("descricao", descricao);
    Poco::JSON::Array::Ptr hashes = new Poco::JSON::Array();
    Poco::JSON::Object::Ptr item = new Poco::JSON::Object();
    item->set("algoritmo", std::string("SHA256"));
    Poco::JSON::Array::Ptr valores = new Poco::JSON::Array();
    valores->add(base64(hash));
    item->set("valores", valores);
    hashes->add(item);
    corpo.set("hashes", hashes);
    std::ostringstream texto;
    Poco::JSON::Stringifier::condense(corpo, texto);
    return texto.str();
}

} // namespace Qor::Bench
