#pragma once

// One request and its answer, as the route functions see them, and the error answers they throw.

#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPServerRequest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace KmsSim {

// An answer that ends a route early: status, body and content type as they go on the wire.
struct ApiError : std::runtime_error {
    ApiError(int status, std::string body, std::string contentType = "application/json")
        : std::runtime_error("api error"), status(status), body(std::move(body)),
          contentType(std::move(contentType))
    {
    }
    int status;
    std::string body;
    std::string contentType;
};

// The service's error object: "codigoErro" is seven characters of prefix and the number.
[[noreturn]] void kmsError(int status, int code, const std::string& descricao,
                           Poco::JSON::Object::Ptr atributos = nullptr);
[[noreturn]] void notFound(const std::string& descricao);
// The older envelope's failure: "sucesso" false with "statusRetorno".
[[noreturn]] void legacyError(const std::string& chave, const std::string& descricao);
// The OAuth error answer.
[[noreturn]] void oauthError(int status, const std::string& error, const std::string& description);

std::string toJson(const Poco::Dynamic::Var& v);

struct Exchange {
    Exchange(Poco::Net::HTTPServerRequest& request, std::string body);

    Poco::Net::HTTPServerRequest& request;
    std::string method, path, body;
    std::map<std::string, std::string> query;
    std::vector<std::string> params; // the route's captured path pieces

    int status = 200;
    std::string contentType = "application/json";
    std::string out;
    std::map<std::string, std::string> headers;
    // A fault's: the signatures of this request are made over other bytes than its hashes.
    bool otherData = false;

    std::string header(const std::string& name) const; // empty when absent
    std::string queryValue(const std::string& name) const;
    bool fromLoopback() const;

    // The body as a JSON object; an empty body gives an empty object, anything else that is
    // not an object a 400 answer.
    Poco::JSON::Object::Ptr json() const;
    // Form fields of an application/x-www-form-urlencoded body.
    std::map<std::string, std::string> form() const;

    void reply(int st, const Poco::Dynamic::Var& value);
    void replyBytes(int st, std::string bytes, const std::string& type);
};

// Members of a request body, read strictly: a missing or mistyped member is a 400 answer.
std::string requireText(const Poco::JSON::Object& o, const std::string& name);
std::string optionalText(const Poco::JSON::Object& o, const std::string& name);

} // namespace KmsSim
