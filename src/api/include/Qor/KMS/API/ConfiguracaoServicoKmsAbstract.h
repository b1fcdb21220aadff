#pragma once

#include <Qor/KMS/API/ConfiguracaoServico.h>

namespace Qor::KMS::API {

// The family of KMS service configurations; one version of the REST interface each.
class KEYHUB_API ConfiguracaoServicoKmsAbstract : public ConfiguracaoServico {
public:
    using ConfiguracaoServico::ConfiguracaoServico;
    ~ConfiguracaoServicoKmsAbstract() override;
};

} // namespace Qor::KMS::API
