// kms-sim: a local stand-in for the KMS REST service and the OAuth portal, for tests and the demo.
//   kms-sim --state FILE [--port N] [--pki DIR]
// Prints "<base URL> <CA file>" on one line once it listens; stops on SIGTERM or SIGINT.

#include "Crypto.h"
#include "Faults.h"
#include "Pki.h"
#include "Routes.h"
#include "Server.h"
#include "State.h"

#include <Poco/Net/SSLManager.h>

#include <csignal>
#include <filesystem>
#include <iostream>

namespace {

struct Options {
    std::string state, pki;
    unsigned short port = 0;
};

int usage()
{
    std::cerr << "usage: kms-sim --state FILE [--port N] [--pki DIR]\n";
    return 64;
}

bool parse(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc)
            return false;
        std::string v = argv[++i];
        if (a == "--state")
            o.state = v;
        else if (a == "--pki")
            o.pki = v;
        else if (a == "--port") {
            try {
                unsigned long p = std::stoul(v);
                if (p > 65535)
                    return false;
                o.port = static_cast<unsigned short>(p);
            } catch (const std::exception&) {
                return false;
            }
        } else
            return false;
    }
    return !o.state.empty();
}

} // namespace

int main(int argc, char** argv)
{
    Options opt;
    if (!parse(argc, argv, opt))
        return usage();

    // Every thread inherits this mask, so only the main thread's sigwait sees the stop signals.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    try {
        using namespace KmsSim;
        namespace fs = std::filesystem;
        loadProviders();
        Poco::Net::initializeSSL();
        if (opt.pki.empty()) {
            fs::path p(opt.state);
            opt.pki = (p.parent_path() / (p.stem().string() + "-pki")).string();
        }
        Pki pki(opt.pki);
        State state(opt.state, pki);
        Faults faults;
        Service service{state, faults, {}};
        Router router;
        addControlRoutes(router, service);
        addPortalRoutes(router, service);
        addKmsRoutes(router, service);

        Poco::Net::Context::Ptr tls = new Poco::Net::Context(
            Poco::Net::Context::TLS_SERVER_USE, pki.serverKeyFile(), pki.serverCertFile(), "",
            Poco::Net::Context::VERIFY_NONE);
        Server server(router, faults, tls, opt.port);
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            service.baseUrl = "https://127.0.0.1:" + std::to_string(server.port());
        }
        std::cout << service.baseUrl << " " << fs::absolute(pki.caFile()).string() << std::endl;

        int sig = 0;
        sigwait(&stopSignals, &sig);
        logLine("stopping on signal " + std::to_string(sig));
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            state.stopping = true;
        }
        state.changed.notify_all();
        server.stop();
        Poco::Net::uninitializeSSL();
        return 0;
    } catch (const Poco::Exception& e) {
        std::cerr << "kms-sim: " << e.displayText() << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "kms-sim: " << e.what() << std::endl;
    }
    return 1;
}
