/*
 * Owns one OpenSSL certificate request, parsed from DER, and writes it back to DER on demand.
 * Copying and assigning duplicate the whole structure, so no two objects share one and each frees
 * its own. Failures to parse, copy or encode all surface as ExcecaoApi with the same message, so
 * its text does not tell them apart.
 */
#include <Qor/KMS/API/Requisicao.h>

#include <Qor/Excecoes.h>

#include <openssl/err.h>
#include <openssl/x509.h>

namespace Qor::KMS::API {

namespace {
const char* const mensagemInvalido = "Erro processando certificado";
}

Requisicao::Requisicao(const std::vector<unsigned char>& der)
{
    // d2i_X509_REQ advances the pointer it is given, so it gets a separate one.
    const unsigned char* p = der.data();
    if (!der.empty())
        x509Req_ = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
    if (!x509Req_) {
        // Leave no stale entry in the thread's error queue for the next TLS call to trip on.
        ERR_clear_error();
        throw ExcecaoApi(mensagemInvalido);
    }
}

Requisicao::Requisicao(const Requisicao& other) : x509Req_(X509_REQ_dup(other.x509Req_))
{
    if (!x509Req_)
        throw ExcecaoApi(mensagemInvalido);
}

Requisicao& Requisicao::operator=(const Requisicao& other)
{
    if (this != &other) {
        // Duplicated before the old request is freed: if this fails, the object keeps what it had.
        X509_REQ* copia = X509_REQ_dup(other.x509Req_);
        if (!copia)
            throw ExcecaoApi(mensagemInvalido);
        X509_REQ_free(x509Req_);
        x509Req_ = copia;
    }
    return *this;
}

Requisicao::~Requisicao()
{
    X509_REQ_free(x509Req_);
}

std::vector<unsigned char> Requisicao::getEncoded() const
{
    // Starting from null makes i2d_X509_REQ allocate the buffer, which must go back through
    // OPENSSL_free.
    unsigned char* der = nullptr;
    const int tamanho = x509Req_ ? i2d_X509_REQ(x509Req_, &der) : 0;
    if (tamanho <= 0) {
        OPENSSL_free(der);
        ERR_clear_error();
        throw ExcecaoApi(mensagemInvalido);
    }
    std::vector<unsigned char> bytes(der, der + tamanho);
    OPENSSL_free(der);
    return bytes;
}

} // namespace Qor::KMS::API
