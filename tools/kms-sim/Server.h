#pragma once

// The HTTPS front: routes requests to the route functions, applies queued faults and logs
// one line per request on standard error.

#include "Exchange.h"
#include "Faults.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/ThreadPool.h>

#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace KmsSim {

using Handler = std::function<void(Exchange&)>;

class Router {
public:
    // pattern: an ECMAScript regular expression matched against the whole decoded path;
    // its groups become Exchange::params. Control routes skip faults and need loopback.
    void add(const std::string& method, const std::string& pattern, Handler h, bool control = false);

    struct Route {
        std::string method;
        std::regex pattern;
        Handler handler;
        bool control;
    };
    const Route* find(const std::string& method, const std::string& path,
                      std::vector<std::string>& params) const;

private:
    std::vector<Route> routes_;
};

class Server {
public:
    Server(const Router& router, Faults& faults, Poco::Net::Context::Ptr tls, unsigned short port);
    ~Server();
    unsigned short port() const;
    // Releases the requests the faults hold, then ends every connection.
    void stop();

private:
    Faults& faults_;
    // Each request in progress has a thread of its own, a held one too: the threads left
    // serve the control routes that release it.
    Poco::ThreadPool pool_{2, 64};
    std::unique_ptr<Poco::Net::HTTPServer> http_;
};

void logLine(const std::string& line);

} // namespace KmsSim
