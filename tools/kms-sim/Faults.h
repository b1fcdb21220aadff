#pragma once

// Faults queued by the control endpoint: for a path (and optionally a method), the next
// answers are replaced, one fault per request, in the order they were queued. A fault may hold
// the request that takes it until the control endpoint lets it go, so that a test reads what a
// client shows while it waits for as long as it needs.

#include <Poco/JSON/Object.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace KmsSim {

struct Fault {
    enum class Action { Status, Delay, Malformed, Drop, OtherData };
    Action action = Action::Status;
    std::string path;        // exact, or a prefix when it ends in "*"
    std::string method;      // empty: any
    int status = 500;
    std::string body;
    std::string contentType = "application/json";
    std::map<std::string, std::string> headers;  // extra response headers of a status fault
    int delayMs = 0;
    int remaining = 1;
    bool hold = false;       // the request waits for a release before its delay

    // Reads a fault from the control request; throws ApiError on a bad one.
    static Fault fromJson(const Poco::JSON::Object& o);
};

class Faults {
public:
    void add(const Fault& f);
    // Drops every queued fault and releases every held request.
    void clear();
    size_t size();
    // Requests that took a holding fault and wait for their release.
    size_t held();
    // The fault for this request, consumed; none when no queued fault matches. A holding fault
    // returns only once released: the request is counted as held from the moment it took it,
    // so a release that follows a count that saw it always reaches it.
    std::optional<Fault> take(const std::string& method, const std::string& path);
    // Lets every request held now go on with its fault; how many.
    size_t release();
    // The server's end: releases every held request and holds none from now on.
    void stop();

private:
    // The caller holds the mutex.
    size_t releaseHeld();

    std::mutex mutex_;
    std::condition_variable released_;
    std::deque<Fault> queue_;
    size_t held_ = 0;
    // Counts the releases: a held request waits for the next one after it took its fault.
    unsigned long releases_ = 0;
    bool stopping_ = false;
};

} // namespace KmsSim
