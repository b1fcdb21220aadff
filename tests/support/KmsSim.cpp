/*
 * Runs the simulator as a child process in a temporary folder of its own and talks to it over
 * HTTPS. Construction writes the seed and starts the child, whose first output line supplies the
 * URL and the CA path. The port is parsed back out of that URL, so requests and a restart depend
 * on an earlier start that succeeded. Actions on the control endpoints pass through one helper
 * that turns any status but 200 into an exception, while queries parse the answer's JSON. The
 * process id is positive only while there is a child to stop and reap.
 */
#include "KmsSim.h"

#include "TestEnvironment.h"

#include <Poco/JSON/Parser.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/StreamCopier.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace Qor::Test {

namespace {

// Returns the text before the first newline. End of file, a read error or the deadline ends the
// loop, and the text read so far goes into the exception.
std::string readLine(int fd, int timeoutMs)
{
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Waits in slices of at most 100 ms, so that the deadline is checked even while the pipe
        // stays silent.
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char c;
        // One byte at a time takes nothing beyond the newline; after a successful poll the read
        // does not block.
        ssize_t n = ::read(fd, &c, 1);
        if (n <= 0)
            break;
        if (c == '\n')
            return line;
        line += c;
    }
    throw std::runtime_error("kms-sim printed no address line: \"" + line + "\"");
}

} // namespace

std::string KmsSim::binary()
{
    // A variable that is set but empty counts as unset.
    if (const char* env = std::getenv("KEYHUB_KMS_SIM"); env && *env)
        return env;
#ifdef KEYHUB_KMS_SIM
    return KEYHUB_KMS_SIM;
#else
    throw std::runtime_error("no kms-sim binary: set KEYHUB_KMS_SIM");
#endif
}

std::string KmsSim::launcher()
{
    return KEYHUB_KMS_SIM_FIXTURE;
}

KmsSim::KmsSim(const std::string& seedJson)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/kms-sim-XXXXXX";
    // mkdtemp replaces the X's in place, so it gets the string's own buffer and dir_ is copied
    // only afterwards.
    if (!::mkdtemp(templ.data()))
        throw std::runtime_error("mkdtemp failed for " + templ);
    dir_ = templ;
    writeFile(dir_ + "/seed.json", seedJson);
    // Port 0 leaves the choice of a free port to the service; the address line tells which one it
    // took.
    start(0);
}

void KmsSim::restart()
{
    // Passing the old port instead of 0 keeps the address that clients already hold valid.
    const int porta = port();
    stop();
    start(porta);
}

void KmsSim::start(int port)
{
    const std::string seed = dir_ + "/seed.json";
    // The shared launcher runs in the foreground here, so that the service is this process's
    // child (reaped in stop) and its address line is read as soon as it is written.
    int out[2];
    // Both ends close on exec. The copy that dup2 makes on descriptor 1 does not inherit the flag,
    // so the service keeps only that one.
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // Built before the fork: binary() may throw, and the child should do nothing but plain system
    // calls before exec.
    const std::string shell = "/bin/sh", script = launcher(), bin = binary(), porta = std::to_string(port);
    // Taken before the fork, so the child can tell that its parent died before prctl took effect;
    // the death signal would then never come.
    const pid_t teste = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        // It ends with the test's process however that ends (a watchdog's abort, a crash), not
        // only through stop: the signal comes when the thread that started it ends.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != teste)
            ::_exit(127);
        ::dup2(out[1], 1);
        ::execl(shell.c_str(), shell.c_str(), script.c_str(), "run", bin.c_str(), seed.c_str(), dir_.c_str(),
                porta.c_str(), (char*)nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    // The parent's write end is already closed here. If it stayed open, readLine would not see end
    // of file when the service exits.
    if (pid_ < 0) {
        ::close(out[0]);
        throw std::runtime_error("fork failed");
    }
    std::string line;
    try {
        // Ends at the address line, or at once when the service exits; the bound is for a
        // starved machine, where making its keys alone may take a minute.
        line = readLine(out[0], 240000);
    } catch (...) {
        ::close(out[0]);
        // The child has to be reaped here, because a constructor that throws gets no destructor
        // call.
        stop();
        throw std::runtime_error("kms-sim did not start; its log: " + readFile(logFile()));
    }
    ::close(out[0]);
    // The line holds the URL, a space and the CA path. Only the first space splits it, so a path
    // with spaces stays whole; without a space the whole line is the URL and the CA path is empty.
    auto space = line.find(' ');
    url_ = line.substr(0, space);
    caFile_ = space == std::string::npos ? std::string() : line.substr(space + 1);
}

KmsSim::~KmsSim() { stop(); }

void KmsSim::stop()
{
    // Makes a second call harmless, and keeps kill from getting -1 or 0, which would signal many
    // processes instead of one.
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Up to 100 tries 50 ms apart give the service about five seconds to end by itself before
    // SIGKILL.
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // Forgotten once reaped, since the system may give the same id to another process.
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

// The last colon is the one before the port, as the scheme has a colon too: a URL ending in
// ":8443" gives 8443. With no URL yet, stoi throws.
int KmsSim::port() const { return std::stoi(url_.substr(url_.rfind(':') + 1)); }

std::string KmsSim::pkiDir() const { return dir_ + "/state-pki"; }

KmsSim::Response KmsSim::request(const std::string& method, const std::string& pathAndQuery,
                                 const std::string& body,
                                 const std::map<std::string, std::string>& headers) const
{
    Poco::Net::Context::Ptr ctx = new Poco::Net::Context(
        Poco::Net::Context::TLS_CLIENT_USE, "", "", caFile_, Poco::Net::Context::VERIFY_STRICT);
    Poco::Net::HTTPSClientSession session("127.0.0.1", static_cast<Poco::UInt16>(port()), ctx);
    session.setTimeout(Poco::Timespan(60, 0));
    Poco::Net::HTTPRequest req(method, pathAndQuery, Poco::Net::HTTPMessage::HTTP_1_1);
    req.setHost("127.0.0.1");
    for (const auto& [name, value] : headers)
        req.set(name, value);
    // Runs after the caller's headers are set, so that a Content-Type among them wins over the
    // JSON default.
    if (!body.empty()) {
        if (!req.has("Content-Type"))
            req.setContentType("application/json");
        req.setContentLength(static_cast<std::streamsize>(body.size()));
    }
    session.sendRequest(req) << body;
    Poco::Net::HTTPResponse resp;
    std::istream& in = session.receiveResponse(resp);
    Response r;
    r.status = resp.getStatus();
    r.contentType = resp.getContentType();
    // A header sent more than once keeps its last value, as the map has one entry for a name.
    for (const auto& [name, value] : resp)
        r.headers[name] = value;
    // Copied out before returning, because the stream belongs to the session, which ends with this
    // call.
    Poco::StreamCopier::copyToString(in, r.body);
    return r;
}

void KmsSim::control(const std::string& method, const std::string& path, const std::string& body) const
{
    Response r = request(method, path, body);
    if (r.status != 200)
        throw std::runtime_error("kms-sim " + method + " " + path + ": " + std::to_string(r.status) +
                                 " " + r.body);
}

void KmsSim::injectFault(const std::string& faultJson) const { control("POST", "/_sim/faults", faultJson); }
void KmsSim::clearFaults() const { control("DELETE", "/_sim/faults", {}); }

std::size_t KmsSim::faultCount(const char* name) const
{
    // Uses request() directly because the count is in the answer's body; getValue throws when the
    // named member is absent.
    return Poco::JSON::Parser()
        .parse(request("GET", "/_sim/faults").body)
        .extract<Poco::JSON::Object::Ptr>()
        ->getValue<std::size_t>(name);
}

std::size_t KmsSim::faultsQueued() const { return faultCount("queued"); }
std::size_t KmsSim::faultsHeld() const { return faultCount("held"); }
void KmsSim::releaseFaults() const { control("POST", "/_sim/faults/release", {}); }
void KmsSim::settings(const std::string& json) const { control("POST", "/_sim/settings", json); }

void KmsSim::decide(const std::string& uuid, bool approve, const std::string& username) const
{
    // The closing brace is added last, so the optional field can go in between:
    // {"approve":true,"username":"alice"}, or {"approve":true} for an empty name.
    std::string body = std::string("{\"approve\":") + (approve ? "true" : "false");
    if (!username.empty())
        body += ",\"username\":\"" + username + "\"";
    control("POST", "/_sim/pending/" + uuid, body + "}");
}

std::string KmsSim::polledPending() const
{
    Poco::JSON::Array::Ptr lista =
        Poco::JSON::Parser().parse(request("GET", "/_sim/pending").body).extract<Poco::JSON::Array::Ptr>();
    std::string uuid;
    // Does not stop at the first match: with waiting entries A, B and C polled 1, 0 and 2 times,
    // the answer is C.
    for (std::size_t i = 0; i < lista->size(); ++i) {
        auto p = lista->getObject(static_cast<unsigned int>(i));
        if (p->getValue<std::string>("outcome") == "aguardando" && p->getValue<int>("polls") > 0)
            uuid = p->getValue<std::string>("uuid");
    }
    return uuid;
}

namespace {

// An empty name gives an empty object, which names no user and so stands for all of them.
std::string userBody(const std::string& username)
{
    return username.empty() ? std::string("{}") : "{\"username\":\"" + username + "\"}";
}

} // namespace

void KmsSim::expireAccessTokens(const std::string& username) const
{
    control("POST", "/_sim/expire-tokens", userBody(username));
}

void KmsSim::forgetAccessTokens(const std::string& username) const
{
    control("POST", "/_sim/forget-tokens", userBody(username));
}

} // namespace Qor::Test
