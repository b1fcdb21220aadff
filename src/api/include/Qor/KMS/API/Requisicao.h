#pragma once

#include <Qor/Export.h>

#include <openssl/x509.h>

#include <memory>
#include <vector>

namespace Qor::KMS::API {

// A PKCS#10 certificate request of a key.
class KEYHUB_API Requisicao {
public:
    // Throws Qor::ExcecaoApi "Erro processando certificado" for bytes that are not a request.
    explicit Requisicao(const std::vector<unsigned char>& der);
    Requisicao(const Requisicao& other);
    Requisicao& operator=(const Requisicao& other);
    ~Requisicao();

    // Throws Qor::ExcecaoApi "Erro processando certificado" when the request does not encode.
    std::vector<unsigned char> getEncoded() const;

private:
    // Never changed after it was read: copies share it.
    std::shared_ptr<X509_REQ> x509Req_;
};

} // namespace Qor::KMS::API
