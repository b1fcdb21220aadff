#pragma once

#include <Qor/KMS/API/Compartimento.h>

#include "KmsSim.h"

#include <memory>
#include <string>
#include <vector>

namespace Qor::KMS::Conf {
class VudIvaConf;
}

namespace Qor::Test {

// The configuration store of the test process wired to a kms-sim: the test installation
// trusts the service's CA, the service and portal addresses name it, and one account with its
// compartments and keys is stored as a login of the desktop manager would store it: each key the
// service holds with its public key, none with a certificate.
//
//   KmsSim sim(seed);
//   KmsSimStore store(sim, "alice", "refresh-alice", {KmsSimStore::compartment("c-pin", PIN, {"k1"})});
//   OperacoesWebService::assinar(*store.compartment("c-pin"), ...);
class KmsSimStore {
public:
    struct Compartimento {
        std::string uuid;
        KMS::API::Compartimento::Tipo tipo;
        std::vector<std::string> keys; // uuids; each key's identifier is "id-" + uuid
        std::string titular = "Alice";
    };

    KmsSimStore(const KmsSim& sim, const std::string& username, const std::string& refreshToken,
                const std::vector<Compartimento>& compartimentos);

    KMS::Conf::VudIvaConf& conf() const;
    // The stored compartment with its keys, as the PKCS#11 module reads it.
    std::shared_ptr<KMS::API::Compartimento> compartment(const std::string& uuid) const;
    // The key's certificate as the service made it (PEM file), for verifying signatures.
    std::string certificateFile(const std::string& keyUuid) const;

private:
    const KmsSim& sim_;
};

} // namespace Qor::Test
