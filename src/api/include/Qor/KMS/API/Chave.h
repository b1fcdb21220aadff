#pragma once

#include <Qor/Export.h>
#include <Qor/KMS/API/Certificado.h>
#include <Qor/KMS/API/ContextoDeAssinatura.h>
#include <Qor/KMS/API/Requisicao.h>

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Qor::KMS::API {

class Compartimento;

// A remote RSA key with its certificate.
class KEYHUB_API Chave {
public:
    // Enabled, without restriction, without public key, certificate or compartment.
    Chave(const std::string& uuid, const std::string& identificador);
    // A copy shares the certificate, request and compartment objects.
    Chave(const Chave& other);
    Chave& operator=(const Chave& other);
    ~Chave();

    // Accepts a SubjectPublicKeyInfo or a PKCS#1 RSAPublicKey of an RSA key; anything else
    // throws Qor::ExcecaoApi "Erro processando chave RSA" and leaves no public key.
    void setChavePublica(const std::vector<unsigned char>& der);
    // The public key as a PKCS#1 RSAPublicKey; empty without a public key.
    std::vector<unsigned char> getChavePublica() const;
    // Modulus size in bytes; 0 without a public key.
    int tamanhoModulo() const;
    // Modulus and public exponent, big-endian without leading zeros; empty without a key.
    std::vector<unsigned char> modulo() const;
    std::vector<unsigned char> expoente() const;
    // The OpenSSL key, owned by this object; null without a public key.
    EVP_PKEY* getEvpChavePublica() const noexcept { return chavePublica_; }

    // Whether the key has a public key to judge its signatures by: its own, else its
    // certificate's.
    bool podeConferir() const;
    // Whether `assinatura` is this key's RSA PKCS#1 v1.5 signature of `hash` as the service makes
    // it: the hash in its algorithm's DigestInfo when `codificar` (MD5SHA1 as it is), else the
    // bytes as they were sent. Judged by the key's own public key, else by its certificate's;
    // false without either.
    bool confere(const ContextoDeAssinatura::Hash& hash, bool codificar,
                 const std::vector<unsigned char>& assinatura) const;

    // Stores a shared copy of the argument.
    void setCertificado(const Certificado& certificado);
    void setRequisicao(const Requisicao& requisicao);
    const std::shared_ptr<Certificado>& getCertificado() const noexcept { return certificado_; }
    void setCertificado(std::shared_ptr<Certificado> certificado)
    {
        certificado_ = std::move(certificado);
    }
    const std::shared_ptr<Requisicao>& getRequisicao() const noexcept { return requisicao_; }

    // The compartment that holds the key. The compartment owns its keys, so the key only
    // refers to it: the caller keeps the compartment alive while it uses this link, and an
    // empty pointer comes back once the compartment is gone.
    std::shared_ptr<Compartimento> getCompartimento() const { return compartimento_.lock(); }
    void setCompartimento(const std::shared_ptr<Compartimento>& compartimento)
    {
        compartimento_ = compartimento;
    }

    const std::string& getIdentificador() const noexcept { return identificador_; }
    void setIdentificador(const std::string& v) { identificador_ = v; }
    const std::string& getUuid() const noexcept { return uuid_; }
    bool isHabilitado() const noexcept { return habilitado_; }
    void setHabilitado(bool v) noexcept { habilitado_ = v; }
    bool possuiRestricaoUso() const noexcept { return possuiRestricaoUso_; }
    void setPossuiRestricaoUso(bool v) noexcept { possuiRestricaoUso_ = v; }
    const std::string& getProdutoRestricaoUso() const noexcept { return produtoRestricaoUso_; }
    void setProdutoRestricaoUso(const std::string& v) { produtoRestricaoUso_ = v; }
    // End of the key's plan link, seconds since the epoch; 0 when none.
    std::int64_t getValidadeVinculo() const noexcept { return validadeVinculo_; }
    void setValidadeVinculo(std::int64_t v) noexcept { validadeVinculo_ = v; }

private:
    std::string identificador_;
    std::string uuid_;
    EVP_PKEY* chavePublica_ = nullptr;
    std::shared_ptr<Certificado> certificado_;
    std::shared_ptr<Requisicao> requisicao_;
    std::weak_ptr<Compartimento> compartimento_;
    bool habilitado_ = true;
    bool possuiRestricaoUso_ = false;
    std::string produtoRestricaoUso_;
    std::int64_t validadeVinculo_ = 0;
};

} // namespace Qor::KMS::API
