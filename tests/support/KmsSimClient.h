#pragma once

#include <Qor/KMS/API/restImplV1.h>

#include "KmsSim.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace Qor::Test {

// The plain REST implementation talking to a kms-sim over HTTPS, trusting its CA, with no proxy.
std::shared_ptr<Qor::KMS::API::KMSService::impl::restImplV1>
kmsSimRest(const KmsSim& sim, const std::string& aplicacao = "Certificados_AppDesktop_teste",
           int timeoutSegundos = 10);

// A test suite whose tests share one kms-sim, started from seed before the first of them and
// stopped after the last.
template <const char* const& seed>
class KmsSimSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sim = new KmsSim(seed); }
    static void TearDownTestSuite()
    {
        delete sim;
        sim = nullptr;
    }

    static inline KmsSim* sim = nullptr;
};

} // namespace Qor::Test
