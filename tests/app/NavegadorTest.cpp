/*
 * Checks how InstallConfig sets up Firefox for the extension and undoes it: a JSON manifest per
 * module, copies of it in the Mozilla folders, registry values that point to it, and the package
 * in the browser profiles. The fixture prepares profile folders in different states and a registry
 * key that makes Firefox look installed; the tests then install, uninstall, or take that key away.
 * Another test hands the name and path read from a manifest to NSS's modutil, and the last kind
 * checks the JSON escaping without the fixture.
 */
#include "AppFixture.h"
#include "TestEnvironment.h"
#include "TestStore.h"

#include <Qor/KMS/Conf/Util.h>
#include <Qor/KMS/InstallConfig.h>
#include <Qor/Platform/Locations.h>
#include <Qor/Platform/Registry.h>
#include <winreg/RegException.h>

#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

namespace Qor::Test {
namespace {

using KMS::InstallConfig;
using Platform::Registry;
using Platform::RegistryHive;
using Platform::RegistryView;

// Each ends in a separator because the module name is appended directly.
const char* const kChaves[] = {"SOFTWARE\\Mozilla\\ManagedStorage\\", "SOFTWARE\\Mozilla\\PKCS11Modules\\",
                               "SOFTWARE\\Mozilla\\NativeMessagingHosts\\"};

// Reads the key's unnamed default value. The marker "<nenhum>" keeps a missing value apart from
// one that exists but is empty.
std::string valorRegistro(const std::string& chave, RegistryView visao)
{
    auto v = Registry::system()->getValue(RegistryHive::LocalMachine, chave, "", visao);
    return v ? v->text : "<nenhum>";
}

class NavegadorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestStore::install();
        perfis = InstallConfig::diretorioPerfisFirefox();
        // A profile with no extensions folder yet: the installation has to create it.
        Poco::File(perfis + "/abc.default").createDirectories();
        writeFile(perfis + "/abc.default/prefs.js", "");
        // A profile that already has a package; its content "antigo" shows whether the
        // installation overwrites it.
        Poco::File(perfis + "/tem.outro/extensions").createDirectories();
        writeFile(perfis + "/tem.outro/prefs.js", "");
        writeFile(perfis + "/tem.outro/extensions/" + std::string(InstallConfig::ID_EXTENSAO) + ".xpi", "antigo");
        // No prefs.js here, so this folder must not be taken for a profile.
        Poco::File(perfis + "/Crash Reports").createDirectories();
        // The source package lies beside the profiles; its content "pacote" identifies the copies
        // made from it.
        writeFile(perfis + "/" + std::string(InstallConfig::ID_EXTENSAO) + ".xpi", "pacote");
        // Marks Firefox as installed. It is created before each test, so a test may delete it
        // without affecting the next.
        Registry::system()->createKey(RegistryHive::LocalMachine, "SOFTWARE\\Mozilla\\Mozilla Firefox\\115.0 (x64 pt-BR)",
                                      RegistryView::Bits32);
    }
    std::string perfis;
};

TEST_F(NavegadorTest, InstallPlacesManifestsKeysAndPackagesAndUninstallRemovesThem)
{
    // Must exist before the installation so that it records the message box shown there.
    CaixasGravadas caixas;
    InstallConfig::installExtension(true);
    const std::string instalacao = KMS::Conf::Util::diretorioInstalacao();
    const std::pair<const char*, std::string> modulos[] = {
        {InstallConfig::MODULO_32, Platform::Locations::join(instalacao, "lib32/libtokenmodheadless.so")},
        {InstallConfig::MODULO_64, Platform::Locations::join(instalacao, "libtokenmodheadless.so")}};
    for (const auto& [nome, modulo] : modulos) {
        SCOPED_TRACE(nome);
        const std::string manifesto = InstallConfig::caminhoManifesto(nome);
        const std::string texto = readFile(manifesto);
        auto o = Poco::JSON::Parser().parse(texto).extract<Poco::JSON::Object::Ptr>();
        EXPECT_EQ(nome, o->getValue<std::string>("name"));
        EXPECT_EQ("pkcs11", o->getValue<std::string>("type"));
        EXPECT_EQ("Modulo KMS Extension", o->getValue<std::string>("description"));
        EXPECT_EQ(modulo, o->getValue<std::string>("path"));
        EXPECT_EQ(InstallConfig::ID_EXTENSAO, o->getArray("allowed_extensions")->getElement<std::string>(0));
        // The manifest is written compactly: no line breaks or tabs, no space after a colon, and
        // "name" as the first member. rfind with position 0 can match at the start only, so it
        // works as a prefix test.
        EXPECT_EQ(std::string::npos, texto.find_first_of("\n\t"));
        EXPECT_EQ(std::string::npos, texto.find("\": "));
        EXPECT_EQ(0u, texto.rfind("{\"name\":", 0));
        // The copies must match the main manifest byte for byte, not just hold equal JSON.
        for (const char* pasta : {"managed-storage", "pkcs11-modules", "native-messaging-hosts"})
            EXPECT_EQ(texto, readFile(Platform::Locations::machinePath(std::string("/usr/lib/mozilla/") + pasta + "/"
                                                                        + nome + ".json")));
        // Three keys in two registry views make six values for each module, all holding the path
        // of the main manifest and not of a copy.
        for (const char* chave : kChaves)
            for (RegistryView visao : {RegistryView::Bits64, RegistryView::Bits32})
                EXPECT_EQ(manifesto, valorRegistro(chave + std::string(nome), visao));
    }
    const std::string pacote = std::string("/extensions/") + InstallConfig::ID_EXTENSAO + ".xpi";
    EXPECT_EQ("pacote", readFile(perfis + "/abc.default" + pacote));
    EXPECT_EQ("antigo", readFile(perfis + "/tem.outro" + pacote));
    EXPECT_FALSE(Poco::File(perfis + "/Crash Reports/extensions").exists());
    // Fatal on failure because the next line reads element 0.
    ASSERT_EQ(1u, caixas.caixas().size());
    EXPECT_EQ(0u, caixas.caixas()[0].rfind("Atenção! | Firefox configurado para usar o ", 0));

    // The undo must clear the manifests, their copies, the registry values and the package that
    // was placed in abc.default.
    InstallConfig::uninstallExtension();
    for (const char* nome : {InstallConfig::MODULO_32, InstallConfig::MODULO_64}) {
        EXPECT_FALSE(Poco::File(InstallConfig::caminhoManifesto(nome)).exists());
        for (const std::string& copia : InstallConfig::copiasManifesto(nome))
            EXPECT_FALSE(Poco::File(copia).exists()) << copia;
        for (const char* chave : kChaves)
            EXPECT_EQ("<nenhum>", valorRegistro(chave + std::string(nome), RegistryView::Bits32));
    }
    EXPECT_FALSE(Poco::File(perfis + "/abc.default" + pacote).exists());
    // The folders of the browser and the package source are the user's and stay.
    EXPECT_TRUE(Poco::File(perfis + "/" + InstallConfig::ID_EXTENSAO + ".xpi").exists());
    // Nothing left to remove: the first missing value ends the undo.
    EXPECT_THROW(InstallConfig::uninstallExtension(), winreg::RegException);
}

TEST_F(NavegadorTest, NssLoadsTheModuleTheManifestNames)
{
    const char* const modulo = "/usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-trust.so";
    // The test needs a real PKCS#11 library to load, so it is skipped where p11-kit's is absent.
    if (!Poco::File(modulo).exists())
        GTEST_SKIP() << "no PKCS#11 module to stand in for ours";
    // The manifest names a module file of the installation; a real module stands in for it there.
    const std::string caminho = InstallConfig::moduloDoManifesto(InstallConfig::MODULO_64);
    Poco::File(Poco::Path(caminho).parent()).createDirectories();
    Poco::File(modulo).copyTo(caminho);
    // Cleans up in a destructor because a failing ASSERT returns from the test early. It is
    // created after the copy, so the file it removes exists by then.
    struct Limpa {
        std::string caminho;
        ~Limpa()
        {
            KMS::InstallConfig::removeManifestoExtensao(KMS::InstallConfig::MODULO_64);
            Poco::File(caminho).remove();
        }
    } limpa{caminho};
    InstallConfig::registraManifestoExtensao(InstallConfig::MODULO_64, caminho);
    // Name and path are taken from the written manifest rather than from the constants above, so
    // modutil gets what a reader of the manifest would get.
    auto o = Poco::JSON::Parser()
                 .parse(readFile(InstallConfig::caminhoManifesto(InstallConfig::MODULO_64)))
                 .extract<Poco::JSON::Object::Ptr>();
    // Static, so that repeating the test in one process gives nss-1, nss-2 and so on, and each run
    // starts with a new database folder.
    static int vez = 0;
    const std::string perfil = perfis + "/nss-" + std::to_string(++vez);
    Poco::File(perfil).createDirectories();
    // The sql: prefix selects the SQLite database format, and -force keeps modutil from waiting
    // for an answer on the terminal.
    ASSERT_EQ(0, run("modutil -create -force -dbdir sql:'" + perfil + "' >/dev/null 2>&1"));
    ASSERT_EQ(0, run("modutil -add '" + o->getValue<std::string>("name") + "' -libfile '"
                     + o->getValue<std::string>("path") + "' -force -dbdir sql:'" + perfil + "' >/dev/null 2>&1"));
    const std::string saida = TestEnvironment::current().tmp() + "/modutil.txt";
    ASSERT_EQ(0, run("modutil -list -dbdir sql:'" + perfil + "' > '" + saida + "' 2>&1"));
    // The listing must show both the module name and the file path, which proves the entry points
    // to the copied library.
    const std::string lista = readFile(saida);
    EXPECT_NE(std::string::npos, lista.find(InstallConfig::MODULO_64)) << lista;
    EXPECT_NE(std::string::npos, lista.find(caminho)) << lista;
}

TEST(ManifestoTest, AnyModulePathGivesValidJsonNamingThatFile)
{
    // Each path breaks if pasted into JSON unescaped. In the first, "\P" is no valid escape and
    // the "\t" of "\tokenmod.dll" would be read as a tab; the second would end the string at its
    // quotes; the third holds raw control characters and a non-ASCII letter. Parsing must give
    // back the same path.
    for (const std::string& caminho : {std::string("C:\\Program Files\\x\\tokenmod.dll"), std::string("/opt/a \"b\"/c.so"),
                                      std::string("/opt/ctl\x01/\ttab/é.so")}) {
        auto o = Poco::JSON::Parser()
                     .parse(InstallConfig::manifestoJson("qor_kms_extension64", caminho))
                     .extract<Poco::JSON::Object::Ptr>();
        EXPECT_EQ(caminho, o->getValue<std::string>("path"));
    }
}

TEST_F(NavegadorTest, WithoutFirefoxNothingIsPlaced)
{
    // Takes away the key SetUp has just created.
    Registry::system()->deleteKey(RegistryHive::LocalMachine, "SOFTWARE\\Mozilla\\Mozilla Firefox\\115.0 (x64 pt-BR)",
                                  RegistryView::Bits32);
    // The registry is not the sole sign of a browser: with the key gone, one really installed on
    // the machine can still be found, and then this test has nothing to show.
    if (InstallConfig::firefoxInstalado())
        GTEST_SKIP() << "a browser is installed in the test machine's folders";
    // A manifest left by an earlier test would look as if this installation had placed it.
    if (Poco::File(InstallConfig::caminhoManifesto(InstallConfig::MODULO_64)).exists())
        Poco::File(InstallConfig::caminhoManifesto(InstallConfig::MODULO_64)).remove();
    CaixasGravadas caixas;
    // With false the missing browser is passed over silently; with true, below, the same situation
    // shows one message box and still throws nothing.
    InstallConfig::installExtension(false);
    EXPECT_FALSE(Poco::File(InstallConfig::caminhoManifesto(InstallConfig::MODULO_64)).exists());
    EXPECT_TRUE(caixas.caixas().empty());
    InstallConfig::installExtension(true);
    ASSERT_EQ(1u, caixas.caixas().size());
    EXPECT_EQ(0u, caixas.caixas()[0].rfind("Atenção! | O Mozilla Firefox não está instalado", 0));
}

} // namespace
} // namespace Qor::Test
