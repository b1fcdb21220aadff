// DER certificates, as the service and PKCS#12 files deliver them: the API's certificate and the
// platform's certificate context, copies included.
#include "FuzzInput.h"

#include <Qor/KMS/API/Certificado.h>
#include <Qor/Platform/CertificateContext.h>

#include <openssl/err.h>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::vector<unsigned char> der = Qor::Fuzz::bytes(data, size);
    Qor::Fuzz::expectedFailuresOnly([&] {
        const Qor::KMS::API::Certificado certificado(der);
        Qor::KMS::API::Certificado copia(certificado);
        (void)copia.getNotBefore();
        (void)copia.getNotAfter();
        (void)copia.getSerialNumber();
        (void)copia.getThumbprint();
        (void)copia.getSubject()->getCommonName();
        (void)copia.getIssuer()->getEncoded();
        (void)copia.toPem();
    });
    Qor::Fuzz::expectedFailuresOnly([&] {
        const auto contexto = Qor::Platform::CertificateContext::fromDer(der);
        (void)contexto->copy()->subject();
    });
    // Whatever the bytes, nothing is left on the thread's error queue.
    if (ERR_peek_error() != 0)
        std::abort();
    return 0;
}
