#pragma once

#include <Qor/KMS/API/TermoDeAutorizacao.h>

#include <cstdint>
#include <string>

namespace Qor::KMS::API {

class ContextoDeAssinatura;

// A grant that lets an application sign without asking again: how often and for how long, on
// one key or (key texts empty) on a whole compartment.
class KEYHUB_API TermoDePreAutorizacao : public TermoDeAutorizacao {
public:
    // Takes the key's identifier and uuid from the context.
    TermoDePreAutorizacao(const std::string& aplicacao, const std::string& descricao,
                          std::uint32_t quantidade, std::uint32_t validadeSegundos,
                          const ContextoDeAssinatura& contexto);
    TermoDePreAutorizacao(const std::string& aplicacao, const std::string& descricao,
                          std::uint32_t quantidade, std::uint32_t validadeSegundos);
    TermoDePreAutorizacao(const TermoDePreAutorizacao& other) = default;
    TermoDePreAutorizacao& operator=(const TermoDePreAutorizacao& other) = default;
    ~TermoDePreAutorizacao() override;

    std::uint32_t getQuantidade() const noexcept { return quantidade_; }
    // The expiry as text, sent only when the validity in seconds is 0.
    const std::string& getExpiracaoTexto() const noexcept { return expiracaoTexto_; }
    void setExpiracaoTexto(const std::string& v) { expiracaoTexto_ = v; }
    const std::string& identificadorChave() const noexcept { return identificadorChave_; }
    std::uint32_t getValidadeSegundos() const noexcept { return validadeSegundos_; }
    const std::string& uuidChave() const noexcept { return uuidChave_; }

private:
    std::uint32_t quantidade_;
    std::string expiracaoTexto_;
    std::string identificadorChave_;
    std::uint32_t validadeSegundos_;
    std::string uuidChave_;
};

} // namespace Qor::KMS::API
