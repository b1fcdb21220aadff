/*
 * Keeps a user's id, authentication and compartments; the list arrives by value and is moved in,
 * so its shared pointers are not copied again.
 */
#include <Qor/KMS/Conf/UsuarioKMS.h>

namespace Qor::KMS::Conf {

UsuarioKMS::UsuarioKMS(const std::string& id, const API::AutenticacaoQOrCloud& autenticacao,
                       std::list<std::shared_ptr<API::Compartimento>> compartimentos)
    : id(id), autenticacao(autenticacao), compartimentos(std::move(compartimentos))
{
}

UsuarioKMS::UsuarioKMS(const UsuarioKMS& other) = default;
UsuarioKMS& UsuarioKMS::operator=(const UsuarioKMS& other) = default;
UsuarioKMS::~UsuarioKMS() = default;

} // namespace Qor::KMS::Conf
