#pragma once

#include <Qor/Export.h>
#include <Qor/KMS/API/Certificado.h>
#include <Qor/KMS/API/Chave.h>
#include <Qor/KMS/API/Compartimento.h>
#include <Qor/KMS/KSP/Certificate.h>
#include <Qor/KMS/KSP/Store.h>

#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Qor::KMS::KSP {

// Makes the certificates of the account keys usable by ordinary applications: each key's
// certificate goes to the user's personal store ("MY") bound to the key-storage provider, with
// the key's uuid as key container, and its CA chain to the intermediate store ("CA"). Finds
// them again, removes them with their keys, tests whether the provider is registered and
// exports a certificate with its key as PKCS#12.
//
// One object per process. It holds no lock: callers must not overlap calls on it.
class KEYHUB_API ConfiguradorKSP {
public:
    struct CertificadoWindowStore {
        std::shared_ptr<API::Compartimento> compartimento;
        std::shared_ptr<API::Chave> chave;
        std::shared_ptr<Certificate> certificado;
    };

    static ConfiguradorKSP& getInstance();

    // Places the key's certificate (replacing an earlier certificate of the same key) and
    // records the key in the configuration store. Always true; every failure throws.
    bool adicionaCertificado(const API::Compartimento& compartimento, const API::Chave& chave);
    void adicionaCertificados(const API::Compartimento& compartimento, const std::list<API::Chave>& chaves);

    // The chain this machine's stores build for the certificate, from its issuer up to the root.
    static std::list<API::Certificado> cadeiaDeCertificado(const Certificate::CertContext& contexto);
    // The certificate with its private key under the password; never an empty result.
    static std::vector<unsigned char> exportPkcs12(const std::shared_ptr<Certificate>& certificado, bool naoUsado,
                                                   const std::string& senha);
    static std::wstring nomeProviderEmUso();

    // Uuids of the keys of the compartment whose certificates are placed, in uuid order.
    std::list<std::string> obtemCertsKsp(const API::Compartimento& compartimento);
    std::vector<API::Certificado> obtemCertificadosKsp();

    static bool providerRegistrado();
    // Start the provider-configuration program of the installation, elevated; not awaited.
    static void registerProvider();
    static void unregisterProvider();

    // Remove the placed certificates of these keys and mark the keys disabled.
    void removeChave(const std::string& uuidChave);
    void removeChave(const API::Chave& chave);
    void removeChaves(const std::list<std::string>& uuidsChave);
    void removeChaves(const std::list<API::Chave>& chaves);
    void removeChaves(const API::Compartimento& compartimento);
    // Removes the placed certificates and the keys of the account; an empty account names
    // every account.
    void removeTodasChaves(bool naoUsado, const std::string& conta);

private:
    ConfiguradorKSP();
    ConfiguradorKSP(const ConfiguradorKSP&) = delete;
    ConfiguradorKSP& operator=(const ConfiguradorKSP&) = delete;

    std::map<std::string, CertificadoWindowStore>& obtemCertsKsp(bool recarregar);
    static void adicionaCertificadosCadeia(const API::Certificado& certificado,
                                           const std::list<API::Certificado>& cadeia);
    void removeDoRepositorio(const CertificadoWindowStore& entrada);

    std::map<std::string, CertificadoWindowStore> certsKsp;
    std::shared_ptr<Store> store;
};

} // namespace Qor::KMS::KSP
