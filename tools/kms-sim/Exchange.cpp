/*
 * Turns an HTTP request into the decoded Exchange that routes work on, and builds the JSON for
 * their answers. The constructor splits and decodes the URI once, while json and form parse the
 * body anew on each call. A route finishes either by filling in the reply fields or by calling one
 * of the error helpers, which throw an ApiError carrying a complete body.
 */
#include "Exchange.h"

#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/URI.h>

#include <sstream>

namespace KmsSim {

using Poco::JSON::Object;

namespace {

// Splits on '&' and '=' before decoding, so encoded separators stay inside their value. A piece
// without '=' gets an empty value, and a repeated name keeps its last one.
std::map<std::string, std::string> decodePairs(const std::string& text)
{
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string pair;
    while (std::getline(in, pair, '&')) {
        if (pair.empty())
            continue;
        auto eq = pair.find('=');
        std::string name = pair.substr(0, eq);
        std::string value = eq == std::string::npos ? std::string() : pair.substr(eq + 1);
        for (auto* s : {&name, &value}) {
            // Plus signs become spaces before percent-decoding, so an encoded plus survives:
            // "a+b%2Bc" gives "a b+c".
            for (char& c : *s)
                if (c == '+')
                    c = ' ';
            std::string decoded;
            Poco::URI::decode(*s, decoded);
            *s = decoded;
        }
        out[name] = value;
    }
    return out;
}

} // namespace

std::string toJson(const Poco::Dynamic::Var& v)
{
    std::ostringstream os;
    Poco::JSON::Stringifier::condense(v, os);
    return os.str();
}

void kmsError(int status, int code, const std::string& descricao, Object::Ptr atributos)
{
    Object o;
    // Code 202 becomes "KMS-ERR202".
    o.set("codigoErro", "KMS-ERR" + std::to_string(code));
    o.set("descricao", descricao);
    if (atributos)
        o.set("atributos", atributos);
    throw ApiError(status, toJson(o));
}

void notFound(const std::string& descricao)
{
    Object o;
    o.set("descricao", descricao);
    throw ApiError(404, toJson(o));
}

void legacyError(const std::string& chave, const std::string& descricao)
{
    Object::Ptr excecao = new Object;
    excecao->set("@class", "br.sim.kms.excecao.KmsException");
    Object::Ptr status = new Object;
    status->set("chave", chave);
    status->set("descricao", descricao);
    status->set("excecao", excecao);
    Object o;
    o.set("sucesso", false);
    o.set("statusRetorno", status);
    // This envelope reports failure under HTTP status 200, so a client has to look at "sucesso" to
    // notice it.
    throw ApiError(200, toJson(o));
}

void oauthError(int status, const std::string& error, const std::string& description)
{
    Object o;
    o.set("error", error);
    o.set("error_description", description);
    throw ApiError(status, toJson(o));
}

Exchange::Exchange(Poco::Net::HTTPServerRequest& r, std::string b)
    : request(r), method(r.getMethod()), body(std::move(b))
{
    const std::string& uri = r.getURI();
    auto q = uri.find('?');
    std::string rawPath = uri.substr(0, q);
    // The query is cut off before the path is decoded, so an encoded question mark remains part of
    // the path.
    Poco::URI::decode(rawPath, path);
    if (q != std::string::npos)
        query = decodePairs(uri.substr(q + 1));
}

std::string Exchange::header(const std::string& name) const { return request.get(name, ""); }

std::string Exchange::queryValue(const std::string& name) const
{
    auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
}

bool Exchange::fromLoopback() const { return request.clientAddress().host().isLoopback(); }

Object::Ptr Exchange::json() const
{
    if (body.empty())
        return new Object;
    try {
        Poco::JSON::Parser parser;
        auto v = parser.parse(body);
        // Valid JSON of another type, such as "[1]", falls through to the same 400 answer as text
        // that does not parse.
        if (v.type() == typeid(Object::Ptr))
            return v.extract<Object::Ptr>();
    } catch (const Poco::Exception&) {
    }
    kmsError(400, 202, "Corpo da requisição não é um objeto JSON");
}

std::map<std::string, std::string> Exchange::form() const { return decodePairs(body); }

// Replaces status, type and body but leaves the extra headers alone; a second reply overwrites the
// first.
void Exchange::reply(int st, const Poco::Dynamic::Var& value)
{
    status = st;
    contentType = "application/json";
    out = toJson(value);
}

void Exchange::replyBytes(int st, std::string bytes, const std::string& type)
{
    status = st;
    contentType = type;
    out = std::move(bytes);
}

std::string requireText(const Object& o, const std::string& name)
{
    // Numbers and booleans are refused, not converted to text. An empty string passes.
    if (!o.has(name) || o.isNull(name) || !o.get(name).isString())
        kmsError(400, 202, "Campo obrigatório ausente ou inválido: " + name);
    return o.getValue<std::string>(name);
}

std::string optionalText(const Object& o, const std::string& name)
{
    // Absent, null and empty all come back as an empty string, so callers cannot tell them apart.
    if (!o.has(name) || o.isNull(name))
        return {};
    if (!o.get(name).isString())
        kmsError(400, 202, "Campo inválido: " + name);
    return o.getValue<std::string>(name);
}

} // namespace KmsSim
