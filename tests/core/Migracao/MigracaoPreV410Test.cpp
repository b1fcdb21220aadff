#include <Qor/KMS/MigracaoPreV410.h>
#include <Qor/KMS/Conf/Util.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/KSP/Store.h>
#include <Qor/KMS/KSP/StoreFactory.h>
#include <Qor/KMS/Util.h>
#include <Qor/Platform/Locations.h>
#include <Qor/Platform/ProcessRunner.h>
#include <Qor/Platform/Registry.h>

#include <LogCapture.h>
#include <TestEnvironment.h>
#include <TestPki.h>
#include <TestStore.h>

#include <Poco/Data/SQLite/Connector.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <thread>
#include <filesystem>

namespace fs = std::filesystem;
using Qor::KMS::MigracaoPreV410;
using Qor::KMS::VarianteLegada;
using Qor::Platform::Locations;
using Qor::Platform::Registry;
using Qor::Test::CertSpec;
using Qor::Test::TestKey;
using Qor::Test::TestPki;
using Qor::Platform::RegistryHive;
using namespace Qor::Test;

namespace {

const char* const UNINSTALL = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

std::wstring w(const std::string& s)
{
    return Qor::KMS::Util::s2ws(s);
}

std::string desktopEntry(const std::string& exec)
{
    return "[Desktop Entry]\nType=Application\nName=App\nExec=\"" + exec + "\" %U\n";
}

// An installation older than 4.1.0 of one edition, made from the build's template database:
// its program folder with a program and a subfolder, its database (schema version 8, one
// account, one enabled key), two log files, its desktop shortcut and its uninstall entry.
struct Legado {
    std::string programFiles = Locations::programFilesDir();
    std::string localAppData = Locations::userDataDir();
    std::string pastaPrograma;
    std::string pastaDados = localAppData + "/Qor Tecnologia/QOr Cloud KMS";
    std::string banco = pastaDados + "/db.db";
    std::string atalho;

    explicit Legado(const VarianteLegada& variante)
    {
        pastaPrograma = programFiles + "/" + Qor::KMS::Util::ws2s(variante.pastaPrograma);
        atalho = Locations::desktopDir() + "/" + Qor::KMS::Util::ws2s(variante.atalhoAreaDeTrabalho);
        fs::create_directories(pastaPrograma + "bin");
        writeFile(pastaPrograma + "app", "programa antigo");
        writeFile(pastaPrograma + "bin/lib.so", "biblioteca");
        fs::create_directories(pastaDados + "/log");
        fs::copy_file(TestStore::installFolder() + "/resources/db.db", banco, fs::copy_options::overwrite_existing);
        execDb(banco, "INSERT OR REPLACE INTO configuracao VALUES ('versaoBD', '8')");
        execDb(banco, "INSERT INTO usuario VALUES ('conta-legada', '')");
        CertSpec perfil;
        perfil.subject = {{"CN", "Chave legada"}};
        const std::string certificado =
            Qor::KMS::Conf::Util::base64Encoder(TestPki::selfSigned(perfil, TestKey::cached()).der());
        execDb(banco, "INSERT INTO chave_usuario (uuid, identificador, certificado_der, habilitado) VALUES "
                      "('chave-legada', 'k', '" + certificado + "', 1), ('chave-desabilitada', 'd', '" +
                          certificado + "', 0)");
        writeFile(pastaDados + "/log/b.log", "linha b");
        writeFile(pastaDados + "/log/a.log", "linha a");
        fs::create_directories(Locations::desktopDir());
        writeFile(atalho, desktopEntry(pastaPrograma + "app"));
        auto registro = Registry::system();
        registro->setString(RegistryHive::CurrentUser, std::string(UNINSTALL) + "\\{legado}", "InstallLocation",
                            pastaPrograma);
        registro->setString(RegistryHive::CurrentUser, std::string(UNINSTALL) + "\\{outro}", "InstallLocation",
                            "/opt/outro");
    }
};

class MigracaoPreV410Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestStore::install();
        Poco::Data::SQLite::Connector::registerConnector();
        // The current installation lives under Program Files too: only the old folders go.
        for (const VarianteLegada& variante : MigracaoPreV410::variantesLegadas())
            fs::remove_all(Locations::programFilesDir() + "/" + Qor::KMS::Util::ws2s(variante.pastaPrograma));
        fs::remove_all(Locations::userDataDir() + "/Qor Tecnologia");
        fs::remove_all(Locations::desktopDir());
        pastaAtual = freshFolder("dados-atuais");
        bancoAtual = pastaAtual + "/db.db";
        MigracaoPreV410::defineProcessoGerenciador(true);
    }
    void TearDown() override { MigracaoPreV410::defineProcessoGerenciador(std::nullopt); }

    std::string pastaAtual;
    std::string bancoAtual;
};

// Every edition the migration knows: the data arrives once, the old installation goes, and what
// is not its own stays.
TEST_F(MigracaoPreV410Test, migratesEachEditionOnceAndRemovesOnlyTheOldInstallation)
{
    for (const VarianteLegada& variante : MigracaoPreV410::variantesLegadas()) {
        SCOPED_TRACE(variante.nomeVariante);
        SetUp();
        Legado legado(variante);
        const std::string startup = Locations::commonStartupDir() + "/VudIvaCheckUpdate.desktop";
        fs::create_directories(Locations::commonStartupDir());
        writeFile(startup, desktopEntry(TestStore::installFolder() + "/keydesk"));
        writeFile(TestStore::installFolder() + "/marca", "instalacao atual");

        MigracaoPreV410::executarSeNecessario(bancoAtual);

        EXPECT_EQ((std::vector<std::vector<std::string>>{{"conta-legada"}}), queryDb(bancoAtual, "SELECT id FROM usuario"));
        EXPECT_EQ("done", settingIn(bancoAtual, "MIGRACAO_PRE_410_STATUS"));
        EXPECT_EQ("done", settingIn(bancoAtual, "MIGRACAO_PRE_410_LIMPEZA"));
        EXPECT_FALSE(fs::exists(legado.pastaPrograma));
        EXPECT_FALSE(fs::exists(legado.pastaDados));
        EXPECT_FALSE(fs::exists(legado.atalho));
        EXPECT_TRUE(fs::exists(startup)) << "a start-up shortcut of the current installation stays";
        EXPECT_EQ("instalacao atual", readFile(TestStore::installFolder() + "/marca"));
        std::vector<std::string> vinculados;
        for (const auto& c : Qor::KMS::KSP::StoreFactory::from(Qor::KMS::KSP::Store::My, Qor::KMS::KSP::Store::CurrentUser)
                                 ->getHCertStore()
                                 ->certificates())
            if (c->properties().keyProvider)
                vinculados.push_back(c->properties().keyProvider->containerName);
        EXPECT_EQ(std::vector<std::string>{"chave-legada"}, vinculados) << "enabled keys only";
        EXPECT_EQ("linha a\nlinha b\n", readFile(pastaAtual + "/log/legacy_pre410.log"));
        auto registro = Registry::system();
        EXPECT_FALSE(registro->keyExists(RegistryHive::CurrentUser, std::string(UNINSTALL) + "\\{legado}"));
        EXPECT_TRUE(registro->keyExists(RegistryHive::CurrentUser, std::string(UNINSTALL) + "\\{outro}"));

        // The user works on; an old installation that comes back is not migrated again.
        execDb(bancoAtual, "INSERT INTO usuario VALUES ('conta-nova', '')");
        Legado volta(variante);
        MigracaoPreV410::executarSeNecessario(bancoAtual);
        EXPECT_EQ(2u, queryDb(bancoAtual, "SELECT id FROM usuario").size());
        EXPECT_TRUE(fs::exists(volta.pastaPrograma)) << "the clean-up is done once";
        fs::remove(startup);
        fs::remove(TestStore::installFolder() + "/marca");
    }
}

// Inside an application that loaded the module the data is copied and nothing is removed.
TEST_F(MigracaoPreV410Test, aHostProcessCopiesTheDataAndLeavesTheRemovalToTheManager)
{
    MigracaoPreV410::defineProcessoGerenciador(false);
    Legado legado(MigracaoPreV410::variantesLegadas()[1]);

    MigracaoPreV410::executarSeNecessario(bancoAtual);

    EXPECT_EQ("done", settingIn(bancoAtual, "MIGRACAO_PRE_410_STATUS"));
    EXPECT_EQ("<none>", settingIn(bancoAtual, "MIGRACAO_PRE_410_LIMPEZA"));
    EXPECT_TRUE(fs::exists(legado.pastaPrograma + "app"));
    EXPECT_TRUE(fs::exists(legado.banco));
    EXPECT_TRUE(fs::exists(legado.atalho));
}

// An old database whose flag cannot be written never takes the current database's place, and
// a current database that holds accounts is never overwritten.
TEST_F(MigracaoPreV410Test, aFailedFlagWriteDoesNotCopyOldDataOverNewerData)
{
    Legado legado(MigracaoPreV410::variantesLegadas()[0]);
    execDb(legado.banco, "CREATE TRIGGER nega BEFORE INSERT ON configuracao "
                         "BEGIN SELECT RAISE(ABORT, 'somente leitura'); END;");

    MigracaoPreV410::executarSeNecessario(bancoAtual);
    EXPECT_FALSE(fs::exists(bancoAtual)) << "no copy without its flag";
    EXPECT_TRUE(fs::exists(legado.pastaPrograma + "app")) << "nothing removed before the data moved";

    fs::copy_file(TestStore::installFolder() + "/resources/db.db", bancoAtual);
    execDb(bancoAtual, "INSERT INTO usuario VALUES ('conta-nova', '')");
    MigracaoPreV410::executarSeNecessario(bancoAtual);
    MigracaoPreV410::executarSeNecessario(bancoAtual);
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"conta-nova"}}), queryDb(bancoAtual, "SELECT id FROM usuario"));
}

// The removal refuses the current installation and data folders, a legacy folder that is a
// link out of its root, and does not follow links planted inside the tree.
TEST_F(MigracaoPreV410Test, removalKeepsTheCurrentInstallationDataAndEverythingOutsideTheTree)
{
    const VarianteLegada& variante = MigracaoPreV410::variantesLegadas()[1];
    const std::string fora = freshFolder("fora");
    writeFile(fora + "/precioso", "nao apagar");

    {   // Links planted inside: removed as links, their targets stay.
        Legado legado(variante);
        fs::create_directory_symlink(fora, legado.pastaPrograma + "bin/pasta-link");
        fs::create_symlink(fora + "/precioso", legado.pastaPrograma + "arquivo-link");
        fs::create_directory_symlink(fora, legado.pastaDados + "/log/logs-link");
        Qor::KMS::desinstalarAppAntigo(w(legado.programFiles), w(legado.localAppData), variante, bancoAtual);
        EXPECT_FALSE(fs::exists(fs::symlink_status(legado.pastaPrograma)));
        EXPECT_EQ("nao apagar", readFile(fora + "/precioso"));
    }
    {   // The legacy program folder is a link to a folder outside Program Files.
        Legado legado(variante);
        fs::remove_all(legado.pastaPrograma);
        fs::create_directory_symlink(fora, legado.programFiles + "/VelmoraKMS");
        Qor::KMS::desinstalarAppAntigo(w(legado.programFiles), w(legado.localAppData), variante, bancoAtual);
        EXPECT_EQ("nao apagar", readFile(fora + "/precioso"));
        fs::remove(legado.programFiles + "/VelmoraKMS");
    }
    {   // A program folder that leads out of Program Files.
        VarianteLegada fuga = variante;
        fuga.pastaPrograma = w(fs::path(fora).lexically_relative(Locations::programFilesDir()).string() + "/");
        Legado legado(variante);
        Qor::KMS::desinstalarAppAntigo(w(legado.programFiles), w(legado.localAppData), fuga, bancoAtual);
        EXPECT_EQ("nao apagar", readFile(fora + "/precioso"));
    }
    {   // The current installation lives where the old one did, and the current data inside the
        // old data folder.
        Legado legado(variante);
        const std::string home = TestStore::installFolder();
        TestStore::setHome(legado.pastaPrograma);
        const std::string banco = legado.pastaDados + "/atual/db.db";
        fs::create_directories(legado.pastaDados + "/atual");
        writeFile(banco, "dados atuais");
        Qor::KMS::desinstalarAppAntigo(w(legado.programFiles), w(legado.localAppData), variante, banco);
        TestStore::setHome(home);
        EXPECT_TRUE(fs::exists(legado.pastaPrograma + "bin/lib.so"));
        EXPECT_TRUE(fs::exists(legado.atalho)) << "the shortcut of the current installation stays";
        EXPECT_EQ("dados atuais", readFile(banco));
    }
}

// Old logs that could not be consolidated are kept, with the data folder that holds them.
TEST_F(MigracaoPreV410Test, legacyLogsStayWhenTheyCannotBeConsolidated)
{
    const VarianteLegada& variante = MigracaoPreV410::variantesLegadas()[0];
    Legado legado(variante);
    fs::create_directories(pastaAtual + "/log/legacy_pre410.log"); // cannot be opened as a file

    Qor::KMS::desinstalarAppAntigo(w(legado.programFiles), w(legado.localAppData), variante, bancoAtual);

    EXPECT_EQ("linha a", readFile(legado.pastaDados + "/log/a.log"));
    EXPECT_EQ("linha b", readFile(legado.pastaDados + "/log/b.log"));
    EXPECT_FALSE(fs::exists(legado.pastaPrograma));
}

// The store's start in a host process: the old database (schema 8) becomes the user's
// database and is brought to the current schema; the old installation stays for the manager.
TEST_F(MigracaoPreV410Test, theStoreStartMigratesTheOldDatabaseToTheCurrentSchema)
{
    MigracaoPreV410::defineProcessoGerenciador(false);
    TestStore::removeUserData();
    Legado legado(MigracaoPreV410::variantesLegadas()[0]);

    Qor::KMS::Conf::VudIvaConf::getInstance();

    EXPECT_EQ((std::vector<std::vector<std::string>>{{"conta-legada"}}),
              queryDb(TestStore::dbFile(), "SELECT id FROM usuario"));
    EXPECT_EQ("11", settingIn(TestStore::dbFile(), "versaoBD"));
    EXPECT_EQ("done", settingIn(TestStore::dbFile(), "MIGRACAO_PRE_410_STATUS"));
    EXPECT_TRUE(fs::exists(legado.pastaPrograma + "app"));
}

// An old database that could not serve as the user's database is refused and kept where it is:
// the store starts with a new database instead of failing at every start.
TEST_F(MigracaoPreV410Test, anUnfitOldDatabaseIsRefusedAndTheStoreStillStarts)
{
    MigracaoPreV410::defineProcessoGerenciador(false);
    const struct {
        const char* nome;
        std::function<void(const std::string&)> estraga;
    } casos[] = {
        {"sem tabelas", [](const std::string& banco) { execDb(banco, "DROP TABLE chave_usuario; DROP TABLE usuario"); }},
        {"versao ilegivel", [](const std::string& banco) {
             execDb(banco, "UPDATE configuracao SET valor='1,2' WHERE nome='versaoBD'");
         }},
        {"truncado", [](const std::string& banco) {
             const std::string bytes = readFile(banco);
             writeFile(banco, bytes.substr(0, bytes.size() / 2));
         }},
        {"nao e banco", [](const std::string& banco) { writeFile(banco, std::string(8192, 'x')); }},
    };
    for (const auto& caso : casos) {
        SCOPED_TRACE(caso.nome);
        SetUp();
        MigracaoPreV410::defineProcessoGerenciador(false);
        const auto usuario = TestStore::newUser();
        Legado legado(MigracaoPreV410::variantesLegadas()[0]);
        caso.estraga(legado.banco);
        const std::string antigo = readFile(legado.banco);
        Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::MigracaoPreV410::executarSeNecessario"));

        Qor::KMS::Conf::VudIvaConf conf;
        log->detach();

        EXPECT_EQ(11u, conf.versaoInterna());
        EXPECT_TRUE(queryDb(TestStore::dbFile(), "SELECT id FROM usuario").empty());
        EXPECT_EQ(antigo, readFile(legado.banco));
        const auto linhas = log->lines();
        EXPECT_TRUE(std::any_of(linhas.begin(), linhas.end(), [](const std::string& l) {
            return l.find("recusado") != std::string::npos;
        }));
    }
}

// Processes that start together on an old installation: one copies the old database, and every
// setting each of them writes afterwards stays.
TEST(MigracaoPreV410Filho, StartsTheStoreAndWritesSettings)
{
    if (!isTestChild())
        GTEST_SKIP() << "run by MigracaoPreV410Test.processesStartingTogetherCopyTheOldDatabaseOnce";
    const std::string go = TestEnvironment::current().tmp() + "/comecar-migracao";
    while (!fs::exists(go))
        std::this_thread::yield();
    auto& conf = Qor::KMS::Conf::VudIvaConf::getInstance();
    for (int i = 0; i < 2; ++i)
        conf.setConfigStr("teste.filho." + std::string(std::getenv("FILHO")) + "." + std::to_string(i), "gravado");
}

TEST_F(MigracaoPreV410Test, processesStartingTogetherCopyTheOldDatabaseOnce)
{
    constexpr int kFilhos = 6;
    TestStore::removeUserData();
    Legado legado(MigracaoPreV410::variantesLegadas()[0]);
    const std::string go = TestEnvironment::current().tmp() + "/comecar-migracao";
    fs::remove(go);
    std::vector<int> filhos;
    for (int f = 0; f < kFilhos; ++f)
        filhos.push_back(startTestInChild("MigracaoPreV410Filho.StartsTheStoreAndWritesSettings",
                                          {{"FILHO", std::to_string(f)}}));
    writeFile(go, "");
    for (int pid : filhos)
        EXPECT_EQ(0, waitChild(pid));

    EXPECT_EQ(std::to_string(2 * kFilhos),
              queryDb(TestStore::dbFile(), "SELECT COUNT(*) FROM configuracao WHERE nome LIKE 'teste.filho.%'")[0][0]);
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"conta-legada"}}),
              queryDb(TestStore::dbFile(), "SELECT id FROM usuario"));
    EXPECT_EQ("11", settingIn(TestStore::dbFile(), "versaoBD"));
    EXPECT_EQ("ok", queryDb(TestStore::dbFile(), "PRAGMA integrity_check")[0][0]);
}

// Only the old log files go into the consolidated log: a FIFO would never end, and a link could
// bring any file of the user into the log that a support report sends.
TEST_F(MigracaoPreV410Test, onlyRegularLogFilesAreConsolidated)
{
    const VarianteLegada& variante = MigracaoPreV410::variantesLegadas()[0];
    Legado legado(variante);
    const std::string segredo = freshFolder("privado") + "/segredo";
    writeFile(segredo, "nao copiar");
    fs::permissions(segredo, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink(segredo, legado.pastaDados + "/log/c.log");
    ASSERT_EQ(0, ::mkfifo((legado.pastaDados + "/log/d.log").c_str(), 0600));

    Qor::KMS::desinstalarAppAntigo(w(legado.programFiles), w(legado.localAppData), variante, bancoAtual);

    const std::string consolidado = pastaAtual + "/log/legacy_pre410.log";
    EXPECT_EQ("linha a\nlinha b\n", readFile(consolidado));
    EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status(consolidado).permissions());
    EXPECT_EQ(fs::perms::owner_all, fs::status(pastaAtual + "/log").permissions());
    EXPECT_EQ("nao copiar", readFile(segredo));
    EXPECT_FALSE(fs::exists(legado.pastaDados + "/log"));
}

// A program of the old installation is ended (its folder compared without regard to case);
// the same program elsewhere runs on.
TEST_F(MigracaoPreV410Test, onlyProgramsOfTheOldFolderAreEnded)
{
    Legado legado(MigracaoPreV410::variantesLegadas()[1]);
    const std::string proprio = freshFolder("fora-do-legado") + "/sleep";
    fs::copy_file("/bin/sleep", legado.pastaPrograma + "sleep");
    fs::copy_file("/bin/sleep", proprio);
    auto runner = Qor::Platform::ProcessRunner::system();
    auto antigo = runner->start(legado.pastaPrograma + "sleep", {"60"});
    auto outro = runner->start(proprio, {"60"});

    std::string pasta = legado.pastaPrograma;
    std::transform(pasta.begin(), pasta.end(), pasta.begin(), ::toupper);
    pasta.replace(0, Locations::programFilesDir().size(), Locations::programFilesDir());
    Qor::KMS::encerrarProcessosLegados(w(pasta));

    EXPECT_TRUE(antigo->wait(std::chrono::seconds(20)));
    EXPECT_FALSE(outro->finished());
    EXPECT_FALSE(outro->wait(std::chrono::milliseconds(0)));
}

TEST_F(MigracaoPreV410Test, aShortcutIsResolvedFromItsDesktopEntry)
{
    const std::string atalho = freshFolder("atalhos") + "/a.desktop";
    const struct {
        std::string conteudo;
        std::string alvo;
    } casos[] = {
        {desktopEntry("/opt/VelmoraKMS/app"), "/opt/VelmoraKMS/app"},
        {"[Desktop Entry]\nExec=\"/opt/Velmora KMS/app\" --x\n", "/opt/Velmora KMS/app"},
        {"[Other]\nExec=/x\n", ""},
        {"sem secao", ""},
    };
    for (const auto& caso : casos) {
        writeFile(atalho, caso.conteudo);
        EXPECT_EQ(w(caso.alvo), Qor::KMS::alvoDoAtalho(w(atalho))) << caso.conteudo;
    }
    EXPECT_EQ(L"", Qor::KMS::alvoDoAtalho(w(atalho + ".nao-existe")));
}

} // namespace
