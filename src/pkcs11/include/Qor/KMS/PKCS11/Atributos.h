#pragma once

#include <Qor/KMS/API/Certificado.h>
#include <Qor/KMS/PKCS11/Cryptoki.h>

#include <memory>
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

    // The same value where the object's certificate keeps it (its bytes, names and serial
    // number), with what keeps it alive: an application reads these of every certificate, a
    // copy each time would cost more than the rest of the call. Empty for any other value.
    struct Referencia {
        std::shared_ptr<const API::Certificado::Campos> dono;
        const std::vector<unsigned char>* bytes = nullptr;
    };
    static Referencia referencia(const KmsPkcs11Object& objeto, CK_ATTRIBUTE_TYPE tipo) noexcept;
};

} // namespace Qor::KMS::PKCS11
