/*
 * Turns a running simulator's address and CA file into a web client and wraps that client in the
 * REST implementation.
 */
#include "KmsSimClient.h"

#include <Qor/KMS/API/ConfiguracaoServicoKmsV1.h>

namespace Qor::Test {

namespace API = Qor::KMS::API;

std::shared_ptr<API::KMSService::impl::restImplV1>
kmsSimRest(const KmsSim& sim, const std::string& aplicacao, int timeoutSegundos)
{
    // Address and CA path are read now; a client made before a simulator's restart relies on the
    // port staying the same.
    const API::ConfiguracaoServicoKmsV1 configuracao(
        sim.url(), API::ConfiguracaoServico::ParametrosSSL("", "", "", sim.caFile()),
        API::ConfiguracaoServico::ConfiguracaoProxy(false), timeoutSegundos);
    return std::make_shared<API::KMSService::impl::restImplV1>(
        API::KMSService::impl::restImplV1::Parametros{},
        Qor::KMS::Web::ClienteWebServiceBase::create(configuracao.getConfiguracaoWeb()),
        aplicacao, "4.1.0");
}

} // namespace Qor::Test
