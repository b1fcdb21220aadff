/*
 * Turns a request, given as a JSON object or as ready text, into one call of the virtual
 * doRequest, and the answer into bytes, text or a parsed value. An object body passes through
 * jsonToStr, troca and trocaTexto before it reaches doRequest; the JSON variants then hand the
 * answer to parseStrToJson. The doRequestJson that takes a string body calls doRequest directly.
 * Failure statuses do not throw here, so callers must look at *status, which has to point to a
 * real variable. Body text written to the log goes through corpoParaLog first.
 */
#include <Qor/KMS/Web/ClienteWebServiceBase.h>

#include <Qor/Excecoes.h>
#include <Qor/KMS/Web/Excecoes.h>
#include <Qor/KMS/Web/PocoClienteWeb.h>
#include <Qor/KMS/Web/WinHttpClienteWeb.h>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/JSONException.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>
#include <Poco/JSONString.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <sstream>

namespace Qor::KMS::Web {

namespace {

// Counted on the redacted text, not on the original body; corpoParaLog uses it both to stop its
// scan and to cut the result.
const std::size_t kCorpoNoLog = 512;

// Member names whose values never reach a log line (compared in lower case, as substrings).
const char* const kNomesSecretos[] = {
    "token", "senha", "password", "passwd", "secret", "pin", "puk", "otp", "voucher",
    "credencial", "authorization", "assertion",
};

// Takes a copy because it lowers the case in place. Being a substring match, it errs towards
// hiding: "accessToken" becomes "accesstoken" and matches "token", and a plain word such as
// "shipping" matches "pin".
bool nomeSecreto(std::string nome)
{
    // The unsigned char parameter matters: std::tolower is undefined for the negative values that
    // a plain char can hold.
    std::transform(nome.begin(), nome.end(), nome.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* s : kNomesSecretos) {
        if (nome.find(s) != std::string::npos)
            return true;
    }
    return false;
}

// Scanning a JSON text that may be cut short or malformed: each helper stops at the end.

// One past the closing quote of the text that starts at texto[i] == '"'.
std::size_t fimDoTexto(const std::string& texto, std::size_t i)
{
    // A backslash skips the byte after it, so an escaped quote does not end the text: for "a\"b",
    // which takes six bytes from index 0, the result is 6.
    for (++i; i < texto.size(); ++i) {
        if (texto[i] == '\\')
            ++i;
        else if (texto[i] == '"')
            return i + 1;
    }
    // Reached when the text has no closing quote. A backslash as the last byte moves i past the
    // end, so the size is returned rather than i.
    return texto.size();
}

std::size_t pulaEspacos(const std::string& texto, std::size_t i)
{
    while (i < texto.size() && std::isspace(static_cast<unsigned char>(texto[i])))
        ++i;
    return i;
}

// One past the value that starts at texto[i]: a text, an object or array with everything in
// it, or a bare word (number, true, false, null).
std::size_t fimDoValor(const std::string& texto, std::size_t i)
{
    if (i >= texto.size())
        return i;
    if (texto[i] == '"')
        return fimDoTexto(texto, i);
    if (texto[i] == '{' || texto[i] == '[') {
        // Depth counts both kinds of bracket together: {"a":[1]} goes 1, 2, 1, 0. The first byte
        // is known to be an opening one and the loop breaks at zero, so the unsigned counter
        // cannot wrap.
        std::size_t profundidade = 0;
        while (i < texto.size()) {
            const char c = texto[i];
            // Texts are jumped over whole, so brackets inside them do not change the depth.
            if (c == '"') {
                i = fimDoTexto(texto, i);
                continue;
            }
            // Advances before the depth test, so that the break leaves i one past the closing
            // bracket.
            ++i;
            if (c == '{' || c == '[')
                ++profundidade;
            else if ((c == '}' || c == ']') && --profundidade == 0)
                break;
        }
        return i;
    }
    // A bare word ends before its delimiter, which stays for the caller to copy. If a delimiter
    // stands where the value should be, i comes back unchanged.
    while (i < texto.size() && std::string_view(",}] \t\r\n").find(texto[i]) == std::string_view::npos)
        ++i;
    return i;
}

// The text between the quotes at [inicio, fim), with its escapes undone (a \u escape outside
// ASCII becomes '?': only ASCII names are compared).
std::string textoDecodificado(const std::string& texto, std::size_t inicio, std::size_t fim)
{
    std::string saida;
    // Leaves out the closing quote if there is one. The length test keeps a lone opening quote
    // from being taken for the closing one as well.
    const std::size_t ultimo = fim > inicio + 1 && texto[fim - 1] == '"' ? fim - 1 : fim;
    for (std::size_t i = inicio + 1; i < ultimo; ++i) {
        if (texto[i] != '\\' || i + 1 >= ultimo) {
            saida += texto[i];
            continue;
        }
        const char c = texto[++i];
        if (c != 'u') {
            saida += c;
            continue;
        }
        unsigned valor = 0;
        std::size_t k = 0;
        for (; k < 4 && i + 1 < ultimo && std::isxdigit(static_cast<unsigned char>(texto[i + 1]));
             ++k) {
            const unsigned char d = static_cast<unsigned char>(std::tolower(texto[++i]));
            valor = valor * 16 + (d <= '9' ? d - '0' : d - 'a' + 10);
        }
        saida += k == 4 && valor < 0x80 ? static_cast<char>(valor) : '?';
    }
    return saida;
}

// Declared ahead because objects and arrays write their members through it, and it calls their
// writers in turn.
void escreveJson(const Poco::Dynamic::Var& valor, std::string& out);

// Names and texts escaped as the JSON library escapes them, appended without a stream.
void escreveTexto(const std::string& texto, std::string& out)
{
    out += Poco::toJSON(texto, Poco::JSON_WRAP_STRINGS);
}

// An object without members gives "{}" here, so a nested empty object stays in the body; only
// jsonToStr turns an empty outermost object into "".
void escreveObjeto(const Poco::JSON::Object& objeto, std::string& out)
{
    // The object's own map is ordered by name whether or not it also keeps the insertion
    // order, so walking it gives the members sorted without copying their names.
    out += '{';
    bool primeiro = true;
    for (const auto& [nome, valor] : objeto) {
        if (!primeiro)
            out += ',';
        primeiro = false;
        escreveTexto(nome, out);
        out += ':';
        escreveJson(valor, out);
    }
    out += '}';
}

void escreveArray(const Poco::JSON::Array& array, std::string& out)
{
    out += '[';
    for (std::size_t i = 0; i < array.size(); ++i) {
        if (i)
            out += ',';
        escreveJson(array.get(static_cast<unsigned>(i)), out);
    }
    out += ']';
}

// Every object, nested ones too, is written with its members sorted by name, whatever order
// the caller's object keeps.
void escreveJson(const Poco::Dynamic::Var& valor, std::string& out)
{
    // The types are compared exactly, and a Var may hold an object or array by shared pointer or
    // by value, so each form has its own branch. A form left to the last branch would be written
    // by the library, without the sorting done here.
    if (valor.type() == typeid(std::string)) {
        escreveTexto(valor.extract<std::string>(), out);
    } else if (valor.type() == typeid(Poco::JSON::Object::Ptr)) {
        auto p = valor.extract<Poco::JSON::Object::Ptr>();
        // A Var can hold a null pointer and still have the pointer's type; it must be caught
        // before the dereference.
        if (p.isNull())
            out += "null";
        else
            escreveObjeto(*p, out);
    } else if (valor.type() == typeid(Poco::JSON::Object)) {
        escreveObjeto(valor.extract<Poco::JSON::Object>(), out);
    } else if (valor.type() == typeid(Poco::JSON::Array::Ptr)) {
        auto p = valor.extract<Poco::JSON::Array::Ptr>();
        if (p.isNull())
            out += "null";
        else
            escreveArray(*p, out);
    } else if (valor.type() == typeid(Poco::JSON::Array)) {
        escreveArray(valor.extract<Poco::JSON::Array>(), out);
    } else {
        // Only leaf values such as numbers and booleans should arrive here; the stream is made
        // just for them.
        std::ostringstream escalar;
        Poco::JSON::Stringifier::stringify(valor, escalar, 0, -1);
        out += escalar.str();
    }
}

// Only values are encoded; names go in as they stand and must already be fit for a URL. The map
// orders the pairs by name: a = "x y" and b = "1" give "?a=x%20y&b=1".
std::string montaQuery(const ClienteWebServiceBase::Parametros& query)
{
    if (query.empty())
        return {};
    std::string texto = "?";
    bool primeiro = true;
    for (const auto& [nome, valor] : query) {
        if (!primeiro)
            texto += '&';
        primeiro = false;
        texto += nome;
        texto += '=';
        texto += ClienteWebServiceBase::urlEncode(valor);
    }
    return texto;
}

// The JSON library takes only an object or an array as a whole text; a lone number, text,
// true, false or null is read as the one element of an array around it.
Poco::Dynamic::Var parseJson(const std::string& texto)
{
    try {
        Poco::JSON::Parser parser;
        return parser.parse(texto);
    } catch (const Poco::JSON::JSONException&) {
        Poco::Dynamic::Var envolto;
        try {
            // A new parser, so nothing left over from the failed attempt reaches the second one.
            Poco::JSON::Parser parser;
            envolto = parser.parse("[" + texto + "]");
        } catch (const Poco::Exception&) {
            // A failure of the second attempt is dropped here, so that the caller sees the error
            // about the text as it came, not about the wrapped one.
            envolto.clear();
        }
        if (envolto.type() == typeid(Poco::JSON::Array::Ptr)) {
            auto array = envolto.extract<Poco::JSON::Array::Ptr>();
            // The text 42 becomes [42] and gives its element 0. The size test refuses a text such
            // as 1,2, which is valid only because of the added brackets.
            if (!array.isNull() && array->size() == 1 && !array->isArray(0) && !array->isObject(0))
                return array->get(0);
        }
        throw; // the original error
    }
}

// One exchange with the body already written; a failure status is logged.
std::string trocaTexto(ClienteWebServiceBase& cliente, const std::string& path,
                       const std::string& corpo, const std::string& query,
                       const ClienteWebServiceBase::Cabecalhos& headers, const std::string& method,
                       const std::string& contentType, std::int32_t* status,
                       std::uint32_t* totalCount, std::int32_t segundosExtras)
{
    std::string resposta = cliente.doRequest(path, corpo, query, headers, method, contentType,
                                             status, totalCount, segundosExtras);

    // Statuses from 400 up are logged, and the answer is still returned as usual. The pointer is
    // read without a null test, after doRequest has written it.
    if (*status > 399) {
        Poco::Logger::get("Qor::KMS::Web::ClienteWebServiceBase::doRequestBinary")
            .warning("[HTTP] Non-2xx response. path=" + path + " status=" + std::to_string(*status)
                     + " body=" + ClienteWebServiceBase::corpoParaLog(resposta));
    }
    return resposta;
}

// One exchange with a JSON body: an empty object sends nothing, except "{}" on a POST; a
// failure status is logged. The answer stays text, so that a JSON answer is parsed from it
// without a copy.
std::string troca(ClienteWebServiceBase& cliente, const std::string& path,
                  const Poco::JSON::Object& body, const ClienteWebServiceBase::Parametros& query,
                  const ClienteWebServiceBase::Cabecalhos& headers, const std::string& method,
                  const std::string& contentType, std::int32_t* status, std::uint32_t* totalCount,
                  std::int32_t segundosExtras)
{
    std::string corpo = ClienteWebServiceBase::jsonToStr(body);
    // The method is compared exactly, in upper case. For other methods an empty object leaves the
    // body empty.
    if (corpo.empty() && method == "POST")
        corpo = "{}";
    return trocaTexto(cliente, path, corpo, montaQuery(query), headers, method, contentType,
                      status, totalCount, segundosExtras);
}

} // namespace

// The address comes from the argument's virtual getUrl, so an override in a derived configuration
// counts here, while the stored copy is a plain ConfiguracaoServico. Poco::URI throws on a
// malformed address, which fails the construction.
ClienteWebServiceBase::ClienteWebServiceBase(const ConfiguracaoServico& configuracao)
    : uri(configuracao.getUrl()), configuracao(configuracao)
{
}

ClienteWebServiceBase::~ClienteWebServiceBase() = default;

std::shared_ptr<ClienteWebServiceBase> ClienteWebServiceBase::create(
    const ConfiguracaoServico& configuracao)
{
    // This flag alone decides; an explicit proxy host does not change the choice of client.
    if (configuracao.proxy.usarProxySO)
        return std::make_shared<WinHttpClienteWeb>(configuracao);
    return std::make_shared<PocoClienteWeb>(configuracao);
}

std::vector<unsigned char> ClienteWebServiceBase::doRequestBinary(
    const std::string& path, const Poco::JSON::Object& body, const Parametros& query,
    const Cabecalhos& headers, const std::string& method, const std::string& contentType,
    std::int32_t* status, std::uint32_t* totalCount, std::int32_t segundosExtras)
{
    const std::string resposta = troca(*this, path, body, query, headers, method, contentType,
                                       status, totalCount, segundosExtras);
    // Copied by iterators, so zero bytes inside a binary answer are kept.
    return std::vector<unsigned char>(resposta.begin(), resposta.end());
}

std::vector<unsigned char> ClienteWebServiceBase::doRequestBinary(
    const std::string& path, const Poco::JSON::Object& body, const Cabecalhos& headers,
    const std::string& method, const std::string& contentType, std::int32_t* status,
    std::int32_t segundosExtras)
{
    // The count is not wanted here, but doRequest writes it through the pointer and needs a place
    // for it.
    std::uint32_t totalCount = 0;
    return doRequestBinary(path, body, Parametros(), headers, method, contentType, status,
                           &totalCount, segundosExtras);
}

Poco::Dynamic::Var ClienteWebServiceBase::doRequestJson(
    const std::string& path, const Poco::JSON::Object& body, const Parametros& query,
    const Cabecalhos& headers, const std::string& method, const std::string& contentType,
    std::int32_t* status, std::int32_t segundosExtras)
{
    std::uint32_t totalCount = 0;
    // The answer is parsed whatever the status, so an error page that is not JSON raises
    // ExcecaoRetornoInvalido; *status has been written by then.
    return parseStrToJson(troca(*this, path, body, query, headers, method, contentType, status,
                                &totalCount, segundosExtras));
}

Poco::Dynamic::Var ClienteWebServiceBase::doRequestJson(
    const std::string& path, const Poco::JSON::Object& body, const Cabecalhos& headers,
    const std::string& method, const std::string& contentType, std::int32_t* status,
    std::int32_t segundosExtras)
{
    return doRequestJson(path, body, Parametros(), headers, method, contentType, status,
                         segundosExtras);
}

std::string ClienteWebServiceBase::doRequestTexto(const std::string& path, const std::string& body,
                                              const Cabecalhos& headers, const std::string& method,
                                              const std::string& contentType, std::int32_t* status,
                                              std::int32_t segundosExtras)
{
    std::uint32_t totalCount = 0;
    // The body is passed on untouched: an empty one stays empty, even on a POST.
    return trocaTexto(*this, path, body, std::string(), headers, method, contentType, status,
                      &totalCount, segundosExtras);
}

Poco::Dynamic::Var ClienteWebServiceBase::doRequestJson(const std::string& path,
                                                        const std::string& body,
                                                        const std::string& method,
                                                        const std::string& contentType,
                                                        std::int32_t* status)
{
    std::uint32_t totalCount = 0;
    return parseStrToJson(doRequest(path, body, std::string(), Cabecalhos(), method, contentType,
                                    status, &totalCount, 0));
}

Poco::Dynamic::Var ClienteWebServiceBase::doRequestWithTotalCount(
    const std::string& path, const Poco::JSON::Object& body, const Cabecalhos& headers,
    const std::string& method, const std::string& contentType, std::int32_t* status,
    std::uint32_t* totalCount, std::int32_t segundosExtras)
{
    // Both status and totalCount are written before the parse, so they hold the server's values
    // even if the parse throws.
    return parseStrToJson(troca(*this, path, body, Parametros(), headers, method, contentType,
                                status, totalCount, segundosExtras));
}

Poco::Dynamic::Var ClienteWebServiceBase::parseStrToJson(const std::string& response)
{
    // An empty answer is no error: it gives an empty Var, which callers must test for before they
    // extract anything.
    if (response.empty())
        return Poco::Dynamic::Var();

    // Looked up only for a failure: the map of loggers is shared and locked.
    const auto log = []() -> Poco::Logger& {
        return Poco::Logger::get("Qor::KMS::Web::ClienteWebServiceBase::parseStrToJson");
    };
    Poco::Dynamic::Var valor;
    try {
        // JSONException derives from Poco::Exception, so its handler has to come first or it would
        // never be chosen.
        valor = parseJson(response);
    } catch (const Poco::JSON::JSONException& e) {
        log().error("Não é JSON:(" + e.displayText() + ") \n" + corpoParaLog(response));
        throw ExcecaoRetornoInvalido("Retorno inválido", std::string());
    } catch (const Poco::Exception& e) {
        log().error(e.displayText() + " - " + corpoParaLog(response));
        throw ExcecaoKmsClienteWeb(response, std::string());
    } catch (const std::exception& e) {
        log().error(std::string(e.what()) + " - " + corpoParaLog(response));
        throw ExcecaoKmsClienteWeb(response, std::string());
    }
    // The text parsed but holds no value, as with an answer that is just null. This is told apart
    // from an empty answer, which returned earlier without an error.
    if (valor.isEmpty()) {
        log().error("response.isEmpty()");
        throw Qor::ExcecaoSistema();
    }
    return valor;
}

std::string ClienteWebServiceBase::jsonToStr(const Poco::JSON::Object& object)
{
    // The empty string lets troca tell "no body" from a body with members.
    if (object.size() == 0)
        return {};
    std::string out;
    escreveObjeto(object, out);
    return out;
}

std::string ClienteWebServiceBase::urlEncode(const std::string& text, std::string_view mantidos)
{
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    // Room for the worst case, where every byte becomes three characters.
    out.reserve(text.size() * 3);
    // Unsigned, so that bytes from 0x80 up give table indexes 0 to 15 below. The explicit ranges
    // keep the result independent of the locale, unlike std::isalnum.
    for (unsigned char c : text) {
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')
            || mantidos.find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High half first: "/" is 0x2F, so hex[2] and hex[15] give "%2F".
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

std::string ClienteWebServiceBase::corpoParaLog(const std::string& body)
{
    // One pass, no backtracking, over no more of the body than the log line shows: a member
    // whose (unescaped) name is secret has its whole value, of any kind, written as "***".
    std::string redigido;
    std::size_t i = 0;
    const std::size_t n = body.size();
    // For {"pin":"1234","id":7} the name ends at 6, the value runs from 7 to 13, and the result is
    // {"pin":"***","id":7} (21 bytes).
    while (i < n && redigido.size() < kCorpoNoLog) {
        if (body[i] != '"') {
            redigido += body[i++];
            continue;
        }
        // Any quoted text may be a name; only a colon after it tells. The name itself is copied
        // either way.
        const std::size_t fimNome = fimDoTexto(body, i);
        redigido.append(body, i, fimNome - i);
        std::size_t j = pulaEspacos(body, fimNome);
        // When the name is not secret, the scan goes on right after it, so its value is walked too
        // and secret members nested inside it are still found.
        if (j >= n || body[j] != ':' || !nomeSecreto(textoDecodificado(body, i, fimNome))) {
            i = fimNome;
            continue;
        }
        j = pulaEspacos(body, j + 1);
        // Keeps the colon and the spaces around it as they were in the body.
        redigido.append(body, fimNome, j - fimNome);
        redigido += "\"***\"";
        // If the body ends after the colon, j equals n and so does the result, which ends the
        // loop.
        i = fimDoValor(body, j);
    }
    // The loop tests the size only between steps, and one step can append a whole text, so the
    // result may have passed the limit.
    if (redigido.size() > kCorpoNoLog)
        redigido.resize(kCorpoNoLog);
    // The size is that of the original body, so a reader can tell that the line was cut.
    return redigido + " (" + std::to_string(body.size()) + " bytes)";
}

} // namespace Qor::KMS::Web
