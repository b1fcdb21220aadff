#pragma once

#include <Qor/Export.h>
#include <Qor/KMS/API/AutenticacaoQOrCloud.h>
#include <Qor/KMS/API/Compartimento.h>

#include <list>
#include <memory>
#include <string>

namespace Qor::KMS::Conf {

// An account as the desktop manager hands it to the store after a login: its identifier,
// its portal tokens and its compartments.
class KEYHUB_API UsuarioKMS {
public:
    UsuarioKMS(const std::string& id, const API::AutenticacaoQOrCloud& autenticacao,
               std::list<std::shared_ptr<API::Compartimento>> compartimentos = {});
    UsuarioKMS(const UsuarioKMS& other);
    UsuarioKMS& operator=(const UsuarioKMS& other);
    ~UsuarioKMS();

    std::string id;
    API::AutenticacaoQOrCloud autenticacao;
    std::list<std::shared_ptr<API::Compartimento>> compartimentos;
};

} // namespace Qor::KMS::Conf
