#pragma once

// Faults queued by the control endpoint: for a path (and optionally a method), the next
// answers are replaced, one fault per request, in the order they were queued.

#include <Poco/JSON/Object.h>

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace KmsSim {

struct Fault {
    enum class Action { Status, Delay, Malformed, Drop };
    Action action = Action::Status;
    std::string path;        // exact, or a prefix when it ends in "*"
    std::string method;      // empty: any
    int status = 500;
    std::string body;
    std::string contentType = "application/json";
    std::map<std::string, std::string> headers;  // extra response headers of a status fault
    int delayMs = 0;
    int remaining = 1;

    // Reads a fault from the control request; throws ApiError on a bad one.
    static Fault fromJson(const Poco::JSON::Object& o);
};

class Faults {
public:
    void add(const Fault& f);
    void clear();
    size_t size();
    // The fault for this request, consumed; none when no queued fault matches.
    std::optional<Fault> take(const std::string& method, const std::string& path);

private:
    std::mutex mutex_;
    std::deque<Fault> queue_;
};

} // namespace KmsSim
