/*
 * Decodes a certificate request from DER with OpenSSL and writes it back on demand; construction
 * either yields a parsed request or throws.
 */
#include <Qor/KMS/API/Requisicao.h>

#include <Qor/Excecoes.h>
#include <Qor/Platform/OpenSsl.h>

namespace Qor::KMS::API {

namespace OpenSsl = Qor::Platform::OpenSsl;

namespace {
const char* const mensagemInvalido = "Erro processando certificado";
}

Requisicao::Requisicao(const std::vector<unsigned char>& der)
{
    const Qor::Platform::OpenSsl::Section openSsl;
    OpenSsl::ErrorScope erros;
    const unsigned char* p = der.data();
    // Empty input skips the decode and ends in the same exception as DER that does not parse. d2i
    // advances the pointer it receives, hence the separate p.
    if (!der.empty())
        x509Req_ = OpenSsl::shared(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
    if (!x509Req_)
        throw ExcecaoApi(mensagemInvalido);
}

Requisicao::Requisicao(const Requisicao& other) = default;

Requisicao& Requisicao::operator=(const Requisicao& other) = default;

Requisicao::~Requisicao() = default;

std::vector<unsigned char> Requisicao::getEncoded() const
{
    std::vector<unsigned char> bytes = OpenSsl::der(i2d_X509_REQ, x509Req_.get());
    if (bytes.empty())
        throw ExcecaoApi(mensagemInvalido);
    return bytes;
}

} // namespace Qor::KMS::API
