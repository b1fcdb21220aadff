#pragma once

#include <Poco/Net/ServerSocket.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Qor::Test {

// Certificate files for a loopback test server, made with TestPki: a CA and a server
// certificate for 127.0.0.1 and localhost issued by it, in PEM files.
struct TestTls {
    std::string dir;
    std::string caCert, caKey;
    std::string serverCert, serverKey;

    // A new CA and server certificate in a new folder under dir; with expired the server
    // certificate's validity ended long ago.
    static TestTls make(const std::string& dir, bool expired = false);

    // Issues a certificate with this CA into name.pem and name.key; with a passphrase the
    // key is encrypted (AES-256-CBC).
    std::pair<std::string, std::string> issue(const std::string& name, const std::string& subjectCn,
                                              const std::string& passphrase = "") const;
};

// An HTTPS (or plain HTTP) server on 127.0.0.1 and a port the system picks, running in the
// test process. Handlers are registered per method and path; every request is recorded.
class TestHttpsServer {
public:
    struct Request {
        std::string method;
        std::string target; // path and query as received
        std::string path;
        std::string query;
        std::string version;
        std::vector<std::pair<std::string, std::string>> headers; // as received, in order
        std::string body;
        std::string peerCommonName; // CN of the client certificate, empty without one
        unsigned short peerPort = 0; // the client's port: the same for requests on one connection

        // The first value of a header (name compared without regard to case), or "".
        std::string header(const std::string& name) const;
        bool hasHeader(const std::string& name) const;
        std::size_t headerCount(const std::string& name) const;
    };

    struct Response {
        Response(int status = 200, std::string body = "",
                 std::string contentType = "application/json",
                 std::vector<std::pair<std::string, std::string>> headers = {}, int delayMs = 0)
            : status(status), body(std::move(body)), contentType(std::move(contentType)),
              headers(std::move(headers)), delayMs(delayMs)
        {
        }
        int status;
        std::string body;
        // Empty: the answer carries no Content-Type header at all.
        std::string contentType;
        std::vector<std::pair<std::string, std::string>> headers;
        int delayMs; // waits before answering; stopping the server ends the wait
        // With a gap: the body is sent one byte at a time, this many milliseconds apart, until
        // it is all sent, the client has gone or the server stops.
        int dripMs = 0;

        // How the connection goes on in place of a plain answer. Cut: closed under TLS (no
        // close_notify) with no answer. CutAfter: answered, then cut cutAfterMs later, whatever
        // came on it meanwhile left unread. ShortBody: the header says declaredLength, the body
        // is sent and TLS closes cleanly. Flood: the body sent again and again, under a
        // Content-Length of declaredLength (chunked when negative), until the client goes or
        // the server stops.
        // IdleClose: answered; when no next request comes on the connection within cutAfterMs,
        // it is closed as a server's keep-alive time-out closes it: with close_notify when
        // closeNotify, else a bare FIN under TLS; after a 408 when requestTimeout. With 0 ms the
        // answer and the close leave in one segment, so that the client finds the close with
        // the answer. Twice: the answer is sent again, unasked, in the answer's segment.
        enum class Ending { Answer, Cut, CutAfter, ShortBody, Flood, IdleClose, Twice };
        Ending ending = Ending::Answer;
        int cutAfterMs = 0;
        long long declaredLength = -1;
        bool closeNotify = false;
        bool requestTimeout = false;
        // IdleClose: called once the connection was closed for its idleness.
        std::function<void()> idleClosed;
    };

    using Handler = std::function<Response(const Request&)>;

    struct Options {
        bool tls = true;
        std::string certFile; // server certificate and key (PEM); required with tls
        std::string keyFile;
        std::string clientCaFile; // when set, a client certificate from this CA is required
        std::string host = "127.0.0.1"; // the loopback address it listens on (or "::1")
    };

    explicit TestHttpsServer(const Options& options);
    ~TestHttpsServer();
    TestHttpsServer(const TestHttpsServer&) = delete;
    TestHttpsServer& operator=(const TestHttpsServer&) = delete;

    void on(const std::string& method, const std::string& path, const Response& response);
    void on(const std::string& method, const std::string& path, Handler handler);
    // For every request no route takes (else 404).
    void onAny(Handler handler);

    unsigned short port() const;
    // "https://127.0.0.1:<port>" (or http, or the host it listens on).
    std::string url() const;

    // The connections being served now (each from its accept until its handler thread ends with
    // it): a test that forks waits for the server's TLS work on them to end, so that the child
    // does not inherit OpenSSL's locks as a server thread held them.
    std::size_t connectionsInHand() const;

    std::vector<Request> requests() const;
    Request lastRequest() const; // throws std::runtime_error when there is none
    void clearRequests();

    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// A process started by a test (tinyproxy, openssl s_server), ended when this object goes.
class TestProcess {
public:
    // Runs program with args; output goes to logFile (appended) when given.
    TestProcess(const std::string& program, const std::vector<std::string>& args,
                const std::string& logFile = "");
    ~TestProcess();
    TestProcess(const TestProcess&) = delete;
    TestProcess& operator=(const TestProcess&) = delete;

    int pid() const { return pid_; }
    bool running() const;
    void stop();

private:
    int pid_ = -1;
};

// A free TCP port on 127.0.0.1 (bound then released; good enough for a test).
unsigned short freeLoopbackPort();

// Binds the socket to the port of 127.0.0.1 (or another loopback address; port 0: a free one)
// and listens, as the library's constructors do but without SO_REUSEPORT: with it, another
// process of the same user that binds that port by its number (a service restarted on its old
// port) joins the listener and takes a share of the connections meant for this one.
void listenAlone(Poco::Net::ServerSocket& socket, unsigned short port = 0, int backlog = 64,
                 const std::string& host = "127.0.0.1");

// Waits until something accepts connections on 127.0.0.1:port, up to timeoutMs.
bool waitForPort(unsigned short port, int timeoutMs = 5000);

// tinyproxy on a free loopback port with a generated configuration, optionally requiring
// basic authentication. Its log records each tunnel it opened.
class TestProxy {
public:
    explicit TestProxy(const std::string& dir, const std::string& user = "",
                       const std::string& password = "");
    ~TestProxy();

    unsigned short port() const { return port_; }
    std::string log() const;

private:
    std::string logFile_;
    unsigned short port_ = 0;
    std::unique_ptr<TestProcess> process_;
};

} // namespace Qor::Test
