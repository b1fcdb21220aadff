// The web-log host as the browser runs it: one frame on standard input, the same frame on
// standard output, one row in the web log, and an exit status that says whether both happened.

#include "FirefoxDeTeste.h"
#include "MensagemNativa.h"
#include "Poll.h"
#include "TestEnvironment.h"
#include "TestStore.h"
#include "WebLogger.h"

#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/Platform/Clock.h>
#include <Qor/Platform/ProcessTable.h>

#include <Poco/Pipe.h>
#include <Poco/Process.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace Qor::Test;
using namespace Qor::KMS::WebLogger;
using namespace std::chrono_literals;

namespace {

std::string tamanhoLE(std::uint32_t n)
{
    std::string b;
    for (int i = 0; i < 4; ++i)
        b += static_cast<char>((n >> (8 * i)) & 0xFF);
    return b;
}

std::string quadro(const std::string& json) { return tamanhoLE(static_cast<std::uint32_t>(json.size())) + json; }

struct Linha {
    std::string date_time, window, pid, url;
};

std::vector<Linha> linhas()
{
    std::vector<Linha> r;
    for (const auto& l : queryDb(TestStore::dbFile(), "SELECT date_time, window, pid, url FROM weblog ORDER BY id_weblog"))
        r.push_back({l.at(0), l.at(1), l.at(2), l.at(3)});
    return r;
}

struct Execucao {
    int codigo = -1;
    std::string saida;
    int pid = 0;
};

// Runs the host with the bytes as its standard input (a file: the input ends where they end)
// and its standard output in a file, or in a pipe nobody reads. `antes` is bash set-up run in
// the host's own process before it starts (limits, environment, its name).
Execucao roda(const std::string& entrada, const std::string& antes = "", bool semLeitor = false)
{
    const std::string pasta = freshFolder("execucao");
    writeFile(pasta + "/entrada", entrada);
    const std::string script = antes + " exec \"$0\" < \"$1\"" + (semLeitor ? "" : " > \"$2\"");
    Poco::Pipe saida;
    Poco::ProcessHandle processo = Poco::Process::launch(
        "/bin/bash", {"-c", script, WEBLOGGER_BIN, pasta + "/entrada", pasta + "/saida"}, nullptr,
        semLeitor ? &saida : nullptr, nullptr);
    if (semLeitor)
        saida.close(Poco::Pipe::CLOSE_READ);
    Execucao e;
    e.pid = processo.id();
    if (!pollUntil([&] { return (e.codigo = processo.tryWait()) != -1; }, 60s)) {
        Poco::Process::kill(processo);
        processo.wait();
        ADD_FAILURE() << "weblogger did not end";
    }
    if (!semLeitor)
        e.saida = readFile(pasta + "/saida");
    return e;
}

class WebLoggerTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        TestStore::install();
        Qor::KMS::Conf::VudIvaConf::getInstance(false);
    }
    void SetUp() override { execDb(TestStore::dbFile(), "DELETE FROM weblog"); }
};

} // namespace

TEST_F(WebLoggerTest, OneFrameInOneRowAndTheSameFrameOutOrNothingAtAll)
{
    const std::string extras = "{ \"tab\" :7,\"url\":\"https://x.example/p?q=1\",  \"z\":[1,{\"b\":null}]}";
    // 26 bytes: the length's first byte is 0x1A, and CR LF lies between members.
    const std::string quebras = "{\"url\":\"a\",\r\n\"x\":\"bcdefg\"}";
    ASSERT_EQ(quebras.size(), 0x1Au);
    struct Caso {
        const char* nome;
        std::string entrada;
        int codigo;
        const char* url;  // the row's url and the reply: the frame at the head of the input;
                          // nullptr: no row, no reply
        const char* antes; // shell set-up of the host's process
    };
    const Caso casos[] = {
        {"19 bytes", std::string("\x0f\0\0\0", 4) + "{\"url\":\"a.b/c\"}", 0, "a.b/c", ""},
        {"url is a number", quadro("{\"url\":5}"), 0, "5", ""},
        {"other members echoed as sent", quadro(extras), 0, "https://x.example/p?q=1", ""},
        {"CR LF and 0x1A inside", quadro(quebras), 0, "a", ""},
        {"a raw control byte in a string is not JSON", quadro("{\"url\":\"a\x1a\"}"), SAIDA_MENSAGEM_INVALIDA,
         nullptr, ""},
        {"bytes after the frame are not read", quadro("{\"url\":\"u\"}") + "lixo", 0, "u", ""},
        {"white space after the object", quadro("{\"url\":\"w\"} \r\n\t "), 0, "w", ""},
        {"0xFF after the object", quadro("{\"url\":\"a\"}\xff"), SAIDA_MENSAGEM_INVALIDA, nullptr, ""},
        {"0xFF after the object and a blank", quadro("{\"url\":\"a\"} \xff"), SAIDA_MENSAGEM_INVALIDA, nullptr, ""},
        {"a NUL after the object", quadro(std::string("{\"url\":\"a\"}\0", 12)), SAIDA_MENSAGEM_INVALIDA, nullptr, ""},
        {"text after the object", quadro("{\"url\":\"a\"}x"), SAIDA_MENSAGEM_INVALIDA, nullptr, ""},
        {"a second object", quadro("{\"url\":\"a\"}{\"url\":\"b\"}"), SAIDA_MENSAGEM_INVALIDA, nullptr, ""},
        {"braces inside the url", quadro("{\"url\":\"a}\\\"}\"} "), 0, "a}\"}", ""},
        {"zero length", tamanhoLE(0), SAIDA_MENSAGEM_INVALIDA, nullptr, ""},
        {"three length bytes", std::string("\x05\0\0", 3), SAIDA_MENSAGEM_INVALIDA, nullptr, ""},
        {"no input", "", SAIDA_MENSAGEM_INVALIDA, nullptr, ""},
        {"body short of its length", tamanhoLE(20) + "{\"url\":\"a\"}", SAIDA_MENSAGEM_INVALIDA, nullptr, ""},
        // Trusting the length would reserve 4 GiB and then read EOF forever; under a 1 GiB
        // address-space limit that ends in an allocation failure or an endless loop.
        {"length 0xFFFFFFFF with 10 bytes", tamanhoLE(0xFFFFFFFF) + "{\"url\":\"a", SAIDA_MENSAGEM_INVALIDA,
         nullptr, "ulimit -v 1048576 &&"},
        {"one byte over the maximum", tamanhoLE(TAMANHO_MAXIMO_MENSAGEM + 1) + "{}", SAIDA_MENSAGEM_INVALIDA,
         nullptr, ""},
        {"not JSON", quadro("url=a.b/c"), SAIDA_MENSAGEM_INVALIDA, nullptr, ""},
        {"not an object", quadro("[\"url\", \"a\"]"), SAIDA_MENSAGEM_INVALIDA, nullptr, ""},
        {"url missing", quadro("{\"endereco\":\"a.b/c\"}"), SAIDA_MENSAGEM_INVALIDA, nullptr, ""},
        {"url null", quadro("{\"url\":null}"), SAIDA_MENSAGEM_INVALIDA, nullptr, ""},
        // A read-only installation writes no row, and the browser still gets its reply.
        {"virtualised installation", quadro("{\"url\":\"v\"}"), 0, nullptr, "export KEYHUB_VIRTUALISED=1;"},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        execDb(TestStore::dbFile(), "DELETE FROM weblog");
        const std::int64_t antes = Qor::Platform::Clock::nowFileTime();
        const Execucao e = roda(caso.entrada, caso.antes);
        const std::int64_t depois = Qor::Platform::Clock::nowFileTime();

        EXPECT_EQ(e.codigo, caso.codigo) << logDoProcesso(e.pid);
        const std::vector<Linha> r = linhas();
        if (caso.codigo != 0) {
            EXPECT_EQ(e.saida, "");
            EXPECT_TRUE(r.empty());
            // The reason is in keyhub's log file of that process, never on the output.
            EXPECT_NE(logDoProcesso(e.pid).find("Mensagem do navegador recusada"), std::string::npos) << logDoProcesso(e.pid);
            continue;
        }
        const std::uint32_t tamanho = static_cast<unsigned char>(caso.entrada[0])
                                      | static_cast<unsigned char>(caso.entrada[1]) << 8;
        EXPECT_EQ(e.saida, caso.entrada.substr(0, 4 + tamanho));
        if (caso.url == nullptr) {
            EXPECT_TRUE(r.empty());
            continue;
        }
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].url, caso.url);
        // No browser above the test: the row says so rather than naming another process.
        EXPECT_EQ(r[0].pid, "4294967295");
        EXPECT_EQ(r[0].window, "");
        const std::int64_t quando = std::stoll(r[0].date_time);
        EXPECT_GE(quando, antes);
        EXPECT_LE(quando, depois);
    }
}

// The store refuses the row: the browser gets no reply, and the run says it failed.
TEST_F(WebLoggerTest, ARowTheStoreRefusesGetsNoReply)
{
    execDb(TestStore::dbFile(), "CREATE TRIGGER recusa BEFORE INSERT ON weblog BEGIN SELECT RAISE(ABORT, 'recusado'); END");
    const Execucao e = roda(quadro("{\"url\":\"a\"}"));
    execDb(TestStore::dbFile(), "DROP TRIGGER recusa");

    EXPECT_EQ(e.codigo, SAIDA_FALHA);
    EXPECT_EQ(e.saida, "");
    EXPECT_TRUE(linhas().empty());
    EXPECT_NE(logDoProcesso(e.pid).find("Falha ao registrar a página"), std::string::npos) << logDoProcesso(e.pid);
}

// The reader went away: the host ends with its own exit status, not killed by the write, and
// does not claim success.
TEST_F(WebLoggerTest, AReplyNobodyReadsIsAFailure)
{
    const Execucao e = roda(quadro("{\"url\":\"a\"}"), "", true);
    EXPECT_EQ(e.codigo, SAIDA_RESPOSTA_NAO_ENVIADA) << logDoProcesso(e.pid);
    EXPECT_NE(logDoProcesso(e.pid).find("Resposta ao navegador não enviada"), std::string::npos);
}

// Started by a process whose executable is named as Firefox ESR names its main process: the
// row names that process, and the window text says the platform has no windows.
TEST_F(WebLoggerTest, TheBrowserIsTheAncestorNamedLikeIt)
{
    // The shell keeps its process (and so its pid) and takes the browser's name.
    const Execucao e = roda(quadro("{\"url\":\"https://a.example/\"}"),
                            "exec -a firefox-esr /bin/bash -c '\"$0\" < \"$1\" > \"$2\"; exit $?' \"$0\" \"$1\" \"$2\";");
    EXPECT_EQ(e.codigo, 0) << logDoProcesso(e.pid);
    const std::vector<Linha> r = linhas();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].pid, std::to_string(e.pid));
    EXPECT_EQ(r[0].window, "00000000");
    EXPECT_EQ(r[0].url, "https://a.example/");
}

namespace {

// This process at the end of a short chain: under the first process of the tree, or under a
// parent that has already ended (its entry names a parent the table no longer has).
class CadeiaCurta : public Qor::Platform::ProcessTable {
public:
    explicit CadeiaCurta(int pai) : pai_(pai) {}
    std::vector<Qor::Platform::ProcessEntry> snapshot() const override
    {
        return {{currentPid(), pai_, "weblogger", ""}, {1, 0, "init", ""}};
    }

private:
    int pai_;
};

using Arquivo = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

} // namespace

// A chain that ends before a browser shows up names no browser: the page is recorded without
// one, and the browser gets its reply.
TEST_F(WebLoggerTest, AShortProcessChainRecordsThePageWithNoBrowser)
{
    for (const int pai : {1, 999999}) {
        SCOPED_TRACE("parent " + std::to_string(pai));
        execDb(TestStore::dbFile(), "DELETE FROM weblog");
        Qor::Platform::ProcessTable::replace(std::make_shared<CadeiaCurta>(pai));
        Arquivo entrada(std::tmpfile(), &std::fclose);
        Arquivo saida(std::tmpfile(), &std::fclose);
        const std::string frame = quadro("{\"url\":\"https://a.example/\"}");
        std::fwrite(frame.data(), 1, frame.size(), entrada.get());
        std::rewind(entrada.get());

        const int codigo = executa(entrada.get(), saida.get());
        Qor::Platform::ProcessTable::replace(nullptr);

        EXPECT_EQ(codigo, SAIDA_CONCLUIDA);
        std::string resposta(frame.size() + 1, '\0');
        std::rewind(saida.get());
        resposta.resize(std::fread(resposta.data(), 1, resposta.size(), saida.get()));
        EXPECT_EQ(resposta, frame);
        const std::vector<Linha> r = linhas();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].url, "https://a.example/");
        EXPECT_EQ(r[0].pid, "4294967295");
        EXPECT_EQ(r[0].window, "");
    }
}
