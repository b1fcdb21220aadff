/*
 * Serves the simulator's own /_sim/ routes, through which a test steers and inspects the service
 * while a client talks to it. addControlRoutes ties each path to a handler that reads the request
 * from the Exchange, works on the shared Service and writes the answer back into the Exchange.
 * Handlers that touch sv.state take its mutex first, whereas sv.faults does its own locking. A bad
 * request ends a handler by exception, and unwinding then releases the lock.
 */
#include "Routes.h"

#include <Poco/JSON/Array.h>

#include <thread>

namespace KmsSim {

using Poco::JSON::Array;
using Poco::JSON::Object;
using Lock = std::unique_lock<std::mutex>;

namespace {

// Both tables are indexed by the numeric value of the matching Pending enum in listPending, so
// their order must follow the enumerators and a new enumerator needs a new entry.
const char* const kKindNames[] = {"assinatura", "preAutorizacao", "login"};
const char* const kOutcomeNames[] = {"aguardando", "aprovado", "recusado"};

// Accepts either a "faults" array or a body that is itself one fault. Everything is parsed before
// anything is queued, so one bad entry in a list of three refuses the request and leaves the queue
// as it was.
void addFaults(Service& sv, Exchange& ex)
{
    auto body = ex.json();
    std::vector<Fault> faults;
    if (auto list = body->getArray("faults")) {
        for (size_t i = 0; i < list->size(); ++i) {
            auto f = list->getObject(static_cast<unsigned>(i));
            if (!f)
                kmsError(400, 202, "Falha não é um objeto");
            faults.push_back(Fault::fromJson(*f));
        }
    } else {
        faults.push_back(Fault::fromJson(*body));
    }
    for (const auto& f : faults)
        sv.faults.add(f);
    Object o;
    // Counts the queue entries, including those queued earlier; a fault with a count of 3 is still
    // one entry.
    o.set("queued", sv.faults.size());
    ex.reply(200, o);
}

void listPending(Service& sv, Exchange& ex)
{
    Lock lock(sv.state.mutex);
    Array list;
    for (auto& [uuid, p] : sv.state.pending) {
        // Settling comes before the outcome is read, so the answer shows the state that settle
        // leaves behind.
        sv.state.settle(p);
        Object::Ptr o = new Object;
        o->set("uuid", uuid);
        o->set("kind", kKindNames[static_cast<int>(p.kind)]);
        o->set("outcome", kOutcomeNames[static_cast<int>(p.outcome)]);
        o->set("compartment", p.compartment);
        o->set("key", p.key);
        o->set("polls", p.polls);
        list.add(o);
    }
    ex.reply(200, list);
}

void decide(Service& sv, Exchange& ex)
{
    auto body = ex.json();
    // Requires a real JSON boolean: the string "true" is refused rather than converted.
    if (!body->has("approve") || !body->get("approve").isBoolean())
        kmsError(400, 202, "approve deve ser true ou false");
    Lock lock(sv.state.mutex);
    auto it = sv.state.pending.find(ex.params[0]);
    if (it == sv.state.pending.end())
        notFound("Pedido inexistente");
    Pending& p = it->second;
    // Only a login takes its account from the decision. An unknown user is answered before the
    // request is changed, and an absent username stores an empty account.
    if (p.kind == Pending::Kind::Login) {
        std::string user = optionalText(*body, "username");
        if (!user.empty() && !sv.state.accounts.count(user))
            notFound("Conta inexistente");
        p.account = user;
    }
    p.outcome = body->getValue<bool>("approve") ? Pending::Outcome::Approved : Pending::Outcome::Refused;
    // Wakes the threads waiting on this condition variable, so they can look at the new outcome
    // without waiting for a timeout.
    sv.state.changed.notify_all();
    ex.reply(200, Object());
}

void settings(Service& sv, Exchange& ex)
{
    auto body = ex.json();
    Lock lock(sv.state.mutex);
    sv.state.applySettings(*body);
    ex.reply(200, Object());
}

// Reads the accounts, so the caller must hold the state mutex. An empty result means that no user
// was named, which the callers take as every user.
std::string userOf(const Exchange& ex, State& st)
{
    std::string user = optionalText(*ex.json(), "username");
    if (!user.empty() && !st.accounts.count(user))
        notFound("Conta inexistente");
    return user;
}

// Applies `change` to the access tokens the body names (all, one user's, or one); answers how
// many there were under `answer`.
template <typename Change>
void accessTokens(Service& sv, Exchange& ex, const char* answer, Change change)
{
    Lock lock(sv.state.mutex);
    std::string user = userOf(ex, sv.state);
    std::string only = optionalText(*ex.json(), "token");
    int n = 0;
    for (auto it = sv.state.accessTokens.begin(); it != sv.state.accessTokens.end();) {
        // An empty filter lets everything through, and both filters must agree: naming a user
        // together with another user's token matches nothing.
        if ((user.empty() || it->second.account == user) && (only.empty() || it->first == only)) {
            ++n;
            // A true result from change removes the token. erase already returns the next
            // position, so the increment below must be skipped or an element would be missed.
            if (change(it->second)) {
                it = sv.state.accessTokens.erase(it);
                continue;
            }
        }
        ++it;
    }
    Object o;
    o.set(answer, n);
    ex.reply(200, o);
}

void expireTokens(Service& sv, Exchange& ex)
{
    accessTokens(sv, ex, "expired", [](AccessToken& t) {
        // The token stays in the map, still known but at the end of its life, unlike one removed
        // by forgetTokens.
        t.expiry = Clock::now();
        return false;
    });
}

// As a restarted service does: the tokens are unknown from now on.
void forgetTokens(Service& sv, Exchange& ex)
{
    accessTokens(sv, ex, "forgotten", [](AccessToken&) { return true; });
}

// Moves notBefore one microsecond past the present, so that a token issued at this very clock
// reading still falls before it.
void revokeSessions(Service& sv, Exchange& ex)
{
    Lock lock(sv.state.mutex);
    std::string user = userOf(ex, sv.state);
    for (auto& [name, a] : sv.state.accounts)
        if (user.empty() || name == user)
            a.notBefore = Clock::now() + std::chrono::microseconds(1);
    // The pause needs no shared state, so the lock is dropped first and other requests can proceed
    // meanwhile.
    lock.unlock();
    // Tokens issued from now on are newer than the revocation.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ex.reply(200, Object());
}

void compartment(Service& sv, Exchange& ex)
{
    Lock lock(sv.state.mutex);
    auto it = sv.state.compartments.find(ex.params[0]);
    if (it == sv.state.compartments.end())
        notFound("Compartimento inexistente");
    const Compartment& c = it->second;
    int tokens = 0;
    for (const auto& [uuid, p] : sv.state.preAuths)
        tokens += p.compartment == c.uuid;
    Array::Ptr keys = new Array;
    for (const auto& k : c.keys)
        keys->add(k->uuid);
    Object o;
    o.set("status", c.status);
    o.set("pinAttempts", c.pin.attempts);
    o.set("pukAttempts", c.puk.attempts);
    o.set("preAuthorizations", tokens);
    o.set("keys", keys);
    ex.reply(200, o);
}

} // namespace

void addControlRoutes(Router& r, Service& sv)
{
    // Adapts a plain handler function to the router's one-argument form. The result holds the
    // Service by reference, so the Service must outlive the routes.
    auto bind = [&sv](void (*f)(Service&, Exchange&)) {
        return [&sv, f](Exchange& ex) { f(sv, ex); };
    };
    r.add("GET", "^/_sim/health", [](Exchange& ex) { ex.reply(200, Object()); }, true);
    r.add("POST", "^/_sim/faults", bind(addFaults), true);
    r.add("GET", "^/_sim/faults", [&sv](Exchange& ex) {
        Object o;
        o.set("queued", sv.faults.size());
        o.set("held", sv.faults.held());
        ex.reply(200, o);
    }, true);
    r.add("POST", "^/_sim/faults/release", [&sv](Exchange& ex) {
        Object o;
        o.set("released", sv.faults.release());
        ex.reply(200, o);
    }, true);
    r.add("DELETE", "^/_sim/faults", [&sv](Exchange& ex) {
        sv.faults.clear();
        ex.reply(200, Object());
    }, true);
    r.add("GET", "^/_sim/pending", bind(listPending), true);
    r.add("POST", "^/_sim/pending/([^/]+)", bind(decide), true);
    r.add("POST", "^/_sim/settings", bind(settings), true);
    r.add("POST", "^/_sim/expire-tokens", bind(expireTokens), true);
    r.add("POST", "^/_sim/forget-tokens", bind(forgetTokens), true);
    r.add("POST", "^/_sim/revoke-sessions", bind(revokeSessions), true);
    r.add("GET", "^/_sim/compartments/([^/]+)", bind(compartment), true);
}

} // namespace KmsSim
