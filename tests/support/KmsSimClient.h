#pragma once

#include <Qor/KMS/API/restImplV1.h>

#include "KmsSim.h"

#include <memory>
#include <string>

namespace Qor::Test {

// The plain REST implementation talking to a kms-sim over HTTPS, trusting its CA, with no proxy.
std::shared_ptr<Qor::KMS::API::KMSService::impl::restImplV1>
kmsSimRest(const KmsSim& sim, const std::string& aplicacao = "Certificados_AppDesktop_teste",
           int timeoutSegundos = 10);

} // namespace Qor::Test
