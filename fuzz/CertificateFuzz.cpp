// DER certificates, as the service and PKCS#12 files deliver them: the API's certificate and the
// platform's certificate context, copies included; the same bytes as PEM text. Whatever the
// API's certificate accepts must come back unchanged through its PEM and DER forms, and the
// fields found by walking the bytes of a stored certificate must be those of the full decode,
// or the same refusal.
#include "FuzzInput.h"

#include <Qor/KMS/API/Certificado.h>
#include <Qor/Platform/CertificateContext.h>

#include <openssl/err.h>

#include <cstdlib>
#include <memory>
#include <optional>

namespace {

using Qor::KMS::API::Certificado;

void idaEVolta(const Certificado& certificado)
{
    const std::vector<unsigned char> der = certificado.getEncoded();
    try {
        const std::string pem = certificado.toPem();
        if (der.empty() || Certificado(pem).getEncoded() != der || Certificado(der).toPem() != pem)
            std::abort();
    } catch (...) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::vector<unsigned char> der = Qor::Fuzz::bytes(data, size);
    std::optional<Certificado> lido;
    Qor::Fuzz::expectedFailuresOnly([&] {
        lido.emplace(der);
        Certificado copia(*lido);
        (void)copia.getNotBefore();
        (void)copia.getNotAfter();
        (void)copia.getSerialNumber();
        (void)copia.getThumbprint();
        (void)copia.getSubject()->getCommonName();
        (void)copia.getIssuer()->getEncoded();
    });
    if (lido) {
        if (lido->getEncoded() != der)
            std::abort();
        idaEVolta(*lido);
    }
    const Certificado armazenado = Certificado::adiado([der] { return der; });
    std::shared_ptr<const Certificado::Campos> campos;
    Qor::Fuzz::expectedFailuresOnly([&] { campos = armazenado.getCampos(); });
    if (static_cast<bool>(campos) != lido.has_value())
        std::abort();
    if (campos && (campos->der != der || campos->subject != lido->getSubject()->getEncoded() ||
                   campos->issuer != lido->getIssuer()->getEncoded() ||
                   campos->serial != lido->getSerialNumber()))
        std::abort();
    std::optional<Certificado> doTexto;
    Qor::Fuzz::expectedFailuresOnly([&] { doTexto.emplace(Qor::Fuzz::text(data, size)); });
    if (doTexto)
        idaEVolta(*doTexto);
    Qor::Fuzz::expectedFailuresOnly([&] {
        const auto contexto = Qor::Platform::CertificateContext::fromDer(der);
        (void)contexto->copy()->subject();
    });
    // Whatever the bytes, nothing is left on the thread's error queue.
    if (ERR_peek_error() != 0)
        std::abort();
    return 0;
}
