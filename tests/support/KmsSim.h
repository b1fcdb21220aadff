#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <sys/types.h>

namespace Qor::Test {

// A private kms-sim process for one test or fixture: started with the given seed (the JSON
// text of its state file) on a free loopback port, stopped in the destructor. Its CA files and
// key material live in a fresh folder under the test's TMPDIR. It is started by the launcher
// the CTest fixtures and the demo use (launcher(), "run").
// The binary is the one built with the tests, or the one KEYHUB_KMS_SIM names. The service ends
// with the thread that started it (or restarted it), however that ends: a test makes it on a
// thread that outlives it.
class KmsSim {
public:
    explicit KmsSim(const std::string& seedJson);
    ~KmsSim();
    KmsSim(const KmsSim&) = delete;
    KmsSim& operator=(const KmsSim&) = delete;

    const std::string& url() const { return url_; }       // "https://127.0.0.1:<port>"
    const std::string& caFile() const { return caFile_; } // trust anchor of the TLS certificate
    int port() const;
    const std::string& dir() const { return dir_; }       // folder of the state file
    std::string pkiDir() const;                           // CA material the service wrote
    std::string issuingCaFile() const { return pkiDir() + "/issuing-ca.pem"; } // issues key certificates
    std::string hsmCaFile() const { return pkiDir() + "/hsm-cas.pem"; }        // the five HSM CAs, root first
    std::string hsmCertFile() const { return pkiDir() + "/hsm.pem"; }
    std::string logFile() const { return dir_ + "/kms-sim.log"; }

    struct Response {
        int status = 0;
        std::string body;
        std::string contentType;
        std::map<std::string, std::string> headers; // names as sent
    };
    // One HTTPS request to the service, trusting its CA; a body is sent as application/json
    // unless a "Content-Type" header says otherwise.
    Response request(const std::string& method, const std::string& pathAndQuery,
                     const std::string& body = {},
                     const std::map<std::string, std::string>& headers = {}) const;

    // The control endpoints. Each throws std::runtime_error unless the service answers 200.
    void injectFault(const std::string& faultJson) const; // {"path": ..., "action": ..., ...}
    void clearFaults() const;
    // Faults not yet taken: a request that met one has reached the service, even while a
    // delay holds its answer.
    std::size_t faultsQueued() const;
    // Requests that took a fault with "hold": true and wait, unanswered, for releaseFaults (or
    // clearFaults): what a client shows while it waits lasts until then.
    std::size_t faultsHeld() const;
    // The requests held now go on with their fault.
    void releaseFaults() const;
    void decide(const std::string& pendingUuid, bool approve, const std::string& username = {}) const;
    // The uuid of a waiting request that a poll is waiting on right now (the last listed), or
    // empty: the moment a client's monitor is known to wait for the phone.
    std::string polledPending() const;
    void settings(const std::string& settingsJson) const;
    void expireAccessTokens(const std::string& username = {}) const;
    // As a restart of the service does: the access tokens (all, or one user's) become unknown.
    void forgetAccessTokens(const std::string& username = {}) const;
    // The service's process, for tests that stop and continue it.
    pid_t pid() const { return pid_; }
    // Stops the service and starts it again on the same port from its seed, as a restart of
    // the real one does: what it learnt since (tokens issued, pre-authorisations) is gone; its
    // CA and keys stay, and its log goes on in the same file.
    void restart();

    static std::string binary();
    // tools/kms-sim/fixture.sh, which starts kms-sim for every user.
    static std::string launcher();

private:
    void start(int port);
    void stop();
    void control(const std::string& method, const std::string& path, const std::string& body) const;
    // One number of the fault queue's state ("queued", "held").
    std::size_t faultCount(const char* name) const;

    std::string dir_, url_, caFile_;
    pid_t pid_ = -1;
};

} // namespace Qor::Test
