/*
 * Decides how a token object replies to each PKCS#11 attribute type and builds the reply's bytes.
 * One constant table pairs a type with a kind of reply and, where there is a value, the function
 * that makes it; tipo reads the first and valor runs the second, so both follow from a single row.
 * referencia bypasses the table for four certificate fields and lends the bytes the certificate
 * already holds, where valor returns a vector of its own. No state changes here, and errors from
 * the object's accessors pass through valor to the caller.
 */
#include <Qor/KMS/PKCS11/Atributos.h>

#include <Qor/KMS/PKCS11/Excecoes.h>
#include <Qor/KMS/PKCS11/KmsPkcs11Object.h>

#include <cstring>

namespace Qor::KMS::PKCS11 {

namespace {

using Bytes = std::vector<unsigned char>;

// Copies the number as it lies in memory, since PKCS#11 hands CK_ULONG attributes over in the
// host's own width and byte order. A tamanhoChave of 256 becomes 2048 bits, which with an 8-byte
// little-endian CK_ULONG is 00 08 followed by six zero bytes.
Bytes ulong(CK_ULONG v)
{
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

Bytes texto(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes booleano(bool v) { return {static_cast<unsigned char>(v ? CK_TRUE : CK_FALSE)}; }
Bytes verdadeiro(const KmsPkcs11Object&) { return {CK_TRUE}; }
Bytes falso(const KmsPkcs11Object&) { return {CK_FALSE}; }

// valor is set exactly in the Respondido rows; the other kinds carry null, which Atributos::valor
// must test before calling.
struct Linha {
    CK_ATTRIBUTE_TYPE tipo;
    Atributos::Tipo resposta;
    Bytes (*valor)(const KmsPkcs11Object&);
};

using T = Atributos::Tipo;

// Rows do not look at the object's class unless their function does: CKA_KEY_TYPE yields CKK_RSA
// even for a certificate. CKA_ID repeats the label's bytes, so objects match by ID exactly when
// their labels are equal.
const Linha tabela[] = {
    {CKA_CLASS, T::Respondido, [](const KmsPkcs11Object& o) { return ulong(o.getClasse()); }},
    {CKA_TOKEN, T::Respondido, verdadeiro},
    {CKA_PRIVATE, T::Respondido, verdadeiro},
    {CKA_LABEL, T::Respondido, [](const KmsPkcs11Object& o) { return texto(o.getLabel()); }},
    {CKA_VALUE, T::Respondido, [](const KmsPkcs11Object& o) { return o.certValue(); }},
    {CKA_CERTIFICATE_TYPE, T::Respondido, [](const KmsPkcs11Object&) { return ulong(CKC_X_509); }},
    {CKA_ISSUER, T::Respondido, [](const KmsPkcs11Object& o) { return o.issuer(); }},
    {CKA_SERIAL_NUMBER, T::Respondido, [](const KmsPkcs11Object& o) { return o.serial(); }},
    {CKA_TRUSTED, T::Respondido, falso},
    {CKA_KEY_TYPE, T::Respondido, [](const KmsPkcs11Object&) { return ulong(CKK_RSA); }},
    {CKA_SUBJECT, T::Respondido, [](const KmsPkcs11Object& o) { return o.subject(); }},
    {CKA_ID, T::Respondido, [](const KmsPkcs11Object& o) { return texto(o.getLabel()); }},
    {CKA_SENSITIVE, T::Respondido, verdadeiro},
    {CKA_ENCRYPT, T::Respondido, falso},
    {CKA_DECRYPT, T::Respondido, falso},
    {CKA_WRAP, T::Respondido, falso},
    {CKA_UNWRAP, T::Respondido, falso},
    // Only the private key signs, and only the public key would verify.
    {CKA_SIGN, T::Respondido, [](const KmsPkcs11Object& o) { return booleano(o.getClasse() == CKO_PRIVATE_KEY); }},
    {CKA_VERIFY, T::Respondido, [](const KmsPkcs11Object& o) { return booleano(o.getClasse() == CKO_PUBLIC_KEY); }},
    {CKA_DERIVE, T::Respondido, falso},
    {CKA_MODULUS, T::Respondido, [](const KmsPkcs11Object& o) { return o.modulus(); }},
    {CKA_MODULUS_BITS, T::Respondido,
     [](const KmsPkcs11Object& o) { return ulong(8 * CK_ULONG(o.tamanhoChave())); }},
    {CKA_PUBLIC_EXPONENT, T::Respondido, [](const KmsPkcs11Object& o) { return o.expoent(); }},
    {CKA_EXTRACTABLE, T::Respondido, falso},
    {CKA_LOCAL, T::Respondido, verdadeiro},
    {CKA_MODIFIABLE, T::Respondido, falso},
    {CKA_ALWAYS_AUTHENTICATE, T::Respondido, falso},

    {CKA_PRIME, T::Silencioso, nullptr},
    {CKA_SUBPRIME, T::Silencioso, nullptr},
    {0xCE534352UL, T::Silencioso, nullptr},

    {CKA_PRIVATE_EXPONENT, T::Sensivel, nullptr},
    {CKA_PRIME_1, T::Sensivel, nullptr},
    {CKA_PRIME_2, T::Sensivel, nullptr},
    {CKA_EXPONENT_1, T::Sensivel, nullptr},
    {CKA_EXPONENT_2, T::Sensivel, nullptr},
    {CKA_COEFFICIENT, T::Sensivel, nullptr},

    {CKA_CERTIFICATE_CATEGORY, T::Recusado, nullptr},
    {CKA_JAVA_MIDP_SECURITY_DOMAIN, T::Recusado, nullptr},
    {CKA_URL, T::Recusado, nullptr},
    {CKA_HASH_OF_SUBJECT_PUBLIC_KEY, T::Recusado, nullptr},
    {CKA_HASH_OF_ISSUER_PUBLIC_KEY, T::Recusado, nullptr},
    {CKA_CHECK_VALUE, T::Recusado, nullptr},
    {CKA_SIGN_RECOVER, T::Recusado, nullptr},
    {CKA_VERIFY_RECOVER, T::Recusado, nullptr},
    {CKA_START_DATE, T::Recusado, nullptr},
    {CKA_END_DATE, T::Recusado, nullptr},
    {CKA_NEVER_EXTRACTABLE, T::Recusado, nullptr},
    {CKA_ALWAYS_SENSITIVE, T::Recusado, nullptr},
    {CKA_KEY_GEN_MECHANISM, T::Recusado, nullptr},
    {CKA_SECONDARY_AUTH, T::Recusado, nullptr},
    {CKA_AUTH_PIN_FLAGS, T::Recusado, nullptr},
    {CKA_WRAP_WITH_TRUSTED, T::Recusado, nullptr},
    {CKA_WRAP_TEMPLATE, T::Recusado, nullptr},
    {CKA_UNWRAP_TEMPLATE, T::Recusado, nullptr},
    {CKA_ALLOWED_MECHANISMS, T::Recusado, nullptr},
};

// The first matching row wins, so a second row for the same type would have no effect. The pointer
// refers to the static table and needs no release.
const Linha* linha(CK_ATTRIBUTE_TYPE tipo) noexcept
{
    for (const Linha& l : tabela)
        if (l.tipo == tipo)
            return &l;
    return nullptr;
}

} // namespace

Atributos::Tipo Atributos::tipo(CK_ATTRIBUTE_TYPE tipo) noexcept
{
    const Linha* l = linha(tipo);
    return l ? l->resposta : Tipo::Desconhecido;
}

Atributos::Referencia Atributos::referencia(const KmsPkcs11Object& objeto, CK_ATTRIBUTE_TYPE tipo) noexcept
{
    using Campos = API::Certificado::Campos;
    // The field is chosen before the certificate is asked for, so other types return empty without
    // touching it.
    std::vector<unsigned char> Campos::*campo = nullptr;
    switch (tipo) {
    case CKA_VALUE:
        campo = &Campos::der;
        break;
    case CKA_SUBJECT:
        campo = &Campos::subject;
        break;
    case CKA_ISSUER:
        campo = &Campos::issuer;
        break;
    case CKA_SERIAL_NUMBER:
        campo = &Campos::serial;
        break;
    default:
        return {};
    }
    // dono shares ownership of the fields that bytes points into, so the pointer holds while the
    // caller keeps the Referencia. Without readable fields both stay null, and valor can then
    // throw the reason.
    Referencia r{objeto.camposDoCertificado(), nullptr};
    if (r.dono)
        r.bytes = &((*r.dono).*campo);
    return r;
}

std::vector<unsigned char> Atributos::valor(const KmsPkcs11Object& objeto, CK_ATTRIBUTE_TYPE tipo)
{
    const Linha* l = linha(tipo);
    // Unlisted types and rows without a function end in the same exception; tipo tells them apart.
    if (l == nullptr || l->valor == nullptr)
        throw ExcecaoAtributoInvalido(0);
    return l->valor(objeto);
}

} // namespace Qor::KMS::PKCS11
