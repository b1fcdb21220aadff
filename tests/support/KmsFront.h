#pragma once

#include "KmsSim.h"
#include "TestHttpsServer.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace Qor::Test {

// A front before a KmsSim, as a balancer or a proxy that ends TLS stands before the service: an
// HTTPS server (the options' certificate, on the loopback address they name) that forwards each
// request to the service and gives its answer back, unless the test's rule does something else
// with it (cuts the connection before or after forwarding it, floods, sends a short body).
class KmsFront {
public:
    using Forward = std::function<TestHttpsServer::Response()>;
    // What the front does with the nth request (from 1) of its connection: forward() sends it
    // to the service and gives the service's answer.
    using Rule = std::function<TestHttpsServer::Response(const TestHttpsServer::Request&, int nth,
                                                         const Forward& forward)>;

    KmsFront(const KmsSim& sim, const TestHttpsServer::Options& options, Rule rule);
    KmsFront(const KmsFront&) = delete;
    KmsFront& operator=(const KmsFront&) = delete;

    std::string url() const { return server_.url(); }
    unsigned short port() const { return server_.port(); }

    // How many requests "METHOD path" the service logged.
    std::size_t atTheService(const std::string& methodAndPath) const;

    // Waits until the front has closed n connections for their idleness (answers that end
    // in IdleClose); false when that took more than a generous bound.
    bool awaitIdleCloses(std::size_t n);

private:
    const KmsSim& sim_;
    Rule rule_;
    std::mutex mutex_;
    std::map<unsigned short, int> perConnection_; // requests so far, by the client's port
    std::condition_variable idleClosed_;
    std::size_t idleCloses_ = 0; // under mutex_
    TestHttpsServer server_;
};

} // namespace Qor::Test
