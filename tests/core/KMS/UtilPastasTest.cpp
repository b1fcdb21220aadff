/*
 * Checks the registry helpers and the folder helpers of Util. The registry tests write through
 * Util and read back through the platform's Registry, so a value put in the wrong hive or view
 * shows up. The folder tests work on real trees in fresh folders and look at what is left on disk,
 * and one runs into files the system will not delete.
 */
#include <ExcecaoSO.h>
#include <Qor/KMS/Util.h>
#include <Qor/Platform/Registry.h>
#include <winreg/RegException.h>

#include <ScopedEnv.h>
#include <TestEnvironment.h>

#include <gtest/gtest.h>

#include <filesystem>

using Qor::KMS::Util;
using namespace Qor::Platform;
namespace fs = std::filesystem;

namespace {

// 0 means that nothing was thrown, and mensagem is then left as it was. Exceptions of another type
// pass through to the test.
long codigoDe(const std::function<void()>& chamada, std::string& mensagem)
{
    try {
        chamada();
    } catch (const winreg::RegException& e) {
        mensagem = e.what();
        return e.ErrorCode();
    }
    return 0;
}

} // namespace

TEST(UtilRegistro, StringValuesBelowTheMachineHiveInEitherView)
{
    const std::string chave = "SOFTWARE\\Mozilla\\NativeMessagingHosts\\keyhub";
    // Key and value name are the same in both calls and only the view differs, so two different
    // paths prove that neither write overwrites the other.
    Util::setWindowsRegistry(chave, "", "/caminho/manifesto.json", false);
    Util::setWindowsRegistry(chave, "", "/caminho/manifesto32.json", true);
    Registry& reg = *Registry::system();
    EXPECT_EQ("/caminho/manifesto.json", reg.getString(RegistryHive::LocalMachine, chave, "", RegistryView::Default));
    EXPECT_EQ("/caminho/manifesto32.json", reg.getString(RegistryHive::LocalMachine, chave, "", RegistryView::Bits32));

    Util::removeWindowsRegistry(chave, "", true);
    EXPECT_FALSE(reg.getString(RegistryHive::LocalMachine, chave, "", RegistryView::Bits32));
    EXPECT_EQ("/caminho/manifesto.json", reg.getString(RegistryHive::LocalMachine, chave, "", RegistryView::Default));

    // A key that does not exist is created, and the missing value is an error.
    const std::string nova = "SOFTWARE\\keyhub-teste\\nova";
    std::string mensagem;
    // 2 is the system's code for something not found. The key is created on the way to the
    // deletion and stays, although the call fails.
    EXPECT_EQ(2, codigoDe([&] { Util::removeWindowsRegistry(nova, "valor", false); }, mensagem));
    EXPECT_EQ("RegDeleteValue failed.", mensagem);
    EXPECT_TRUE(reg.keyExists(RegistryHive::LocalMachine, nova));
}

TEST(UtilPastas, ExistenceSubfoldersAndEnvironment)
{
    const std::string pasta = Qor::Test::freshFolder("subpastas");
    fs::create_directories(pasta + "/a/dentro");
    fs::create_directories(pasta + "/b");
    Qor::Test::writeFile(pasta + "/arquivo", "x");
    EXPECT_TRUE(Util::existeArquivo(pasta));
    EXPECT_TRUE(Util::existeArquivo(pasta + "/arquivo"));
    EXPECT_FALSE(Util::existeArquivo(pasta + "/nada"));

    std::list<std::string> nomes = Util::todosDiretorios(pasta);
    // A directory listing has no fixed order. The result holds bare names of direct subfolders:
    // neither "dentro", one level down, nor the plain file may appear.
    nomes.sort();
    EXPECT_EQ((std::list<std::string>{"a", "b"}), nomes);
    EXPECT_TRUE(Util::todosDiretorios(pasta + "/b").empty());
    // A missing folder gives an empty list, not an exception.
    EXPECT_TRUE(Util::todosDiretorios(pasta + "/nada").empty());

    // Long enough to show a value cut by a fixed buffer; it must come back whole. Unset and empty
    // both read as empty text.
    const std::string longo(70000, 'v');
    for (const Qor::Test::ScopedEnv::Valor& valor : {Qor::Test::ScopedEnv::Valor(), Qor::Test::ScopedEnv::Valor(""),
                                                     Qor::Test::ScopedEnv::Valor(longo)}) {
        Qor::Test::ScopedEnv variavel("KEYHUB_TESTE_VAR", valor);
        EXPECT_EQ(valor.value_or(""), Util::variavelAmbiente("KEYHUB_TESTE_VAR"));
    }
}

TEST(UtilPastas, RemovingATreeDeepestFirst)
{
    const std::string pasta = Qor::Test::freshFolder("arvore");
    fs::create_directories(pasta + "/a/b/c");
    Qor::Test::writeFile(pasta + "/a/b/c/fundo", "1");
    Qor::Test::writeFile(pasta + "/a/meio", "2");
    Qor::Test::writeFile(pasta + "/topo", "3");
    // A link to a folder outside is removed as a link; what it points at stays.
    const std::string fora = Qor::Test::freshFolder("fora-da-arvore");
    Qor::Test::writeFile(fora + "/intocado", "4");
    // If the removal followed the link, it would delete the file "intocado" outside the tree.
    fs::create_directory_symlink(fora, pasta + "/a/atalho");

    Util::limpaDiretorio(pasta);
    // The folder itself goes too, not just its contents.
    EXPECT_FALSE(fs::exists(pasta));
    EXPECT_TRUE(fs::exists(fora + "/intocado"));

    // A missing folder is nothing to do.
    Util::limpaDiretorio(pasta);
}

TEST(UtilPastas, AFileThatCannotBeDeletedStopsTheRemoval)
{
    // Files in /proc cannot be deleted, not even by root: the first one stops the removal.
    try {
        Util::limpaDiretorio("/proc/self/fdinfo");
        ADD_FAILURE() << "no exception";
    } catch (const ExcecaoSO& e) {
        EXPECT_EQ("DeleteFileA", e.operacao());
        // Only a nonzero code is asked for, so the test does not depend on which error the system
        // picks.
        EXPECT_NE(0ul, e.erro());
        EXPECT_STREQ("Exceções lançada a partir do sistema operacional.", e.what());
    }
}
