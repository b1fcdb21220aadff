#include "State.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/JSON/Parser.h>

#include <stdexcept>

namespace KmsSim {

using Poco::JSON::Array;
using Poco::JSON::Object;

namespace {

std::string text(const Object& o, const std::string& name, const std::string& fallback = {})
{
    return o.has(name) && !o.isNull(name) ? o.getValue<std::string>(name) : fallback;
}

template <typename T> T number(const Object& o, const std::string& name, T fallback)
{
    return o.has(name) && !o.isNull(name) ? o.getValue<T>(name) : fallback;
}

Secret secret(const Object& c, const std::string& name, int attempts)
{
    Secret s;
    std::string value = text(c, name);
    if (!value.empty())
        s.hash = sha256Hex(value);
    s.maxAttempts = attempts;
    s.attempts = attempts;
    s.changed = isoNow();
    return s;
}

const char* const kKinds[] = {"PIN", "OTP", "PSC", "INDEFINIDO"};

} // namespace

std::string isoNow()
{
    return Poco::DateTimeFormatter::format(Poco::Timestamp(), "%Y-%m-%dT%H:%M:%SZ");
}

State::State(const std::string& seedFile, Pki& p) : pki(p)
{
    Poco::JSON::Parser parser;
    auto seed = parser.parse(readFile(seedFile)).extract<Object::Ptr>();
    if (!seed)
        throw std::runtime_error("the state file holds no JSON object");
    loadSeed(*seed);
}

void State::applySettings(const Object& s)
{
    settings.accessTokenSeconds = number(s, "accessTokenSeconds", settings.accessTokenSeconds);
    settings.refreshTokenSeconds = number(s, "refreshTokenSeconds", settings.refreshTokenSeconds);
    settings.clientId = text(s, "clientId", settings.clientId);
    settings.approvalDelayMs = number(s, "approvalDelayMs", settings.approvalDelayMs);
    settings.autoApprove = number(s, "autoApprove", settings.autoApprove);
    settings.maxPreAuthorizations = number(s, "maxPreAuthorizations", settings.maxPreAuthorizations);
    settings.maxLoginAttempts = number(s, "maxLoginAttempts", settings.maxLoginAttempts);
    settings.maxPollSeconds = number(s, "maxPollSeconds", settings.maxPollSeconds);
    settings.defaultKeyBits = number(s, "keyBits", settings.defaultKeyBits);
    if (auto m = s.getObject("manager")) {
        settings.managerVersion = text(*m, "version", settings.managerVersion);
        if (auto links = m->getObject("links"))
            for (const auto& [name, value] : *links)
                settings.managerLinks[name] = value.convert<std::string>();
    }
}

void State::loadSeed(const Object& seed)
{
    settings.managerLinks = {{"windows_64", "https://127.0.0.1/downloads/keydesk-x64.msi"},
                             {"windows_32", "https://127.0.0.1/downloads/keydesk-x86.msi"}};
    if (auto s = seed.getObject("settings"))
        applySettings(*s);
    auto list = seed.getArray("accounts");
    if (!list)
        throw std::runtime_error("the state file has no \"accounts\" array");
    for (size_t i = 0; i < list->size(); ++i) {
        auto a = list->getObject(static_cast<unsigned>(i));
        if (!a)
            throw std::runtime_error("an account is not an object");
        Account account;
        account.username = a->getValue<std::string>("username");
        account.password = text(*a, "password");
        account.emailCompartilhado = number(*a, "emailCompartilhado", false);
        if (accounts.count(account.username))
            throw std::runtime_error("account listed twice: " + account.username);
        // Fixed tokens let a test call the KMS without logging in; they do not expire.
        if (std::string t = text(*a, "accessToken"); !t.empty())
            accessTokens[t] = {account.username, Clock::time_point::max()};
        if (std::string t = text(*a, "refreshToken"); !t.empty())
            refreshTokens[t] = {account.username, Clock::now(), Clock::time_point::max(), false};

        auto comps = a->getArray("compartments");
        for (size_t j = 0; comps && j < comps->size(); ++j) {
            auto c = comps->getObject(static_cast<unsigned>(j));
            if (!c)
                throw std::runtime_error("a compartment is not an object");
            Compartment comp;
            comp.uuid = text(*c, "uuid", newUuid());
            comp.identificador = text(*c, "identificador", "compartimento-" + std::to_string(j + 1));
            comp.hsm = text(*c, "hsm", "HSM-SIM-01");
            comp.tipo = text(*c, "tipo", "PIN");
            comp.status = text(*c, "status", "HABILITADO");
            comp.account = account.username;
            comp.titular = c->getObject("titular");
            comp.vinculo = c->getObject("vinculo");
            comp.permissoes = c->getArray("permissoes");
            comp.pin = secret(*c, "pin", number(*c, "pinAttempts", 3));
            comp.puk = secret(*c, "puk", number(*c, "pukAttempts", 3));
            comp.otp = text(*c, "otp");
            bool known = false;
            for (const char* k : kKinds)
                known = known || comp.tipo == k;
            if (!known)
                throw std::runtime_error("compartment " + comp.uuid + ": unknown kind " + comp.tipo);
            if (compartments.count(comp.uuid))
                throw std::runtime_error("compartment listed twice: " + comp.uuid);
            Compartment& stored = compartments[comp.uuid] = comp;
            account.compartments.push_back(comp.uuid);

            auto keyList = c->getArray("keys");
            for (size_t k = 0; keyList && k < keyList->size(); ++k) {
                auto ko = keyList->getObject(static_cast<unsigned>(k));
                if (!ko)
                    throw std::runtime_error("a key is not an object");
                std::string uuid = text(*ko, "uuid", newUuid());
                std::string ident = text(*ko, "identificador", "chave-" + std::to_string(k + 1));
                int bits = number(*ko, "bits", settings.defaultKeyBits);
                auto key = addKey(stored, uuid, ident, pki.keyFor(uuid, bits));
                key->politicaRestricao = ko->getObject("politicaRestricao");
                if (number(*ko, "certificado", true)) {
                    Name subject{{"C", "BR"}, {"O", "KMS Sim"}, {"CN", ident}};
                    if (auto s = ko->getObject("subject")) {
                        subject.clear();
                        for (const auto& [field, value] : *s)
                            subject.emplace_back(field, value.convert<std::string>());
                    }
                    key->cert = pki.certFor(uuid, key->pkey.get(), subject);
                    key->chainDer = pki.chainDer();
                }
            }
            // Many keys at once, for paging: named "<prefix>-<n>", uuid "<compartment>-k<n>".
            int extra = number(*c, "keyCount", 0);
            int extraBits = number(*c, "keyCountBits", settings.defaultKeyBits);
            std::string prefix = text(*c, "keyPrefix", "chave");
            for (int n = 1; n <= extra; ++n) {
                std::string uuid = comp.uuid + "-k" + std::to_string(n);
                std::string ident = prefix + "-" + std::to_string(n);
                auto key = addKey(stored, uuid, ident, pki.keyFor(uuid, extraBits));
                key->cert = pki.certFor(uuid, key->pkey.get(), {{"O", "KMS Sim"}, {"CN", ident}});
                key->chainDer = pki.chainDer();
            }
        }
        accounts[account.username] = account;
    }
}

std::shared_ptr<Key> State::addKey(Compartment& c, const std::string& uuid,
                                   const std::string& identificador, PKey pkey)
{
    if (keys.count(uuid))
        throw std::runtime_error("key listed twice: " + uuid);
    auto key = std::make_shared<Key>();
    key->uuid = uuid;
    key->identificador = identificador;
    key->compartment = c.uuid;
    key->pkey = std::move(pkey);
    keys[uuid] = key;
    c.keys.push_back(key);
    return key;
}

std::string State::issueAccessToken(const std::string& account)
{
    std::string t = randomHex(24);
    accessTokens[t] = {account, Clock::now() + std::chrono::seconds(settings.accessTokenSeconds)};
    return t;
}

std::string State::issueRefreshToken(const std::string& account)
{
    std::string t = randomHex(32);
    auto now = Clock::now();
    refreshTokens[t] = {account, now, now + std::chrono::seconds(settings.refreshTokenSeconds), false};
    return t;
}

void State::settle(Pending& p)
{
    if (p.outcome == Pending::Outcome::Waiting && Clock::now() >= p.autoDecision)
        p.outcome = p.autoApprove ? Pending::Outcome::Approved : Pending::Outcome::Refused;
}

} // namespace KmsSim
