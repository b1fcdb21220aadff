/*
 * Constructs a plain data holder from a version text and a map of links.
 */
#include <Qor/KMS/API/DadosGerenciador.h>

namespace Qor::KMS::API {

DadosGerenciador::DadosGerenciador(const std::string& versao,
                                   const std::map<std::string, std::string>& links)
    : versao_(versao), links_(links)
{
}

} // namespace Qor::KMS::API
