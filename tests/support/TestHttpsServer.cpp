/*
 * Runs an HTTP or HTTPS server inside the test process, makes the certificates for it, and starts
 * helper programs such as tinyproxy. A request passes from a Poco thread through HandlerFactory
 * and RequestHandler to Impl::dispatch, which records it and picks a route; the handler's Response
 * then decides both what is sent and how the connection ends. Server threads and test threads
 * share the routes, the recorded requests and the stop flag under Impl's mutex. Stopping wakes
 * answers that are waiting and joins the server's threads before its state goes.
 */
#include "TestHttpsServer.h"

#include "TestEnvironment.h"
#include "TestPki.h"

#include <Poco/File.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/X509Certificate.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>
#include <Poco/Thread.h>
#include <Poco/ThreadPool.h>
#include <Poco/Timespan.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace Qor::Test {

// ---------------------------------------------------------------------------------------------
// TestTls

namespace {

// An empty passphrase means a plain PEM file; otherwise the key is written as PKCS#8 encrypted
// with AES-256-CBC.
void writePrivateKey(const TestKey& key, const std::string& path, const std::string& passphrase)
{
    if (passphrase.empty()) {
        writeFile(path, key.privatePem());
        return;
    }
    BIO* bio = BIO_new(BIO_s_mem());
    // With no callback given, OpenSSL takes the last argument as a null-terminated passphrase. The
    // const_cast is there because the parameter is a void pointer.
    if (!bio || !PEM_write_bio_PKCS8PrivateKey(bio, key.get(), EVP_aes_256_cbc(), nullptr, 0,
                                               nullptr, const_cast<char*>(passphrase.c_str()))) {
        BIO_free(bio);
        throw std::runtime_error("cannot write an encrypted key");
    }
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    // The data pointer refers to memory the BIO owns, so the bytes are copied out before BIO_free.
    writeFile(path, std::string(data, static_cast<std::size_t>(size)));
    BIO_free(bio);
}

// The CA of each TestTls, by its certificate file.
std::map<std::string, TestCertificate>& authorities()
{
    // Made on first use, so it is ready even when a static object of another source file asks for
    // it during start-up.
    static std::map<std::string, TestCertificate> map;
    return map;
}
// Guards the map above and also the serial counter in TestTls::issue.
std::mutex authoritiesMutex;

} // namespace

// Creates a CA and a server certificate signed by it, in a folder of their own. The process id and
// the counter keep folders apart between test programs and between calls. The CA is also kept in
// memory, because TestTls itself carries just file paths and issue needs the certificate object to
// sign with.
TestTls TestTls::make(const std::string& parent, bool expired)
{
    TestTls tls;
    static int counter = 0;
    tls.dir = parent + "/tls" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    Poco::File(tls.dir).createDirectories();
    tls.caCert = tls.dir + "/ca.pem";
    tls.caKey = tls.dir + "/ca.key";

    CertSpec caSpec;
    caSpec.subject = {{"CN", "Keyhub Test CA " + std::to_string(counter)}};
    caSpec.ca = true;
    caSpec.days = 2;
    TestKey caKey = TestKey::ec();
    TestCertificate ca = TestPki::selfSigned(caSpec, caKey);
    ca.writePem(tls.caCert);
    writePrivateKey(caKey, tls.caKey, "");

    CertSpec serverSpec;
    serverSpec.subject = {{"CN", "127.0.0.1"}};
    // Clients check the address they connect to against these names, so both the loopback address
    // and "localhost" are listed.
    serverSpec.extensions = {{"subjectAltName", "IP:127.0.0.1,DNS:localhost"},
                             {"extendedKeyUsage", "serverAuth"}};
    serverSpec.serialHex = "1000";
    serverSpec.days = 2;
    // Gives the certificate a one-day window that has long passed, so a client that checks
    // validity refuses it while its chain and names remain right.
    if (expired) {
        serverSpec.notBefore = "20200101000000Z";
        serverSpec.notAfter = "20200102000000Z";
    }
    TestKey serverKey = TestKey::ec();
    TestCertificate server = TestPki::issue(ca, serverSpec, serverKey);
    tls.serverCert = tls.dir + "/server.pem";
    tls.serverKey = tls.dir + "/server.key";
    server.writePem(tls.serverCert);
    writePrivateKey(serverKey, tls.serverKey, "");

    std::lock_guard<std::mutex> lock(authoritiesMutex);
    // Keyed by the certificate's path, so a copy of the TestTls finds the same CA.
    authorities().emplace(tls.caCert, ca);
    return tls;
}

// Issues a client or other certificate from this object's CA and returns the paths of the
// certificate and the key. The files are named after `name`, so two certificates in one folder
// need different names.
std::pair<std::string, std::string> TestTls::issue(const std::string& name,
                                                   const std::string& subjectCn,
                                                   const std::string& passphrase) const
{
    // The CA is copied out under the lock and used after it is released, which keeps key
    // generation and signing outside the lock. For a TestTls that make did not produce, at()
    // throws std::out_of_range.
    TestCertificate ca = [&] {
        std::lock_guard<std::mutex> lock(authoritiesMutex);
        return authorities().at(caCert);
    }();
    static int serial = 0x2000;
    CertSpec perfil;
    perfil.subject = {{"CN", subjectCn}};
    {
        std::lock_guard<std::mutex> lock(authoritiesMutex);
        char hex[16];
        // The counter goes up before it is printed, so the first serial is 2001. Starting there
        // keeps clear of the server certificate's 1000, and one counter for all CAs means no two
        // certificates issued here share a serial.
        std::snprintf(hex, sizeof hex, "%X", ++serial);
        perfil.serialHex = hex;
    }
    perfil.days = 2;
    TestKey key = TestKey::ec();
    TestCertificate cert = TestPki::issue(ca, perfil, key);
    const std::string certFile = dir + "/" + name + ".pem";
    const std::string keyFile = dir + "/" + name + ".key";
    cert.writePem(certFile);
    writePrivateKey(key, keyFile, passphrase);
    return {certFile, keyFile};
}

// ---------------------------------------------------------------------------------------------
// TestHttpsServer

std::string TestHttpsServer::Request::header(const std::string& name) const
{
    // Header names are compared without regard to case, as HTTP requires. The first match wins,
    // and a missing header gives an empty string; hasHeader tells that apart from a header sent
    // empty.
    for (const auto& [n, v] : headers) {
        if (Poco::icompare(n, name) == 0)
            return v;
    }
    return {};
}

bool TestHttpsServer::Request::hasHeader(const std::string& name) const
{
    return headerCount(name) > 0;
}

// Counts each occurrence, which shows a header sent twice where header() would return just the
// first.
std::size_t TestHttpsServer::Request::headerCount(const std::string& name) const
{
    std::size_t n = 0;
    for (const auto& h : headers) {
        if (Poco::icompare(h.first, name) == 0)
            ++n;
    }
    return n;
}

// The state that the server object, its handlers and the test's thread share. Handlers hold a
// plain pointer to it, so it has to outlive each of them; TestHttpsServer::stop sees to that by
// joining the pool.
struct TestHttpsServer::Impl {
    Options options;
    mutable std::mutex mutex;
    std::map<std::string, Handler> routes; // "METHOD path"
    Handler anyRoute;
    std::vector<Request> requests;
    // The server's own threads, so that stopping it can wait for the requests still in a
    // handler: none may outlive the server's state or run into the process's exit.
    Poco::ThreadPool pool{1, 8};
    std::unique_ptr<Poco::Net::HTTPServer> server;
    unsigned short port = 0;
    std::condition_variable stopping;
    bool stopped = false; // under mutex

    // Waits ms milliseconds; false when the server stops first.
    bool pause(int ms)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // wait_for returns the predicate's value, true once the server is stopping, hence the
        // negation. A wait of 0 ms just asks whether the server is still running, which the flood
        // loop uses.
        return !stopping.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopped; });
    }

    // Records the request before looking for a route, so requests answered with 404 are recorded
    // too. An exact "METHOD path" entry wins over anyRoute. The handler is copied under the lock
    // and called after its release, so it may itself call on() or requests(), and a slow one does
    // not hold up other connections.
    Response dispatch(const Request& request)
    {
        Handler handler;
        {
            std::lock_guard<std::mutex> lock(mutex);
            requests.push_back(request);
            auto it = routes.find(request.method + " " + request.path);
            if (it != routes.end())
                handler = it->second;
            else
                handler = anyRoute;
        }
        if (!handler) {
            Response notFound;
            notFound.status = 404;
            notFound.body = "{\"erro\":\"no route\"}";
            return notFound;
        }
        return handler(request);
    }
};

namespace {

// While TCP_CORK is on, the kernel holds back partly filled segments; turning it off sends what
// has gathered.
void cork(int descriptor, bool on)
{
    const int value = on ? 1 : 0;
    ::setsockopt(descriptor, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

// Whether the client sends anything more on the connection within ms milliseconds.
bool nextRequestWithin(Poco::Net::StreamSocket& socket, int ms)
{
    // TLS may already have read and decrypted bytes that poll cannot see on the descriptor, so the
    // socket's own count is asked first.
    if (socket.available() > 0)
        return true;
    pollfd p{static_cast<int>(socket.impl()->sockfd()), POLLIN, 0};
    int r = 0;
    do {
        // An interrupted wait starts again with the full time. A client that closes the connection
        // also makes the descriptor readable, so that counts as true here.
        r = ::poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

// The answer as the wire carries it, whole: status line, headers and body.
std::string wholeAnswer(const TestHttpsServer::Response& answer)
{
    // Builds the answer by hand because the server's response object sends one answer per request;
    // the second copy of Ending::Twice goes straight to the socket.
    std::string text = "HTTP/1.1 " + std::to_string(answer.status) + " "
        + Poco::Net::HTTPResponse::getReasonForStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(answer.status))
        + "\r\n";
    if (!answer.contentType.empty())
        text += "Content-Type: " + answer.contentType + "\r\n";
    for (const auto& [name, value] : answer.headers)
        text += name + ": " + value + "\r\n";
    return text + "Content-Length: " + std::to_string(answer.body.size()) + "\r\n\r\n" + answer.body;
}

// Serves one request: copies it into a plain Request, has dispatch produce the Response, then
// sends that in the way its `ending` asks for. The branches that break the connection come before
// the ordinary sending, and each returns by itself.
class RequestHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit RequestHandler(TestHttpsServer::Impl* impl) : impl_(impl) {}

    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override
    {
        TestHttpsServer::Request r;
        r.method = request.getMethod();
        r.target = request.getURI();
        auto q = r.target.find('?');
        r.path = r.target.substr(0, q);
        // The query keeps its question mark: "/a?x=1" gives the path "/a" and the query "?x=1".
        // Routes are looked up by the path alone.
        r.query = q == std::string::npos ? std::string() : r.target.substr(q);
        r.version = request.getVersion();
        r.peerPort = request.clientAddress().port();
        for (const auto& h : request)
            r.headers.push_back(h);
        // A request without a length or chunks has no body (the library would read to the end
        // of the connection).
        if (request.hasContentLength() || request.getChunkedTransferEncoding())
            Poco::StreamCopier::copyToString(request.stream(), r.body);

        if (impl_->options.tls) {
            // The client's name is extra information for the test. If reading the certificate
            // fails, peerCommonName stays empty and the request is answered all the same.
            try {
                auto& impl = static_cast<Poco::Net::HTTPServerRequestImpl&>(request);
                Poco::Net::SecureStreamSocket secure(impl.socket());
                if (secure.havePeerCertificate())
                    r.peerCommonName = secure.peerCertificate().commonName();
            } catch (...) {
            }
        }

        TestHttpsServer::Response answer = impl_->dispatch(r);
        using Ending = TestHttpsServer::Response::Ending;
        Poco::Net::StreamSocket& socket = static_cast<Poco::Net::HTTPServerRequestImpl&>(request).socket();
        // Under TLS, with no close_notify; the socket stays the server's to close.
        const auto cut = [&] { ::shutdown(static_cast<int>(socket.impl()->sockfd()), SHUT_RDWR); };
        // Nothing of the response has been sent yet, so the client sees its connection end without
        // a single byte of an answer.
        if (answer.ending == Ending::Cut) {
            cut();
            return;
        }
        // A server that stops during the delay gives the answer up, so stop() does not have to sit
        // out a long delay.
        if (answer.delayMs > 0 && !impl_->pause(answer.delayMs))
            return;
        response.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(answer.status));
        if (!answer.contentType.empty())
            response.setContentType(answer.contentType);
        for (const auto& [name, value] : answer.headers)
            response.add(name, value);
        // These two endings announce declaredLength instead of the body's real size. With a body
        // of 10 bytes and a declared length of 100, the client goes on expecting 90 more. A flood
        // with a negative length is sent chunked, so it announces no end at all.
        const bool declared = answer.ending == Ending::ShortBody || answer.ending == Ending::Flood;
        if (answer.ending == Ending::Flood && answer.declaredLength < 0)
            response.setChunkedTransferEncoding(true);
        else
            response.setContentLength64(declared ? answer.declaredLength
                                                 : static_cast<Poco::Int64>(answer.body.size()));
        const int descriptor = static_cast<int>(socket.impl()->sockfd());
        // What leaves together leaves in one segment: the client reads none of it before all of
        // it has come.
        const bool together = answer.ending == Ending::Twice
            || (answer.ending == Ending::IdleClose && answer.cutAfterMs == 0);
        // The cork goes on before send(), as the header bytes may leave from then on.
        if (together)
            cork(descriptor, true);
        std::ostream& out = response.send();
        if (answer.ending == Ending::Twice) {
            // The stream has a buffer of its own, while sendBytes below writes to the socket
            // directly. Without this flush the second answer could overtake the first.
            out << answer.body << std::flush;
            const std::string again = wholeAnswer(answer);
            socket.sendBytes(again.data(), static_cast<int>(again.size()));
            cork(descriptor, false);
            return;
        }
        if (answer.ending == Ending::IdleClose) {
            out << answer.body << std::flush;
            // A further request within cutAfterMs cancels the closing: the handler returns and the
            // connection serves that request as usual. With cutAfterMs 0 there is no wait, and the
            // answer and the closing go out together.
            if (!together && nextRequestWithin(socket, answer.cutAfterMs))
                return;
            // An answer nobody asked for, as servers send when a kept connection has been idle too
            // long. The client finds it on the connection before its next request.
            if (answer.requestTimeout) {
                static const std::string timeout =
                    "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
                socket.sendBytes(timeout.data(), static_cast<int>(timeout.size()));
            }
            // Under TLS, socket.shutdown() announces the end with a close_notify, while cut() ends
            // the TCP connection without one.
            if (answer.closeNotify)
                socket.shutdown();
            else
                cut();
            // Released after the closing has been queued, so the client cannot find the answer on
            // the connection before the end of it is on its way as well.
            cork(descriptor, false);
            if (answer.idleClosed)
                answer.idleClosed();
            return;
        }
        if (answer.ending == Ending::Flood) {
            // Sends the body over and over until a write fails, because the client has gone or the
            // declared length is spent, or until the server stops.
            while (out.write(answer.body.data(), static_cast<std::streamsize>(answer.body.size())) && impl_->pause(0)) {
            }
            return;
        }
        if (answer.ending == Ending::ShortBody) {
            out << answer.body << std::flush;
            // The connection is ended in order after fewer bytes than announced, so the client has
            // to notice the missing part from the length.
            socket.shutdown();
            return;
        }
        // The length announced here is the body's real one, so the client can have the whole
        // answer; the connection drops cutAfterMs later, whether or not it is in use. Stopping the
        // server shortens the wait.
        if (answer.ending == Ending::CutAfter) {
            out << answer.body << std::flush;
            impl_->pause(answer.cutAfterMs);
            cut();
            return;
        }
        if (answer.dripMs <= 0) {
            out << answer.body;
            return;
        }
        // The headers go first, then one byte after each pause: a body of 10 bytes at 50 ms takes
        // at least half a second. The loop ends early when the server stops or the client has
        // gone.
        out.flush();
        for (char c : answer.body) {
            if (!impl_->pause(answer.dripMs) || !out.put(c).flush())
                return;
        }
    }

private:
    TestHttpsServer::Impl* impl_;
};

// Poco asks for a new handler for each request and deletes it afterwards; the pointer to Impl is
// passed along without ownership.
class HandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit HandlerFactory(TestHttpsServer::Impl* impl) : impl_(impl) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        return new RequestHandler(impl_);
    }

private:
    TestHttpsServer::Impl* impl_;
};

} // namespace

// Sets up TLS when asked for, binds the port and starts serving; once it returns, port() and url()
// are valid. A client CA file makes client certificates compulsory, and an empty one means that
// none is asked for.
TestHttpsServer::TestHttpsServer(const Options& options) : impl_(std::make_unique<Impl>())
{
    impl_->options = options;
    Poco::Net::ServerSocket socket;
    if (options.tls) {
        Poco::Net::Context::Params params;
        params.privateKeyFile = options.keyFile;
        params.certificateFile = options.certFile;
        params.caLocation = options.clientCaFile;
        params.loadDefaultCAs = false;
        params.verificationMode = options.clientCaFile.empty()
                                      ? Poco::Net::Context::VERIFY_NONE
                                      : Poco::Net::Context::VERIFY_STRICT;
        Poco::Net::Context::Ptr context =
            new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, params);
        if (!options.clientCaFile.empty()) {
            // Without the second flag OpenSSL would accept a client that sends no certificate. The
            // null callback leaves the verdict on the chain to OpenSSL's own check.
            SSL_CTX_set_verify(context->sslContext(),
                               SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
            // Client certificates name people, not the client's address.
            context->enableExtendedCertificateVerification(false);
            // OpenSSL needs a session id context when a server verifies clients; without one, a
            // client that tries to resume a session has its handshake fail. The size minus 1
            // leaves out the terminating null.
            static const unsigned char id[] = "keyhub-test";
            SSL_CTX_set_session_id_context(context->sslContext(), id, sizeof id - 1);
        }
        socket = Poco::Net::SecureServerSocket(context);
    }
    // Port 0 lets the kernel choose a free port, which the next line reads back.
    listenAlone(socket, 0, 64, options.host);
    impl_->port = socket.address().port();

    auto* params = new Poco::Net::HTTPServerParams;
    // Equal to the pool's upper limit, so up to eight connections are served at once and up to 64
    // more wait in the queue.
    params->setMaxThreads(8);
    params->setMaxQueued(64);
    params->setKeepAlive(true);
    params->setTimeout(Poco::Timespan(5, 0));
    impl_->server =
        std::make_unique<Poco::Net::HTTPServer>(new HandlerFactory(impl_.get()), impl_->pool, socket, params);
    impl_->server->start();
}

TestHttpsServer::~TestHttpsServer()
{
    stop();
}

// Safe to repeat, since the server pointer is reset at the end. The flag is set under the mutex
// before the wake-up, so a handler about to wait in pause() cannot miss it. Then new connections
// are refused, those ending get up to half a second, the rest are shut down, and joinAll waits for
// the last handler. A handler supplied by a test that never returns would block here.
void TestHttpsServer::stop()
{
    if (impl_->server) {
        {
            std::lock_guard<std::mutex> lock(impl_->mutex);
            impl_->stopped = true;
        }
        impl_->stopping.notify_all();
        // A connection whose client has gone ends on its own and closes its socket, while the
        // stop shuts down from here every connection not yet ended: the two would meet on one
        // socket. Those ending go first; a client still alive keeps its connection open, so
        // the wait is short.
        impl_->server->stop();
        const auto limite = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (impl_->server->currentConnections() > 0 && std::chrono::steady_clock::now() < limite)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        impl_->server->stopAll(true);
        impl_->pool.joinAll();
        impl_->server.reset();
    }
}

// After stop() the server object is gone and the count is 0.
std::size_t TestHttpsServer::connectionsInHand() const
{
    return impl_->server ? static_cast<std::size_t>(impl_->server->currentConnections()) : 0;
}

void TestHttpsServer::on(const std::string& method, const std::string& path,
                         const Response& response)
{
    // The lambda holds its own copy of the response, so the caller's object may go out of scope.
    on(method, path, [response](const Request&) { return response; });
}

void TestHttpsServer::on(const std::string& method, const std::string& path, Handler handler)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Registering the same method and path again replaces the earlier handler, which lets a test
    // change the answer midway. The path is written without a query.
    impl_->routes[method + " " + path] = std::move(handler);
}

void TestHttpsServer::onAny(Handler handler)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->anyRoute = std::move(handler);
}

unsigned short TestHttpsServer::port() const
{
    return impl_->port;
}

std::string TestHttpsServer::url() const
{
    const std::string& host = impl_->options.host;
    // An IPv6 host needs brackets to keep its colons apart from the port's: "::1" becomes "[::1]".
    return std::string(impl_->options.tls ? "https" : "http") + "://"
        + (host.find(':') == std::string::npos ? host : "[" + host + "]") + ":" + std::to_string(impl_->port);
}

std::vector<TestHttpsServer::Request> TestHttpsServer::requests() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Returns a copy, so the test can walk through it while further requests arrive.
    return impl_->requests;
}

TestHttpsServer::Request TestHttpsServer::lastRequest() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->requests.empty())
        throw std::runtime_error("no request received");
    return impl_->requests.back();
}

// Forgets the requests but keeps the routes, so a test can count from here on.
void TestHttpsServer::clearRequests()
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->requests.clear();
}

// ---------------------------------------------------------------------------------------------
// TestProcess, ports, proxy

TestProcess::TestProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& logFile)
{
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // The pointers refer to the strings in argv, so they are taken once that vector is complete,
    // and it must not change before the spawn.
    for (auto& a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string out = logFile.empty() ? "/dev/null" : logFile;
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Standard error follows standard output into the same file. The order matters: descriptor 1
    // has to be opened before it is duplicated.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // Searches PATH for the program and returns the error number itself rather than setting errno.
    int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + program);
    pid_ = pid;
}

TestProcess::~TestProcess()
{
    stop();
}

bool TestProcess::running() const
{
    if (pid_ <= 0)
        return false;
    int status = 0;
    // waitpid gives 0 just while the child is still running. An ended child gives its id, or -1
    // once it has been reaped, and both read as not running.
    return ::waitpid(pid_, &status, WNOHANG) == 0;
}

// Asks with SIGTERM and checks 50 times, 20 ms apart, so the program has about a second to end
// before SIGKILL. Each way out has collected the child, so no zombie remains, and pid_ at -1 makes
// a second call do nothing.
void TestProcess::stop()
{
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != 0) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

void listenAlone(Poco::Net::ServerSocket& socket, unsigned short port, int backlog, const std::string& host)
{
    // Address reuse is on, so connections of an earlier listener that still linger do not block
    // the port. Port reuse is off, so a second listener on the same port fails instead of taking a
    // share of the connections.
    socket.bind(Poco::Net::SocketAddress(host, port), true, false);
    socket.listen(backlog);
}

// The kernel picks the port, and the socket closes on return so that the caller's program can bind
// it.
unsigned short freeLoopbackPort()
{
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    return socket.address().port();
}

// Tries to connect until it succeeds, with up to 200 ms for an attempt and 50 ms between attempts.
// The limit is checked before each attempt, so the last one can run somewhat past it.
bool waitForPort(unsigned short port, int timeoutMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        try {
            Poco::Net::StreamSocket socket;
            socket.connect(Poco::Net::SocketAddress("127.0.0.1", port), Poco::Timespan(0, 200000));
            return true;
        } catch (...) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    return false;
}

// Writes a configuration for a loopback-only tinyproxy on a free port, starts it and returns once
// it accepts connections. An empty user leaves out BasicAuth, so the proxy asks for no password.
TestProxy::TestProxy(const std::string& dir, const std::string& user, const std::string& password)
{
    static int counter = 0;
    const std::string base = dir + "/tinyproxy" + std::to_string(::getpid()) + "-"
        + std::to_string(++counter);
    Poco::File(base).createDirectories();
    logFile_ = base + "/tinyproxy.log";
    port_ = freeLoopbackPort();
    std::string config = "Port " + std::to_string(port_) + "\n"
        "Listen 127.0.0.1\n"
        "Timeout 10\n"
        "Allow 127.0.0.1\n"
        "MaxClients 16\n"
        "LogLevel Info\n"
        "LogFile \"" + logFile_ + "\"\n";
    if (!user.empty())
        config += "BasicAuth " + user + " " + password + "\n";
    const std::string configFile = base + "/tinyproxy.conf";
    writeFile(configFile, config);
    // Creates the log before the start, so log() can read it even when the proxy has written
    // nothing yet.
    writeFile(logFile_, "");
    // With -d tinyproxy stays in the foreground, so the process id held by TestProcess is the
    // proxy's own and stopping it reaches the proxy.
    process_ = std::make_unique<TestProcess>("tinyproxy", std::vector<std::string>{"-d", "-c", configFile},
                                             base + "/stdout.log");
    // If this throws, the members already built are destroyed, which stops the started process.
    if (!waitForPort(port_))
        throw std::runtime_error("tinyproxy did not start: " + readFile(base + "/stdout.log"));
}

// Destroying process_ stops the proxy; its configuration and logs stay in the folder it was given.
TestProxy::~TestProxy() = default;

std::string TestProxy::log() const
{
    return readFile(logFile_);
}

} // namespace Qor::Test
