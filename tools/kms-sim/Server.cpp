#include "Server.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/StreamCopier.h>

#include <iostream>
#include <mutex>
#include <thread>

namespace KmsSim {

namespace {

const std::streamsize kMaxBody = 32 * 1024 * 1024;

class RequestHandler : public Poco::Net::HTTPRequestHandler {
public:
    RequestHandler(const Router& router, Faults& faults) : router_(router), faults_(faults) {}

    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override
    {
        std::string body;
        // Without a length or chunked encoding a request has no body (the library would
        // otherwise wait for the connection to close).
        if (request.getChunkedTransferEncoding() || request.hasContentLength()) {
            std::istream& in = request.stream();
            char buf[8192];
            while (in.read(buf, sizeof buf) || in.gcount() > 0) {
                body.append(buf, static_cast<size_t>(in.gcount()));
                if (static_cast<std::streamsize>(body.size()) > kMaxBody)
                    break;
            }
        }
        Exchange ex(request, std::move(body));
        serve(ex, response);
    }

private:
    void serve(Exchange& ex, Poco::Net::HTTPServerResponse& response)
    {
        const Router::Route* route = router_.find(ex.method, ex.path, ex.params);
        bool control = route && route->control;
        if (!control) {
            if (auto fault = faults_.take(ex.method, ex.path)) {
                // Every action may come late: a slow service that then fails.
                std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMs));
                switch (fault->action) {
                case Fault::Action::Delay:
                    break;
                case Fault::Action::OtherData:
                    ex.otherData = true;
                    break;
                case Fault::Action::Status:
                    ex.replyBytes(fault->status, fault->body, fault->contentType);
                    for (const auto& [nome, valor] : fault->headers)
                        ex.headers[nome] = valor;
                    send(ex, response);
                    return;
                case Fault::Action::Malformed:
                    ex.replyBytes(200, "{\"assinaturas\": [{\"valores\": [\"", "application/json");
                    send(ex, response);
                    return;
                case Fault::Action::Drop:
                    drop(ex, response);
                    return;
                }
            }
        }
        try {
            if (!route)
                notFound("Recurso inexistente");
            if (control && !ex.fromLoopback()) {
                ex.replyBytes(403, "{}", "application/json");
                send(ex, response);
                return;
            }
            route->handler(ex);
        } catch (const ApiError& e) {
            ex.headers.clear();
            ex.replyBytes(e.status, e.body, e.contentType);
        } catch (const std::exception& e) {
            logLine(std::string("internal error: ") + e.what());
            ex.headers.clear();
            ex.replyBytes(500, "{\"codigoErro\":\"KMS-ERR222\",\"descricao\":\"Erro inesperado\"}",
                          "application/json");
        }
        send(ex, response);
    }

    // A request's line is in the log before its answer leaves, or its connection is dropped: a
    // client that has its answer finds its request counted.
    static void send(Exchange& ex, Poco::Net::HTTPServerResponse& response)
    {
        response.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(ex.status));
        for (const auto& [name, value] : ex.headers)
            response.set(name, value);
        if (!ex.out.empty() || ex.status != 204) {
            if (!ex.out.empty())
                response.setContentType(ex.contentType);
            response.setContentLength(static_cast<std::streamsize>(ex.out.size()));
        }
        logLine(ex.method + " " + ex.path + " " + std::to_string(ex.status));
        response.send().write(ex.out.data(), static_cast<std::streamsize>(ex.out.size()));
    }

    // The connection ends without an answer, as when the service falls over mid-request.
    static void drop(Exchange& ex, Poco::Net::HTTPServerResponse& response)
    {
        logLine(ex.method + " " + ex.path + " dropped");
        response.setKeepAlive(false);
        auto& impl = static_cast<Poco::Net::HTTPServerRequestImpl&>(ex.request);
        Poco::Net::SecureStreamSocket socket(impl.socket());
        socket.abort();
    }

    const Router& router_;
    Faults& faults_;
};

class Factory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    Factory(const Router& router, Faults& faults) : router_(router), faults_(faults) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        return new RequestHandler(router_, faults_);
    }

private:
    const Router& router_;
    Faults& faults_;
};

} // namespace

void logLine(const std::string& line)
{
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::cerr << "kms-sim: " << line << std::endl;
}

void Router::add(const std::string& method, const std::string& pattern, Handler h, bool control)
{
    routes_.push_back({method, std::regex(pattern), std::move(h), control});
}

const Router::Route* Router::find(const std::string& method, const std::string& path,
                                  std::vector<std::string>& params) const
{
    for (const auto& r : routes_) {
        std::smatch m;
        if (r.method != method || !std::regex_match(path, m, r.pattern))
            continue;
        params.clear();
        for (size_t i = 1; i < m.size(); ++i)
            params.push_back(m[i].str());
        return &r;
    }
    return nullptr;
}

Server::Server(const Router& router, Faults& faults, Poco::Net::Context::Ptr tls, unsigned short port)
    : faults_(faults)
{
    // Without SO_REUSEPORT (the library's constructors set it): another process of the same
    // user that binds this port by its number (one restarted on its old port) would join the
    // listener and take a share of the connections meant for this one.
    Poco::Net::SecureServerSocket socket(tls);
    socket.bind(Poco::Net::SocketAddress("127.0.0.1", port), true, false);
    socket.listen(64);
    auto* params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(60);
    params->setMaxQueued(64);
    params->setKeepAlive(true);
    params->setTimeout(Poco::Timespan(60, 0));
    http_ = std::make_unique<Poco::Net::HTTPServer>(new Factory(router, faults), pool_, socket, params);
    http_->start();
}

Server::~Server() { stop(); }

unsigned short Server::port() const { return http_->port(); }

void Server::stop()
{
    // A held request's thread would otherwise outlive the server, and the pool waits for it.
    faults_.stop();
    if (http_)
        http_->stopAll(true);
}

} // namespace KmsSim
