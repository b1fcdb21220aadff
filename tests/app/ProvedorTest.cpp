/*
 * Checks that provider registration and removal change both the module files on disk and the
 * platform's list of providers, and that user data is deleted only under a condition. Each test
 * calls TestStore::install() before it touches InstallConfig. The key storage test is one sequence
 * in which each step starts from the state the previous one left: register, register again,
 * unregister, unregister again.
 */
#include "LogCapture.h"
#include "TestEnvironment.h"
#include "ScopedEnv.h"
#include "TestStore.h"

#include <Qor/KMS/Conf/Util.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/InstallConfig.h>
#include <Qor/Platform/KeyProviders.h>
#include <Qor/Platform/Locations.h>

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace Qor::Test {
namespace {

using KMS::InstallConfig;
using Platform::KeyProviders;

bool temProvider(const std::string& nome, KeyProviders::Kind tipo)
{
    // Kept in a local so that begin() and end() come from the same list; it is fetched on each
    // call, so a check sees the latest registration.
    const auto nomes = KeyProviders::names(tipo);
    return std::find(nomes.begin(), nomes.end(), nome) != nomes.end();
}

TEST(ProvedorTest, RegisterMovesTheModulesAndRegistersOnceUnregisterUndoesIt)
{
    TestStore::install();
    const std::string instalacao = KMS::Conf::Util::diretorioInstalacao();
    const std::string sistema = InstallConfig::diretorioSistema();
    auto colocaModulos = [&] {
        Poco::File(instalacao + "/lib").createDirectories();
        // Both modules share a file name, so the contents "32" and "64" tell which source reached
        // which system folder.
        writeFile(instalacao + "/lib/VudIvaKSP.so", "32");
        writeFile(instalacao + "/VudIvaKSP.so", "64");
    };
    colocaModulos();
    InstallConfig::registerKSP();
    EXPECT_EQ("32", readFile(sistema + "/SysWow64/VudIvaKSP.so"));
    EXPECT_EQ("64", readFile(sistema + "/System32/VudIvaKSP.so"));
    EXPECT_FALSE(Poco::File(instalacao + "/VudIvaKSP.so").exists());
    EXPECT_TRUE(temProvider(InstallConfig::NOME_PROVIDER_KSP, KeyProviders::Kind::KeyStorage));

    // The first registration moved the modules away, so they are put back before the second.
    colocaModulos();
    {
        Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::InstallConfig::registerKSP"));
        InstallConfig::registerKSP();
        log->detach();
        EXPECT_EQ((std::vector<std::string>{"Plugin já registrado!"}), log->lines());
    }

    InstallConfig::unregisterKSP(InstallConfig::NOME_PROVIDER_KSP);
    EXPECT_FALSE(temProvider(InstallConfig::NOME_PROVIDER_KSP, KeyProviders::Kind::KeyStorage));
    EXPECT_FALSE(Poco::File(sistema + "/System32/VudIvaKSP.so").exists());
    EXPECT_FALSE(Poco::File(sistema + "/SysWow64/VudIvaKSP.so").exists());
    // Not registered: one error line, nothing thrown.
    Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::InstallConfig::unregisterKSP"));
    EXPECT_NO_THROW(InstallConfig::unregisterKSP(InstallConfig::NOME_PROVIDER_KSP));
    log->detach();
    ASSERT_EQ(1u, log->lines().size());
    // rfind with position 0 matches only at the start, so the result 0 means the line begins with
    // this text; the error code after it is left open.
    EXPECT_EQ(0u, log->lines()[0].rfind("BCryptUnregisterProvider: Código de erro: 0x", 0));
}

TEST(ProvedorTest, LegacyProviderAndUserDataRemoval)
{
    TestStore::install();
    InstallConfig::registerCSP();
    EXPECT_TRUE(temProvider(InstallConfig::NOME_PROVIDER_CSP, KeyProviders::Kind::Legacy));
    InstallConfig::unregisterCSP();
    EXPECT_FALSE(temProvider(InstallConfig::NOME_PROVIDER_CSP, KeyProviders::Kind::Legacy));

    // A data folder of its own: the store of the other tests stays where it is.
    ScopedEnv dados("XDG_DATA_HOME", TestEnvironment::current().tmp() + "/dados-removeKms");
    // Asked for only after XDG_DATA_HOME is replaced.
    const std::string pasta = KMS::Conf::VudIvaConf::diretorioConfig();
    Poco::File(pasta).createDirectories();
    writeFile(pasta + "outro.txt", "x");
    // Without db.db the folder and its contents stay; once that file exists, even empty, the whole
    // folder goes, outro.txt included.
    InstallConfig::removeKms();
    EXPECT_TRUE(Poco::File(pasta + "outro.txt").exists());
    writeFile(pasta + "db.db", "");
    InstallConfig::removeKms();
    EXPECT_FALSE(Poco::File(pasta).exists());
}

} // namespace
} // namespace Qor::Test
