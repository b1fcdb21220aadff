#include <Qor/KMS/Conf/Excecoes.h>
#include <Qor/KMS/Conf/InstallConf.h>
#include <Qor/KMS/Conf/VudIvaConf.h>

#include <ChildProcess.h>
#include <LogCapture.h>
#include <Poll.h>
#include <TestEnvironment.h>
#include <TestStore.h>

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Qor::KMS::Conf::InstallConf;
using Qor::KMS::Conf::VudIvaConf;
using namespace Qor::Test;

namespace {

// One store of a new user for the whole suite.
class SettingsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        TestStore::install();
        usuario_ = TestStore::newUser().release();
        store_ = new VudIvaConf;
        file_ = new std::string(TestStore::dbFile());
    }
    static void TearDownTestSuite()
    {
        delete store_;
        delete file_;
        delete usuario_;
    }
    VudIvaConf& conf() { return *store_; }
    std::string row(const std::string& name) { return settingIn(*file_, name); }
    std::string bytes() { return readFile(*file_); }

    static VudIvaConf* store_;
    static std::string* file_;
    static Qor::Test::ScopedEnv* usuario_;
};
VudIvaConf* SettingsTest::store_ = nullptr;
Qor::Test::ScopedEnv* SettingsTest::usuario_ = nullptr;
std::string* SettingsTest::file_ = nullptr;

} // namespace

TEST_F(SettingsTest, RowsAndTheirEncodings)
{
    EXPECT_EQ("", conf().getConfigStr("teste.sem.linha"));
    try {
        conf().getConfigBool("teste.sem.linha");
        ADD_FAILURE() << "a missing bool must not read as false";
    } catch (const Poco::SyntaxException& e) {
        EXPECT_EQ("Not a valid unsigned integer", e.message().substr(0, 28));
    }
    conf().setConfigBool("teste.bool", false);
    EXPECT_FALSE(conf().getConfigBool("teste.bool"));
    EXPECT_EQ("0", conf().getConfigStr("teste.bool"));

    conf().setConfigStr("teste.milhar", "1,000");
    EXPECT_EQ(1000u, conf().getConfigInt("teste.milhar"));
    EXPECT_EQ(1000u, conf().getConfigUInt64("teste.milhar"));
    conf().setConfigUInt64("teste.grande", 18446744073709551615ull);
    EXPECT_EQ(18446744073709551615ull, conf().getConfigUInt64("teste.grande"));
    conf().setConfigStr("teste.texto", "valor com 'aspas'; DROP TABLE configuracao");
    EXPECT_EQ("valor com 'aspas'; DROP TABLE configuracao", conf().getConfigStr("teste.texto"));

    // A value that would read back cut at a NUL byte is refused, and the row keeps its value.
    EXPECT_THROW(conf().setConfigStr("teste.texto", std::string("antes\0depois", 12)),
                 Qor::KMS::Conf::ExcecaoParametrosInvalidos);
    EXPECT_EQ("valor com 'aspas'; DROP TABLE configuracao", conf().getConfigStr("teste.texto"));
    EXPECT_THROW(conf().setConfigStr("teste.nul", std::string(1, '\0')), Qor::KMS::Conf::ExcecaoParametrosInvalidos);
    EXPECT_EQ("<none>", row("teste.nul"));
}

TEST_F(SettingsTest, NamedAccessorsKeepTheirRows)
{
    VudIvaConf& c = conf();
    const struct {
        const char* name;
        std::function<void()> set;
        const char* stored;
        std::function<bool()> readsBack;
    } cases[] = {
        {"atualizacao.intervalo", [&] { c.atualizacao_intervalo(30); }, "30", [&] { return c.atualizacao_intervalo() == 30; }},
        {"atualizacao.ultima", [&] { c.atualizacao_ultima(Poco::Timestamp(1700000000123456)); }, "1700000000123456",
         [&] { return c.atualizacao_ultima() == Poco::Timestamp(1700000000123456); }},
        {"atualizacao.verifica", [&] { c.atualizacao_verificar(false); }, "0", [&] { return !c.atualizacao_verificar(); }},
        {"descricaoAssinatura.autoPreencher", [&] { c.autoPreencherDescricao(false); }, "0", [&] { return !c.autoPreencherDescricao(); }},
        {"descricaoAssinatura.arquivo", [&] { c.autoPreencherDescricaoArquivo(false); }, "0", [&] { return !c.autoPreencherDescricaoArquivo(); }},
        {"descricaoAssinatura.tituloEmail", [&] { c.autoPreencherDescricaoEMail(false); }, "0", [&] { return !c.autoPreencherDescricaoEMail(); }},
        {"descricaoAssinatura.preAutorizacao", [&] { c.autoPreencherPreAutorizacao(false); }, "0", [&] { return !c.autoPreencherPreAutorizacao(); }},
        {"relatorioSuporte.config", [&] { c.relatorioErroConfig(false); }, "0", [&] { return !c.relatorioErroConfig(); }},
        {"relatorioSuporte.logs", [&] { c.relatorioErroLogs(false); }, "0", [&] { return !c.relatorioErroLogs(); }},
        {"relatorioSuporte.so", [&] { c.relatorioErroSO(false); }, "0", [&] { return !c.relatorioErroSO(); }},
        {"combox_index.preautoriza", [&] { c.indexComboBoxPreAutoriza(4); }, "4", [&] { return c.indexComboBoxPreAutoriza() == 4; }},
        {"kms.url", [&] { c.setUrlWs("https://kms.outro"); }, "https://kms.outro", [&] { return c.getUrlWs() == "https://kms.outro"; }},
        {"portal.url", [&] { c.setUrlPortal("https://portal.outro"); }, "https://portal.outro", [&] { return c.getUrlPortal() == "https://portal.outro"; }},
        {"ws.timeout", [&] { c.setWSTimeout(25); }, "25", [&] { return c.getWSTimeout() == 25; }},
        {"proxy.ativado", [&] { c.setProxyUtilizar(true); }, "1", [&] { return c.getProxyUtilizar(); }},
        {"proxy.confSO", [&] { c.setProxyConfiguracaoSO(true); }, "1", [&] { return c.getProxyConfiguracaoSO(); }},
        {"proxy.url", [&] { c.setProxyURL("proxy.local"); }, "proxy.local", [&] { return c.getProxyURL() == "proxy.local"; }},
        {"proxy.porta", [&] { c.setProxyPorta(65535); }, "65535", [&] { return c.getProxyPorta() == 65535; }},
        {"proxy.login", [&] { c.setProxyLogin(""); }, "", [&] { return c.getProxyLogin().empty(); }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        k.set();
        EXPECT_EQ(k.stored, row(k.name));
        EXPECT_TRUE(k.readsBack());
    }
}

TEST_F(SettingsTest, ProxyCredentialsAreKeptProtected)
{
    Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::Conf::VudIvaConf::setConfigStr"));
    conf().setProxyLogin("usuario-do-proxy");
    conf().setProxySenha("senha-do-proxy");
    conf().setConfigStr("proxy.url", "proxy.visivel");
    log->detach();

    EXPECT_EQ("usuario-do-proxy", conf().getProxyLogin());
    EXPECT_EQ("senha-do-proxy", conf().getProxySenha());
    EXPECT_EQ((std::vector<std::string>{"Alterando configuração: proxy.login = <cifrado>",
                                        "Alterando configuração: proxy.senha = <cifrado>",
                                        "Alterando configuração: proxy.url = proxy.visivel"}),
              log->lines());
    EXPECT_EQ(std::string::npos, bytes().find("usuario-do-proxy"));
    EXPECT_EQ(std::string::npos, bytes().find("senha-do-proxy"));
    // Each value is bound to its own purpose: the login's row does not read as the password.
    conf().setConfigStr("proxy.senha", conf().getConfigStr("proxy.login"));
    EXPECT_ANY_THROW(conf().getProxySenha());
    conf().setProxySenha("");
    EXPECT_EQ("", row("proxy.senha"));
    EXPECT_EQ("", conf().getProxySenha());
}

TEST(InstallConfTest, PropertiesOfTheInstallation)
{
    TestStore::install();
    EXPECT_EQ(TestStore::installFolder(), InstallConf::configPath());
    EXPECT_EQ("4.10.0", InstallConf::getValue("QOR_GERENCIADOR_KMS_VERSAO"));
    EXPECT_EQ("", InstallConf::getValue("NAO_EXISTE"));
    EXPECT_EQ("Sobre o KeyHub", InstallConf::getValue("DLG_SOBRE_TITULO"));

    // Loaded once: a change of the file reaches only processes started afterwards.
    TestStore::setProperty("E_MAIL_SUPORTE", "outro@keyhub.example");
    EXPECT_EQ("suporte@keyhub.example", InstallConf::getValue("E_MAIL_SUPORTE"));
    TestStore::setProperty("E_MAIL_SUPORTE", "suporte@keyhub.example");
}

TEST(StoreChild, PropertiesFileAppearsLater)
{
    if (!isTestChild())
        GTEST_SKIP() << "run by InstallConfTest.AMissingFileIsTriedAgain";
    const std::string folder = std::getenv("PASTA_INSTALACAO");
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_THROW(InstallConf::getValue("APP_NAME"), Poco::FileNotFoundException);
    std::filesystem::copy_file(TestStore::installFolder() + "/qorkmsplugin.properties", folder + "/qorkmsplugin.properties");
    EXPECT_EQ("KeyHub", InstallConf::getValue("APP_NAME"));
}

TEST(InstallConfTest, AMissingFileIsTriedAgain)
{
    TestStore::install();
    const std::string folder = TestEnvironment::current().sysroot() + "/opt/sem-propriedades";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    TestStore::setHome(folder);
    EXPECT_EQ(0, runTestInChild("StoreChild.PropertiesFileAppearsLater", {{"PASTA_INSTALACAO", folder}}));
    TestStore::setHome(TestStore::installFolder());
}

// ---- Several processes at once --------------------------------------------------------------

namespace {
constexpr int kWriters = 8;
constexpr int kRowsPerWriter = 10;

// The writer's rows, each read back at once.
void escreveLinhas(VudIvaConf& conf, const std::string& writer)
{
    for (int i = 0; i < kRowsPerWriter; ++i) {
        conf.setConfigInt("teste.escritor." + writer + "." + std::to_string(i), static_cast<unsigned>(i));
        conf.setConfigStr("teste.ultimo", writer);
        EXPECT_EQ(static_cast<unsigned>(i), conf.getConfigInt("teste.escritor." + writer + "." + std::to_string(i)));
    }
}

// Every row of writers "0" to "writers - 1" is in the database at the path, current and whole,
// with as many copies of a newer database replaced beside it.
void expectEveryWritersRows(int writers, std::size_t replaced)
{
    EXPECT_EQ(std::to_string(writers * kRowsPerWriter),
              queryDb(TestStore::dbFile(), "SELECT COUNT(*) FROM configuracao WHERE nome LIKE 'teste.escritor.%'")[0][0]);
    for (int w = 0; w < writers; ++w)
        EXPECT_EQ(std::to_string(kRowsPerWriter - 1), settingIn(TestStore::dbFile(), "teste.escritor." + std::to_string(w) +
                                                                                  "." + std::to_string(kRowsPerWriter - 1)));
    EXPECT_EQ("11", settingIn(TestStore::dbFile(), "versaoBD"));
    EXPECT_EQ("ok", queryDb(TestStore::dbFile(), "PRAGMA integrity_check")[0][0]);
    std::size_t copias = 0;
    for (const auto& entry : fs::directory_iterator(TestStore::userFolder()))
        copias += entry.path().extension() == ".bak";
    EXPECT_EQ(replaced, copias);
}

} // namespace

TEST(StoreChild, WritesSettings)
{
    if (!isTestChild())
        GTEST_SKIP() << "run by MultiProcessTest.EightProcessesWriteSettingsAtOnce";
    // Start together, so that the starts and the writes really meet.
    const std::string go = TestEnvironment::current().tmp() + "/comecar";
    while (!std::ifstream(go))
        std::this_thread::yield();
    escreveLinhas(VudIvaConf::getInstance(), std::getenv("ESCRITOR"));
}

TEST(MultiProcessTest, EightProcessesWriteSettingsAtOnce)
{
    TestStore::install();
    // On a database that exists; on a new user's, whose database all eight create at the same
    // moment; on an older one that all eight find to migrate, and on a newer one that all eight
    // find to replace: one of them does it, and the others work on what it made.
    const struct {
        const char* nome;
        const char* versao; // nullptr: no database
    } estados[] = {{"existing database", "11"}, {"new user", nullptr}, {"older database", "2"}, {"newer database", "12"}};
    for (const auto& estado : estados) {
        SCOPED_TRACE(estado.nome);
        const auto usuario = TestStore::newUser();
        if (estado.versao) {
            { VudIvaConf first; }
            execDb(TestStore::dbFile(), std::string("UPDATE configuracao SET valor='") + estado.versao +
                                            "' WHERE nome='versaoBD'");
        }
        const std::string go = TestEnvironment::current().tmp() + "/comecar";
        std::remove(go.c_str());
        std::vector<int> pids;
        for (int w = 0; w < kWriters; ++w)
            pids.push_back(startTestInChild("StoreChild.WritesSettings", {{"ESCRITOR", std::to_string(w)}}));
        writeFile(go, "");
        for (int pid : pids)
            EXPECT_EQ(0, waitChild(pid));
        expectEveryWritersRows(kWriters, estado.versao && std::string(estado.versao) == "12" ? 1u : 0u);
    }
}

// SQLite's Unix files in a child of the test stop once, at the first system call of a kind on
// the user's database: the child tells the test by the file "<name>.parado" and goes on once the
// test writes "<name>.segue".
namespace paradaNoBanco {
std::string nome;
bool armada = false;
// The file the child stopped before reading, until its read ends.
int lendo = -1;

std::string arquivo(const std::string& sufixo)
{
    return TestEnvironment::current().tmp() + "/" + nome + sufixo;
}

void para()
{
    armada = false;
    writeFile(arquivo(".parado"), "");
    pollUntil([] { return fs::exists(arquivo(".segue")); });
}

// Before SQLite first asks for a read lock of the file, with the connection open and nothing
// read; "<name>.lido" once that read has let the file go (whatever SQLite did on the way).
int fcntlDaLeitura(int fd, int comando, ...)
{
    va_list argumentos;
    va_start(argumentos, comando);
    auto* const trava = static_cast<struct flock*>(va_arg(argumentos, void*));
    va_end(argumentos);
    std::error_code ignorado;
    if (armada && comando == F_SETLK && trava->l_type == F_RDLCK &&
        fs::equivalent("/proc/self/fd/" + std::to_string(fd), TestStore::dbFile(), ignorado)) {
        lendo = fd;
        para();
    }
    const int resposta = ::fcntl(fd, comando, trava);
    if (fd == lendo && comando == F_SETLK && trava->l_type == F_UNLCK && trava->l_start == 0 && trava->l_len == 0) {
        lendo = -1;
        writeFile(arquivo(".lido"), "");
    }
    return resposta;
}

// Before SQLite deletes the journal of a commit: the pages are written, the journal is whole.
int unlinkDoDiario(const char* caminho)
{
    if (armada && fs::path(caminho).lexically_normal() == fs::path(TestStore::dbFile() + "-journal").lexically_normal())
        para();
    return ::unlink(caminho);
}

// Writes the writer's rows in a child, stopped at the system call (none: not stopped).
int escritor(const std::string& writer, const char* chamada, sqlite3_syscall_ptr parada, const std::string& nomeDaParada)
{
    for (const char* sufixo : {".parado", ".segue", ".lido"})
        std::remove((TestEnvironment::current().tmp() + "/" + nomeDaParada + sufixo).c_str());
    return startChildProcess([=] {
        if (chamada != nullptr) {
            nome = nomeDaParada;
            armada = true;
            sqlite3_vfs* const unixSqlite = sqlite3_vfs_find("unix");
            if (unixSqlite == nullptr || unixSqlite->xSetSystemCall(unixSqlite, chamada, parada) != SQLITE_OK)
                return 2;
        }
        VudIvaConf conf;
        escreveLinhas(conf, writer);
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
}
} // namespace paradaNoBanco

// A process that opened the database before another replaced it (it was of a newer version)
// never works on the file replaced. SQLite there would take the new file's journal, of the same
// name, for one a crash left while another process commits through it: it would roll it into
// the file replaced and delete it under that commit, which fails, then read there what the new
// file held and write there, which fails too. The first process stops as it first locks the
// file to read its version; the second starts and replaces the file meanwhile, or waits for its
// turn (the store lock's waiters sleep in poll); the third starts and stops as its first commit
// deletes its journal, or waits for its turn; the first reads, then the third goes on.
TEST(MultiProcessTest, AProcessThatOpenedTheDatabaseBeforeItWasReplacedWritesIntoTheNewOne)
{
    using namespace paradaNoBanco;
    TestStore::install();
    const auto usuario = TestStore::newUser();
    { VudIvaConf first; }
    execDb(TestStore::dbFile(), "UPDATE configuracao SET valor='12' WHERE nome='versaoBD'");
    const std::string pasta = TestEnvironment::current().tmp() + "/";

    const int leitor = escritor("0", "fcntl", reinterpret_cast<sqlite3_syscall_ptr>(&fcntlDaLeitura), "leitor");
    EXPECT_TRUE(pollUntil([&] { return fs::exists(pasta + "leitor.parado") || childProcessEnded(leitor); }));
    const int substituto = escritor("1", nullptr, nullptr, "substituto");
    EXPECT_TRUE(pollUntil([&] { return childProcessEnded(substituto) || sleepsInPoll(substituto); }));
    const int diario = escritor("2", "unlink", reinterpret_cast<sqlite3_syscall_ptr>(&unlinkDoDiario), "diario");
    EXPECT_TRUE(pollUntil(
        [&] { return fs::exists(pasta + "diario.parado") || sleepsInPoll(diario) || childProcessEnded(diario); }));

    writeFile(pasta + "leitor.segue", "");
    EXPECT_TRUE(pollUntil([&] { return fs::exists(pasta + "leitor.lido") || childProcessEnded(leitor); }));
    writeFile(pasta + "diario.segue", "");
    for (const int pid : {leitor, substituto, diario})
        EXPECT_EQ(std::optional<int>(0), waitForChildProcess(pid, timeLeft()));
    expectEveryWritersRows(3, 1);
}
