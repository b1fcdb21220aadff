/*
 * Keeps together the uuid, seed, nonce and term of a pre-authorisation in preparation, stored as
 * given with no validation here.
 */
#include <Qor/KMS/API/PreparoPreAutorizacao.h>

namespace Qor::KMS::API {

PreparoPreAutorizacao::PreparoPreAutorizacao(const std::string& uuid, const std::string& seed,
                                             const std::string& nonce,
                                             const TermoDePreAutorizacao& termo)
    : uuid_(uuid), seed_(seed), nonce_(nonce), termo_(termo)
{
}

} // namespace Qor::KMS::API
