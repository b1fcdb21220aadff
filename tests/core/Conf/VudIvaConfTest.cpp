#include <Qor/KMS/Conf/Excecoes.h>
#include <Qor/KMS/Conf/SessaoDaThread.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/MigracaoPreV410.h>
#include <Qor/KMS/Util.h>
#include <Qor/Loggers.h>
#include <Qor/Platform/FileInMaking.h>
#include <Qor/Platform/Locations.h>

#include <ChildProcess.h>
#include <CutCommit.h>
#include <GuiStandIn.h>
#include <LogCapture.h>
#include <Poll.h>
#include <TestEnvironment.h>
#include <TestStore.h>

#include <Poco/AutoPtr.h>
#include <Poco/Data/DataException.h>
#include <Poco/Data/Session.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Process.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>
#include <typeinfo>
#include <vector>

namespace fs = std::filesystem;
using Qor::KMS::Conf::VudIvaConf;
using namespace Qor::Test;

namespace {

class VudIvaConfTest : public ::testing::Test {
protected:
    void SetUp() override { TestStore::install(); }
};

std::string setting(const std::string& name)
{
    return settingIn(TestStore::dbFile(), name);
}

// The lines of the store's log that hold the mark, in the file's order.
std::vector<std::string> linhasComMarca(const VudIvaConf& conf, const std::string& marca)
{
    std::vector<std::string> v;
    std::istringstream in(conf.obtemConteudoLog());
    for (std::string l; std::getline(in, l);)
        if (l.find(marca) != std::string::npos)
            v.push_back(l);
    return v;
}

} // namespace

TEST_F(VudIvaConfTest, FirstStartCopiesTheTemplateAndWritesTheDefaults)
{
    const auto usuario = TestStore::newUser();
    VudIvaConf conf;

    EXPECT_TRUE(fs::is_directory(TestStore::userFolder() + "log"));
    EXPECT_EQ(TestStore::dbFile(), conf.dbPath());
    const struct {
        const char* name;
        const char* value;
    } defaults[] = {
        {"versaoKMS", "4.10.0"},
        {"versaoBD", "11"},
        {"kms.url", "https://kms.keyhub.example"},
        {"portal.url", "https://portal.keyhub.example"},
        {"ws.timeout", "10"},
        {"proxy.ativado", "0"},
        {"proxy.confSO", "0"},
        {"proxy.url", ""},
        {"proxy.porta", "0"},
        {"proxy.login", ""},
        {"proxy.senha", ""},
        {"atualizacao.intervalo", "7"},
        {"atualizacao.verifica", "1"},
        {"descricaoAssinatura.autoPreencher", "1"},
        {"descricaoAssinatura.arquivo", "1"},
        {"descricaoAssinatura.tituloEmail", "1"},
        {"descricaoAssinatura.preAutorizacao", "1"},
        {"relatorioSuporte.so", "1"},
        {"relatorioSuporte.logs", "1"},
        {"relatorioSuporte.config", "1"},
        {"combox_index.preautoriza", "1"},
    };
    for (const auto& d : defaults)
        EXPECT_EQ(d.value, setting(d.name)) << d.name;
    const auto lastCheck = std::chrono::microseconds(std::stoll(setting("atualizacao.ultima")));
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    EXPECT_LT(std::chrono::abs(sinceEpoch - lastCheck), std::chrono::minutes(5));
    EXPECT_EQ(11u, conf.versaoInterna());
    // Nothing of the making of the new database is left beside it.
    for (const auto& entry : fs::directory_iterator(TestStore::userFolder()))
        EXPECT_TRUE(entry.path().filename() == "db.db" || entry.path().filename() == "log") << entry.path();
}

TEST_F(VudIvaConfTest, AnEmptyFileIsReplacedAndAnExistingDatabaseKept)
{
    const auto usuario = TestStore::newUser();
    fs::create_directories(TestStore::userFolder());
    writeFile(TestStore::dbFile(), "");
    {
        VudIvaConf conf;
        EXPECT_EQ("11", setting("versaoBD"));
        conf.setConfigStr("teste.marca", "fica");
    }
    VudIvaConf again;
    EXPECT_EQ("fica", again.getConfigStr("teste.marca"));
}

TEST_F(VudIvaConfTest, AFailedTemplateCopyLeavesNoDatabaseBehind)
{
    const auto usuario = TestStore::newUser();
    // An installation that lacks its template database.
    const std::string empty = TestEnvironment::current().sysroot() + "/opt/sem-modelo";
    fs::create_directories(empty);
    fs::copy_file(TestStore::installFolder() + "/qorkmsplugin.properties", empty + "/qorkmsplugin.properties",
                  fs::copy_options::overwrite_existing);
    TestStore::setHome(empty);
    {
        // The copy runs with the lock that a dialog's own process waits for at its start: nobody
        // is asked, and the log says why it failed.
        Qor::Test::GuiStandIn gui;
        Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::Conf::VudIvaConf::resetaConfiguracoes"));
        EXPECT_THROW(VudIvaConf(), Qor::KMS::Conf::ExcecaoConfigErroCriarArquivoConf);
        log->detach();
        EXPECT_TRUE(gui.requests().empty()) << gui.requests().front().word;
        const std::vector<std::string> linhas = log->lines();
        EXPECT_TRUE(std::any_of(linhas.begin(), linhas.end(), [&](const std::string& l) {
            return l.rfind("Modelo do banco de dados não copiado: ", 0) == 0
                   && l.find("No such file or directory") != std::string::npos;
        })) << ::testing::PrintToString(linhas);
    }
    TestStore::setHome(TestStore::installFolder());
    EXPECT_FALSE(fs::exists(TestStore::dbFile()));

    VudIvaConf conf; // the next start succeeds
    EXPECT_EQ(11u, conf.versaoInterna());
}

// ---- Start-up with other installation properties (each in a fresh process) ------------------

TEST(StoreChild, StartsWithTheInstalledProxyDefaults)
{
    if (!isTestChild())
        GTEST_SKIP() << "run by StartUpTest.ProxyPropertiesOfANewDatabase";
    VudIvaConf& conf = VudIvaConf::getInstance();
    EXPECT_EQ(std::getenv("ESPERA_PORTA"), std::to_string(conf.getProxyPorta()));
    EXPECT_EQ(std::string(std::getenv("ESPERA_ATIVADO")) == "1", conf.getProxyUtilizar());
    const std::string password = std::getenv("ESPERA_SENHA");
    EXPECT_EQ(password, conf.getProxySenha());
    if (!password.empty()) {
        EXPECT_EQ(std::string::npos, conf.obtemConteudoLog().find(password));
    }
    EXPECT_EQ(11u, conf.versaoInterna());
}

TEST(StartUpTest, ProxyPropertiesOfANewDatabase)
{
    TestStore::install();
    // PROXY_PORTA that is missing or not a number gives port 0 and a complete start.
    const struct {
        const char* porta; // nullptr: no such property
        const char* habilitar;
        const char* senha;
        const char* port;
        const char* enabled;
    } cases[] = {
        {"8080", "1", "segredo-do-proxy", "8080", "1"},
        {"70000", "true", "", "4464", "0"},
        {"", "01", "", "0", "0"},
        {"abc", "0", "", "0", "0"},
        {nullptr, "1", "", "0", "1"},
    };
    for (const auto& c : cases) {
        const auto usuario = TestStore::newUser();
        TestStore::setProperty("PROXY_PORTA", c.porta ? c.porta : "", c.porta == nullptr);
        TestStore::setProperty("PROXY_HABILITAR_WIN", c.habilitar);
        TestStore::setProperty("PROXY_SENHA", c.senha);
        EXPECT_EQ(0, runTestInChild("StoreChild.StartsWithTheInstalledProxyDefaults",
                                    {{"ESPERA_PORTA", c.port}, {"ESPERA_ATIVADO", c.enabled}, {"ESPERA_SENHA", c.senha}}))
            << "PROXY_PORTA=" << (c.porta ? c.porta : "(missing)");
        // A second start on the database the first one made.
        EXPECT_EQ(0, runTestInChild("StoreChild.StartsWithTheInstalledProxyDefaults",
                                    {{"ESPERA_PORTA", c.port}, {"ESPERA_ATIVADO", c.enabled}, {"ESPERA_SENHA", c.senha}}));
        EXPECT_EQ(std::string::npos, readFile(TestStore::dbFile()).find("segredo-do-proxy"));
    }
    TestStore::setProperty("PROXY_PORTA", "0");
    TestStore::setProperty("PROXY_HABILITAR_WIN", "0");
    TestStore::setProperty("PROXY_SENHA", "");
}

// ---- Read-only mode -------------------------------------------------------------------------

TEST(StoreChild, VirtualisedStore)
{
    if (!isTestChild())
        GTEST_SKIP() << "run by ReadOnlyTest.VirtualisedInstallation";
    // Without a database: the template is copied, the defaults refuse, the next start goes on.
    EXPECT_THROW(VudIvaConf::getInstance(), Qor::KMS::Conf::ExcecaoConfig);
    ASSERT_TRUE(fs::exists(TestStore::dbFile()));
    VudIvaConf& conf = VudIvaConf::getInstance();
    EXPECT_TRUE(conf.iNetCacheVirtualized());
    EXPECT_EQ("", conf.logPath());
    EXPECT_EQ("", conf.obtemConteudoLog());
    EXPECT_EQ(0, VudIvaConf::nivelLog());
    VudIvaConf::registraLogDeOutroModulo("Modulo", "linha do modulo", 1, "Modulo.cpp", 1);
    EXPECT_FALSE(fs::exists(TestStore::userFolder() + "log"));

    const std::string before = readFile(TestStore::dbFile());
    EXPECT_NO_THROW({
        conf.setConfigStr("teste.x", "1");
        conf.setConfigBool("teste.y", true);
        conf.setUrlWs("https://outro");
        conf.setUrlPortal("https://outro");
        conf.setWSTimeout(3);
        conf.setProxyUtilizar(true);
        conf.setProxyConfiguracaoSO(true);
        conf.setProxyURL("proxy");
        conf.setProxyPorta(3128);
        conf.setProxyLogin("usuario");
        conf.setProxySenha("senha");
        conf.atualizacao_ultima(Poco::Timestamp());
        conf.indexComboBoxPreAutoriza(4);
        conf.removerTokensVencidos();
    });
    EXPECT_EQ(before, readFile(TestStore::dbFile()));
    EXPECT_EQ("11", conf.getConfigStr("versaoBD"));
    EXPECT_EQ("", conf.getConfigStr("teste.x"));

    // A read-only open of a file that is not there fails at once, not after a login wait.
    fs::remove(TestStore::dbFile());
    const auto start = std::chrono::steady_clock::now();
    auto open = std::async(std::launch::async, [&] { conf.getDbSession(); });
    EXPECT_THROW(open.get(), Poco::Data::ConnectionFailedException);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ReadOnlyTest, VirtualisedInstallation)
{
    TestStore::install();
    const auto usuario = TestStore::newUser();
    EXPECT_EQ(0, runTestInChild("StoreChild.VirtualisedStore", {{"KEYHUB_VIRTUALISED", "1"}}));
}

// ---- Sessions -------------------------------------------------------------------------------

TEST_F(VudIvaConfTest, EachThreadHasItsOwnSession)
{
    VudIvaConf& conf = VudIvaConf::getInstance();
    const auto mine = conf.getDbSession();
    EXPECT_EQ(mine, conf.getDbSession());
    std::shared_ptr<Poco::Data::Session> other;
    std::thread([&] { other = conf.getDbSession(); }).join();
    ASSERT_TRUE(other);
    EXPECT_NE(mine, other);

    conf.resetSessionPool();
    conf.setConfigStr("teste.sessao", "ok");
    EXPECT_EQ("ok", conf.getConfigStr("teste.sessao"));
}

// A child forked while another thread is inside a statement (reading, or writing in a
// transaction) writes the store once that thread's process let the file go: what SQLite notes in
// a process of the parent's connections does not keep the child's out for ever.
TEST_F(VudIvaConfTest, AChildForkedWhileAnotherThreadIsInsideAStatementWritesTheStore)
{
    VudIvaConf& conf = VudIvaConf::getInstance();
    conf.setConfigStr("teste.fork", "pai");
    for (const bool escreve : {false, true}) {
        SCOPED_TRACE(escreve ? "writing" : "reading");
        std::promise<void> noMeio, bifurcou;
        std::shared_future<void> depois = bifurcou.get_future().share();
        std::thread outra([&] {
            auto sessao = conf.getDbSession();
            sessao->begin();
            int linhas = 0;
            if (escreve)
                *sessao << "UPDATE configuracao SET valor = valor", Poco::Data::Keywords::now;
            else
                *sessao << "SELECT count(*) FROM configuracao", Poco::Data::Keywords::into(linhas),
                    Poco::Data::Keywords::now;
            noMeio.set_value();
            depois.wait();
            sessao->commit();
        });
        noMeio.get_future().wait();
        const int filho = startChildProcess([&] {
            VudIvaConf::getInstance().setConfigStr("teste.fork", "filho");
            return VudIvaConf::getInstance().getConfigStr("teste.fork") == "filho" ? 0 : 1;
        });
        bifurcou.set_value();
        outra.join();
        EXPECT_EQ(0, waitForChildProcess(filho));
        EXPECT_EQ("filho", conf.getConfigStr("teste.fork"));
        conf.setConfigStr("teste.fork", "pai");
    }
}

// SQLite's Unix files: the next shared lock of the file that the armed thread asks the system
// for waits up to a second first, with SQLite's record of the file's locks held (its guard, one
// for the whole process, is taken around the call).
namespace travaDetida {
std::atomic<std::thread::id> armada{};
std::promise<void>* dentro = nullptr;

int fcntlDetido(int fd, int comando, ...)
{
    va_list argumentos;
    va_start(argumentos, comando);
    void* const argumento = va_arg(argumentos, void*);
    va_end(argumentos);
    if (comando == F_SETLK && static_cast<struct flock*>(argumento)->l_type == F_RDLCK &&
        armada.load() == std::this_thread::get_id()) {
        armada = std::thread::id();
        dentro->set_value();
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return ::fcntl(fd, comando, argumento);
}
} // namespace travaDetida

// A child forked while another thread is inside SQLite's lock call on the store's file outside
// any statement (the preparation of its first statement on a new connection reads the schema)
// starts, lets the parent's connections go and writes the store: the fork waits for that call.
TEST_F(VudIvaConfTest, AChildForkedWhileAnotherThreadPreparesItsFirstStatementWritesTheStore)
{
    VudIvaConf& conf = VudIvaConf::getInstance();
    conf.setConfigStr("teste.fork", "pai");
    sqlite3_vfs* const unixSqlite = sqlite3_vfs_find("unix");
    ASSERT_NE(unixSqlite, nullptr);
    std::promise<void> dentro;
    travaDetida::dentro = &dentro;
    ASSERT_EQ(unixSqlite->xSetSystemCall(unixSqlite, "fcntl", reinterpret_cast<sqlite3_syscall_ptr>(&travaDetida::fcntlDetido)),
              SQLITE_OK);
    std::thread outra([&] {
        auto sessao = conf.getDbSession();
        travaDetida::armada = std::this_thread::get_id();
        int linhas = 0;
        *sessao << "SELECT count(*) FROM configuracao", Poco::Data::Keywords::into(linhas), Poco::Data::Keywords::now;
    });
    dentro.get_future().wait();
    const int filho = startChildProcess([] {
        VudIvaConf::getInstance().setConfigStr("teste.fork", "filho");
        return VudIvaConf::getInstance().getConfigStr("teste.fork") == "filho" ? 0 : 1;
    });
    outra.join();
    unixSqlite->xSetSystemCall(unixSqlite, "fcntl", nullptr);
    // A child that waits for the guard waits for good: it is ended at the run's limit.
    const std::optional<int> codigo = waitForChildProcess(filho, timeLeft());
    EXPECT_EQ(std::optional<int>(0), codigo);
    EXPECT_EQ("filho", conf.getConfigStr("teste.fork"));
    conf.setConfigStr("teste.fork", "pai");
}

TEST_F(VudIvaConfTest, ANewerDatabaseIsReplacedWhileAnotherThreadHoldsASession)
{
    const auto usuario = TestStore::newUser();
    VudIvaConf first;
    first.setConfigStr("teste.antigo", "sim");

    // A second thread keeps its session open over the whole replacement.
    std::promise<void> opened, replaced;
    std::promise<std::string> seen;
    std::thread holder([&] {
        auto session = first.getDbSession();
        EXPECT_EQ("sim", first.getConfigStr("teste.antigo"));
        opened.set_value();
        replaced.get_future().wait();
        seen.set_value(first.getConfigStr("teste.antigo") + "/" + first.getConfigStr("versaoBD"));
    });
    opened.get_future().wait();

    execDb(TestStore::dbFile(), "UPDATE configuracao SET valor='12' WHERE nome='versaoBD'");
    Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::Conf::VudIvaConf::verificaVersao"));
    VudIvaConf second;
    log->detach();
    replaced.set_value();
    holder.join();

    ASSERT_EQ(2u, log->lines().size());
    EXPECT_EQ("Incompatibilidade entre banco de dados:\nAtual: 11\nArquivo: 12", log->lines()[0]);
    EXPECT_EQ("Banco de dados da versão 12 guardado em " + TestStore::dbFile() + ".12.bak antes de ser substituído "
              "pelo modelo.",
              log->lines()[1]);
    EXPECT_EQ("/11", seen.get_future().get());
    EXPECT_EQ("<none>", setting("teste.antigo"));
    EXPECT_EQ("11", setting("versaoBD"));
    EXPECT_EQ("ok", queryDb(TestStore::dbFile(), "PRAGMA integrity_check")[0][0]);
}

// A user who went back one version finds the newer version's database beside the new one, and
// the manager can say where.
TEST_F(VudIvaConfTest, ANewerDatabaseIsKeptBesideItsReplacement)
{
    const auto usuario = TestStore::newUser();
    {
        VudIvaConf first;
        first.setConfigStr("teste.conta", "da versao nova");
    }
    execDb(TestStore::dbFile(), "UPDATE configuracao SET valor='12' WHERE nome='versaoBD'");

    VudIvaConf conf;
    const std::string copia = TestStore::dbFile() + ".12.bak";
    EXPECT_EQ(copia, conf.copiaDoBancoSubstituido());
    EXPECT_EQ("da versao nova", settingIn(copia, "teste.conta"));
    EXPECT_EQ("12", settingIn(copia, "versaoBD"));
    EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status(copia).permissions());
    EXPECT_EQ("<none>", setting("teste.conta"));
    EXPECT_EQ("11", setting("versaoBD"));

    VudIvaConf again;
    EXPECT_EQ("", again.copiaDoBancoSubstituido());
}

// A version that is not plainly a number, or a damaged file, stops the start with an error that
// names the file; the file stays as it was and nothing takes its place.
TEST_F(VudIvaConfTest, AnUnreadableVersionOrADamagedFileStopsTheStartAndIsKept)
{
    const auto naoSubstituido = [](const std::function<void()>& estraga, const std::type_info& erro) {
        const auto usuario = TestStore::newUser();
        { VudIvaConf first; }
        estraga();
        // As a new process starts: nothing read of the file before it was damaged.
        Qor::KMS::Conf::liberaSessaoDaThread();
        const std::string antes = readFile(TestStore::dbFile());
        try {
            VudIvaConf conf;
            ADD_FAILURE() << "the start went on";
        } catch (const std::exception& e) {
            EXPECT_EQ(erro, typeid(e));
            std::string texto = e.what();
            if (const auto* poco = dynamic_cast<const Poco::Exception*>(&e))
                texto = poco->displayText();
            if (const auto* proprio = dynamic_cast<const Qor::Exception*>(&e))
                texto = proprio->fullText();
            EXPECT_NE(std::string::npos, texto.find(TestStore::dbFile())) << texto;
            EXPECT_NE(std::string::npos, texto.find("restaure uma cópia")) << texto;
        }
        EXPECT_EQ(antes, readFile(TestStore::dbFile()));
        for (const auto& entry : fs::directory_iterator(TestStore::userFolder()))
            EXPECT_TRUE(entry.path().filename() == "db.db" || entry.path().filename() == "log") << entry.path();
    };
    for (const char* versao : {"1,2", "11 ", " 11", "-1", "+11", "4294967296", "99999999999", "1e1", ""}) {
        SCOPED_TRACE(std::string("version '") + versao + "'");
        naoSubstituido([&] { execDb(TestStore::dbFile(), std::string("UPDATE configuracao SET valor='") + versao +
                                                             "' WHERE nome='versaoBD'"); },
                       typeid(Poco::SyntaxException));
    }
    for (const double parte : {0.5, 0.002}) {
        SCOPED_TRACE("truncated to " + std::to_string(parte));
        naoSubstituido([&] {
            const std::string bytes = readFile(TestStore::dbFile());
            writeFile(TestStore::dbFile(), bytes.substr(0, static_cast<std::size_t>(bytes.size() * parte)));
        }, typeid(Qor::KMS::Conf::ExcecaoConfigArquivoConfDanificado));
    }
    // An older version whose damage is in a page the version's read never meets: refused before
    // the migration writes.
    SCOPED_TRACE("a cell off the end of its page, version 1");
    naoSubstituido([] {
        execDb(TestStore::dbFile(), "UPDATE configuracao SET valor='1' WHERE nome='versaoBD'");
        execDb(TestStore::dbFile(), "CREATE TABLE estragada(texto TEXT); INSERT INTO estragada VALUES('uma linha')");
        const std::size_t pagina = std::stoul(queryDb(TestStore::dbFile(), "PRAGMA page_size")[0][0]);
        const std::size_t raiz =
            std::stoul(queryDb(TestStore::dbFile(), "SELECT rootpage FROM sqlite_master WHERE name='estragada'")[0][0]);
        std::string bytes = readFile(TestStore::dbFile());
        // The leaf's first cell pointer follows its 8-byte header; the cell's first byte is its
        // payload size, made far larger than what is left of the page.
        const std::size_t inicio = (raiz - 1) * pagina;
        const std::size_t celula = (static_cast<unsigned char>(bytes.at(inicio + 8)) << 8)
                                   | static_cast<unsigned char>(bytes.at(inicio + 9));
        bytes.at(inicio + celula) = 0x7f;
        writeFile(TestStore::dbFile(), bytes);
        const std::string achado = queryDb(TestStore::dbFile(), "PRAGMA quick_check")[0][0];
        EXPECT_NE(std::string::npos, achado.find("xtends off end of page")) << achado;
        EXPECT_EQ("1", settingIn(TestStore::dbFile(), "versaoBD"));
    }, typeid(Qor::KMS::Conf::ExcecaoConfigArquivoConfDanificado));
}

// The advice the damaged database's error gives, followed as it is written: a copy put back is
// read again; the file moved to another folder leaves a new database in its place, also when a
// crash left the moved file's rollback journal behind, which is then kept for that file and
// still rolls it back.
TEST_F(VudIvaConfTest, TheDamagedDatabasesAdviceWorksAsWritten)
{
    const auto usuario = TestStore::newUser();
    const std::string banco = TestStore::dbFile();
    const std::string valor(200, 'a');
    {
        VudIvaConf first;
        for (int i = 0; i < 100; ++i)
            first.setConfigStr("teste.linha" + std::to_string(i), valor);
    }
    const std::string copia = readFile(banco);
    const std::string outraPasta = TestStore::userFolder() + "outra-pasta/";
    fs::create_directories(outraPasta);
    const auto comoNovoProcesso = [] { Qor::KMS::Conf::liberaSessaoDaThread(); };
    const auto recusado = [&] {
        writeFile(banco, copia.substr(0, copia.size() / 2));
        comoNovoProcesso();
        try {
            VudIvaConf conf;
            ADD_FAILURE() << "a damaged database was used";
        } catch (const Qor::Exception& e) {
            EXPECT_NE(std::string::npos, e.fullText().find("restaure uma cópia desse arquivo, ou mova-o para outra pasta"))
                << e.fullText();
        }
    };

    {
        SCOPED_TRACE("a copy restored");
        recusado();
        writeFile(banco, copia);
        comoNovoProcesso();
        VudIvaConf conf;
        EXPECT_EQ(valor, setting("teste.linha99"));
    }
    {
        SCOPED_TRACE("moved to another folder");
        recusado();
        fs::rename(banco, outraPasta + "db.db");
        comoNovoProcesso();
        VudIvaConf conf;
        EXPECT_EQ("11", setting("versaoBD"));
        EXPECT_EQ("<none>", setting("teste.linha99"));
    }
    {
        SCOPED_TRACE("moved to another folder after a crash that left its journal");
        writeFile(banco, copia);
        // A crash in the middle of a transaction: the file written in part, its journal whole.
        std::string arquivoNaQueda;
        std::string diarioNaQueda;
        {
            sqlite3* db = nullptr;
            ASSERT_EQ(SQLITE_OK, sqlite3_open(banco.c_str(), &db));
            const auto executa = [&](const char* sql) { EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql, nullptr, nullptr, nullptr)) << sql; };
            executa("PRAGMA cache_size=1");
            executa("BEGIN");
            executa("UPDATE configuracao SET valor=replace(valor, 'a', 'b') WHERE nome LIKE 'teste.%'");
            arquivoNaQueda = readFile(banco);
            diarioNaQueda = readFile(banco + "-journal");
            executa("ROLLBACK");
            sqlite3_close(db);
        }
        ASSERT_NE(copia, arquivoNaQueda) << "the transaction wrote nothing into the file before its end";
        writeFile(banco, arquivoNaQueda);
        writeFile(banco + "-journal", diarioNaQueda);
        fs::rename(banco, outraPasta + "db.db");

        comoNovoProcesso();
        VudIvaConf conf;
        EXPECT_EQ("ok", queryDb(banco, "PRAGMA integrity_check")[0][0]);
        EXPECT_EQ("11", setting("versaoBD"));
        EXPECT_EQ("<none>", setting("teste.linha99"));
        const std::string guardado = banco + "-journal.bak";
        EXPECT_FALSE(fs::exists(banco + "-journal"));
        ASSERT_EQ(diarioNaQueda, readFile(guardado));
        fs::rename(guardado, outraPasta + "db.db-journal");
        EXPECT_EQ(valor, settingIn(outraPasta + "db.db", "teste.linha99"));
        EXPECT_EQ("ok", queryDb(outraPasta + "db.db", "PRAGMA integrity_check")[0][0]);
    }
}

// A crash in the middle of a commit leaves the file written in part and its journal. Left as it
// is, the store reads as before the commit (SQLite plays the journal back). The advice the damaged
// database's error gives, "restaure uma cópia", followed then: the copy reads as it was copied,
// and the crashed file's journal is kept aside, logged, for the crashed file; so too where an
// older installation is still on the machine, whose migration looks into the store at its start.
TEST_F(VudIvaConfTest, AJournalIsPlayedOnlyIntoTheFileItWasWrittenFor)
{
    const std::string valor(200, 'a');
    const std::string instalacaoAntiga = Qor::Platform::Locations::programFilesDir() + "/" +
                                         Qor::KMS::Util::ws2s(Qor::KMS::MigracaoPreV410::variantesLegadas()[0].pastaPrograma);
    const struct {
        const char* nome;
        bool copiaRestaurada;
        bool comInstalacaoAntiga;
    } casos[] = {
        {"the crashed file left as it is", false, false},
        {"a copy restored after the crash", true, false},
        {"a copy restored, an older installation on the machine", true, true},
    };
    for (const auto& caso : casos) {
        SCOPED_TRACE(caso.nome);
        const bool copiaRestaurada = caso.copiaRestaurada;
        const auto usuario = TestStore::newUser();
        const std::string banco = TestStore::dbFile();
        {
            VudIvaConf first;
            for (int i = 0; i < 100; ++i)
                first.setConfigStr("teste.linha" + std::to_string(i), valor);
            first.setConfigStr("teste.valor", "copiado");
        }
        const std::string copia = readFile(banco);
        {
            VudIvaConf depois;
            depois.setConfigStr("teste.valor", "depois da copia");
        }
        Qor::KMS::Conf::liberaSessaoDaThread();
        const Qor::Test::CutCommit queda = Qor::Test::cutInItsCommit(
            banco, "UPDATE configuracao SET valor = replace(valor, 'a', 'b') WHERE nome LIKE 'teste.%'");
        Qor::Test::putCutCommit(banco, queda);
        if (copiaRestaurada)
            writeFile(banco, copia);
        if (caso.comInstalacaoAntiga) {
            fs::create_directories(instalacaoAntiga);
            writeFile(instalacaoAntiga + "app", "programa antigo");
        }

        Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::Conf::VudIvaConf::resetaConfiguracoes"));
        VudIvaConf conf;
        log->detach();
        fs::remove_all(instalacaoAntiga);
        EXPECT_EQ(copiaRestaurada ? "copiado" : "depois da copia", setting("teste.valor"));
        EXPECT_EQ(valor, setting("teste.linha99"));
        EXPECT_EQ("ok", queryDb(banco, "PRAGMA integrity_check")[0][0]);
        EXPECT_FALSE(fs::exists(banco + "-journal"));
        const std::string guardado = banco + "-journal.bak";
        ASSERT_EQ(copiaRestaurada, fs::exists(guardado));
        const std::vector<std::string> linhas = log->lines();
        EXPECT_EQ(copiaRestaurada ? 1 : 0, std::count_if(linhas.begin(), linhas.end(), [&](const std::string& l) {
                      return l.find(guardado) != std::string::npos;
                  }));
        if (copiaRestaurada) {
            EXPECT_EQ(queda.journal, readFile(guardado));
        }
    }
}

// A start killed while it made the database left the new file and its journal beside it: the
// next start removes them, logged, and keeps the user's database.
TEST_F(VudIvaConfTest, WhatAStartKilledWhileItMadeTheDatabaseLeftIsRemoved)
{
    const auto usuario = TestStore::newUser();
    const std::string banco = TestStore::dbFile();
    {
        VudIvaConf conf;
        conf.setConfigStr("teste.valor", "do usuario");
    }
    Qor::KMS::Conf::liberaSessaoDaThread();
    const std::string sobra = banco + ".novo-1-2";
    EXPECT_EQ(0, runInChildProcess([&] {
        new Qor::Platform::FileInMaking(sobra);
        writeFile(sobra, readFile(banco));
        writeFile(sobra + "-journal", "diario");
        _exit(0);
        return 1;
    }));

    Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::Conf::VudIvaConf::resetaConfiguracoes"));
    {
        VudIvaConf conf;
    }
    log->detach();
    for (const std::string& removido : {sobra, sobra + "-journal", sobra + ".lock"})
        EXPECT_FALSE(fs::exists(removido)) << removido;
    EXPECT_EQ("do usuario", setting("teste.valor"));
    const std::vector<std::string> linhas = log->lines();
    EXPECT_EQ(1, std::count_if(linhas.begin(), linhas.end(),
                               [&](const std::string& l) { return l.find(sobra) != std::string::npos; }));
}

// A journal at the database's name that is a symbolic link is never followed nor moved: the start
// stops with a message that says what to do, and does as it says once the link is removed.
TEST_F(VudIvaConfTest, AJournalThatIsALinkStopsTheStartWithWhatToDo)
{
    const auto usuario = TestStore::newUser();
    const std::string banco = TestStore::dbFile();
    {
        VudIvaConf conf;
        conf.setConfigStr("teste.valor", "antes");
    }
    Qor::KMS::Conf::liberaSessaoDaThread();
    const std::string alvo = banco + ".alvo";
    writeFile(alvo, "outro arquivo");
    fs::create_symlink(alvo, banco + "-journal");

    std::string mensagem;
    try {
        VudIvaConf conf;
    } catch (const Poco::FileException& e) {
        mensagem = e.displayText();
    }
    EXPECT_NE(std::string::npos, mensagem.find(banco + "-journal")) << mensagem;
    EXPECT_NE(std::string::npos, mensagem.find("link simbólico")) << mensagem;
    EXPECT_NE(std::string::npos, mensagem.find("Remova o link")) << mensagem;
    EXPECT_TRUE(fs::is_symlink(banco + "-journal"));
    EXPECT_EQ("outro arquivo", readFile(alvo));

    fs::remove(banco + "-journal");
    {
        VudIvaConf conf;
    }
    EXPECT_EQ("antes", setting("teste.valor"));
}

// Stores made alike (the same template, the same number of writes) have headers that agree byte
// for byte. Another machine's store copied over a store that crashed in its commit, with the
// crashed store's journal beside it, is read whole as it was copied, and the journal is kept
// aside and logged: never played into the copy.
TEST_F(VudIvaConfTest, AnotherStoreCopiedOverACrashedOneTakesNotItsJournal)
{
    const auto umaLoja = [](const std::string& maquina) {
        {
            VudIvaConf conf;
            for (int i = 0; i < 20; ++i)
                conf.setConfigStr("teste.linha" + std::to_string(i), std::string(200, 'a'));
            conf.setConfigStr("teste.maquina", "maquina-" + maquina);
            conf.setConfigStr("teste.conta", "conta-de-" + maquina);
        }
        Qor::KMS::Conf::liberaSessaoDaThread();
        return readFile(TestStore::dbFile());
    };
    std::string lojaB;
    {
        const auto usuarioB = TestStore::newUser();
        lojaB = umaLoja("B");
    }
    const auto usuarioA = TestStore::newUser();
    const std::string banco = TestStore::dbFile();
    ASSERT_EQ(lojaB.size(), umaLoja("A").size());
    const Qor::Test::CutCommit queda = Qor::Test::cutInItsCommit(
        banco, "UPDATE configuracao SET valor = replace(valor, 'a', 'b') WHERE nome LIKE 'teste.%'");
    Qor::Test::putCutCommit(banco, queda);
    writeFile(banco, lojaB);

    Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::Conf::VudIvaConf::resetaConfiguracoes"));
    {
        VudIvaConf conf;
    }
    log->detach();
    EXPECT_EQ("maquina-B", setting("teste.maquina"));
    EXPECT_EQ("conta-de-B", setting("teste.conta"));
    EXPECT_EQ(std::string(200, 'a'), setting("teste.linha19"));
    EXPECT_EQ("ok", queryDb(banco, "PRAGMA integrity_check")[0][0]);
    EXPECT_FALSE(fs::exists(banco + "-journal"));
    const std::string guardado = banco + "-journal.bak";
    ASSERT_TRUE(fs::exists(guardado));
    EXPECT_EQ(queda.journal, readFile(guardado));
    const std::vector<std::string> linhas = log->lines();
    EXPECT_EQ(1, std::count_if(linhas.begin(), linhas.end(),
                               [&](const std::string& l) { return l.find(guardado) != std::string::npos; }));
}

// Under a umask that opens everything, and from a template anyone may read, the user's data is
// the user's alone; a wider folder or database of an older installation is closed at start.
TEST_F(VudIvaConfTest, TheUsersDataIsClosedToOtherUsers)
{
    const auto usuario = TestStore::newUser();
    const std::string modelo = TestStore::installFolder() + "/resources/db.db";
    const auto modoDoModelo = fs::status(modelo).permissions();
    fs::permissions(modelo, fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
    const mode_t mascara = ::umask(0);
    const auto inicia = [] {
        VudIvaConf conf;
        conf.setConfigStr("teste.segredo", "x");
    };
    const auto confere = [] {
        const auto pasta = fs::perms::owner_all;
        const auto arquivo = fs::perms::owner_read | fs::perms::owner_write;
        EXPECT_EQ(pasta, fs::status(TestStore::userFolder()).permissions());
        EXPECT_EQ(pasta, fs::status(TestStore::userFolder() + "log").permissions());
        EXPECT_EQ(arquivo, fs::status(TestStore::dbFile()).permissions());
        std::size_t logs = 0;
        for (const auto& entry : fs::directory_iterator(TestStore::userFolder() + "log")) {
            EXPECT_EQ(arquivo, entry.status().permissions()) << entry.path();
            ++logs;
        }
        EXPECT_LT(0u, logs);
    };
    inicia();
    confere();
    fs::permissions(TestStore::userFolder(), fs::perms::all);
    fs::permissions(TestStore::userFolder() + "log", fs::perms::all);
    fs::permissions(TestStore::dbFile(), fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
    inicia();
    ::umask(mascara);
    fs::permissions(modelo, modoDoModelo);
    confere();
}

// ---- Log ------------------------------------------------------------------------------------

TEST_F(VudIvaConfTest, LogFileFunnelAndNoSecrets)
{
    const auto usuario = TestStore::newUser();
    // Built on another thread than the process's first: the file is named after that thread.
    std::unique_ptr<VudIvaConf> store;
    pid_t builder = 0;
    std::thread([&] {
        builder = gettid();
        store = std::make_unique<VudIvaConf>();
    }).join();
    VudIvaConf& conf = *store;
    const std::string folder = conf.logPath();
    EXPECT_EQ(TestStore::userFolder() + "log", folder);

    std::string name;
    for (const auto& entry : fs::directory_iterator(folder))
        name = entry.path().filename();
    const std::string pid = std::to_string(Poco::Process::id());
    EXPECT_TRUE(std::regex_match(name, std::regex("vudiva_" + pid + "_[0-9]+_[0-9]{12}\\.log"))) << name;
    EXPECT_EQ(0, name.find("vudiva_" + pid + "_" + std::to_string(builder) + "_")) << name;

    const std::string login = "login-secreto-7731";
    const std::string password = "senha-secreta-9902";
    conf.setProxyLogin(login);
    conf.setProxySenha(password);
    conf.setConfigStr("proxy.senha", conf.getConfigStr("proxy.senha"));
    EXPECT_EQ(login, conf.getProxyLogin());
    EXPECT_EQ(password, conf.getProxySenha());

    EXPECT_EQ(6, VudIvaConf::nivelLog());
    EXPECT_TRUE(VudIvaConf::ehRaizDoLogDoCore(Poco::Logger::root()));
    EXPECT_FALSE(VudIvaConf::ehRaizDoLogDoCore(Poco::Logger::get("Modulo")));
    VudIvaConf::registraLogDeOutroModulo("Modulo::aviso", "linha do modulo", 4, "Modulo.cpp", 321);
    VudIvaConf::registraLogDeOutroModulo("Modulo::depuracao", "linha de depuracao", 7, "Modulo.cpp", 322);
    VudIvaConf::registraLogDeOutroModulo("Modulo::invalida", "prioridade invalida", 42, nullptr, 0);

    const std::string text = conf.obtemConteudoLog();
    EXPECT_NE(std::string::npos, text.find("[Warning] Modulo::aviso:321 (")) << text;
    EXPECT_NE(std::string::npos, text.find("linha do modulo"));
    EXPECT_EQ(std::string::npos, text.find("linha de depuracao"));
    EXPECT_EQ(std::string::npos, text.find("prioridade invalida"));
    EXPECT_NE(std::string::npos, text.find("Alterando configuração: proxy.senha = <cifrado>"));
    EXPECT_NE(std::string::npos, text.find("Alterando Senha do Proxy."));
    for (const std::string& secret : {login, password}) {
        EXPECT_EQ(std::string::npos, text.find(secret)) << secret;
        EXPECT_EQ(std::string::npos, readFile(TestStore::dbFile()).find(secret)) << secret;
    }
}

// Lines joined on a thread reach the file together, in order and whole, when the outermost group
// ends; another thread's line is written at once meanwhile.
TEST_F(VudIvaConfTest, JoinedLinesAreWrittenTogetherWhenTheGroupEnds)
{
    const auto usuario = TestStore::newUser();
    VudIvaConf conf;
    Poco::Logger& log = Poco::Logger::get("Auditoria");
    const auto linhas = [&] { return linhasComMarca(conf, "linha-"); };
    {
        const VudIvaConf::LinhasJuntas grupo;
        log.information("linha-1");
        {
            const VudIvaConf::LinhasJuntas dentro;
            log.information("linha-2");
        }
        log.warning("linha-3");
        std::thread([&] { log.information("linha-outra-thread"); }).join();
        const auto antes = linhas();
        ASSERT_EQ(1u, antes.size());
        EXPECT_NE(std::string::npos, antes[0].find("linha-outra-thread"));
    }
    const auto depois = linhas();
    ASSERT_EQ(4u, depois.size());
    const std::regex formato("\\[[0-9-]+ [0-9:]+,[0-9]{3}\\] \\[(Information|Warning)\\] Auditoria:0 \\([0-9]+/[0-9]+\\) .*");
    const char* const esperadas[] = {"linha-outra-thread", "linha-1", "linha-2", "linha-3"};
    for (std::size_t i = 0; i < depois.size(); ++i) {
        EXPECT_TRUE(std::regex_match(depois[i], formato)) << depois[i];
        EXPECT_EQ(depois[i].size() - std::strlen(esperadas[i]), depois[i].rfind(esperadas[i])) << depois[i];
    }
    EXPECT_NE(std::string::npos, depois[3].find("[Warning]"));
}

// A line that Qor::registra hands to the core's channel is written as Poco's own call writes it,
// in its place among the others, joined or in the background; the level still filters it.
TEST_F(VudIvaConfTest, RegistraWritesTheLinePocoWrites)
{
    const auto usuario = TestStore::newUser();
    VudIvaConf conf;
    Poco::Logger& log = Poco::Logger::get("Registro::formato");
    // Without the time, which differs between the two calls.
    const auto linhas = [&] {
        std::vector<std::string> v = linhasComMarca(conf, "registro-");
        for (std::string& l : v)
            l = l.substr(l.find("] [") + 1);
        return v;
    };
    const auto umaRodada = [&](const std::string& rodada) {
        log.warning("registro-" + rodada + "-a", "Arquivo.cpp", 7);
        Qor::registra(log, Poco::Message::PRIO_WARNING, "registro-" + rodada + "-a", "Arquivo.cpp", 7);
        Qor::registra(log, Poco::Message::PRIO_DEBUG, "registro-" + rodada + "-filtrada");
        log.information("registro-" + rodada + "-b");
        Qor::registra(log, Poco::Message::PRIO_INFORMATION, "registro-" + rodada + "-b");
    };
    umaRodada("direta");
    {
        const VudIvaConf::LinhasJuntas grupo;
        umaRodada("junta");
    }
    VudIvaConf::escreveLogEmSegundoPlano();
    umaRodada("fila");
    VudIvaConf::descarregaLog(true);

    const std::vector<std::string> v = linhas();
    ASSERT_EQ(12u, v.size());
    for (std::size_t i = 0; i < v.size(); i += 2)
        EXPECT_EQ(v[i], v[i + 1]);
    EXPECT_NE(std::string::npos, v[0].find("[Warning] Registro::formato:7 (" +
                                           std::to_string(Poco::Process::id()) + "/0) registro-direta-a"))
        << v[0];
    EXPECT_NE(std::string::npos, v[10].find("registro-fila-b")) << v[10];
}

// Written in the background, each thread's lines reach the file in the order it logged them and
// a group in one piece, all of them once the writing ends.
TEST_F(VudIvaConfTest, LinesWrittenInTheBackgroundKeepTheirOrder)
{
    const auto usuario = TestStore::newUser();
    VudIvaConf conf;
    VudIvaConf::escreveLogEmSegundoPlano();
    Poco::Logger& log = Poco::Logger::get("Fila");
    constexpr int kThreads = 4, kLinhas = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&log, t] {
            for (int i = 0; i < kLinhas; ++i) {
                if (i == kLinhas / 2) {
                    const VudIvaConf::LinhasJuntas grupo;
                    for (int g = 0; g < 3; ++g)
                        log.information("fila-" + std::to_string(t) + "-grupo-" + std::to_string(g));
                }
                log.information("fila-" + std::to_string(t) + "-" + std::to_string(i));
            }
        });
    for (auto& t : threads)
        t.join();
    VudIvaConf::descarregaLog(true);

    std::vector<std::vector<std::string>> porThread(kThreads);
    std::istringstream in(conf.obtemConteudoLog());
    for (std::string l; std::getline(in, l);) {
        const std::size_t p = l.find(") fila-");
        if (p != std::string::npos)
            porThread.at(std::stoi(l.substr(p + 7))).push_back(l.substr(l.find('-', p + 7) + 1));
    }
    for (int t = 0; t < kThreads; ++t) {
        std::vector<std::string> esperadas;
        for (int i = 0; i < kLinhas; ++i) {
            if (i == kLinhas / 2)
                for (int g = 0; g < 3; ++g)
                    esperadas.push_back("grupo-" + std::to_string(g));
            esperadas.push_back(std::to_string(i));
        }
        EXPECT_EQ(esperadas, porThread[t]) << "thread " << t;
    }
}

// Forks while the queue's thread writes a long lot (one group of many lines, queued at once):
// each fork waits for one line of the lot at most, not for the lot; each child writes its own
// line (once the lot is written: the file channel writes a long text in parts, between which
// another process's line may land); every line reaches the file once and in order.
TEST_F(VudIvaConfTest, AForkWhileTheQueueWritesALongLotWaitsForOneLineOfIt)
{
    const auto usuario = TestStore::newUser();
    VudIvaConf conf;
    Poco::Logger& log = Poco::Logger::get("Fila::lote");
    log.information("lote-aberto");
    std::string arquivo;
    for (const auto& entry : fs::directory_iterator(conf.logPath()))
        arquivo = entry.path();
    ASSERT_FALSE(arquivo.empty());
    VudIvaConf::escreveLogEmSegundoPlano();

    constexpr int kLinhas = 200000;
    {
        const VudIvaConf::LinhasJuntas grupo;
        for (int i = 0; i < kLinhas; ++i)
            log.information("lote-" + std::to_string(i));
    }
    int escrito[2];
    ASSERT_EQ(0, pipe(escrito));
    const auto inicio = std::chrono::steady_clock::now();
    std::vector<int> filhos;
    double maisLonga = 0;
    // A fork every few milliseconds until the lot's last line is in the file (the children's
    // lines, which go there too, are far fewer than the tail read).
    const std::string ultima = ") lote-" + std::to_string(kLinhas - 1) + "\n";
    const auto loteEscrito = [&] {
        // As far as the file reached at the start: the lot goes on growing it meanwhile.
        const auto tamanho = static_cast<std::streamoff>(fs::file_size(arquivo));
        std::string fim(static_cast<std::size_t>(std::min<std::streamoff>(tamanho, 256 * 1024)), '\0');
        std::ifstream in(arquivo, std::ios::binary);
        in.seekg(tamanho - static_cast<std::streamoff>(fim.size()));
        in.read(fim.data(), static_cast<std::streamsize>(fim.size()));
        return fim.find(ultima) != std::string::npos;
    };
    ASSERT_TRUE(pollUntil([&] {
        const auto garfo = std::chrono::steady_clock::now();
        const int n = static_cast<int>(filhos.size());
        filhos.push_back(startChildProcess([n, &escrito] {
            char c = 0;
            if (read(escrito[0], &c, 1) != 1)
                return 1;
            Poco::Logger::get("Fila::lote").information("filho-" + std::to_string(n));
            return 0;
        }));
        maisLonga = std::max(
            maisLonga, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - garfo).count());
        return loteEscrito();
    }));
    const double lote = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - inicio).count();
    EXPECT_EQ(static_cast<ssize_t>(filhos.size()), write(escrito[1], std::string(filhos.size(), '!').data(), filhos.size()));
    close(escrito[0]);
    close(escrito[1]);
    for (const int filho : filhos)
        EXPECT_EQ(std::optional<int>(0), waitForChildProcess(filho, timeLeft()));
    VudIvaConf::descarregaLog(true);
    EXPECT_GE(filhos.size(), 2u) << "the lot took " << lote << " ms";
    EXPECT_LT(maisLonga * 5, lote) << "a fork waited " << maisLonga << " ms for a lot written in " << lote << " ms";

    // The file channel writes a text and its line's end apart: a child's line may land between
    // the two, at the end of the lot's last line.
    int proxima = 0;
    std::vector<int> dosFilhos(filhos.size());
    const std::string texto = readFile(arquivo);
    const std::regex marca("\\) (lote|filho)-([0-9]+)");
    for (std::sregex_iterator m(texto.begin(), texto.end(), marca), fim; m != fim; ++m) {
        if ((*m)[1] == "lote")
            EXPECT_EQ(std::to_string(proxima++), (*m)[2].str()) << "a line of the lot lost, repeated or moved";
        else
            ++dosFilhos.at(std::stoul((*m)[2].str()));
    }
    EXPECT_EQ(kLinhas, proxima);
    EXPECT_EQ(std::vector<int>(filhos.size(), 1), dosFilhos);
}

// A new store takes the log from the last one while the queue still writes a long lot into the
// last one's file: that file's close waits between two writes (the writer reads the file
// channel's state after each, which the close frees; the sanitizer pass sees it), and every line
// of every lot is in the log folder once, in its order.
TEST_F(VudIvaConfTest, ANewStoresLogReplacesTheLastWhileTheQueueWritesIntoIt)
{
    const auto usuario = TestStore::newUser();
    auto conf = std::make_unique<VudIvaConf>();
    const std::string pasta = conf->logPath();
    VudIvaConf::escreveLogEmSegundoPlano();
    Poco::Logger& log = Poco::Logger::get("Fila::troca");
    constexpr int kLotes = 8;
    constexpr int kLinhas = 20000;
    for (int lote = 0; lote < kLotes; ++lote) {
        {
            const VudIvaConf::LinhasJuntas grupo;
            for (int i = 0; i < kLinhas; ++i)
                log.information("troca-" + std::to_string(lote) + "-" + std::to_string(i));
        }
        conf = std::make_unique<VudIvaConf>();
    }
    VudIvaConf::descarregaLog(true);

    std::vector<int> proxima(kLotes, 0);
    const std::regex marca("\\) troca-([0-9]+)-([0-9]+)");
    for (const auto& entry : fs::directory_iterator(pasta)) {
        const std::string texto = readFile(entry.path());
        for (std::sregex_iterator m(texto.begin(), texto.end(), marca), fim; m != fim; ++m)
            EXPECT_EQ(proxima.at(std::stoul((*m)[1].str()))++, std::stoi((*m)[2].str()))
                << "a line lost, repeated or moved in " << entry.path();
    }
    EXPECT_EQ(std::vector<int>(kLotes, kLinhas), proxima);
}

// A process that logs in the background and then exits or crashes: the lines it queued are in
// its file.
TEST(StoreChild, LogsInTheBackgroundAndEnds)
{
    if (!isTestChild())
        GTEST_SKIP() << "run by VudIvaConfTest.QueuedLinesReachTheFileWhenTheProcessEnds";
    VudIvaConf::getInstance();
    VudIvaConf::escreveLogEmSegundoPlano();
    Qor::KMS::Util::registraSinais();
    const std::string fim = std::getenv("FIM");
    Poco::Logger& log = Poco::Logger::get("Fila::fim");
    for (int i = 0; i < 50; ++i) {
        log.information("linha " + std::to_string(i) + " antes de " + fim);
        // As the signing path logs: handed to the queue without a copy.
        Qor::registra(log, Poco::Message::PRIO_INFORMATION, "registrada " + std::to_string(i) + " antes de " + fim);
    }
    if (fim == "exit")
        std::exit(3);
    if (fim == "abort")
        std::abort();
    *static_cast<volatile int*>(nullptr) = 1;
}

TEST_F(VudIvaConfTest, QueuedLinesReachTheFileWhenTheProcessEnds)
{
    const auto usuario = TestStore::newUser();
    VudIvaConf conf;
    const struct {
        const char* fim;
        int codigo;
    } casos[] = {{"exit", 3}, {"abort", 128 + SIGABRT}, {"segv", 128 + SIGSEGV}};
    for (const auto& caso : casos) {
        ASSERT_EQ(caso.codigo, runTestInChild("StoreChild.LogsInTheBackgroundAndEnds", {{"FIM", caso.fim}}))
            << caso.fim;
        std::string todos;
        for (const auto& entry : fs::directory_iterator(conf.logPath()))
            todos += readFile(entry.path());
        for (int i = 0; i < 50; ++i)
            for (const char* comeco : {"linha ", "registrada "})
                EXPECT_NE(std::string::npos,
                          todos.find(comeco + std::to_string(i) + " antes de " + caso.fim + "\n"))
                    << comeco << caso.fim << " " << i;
    }
}

TEST_F(VudIvaConfTest, AHostsOwnRootChannelIsKept)
{
    class HostChannel : public Poco::Channel {
    public:
        void log(const Poco::Message&) override {}
    };
    Poco::Logger& root = Poco::Logger::root();
    Poco::Channel::Ptr before = root.getChannel();
    const int levelBefore = root.getLevel();
    Poco::AutoPtr<HostChannel> host(new HostChannel);
    root.setChannel(host);
    root.setLevel(Poco::Message::PRIO_WARNING);

    VudIvaConf conf;
    EXPECT_EQ(host.get(), root.getChannel().get());
    EXPECT_EQ(Poco::Message::PRIO_WARNING, VudIvaConf::nivelLog());
    EXPECT_EQ("", conf.logPath());

    root.setChannel(before);
    root.setLevel(levelBefore);
}
