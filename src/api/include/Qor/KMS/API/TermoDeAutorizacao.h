#pragma once

#include <Qor/Export.h>

#include <string>

namespace Qor::KMS::API {

// Who asks for a signature and why: the requesting application and the description shown to
// the user (which the signing dialog may replace).
class KEYHUB_API TermoDeAutorizacao {
public:
    TermoDeAutorizacao(const std::string& aplicacao, const std::string& descricao);
    TermoDeAutorizacao(const TermoDeAutorizacao& other) = default;
    TermoDeAutorizacao& operator=(const TermoDeAutorizacao& other) = default;
    virtual ~TermoDeAutorizacao();

    const std::string& getAplicacao() const noexcept { return aplicacao_; }
    void setAplicacao(const std::string& v) { aplicacao_ = v; }
    const std::string& getDescricao() const noexcept { return descricao_; }
    void setDescricao(const std::string& v) { descricao_ = v; }

private:
    std::string aplicacao_;
    std::string descricao_;
};

} // namespace Qor::KMS::API
