// DER distinguished names.
#include "FuzzInput.h"

#include <Qor/KMS/API/DistinguishedName.h>

#include <openssl/err.h>
#include <openssl/objects.h>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Built outside expectedFailuresOnly, so an exception here, whatever the bytes, counts as a
    // fault.
    const Qor::KMS::API::DistinguishedName nome(Qor::Fuzz::bytes(data, size));
    Qor::KMS::API::DistinguishedName copia(nome);
    // Assigning over a finished copy exercises the assignment operator as well as the copy
    // constructor.
    copia = nome;
    (void)copia.getCommonName();
    (void)copia.getEmail();
    (void)copia.getTextByNid(NID_serialNumber);
    if (copia.getEncoded() != nome.getEncoded() || ERR_peek_error() != 0)
        std::abort();
    return 0;
}
