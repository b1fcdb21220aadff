/*
 * Puts an HTTPS server between a client and the simulated service and lets the test's rule decide
 * each answer. The handler numbers the request within its connection, gives the rule a way to
 * repeat it to the service, and counts idle closes through a callback. Both counts share one
 * mutex.
 */
#include "KmsFront.h"

#include "TestEnvironment.h"

#include <Poco/String.h>

#include <chrono>
#include <sstream>

namespace Qor::Test {

KmsFront::KmsFront(const KmsSim& sim, const TestHttpsServer::Options& options, Rule rule)
    : sim_(sim), rule_(std::move(rule)), server_(options)
{
    server_.onAny([this](const TestHttpsServer::Request& r) {
        int nth = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The lock ends before the rule runs, so a slow rule holds up neither other requests'
            // counts nor the idle callback.
            nth = ++perConnection_[r.peerPort];
        }
        // Refers to the request, so it is usable only until the handler returns; each call sends
        // the request again.
        const Forward forward = [this, &r] {
            std::map<std::string, std::string> headers;
            for (const auto& [name, value] : r.headers) {
                // The front's own connection to the service carries its own framing.
                if (Poco::icompare(name, "Host") != 0 && Poco::icompare(name, "Connection") != 0
                    && Poco::icompare(name, "Content-Length") != 0
                    && Poco::icompare(name, "Transfer-Encoding") != 0)
                    headers[name] = value;
            }
            const KmsSim::Response answer = sim_.request(r.method, r.target, r.body, headers);
            TestHttpsServer::Response forwarded(answer.status, answer.body, answer.contentType);
            for (const auto& [name, value] : answer.headers) {
                if (Poco::icompare(name, "X-Total-Count") == 0)
                    forwarded.headers.emplace_back(name, value);
            }
            return forwarded;
        };
        TestHttpsServer::Response answer = rule_(r, nth, forward);
        if (answer.ending == TestHttpsServer::Response::Ending::IdleClose) {
            answer.idleClosed = [this] {
                std::lock_guard<std::mutex> lock(mutex_);
                ++idleCloses_;
                idleClosed_.notify_all();
            };
        }
        return answer;
    });
}

std::size_t KmsFront::atTheService(const std::string& methodAndPath) const
{
    // The blank after the path keeps "GET /keys" from counting "GET /keys/1".
    std::istringstream log(readFile(sim_.logFile()));
    std::size_t n = 0;
    for (std::string line; std::getline(log, line);)
        n += line.rfind("kms-sim: " + methodAndPath + " ", 0) == 0;
    return n;
}

bool KmsFront::awaitIdleCloses(std::size_t n)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The count runs from construction: after two closes, waiting for 2 returns at once.
    return idleClosed_.wait_for(lock, std::chrono::seconds(30), [&] { return idleCloses_ >= n; });
}

} // namespace Qor::Test
