#pragma once

#include "KmsSim.h"

#include <Qor/KMS/API/Compartimento.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>

namespace Qor::Test {

// The configuration store of this test machine filled from a kms-sim as the desktop manager's
// login fills it: the installation trusts the service's CA, the addresses name it, and the
// account is stored with every compartment and key the service lists (certificates and chains
// included). Processes started afterwards (PKCS#11 hosts) read the same database.
class KmsSimLogin {
public:
    KmsSimLogin(const KmsSim& sim, const std::string& username, const std::string& accessToken,
                const std::string& refreshToken);
    // A kms-sim this process did not start: its address, CA file and PKI folder.
    KmsSimLogin(const std::string& url, const std::string& caFile, const std::string& pkiDir,
                const std::string& username, const std::string& accessToken,
                const std::string& refreshToken);

    const std::list<std::shared_ptr<KMS::API::Compartimento>>& compartimentos() const { return lista_; }

    // A pre-authorisation of each key of the compartment for any application, obtained from
    // the service with the PIN and stored, so that signatures need no dialog.
    void preAutoriza(const std::string& uuidCompartimento, const std::string& pin,
                     std::uint32_t usos = 1000, std::uint32_t segundos = 3600) const;

    // How many signing requests the service has answered so far (from its request log).
    static int assinaturasNoServico(const KmsSim& sim);

    // The key's certificate as the service made it (PEM file).
    std::string certificateFile(const std::string& keyUuid) const;

private:
    std::string pkiDir_;
    std::string accessToken_, refreshToken_;
    std::list<std::shared_ptr<KMS::API::Compartimento>> lista_;
};

} // namespace Qor::Test
