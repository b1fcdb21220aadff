/*
 * Parses fault descriptions and hands them out to matching requests. One mutex guards the queue
 * and the hold counters, so request threads and control routes may call in at the same time. A
 * request calls take, which may block there until release, clear or stop advances the release
 * counter.
 */
#include "Faults.h"

#include "Exchange.h"

namespace KmsSim {

namespace {

struct ActionName {
    const char* name;
    Fault::Action action;
};
const ActionName kActions[] = {
    {"status", Fault::Action::Status},
    {"delay", Fault::Action::Delay},
    {"malformed", Fault::Action::Malformed},
    {"drop", Fault::Action::Drop},
    {"otherData", Fault::Action::OtherData},
};

bool matches(const Fault& f, const std::string& method, const std::string& path)
{
    if (!f.method.empty() && f.method != method)
        return false;
    if (!f.path.empty() && f.path.back() == '*')
        return path.compare(0, f.path.size() - 1, f.path, 0, f.path.size() - 1) == 0;
    return f.path == path;
}

} // namespace

Fault Fault::fromJson(const Poco::JSON::Object& o)
{
    Fault f;
    f.path = requireText(o, "path");
    f.method = optionalText(o, "method");
    std::string action = o.has("action") ? requireText(o, "action") : "status";
    bool known = false;
    for (const auto& a : kActions)
        if (action == a.name) {
            f.action = a.action;
            known = true;
        }
    if (!known)
        kmsError(400, 202, "Ação de falha desconhecida: " + action);
    if (o.has("status"))
        f.status = o.getValue<int>("status");
    if (o.has("body")) {
        auto b = o.get("body");
        // A string is sent as it stands, which allows bodies that are not JSON; other values are
        // serialised.
        f.body = b.isString() ? b.convert<std::string>() : toJson(b);
    }
    if (o.has("contentType"))
        f.contentType = requireText(o, "contentType");
    if (o.has("headers")) {
        auto h = o.getObject("headers");
        if (!h)
            kmsError(400, 202, "\"headers\" deve ser um objeto");
        for (const auto& [nome, valor] : *h)
            f.headers[nome] = valor.convert<std::string>();
    }
    if (o.has("delayMs"))
        f.delayMs = o.getValue<int>("delayMs");
    if (o.has("count"))
        f.remaining = o.getValue<int>("count");
    if (o.has("hold")) {
        if (!o.get("hold").isBoolean())
            kmsError(400, 202, "\"hold\" deve ser true ou false");
        f.hold = o.getValue<bool>("hold");
    }
    // Checked after all fields are read, so defaults and given values pass the same test. A count
    // below 1 would never reach zero by decrementing in take.
    if (f.remaining < 1 || f.delayMs < 0 || f.status < 100 || f.status > 599)
        kmsError(400, 202, "Falha com valores fora do intervalo");
    return f;
}

void Faults::add(const Fault& f)
{
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(f);
}

void Faults::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.clear();
    releaseHeld();
}

size_t Faults::size()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

size_t Faults::held()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
}

std::optional<Fault> Faults::take(const std::string& method, const std::string& path)
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (!matches(*it, method, path))
            continue;
        // Copied before the entry may be erased, so a waiting request keeps its fault even if
        // clear empties the queue meanwhile.
        Fault f = *it;
        if (--it->remaining == 0)
            queue_.erase(it);
        if (f.hold && !stopping_) {
            // Waiting for a changed counter ignores spurious wakeups and earlier releases: a
            // request that saw 4 goes on once it is 5. The wait gives up the mutex, so others can
            // still queue and release.
            const unsigned long release = releases_;
            ++held_;
            released_.wait(lock, [&] { return releases_ != release; });
        }
        return f;
    }
    return std::nullopt;
}

size_t Faults::release()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return releaseHeld();
}

void Faults::stop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    releaseHeld();
}

// Resets the held count itself, since the woken requests do not decrement it. With nobody waiting
// only the counter moves, and a later hold still blocks.
size_t Faults::releaseHeld()
{
    const size_t n = held_;
    held_ = 0;
    ++releases_;
    released_.notify_all();
    return n;
}

} // namespace KmsSim
