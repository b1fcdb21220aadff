#pragma once

// The service's test certificate authorities: one hierarchy (root, issuing CA) for TLS and
// the keys' certificates, and a five-CA hierarchy that ends in the HSM certificate. Made on
// first start and kept in a folder, so that tests can trust and verify what the service sends.

#include "Crypto.h"

#include <map>
#include <string>
#include <vector>

namespace KmsSim {

// Subject entries of a certificate or request, in order: {"CN", "..."}, {"O", "..."}, ...
using Name = std::vector<std::pair<std::string, std::string>>;

class Pki {
public:
    explicit Pki(const std::string& dir);

    const std::string& dir() const { return dir_; }
    std::string caFile() const { return dir_ + "/ca.pem"; }
    std::string serverCertFile() const { return dir_ + "/server.pem"; }
    std::string serverKeyFile() const { return dir_ + "/server-key.pem"; }
    std::string hsmCaFile() const { return dir_ + "/hsm-cas.pem"; }
    std::string hsmCertFile() const { return dir_ + "/hsm.pem"; }

    // A key pair kept under the key's uuid, made when missing; its certificate likewise.
    PKey keyFor(const std::string& uuid, int bits);
    Cert certFor(const std::string& uuid, EVP_PKEY* key, const Name& subject);
    Cert issue(EVP_PKEY* key, const Name& subject);

    // DER of the issuing CA and the root, in that order: the chain sent with a key's certificate.
    const std::vector<std::string>& chainDer() const { return chainDer_; }
    const std::string& hsmCertDer() const { return hsmCertDer_; }

    static std::string makeRequest(EVP_PKEY* key, const Name& subject, const std::string& md);

private:
    void createAuthorities();
    void createHsmHierarchy();

    std::string dir_;
    PKey issuingKey_;
    Cert issuingCert_;
    std::vector<std::string> chainDer_;
    std::string hsmCertDer_;
};

} // namespace KmsSim
