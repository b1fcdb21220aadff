#pragma once

#include <Qor/Export.h>
#include <Qor/KMS/API/ContextoDeAssinatura.h>
#include <Qor/KMS/API/DistinguishedName.h>

namespace Qor::KMS::API {

// Subject and signature hash of a certificate request that the service is asked to make.
struct KEYHUB_API DadosRequisicao {
    DistinguishedName nome;
    ContextoDeAssinatura::Hash::Algoritmo algoritmoHash;
};

} // namespace Qor::KMS::API
