#pragma once

#include <Qor/Export.h>
#include <Qor/KMS/API/TermoDePreAutorizacao.h>

#include <string>

namespace Qor::KMS::API {

// A pre-authorisation waiting for the phone: the service's identifiers of the wait and the
// term it was asked with, handed back unchanged by the follow-up requests.
class KEYHUB_API PreparoPreAutorizacao {
public:
    PreparoPreAutorizacao(const std::string& uuid, const std::string& seed,
                          const std::string& nonce, const TermoDePreAutorizacao& termo);

    const std::string& getUuid() const noexcept { return uuid_; }
    const std::string& getSeed() const noexcept { return seed_; }
    const std::string& getNonce() const noexcept { return nonce_; }
    const TermoDePreAutorizacao& getTermo() const noexcept { return termo_; }

private:
    std::string uuid_;
    std::string seed_;
    std::string nonce_;
    TermoDePreAutorizacao termo_;
};

} // namespace Qor::KMS::API
