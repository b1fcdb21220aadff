/*
 * Checks when a signature asked for by a web page is allowed under a compartment's domain
 * restrictions. Each check first stores a page record in the web log, as the browser extension
 * would, then calls verifyContextFromWeb with the permissions and a chosen time. The answer
 * depends on the page's origin, the record's age and whether its process id is that of the browser
 * above this process. The fixture supplies that browser through a replaced process table and moves
 * a shared static clock forward on every check, so records left by earlier checks do not
 * interfere.
 */
#include <Qor/KMS/Conf/Excecoes.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Conf/WebLogCtx.h>
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/Platform/Clock.h>
#include <Qor/Platform/ProcessTable.h>

#include <GuiStandIn.h>
#include <LogCapture.h>
#include <TestStore.h>

#include <gtest/gtest.h>

#include <chrono>

using Qor::KMS::OperacoesWebService;
using Qor::KMS::API::Compartimento;
using Qor::KMS::Conf::ExcecaoAssinarWeb;
using Qor::KMS::Conf::VudIvaConf;
using Qor::Test::GuiStandIn;
using Qor::Test::LogCapture;

namespace {

constexpr int CHROME = 4242;
// A file-time interval is 100 ns, so one second is 10,000,000 of them.
constexpr std::int64_t SEGUNDO = 10000000; // in file-time intervals

// This process as a tab of a browser process.
class ComNavegador : public Qor::Platform::ProcessTable {
public:
    std::vector<Qor::Platform::ProcessEntry> snapshot() const override
    {
        // This process is given CHROME as its parent, so a record with pid 4242 counts as coming
        // from its own browser.
        return {{Qor::Platform::ProcessTable::currentPid(), CHROME, "chrome-tab"}, {CHROME, 1, "chrome.exe"}};
    }
};

class RestricaoWebTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Qor::Test::TestStore::install();
        Qor::Platform::ProcessTable::replace(std::make_shared<ComNavegador>());
    }
    // The replacement is process-wide and would otherwise outlive the test.
    void TearDown() override { Qor::Platform::ProcessTable::replace(nullptr); }

    // Records the page as the browser extension does, idade intervals before the check, and
    // runs the check: true, or the refusal.
    bool verifica(const std::vector<Compartimento::restricao>& permissoes, const std::string& url,
                  std::int64_t idade = 1000, const std::string& pid = std::to_string(CHROME))
    {
        // The step must exceed the greatest age used, 60 s. A record dated 1 s after its check is
        // still older than the next one, which is dated 100 - 60 = 40 s after that same check.
        agora_ += 100 * SEGUNDO; // every check finds its own record as the newest
        Qor::KMS::Conf::WebLogCtx pagina;
        pagina.window = "00000000";
        pagina.pid = pid;
        // A negative idade dates the record after the check.
        pagina.date_time = std::to_string(agora_ - idade);
        pagina.url = url;
        VudIvaConf::getInstance(false).insertIntoWebLog(pagina);
        try {
            return OperacoesWebService::verifyContextFromWeb("c-web", permissoes, agora_);
        } catch (const ExcecaoAssinarWeb& e) {
            // Every refusal caught here must carry this same key, whatever its ground. Other
            // exception types pass through and fail the test.
            EXPECT_EQ(e.key(), "conf.erro.web.sincronizar");
            return false;
        }
    }

    // Builds restrictions that can allow a page: the flag must be true and the type exactly
    // "domain" in lower case, as the last two rows of the origin table show.
    static std::vector<Compartimento::restricao> dominios(std::initializer_list<const char*> padroes)
    {
        std::vector<Compartimento::restricao> r;
        for (const char* p : padroes)
            r.push_back({true, "domain", p});
        return r;
    }

    // Later than every record an earlier check of this process left.
    static inline std::int64_t agora_ = Qor::Platform::Clock::nowFileTime();
};

} // namespace

TEST_F(RestricaoWebTest, TheOriginItselfMustBeAnAllowedDomain)
{
    GuiStandIn gui;
    struct Caso {
        std::vector<Compartimento::restricao> permissoes;
        const char* url;
        bool passa;
    };
    const Caso casos[] = {
        {dominios({"example.com"}), "https://example.com/assinar", true},
        {dominios({"example.com"}), "https://www.example.com/x?y=1", true},
        {dominios({"EXAMPLE.com"}), "https://Example.COM/", true},
        {dominios({"example.com"}), "https://evil.example/?example.com", false},
        {dominios({"example.com"}), "https://evil.example/#https://example.com/", false},
        {dominios({"example.com"}), "https://example.com.evil.net/", false},
        {dominios({"example.com"}), "https://evilexample.com/", false},
        {dominios({"example.com"}), "https://exampleXcom/", false},      // a dot is a dot
        {dominios({"example.com"}), "https://example.com@evil.net/", false},
        {dominios({"example.com"}), "https://example.com%2eevil.net/", false},
        {dominios({"example.com"}), "javascript:alert(1)//example.com", false},
        {dominios({"example.com"}), "file:///example.com/x", false},
        {dominios({"example.com"}), "https://example.com\\@evil.net/", true}, // browsers read the host as example.com
        {dominios({"example\\.com"}), "https://example.com/", true},
        {dominios({"^https://portal\\.example\\.com$"}), "https://portal.example.com/x", true},
        {dominios({"^https://portal\\.example\\.com$"}), "http://portal.example.com/x", false},
        {dominios({"*.example.com"}), "https://example.com/", false},
        {dominios({"*.example.com"}), "https://a.example.com/", true},
        {dominios({"example.com:8443"}), "https://example.com/", false},
        {dominios({"example.com:8443"}), "https://example.com:8443/", true},
        {dominios({"outro.org", "example.com"}), "https://example.com/", true},
        {dominios({".*"}), "https://example.com/", false},             // not a domain: allows nothing
        {dominios({"(a+)+$"}), "https://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!", false},
        {{{false, "domain", "example.com"}}, "https://example.com/", false},
        {{{true, "Domain", "example.com"}}, "https://example.com/", false},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.url);
        // Bounds the time of each row. A pattern such as (a+)+$ can take exponential time in a
        // backtracking matcher when a long run of a's ends in another character. The steady clock
        // is not moved by changes to the system time.
        const auto inicio = std::chrono::steady_clock::now();
        EXPECT_EQ(verifica(caso.permissoes, caso.url), caso.passa);
        EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::seconds(5));
    }
}

TEST_F(RestricaoWebTest, TheRecordMustBeFreshFromThisBrowserAndNotFromTheFuture)
{
    GuiStandIn gui;
    const auto permitidos = dominios({"example.com", "sso.acesso.gov.br"});
    // The limit is inclusive: 8,000,000 intervals, or 0.8 s, still pass, and one interval more is
    // refused.
    EXPECT_TRUE(verifica(permitidos, "https://example.com/", 8000000));
    EXPECT_FALSE(verifica(permitidos, "https://example.com/", 8000001));
    EXPECT_FALSE(verifica(permitidos, "https://example.com/", -SEGUNDO)); // dated after the check
    // The single sign-on's own pages may be older; a page that only names it may not.
    EXPECT_TRUE(verifica(permitidos, "https://sso.acesso.gov.br/login", 60 * SEGUNDO));
    // The host example.com is itself permitted, so it is the age of 60 s that refuses this record.
    EXPECT_FALSE(verifica(permitidos, "https://example.com/?https://sso.acesso.gov.br/", 60 * SEGUNDO));

    // Refusals above may already have opened dialogs, so the count is compared with this one and
    // not with zero.
    const std::size_t dialogosAntes = gui.requests().size();
    Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::OperacoesWebService::verifyContextFromWeb"));
    // Domain and age are both acceptable here; only the pid differs from the browser's 4242.
    EXPECT_FALSE(verifica(permitidos, "https://example.com/", 1000, "999"));
    log->detach();
    EXPECT_EQ(gui.requests().size(), dialogosAntes); // a foreign browser process: no dialog
    EXPECT_EQ(log->lines().back(), "Erro de sincronização entre processos. ppid_sintrg: 4242 ctx.pid: 999");
}

TEST_F(RestricaoWebTest, WithoutABrowserTheUserIsToldToUseOne)
{
    // Takes away the browser that SetUp put in place. The page is permitted and its record fresh,
    // so the missing browser alone causes the refusal.
    Qor::Platform::ProcessTable::replace(nullptr);
    GuiStandIn gui;
    EXPECT_FALSE(verifica(dominios({"example.com"}), "https://example.com/"));
    // Must stop the test on a mismatch, since the next check reads the first request.
    ASSERT_EQ(gui.requests().size(), 1u);
    EXPECT_EQ(gui.requests().at(0).parameters.at(0),
              "O certificado possui restrição de uso para o seu usuário.\nUtilize o navegador Chrome para realizar assinaturas.");
}
