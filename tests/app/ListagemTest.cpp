/*
 * Checks how the application lists keys and compartments page by page, when it stops asking, and
 * what it reports when an account is removed but the service refuses to revoke. The paging tests
 * share one simulated service and one store, built once for the suite, and start with no injected
 * answers. A listing is judged from two sides: the items returned and the number of GET requests
 * the service logged. Awkward totals come from injected answers made of the service's own first
 * page, after which its real pages follow.
 */
#include "AppFixture.h"
#include "KmsSim.h"
#include "KmsSimStore.h"
#include "Poll.h"
#include "TestEnvironment.h"

#include <Qor/KMS/App/OperacoesWebServiceApp.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/KMS/Plugin/Excecoes.h>
#include <Qor/KMS/API/Credenciais/TokenAssinatura.h>
#include <Qor/Platform/Clock.h>

#include <Poco/JSON/Object.h>
#include <Poco/Task.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace Qor::Test {
namespace {

using KMS::App::OperacoesWebServiceApp;
using Tipo = KMS::API::Compartimento::Tipo;

// One account with compartments of 0, 20 and 26 keys; a second with 26 compartments.
std::string semente()
{
    // With 26 compartments and pages of 25, this account needs a second page that holds just m25.
    std::ostringstream muitos;
    for (int i = 0; i < 26; ++i)
        muitos << (i ? "," : "") << R"({"uuid": "m)" << i << R"(", "identificador": "m)" << i
               << R"(", "tipo": "PIN", "pin": "1234", "keys": []})";
    // The keys lists of c20 and c26 stay empty because keyCount alone makes the service produce
    // that many keys; 26 of them come as pages of 10, 10 and 6.
    return R"({"accounts": [
      {"username": "lia", "accessToken": "tok-lia", "refreshToken": "refresh-lia", "compartments": [
        {"uuid": "c0", "identificador": "vazio", "tipo": "PIN", "pin": "1234", "keys": []},
        {"uuid": "c20", "identificador": "vinte", "tipo": "PIN", "pin": "1234", "keys": [], "keyCount": 20},
        {"uuid": "c26", "identificador": "vinte-e-seis", "tipo": "PIN", "pin": "1234", "keys": [], "keyCount": 26}]},
      {"username": "muitos", "accessToken": "tok-muitos", "refreshToken": "refresh-muitos",
       "compartments": [)" + muitos.str() + "]}]}";
}

class ListagemTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sim = new KmsSim(semente());
        store = new KmsSimStore(*sim, "lia", "refresh-lia",
                                {{"c0", Tipo::PIN, {}}, {"c20", Tipo::PIN, {}}, {"c26", Tipo::PIN, {}}});
    }
    static void TearDownTestSuite()
    {
        // The store was built on the service, so it goes first.
        delete store;
        delete sim;
    }
    // An injected answer that an earlier test left unserved would otherwise reach this test's
    // listing.
    void SetUp() override { sim->clearFaults(); }

    // Requests the service has logged for the path so far.
    static int pedidos(const std::string& caminho)
    {
        // The log is read from its start at each call, so callers compare two counts instead of
        // using one. The space after the path ends the match: a longer path with the same
        // beginning does not count.
        std::ifstream log(sim->logFile());
        int n = 0;
        for (std::string linha; std::getline(log, linha);)
            n += linha.find("GET " + caminho + " ") != std::string::npos;
        return n;
    }

    // The first page of a compartment's keys as the service sends it, for answers made up from it.
    static std::string primeiraPagina(const std::string& compartimento)
    {
        return sim->request("GET", "/kms/rest/v1/compartimentos/" + compartimento + "/chaves?inicio=0&quantidade=10",
                            {}, {{"Authorization", "Bearer tok-lia"}})
            .body;
    }

    static std::string pagina(const std::string& compartimento, const std::string& corpo, const std::string& total)
    {
        // The body is JSON text carried as a string and the total is text as well, so a value such
        // as "-1" or one above 2^31-1 goes into the header exactly as the case wrote it.
        Poco::JSON::Object f;
        f.set("path", "/kms/rest/v1/compartimentos/" + compartimento + "/chaves");
        f.set("status", 200);
        f.set("body", corpo);
        Poco::JSON::Object::Ptr h = new Poco::JSON::Object;
        h->set("X-Total-Count", total);
        f.set("headers", h);
        std::ostringstream s;
        f.stringify(s);
        return s.str();
    }

    static KmsSim* sim;
    static KmsSimStore* store;
};

KmsSim* ListagemTest::sim = nullptr;
KmsSimStore* ListagemTest::store = nullptr;

TEST_F(ListagemTest, KeysArePagedByTenUntilTheLastTotalTheServiceReported)
{
    // Fetched before the loop, ahead of the first case's starting count, because this request goes
    // to the same path that the c26 cases count.
    const std::string primeira = primeiraPagina("c26");
    struct Caso {
        const char* nome;
        const char* compartimento;
        std::vector<std::pair<std::string, std::string>> respostas; // made-up pages: body, total
        int pedidos;
        std::size_t chaves;
    };
    // The latest total decides whether to go on. With 26, offsets 0, 10 and 20 are asked and 30 is
    // not. In "total that shrinks" page one claims 2147483647, page two says 26, and the listing
    // ends after three requests. An empty page ends it whatever the total says, hence 2 requests
    // and 10 keys; a negative total ends it after the page that came with it.
    const Caso casos[] = {
        {"total 0", "c0", {}, 1, 0},
        {"total 20: offsets 0 and 10", "c20", {}, 2, 20},
        {"total 26", "c26", {}, 3, 26},
        // The total no longer than the service says: from 2^31-1 down to 26 after one page.
        {"total that shrinks", "c26", {{primeira, "2147483647"}}, 3, 26},
        {"2^31-1 with an empty page", "c26", {{primeira, "2147483647"}, {"[]", "2147483647"}}, 2, 10},
        {"total -1 is no total", "c26", {{primeira, "-1"}}, 1, 10},
        {"huge total, the service's real pages", "c26", {{primeira, "4000000000"}}, 3, 26},
    };
    for (const Caso& caso : casos) {
        SCOPED_TRACE(caso.nome);
        const std::string caminho = std::string("/kms/rest/v1/compartimentos/") + caso.compartimento + "/chaves";
        const int antes = pedidos(caminho);
        for (const auto& [corpo, total] : caso.respostas)
            sim->injectFault(pagina(caso.compartimento, corpo, total));
        const auto chaves = OperacoesWebServiceApp::obterChaves(store->compartment(caso.compartimento), nullptr);
        EXPECT_EQ(chaves.size(), caso.chaves);
        // The wait lets the service's log catch up with the answers already received; the equality
        // after it fails on a request too many, which the wait alone would accept.
        EXPECT_TRUE(pollUntil([&] { return pedidos(caminho) - antes >= caso.pedidos; }));
        EXPECT_EQ(pedidos(caminho) - antes, caso.pedidos);
    }
}

TEST_F(ListagemTest, ACancelledTaskStopsBeforeTheNextPage)
{
    // runTask is pure virtual in Poco::Task, so an empty one is needed to have an object at all.
    // The task is never run: only its cancelled state is read.
    class Parada : public Poco::Task {
    public:
        Parada() : Poco::Task("parada") {}
        void runTask() override {}
    } tarefa;
    tarefa.cancel();
    // The equal count at the end shows that cancellation is looked at before the first request
    // too, not just between pages.
    const int antes = pedidos("/kms/rest/v1/compartimentos/c26/chaves");
    EXPECT_THROW(OperacoesWebServiceApp::obterChaves(store->compartment("c26"), &tarefa),
                 KMS::Plugin::ExcecaoOperacaoCancelada);
    EXPECT_EQ(pedidos("/kms/rest/v1/compartimentos/c26/chaves"), antes);
}

TEST_F(ListagemTest, CompartmentsArePagedByTwentyFiveWithTheirProgress)
{
    auto status = std::make_shared<StatusGravado>();
    // The seeded access token of "muitos" is handed over directly, so this listing does not depend
    // on "lia", the account the store was made with.
    const auto compartimentos =
        OperacoesWebServiceApp::obterCompartimentos(KMS::API::AutenticacaoQOrCloud("tok-muitos", "", 600), status);
    EXPECT_EQ(compartimentos.size(), 26u);
    EXPECT_EQ(compartimentos.front()->getUuid(), "m0");
    EXPECT_EQ(compartimentos.back()->getUuid(), "m25");
    // The exact sequence matters: one start, one change for each page with the running count (25,
    // then 26) over the service's total, and one conclusion.
    EXPECT_EQ(status->linhas(), (std::vector<std::string>{
                                    "inicia: Obtendo compartimentos do usuário.",
                                    "altera: Obtido 25 de 26 compartimento(s).",
                                    "altera: Obtido 26 de 26 compartimento(s).",
                                    "conclui: ok Obtido 26 compartimento(s).",
                                }));
}

// A service of its own: the account leaves the store.
TEST(RemocaoContaTest, RemovingAnAccountNamesThePreAuthorisationsTheServiceKept)
{
    KmsSim servico(R"({"accounts": [{"username": "rui", "refreshToken": "refresh-rui", "accessToken": "tok-rui",
      "compartments": [{"uuid": "c-rui", "identificador": "sai", "tipo": "PIN", "pin": "4321",
        "titular": {"nome": "Rui", "cpfCnpj": "00000000191"},
        "keys": [{"uuid": "k-rui", "identificador": "id-k-rui"}]}]}]})");
    KmsSimStore local(servico, "rui", "refresh-rui", {{"c-rui", Tipo::PIN, {"k-rui"}}});
    // The token cache outlives a single service object, so a token remembered for this name must
    // not be used against the new one.
    KMS::OperacoesWebService::invalidarTokenCache("rui");
    auto& conf = local.conf();
    conf.tokenAssinatura("k-rui", KMS::API::Credenciais::TokenAssinatura("valor-secreto", "tok-uuid-1", "app"),
                         Platform::Clock::now() + 3600, false);
    // The service refuses every revocation while the account leaves.
    servico.injectFault(R"({"path": "/kms/rest/*", "method": "DELETE", "status": 503, "count": 5})");
    // Made before the removal so that the message box it raises is recorded.
    CaixasGravadas caixas;
    // One pre-authorisation is stored, so one entry comes back, even though the service is set to
    // refuse up to five DELETE requests.
    const auto naoRevogados = OperacoesWebServiceApp::removeUsuarioKMS("rui", false);
    ASSERT_EQ(naoRevogados.size(), 1u);
    // The entry and the box identify the pre-authorisation by its UUID; the token's value must not
    // appear in the returned text.
    EXPECT_NE(naoRevogados[0].find("tok-uuid-1"), std::string::npos);
    EXPECT_EQ(naoRevogados[0].find("valor-secreto"), std::string::npos);
    ASSERT_EQ(caixas.caixas().size(), 1u);
    EXPECT_NE(caixas.caixas()[0].find("tok-uuid-1"), std::string::npos);
    // Gone from this computer all the same.
    EXPECT_FALSE(conf.existeUsuario("rui"));
    EXPECT_FALSE(conf.existeChave("k-rui"));
}

} // namespace
} // namespace Qor::Test
