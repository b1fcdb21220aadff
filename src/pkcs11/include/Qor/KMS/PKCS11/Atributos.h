#pragma once

#include <Qor/KMS/PKCS11/Cryptoki.h>

#include <vector>

namespace Qor::KMS::PKCS11 {

class KmsPkcs11Object;

// The attributes a token object answers, shared by attribute reading and object search.
class Atributos {
public:
    enum class Tipo {
        Respondido,   // the object has a value
        Recusado,     // would reveal or change key material
        Sensivel,     // a private key's secret part: it exists, and it never leaves the service
        Silencioso,   // known not to apply; asked often, so not logged
        Desconhecido, // anything else
    };

    static Tipo tipo(CK_ATTRIBUTE_TYPE tipo) noexcept;

    // The value as the host reads it (a CK_ULONG or CK_BBOOL in native layout, or the bytes).
    // Throws ExcecaoAtributoInvalido when the object has no such value (a key's modulus
    // asked of a certificate).
    static std::vector<unsigned char> valor(const KmsPkcs11Object& objeto, CK_ATTRIBUTE_TYPE tipo);
};

} // namespace Qor::KMS::PKCS11
