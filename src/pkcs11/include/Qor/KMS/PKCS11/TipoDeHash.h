#pragma once

#include <Qor/KMS/API/ContextoDeAssinatura.h>

#include <vector>

namespace Qor::KMS::PKCS11 {

// What the data handed to C_Sign is: a bare digest (the service wraps it in its DigestInfo),
// a DigestInfo the caller built, or bytes to sign as they are.
struct TipoDeHash {
    API::ContextoDeAssinatura::Hash::Algoritmo algoritmo;
    bool codificarAlgoritmo;

    // Chosen by the length; a length that a DigestInfo has counts as one only when the bytes
    // start with that DigestInfo's prefix, so anything else is signed exactly as given.
    static TipoDeHash hashKindFromLength(const std::vector<unsigned char>& dados);
};

} // namespace Qor::KMS::PKCS11
