#pragma once

#include <list>
#include <string>

namespace Qor::KMS {

// The installation modes of the manager: the browser's set-up for the PKCS#11 module and the
// extension, and its undo.
class InstallConfig {
public:
    // Extension identifier; also the package file name (+ ".xpi").
    static const char* const ID_EXTENSAO;
    static const char* const MODULO_32;
    static const char* const MODULO_64;

    // Never throws; a failed attempt is logged and tried once more.
    static void installExtension(bool showConfirmation);
    // Registry failures (a value never written among them) leave as winreg::RegException.
    static void uninstallExtension();

    static bool firefoxInstalado();
    // Writes the manifest, its copies where the browser looks for it, and its registry keys.
    static void registraManifestoExtensao(const std::string& nome, const std::string& modulo);
    // Removes the registry values, the manifest and its copies.
    static void removeManifestoExtensao(const std::string& nome);
    // Writes the manifest into the per-user data folder; its path.
    static std::string geraManifestJsonExtensao(const std::string& nome, const std::string& modulo);
    static std::string manifestoJson(const std::string& nome, const std::string& modulo);

    static std::string caminhoManifesto(const std::string& nome);
    // The copies the browser reads machine-wide: one per policy folder.
    static std::list<std::string> copiasManifesto(const std::string& nome);
    static std::string diretorioPerfisFirefox();
    static std::list<std::string> caminhosXpiPerfis();
    // Key-provider registration: the provider modules move into the system folder and the
    // provider is registered; undo removes both. Failures of the registration are logged only.
    static const char* const NOME_PROVIDER_KSP;
    static const char* const NOME_PROVIDER_CSP;
    static void registerKSP();
    static void unregisterKSP(const std::string& nomeProvider);
    static void registerCSP();
    static void unregisterCSP();
    static void kspRemoveAllCerts();
    static void removeKms();
    // The system folder the provider modules are placed in.
    static std::string diretorioSistema();

    // The module files of both manifests, after the installation property "MODO_PKCS11".
    static std::string moduloDoManifesto(const std::string& nome);
};

} // namespace Qor::KMS
