// The fast walk over a certificate's bytes against OpenSSL's own decode: wherever the walk
// answers, d2i_X509 takes the same bytes whole, and the serial number and names the walk points
// at are those OpenSSL encodes from what it decoded (names as their DER).
#include "LeitorDer.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

using Qor::KMS::API::LeitorDer::Trecho;

template <typename Objeto>
bool mesmoDer(int (*i2d)(const Objeto*, unsigned char**), const Objeto* objeto, const std::uint8_t* bytes,
              const Trecho& trecho)
{
    unsigned char* der = nullptr;
    const int n = i2d(objeto, &der);
    const bool igual =
        n >= 0 && static_cast<std::size_t>(n) == trecho.tamanho && std::memcmp(der, bytes + trecho.inicio, trecho.tamanho) == 0;
    OPENSSL_free(der);
    return igual;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto campos = Qor::KMS::API::LeitorDer::certificado(data, size);
    const unsigned char* p = data;
    X509* x509 = d2i_X509(nullptr, &p, static_cast<long>(size));
    ERR_clear_error();
    if (campos) {
        if (x509 == nullptr || p != data + size)
            std::abort();
        if (!mesmoDer(i2d_X509_NAME, X509_get_subject_name(x509), data, campos->subject) ||
            !mesmoDer(i2d_X509_NAME, X509_get_issuer_name(x509), data, campos->issuer) ||
            !mesmoDer(i2d_ASN1_INTEGER, X509_get0_serialNumber(x509), data, campos->serial))
            std::abort();
    }
    X509_free(x509);
    ERR_clear_error();
    return 0;
}
