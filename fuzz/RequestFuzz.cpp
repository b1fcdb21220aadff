// DER certificate requests (PKCS#10), as key generation answers them.
#include "FuzzInput.h"

#include <Qor/KMS/API/Requisicao.h>

#include <openssl/err.h>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Qor::Fuzz::expectedFailuresOnly([&] {
        const Qor::KMS::API::Requisicao requisicao(Qor::Fuzz::bytes(data, size));
        // Assigned over once already filled, so replacing held state is exercised as well as copy
        // construction.
        Qor::KMS::API::Requisicao copia(requisicao);
        copia = requisicao;
        (void)copia.getEncoded();
    });
    // OpenSSL's error queue outlives the call: an entry left behind could mislead a later,
    // unrelated check.
    if (ERR_peek_error() != 0)
        std::abort();
    return 0;
}
