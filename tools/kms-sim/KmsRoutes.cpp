/*
 * Answers the REST requests of a simulated key management service, which signs hashes, issues
 * pre-authorisation tokens, creates keys, changes PINs and PUKs and runs logins. addKmsRoutes ties
 * URL patterns to handlers. A typical handler locks State, finds the account from the access
 * token, looks up what that account owns, reads the body, checks the credential and replies.
 * Requests that wait for a decision are kept as Pending entries, which awaitDecision lets callers
 * poll. The helpers expect st.mutex to be held already, and errors leave through calls that do not
 * return.
 */
#include "Routes.h"

#include "Png.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeParser.h>
#include <Poco/JSON/Array.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>

#include <algorithm>

namespace KmsSim {

using Poco::JSON::Array;
using Poco::JSON::Object;
using Lock = std::unique_lock<std::mutex>;

namespace {

// Matches both /kms/rest/v1/ and /kms/rest/v1-psc/. The optional part is a non-capturing group on
// purpose: a capturing one would become the first group and push the identifiers out of the
// ex.params positions that the handlers read.
const std::string B = "^/kms/rest/v1(?:-psc)?/";

// Hash algorithms: the length of the hash and the DigestInfo that wraps it.
struct Algorithm {
    const char* name;
    size_t length;
    // Hex digits of the bytes put before the hash when the client asks for encoding. An empty
    // string means there is no wrapper; readSigningBody then allows encoding for MD5SHA1 only.
    const char* digestInfoHex;
};
const Algorithm kAlgorithms[] = {
    {"MD5", 16, "3020300c06082a864886f70d020505000410"},
    {"MD5SHA1", 36, ""},
    {"SHA1", 20, "3021300906052b0e03021a05000414"},
    {"SHA224", 28, "302d300d06096086480165030402040500041c"},
    {"SHA256", 32, "3031300d060960864801650304020105000420"},
    {"SHA384", 48, "3041300d060960864801650304020205000430"},
    {"SHA512", 64, "3051300d060960864801650304020305000440"},
    {"UNKNOWN", 0, ""},
};

// Compares names exactly, letter case included, and gives nullptr for an unknown one. The pointer
// leads into the constant table, so it may be kept without owning anything.
const Algorithm* findAlgorithm(const std::string& name)
{
    for (const auto& a : kAlgorithms)
        if (name == a.name)
            return &a;
    return nullptr;
}

std::string fromHex(const std::string& hex)
{
    std::string out;
    // Writing the bound as i + 1 < size keeps the empty string from wrapping below zero, and it
    // drops a lone last digit. "3020" gives the two bytes 0x30 and 0x20.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Error answers of the service, by what went wrong.
struct ErrorCode {
    int status;
    int code;
};
// Each pair is the HTTP status, then the service's own code. Many errors share status 401, so the
// second number is what tells them apart. kBadPreAuth stands for an unknown, an expired and a
// used-up token alike; there only the description differs.
constexpr ErrorCode kTokenMissing{401, 100}, kTokenExpired{401, 101}, kTokenInvalid{401, 102},
    kRefused{401, 103}, kNoCredential{401, 104}, kBadCredential{401, 105}, kWrongPin{401, 107},
    kWrongOtp{401, 108}, kWrongPuk{401, 109}, kBlocked{401, 110}, kPukBlocked{401, 111},
    kBadData{400, 202}, kUnsupported{400, 207}, kBadPreAuth{401, 208}, kOtherKey{401, 209},
    kBadOperation{400, 210}, kBadExpiry{400, 211}, kBadAction{400, 212}, kBadAlgorithm{400, 213},
    kKeyExists{400, 217}, kNotInitialised{400, 220}, kTooManyPreAuths{400, 231};

// Does not return, and callers count on that: they use iterators and pointers right after a failed
// check without an else, and decodedSecret ends in this call with no return value.
[[noreturn]] void fail(ErrorCode e, const std::string& descricao, Object::Ptr atributos = nullptr)
{
    kmsError(e.status, e.code, descricao, atributos);
}

// ---- accounts and ownership --------------------------------------------------------------

std::string accountOf(State& st, const std::string& token, bool legacy)
{
    auto it = st.accessTokens.find(token);
    if (token.empty()) {
        if (legacy)
            legacyError("kms.erro.cliente.token.invalido", "Token deve ser informado");
        fail(kTokenMissing, "Token deve ser informado");
    }
    if (it == st.accessTokens.end()) {
        if (legacy)
            legacyError("kms.erro.cliente.token.invalido", "Token do portal inválido");
        fail(kTokenInvalid, "Token do portal inválido");
    }
    // The moment of expiry already counts as expired.
    if (Clock::now() >= it->second.expiry) {
        if (legacy)
            legacyError("kms.erro.cliente.token.expirado", "Token do portal expirado");
        fail(kTokenExpired, "Token do portal expirado");
    }
    return it->second.account;
}

std::string bearer(const Exchange& ex, State& st, bool legacy = false)
{
    std::string h = ex.header("authorization");
    // The scheme word is matched exactly, with its one space. A header such as "bearer abc" or
    // "Basic abc" therefore yields an empty token and is answered as a missing one, not as an
    // invalid one.
    std::string token = h.compare(0, 7, "Bearer ") == 0 ? h.substr(7) : std::string();
    return accountOf(st, token, legacy);
}

// Finds a compartment of this account. One that belongs to another account gets the same answer as
// one that does not exist, so the reply does not reveal it.
Compartment& ownCompartment(State& st, const std::string& account, const std::string& uuid)
{
    auto it = st.compartments.find(uuid);
    if (it == st.compartments.end() || it->second.account != account)
        notFound("Compartimento inexistente");
    return it->second;
}

// A key carries no account of its own; ownership is read from the compartment that holds it. The
// exact lookup comes first and the scan through all keys runs only when that misses.
Key& ownKey(State& st, const std::string& account, const std::string& uuid)
{
    // Key identifiers are UUIDs, which read the same in either letter case.
    auto it = st.keys.find(uuid);
    // Callers should go on with key.uuid, not with the text from the URL: after this scan the two
    // may differ in letter case, while later comparisons, such as the one for a token's key, are
    // exact.
    if (it == st.keys.end())
        it = std::find_if(st.keys.begin(), st.keys.end(),
                          [&](const auto& k) { return Poco::icompare(k.first, uuid) == 0; });
    if (it == st.keys.end() || st.compartments.at(it->second->compartment).account != account)
        notFound("Chave inexistente");
    return *it->second;
}

// The kind must match too, so the identifier of a waiting signature cannot be used on the
// pre-authorisation routes or the other way round. Either mismatch is answered as not found, with
// the text in what.
Pending& ownPending(State& st, const std::string& account, const std::string& uuid,
                    Pending::Kind kind, const std::string& what)
{
    auto it = st.pending.find(uuid);
    if (it == st.pending.end() || it->second.kind != kind || it->second.account != account)
        notFound(what);
    return it->second;
}

// ---- credentials ---------------------------------------------------------------------------

struct Credential {
    // True when the request used the separate qor_kms_ headers instead of the kms_credencial_tipo
    // pair. checkCredential insists that this agrees with the compartment's type.
    bool pscScheme = false;
    // pin and puk hold the decoded values, otp and token the text as sent. An empty string means
    // that kind was not given.
    std::string pin, puk, otp, token;
    bool has(const std::string& s) const { return !s.empty(); }
};

// Text that is not Base64 and text that decodes to nothing end in the same error. Refusing the
// empty value matters because an empty pin or puk means "not given" in Credential.
std::string decodedSecret(const std::string& b64)
{
    try {
        std::string v = base64Decode(b64);
        if (!v.empty())
            return v;
    } catch (const CryptoError&) {
    }
    fail(kBadCredential, "A credencial informada é inválida");
}

// Reads one of two header schemes. If kms_credencial_tipo is present it decides alone, and exactly
// one kind is filled in. Otherwise the four qor_kms_ headers are read, where several may come
// together, as PIN and OTP do for a PSC compartment. A request with no credential at all ends
// here.
Credential readCredential(const Exchange& ex)
{
    Credential c;
    std::string tipo = ex.header("kms_credencial_tipo");
    std::string valor = ex.header("kms_credencial");
    if (!tipo.empty()) {
        if (valor.empty())
            fail(kNoCredential, "Credencial não fornecida");
        if (tipo == "PIN")
            c.pin = decodedSecret(valor);
        else if (tipo == "PUK")
            c.puk = decodedSecret(valor);
        else if (tipo == "OTP")
            c.otp = valor;
        else if (tipo == "TOKEN")
            c.token = valor;
        else
            fail(kUnsupported, "Tipo de credencial não suportado: " + tipo);
        return c;
    }
    c.pscScheme = true;
    if (auto v = ex.header("qor_kms_pin"); !v.empty())
        c.pin = decodedSecret(v);
    if (auto v = ex.header("qor_kms_puk"); !v.empty())
        c.puk = decodedSecret(v);
    c.otp = ex.header("qor_kms_otp");
    c.token = ex.header("qor_kms_token");
    if (c.pin.empty() && c.puk.empty() && c.otp.empty() && c.token.empty())
        fail(kNoCredential, "Credencial não fornecida");
    return c;
}

// Checks a PIN or PUK against its stored hash and keeps the count of attempts. A right value
// restores the full count. With maxAttempts 3, two wrong values leave 1, and a right one then
// brings it back to 3.
void verifySecret(Secret& s, const std::string& value, ErrorCode wrong, ErrorCode blocked,
                  Compartment* blockOnZero)
{
    if (s.hash.empty())
        fail(kNotInitialised, "Compartimento não inicializado");
    if (s.attempts <= 0)
        fail(blocked, "Credencial bloqueada");
    if (sha256Hex(value) == s.hash) {
        s.attempts = s.maxAttempts;
        return;
    }
    --s.attempts;
    // The attempt that uses up the count is still answered as wrong, with "0" attempts left; the
    // blocked error starts with the next request. Only the PIN passes a compartment to block here.
    // An exhausted PUK leaves the status alone and is stopped by the attempts test above.
    if (s.attempts == 0 && blockOnZero)
        blockOnZero->status = "BLOQUEADO";
    Object::Ptr atributos = new Object;
    atributos->set("dataAlteracao", s.changed);
    atributos->set("tentativasRestantes", std::to_string(s.attempts));
    fail(wrong, "Credencial incorreta", atributos);
}

// A compartment without an OTP matches nothing, not even an empty value. A wrong OTP is not
// counted, unlike a wrong PIN.
void verifyOtp(const Compartment& c, const std::string& otp)
{
    if (c.otp.empty() || otp != c.otp)
        fail(kWrongOtp, "OTP inválido");
}

// What an operation accepts besides the compartment's own credential.
struct Accepts {
    // Callers fill this by position, as in {true, false, false}, so the order of the fields is
    // part of its use. A plain {} accepts none of the extras.
    bool token = false;       // a pre-authorisation token
    bool puk = false;         // the PUK (to set a new PIN)
    bool phoneOnly = false;   // only OTP or PSC (completing a waiting request)
};

// Checks the credential against the compartment; returns the pre-authorisation that a token
// credential names (nullptr for the other kinds). The token's use is not counted here.
PreAuthorization* checkCredential(State& st, Compartment& c, const Credential& cr, Accepts acc,
                                  const std::string& keyUuid = {})
{
    // A PSC compartment takes only the qor_kms_ headers, the other types only the
    // kms_credencial_tipo pair. This runs before any secret is compared, so a wrong scheme costs
    // no attempt.
    if (cr.pscScheme != (c.tipo == "PSC"))
        fail(kUnsupported, "Esquema de credencial incompatível com o compartimento");
    if (c.status == "DESABILITADO")
        fail(kRefused, "Compartimento desabilitado");
    // A blocked compartment lets through just a PUK, and only where the operation accepts one.
    // That is the way out of the block: setPinOrPuk then stores a new PIN and lifts the status.
    if (c.status == "BLOQUEADO" && !(acc.puk && cr.has(cr.puk)))
        fail(kBlocked, "Compartimento bloqueado");

    if (cr.has(cr.token)) {
        if (!acc.token)
            fail(kUnsupported, "Token de pré-autorização não aceito nesta operação");
        // Searched by value because the map is keyed by uuid, not by the secret token. Entries of
        // other compartments are passed over, so their tokens end as invalid here.
        for (auto& [uuid, p] : st.preAuths) {
            if (p.token != cr.token || p.compartment != c.uuid)
                continue;
            // Compared only when both sides name a key. A token for the whole compartment has an
            // empty key and suits each key in it, and revokeAll passes no key, so a token limited
            // to one key is accepted there.
            if (!p.key.empty() && !keyUuid.empty() && p.key != keyUuid)
                fail(kOtherKey, "Token de pré-autorização de outra chave");
            if (Clock::now() >= p.expiry)
                fail(kBadPreAuth, "Tempo do token de pré-autorização expirado");
            if (p.usesLeft <= 0)
                fail(kBadPreAuth, "Uso do token de pré-autorização excedido");
            return &p;
        }
        fail(kBadPreAuth, "Token de pré-autorização inválido");
    }
    if (cr.has(cr.puk)) {
        if (!acc.puk)
            fail(kUnsupported, "PUK não aceito nesta operação");
        verifySecret(c.puk, cr.puk, kWrongPuk, kPukBlocked, nullptr);
        return nullptr;
    }
    // At this point neither a token nor a PUK was sent, and the type of the compartment decides
    // what is needed. A type other than these three is answered as not initialised.
    if (c.tipo == "PIN") {
        if (acc.phoneOnly || cr.has(cr.otp))
            fail(kUnsupported, "Credencial não suportada neste compartimento");
        verifySecret(c.pin, cr.pin, kWrongPin, kBlocked, &c);
    } else if (c.tipo == "OTP") {
        if (!cr.has(cr.otp))
            fail(kUnsupported, "Credencial não suportada neste compartimento");
        verifyOtp(c, cr.otp);
    } else if (c.tipo == "PSC") {
        // When a waiting request is being completed, a PSC compartment is content with the OTP
        // alone. If a PIN came along as well, both are checked below.
        if (acc.phoneOnly && !cr.has(cr.pin) && cr.has(cr.otp)) {
            verifyOtp(c, cr.otp);
            return nullptr;
        }
        if (!cr.has(cr.pin) || !cr.has(cr.otp))
            fail(kNoCredential, "PIN e OTP devem ser informados");
        // The PIN goes first, so a wrong PIN uses up an attempt whether or not the OTP was right.
        verifySecret(c.pin, cr.pin, kWrongPin, kBlocked, &c);
        verifyOtp(c, cr.otp);
    } else {
        fail(kNotInitialised, "Compartimento não inicializado");
    }
    return nullptr;
}

// ---- JSON of compartments and keys ---------------------------------------------------------

Object::Ptr compartmentJson(const Compartment& c, bool permissoes)
{
    Object::Ptr o = new Object;
    o->set("uuid", c.uuid);
    o->set("identificador", c.identificador);
    o->set("hsm", c.hsm);
    o->set("tipo", c.tipo);
    o->set("status", c.status);
    if (c.titular)
        o->set("titular", c.titular);
    if (c.vinculo)
        o->set("vinculo", c.vinculo);
    if (permissoes)
        o->set("permissoes", c.permissoes ? c.permissoes : Array::Ptr(new Array));
    return o;
}

// Shows either the certificate with its chain or the pending request, not both; the certificate
// wins. A key that has neither shows just its public key.
Object::Ptr keyJson(const Key& k)
{
    Object::Ptr o = new Object;
    o->set("identificador", k.identificador);
    o->set("uuid", k.uuid);
    o->set("algoritmo", "RSA");
    o->set("chavePublica", base64(publicKeyDer(k.pkey.get())));
    if (k.cert) {
        Object::Ptr cert = new Object;
        cert->set("encoded", base64(certToDer(k.cert.get())));
        Array::Ptr chain = new Array;
        for (const auto& der : k.chainDer)
            chain->add(base64(der));
        cert->set("cadeia", chain);
        o->set("certificado", cert);
    } else if (!k.requestDer.empty()) {
        o->set("requisicao", base64(k.requestDer));
    }
    if (k.politicaRestricao)
        o->set("politicaRestricao", k.politicaRestricao);
    return o;
}

// The "inicio"/"quantidade" window of a list, with the whole size in X-Total-Count.
template <typename T> std::vector<T> page(Exchange& ex, const std::vector<T>& all)
{
    unsigned first = 0, count = static_cast<unsigned>(all.size());
    auto number = [&](const char* name, unsigned& out) {
        // A parameter that is absent leaves the default in out: start at 0 and take the whole
        // list. For a list of 5, inicio=3 and quantidade=10 give the items at 3 and 4, while the
        // header still says 5. A start beyond the end gives an empty list.
        std::string v = ex.queryValue(name);
        if (!v.empty() && !Poco::NumberParser::tryParseUnsigned(v, out))
            fail(kBadData, std::string("Parâmetro inválido: ") + name);
    };
    number("inicio", first);
    number("quantidade", count);
    ex.headers["X-Total-Count"] = std::to_string(all.size());
    std::vector<T> out;
    for (size_t i = first; i < all.size() && out.size() < count; ++i)
        out.push_back(all[i]);
    return out;
}

// ---- request bodies ------------------------------------------------------------------------

struct HashToSign {
    // Points into kAlgorithms, which lives as long as the program; nobody frees it.
    const Algorithm* algorithm;
    std::string bytes;
};

struct SigningBody {
    std::string aplicacao, descricao;
    bool codificar = false;
    std::vector<HashToSign> hashes;
};

// Checks the whole body before anything is signed, so one bad hash refuses them all. Each entry
// must carry exactly one value. An empty list of hashes passes and leads to an empty list of
// signatures.
SigningBody readSigningBody(const Exchange& ex)
{
    auto o = ex.json();
    SigningBody b;
    b.aplicacao = requireText(*o, "aplicacao");
    b.descricao = requireText(*o, "descricao");
    // The flag is compared as the text "true" or "false".
    std::string flag = requireText(*o, "codificarAlgoritmo");
    if (flag != "true" && flag != "false")
        fail(kBadData, "codificarAlgoritmo deve ser \"true\" ou \"false\"");
    b.codificar = flag == "true";
    auto hashes = o->getArray("hashes");
    if (!hashes)
        fail(kBadData, "Campo obrigatório ausente ou inválido: hashes");
    for (size_t i = 0; i < hashes->size(); ++i) {
        auto h = hashes->getObject(static_cast<unsigned>(i));
        if (!h)
            fail(kBadData, "Hash inválido");
        const Algorithm* alg = findAlgorithm(requireText(*h, "algoritmo"));
        if (!alg)
            fail(kBadAlgorithm, "Algoritmo de hash inválido");
        auto valores = h->getArray("valores");
        if (!valores || valores->size() != 1 || !valores->get(0).isString())
            fail(kBadData, "valores deve conter um texto");
        std::string bytes;
        try {
            bytes = base64Decode(valores->getElement<std::string>(0));
        } catch (const CryptoError&) {
            fail(kBadData, "Hash não está em Base64");
        }
        // Encoding needs a known length and a wrapper. MD5SHA1 is let through without one: its 36
        // bytes are signed bare even when encoding is asked for. UNKNOWN is refused here but may
        // be used without encoding.
        if (b.codificar && (alg->length == 0 || *alg->digestInfoHex == '\0') &&
            std::string(alg->name) != "MD5SHA1")
            fail(kBadAlgorithm, "Algoritmo de hash inválido para codificação");
        // The length is compared only with encoding on, where the wrapper states the length of the
        // hash that follows. Without encoding the bytes are signed as they came, whatever
        // algorithm is named.
        if (b.codificar && bytes.size() != alg->length)
            fail(kBadData, "Tamanho de hash inválido");
        // signaturesAnswer may change the last byte of the input, which needs at least one byte to
        // be there.
        if (bytes.empty())
            fail(kBadData, "Tamanho de hash inválido");
        b.hashes.push_back({alg, bytes});
    }
    return b;
}

// `otherData`: each signature is the key's over the hash with its last byte changed, as a
// service that paired the request with another's answer would send it.
std::string signaturesAnswer(const Key& key, const SigningBody& b, bool otherData)
{
    Array::Ptr list = new Array;
    for (const auto& h : b.hashes) {
        // With encoding, a SHA256 hash becomes 38 hex digits, or 19 bytes, of wrapper plus 32
        // bytes of hash, so 51 bytes go to signPkcs1.
        std::string input = b.codificar ? fromHex(h.algorithm->digestInfoHex) + h.bytes : h.bytes;
        if (otherData)
            input.back() = static_cast<char>(input.back() ^ 1);
        std::string sig;
        try {
            // The input length was not compared with the key size before, so a refusal by
            // signPkcs1 is reported to the client as a bad hash size instead of an internal error.
            sig = signPkcs1(key.pkey.get(), input);
        } catch (const CryptoError&) {
            fail(kBadData, "Tamanho de hash inválido");
        }
        Object::Ptr one = new Object;
        one->set("algoritmo", h.algorithm->name);
        Array::Ptr valores = new Array;
        valores->add(base64(sig));
        one->set("valores", valores);
        list->add(one);
    }
    Object o;
    o.set("assinaturas", list);
    return toJson(o);
}

struct OperationBody {
    std::string aplicacao, descricao;
    long long quantidade = 0, validade = 0; // seconds
};

// Turns an expiry into seconds from now. "3600" is taken as a duration and returned as it is; a
// date is tried against the formats in order and measured from the present. A past date comes out
// negative and unreadable text gives 0, and readOperationBody refuses both.
long long secondsUntil(const std::string& text)
{
    Poco::Int64 n = 0;
    if (Poco::NumberParser::tryParse64(text, n))
        return n;
    Poco::DateTime dt;
    int tz = 0;
    static const std::string kFormats[] = {Poco::DateTimeFormat::ISO8601_FRAC_FORMAT,
                                           "%Y-%m-%d %H:%M:%S", "%d/%m/%Y %H:%M:%S", "%d/%m/%Y"};
    for (const auto& fmt : kFormats)
        if (Poco::DateTimeParser::tryParse(fmt, text, dt, tz)) {
            // Brings a time with an offset to UTC; without this the difference below would be
            // wrong by the offset.
            dt.makeUTC(tz);
            return (dt.timestamp().epochMicroseconds() - Poco::Timestamp().epochMicroseconds()) /
                   1000000;
        }
    return 0;
}

OperationBody readOperationBody(const Exchange& ex)
{
    auto o = ex.json();
    OperationBody b;
    b.aplicacao = requireText(*o, "aplicacao");
    b.descricao = requireText(*o, "descricao");
    if (requireText(*o, "operacao") != "ASSINATURA")
        fail(kBadOperation, "Operação não compatível");
    auto q = o->get("quantidade");
    // Must be a JSON integer: the text "5" or a missing field is refused, as is 0.
    if (!q.isInteger() || q.convert<long long>() < 1)
        fail(kBadData, "quantidade deve ser um número positivo");
    b.quantidade = q.convert<long long>();
    auto e = o->get("expiracao");
    // expiracao may be a number of seconds or a text, which secondsUntil reads. Any other type, or
    // none, leaves validade at 0 and is refused by the check that follows.
    if (e.isInteger())
        b.validade = e.convert<long long>();
    else if (e.isString())
        b.validade = secondsUntil(e.convert<std::string>());
    if (b.validade <= 0)
        fail(kBadExpiry, "Data de expiração inválida");
    return b;
}

// Collects the subject of a certificate request. The entries follow the order of the list in the
// loop, not the order in the body. OU is an array and gives one entry per element, so ["A", "B"]
// adds two. Fields that are absent are skipped, but a subject with none is refused.
Name readName(const Object& o)
{
    auto d = o.getObject("dadosRequisicao");
    if (!d)
        fail(kBadData, "Campo obrigatório ausente ou inválido: dadosRequisicao");
    Name name;
    for (const char* field : {"C", "ST", "L", "O", "OU", "CN", "E"}) {
        if (!d->has(field))
            continue;
        if (std::string(field) == "OU") {
            auto ou = d->getArray("OU");
            if (!ou)
                fail(kBadData, "OU deve ser uma lista");
            for (size_t i = 0; i < ou->size(); ++i)
                name.emplace_back("OU", ou->getElement<std::string>(static_cast<unsigned>(i)));
        } else {
            name.emplace_back(field, requireText(*d, field));
        }
    }
    if (name.empty())
        fail(kBadData, "dadosRequisicao vazio");
    return name;
}

// Gives the digest for signing a certificate request. The set is narrower than kAlgorithms: MD5,
// MD5SHA1 and UNKNOWN can name a hash to be signed but are refused here.
std::string requestDigest(const Object& o)
{
    static const std::map<std::string, std::string> kDigests = {
        {"SHA1", "SHA1"}, {"SHA224", "SHA224"}, {"SHA256", "SHA256"},
        {"SHA384", "SHA384"}, {"SHA512", "SHA512"}};
    if (requireText(o, "algoritmo") != "RSA")
        fail(kBadData, "Somente chaves RSA");
    auto it = kDigests.find(requireText(o, "algoritmoHash"));
    if (it == kDigests.end())
        fail(kBadAlgorithm, "Algoritmo de hash inválido");
    return it->second;
}

// ---- waiting requests ----------------------------------------------------------------------

Pending& newPending(State& st, Pending::Kind kind, const std::string& account)
{
    Pending p;
    p.kind = kind;
    p.uuid = newUuid();
    p.account = account;
    p.autoApprove = st.settings.autoApprove;
    // A negative delay sets a time that is never reached, so the request waits for someone to
    // complete it. With 2000, the decision in autoApprove falls due two seconds from now.
    p.autoDecision = st.settings.approvalDelayMs < 0
                         ? Clock::time_point::max()
                         : Clock::now() + std::chrono::milliseconds(st.settings.approvalDelayMs);
    return st.pending[p.uuid] = p;
}

int pollSeconds(const Exchange& ex, const State& st)
{
    Poco::Int64 t = 0;
    Poco::NumberParser::tryParse64(ex.queryValue("timeout"), t);
    // Keeps the wait between 0 and the configured limit. With a limit of 30, timeout=100 waits 30
    // seconds, while a negative one becomes 0 and is answered at once.
    return static_cast<int>(std::max<Poco::Int64>(0, std::min<Poco::Int64>(t, st.settings.maxPollSeconds)));
}

// A compartment holding as many live pre-authorisations as allowed gets no new one, nor a QR
// code or a phone request for one.
void requireRoomForPreAuth(const State& st, const Compartment& c)
{
    size_t active = 0;
    // Adds 1 for each token of this compartment that is neither expired nor used up, so dead
    // entries that are still in the map take no room. With a limit of 2, one live and one used-up
    // token leave space for another.
    for (const auto& [uuid, p] : st.preAuths)
        active += p.compartment == c.uuid && Clock::now() < p.expiry && p.usesLeft > 0;
    if (active >= static_cast<size_t>(st.settings.maxPreAuthorizations))
        fail(kTooManyPreAuths, "Número máximo de tokens de pré-autorização atingido");
}

// Stores a new token and returns the stored entry. An empty key makes it valid for the whole
// compartment. The lifetime starts now, at issue, not when a waiting request for it was made.
PreAuthorization& issuePreAuth(State& st, const std::string& account, const Compartment& c,
                               const std::string& key, const std::string& aplicacao,
                               long long quantidade, long long validade)
{
    requireRoomForPreAuth(st, c);
    PreAuthorization p;
    p.uuid = newUuid();
    p.token = randomHex(32);
    p.account = account;
    p.compartment = c.uuid;
    p.key = key;
    p.aplicacao = aplicacao;
    p.usesLeft = quantidade;
    p.expiry = Clock::now() + std::chrono::seconds(validade);
    return st.preAuths[p.uuid] = p;
}

Object::Ptr tokenJson(const PreAuthorization& p)
{
    Object::Ptr o = new Object;
    o->set("uuid", p.uuid);
    o->set("token", p.token);
    o->set("quantidade", p.usesLeft);
    return o;
}

// A waiting pre-authorisation that was approved gets its token once.
PreAuthorization& tokenOf(State& st, Pending& p)
{
    // The uuid is remembered, so later polls return the same token instead of issuing another. The
    // limit is checked again at issue; if the compartment has filled up meanwhile, that call
    // fails, tokenUuid stays empty and the next poll tries afresh.
    if (p.tokenUuid.empty()) {
        const Compartment& c = st.compartments.at(p.compartment);
        p.tokenUuid = issuePreAuth(st, p.account, c, p.key, p.aplicacao, p.quantidade, p.validade).uuid;
    }
    return st.preAuths.at(p.tokenUuid);
}

// ---- the routes ----------------------------------------------------------------------------

void sign(Service& sv, Exchange& ex)
{
    State& st = sv.state;
    Lock lock(st.mutex);
    std::string account = bearer(ex, st);
    Key& key = ownKey(st, account, ex.params[0]);
    Compartment& comp = st.compartments.at(key.compartment);
    // Read ahead of the credential so that a malformed body is refused without using up a PIN
    // attempt.
    SigningBody body = readSigningBody(ex);
    std::string acao = ex.queryValue("acao");
    if (acao == "qrcode") {
        ex.replyBytes(200, patternPng("assinatura:" + key.uuid + ":" + randomHex(8)), "image/png");
        return;
    }
    if (acao == "aguardar") {
        Pending& p = newPending(st, Pending::Kind::Assinatura, account);
        p.compartment = comp.uuid;
        p.key = key.uuid;
        // The signatures are made now but kept in the entry; pollSignature and completeSignature
        // hand them over once the request is approved.
        p.answer = signaturesAnswer(key, body, ex.otherData);
        Object o;
        o.set("uuidAssinatura", p.uuid);
        ex.reply(200, o);
        return;
    }
    if (!acao.empty())
        fail(kBadAction, "Ação inexistente: " + acao);
    Credential cr = readCredential(ex);
    PreAuthorization* token = checkCredential(st, comp, cr, {true, false, false}, key.uuid);
    std::string answer = signaturesAnswer(key, body, ex.otherData);
    // Counted only after signing succeeded, so a failed request costs no use. One request takes
    // one use, however many hashes it holds.
    if (token)
        --token->usesLeft;
    ex.replyBytes(200, answer, "application/json");
}

void pollSignature(Service& sv, Exchange& ex)
{
    State& st = sv.state;
    Lock lock(st.mutex);
    std::string account = bearer(ex, st);
    Pending& p = ownPending(st, account, ex.params[0], Pending::Kind::Assinatura, "Assinatura inexistente");
    // Gives up the mutex while it waits and holds it again on return, so the outcome read below is
    // current.
    awaitDecision(st, lock, p, pollSeconds(ex, st));
    if (p.outcome == Pending::Outcome::Refused)
        fail(kRefused, "Operação recusada no celular");
    // Still undecided when the time is up: 202 tells the client to poll again. The entry is not
    // removed after an answer, so a repeated poll finds it.
    if (p.outcome == Pending::Outcome::Waiting)
        ex.reply(202, Object());
    else
        ex.replyBytes(200, p.answer, "application/json");
}

// Approves a waiting signature with an OTP or PSC credential and returns the signatures to the
// caller as well. PIN compartments, PUKs and tokens are refused by the Accepts value passed here.
void completeSignature(Service& sv, Exchange& ex)
{
    State& st = sv.state;
    Lock lock(st.mutex);
    std::string account = bearer(ex, st);
    Pending& p = ownPending(st, account, ex.params[0], Pending::Kind::Assinatura, "Assinatura inexistente");
    Compartment& comp = st.compartments.at(p.compartment);
    Credential cr = readCredential(ex);
    checkCredential(st, comp, cr, {false, false, true});
    // Gives a decision that has fallen due its effect first, so that a refusal already reached is
    // not overwritten by the approval below.
    st.settle(p);
    if (p.outcome == Pending::Outcome::Refused)
        fail(kRefused, "Operação recusada no celular");
    p.outcome = Pending::Outcome::Approved;
    // Wakes clients blocked in awaitDecision, which would otherwise sleep until their own
    // deadline.
    st.changed.notify_all();
    ex.replyBytes(200, p.answer, "application/json");
}

// Serves two routes: params[0] is a compartment when wholeCompartment is true and a key otherwise.
// The key pointer is null in the first case and must not be followed there. acao is read only for
// a single key; a whole compartment always takes the direct way with a credential.
void preAuthorize(Service& sv, Exchange& ex, bool wholeCompartment)
{
    State& st = sv.state;
    Lock lock(st.mutex);
    std::string account = bearer(ex, st);
    Key* key = wholeCompartment ? nullptr : &ownKey(st, account, ex.params[0]);
    Compartment& comp = wholeCompartment ? ownCompartment(st, account, ex.params[0])
                                         : st.compartments.at(key->compartment);
    std::string keyUuid = key ? key->uuid : std::string();
    OperationBody body = readOperationBody(ex);
    std::string acao = wholeCompartment ? std::string() : ex.queryValue("acao");
    // The direct way is checked inside issuePreAuth. These two create no token yet, so they ask
    // for room themselves.
    if (acao == "qrcode" || acao == "aguardar")
        requireRoomForPreAuth(st, comp);
    if (acao == "qrcode") {
        ex.replyBytes(200, patternPng("autorizacao:" + keyUuid + ":" + randomHex(8)), "image/png");
        return;
    }
    if (acao == "aguardar") {
        Pending& p = newPending(st, Pending::Kind::PreAutorizacao, account);
        p.compartment = comp.uuid;
        p.key = keyUuid;
        // The client must send both values back in headers to poll for the token, while completing
        // the request takes just the seed.
        p.seed = randomHex(16);
        p.nonce = randomHex(16);
        p.aplicacao = body.aplicacao;
        p.quantidade = body.quantidade;
        p.validade = body.validade;
        Object o;
        o.set("uuidPreAutorizacao", p.uuid);
        o.set("seed", p.seed);
        o.set("nonce", p.nonce);
        ex.reply(200, o);
        return;
    }
    if (!acao.empty())
        fail(kBadAction, "Ação inexistente: " + acao);
    Credential cr = readCredential(ex);
    // The empty Accepts means that a token cannot be used to obtain another one.
    checkCredential(st, comp, cr, {});
    ex.reply(200, tokenJson(issuePreAuth(st, account, comp, keyUuid, body.aplicacao,
                                         body.quantidade, body.validade)));
}

void pollPreAuth(Service& sv, Exchange& ex)
{
    State& st = sv.state;
    Lock lock(st.mutex);
    std::string account = bearer(ex, st);
    Pending& p = ownPending(st, account, ex.params[0], Pending::Kind::PreAutorizacao,
                           "Autorização inexistente");
    // Checked before the wait, so a wrong pair is refused at once and holds no connection open.
    if (ex.header("kms_seed") != p.seed || ex.header("kms_nonce") != p.nonce)
        fail(kBadCredential, "Seed ou nonce incorretos");
    awaitDecision(st, lock, p, pollSeconds(ex, st));
    if (p.outcome == Pending::Outcome::Refused)
        fail(kRefused, "Operação recusada no celular");
    if (p.outcome == Pending::Outcome::Waiting)
        ex.reply(202, Object());
    else
        ex.reply(200, tokenJson(tokenOf(st, p)));
}

// Approves a waiting pre-authorisation. The reply names only the uuid of the token; its secret
// text goes to the client that polls with the right seed and nonce.
void completePreAuth(Service& sv, Exchange& ex)
{
    State& st = sv.state;
    Lock lock(st.mutex);
    std::string account = bearer(ex, st);
    Pending& p = ownPending(st, account, ex.params[0], Pending::Kind::PreAutorizacao,
                           "Autorização inexistente");
    if (ex.header("kms_seed") != p.seed)
        fail(kBadCredential, "Seed incorreta");
    Credential cr = readCredential(ex);
    checkCredential(st, st.compartments.at(p.compartment), cr, {false, false, true});
    st.settle(p);
    if (p.outcome == Pending::Outcome::Refused)
        fail(kRefused, "Operação recusada no celular");
    p.outcome = Pending::Outcome::Approved;
    // Issued before the waiting clients are woken, so their polls find the token already there.
    PreAuthorization& token = tokenOf(st, p);
    st.changed.notify_all();
    Object o;
    o.set("uuid", token.uuid);
    ex.reply(200, o);
}

// Removes one token, with that same token as the credential. checkCredential is not called, so a
// token that has expired or run out of uses can still be revoked, and so can one whose compartment
// is blocked.
void revokeToken(Service& sv, Exchange& ex)
{
    State& st = sv.state;
    Lock lock(st.mutex);
    std::string account = bearer(ex, st);
    auto it = st.preAuths.find(ex.params[0]);
    if (it == st.preAuths.end() || it->second.account != account)
        notFound("Token de pré-autorização inexistente");
    Credential cr = readCredential(ex);
    Compartment& comp = st.compartments.at(it->second.compartment);
    if (cr.pscScheme != (comp.tipo == "PSC"))
        fail(kUnsupported, "Esquema de credencial incompatível com o compartimento");
    if (cr.token != it->second.token)
        fail(kBadCredential, "A credencial informada é inválida");
    st.preAuths.erase(it);
    ex.reply(200, Object());
}

// Removes the tokens of a compartment, those for single keys included. A token is accepted as the
// credential and is then deleted with the rest, so no use is counted off it.
void revokeAll(Service& sv, Exchange& ex)
{
    State& st = sv.state;
    Lock lock(st.mutex);
    std::string account = bearer(ex, st);
    Compartment& comp = ownCompartment(st, account, ex.params[0]);
    Credential cr = readCredential(ex);
    checkCredential(st, comp, cr, {true, false, false});
    int removed = 0;
    for (auto it = st.preAuths.begin(); it != st.preAuths.end();)
        if (it->second.compartment == comp.uuid) {
            // Erasing makes the old iterator useless, so the loop goes on from the one that erase
            // returns.
            it = st.preAuths.erase(it);
            ++removed;
        } else {
            ++it;
        }
    Object o;
    o.set("removidos", removed);
    ex.reply(200, o);
}

void listCompartments(Service& sv, Exchange& ex)
{
    State& st = sv.state;
    Lock lock(st.mutex);
    std::string account = bearer(ex, st);
    bool permissoes = Poco::icompare(ex.queryValue("permissoes"), "TRUE") == 0;
    Array list;
    // The window is cut from the list of identifiers first, so JSON is built only for the
    // compartments that are sent.
    for (const auto& uuid : page(ex, st.accounts.at(account).compartments))
        list.add(compartmentJson(st.compartments.at(uuid), permissoes));
    ex.reply(200, list);
}

void listKeys(Service& sv, Exchange& ex)
{
    State& st = sv.state;
    Lock lock(st.mutex);
    std::string account = bearer(ex, st);
    Compartment& comp = ownCompartment(st, account, ex.params[0]);
    Array list;
    for (const auto& key : page(ex, comp.keys))
        list.add(keyJson(*key));
    ex.reply(200, list);
}

void keyWithCompartment(Service& sv, Exchange& ex)
{
    State& st = sv.state;
    Lock lock(st.mutex);
    std::string account = bearer(ex, st);
    Key& key = ownKey(st, account, ex.params[0]);
    auto o = keyJson(key);
    o->set("compartimento", compartmentJson(st.compartments.at(key.compartment), true));
    ex.reply(200, o);
}

// Adds a key to a compartment, either imported from a PKCS#12 file or generated together with a
// certificate request. Names are unique within the compartment, and that is tested only after the
// credential has been accepted.
void createKey(Service& sv, Exchange& ex)
{
    State& st = sv.state;
    Lock lock(st.mutex);
    std::string account = bearer(ex, st);
    Compartment& comp = ownCompartment(st, account, ex.params[0]);
    auto body = ex.json();
    std::string modo = ex.queryValue("modo");
    if (modo != "importar" && modo != "pkcs10")
        fail(kBadAction, "Modo inexistente: " + modo);
    std::string ident = requireText(*body, "identificador");
    Credential cr = readCredential(ex);
    checkCredential(st, comp, cr, {});
    for (const auto& k : comp.keys)
        if (k->identificador == ident)
            fail(kKeyExists, "Nome da chave já está sendo utilizado");

    if (modo == "importar") {
        auto p12 = body->getObject("pkcs12");
        if (!p12)
            fail(kBadData, "Campo obrigatório ausente ou inválido: pkcs12");
        if (!p12->has("senhaCifrada") || !p12->get("senhaCifrada").isBoolean() ||
            p12->getValue<bool>("senhaCifrada"))
            fail(kBadData, "senhaCifrada deve ser false");
        std::string der;
        try {
            der = base64Decode(requireText(*p12, "dados"));
        } catch (const CryptoError&) {
            fail(kBadData, "Arquivo de certificado inválido");
        }
        Pkcs12Content content;
        // A wrong password and an unreadable file give the client different messages, so the
        // password error has its own handler ahead of the general one.
        try {
            content = readPkcs12(der, requireText(*p12, "senha"));
        } catch (const Pkcs12PasswordError&) {
            fail(kBadData, "Senha do pkcs12 inválida.");
        } catch (const CryptoError&) {
            fail(kBadData, "Arquivo de certificado inválido");
        }
        if (!isRsa(content.key.get()))
            fail(kBadData, "Somente chaves RSA");
        auto key = st.addKey(comp, newUuid(), ident, content.key);
        key->cert = content.cert;
        for (const auto& c : content.chain)
            key->chainDer.push_back(certToDer(c.get()));
        ex.reply(200, keyJson(*key));
        return;
    }
    // The digest, the size and the subject are all checked before the key is generated, which is
    // slow, and before addKey changes the compartment.
    std::string md = requestDigest(*body);
    std::string tamanho = requireText(*body, "tamanho");
    unsigned bits = 0;
    if (!Poco::NumberParser::tryParseUnsigned(tamanho, bits) ||
        (bits != 1024 && bits != 2048 && bits != 3072 && bits != 4096))
        fail(kBadData, "Tamanho de chave inválido");
    Name name = readName(*body);
    std::string uuid = newUuid();
    auto key = st.addKey(comp, uuid, ident, generateRsa(static_cast<int>(bits)));
    key->requestDer = Pki::makeRequest(key->pkey.get(), name, md);
    ex.reply(200, keyJson(*key));
}

// Either stores a certificate for an existing key or makes a new certificate request, depending on
// whether the body has "certificado". Only the request asks for a credential, since the key has to
// sign it.
void keyRequestOrCertificate(Service& sv, Exchange& ex)
{
    State& st = sv.state;
    Lock lock(st.mutex);
    std::string account = bearer(ex, st);
    Compartment& comp = ownCompartment(st, account, ex.params[0]);
    Key& key = ownKey(st, account, ex.params[1]);
    // ownKey looks at the account alone, so a key from another compartment of the same account
    // would pass without this test.
    if (key.compartment != comp.uuid)
        notFound("Chave inexistente");
    auto body = ex.json();
    if (body->has("certificado")) {
        Cert cert;
        try {
            cert = certFromPem(requireText(*body, "certificado"));
        } catch (const CryptoError&) {
            fail(kBadData, "Arquivo de certificado inválido");
        }
        // EVP_PKEY_eq gives 1 only for equal keys; 0 and the negative results all mean the
        // certificate does not belong to this key.
        if (EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key.pkey.get()) != 1)
            fail(kBadData, "Chave publica do certificado diferente da chave da requisição");
        // The old chain belonged to the previous certificate and the stored request is now
        // fulfilled, so both are dropped along with it.
        key.cert = cert;
        key.chainDer.clear();
        key.requestDer.clear();
        ex.reply(200, Object());
        return;
    }
    std::string md = requestDigest(*body);
    Name name = readName(*body);
    Credential cr = readCredential(ex);
    checkCredential(st, comp, cr, {});
    std::string der = Pki::makeRequest(key.pkey.get(), name, md);
    Object o;
    // The new request is only returned; the key's stored requestDer stays as it was.
    o.set("requisicao", base64(der));
    ex.reply(200, o);
}

void setPinOrPuk(Service& sv, Exchange& ex)
{
    State& st = sv.state;
    Lock lock(st.mutex);
    std::string account = bearer(ex, st);
    Compartment& comp = ownCompartment(st, account, ex.params[0]);
    auto body = ex.json();
    bool pin = body->has("pin");
    // True when both fields are present and when neither is; exactly one is required.
    if (pin == body->has("puk"))
        fail(kBadData, "Informe pin ou puk");
    std::string value;
    try {
        value = base64Decode(requireText(*body, pin ? "pin" : "puk"));
    } catch (const CryptoError&) {
        fail(kBadData, "Valor não está em Base64");
    }
    if (value.empty())
        fail(kBadData, "Valor vazio");
    Credential cr = readCredential(ex);
    // The PUK is accepted only for setting a PIN. Changing the PUK needs the compartment's
    // ordinary credential.
    checkCredential(st, comp, cr, {false, pin, false});
    Secret& s = pin ? comp.pin : comp.puk;
    // Must be made the same way as in verifySecret, which compares against sha256Hex of the
    // decoded value.
    s.hash = sha256Hex(value);
    s.attempts = s.maxAttempts;
    s.changed = isoNow();
    // A new PIN ends a block and completes the set-up. A disabled compartment does not get this
    // far, because checkCredential refuses it.
    if (pin && (comp.status == "BLOQUEADO" || comp.status == "NAO_INICIALIZADO"))
        comp.status = "HABILITADO";
    ex.reply(200, Object());
}

// The older routes name a compartment by its identificador, not by uuid, so the account's own list
// is searched. The search covers only that account, and errors use the text codes.
Compartment& legacyCompartment(State& st, const std::string& account, const Object& body)
{
    auto c = body.getObject("compartimento");
    if (!c)
        legacyError("kms.erro.inesperado", "compartimento ausente");
    std::string tipo = c->optValue<std::string>("tipoCompartimento", "");
    if (tipo != "PIN" && tipo != "OTP")
        legacyError("kms.erro.inesperado", "tipoCompartimento inválido");
    std::string ident = c->optValue<std::string>("identificadorCompartimento", "");
    for (const auto& uuid : st.accounts.at(account).compartments) {
        Compartment& comp = st.compartments.at(uuid);
        if (comp.identificador == ident)
            return comp;
    }
    legacyError("kms.erro.cliente.inexistente.compartimento", "Compartimento inexistente");
}

// Checks the account, the compartment and the shape of the message, then reports success without
// changing any state. A collapse_key that was sent is echoed; otherwise a random one is made up.
void notifyPhone(Service& sv, Exchange& ex)
{
    State& st = sv.state;
    Lock lock(st.mutex);
    std::string account = bearer(ex, st, true);
    auto body = ex.json();
    // Called for its checks only; the result is not needed.
    legacyCompartment(st, account, *body);
    auto sem = body->getObject("semantica");
    if (!sem || !sem->has("tipo") || !sem->get("tipo").isString() || !sem->getArray("parametros"))
        legacyError("kms.erro.inesperado", "semantica inválida");
    std::string key = body->optValue<std::string>("collapse_key", "");
    Object o;
    o.set("sucesso", true);
    o.set("collapse_key", key.empty() ? randomHex(8) : key);
    ex.reply(200, o);
}

void auditDevice(Service& sv, Exchange& ex)
{
    State& st = sv.state;
    Lock lock(st.mutex);
    std::string account = bearer(ex, st, true);
    auto body = ex.json();
    Compartment& comp = legacyCompartment(st, account, *body);
    static const char* const kFormats[] = {"JPG", "PNG", "GIF", "BMP", "WBMP"};
    std::string format = body->optValue<std::string>("tipoImagem", "");
    if (std::find(std::begin(kFormats), std::end(kFormats), format) == std::end(kFormats))
        legacyError("kms.erro.inesperado", "tipoImagem inválido");
    auto otp = body->getObject("otp");
    if (!otp || otp->optValue<std::string>("tipo", "") != "OTP")
        legacyError("kms.erro.cliente.credencial.invalida", "A credencial informada é inválida");
    // Compared here and not through verifyOtp, which would answer with the numeric error format
    // instead of the one this route uses. An empty OTP in the compartment matches nothing.
    if (comp.otp.empty() || otp->optValue<std::string>("valor", "") != comp.otp)
        legacyError("kms.erro.autenticacao.otp", "OTP inválido");
    std::string url = sv.baseUrl + "/kms/auditoria/" + newUuid();
    Object::Ptr qr = new Object;
    qr->set("url", url);
    // Only PNG is drawn, whatever was asked; the answer says so.
    qr->set("data", base64(patternPng(url)));
    qr->set("tipoImagem", "PNG");
    Object o;
    o.set("sucesso", true);
    o.set("qrcode", qr);
    ex.reply(200, o);
}

void startLogin(Service& sv, Exchange& ex)
{
    State& st = sv.state;
    Lock lock(st.mutex);
    std::string app = requireText(*ex.json(), "appName");
    // No access token is asked for: the account is not known until confirmLogin fills it in, so it
    // starts out empty.
    Pending& p = newPending(st, Pending::Kind::Login, "");
    p.appName = app;
    Object o;
    o.set("uuid", p.uuid);
    o.set("url", sv.baseUrl + "/kms/login/" + p.uuid);
    ex.reply(200, o);
}

Pending& loginOf(State& st, const std::string& uuid)
{
    auto it = st.pending.find(uuid);
    if (it == st.pending.end() || it->second.kind != Pending::Kind::Login)
        notFound("Login inexistente");
    return it->second;
}

// Reports how a login stands and, with obterToken=true, adds an access token once it is approved.
// The entry stays, so each such query asks for a token again.
void queryLogin(Service& sv, Exchange& ex)
{
    State& st = sv.state;
    Lock lock(st.mutex);
    Pending& p = loginOf(st, ex.params[0]);
    st.settle(p);
    // Indexed by the numeric value of the outcome, so the texts must keep the order of
    // Pending::Outcome.
    static const char* const kOutcome[] = {"AGUARDANDO", "APROVADO", "RECUSADO"};
    Object o;
    o.set("appName", p.appName);
    o.set("status", kOutcome[static_cast<int>(p.outcome)]);
    // Without an account there is nobody to issue a token for, so an approved login may be
    // reported without one.
    if (ex.queryValue("obterToken") == "true" && p.outcome == Pending::Outcome::Approved &&
        !p.account.empty())
        o.set("token", st.issueAccessToken(p.account));
    ex.reply(200, o);
}

// Approves a login on behalf of the account whose access token comes in the body as tokenCloud,
// not in the authorization header. Setting the account here is what lets queryLogin issue a token.
void confirmLogin(Service& sv, Exchange& ex)
{
    State& st = sv.state;
    Lock lock(st.mutex);
    Pending& p = loginOf(st, ex.params[0]);
    std::string account = accountOf(st, requireText(*ex.json(), "tokenCloud"), false);
    p.account = account;
    p.outcome = Pending::Outcome::Approved;
    st.changed.notify_all();
    ex.reply(200, Object());
}

void managerLinks(Service& sv, Exchange& ex)
{
    State& st = sv.state;
    Lock lock(st.mutex);
    Object::Ptr links = new Object;
    for (const auto& [name, url] : st.settings.managerLinks)
        links->set(name, url);
    Object o;
    o.set("version", st.settings.managerVersion);
    o.set("links", links);
    ex.reply(200, o);
}

// Any non-empty idHsm gets the same certificate; the identifier is echoed and not looked up.
void hsmCertificate(Service& sv, Exchange& ex)
{
    std::string id = ex.header("idHsm");
    if (id.empty())
        fail(kBadData, "idHsm deve ser informado");
    Object::Ptr cert = new Object;
    cert->set("idHsm", id);
    cert->set("encoded", base64(sv.state.pki.hsmCertDer()));
    Object o;
    o.set("certificadoHsm", cert);
    ex.reply(200, o);
}

} // namespace

// Blocks until the request is decided, the time is up or the service stops. The caller must hold
// the lock, which is released during each wait, so other requests can run meanwhile and p must
// stay in st.pending until the return. It leaves the outcome for the caller to read; Waiting means
// no decision yet.
void awaitDecision(State& st, std::unique_lock<std::mutex>& lock, Pending& p, int seconds)
{
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    // Counts this call in p.polls for as long as it runs. The destructor takes it off again on
    // each way out, at a point where the lock is held.
    struct Aguardando {
        Pending& p;
        explicit Aguardando(Pending& p) : p(p) { ++p.polls; }
        ~Aguardando() { --p.polls; }
    } aguardando(p);
    for (;;) {
        st.settle(p);
        if (p.outcome != Pending::Outcome::Waiting || st.stopping || Clock::now() >= deadline)
            return;
        // Wakes at the earlier of the two times, or on a notification, and then tests everything
        // again, which also covers wake-ups without a cause. With a 10 second limit and a decision
        // due after 2, it wakes after 2. The loop relies on settle to decide the request then;
        // otherwise it would spin until the deadline.
        st.changed.wait_until(lock, std::min(deadline, p.autoDecision));
    }
}

// The handlers keep a reference to the Service, so it must outlive the Router. Each group in a
// pattern becomes one entry of ex.params, in order.
void addKmsRoutes(Router& r, Service& sv)
{
    auto bind = [&sv](void (*f)(Service&, Exchange&)) {
        // f is copied because it is a parameter of bind and is gone once bind returns; sv is held
        // by reference.
        return [&sv, f](Exchange& ex) { f(sv, ex); };
    };
    r.add("GET", B + "compartimentos", bind(listCompartments));
    r.add("GET", B + "compartimentos/([^/]+)/chaves", bind(listKeys));
    r.add("GET", B + "chaves/([^/]+)", bind(keyWithCompartment));
    r.add("POST", B + "compartimentos/([^/]+)/chaves", bind(createKey));
    r.add("POST", B + "compartimentos/([^/]+)/chaves/([^/]+)", bind(keyRequestOrCertificate));
    r.add("PUT", B + "compartimentos/([^/]+)", bind(setPinOrPuk));
    r.add("POST", B + "chaves/([^/]+)/assinaturas", bind(sign));
    r.add("GET", B + "assinaturas/([^/]+)", bind(pollSignature));
    r.add("PUT", B + "assinaturas/([^/]+)", bind(completeSignature));
    r.add("POST", B + "chaves/([^/]+)/autorizacoes",
          [&sv](Exchange& ex) { preAuthorize(sv, ex, false); });
    r.add("POST", B + "compartimentos/([^/]+)/autorizacoes",
          [&sv](Exchange& ex) { preAuthorize(sv, ex, true); });
    r.add("GET", B + "autorizacoes/([^/]+)", bind(pollPreAuth));
    r.add("PUT", B + "autorizacoes/([^/]+)", bind(completePreAuth));
    r.add("DELETE", B + "autorizacoes/([^/]+)", bind(revokeToken));
    r.add("DELETE", B + "compartimentos/([^/]+)/autorizacoes", bind(revokeAll));
    // From here on the paths are written out without the shared prefix, so they have no -psc form.
    r.add("POST", "^/kms/rest/v1/notificar/enviar-mensagem", bind(notifyPhone));
    r.add("POST", "^/kms/rest/auditar-dispositivo", bind(auditDevice));
    // Reports success without reading the body or asking for an access token.
    r.add("POST", "^/kms/rest/relatorio-erro", [](Exchange& ex) {
        Object o;
        o.set("sucesso", true);
        ex.reply(200, o);
    });
    r.add("POST", "^/kms/rest/v1/public/login", bind(startLogin));
    r.add("GET", "^/kms/rest/v1/login/([^/]+)", bind(queryLogin));
    r.add("PUT", "^/kms/rest/v1/login/([^/]+)", bind(confirmLogin));
    r.add("GET", "^/kms/rest/v1/linkGerenciador", bind(managerLinks));
    r.add("GET", "^/kms/rest/v1/obter-certificado-hsm", bind(hsmCertificate));
}

} // namespace KmsSim
