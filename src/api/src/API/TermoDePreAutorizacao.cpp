/*
 * Adds a quantity and a validity in seconds to the authorisation term, and optionally the key it
 * applies to. One constructor names the key from a signing context and the other names none.
 */
#include <Qor/KMS/API/TermoDePreAutorizacao.h>

#include <Qor/KMS/API/ContextoDeAssinatura.h>

namespace Qor::KMS::API {

// Reads just the key's identifier and uuid out of contexto.
TermoDePreAutorizacao::TermoDePreAutorizacao(const std::string& aplicacao,
                                             const std::string& descricao,
                                             std::uint32_t quantidade,
                                             std::uint32_t validadeSegundos,
                                             const ContextoDeAssinatura& contexto)
    : TermoDeAutorizacao(aplicacao, descricao), quantidade_(quantidade),
      identificadorChave_(contexto.getIdentificadorDaChave()),
      validadeSegundos_(validadeSegundos), uuidChave_(contexto.getUuidChave())
{
}

// Without a context, identificadorChave_ and uuidChave_ keep their default values, so the term
// names no key.
TermoDePreAutorizacao::TermoDePreAutorizacao(const std::string& aplicacao,
                                             const std::string& descricao,
                                             std::uint32_t quantidade,
                                             std::uint32_t validadeSegundos)
    : TermoDeAutorizacao(aplicacao, descricao), quantidade_(quantidade),
      validadeSegundos_(validadeSegundos)
{
}

TermoDePreAutorizacao::~TermoDePreAutorizacao() = default;

} // namespace Qor::KMS::API
