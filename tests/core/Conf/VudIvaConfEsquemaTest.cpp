/*
 * Runs the schema migration on database files built by hand. writeDatabase composes a file as an
 * older version would hold it, constructing a VudIvaConf then brings it to version 11, and
 * schemaOf compares the result with the template database of the install folder. FalhaNaInstrucao
 * hooks into SQLite to break one chosen write statement, so that an interrupted start can be tried
 * at each point. The file must be written before the VudIvaConf is constructed, since the
 * migration and its errors come from the constructor. Further tests cover migrated settings,
 * column lookup and the weblog trigger.
 */
#include <Qor/KMS/Conf/Excecoes.h>
#include <Qor/KMS/Conf/VudIvaConf.h>

#include <LogCapture.h>
#include <TestEnvironment.h>
#include <TestStore.h>

#include <Poco/AutoPtr.h>
#include <Poco/Data/Session.h>
#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <cctype>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace fs = std::filesystem;
using Qor::KMS::Conf::VudIvaConf;
using namespace Qor::Test;

namespace {

// The tables every version had, with chave_usuario and token_assinatura as version 1 knew them.
const char* const kVersao1 =
    "CREATE TABLE configuracao(nome TEXT PRIMARY KEY NOT NULL, valor TEXT);"
    "CREATE TABLE usuario(id TEXT PRIMARY KEY NOT NULL, token_cifrado TEXT);"
    "CREATE TABLE compartimento(uuid TEXT PRIMARY KEY NOT NULL, identificador TEXT, hsm TEXT, tipo TEXT,"
    " titular TEXT, cpfCnpjTitular TEXT, vinculo TEXT, cnpjVinculo TEXT, usuario_id TEXT);"
    "CREATE TABLE chave_usuario(uuid TEXT PRIMARY KEY NOT NULL, identificador TEXT, chave_publica_der TEXT,"
    " certificado_der TEXT, requisicao TEXT, compartimento_uuid TEXT, habilitado BOOLEAN);"
    "CREATE TABLE certificado_autoridade(id_fingerprint TEXT PRIMARY KEY NOT NULL, der TEXT);"
    "CREATE TABLE cadeia_certificado(id_certificado_usuario TEXT NOT NULL, id_certificado_autoridade TEXT NOT NULL,"
    " PRIMARY KEY(id_certificado_usuario, id_certificado_autoridade));"
    "CREATE TABLE token_assinatura(uuid TEXT PRIMARY KEY,id_chave TEXT,token_cifrado TEXT NOT NULL,"
    "validade timestamp NOT NULL,aplicacao TEXT NOT NULL);";

// What each later version added, as the migration adds it.
const char* const kVersao3 =
    "CREATE TABLE temp_token_assinatura(uuid TEXT PRIMARY KEY,id_chave TEXT,uuid_compartimento TEXT,"
    "token_cifrado TEXT NOT NULL,validade timestamp NOT NULL,aplicacao TEXT NOT NULL,FOREIGN KEY(id_chave) "
    "REFERENCES chave_usuario(uuid) ON DELETE CASCADE,FOREIGN KEY(uuid_compartimento) REFERENCES "
    "compartimento(uuid) ON DELETE CASCADE);"
    "INSERT INTO temp_token_assinatura(uuid, id_chave, token_cifrado, validade, aplicacao) "
    "SELECT uuid, id_chave, token_cifrado, validade, aplicacao FROM token_assinatura;"
    "DROP TABLE token_assinatura;"
    "ALTER TABLE temp_token_assinatura RENAME TO token_assinatura;";
// The trigger's line breaks and spaces count, because schemaOf compares trigger text as stored.
// When an insert brings the table to 200 rows, the 100 with the lowest ids are deleted.
const char* const kVersao5 =
    "CREATE TABLE IF NOT EXISTS weblog(id_weblog INTEGER PRIMARY KEY AUTOINCREMENT,date_time TEXT NOT NULL,"
    "pid TEXT NOT NULL,window TEXT NOT NULL,url TEXT NOT NULL);"
    "CREATE TRIGGER IF NOT EXISTS weblog_cleanup AFTER INSERT ON weblog WHEN (SELECT COUNT(*) FROM weblog) > 199\n"
    "BEGIN\nDELETE FROM weblog \nWHERE id_weblog IN (SELECT id_weblog FROM weblog ORDER BY id_weblog ASC LIMIT "
    "100);\nEND;";
// Kept apart from kProdutoRestricao so that a case can have this column alone, as one version 8
// file does in the migration test.
const char* const kPossuiRestricao =
    "ALTER TABLE chave_usuario ADD COLUMN possui_restricao_uso BOOLEAN NOT NULL DEFAULT(0);";
const char* const kProdutoRestricao =
    "ALTER TABLE chave_usuario ADD COLUMN produto_restricao_uso TEXT NOT NULL DEFAULT('');";

std::string templateFile()
{
    return TestStore::installFolder() + "/resources/db.db";
}

// A database file at an older version, with some rows the migration must keep or change.
void writeDatabase(unsigned version, const std::string& extra = "")
{
    fs::create_directories(TestStore::userFolder());
    writeFile(TestStore::dbFile(), "");
    std::string sql = kVersao1;
    // Version 2 gets the same tables as 1, version 4 the same as 3, and 5 to 9 differ only in the
    // version row unless extra adds something.
    if (version >= 3)
        sql += kVersao3;
    if (version >= 5)
        sql += kVersao5;
    if (version >= 10)
        sql += std::string(kPossuiRestricao) + kProdutoRestricao;
    // The extra statements run before the common rows, so a setting they insert must not be one of
    // the three below: nome is the primary key and the second insert would fail.
    sql += extra;
    // The token insert names its columns and leaves out uuid_compartimento, which exists only from
    // version 3 on, so it fits both forms of the table.
    sql += "INSERT INTO configuracao VALUES('versaoBD', '" + std::to_string(version) +
           "');INSERT INTO configuracao VALUES('versaoKMS', '4.0.0');"
           "INSERT INTO configuracao VALUES('combox_index.preautoriza', '3');"
           "INSERT INTO token_assinatura(uuid, id_chave, token_cifrado, validade, aplicacao) "
           "VALUES('tok-1', 'chave-1', 'cifrado', 99999999999, 'app.exe');";
    execDb(TestStore::dbFile(), sql);
}

// Tables with their columns, indexes and triggers: what must match between two databases.
std::map<std::string, std::string> schemaOf(const std::string& file)
{
    std::map<std::string, std::string> schema;
    for (const auto& row : queryDb(file, "SELECT type, name, tbl_name, sql FROM sqlite_master")) {
        const std::string key = row[0] + " " + row[1];
        // Tables are compared by the position, name, type, NOT NULL, default and primary key of
        // each column, because a table altered column by column keeps a different CREATE text from
        // one made in a single statement. Everything else is compared by its stored SQL.
        if (row[0] == "table") {
            std::string columns = "on " + row[2] + ":";
            for (const auto& c : queryDb(file, "PRAGMA table_info(" + row[1] + ")"))
                columns += " [" + c[0] + " " + c[1] + " " + c[2] + " " + c[3] + " " + c[4] + " " + c[5] + "]";
            schema[key] = columns;
        } else {
            schema[key] = "on " + row[2] + ": " + row[3];
        }
    }
    return schema;
}

std::string setting(const std::string& name)
{
    return settingIn(TestStore::dbFile(), name);
}

// Fails the nth statement that writes to one database file, on whatever connection runs it, as
// a crash or an I/O error would: SQLite aborts the statement through its progress callback.
// With 0 it only counts them. Every connection opened meanwhile is watched.
class FalhaNaInstrucao {
public:
    // The state is filled in before the hook is registered, so a connection opened right
    // afterwards finds its target. Connections already open are not watched, hence this object
    // must exist before the VudIvaConf under test. The state is shared by the process: two such
    // objects alive together would overwrite each other's.
    FalhaNaInstrucao(const std::string& arquivo, int enesima)
    {
        std::lock_guard<std::mutex> trava(estado().mutex);
        estado() = Estado{};
        estado().arquivo = fs::path(arquivo).lexically_normal();
        estado().alvo = enesima;
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(aoAbrir));
    }
    ~FalhaNaInstrucao()
    {
        // Cancelling keeps further connections from being hooked, but those still open keep their
        // callbacks; with the path cleared, aoComecar ignores what they run.
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(aoAbrir));
        std::lock_guard<std::mutex> trava(estado().mutex);
        estado().arquivo.clear();
    }
    int contadas() const
    {
        std::lock_guard<std::mutex> trava(estado().mutex);
        return estado().contadas;
    }

private:
    struct Estado {
        std::mutex mutex;
        fs::path arquivo;
        int alvo = 0, contadas = 0;
        bool armada = false;
        // A std::mutex cannot be assigned, so the default operator would be deleted. Leaving it
        // out also lets the constructor reset the state while holding that very mutex.
        Estado& operator=(const Estado& o)
        {
            arquivo = o.arquivo;
            alvo = o.alvo;
            contadas = o.contadas;
            armada = o.armada;
            return *this;
        }
    };
    static Estado& estado()
    {
        static Estado e;
        return e;
    }
    // SQLite calls this as a statement starts, with the statement and its SQL text. Statements run
    // by a trigger are announced as a comment starting with "--", which is no write verb, so they
    // do not count.
    static int aoComecar(unsigned, void*, void* instrucao, void* texto)
    {
        const char* sql = static_cast<const char*>(texto);
        const char* nome = sqlite3_db_filename(sqlite3_db_handle(static_cast<sqlite3_stmt*>(instrucao)), "main");
        if (sql == nullptr || nome == nullptr)
            return 0;
        std::string verbo;
        // Takes the first word in capitals: "create table x" gives "CREATE". Eight letters are
        // enough, as the longest verb in escritas has six. The cast is needed because toupper is
        // undefined for negative values.
        for (const char* c = sql; *c && *c != ' ' && verbo.size() < 8; ++c)
            verbo += static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
        static const std::set<std::string> escritas = {"CREATE", "INSERT", "DROP", "ALTER", "UPDATE", "DELETE"};
        std::lock_guard<std::mutex> trava(estado().mutex);
        if (estado().arquivo.empty() || fs::path(nome).lexically_normal() != estado().arquivo || !escritas.count(verbo))
            return 0;
        // With alvo 3 the third write arms the failure. With alvo 0 the raised count is at least 1
        // and never matches.
        if (++estado().contadas == estado().alvo)
            estado().armada = true;
        // SQLite ignores what a trace callback returns, so the statement cannot be stopped from
        // here; aoProgredir does it.
        return 0;
    }
    // A non-zero result interrupts the running statement. exchange disarms in the same step, so
    // one statement fails and the rollback that follows can run.
    static int aoProgredir(void*)
    {
        std::lock_guard<std::mutex> trava(estado().mutex);
        return std::exchange(estado().armada, false) ? 1 : 0;
    }
    static int aoAbrir(sqlite3* banco, char**, const sqlite3_api_routines*)
    {
        sqlite3_trace_v2(banco, SQLITE_TRACE_STMT, aoComecar, nullptr);
        // A period of 1 asks for the callback as often as possible, so that even a very short
        // statement is caught.
        sqlite3_progress_handler(banco, 1, aoProgredir, nullptr);
        return SQLITE_OK;
    }
};

class SchemaTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestStore::install();
        usuario_ = TestStore::newUser();
    }

    std::unique_ptr<Qor::Test::ScopedEnv> usuario_;
};

} // namespace

TEST_F(SchemaTest, EveryOlderVersionMigratesToTheTemplatesSchema)
{
    const auto expected = schemaOf(templateFile());
    ASSERT_EQ(1u, expected.count("trigger weblog_cleanup"));
    const struct {
        unsigned version;
        const char* extra; // the state of an installation that a step must cope with
    } cases[] = {
        {1, ""}, {2, ""}, {3, ""}, {4, ""}, {5, ""}, {6, ""}, {7, ""}, {8, ""}, {9, ""}, {10, ""},
        {8, kPossuiRestricao},
        {9, "ALTER TABLE chave_usuario ADD COLUMN possui_restricao_uso BOOLEAN NOT NULL DEFAULT(0);"
            "ALTER TABLE chave_usuario ADD COLUMN produto_restricao_uso TEXT NOT NULL DEFAULT('');"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.version) + " " + c.extra);
        const auto usuario = TestStore::newUser();
        writeDatabase(c.version, c.extra);
        {
            VudIvaConf conf;
            EXPECT_EQ(11u, conf.versaoInterna());
        }
        EXPECT_EQ(expected, schemaOf(TestStore::dbFile()));
        EXPECT_EQ("4.10.0", setting("versaoKMS"));
        // Only a start from version 1 resets this setting to 0; from version 2 on, the 3 written
        // by writeDatabase stays.
        EXPECT_EQ(c.version == 1 ? "0" : "3", setting("combox_index.preautoriza"));
        // The key token survives the rebuild of its table.
        EXPECT_EQ((std::vector<std::vector<std::string>>{{"tok-1", "chave-1", "", "app.exe"}}),
                  queryDb(TestStore::dbFile(), "SELECT uuid, id_chave, uuid_compartimento, aplicacao FROM token_assinatura"));
    }
}

// A start that fails at any statement of the migration (a crash, a full disk, a busy error)
// leaves the database as it was, and the next start migrates it whole.
TEST_F(SchemaTest, AMigrationInterruptedAtAnyStatementLeavesTheDatabaseAsItWas)
{
    const auto migrado = schemaOf(templateFile());
    int total = 0;
    {
        const auto usuario = TestStore::newUser();
        writeDatabase(1);
        // A target of 0 makes this a dry run that counts the writes of a whole migration. It is
        // declared before conf so that it sees the connection open.
        FalhaNaInstrucao conta(TestStore::dbFile(), 0);
        VudIvaConf conf;
        total = conta.contadas();
    }
    ASSERT_GE(total, 12); // the settings, every step's statements, the new version
    for (int n = 1; n <= total; ++n) {
        SCOPED_TRACE("statement " + std::to_string(n) + " of " + std::to_string(total));
        const auto usuario = TestStore::newUser();
        writeDatabase(1);
        const auto antes = schemaOf(TestStore::dbFile());
        {
            FalhaNaInstrucao falha(TestStore::dbFile(), n);
            EXPECT_ANY_THROW(VudIvaConf());
        }
        const auto depois = schemaOf(TestStore::dbFile());
        // Either outcome is accepted: a failure before the commit leaves the old schema, one in a
        // later statement the new. The version row must agree with the schema found.
        EXPECT_TRUE(depois == antes || depois == migrado) << "half a migration";
        EXPECT_EQ(depois == migrado ? "11" : "1", setting("versaoBD"));
        {
            // This start runs unwatched, as falha has gone out of scope, and must complete
            // whatever state was left.
            VudIvaConf conf;
            EXPECT_EQ(11u, conf.versaoInterna());
        }
        EXPECT_EQ(migrado, schemaOf(TestStore::dbFile()));
        EXPECT_EQ((std::vector<std::vector<std::string>>{{"tok-1", "chave-1", "", "app.exe"}}),
                  queryDb(TestStore::dbFile(), "SELECT uuid, id_chave, uuid_compartimento, aplicacao FROM token_assinatura"));
    }
}

// Earlier versions ran the rebuild of token_assinatura statement by statement, without a
// transaction, and a file may have been left after any of them with its version still 2.
TEST_F(SchemaTest, ATokenTableLeftHalfRebuiltByAnEarlierVersionIsCompletedWithEveryRow)
{
    const char* const passos[] = {
        "CREATE TABLE temp_token_assinatura(uuid TEXT PRIMARY KEY,id_chave TEXT,uuid_compartimento TEXT,"
        "token_cifrado TEXT NOT NULL,validade timestamp NOT NULL,aplicacao TEXT NOT NULL,FOREIGN KEY(id_chave) "
        "REFERENCES chave_usuario(uuid) ON DELETE CASCADE,FOREIGN KEY(uuid_compartimento) REFERENCES "
        "compartimento(uuid) ON DELETE CASCADE);",
        ("INSERT INTO temp_token_assinatura(uuid, id_chave, token_cifrado, validade, aplicacao) "
         "SELECT uuid, id_chave, token_cifrado, validade, aplicacao FROM token_assinatura;"),
        "DROP TABLE token_assinatura;",
        "ALTER TABLE temp_token_assinatura RENAME TO token_assinatura;",
    };
    const auto migrado = schemaOf(templateFile());
    const std::vector<std::vector<std::string>> tokens = {
        {"tok-1", "chave-1", "", "cifrado", "99999999999", "app.exe"},
        {"tok-2", "chave-2", "", "outro", "88888888888", "firefox"},
    };
    // After 1 statement the temporary table stands empty beside the full one; after 2 both hold
    // the rows; after 3 only the temporary one exists; after 4 the table has its final form but
    // the version row still says 2. Each start must end with both tokens, none lost and none
    // doubled.
    for (std::size_t feitos = 1; feitos <= std::size(passos); ++feitos) {
        SCOPED_TRACE(std::to_string(feitos) + " statements done");
        const auto usuario = TestStore::newUser();
        // tok-2 goes in before the steps, next to tok-1 from writeDatabase, so the copying step
        // covers both rows.
        std::string sql = "INSERT INTO token_assinatura(uuid, id_chave, token_cifrado, validade, aplicacao) "
                          "VALUES('tok-2', 'chave-2', 'outro', 88888888888, 'firefox');";
        for (std::size_t i = 0; i < feitos; ++i)
            sql += passos[i];
        writeDatabase(2);
        execDb(TestStore::dbFile(), sql);
        {
            VudIvaConf conf;
            EXPECT_EQ(11u, conf.versaoInterna());
        }
        EXPECT_EQ(migrado, schemaOf(TestStore::dbFile()));
        EXPECT_EQ(tokens, queryDb(TestStore::dbFile(), "SELECT uuid, id_chave, uuid_compartimento, token_cifrado, "
                                                       "validade, aplicacao FROM token_assinatura ORDER BY uuid"));
    }
}

TEST_F(SchemaTest, ServiceAddressesGetTheSecureScheme)
{
    // A bare host gains the scheme; an address that already has https, in capitals or not, stays
    // as it is, and an empty one stays empty.
    const struct {
        const char* stored;
        const char* migrated;
    } cases[] = {
        {"kms.keyhub.example", "https://kms.keyhub.example"},
        {"https://kms.keyhub.example", "https://kms.keyhub.example"},
        {"HTTPS://kms.keyhub.example", "HTTPS://kms.keyhub.example"},
        {"", ""},
        {"http://kms.keyhub.example", "https://http://kms.keyhub.example"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        const auto usuario = TestStore::newUser();
        std::string rows;
        for (const char* name : {"kms.url", "portal.url", "proxy.url"})
            rows += std::string("INSERT INTO configuracao VALUES('") + name + "', '" + c.stored + "');";
        writeDatabase(7, rows);
        VudIvaConf conf;
        EXPECT_EQ(c.migrated, conf.getUrlWs());
        EXPECT_EQ(c.migrated, conf.getUrlPortal());
        EXPECT_EQ(c.migrated, conf.getProxyURL());
    }
}

TEST_F(SchemaTest, VersionZeroRunsNoStepAndIsMarkedCurrent)
{
    // The file has the tables of version 1 but calls itself 0. It ends up marked 11, while the
    // absent weblog table and the kept setting show that no step ran.
    writeDatabase(0);
    VudIvaConf conf;
    EXPECT_EQ(11u, conf.versaoInterna());
    EXPECT_EQ(0u, schemaOf(TestStore::dbFile()).count("table weblog"));
    EXPECT_EQ("3", setting("combox_index.preautoriza"));
}

TEST_F(SchemaTest, AnUnreadableVersionStopsTheStart)
{
    writeDatabase(1);
    // Text that is no number must stop the constructor instead of passing for some version, and
    // the row must be left as found.
    execDb(TestStore::dbFile(), "UPDATE configuracao SET valor='onze' WHERE nome='versaoBD'");
    EXPECT_THROW(VudIvaConf(), Poco::SyntaxException);
    EXPECT_EQ("onze", setting("versaoBD"));
}

TEST_F(SchemaTest, ColumnExistence)
{
    VudIvaConf conf;
    auto session = conf.getDbSession();
    // Column names match only in their exact case, and a table that does not exist gives false,
    // not an error.
    EXPECT_TRUE(Qor::KMS::Conf::existeColunaNaTabela(*session, "chave_usuario", "validade_vinculo"));
    EXPECT_FALSE(Qor::KMS::Conf::existeColunaNaTabela(*session, "chave_usuario", "VALIDADE_VINCULO"));
    EXPECT_FALSE(Qor::KMS::Conf::existeColunaNaTabela(*session, "nao_existe", "uuid"));
    // An empty name passes the check and fails as a statement.
    EXPECT_THROW(Qor::KMS::Conf::existeColunaNaTabela(*session, "", "uuid"), Poco::Exception);

    Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::Conf::existeColunaNaTabela"));
    // Each name holds a character outside a plain identifier: a semicolon, a space, a parenthesis
    // or a hyphen. Each refusal also logs one line, counted below.
    for (const char* name : {"chave_usuario;", "chave usuario", "chave_usuario) --", "tabela-x"})
        EXPECT_THROW(Qor::KMS::Conf::existeColunaNaTabela(*session, name, "uuid"), Qor::KMS::Conf::ExcecaoConfig)
            << name;
    log->detach();
    ASSERT_EQ(4u, log->lines().size());
    EXPECT_EQ("Throw: ExcecaoConfig() Nome de tabela inválido: chave_usuario;", log->lines()[0]);
}

TEST_F(SchemaTest, TheWebLogTriggerBoundsTheTable)
{
    VudIvaConf conf;
    std::string sql = "BEGIN;";
    // With the trigger of kVersao5 the table falls to 100 rows at inserts 200, 300 and 400, and
    // the last 50 leave 150, within the limit checked below.
    for (int i = 0; i < 450; ++i)
        sql += "INSERT INTO weblog(date_time, pid, window, url) VALUES('t', '1', 'w', 'u');";
    execDb(TestStore::dbFile(), sql + "COMMIT;");
    EXPECT_LE(std::stoi(queryDb(TestStore::dbFile(), "SELECT COUNT(*) FROM weblog")[0][0]), 200);
}
