/*
 * Registers and removes the two cryptographic providers, and clears the manager's keys and data.
 * The key storage provider has its modules moved into the system folder and is then registered by
 * bare file name; the legacy one stays in the installation folder and is registered by full path.
 * Registration errors from the platform are logged rather than thrown, so callers cannot tell
 * success from failure by the return.
 */
#include <Qor/KMS/InstallConfig.h>

#include <Qor/KMS/Conf/Util.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/KSP/ConfiguradorKSP.h>
#include <Qor/KMS/Util.h>
#include <Qor/Platform/KeyProviders.h>
#include <Qor/Platform/Locations.h>
#include <Qor/Platform/PlatformError.h>

#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/NumberFormatter.h>
#include <Poco/String.h>

#include <iostream>

namespace Qor::KMS {

const char* const InstallConfig::NOME_PROVIDER_KSP = "Velmora PSC Key Storage Provider KSP";
const char* const InstallConfig::NOME_PROVIDER_CSP = "Velmora PSC Key Storage Provider CSP";

namespace {

using Platform::KeyProviders;

const char* const kModuloKsp = "VudIvaKSP.so";
const char* const kModuloCsp = "qorkmscsp.so";

// Formats an error code for the log: 17 becomes "0x11". The cast makes a negative code print as
// its unsigned bit pattern, so -1 becomes "0xFFFFFFFF".
std::string codigo(int c)
{
    return "0x" + Poco::NumberFormatter::formatHex(static_cast<unsigned>(c));
}

bool registrado(const std::string& nome, KeyProviders::Kind tipo)
{
    // Letter case is ignored, so a provider listed in another case still counts as registered.
    for (const std::string& n : KeyProviders::names(tipo))
        if (Poco::icompare(n, nome) == 0)
            return true;
    return false;
}

// Where each provider module is, in the installation and in the system folder.
struct LocalModulo {
    std::string instalado, sistema;
};

// The order matters to unregisterKSP, which walks this list backwards to delete the System32
// module first.
std::list<LocalModulo> modulosKsp()
{
    const std::string instalacao = Conf::Util::diretorioInstalacao();
    const std::string sistema = InstallConfig::diretorioSistema();
    return {{Platform::Locations::join(instalacao, std::string("lib/") + kModuloKsp), sistema + "/SysWow64/" + kModuloKsp},
            {Platform::Locations::join(instalacao, kModuloKsp), sistema + "/System32/" + kModuloKsp}};
}

std::list<std::string> modulosCsp()
{
    const std::string instalacao = Conf::Util::diretorioInstalacao();
    return {Platform::Locations::join(instalacao, std::string("lib32/") + kModuloCsp),
            Platform::Locations::join(instalacao, kModuloCsp)};
}

} // namespace

std::string InstallConfig::diretorioSistema()
{
    return Platform::Locations::machinePath("/usr/lib/keyhub");
}

void InstallConfig::registerKSP()
{
    Poco::Logger& log = Poco::Logger::get("Qor::KMS::InstallConfig::registerKSP");
    // The modules are moved before the registration check, so running this with the provider
    // already registered still brings the system folder up to date. A failed move is outside the
    // try below: it reaches the caller and nothing is registered.
    for (const LocalModulo& m : modulosKsp()) {
        Poco::File(Poco::Path(m.sistema).parent()).createDirectories();
        Util::moveArquivo(m.instalado, m.sistema, true);
    }
    if (registrado(NOME_PROVIDER_KSP, KeyProviders::Kind::KeyStorage)) {
        log.information("Plugin já registrado!");
        return;
    }
    try {
        KeyProviders::add({NOME_PROVIDER_KSP, KeyProviders::Kind::KeyStorage, kModuloKsp, 0, false});
    } catch (const Platform::PlatformError& e) {
        // Both codes mean missing rights, and the message tells the user what to do; other errors
        // are logged as a hexadecimal code.
        if (e.code() == EACCES || e.code() == EPERM)
            log.error("Não foi possível registrar o plugin. Operação precisa de privilégio de administrador.");
        else
            log.error("BCryptRegisterProvider: Código de erro: " + codigo(e.code()));
    }
}

void InstallConfig::unregisterKSP(const std::string& nomeProvider)
{
    Poco::Logger& log = Poco::Logger::get("Qor::KMS::InstallConfig::unregisterKSP");
    // The registration goes before the files. If it cannot be removed, the modules stay, since the
    // provider entry still refers to them.
    try {
        KeyProviders::remove(nomeProvider, KeyProviders::Kind::KeyStorage);
    } catch (const Platform::PlatformError& e) {
        log.error("BCryptUnregisterProvider: Código de erro: " + codigo(e.code()));
        return;
    }
    // System32 first, then SysWow64.
    const auto modulos = modulosKsp();
    for (auto it = modulos.rbegin(); it != modulos.rend(); ++it)
        Util::deletaArquivo(it->sistema, true);
}

void InstallConfig::registerCSP()
{
    std::cout << "registerCSP" << std::endl;
    Poco::Logger& log = Poco::Logger::get("Qor::KMS::InstallConfig::registerDLL");
    for (const std::string& modulo : modulosCsp()) {
        // The try is inside the loop, so a module that fails to register does not keep the next
        // one from being tried.
        try {
            KeyProviders::add({NOME_PROVIDER_CSP, KeyProviders::Kind::Legacy, modulo, 1, false});
            log.information("DLL registrada. dll=" + modulo + " diretorio=" + Poco::Path(modulo).parent().toString());
        } catch (const Platform::PlatformError& e) {
            log.error("regsvr32 retornou erro ao registrar DLL. dll=" + modulo + " diretorio="
                      + Poco::Path(modulo).parent().toString() + " codigoSaida=" + std::to_string(e.code()));
        }
    }
}

void InstallConfig::unregisterCSP()
{
    // Asking first makes removal of an absent provider do nothing. Unlike unregisterKSP, an error
    // from the removal itself goes to the caller.
    if (registrado(NOME_PROVIDER_CSP, KeyProviders::Kind::Legacy))
        KeyProviders::remove(NOME_PROVIDER_CSP, KeyProviders::Kind::Legacy);
}

void InstallConfig::kspRemoveAllCerts()
{
    KSP::ConfiguradorKSP::getInstance().removeTodasChaves(false, "");
}

void InstallConfig::removeKms()
{
    const std::string pasta = Conf::VudIvaConf::diretorioConfig();
    // The database file marks the folder as the manager's own: without db.db in it, nothing is
    // cleared.
    if (Util::existeArquivo(pasta + "db.db"))
        Util::limpaDiretorio(pasta);
}

} // namespace Qor::KMS
