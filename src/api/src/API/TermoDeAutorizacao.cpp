/*
 * Base of the authorisation terms: keeps the application and description texts as given.
 */
#include <Qor/KMS/API/TermoDeAutorizacao.h>

namespace Qor::KMS::API {

TermoDeAutorizacao::TermoDeAutorizacao(const std::string& aplicacao, const std::string& descricao)
    : aplicacao_(aplicacao), descricao_(descricao)
{
}

TermoDeAutorizacao::~TermoDeAutorizacao() = default;

} // namespace Qor::KMS::API
