#pragma once

// Everything the service knows, held in memory and seeded from the state file. One mutex
// guards it all; the condition variable wakes the long polls when an approval changes.

#include "Crypto.h"
#include "Pki.h"

#include <Poco/JSON/Object.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace KmsSim {

using Clock = std::chrono::steady_clock;

struct Key {
    std::string uuid;
    std::string identificador;
    std::string compartment; // uuid
    PKey pkey;
    Cert cert;                    // none: the key has no certificate yet
    std::vector<std::string> chainDer;
    std::string requestDer;       // PKCS#10 of a key generated here, until a certificate comes
    Poco::JSON::Object::Ptr politicaRestricao;
};

struct Secret {
    std::string hash;   // SHA-256 hex of the value; empty: none set
    int attempts = 0;   // remaining
    int maxAttempts = 3;
    std::string changed; // ISO date of the last change
};

struct Compartment {
    std::string uuid, identificador, hsm, tipo, status, account;
    Poco::JSON::Object::Ptr titular, vinculo;
    Poco::JSON::Array::Ptr permissoes;
    Secret pin, puk;
    std::string otp;
    std::vector<std::shared_ptr<Key>> keys;
};

struct Account {
    std::string username, password;
    bool emailCompartilhado = false;
    int failedLogins = 0;
    Clock::time_point notBefore; // refresh tokens issued before it are stale
    std::vector<std::string> compartments; // uuids, in seed order
};

struct AccessToken {
    std::string account;
    Clock::time_point expiry;
};

struct RefreshToken {
    std::string account;
    Clock::time_point issued, expiry;
    bool used = false;
};

struct PreAuthorization {
    std::string uuid, token, account, compartment, key; // key empty: the whole compartment
    std::string aplicacao;
    long long usesLeft = 0;
    Clock::time_point expiry;
};

// A request waiting for the phone: a signature, a pre-authorisation or a login.
struct Pending {
    enum class Kind { Assinatura, PreAutorizacao, Login };
    enum class Outcome { Waiting, Approved, Refused };
    Kind kind = Kind::Assinatura;
    Outcome outcome = Outcome::Waiting;
    std::string uuid, account, compartment, key;
    Clock::time_point autoDecision; // max(): only by the control endpoint
    bool autoApprove = true;
    int polls = 0; // polls waiting on it right now
    // signature: the answer, computed when the request came
    std::string answer;
    // pre-authorisation
    std::string seed, nonce, aplicacao, tokenUuid;
    long long quantidade = 0, validade = 0;
    // login
    std::string appName, tokenCloud;
};

struct Settings {
    int accessTokenSeconds = 300;
    int refreshTokenSeconds = 1800;
    std::string clientId = "keyhub";
    int approvalDelayMs = -1; // < 0: waiting requests are decided by the control endpoint only
    bool autoApprove = true;
    int maxPreAuthorizations = 20;
    int maxLoginAttempts = 5;
    int maxPollSeconds = 30;
    int defaultKeyBits = 2048;
    std::string managerVersion = "1.0.0";
    std::map<std::string, std::string> managerLinks;
};

struct ApiError; // Exchange.h

class State {
public:
    State(const std::string& seedFile, Pki& pki);

    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;

    Settings settings;
    std::map<std::string, Account> accounts;            // by user name
    std::map<std::string, Compartment> compartments;    // by uuid
    std::map<std::string, std::shared_ptr<Key>> keys;   // by uuid
    std::map<std::string, AccessToken> accessTokens;    // by token
    std::map<std::string, RefreshToken> refreshTokens;  // by token
    std::map<std::string, PreAuthorization> preAuths;   // by uuid
    std::map<std::string, Pending> pending;             // by uuid
    Pki& pki;

    // Caller holds the mutex.
    std::string issueAccessToken(const std::string& account);
    std::string issueRefreshToken(const std::string& account);
    std::shared_ptr<Key> addKey(Compartment& c, const std::string& uuid,
                                const std::string& identificador, PKey key);
    void settle(Pending& p); // applies an automatic decision whose time has come
    void applySettings(const Poco::JSON::Object& s);

private:
    void loadSeed(const Poco::JSON::Object& seed);
};

std::string isoNow();

} // namespace KmsSim
