#pragma once

#include <Qor/KMS/API/ConfiguracaoServicoKmsAbstract.h>

namespace Qor::KMS::API {

// Version 1 of the KMS REST interface: the only configuration a KMSService accepts.
class KEYHUB_API ConfiguracaoServicoKmsV1 : public ConfiguracaoServicoKmsAbstract {
public:
    using ConfiguracaoServicoKmsAbstract::ConfiguracaoServicoKmsAbstract;
    ~ConfiguracaoServicoKmsV1() override;

    std::string getUrl() const override;
};

} // namespace Qor::KMS::API
