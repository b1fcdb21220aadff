#pragma once

#include <Qor/KMS/API/Certificado.h>
#include <Qor/KMS/API/Chave.h>
#include <Qor/KMS/PKCS11/Cryptoki.h>

#include <memory>
#include <string>
#include <vector>

namespace Qor::KMS::PKCS11 {

// One token object: a certificate, or the public or private half of a remote key. No key
// material exists here; the private key only names the remote key.
class KmsPkcs11Object {
public:
    KmsPkcs11Object(std::shared_ptr<API::Certificado> certificado, std::string label);
    // Throws ExcecaoParametroInvalido for a class other than public or private key.
    KmsPkcs11Object(std::shared_ptr<API::Chave> chave, CK_OBJECT_CLASS classe, std::string label);

    // Each throws ExcecaoAtributoInvalido when the object lacks what it needs.
    std::vector<unsigned char> certValue() const;
    std::vector<unsigned char> issuer() const;
    std::vector<unsigned char> subject() const;
    std::vector<unsigned char> serial() const;
    std::vector<unsigned char> modulus() const;
    std::vector<unsigned char> expoent() const;
    int tamanhoChave() const;
    // The certificate's fields, kept by the certificate; null when the object has no certificate
    // or it cannot be read (the accessors above then say why).
    std::shared_ptr<const API::Certificado::Campos> camposDoCertificado() const noexcept;
    const std::shared_ptr<API::Chave>& getChave() const;

    CK_OBJECT_CLASS getClasse() const noexcept { return classe_; }
    const std::string& getLabel() const noexcept { return label_; }

private:
    const API::Certificado& certificado(const char* acessor) const;
    const API::Chave& chave(const char* acessor) const;

    std::string label_;
    CK_OBJECT_CLASS classe_;
    std::shared_ptr<API::Chave> chave_;
    std::shared_ptr<API::Certificado> certificado_;
};

} // namespace Qor::KMS::PKCS11
