/*
 * Connects Firefox to the PKCS#11 module: it puts the extension package into the user's browser
 * profiles and publishes a JSON manifest under each of two module names. installExtension first
 * looks for the browser, then runs the whole set-up, at most twice; uninstallExtension works back
 * over the same paths. Both directions compute their paths with the same functions, so a changed
 * path reaches both, but files at the old path are then no longer found.
 */
#include <Qor/KMS/InstallConfig.h>

#include <Qor/ExcecoesArquivo.h>
#include <Qor/KMS/App/Dialogos.h>
#include <Qor/KMS/App/ImportacaoLote.h>
#include <Qor/KMS/Conf/InstallConf.h>
#include <Qor/KMS/Conf/Util.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Internacionalizacao.h>
#include <Qor/KMS/Util.h>
#include <Qor/Platform/Locations.h>
#include <Qor/Platform/Registry.h>
#include <winreg/RegException.h>

#include <Poco/File.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>

#include <sstream>

namespace Qor::KMS {

// This identifier names the .xpi file in each profile and is the one entry of allowed_extensions
// in the manifest. Firefox matches both against the extension's own id, so the three must stay
// equal.
const char* const InstallConfig::ID_EXTENSAO = "qor-kms-extension@keyhub.local";
// A module name serves as the manifest's "name", as its file name before ".json" and as the last
// part of each registry key.
const char* const InstallConfig::MODULO_32 = "qor_kms_extension32";
const char* const InstallConfig::MODULO_64 = "qor_kms_extension64";

namespace {

const char* const kChavesPoliticas[] = {"SOFTWARE\\Mozilla\\ManagedStorage\\", "SOFTWARE\\Mozilla\\PKCS11Modules\\",
                                        "SOFTWARE\\Mozilla\\NativeMessagingHosts\\"};
// Where the browser on this system reads each of those policies, machine-wide.
const char* const kPastasPoliticas[] = {"/usr/lib/mozilla/managed-storage", "/usr/lib/mozilla/pkcs11-modules",
                                        "/usr/lib/mozilla/native-messaging-hosts"};
const char* const kChaveFirefox = "SOFTWARE\\Mozilla\\Mozilla Firefox";
// Installed places of the browser, when no registry entry names it.
const char* const kPastasFirefox[] = {"/usr/lib/firefox-esr", "/usr/lib/firefox", "/usr/bin/firefox"};

Poco::Logger& logInstalacao() { return Poco::Logger::get("Qor::KMS::InstallConfig::installExtension"); }

// A Firefox key without subkeys does not count as an installation. A registry that cannot be read
// counts as no key, so the search goes on to the other view and then to the folders.
bool temSubchaves(Platform::RegistryView visao)
{
    try {
        auto registro = Platform::Registry::system();
        return registro->keyExists(Platform::RegistryHive::LocalMachine, kChaveFirefox, visao)
               && !registro->subKeys(Platform::RegistryHive::LocalMachine, kChaveFirefox, visao).empty();
    } catch (const std::exception&) {
        return false;
    }
}

// Can be repeated after a failure halfway: packages already in place are skipped and the manifests
// are written again. Errors are left to installExtension, which counts the attempts.
void tentativaInstalacao()
{
    const std::string origem = InstallConfig::diretorioPerfisFirefox() + "/" + InstallConfig::ID_EXTENSAO + ".xpi";
    if (Util::existeArquivo(origem)) {
        for (const std::string& destino : InstallConfig::caminhosXpiPerfis()) {
            if (Util::existeArquivo(destino))
                continue;
            Poco::File(Poco::Path(destino).parent()).createDirectories();
            Util::copiaArquivo(origem, destino, false);
        }
    } else {
        logInstalacao().information("XPI da extensão não encontrado em " + origem + ". Pula a cópia para os perfis.");
    }
    for (const char* nome : {InstallConfig::MODULO_32, InstallConfig::MODULO_64})
        InstallConfig::registraManifestoExtensao(nome, InstallConfig::moduloDoManifesto(nome));
}

} // namespace

bool InstallConfig::firefoxInstalado()
{
    if (temSubchaves(Platform::RegistryView::Bits64) || temSubchaves(Platform::RegistryView::Bits32))
        return true;
    for (const char* pasta : kPastasFirefox)
        if (Poco::File(Platform::Locations::machinePath(pasta)).exists())
            return true;
    return false;
}

std::string InstallConfig::moduloDoManifesto(const std::string& nome)
{
    const std::string modo = Conf::InstallConf::getValue("MODO_PKCS11");
    // A mode other than "ambos" and "gui", an empty one included, gives the headless module.
    const std::string arquivo = modo == "ambos" || modo == "gui" ? "libtokenmod.so" : "libtokenmodheadless.so";
    const std::string instalacao = Conf::Util::diretorioInstalacao();
    const bool windows64 = Conf::Util::getWindowsArchitecture() != 0;
    // In mode "gui" on a 64-bit system, MODULO_32 gives lib32/libtokenmod.so and MODULO_64 gives
    // libtokenmod.so in the installation folder. When the architecture is 0, both names lead to
    // that second path.
    if (nome == MODULO_32 && windows64)
        return Platform::Locations::join(instalacao, "lib32/" + arquivo);
    return Platform::Locations::join(instalacao, arquivo);
}

std::string InstallConfig::caminhoManifesto(const std::string& nome)
{
    // No separator is added, so diretorioConfig() has to end with one.
    return Conf::VudIvaConf::diretorioConfig() + nome + ".json";
}

std::list<std::string> InstallConfig::copiasManifesto(const std::string& nome)
{
    std::list<std::string> copias;
    for (const char* pasta : kPastasPoliticas)
        copias.push_back(Platform::Locations::machinePath(std::string(pasta) + "/" + nome + ".json"));
    return copias;
}

std::string InstallConfig::diretorioPerfisFirefox()
{
    return Platform::Locations::join(Platform::Locations::homeDir(), ".mozilla/firefox");
}

std::list<std::string> InstallConfig::caminhosXpiPerfis()
{
    const std::string perfis = diretorioPerfisFirefox();
    std::list<std::string> destinos;
    // A folder counts as a profile when it holds prefs.js; the others get no destination, so no
    // extensions folder is created in them.
    for (const std::string& perfil : Util::todosDiretorios(perfis))
        if (Util::existeArquivo(perfis + "/" + perfil + "/prefs.js"))
            destinos.push_back(perfis + "/" + perfil + "/extensions/" + ID_EXTENSAO + ".xpi");
    return destinos;
}

std::string InstallConfig::manifestoJson(const std::string& nome, const std::string& modulo)
{
    // Built by the JSON library: a path with quotes, control characters or backslashes still
    // gives a valid manifest that names exactly that file.
    Poco::JSON::Object manifesto(Poco::JSON_PRESERVE_KEY_ORDER);
    manifesto.set("name", nome);
    manifesto.set("description", "Modulo KMS Extension");
    manifesto.set("type", "pkcs11");
    manifesto.set("path", modulo);
    Poco::JSON::Array::Ptr extensoes = new Poco::JSON::Array;
    extensoes->add(std::string(ID_EXTENSAO));
    manifesto.set("allowed_extensions", extensoes);
    std::ostringstream texto;
    manifesto.stringify(texto);
    return texto.str();
}

std::string InstallConfig::geraManifestJsonExtensao(const std::string& nome, const std::string& modulo)
{
    const std::string caminho = caminhoManifesto(nome);
    // Set-up may run before the user ever started the manager.
    Poco::File(Poco::Path(caminho).parent()).createDirectories();
    const std::string texto = manifestoJson(nome, modulo);
    writeFileBytes(std::vector<unsigned char>(texto.begin(), texto.end()), caminho);
    return caminho;
}

void InstallConfig::registraManifestoExtensao(const std::string& nome, const std::string& modulo)
{
    // Files come before registry entries: if a write throws, no entry of this run points at a
    // manifest that was not written.
    const std::string manifesto = geraManifestJsonExtensao(nome, modulo);
    const std::string texto = manifestoJson(nome, modulo);
    for (const std::string& copia : copiasManifesto(nome)) {
        Poco::File(Poco::Path(copia).parent()).createDirectories();
        writeFileBytes(std::vector<unsigned char>(texto.begin(), texto.end()), copia);
    }
    // Two registry views times three keys make six entries per module, all holding the path of the
    // manifest in the configuration folder, not that of a copy.
    for (bool visao32 : {false, true})
        for (const char* chave : kChavesPoliticas)
            Util::setWindowsRegistry(chave + nome, "", manifesto, visao32);
}

void InstallConfig::removeManifestoExtensao(const std::string& nome)
{
    // Registry entries go first, so that none of them names a manifest already deleted if a later
    // step throws.
    for (bool visao32 : {false, true})
        for (const char* chave : kChavesPoliticas)
            Util::removeWindowsRegistry(chave + nome, "", visao32);
    Util::deletaArquivo(caminhoManifesto(nome), true);
    for (const std::string& copia : copiasManifesto(nome))
        if (Util::existeArquivo(copia))
            Util::deletaArquivo(copia, true);
}

void InstallConfig::installExtension(bool showConfirmation)
{
    if (!firefoxInstalado()) {
        logInstalacao().information(
            "Não encontrou instalação do Firefox. Pula etapa de instalação da extensão e plugin.");
        if (showConfirmation)
            App::exibeAlerta("O Mozilla Firefox não está instalado no seu computador.\nInstale o Mozilla Firefox e "
                             "tente novamente.",
                             "Atenção!");
        return;
    }
    // The loop ends by break on success or by return on the second failure. If attempt 1 throws,
    // the error is logged and attempt 2 starts; if that throws too, the caller sees a normal
    // return and the outcome is in the log.
    for (int tentativa = 1;; ++tentativa) {
        try {
            tentativaInstalacao();
            break;
        } catch (const std::exception& e) {
            logInstalacao().error(std::string("Erro na instalação da extensão: ") + e.what());
            if (tentativa == 2) {
                logInstalacao().error("Não configurou extensão para integração com Mozilla Firefox/Thunderbid.");
                return;
            }
        }
    }
    if (showConfirmation)
        App::exibeAlerta(Internacionalizacao::i18n("Firefox configurado para usar o !{SISTEMA_KMS_NOME}.\nPara assinar "
                                                   "pelo navegador com o \"Quillet\", instale também o QOr Extension."),
                         "Atenção!");
}

void InstallConfig::uninstallExtension()
{
    // Nothing is caught here: an error while removing the first module reaches the caller and
    // leaves the second module and the profile packages in place.
    removeManifestoExtensao(MODULO_32);
    removeManifestoExtensao(MODULO_64);
    const std::string antigo = Conf::VudIvaConf::diretorioConfig() + "QOrExtensionModule-x64.exe";
    if (Util::existeArquivo(antigo))
        Util::deletaArquivo(antigo, false);
    // The source package, which lies beside the profile folders, is not among these paths and
    // stays for a later installation.
    for (const std::string& destino : caminhosXpiPerfis())
        Util::deletaArquivo(destino, false);
}

} // namespace Qor::KMS
