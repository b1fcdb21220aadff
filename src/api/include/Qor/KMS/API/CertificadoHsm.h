#pragma once

#include <Qor/Export.h>
#include <Qor/KMS/API/Certificado.h>

#include <memory>
#include <string>
#include <vector>

namespace Qor::KMS::API {

// The certificate of the service's HSM, checked against the CA hierarchy that issues such
// certificates. The hierarchy is read at run time from a PEM file of the installation (the CA
// certificates one after the other, root first), so an installation carries the real one.
class KEYHUB_API CertificadoHsm {
public:
    // Builds the certificate (ExcecaoCertificado for bytes that are not one), appends the CA
    // certificates of the file to its chain and verifies it. The object is built whatever the
    // verification answers; cadeiaValida() tells. A CA file that cannot be read, holds no
    // certificate or a damaged one throws ExcecaoCertificado.
    CertificadoHsm(const std::vector<unsigned char>& der, std::shared_ptr<void> contexto);
    CertificadoHsm(const std::vector<unsigned char>& der, std::shared_ptr<void> contexto,
                   const std::string& arquivoCadeia);

    // Appends the CA certificates of the file to the certificate's chain, in file order.
    void carregaCadeia();
    // True when OpenSSL accepts the certificate against a store of its chain, validity dates
    // compared with the current time.
    bool verificaCadeia() const;

    const Certificado& getCertificado() const noexcept { return certificado_; }
    const std::shared_ptr<void>& getContexto() const noexcept { return contexto_; }
    const std::string& getArquivoCadeia() const noexcept { return arquivoCadeia_; }
    // The verification's answer at construction.
    bool cadeiaValida() const noexcept { return cadeiaValida_; }

    // The file name of the hierarchy inside the installation's data folder.
    static const char* const nomeArquivoCadeia;
    // The CA file used by the two-argument constructor. Until the installation folder is set
    // with defineArquivoCadeiaPadrao, it is nomeArquivoCadeia in the data folder the build was
    // configured to install into (under the machine root).
    static std::string arquivoCadeiaPadrao();
    static void defineArquivoCadeiaPadrao(const std::string& caminho);

private:
    Certificado certificado_;
    std::shared_ptr<void> contexto_;
    std::string arquivoCadeia_;
    bool cadeiaValida_ = false;
};

} // namespace Qor::KMS::API
