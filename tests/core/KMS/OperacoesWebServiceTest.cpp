/*
 * Signs through OperacoesWebService::assinar against a simulated signing service and scripted
 * dialogs, then checks both the signature and the traces it leaves. A typical test scripts answers
 * on a GuiStandIn, may inject a fault into sim, signs with a compartment from store, and compares
 * the outcome, the dialogs opened and the signing requests counted. Store, simulator, clock,
 * timeouts and cached tokens outlive a single signature, so tests undo such changes by hand where
 * a later step or test depends on them. The concurrency tests add threads, a second test process
 * and a forked child, which meet at the named lock "kms_signer". Results from those processes come
 * back through files, since they share no memory with the test.
 */
#include <Qor/Excecoes.h>
#include <Qor/KMS/API/Credenciais/OTP.h>
#include <Qor/KMS/API/Credenciais/TokenAssinatura.h>
#include <Qor/KMS/API/KMSService.h>
#include <Qor/KMS/API/Excecoes.h>
#include <Qor/KMS/AssinadorToken.h>
#include <Qor/KMS/Conf/Excecoes.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/KMS/Plugin/Excecoes.h>
#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/KMS/Util.h>
#include <Qor/Platform/Clock.h>
#include <Qor/Platform/NamedLock.h>
#include <Qor/Platform/PrivateKey.h>
#include <Qor/Platform/ProcessTable.h>

#include <ChildProcess.h>
#include <GuiStandIn.h>
#include <SigningFixture.h>
#include <LogCapture.h>
#include <TestEnvironment.h>
#include <TestStore.h>

#include <Poco/Event.h>
#include <Poco/Task.h>
#include <Poco/TaskManager.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

using Qor::KMS::AssinadorToken;
using Qor::KMS::OperacoesWebService;
using Qor::KMS::API::Compartimento;
using Qor::KMS::API::ContextoDeAssinatura;
using Qor::KMS::API::TermoDeAutorizacao;
using Qor::Test::GuiStandIn;
using namespace Qor::Test;
using Qor::Test::LogCapture;
namespace API = Qor::KMS::API;
namespace Plugin = Qor::KMS::Plugin;

namespace {

// The error ladder builds its faults on this path. The path names the key, so those faults concern
// signing requests for k-pin; faults for other keys spell out their own path.
const char* const SIGN_PATH = "/kms/rest/v1/chaves/k-pin/assinaturas";

using OperacoesWebServiceTest = Qor::Test::SigningSuite;

} // namespace

// Follows one PIN signature through what it leaves behind: the returned bytes, the dialog and its
// first parameter, the description written back into termo, and the audit lines.
TEST_F(OperacoesWebServiceTest, PinSignatureIsMadeByTheServiceAndVerifies)
{
    GuiStandIn gui;
    gui.answer("signPIN", respostaPin(PIN));
    auto compartimento = store->compartment("c-pin");
    TermoDeAutorizacao termo("Microsoft Word", "Assinatura digital de documento");
    // AutoPtr takes over the reference that new creates, so the capture is released at the end of
    // the scope without a delete.
    Poco::AutoPtr<LogCapture> auditoria(new LogCapture("ASSINADOR"));

    const auto assinaturas = OperacoesWebService::assinar(*compartimento, contextoSha256("k-pin", "documento"), termo, false);
    // Detached before the first ASSERT_, which leaves the test body at once on failure and would
    // skip a later detach.
    auditoria->detach();

    // Exactly one signature is expected for the one text in the context; the check is fatal
    // because front() on an empty list is undefined.
    ASSERT_EQ(assinaturas.size(), 1u);
    EXPECT_TRUE(verificaAssinatura(store->certificateFile("k-pin"), "documento", assinaturas.front()));
    EXPECT_EQ(dialogos(gui), std::vector<std::string>{"signPIN"});
    EXPECT_EQ(gui.requests().at(0).parameters.at(0), "k-pin");
    EXPECT_EQ(termo.getDescricao(), "Contrato assinado"); // the user's edit reaches the caller
    const auto linhas = auditoria->lines();
    // Fatal because the next check reads the second line by index.
    ASSERT_GE(linhas.size(), 2u);
    EXPECT_EQ(linhas.at(1), "Autenticado via credencial: PIN. Via desktop.");
    // Searches for the PIN as a substring, so a PIN embedded in a longer message fails as well as
    // one on a line of its own.
    for (const std::string& linha : linhas)
        EXPECT_EQ(linha.find(PIN), std::string::npos) << linha;
}

// The signing task runs on the caller's thread: a signature does not wait for the unrelated tasks
// of the shared task manager.
TEST_F(OperacoesWebServiceTest, ASignatureDoesNotWaitForUnrelatedTasks)
{
    // Occupies the shared task manager until the event is set. It keeps a reference to the event,
    // so the event has to outlive the task; joinAll below makes sure of that.
    class Espera : public Poco::Task {
    public:
        explicit Espera(Poco::Event& solta) : Task("Espera"), solta_(solta) {}
        void runTask() override { solta_.wait(); }

    private:
        Poco::Event& solta_;
    };
    Poco::Event solta;
    // The task manager takes ownership of the task, hence the bare new. The task starts before the
    // signature so that it already stands in the way when the signature begins.
    Plugin::Gui::getTaskManager().start(new Espera(solta));
    GuiStandIn gui;
    gui.answer("signPIN", respostaPin(PIN));
    auto compartimento = store->compartment("c-pin");
    TermoDeAutorizacao termo("Microsoft Word", "d");
    // launch::async is needed: a deferred call would not start by itself, and wait_for would
    // report it as deferred instead of waiting for it.
    auto assinatura = std::async(std::launch::async, [&] {
        return OperacoesWebService::assinar(*compartimento, contextoSha256("k-pin", "x"), termo, false);
    });
    // Bounded only so that a signature stuck behind the task fails instead of hanging.
    const bool pronta = assinatura.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // Set whatever the outcome was, and before joinAll, which would otherwise wait for the blocked
    // task without end. One set is enough because a single task waits on the event.
    solta.set();
    Plugin::Gui::getTaskManager().joinAll();
    EXPECT_TRUE(pronta);
    EXPECT_TRUE(verificaAssinatura(store->certificateFile("k-pin"), "x", assinatura.get().front()));
}

// A dialog that answers and ends while a process it started (a browser, a session launcher)
// still holds its output: the answer is taken at once and the signing lock is not kept.
TEST_F(OperacoesWebServiceTest, DialogThatLeavesAChildBehindAnswersAtOnce)
{
    GuiStandIn gui;
    GuiStandIn::Answer resposta = respostaPin(PIN);
    // The path has two uses: the pid of the process left behind is read from it with ".pid" added,
    // and the file itself is written at the end to let that process go.
    resposta.lingerUntil = gui.dir() + "/solta";
    gui.answer("signPIN", resposta);
    // The limit is set by a static call and would stay for later tests, so the present value is
    // kept and put back below.
    const auto limite = Plugin::Gui::limiteDialogo();
    // Far beyond the signature; reached only when the answer waits for the child.
    Plugin::Gui::defineLimiteDialogo(std::chrono::seconds(30));
    auto compartimento = store->compartment("c-pin");
    TermoDeAutorizacao termo("Microsoft Word", "d");
    std::string desfechoDaAssinatura;
    std::list<std::vector<unsigned char>> assinaturas;
    // desfecho gives the outcome as text, "ok" or the qualified name of the exception. A failed
    // signature therefore still reaches the lines below that release the child and restore the
    // limit.
    desfechoDaAssinatura = desfecho([&] {
        assinaturas = OperacoesWebService::assinar(*compartimento, contextoSha256("k-pin", "x"), termo, false);
    });
    const int filho = std::stoi(readFile(resposta.lingerUntil + ".pid"));
    // Sampled before the release file is written. A child still alive at this point shows that the
    // signature ended without waiting for it; after the release the answer would prove nothing.
    const bool filhoVivo = Qor::Platform::ProcessTable::system()->find(filho).pid != 0;
    // try_lock answers without waiting, so a lock that was kept shows up as false instead of
    // hanging the test.
    const bool travaLivre = Qor::Platform::NamedLock::open("kms_signer")->try_lock();
    writeFile(resposta.lingerUntil, "");
    Plugin::Gui::defineLimiteDialogo(limite);

    // The checks come after the release and the restored limit, because the fatal one among them
    // could otherwise leave both undone.
    EXPECT_EQ(desfechoDaAssinatura, "ok");
    ASSERT_EQ(assinaturas.size(), 1u);
    EXPECT_TRUE(verificaAssinatura(store->certificateFile("k-pin"), "x", assinaturas.front()));
    EXPECT_TRUE(filhoVivo);
    EXPECT_TRUE(travaLivre);
}

// A long-running process whose access token the service stopped accepting (expired early, or
// forgotten by a restart of the service) renews it once with the stored refresh token and signs;
// only a renewal the portal refuses asks the user to log in.
TEST_F(OperacoesWebServiceTest, AnAccessTokenTheServiceRefusesIsRenewedOnce)
{
    GuiStandIn gui;
    gui.answer("signPIN", respostaPin(PIN));
    gui.answer("recuperaPortal", GuiStandIn::Answer::code(6)); // the user does not log in
    auto compartimento = store->compartment("c-pin");
    TermoDeAutorizacao termo("Microsoft Word", "d");
    // Signs the same text with the same key each time, so the cases below differ just in what was
    // done to the access token beforehand. The verification sits inside desfecho and runs only
    // when assinar returns.
    const auto assina = [&] {
        return desfecho([&] {
            const auto a = OperacoesWebService::assinar(*compartimento, contextoSha256("k-pin", "x"), termo, false);
            EXPECT_TRUE(verificaAssinatura(store->certificateFile("k-pin"), "x", a.front()));
        });
    };
    // Fatal because the loop looks up the cached login of "alice" with at(), which throws if no
    // signature has filled the cache.
    ASSERT_EQ(assina(), "ok"); // the process now holds a live access token

    // Answers one POST to the token endpoint with 400 and invalid_grant, the OAuth error for a
    // refresh token that is not accepted.
    const std::string renovacaoRecusada =
        R"({"path":"/auth/realms/cloud/protocol/openid-connect/token","method":"POST",)"
        R"("action":"status","status":400,"body":{"error":"invalid_grant"},"count":1})";
    // In the first two cases the service sees two requests, the refused one and the one after the
    // renewal, yet the PIN is asked for once. In the third the renewal fails, so the count stops
    // at one request and the portal login dialog follows; its scripted code 6 ends the operation
    // as cancelled.
    const struct {
        const char* caso;
        const char* rota;
        std::string falha;
        const char* desfecho;
        std::vector<std::string> dialogos;
        std::size_t pedidos;
    } casos[] = {
        {"expired early", "/_sim/expire-tokens", "", "ok", {"signPIN"}, 2},
        {"forgotten by a restart", "/_sim/forget-tokens", "", "ok", {"signPIN"}, 2},
        {"renewal refused", "/_sim/forget-tokens", renovacaoRecusada, "Qor::KMS::Plugin::ExcecaoOperacaoCancelada",
         {"signPIN", "recuperaPortal"}, 1},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        // Read again in each round, because a successful renewal in the round before has replaced
        // the token and the simulator must be told to refuse the current one.
        const std::string recusado = OperacoesWebService::getCacheCloudAuth().at("alice").getAccessToken();
        ASSERT_EQ(sim->request("POST", c.rota, R"({"token":")" + recusado + "\"}").status, 200);
        if (!c.falha.empty())
            sim->injectFault(c.falha);
        const std::size_t dialogosAntes = gui.requests().size();
        const std::size_t pedidosAntes = pedidosDeAssinatura(*sim, "k-pin");

        EXPECT_EQ(assina(), c.desfecho);

        const std::vector<std::string> todos = dialogos(gui);
        // Compares just the dialogs this round added, by skipping the ones counted before it.
        EXPECT_EQ(std::vector<std::string>(todos.begin() + static_cast<std::ptrdiff_t>(dialogosAntes), todos.end()),
                  c.dialogos);
        EXPECT_EQ(pedidosDeAssinatura(*sim, "k-pin") - pedidosAntes, c.pedidos);
    }
}

TEST_F(OperacoesWebServiceTest, PreAuthorisedSignatureOpensNoDialog)
{
    GuiStandIn gui;
    gui.answer("signPIN", respostaPin(PIN, 300));
    auto compartimento = store->compartment("c-pin");
    TermoDeAutorizacao termo("Microsoft Word", "d");

    // The user chose a pre-authorisation: the token is made first and signs.
    const auto primeira = OperacoesWebService::assinar(*compartimento, contextoSha256("k-pin", "um"), termo, false);
    ASSERT_EQ(dialogos(gui).size(), 1u);

    // Attached after the first signature, so a cache message found in it can come from the second
    // one only.
    Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::OperacoesWebService::assinar"));
    const auto segunda = OperacoesWebService::assinar(*compartimento, contextoSha256("k-pin", "dois"), termo, false);
    log->detach();

    EXPECT_EQ(dialogos(gui).size(), 1u); // no second dialog
    EXPECT_TRUE(verificaAssinatura(store->certificateFile("k-pin"), "um", primeira.front()));
    EXPECT_TRUE(verificaAssinatura(store->certificateFile("k-pin"), "dois", segunda.front()));
    const auto linhas = log->lines();
    // rfind with position 0 tests for a prefix: it looks at the start of the line and nowhere
    // else. The text after "token=" is left out of the comparison.
    EXPECT_TRUE(std::any_of(linhas.begin(), linhas.end(), [](const std::string& l) {
        return l.rfind("[OWS][assinar] Token em cache. token=", 0) == 0;
    }));
    // Kept for this program only: the row names it.
    const auto tokens = store->conf().tokensAssinatura(false);
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens.front().second.token->getAplicacao(), Qor::KMS::Util::getProcessName());
}

// Makes a stored token unusable in two ways, by time and by revocation, and expects the same
// result from both: the PIN dialog opens once and the new signature verifies.
TEST_F(OperacoesWebServiceTest, ExpiredOrRevokedTokenFallsThroughToTheDialog)
{
    auto compartimento = store->compartment("c-pin");
    TermoDeAutorizacao termo("Microsoft Word", "d");
    // The loop variable is a std::string, not a pointer, so the comparison with "expirado" below
    // compares text rather than addresses.
    for (const std::string caso : {"expirado", "revogado"}) {
        SCOPED_TRACE(caso);
        {
            GuiStandIn gui;
            gui.answer("signPIN", respostaPin(PIN, 60));
            OperacoesWebService::assinar(*compartimento, contextoSha256("k-pin", "x"), termo, false);
        }
        auto token = AssinadorToken::getInstance().obtemToken("k-pin");
        // Fatal because the revocation below dereferences the token; it also shows that the first
        // signature really stored one.
        ASSERT_TRUE(token);
        if (caso == "expirado") {
            // The token was granted for 60 seconds. Moving the clock forward by 55 leaves at most
            // 5, less than the margin, so the token counts as expired although its time is not
            // quite up.
            Qor::Platform::Clock::fix(Qor::Platform::Clock::now() + 55); // within the 10 s margin
        } else {
            // The deletion goes straight to the service, so nothing tells the local store about
            // it. The next signature starts with a token that looks valid here and learns of the
            // revocation from the service.
            const auto r = sim->request("DELETE", "/kms/rest/v1/autorizacoes/" + token->getUuid(), {},
                                        {{"authorization", "Bearer tok-alice-fixo"}, {"kms_credencial_tipo", "TOKEN"},
                                         {"kms_credencial", token->getValor()}});
            ASSERT_TRUE(r.status == 200 || r.status == 204) << r.status << " " << r.body;
        }

        GuiStandIn gui;
        gui.answer("signPIN", respostaPin(PIN));
        const auto assinaturas = OperacoesWebService::assinar(*compartimento, contextoSha256("k-pin", caso), termo, false);
        EXPECT_EQ(dialogos(gui), std::vector<std::string>{"signPIN"});
        EXPECT_TRUE(verificaAssinatura(store->certificateFile("k-pin"), caso, assinaturas.front()));
        // Lets the clock run again. Left fixed, it would hold the following case and later tests
        // at a time 55 seconds ahead; in the revoked case there is nothing to undo.
        Qor::Platform::Clock::fix(std::nullopt);
        // Called by hand to clear what this case stored before the next one begins. The framework
        // calls TearDown again after the test, so it has to bear repeated runs with no SetUp in
        // between.
        TearDown();
    }
}

// No dialog answer is scripted and the request count is taken first, so the test can show that the
// refusal comes before both the dialog and the service.
TEST_F(OperacoesWebServiceTest, RestrictedKeyIsRefusedBeforeAnyDialog)
{
    GuiStandIn gui;
    auto compartimento = store->compartment("c-pin");
    TermoDeAutorizacao termo("Microsoft Word", "d");
    const std::size_t antes = pedidosDeAssinatura(*sim, "k-pin");
    store->conf().setRestricaoDeUsoChave("k-pin", true, "");
    // EXPECT_THROW lets the test go on whatever is thrown, so the restriction is lifted on the
    // next line even when the check fails. Left in place, it would block k-pin for later tests.
    EXPECT_THROW(OperacoesWebService::assinar(*compartimento, contextoSha256("k-pin", "x"), termo, false),
                 Qor::KMS::Conf::ExcecaoCertificadoUsoRestrito);
    store->conf().setRestricaoDeUsoChave("k-pin", false, "");
    EXPECT_TRUE(gui.requests().empty());
    EXPECT_EQ(pedidosDeAssinatura(*sim, "k-pin"), antes);
}

// Each row: the service's answers to the signing request (faults served in order, then the
// real answer), the dialogs' answers, and what the signature comes to.
TEST_F(OperacoesWebServiceTest, ErrorLadderOfOneSignature)
{
    struct Linha {
        const char* nome;
        std::vector<std::string> falhas; // fault bodies for SIGN_PATH, one per request
        std::vector<std::pair<std::string, GuiStandIn::Answer>> respostas;
        std::string desfecho;
        std::size_t pedidos;             // signing requests the service saw
        // An empty list does not mean that no dialog opens: it makes the loop check for 40 dialogs
        // instead. A future row that expects none would need another way to say so.
        std::vector<std::string> dialogos;
    };
    // Builds a fault that is served once. For example, erro(401, 110) answers one signing request
    // with status 401 and the code "KMS-ERR110".
    const auto erro = [](int status, int codigo) {
        return std::string(R"({"path":")") + SIGN_PATH + R"(","method":"POST","action":"status","status":)"
               + std::to_string(status) + R"(,"body":{"codigoErro":"KMS-ERR)" + std::to_string(codigo)
               + R"(","descricao":"recusado pelo servidor"},"count":1})";
    };
    // Written out instead of using erro because a wrong PIN also carries attributes, among them
    // the remaining attempts, given as the string "2".
    const std::string pinErrado = std::string(R"({"path":")") + SIGN_PATH
                                  + R"(","method":"POST","action":"status","status":401,"body":{"codigoErro":"KMS-ERR107","descricao":"PIN incorreto","atributos":{"dataAlteracao":"2026-01-01","tentativasRestantes":"2"}},"count":1})";
    // The body holds no error code, so the status 500 is all the operation has to judge this
    // answer by.
    const std::string erroDeServidor = std::string(R"({"path":")") + SIGN_PATH
                                       + R"(","method":"POST","action":"status","status":500,"body":{},"count":1})";
    // Answers the choice box by exit code. In the rows below, 1 leads to a second attempt and 3
    // ends the signature with an exception.
    const auto escolha = [](int botao) { return std::make_pair(std::string("escolha"), GuiStandIn::Answer::code(botao)); };
    // One scripted answer serves repeated dialogs of the same name: rows that give just this pair
    // still expect "signPIN" twice, and the last row twenty times.
    const auto pin = std::make_pair(std::string("signPIN"), respostaPin(PIN));

    // In the first row, request 1 takes the only fault and brings the alert; the PIN is asked for
    // again and request 2 gets the real answer, which makes 2 requests and 3 dialogs. The last row
    // queues 21 faults for 20 attempts, so no attempt meets the real answer and a twenty-first
    // request would show in the count.
    const std::vector<Linha> linhas = {
        {"PIN errado: aviso e nova tentativa", {pinErrado}, {pin}, "ok", 2, {"signPIN", "alert", "signPIN"}},
        {"usuário bloqueado: sem nova tentativa", {erro(401, 110)}, {pin},
         "Qor::KMS::API::ExcecaoAutenticacaoUsuarioBloqueado", 1, {"signPIN", "alert"}},
        {"PUK bloqueado: sem nova tentativa", {erro(401, 111)}, {pin},
         "Qor::KMS::API::ExcecaoAutenticacaoPukBloqueado", 1, {"signPIN", "alert"}},
        {"erro de servidor, tentar de novo", {erroDeServidor}, {pin, escolha(1)}, "ok", 2,
         {"signPIN", "escolha", "signPIN"}},
        {"erro de servidor, cancelar", {erroDeServidor}, {pin, escolha(3)},
         "Qor::KMS::Plugin::ExcecaoOperacaoCancelada", 1, {"signPIN", "escolha"}},
        // A connection cut under TLS is a connection error (the box that offers to try again),
        // not TLS interference.
        {"conexão TLS derrubada, cancelar", {std::string(R"({"path":")") + SIGN_PATH + R"(","method":"POST","action":"drop","count":1})"},
         {pin, escolha(3)}, "Qor::KMS::API::ExcecaoConexao", 1, {"signPIN", "escolha"}},
        {"código de erro desconhecido", {erro(400, 999)}, {pin}, "Qor::KMS::API::ExcecaoSistema", 1,
         {"signPIN", "diag"}},
        {"compartimento não inicializado", {erro(400, 220)}, {pin},
         "Qor::KMS::API::ExcecaoCompartimentoNaoInicializado", 1, {"signPIN", "redireciona"}},
        {"diálogo cancelado", {}, {{"signPIN", GuiStandIn::Answer::code(4)}},
         "Qor::KMS::Plugin::ExcecaoOperacaoCancelada", 0, {"signPIN"}},
        {"diálogo sem credencial", {},
         {{"signPIN", GuiStandIn::Answer::lines({"0", "IND", "d", "0"})}},
         "Qor::KMS::Plugin::ExcecaoOperacaoCancelada", 0, {"signPIN"}},
        {"a cada tentativa um PIN errado: 20 tentativas", std::vector<std::string>(21, pinErrado), {pin},
         "Qor::ExcecaoSistema", 20, {}},
    };

    auto compartimento = store->compartment("c-pin");
    for (const Linha& linha : linhas) {
        SCOPED_TRACE(linha.nome);
        GuiStandIn gui;
        for (const auto& [palavra, resposta] : linha.respostas)
            gui.answer(palavra, resposta);
        for (const std::string& falha : linha.falhas)
            sim->injectFault(falha);
        // The simulator's counter runs on across rows and tests, so each row is judged by the
        // difference and not by the total.
        const std::size_t antes = pedidosDeAssinatura(*sim, "k-pin");
        TermoDeAutorizacao termo("Microsoft Word", "d");

        // The verification is inside the lambda, so it runs in rows where a signature comes back
        // and is passed over when assinar throws.
        const std::string resultado = desfecho([&] {
            const auto a = OperacoesWebService::assinar(*compartimento, contextoSha256("k-pin", "ladder"), termo, false);
            EXPECT_TRUE(verificaAssinatura(store->certificateFile("k-pin"), "ladder", a.front()));
        });

        EXPECT_EQ(resultado, linha.desfecho);
        EXPECT_EQ(pedidosDeAssinatura(*sim, "k-pin") - antes, linha.pedidos);
        if (!linha.dialogos.empty())
            EXPECT_EQ(dialogos(gui), linha.dialogos);
        else
            EXPECT_EQ(dialogos(gui).size(), 40u); // a PIN dialog and an alert per attempt
        // The twenty-attempt row leaves one of its 21 faults unserved. Without this call that
        // fault would meet the next k-pin signature of another test.
        sim->clearFaults();
    }
}

// A 404 to the signing request has a lasting effect: the key's row leaves the local configuration.
// The dialog has already been answered by then, since the service is asked after it.
TEST_F(OperacoesWebServiceTest, AKeyTheServiceNoLongerKnowsIsRemovedHere)
{
    GuiStandIn gui;
    gui.answer("signPIN", respostaPin(PIN));
    auto compartimento = store->compartment("c-pin");
    TermoDeAutorizacao termo("Microsoft Word", "d");
    sim->injectFault(R"({"path":"/kms/rest/v1/chaves/k-outra/assinaturas","method":"POST","action":"status","status":404,"count":1})");
    // Fetched before the signature, because the row is gone afterwards and the test needs it to
    // put the key back.
    const auto guardada = store->conf().getChave("k-outra", false);

    EXPECT_THROW(OperacoesWebService::assinar(*compartimento, contextoSha256("k-outra", "x"), termo, false),
                 API::ExcecaoChaveInexistente);
    EXPECT_FALSE(store->conf().existeChave("k-outra"));
    EXPECT_EQ(dialogos(gui), std::vector<std::string>{"signPIN"});
    // The suite's other tests sign with it.
    store->conf().setChave(*guardada, "c-pin");
}

// The other process of the concurrency test: four threads of a second host.
TEST(OperacoesWebServiceOutroProcesso, FourThreadsSign)
{
    // In an ordinary run of the suite this test skips itself. It does its work in the process that
    // TwoProcessesAndFourThreadsSignAtOnce starts by this test's name.
    if (!Qor::Test::isTestChild())
        GTEST_SKIP() << "run by OperacoesWebServiceTest.TwoProcessesAndFourThreadsSignAtOnce";
    // A plain TEST has no suite store, so the compartment comes from this process's own
    // configuration instance.
    Qor::KMS::Conf::VudIvaConf& conf = Qor::KMS::Conf::VudIvaConf::getInstance(false);
    auto compartimento = conf.obtemCompartimento("c-pin", true, false);
    std::vector<std::thread> threads;
    std::atomic<int> falhas{0};
    // The thread number is captured by value because the loop changes it while the threads run.
    // The other captures are references, valid because the threads are joined before the function
    // ends.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            const std::string texto = "filho-" + std::to_string(t);
            TermoDeAutorizacao termo("Microsoft Word", "d");
            // An exception that leaves a thread function ends the whole process through
            // std::terminate. It is caught here and recorded as a test failure, which the parent
            // sees in the exit code.
            try {
                // Each thread signs with its own copy, so the compartment object passed to assinar
                // is not shared between threads.
                auto c = *compartimento;
                const auto a = OperacoesWebService::assinar(c, contextoSha256("k-pin", texto), termo, false);
                // The file is named after the signed text, such as "filho-0.sig", so the parent
                // can rebuild the text from the number and verify the signature against it.
                Qor::Test::writeFile(Qor::Test::TestEnvironment::current().tmp() + "/" + texto + ".sig",
                                     std::string(a.front().begin(), a.front().end()));
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
                ++falhas;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(falhas.load(), 0);
}

// Runs eight signatures of one key at once, four threads here and four in a child process. Each
// thread signs a different text, so a signature handed to the wrong caller would fail
// verification.
TEST_F(OperacoesWebServiceTest, TwoProcessesAndFourThreadsSignAtOnce)
{
    // The other process finds the dialog stand-in where it finds the manager.
    GuiStandIn gui(Qor::Test::TestStore::installFolder());
    gui.answer("signPIN", respostaPin(PIN));
    auto compartimento = store->compartment("c-pin");
    // The account's portal login is fresh before either process signs.
    OperacoesWebService::tokenUsuario(*compartimento, nullptr);

    // Started before this process creates its own threads, so that the signatures of the two
    // processes can overlap.
    const int filho = Qor::Test::startTestInChild("OperacoesWebServiceOutroProcesso.FourThreadsSign");
    std::vector<std::thread> threads;
    // Sized before the threads start, so each one writes to an element of its own and the vector
    // does not reallocate under them; no mutex is needed.
    std::vector<std::vector<unsigned char>> assinaturas(4);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            TermoDeAutorizacao termo("Microsoft Word", "d");
            auto c = *compartimento;
            try {
                assinaturas[t] = OperacoesWebService::assinar(c, contextoSha256("k-pin", "pai-" + std::to_string(t)), termo, false).front();
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        });
    for (auto& t : threads)
        t.join();
    // Waits for the child, so its signature files are complete when read below. It is fatal
    // because a failed child may have left some of them out.
    ASSERT_EQ(Qor::Test::waitChild(filho), 0);

    for (int t = 0; t < 4; ++t) {
        EXPECT_TRUE(verificaAssinatura(store->certificateFile("k-pin"), "pai-" + std::to_string(t), assinaturas[t]));
        const std::string texto = "filho-" + std::to_string(t);
        const std::string sig = Qor::Test::readFile(Qor::Test::TestEnvironment::current().tmp() + "/" + texto + ".sig");
        EXPECT_TRUE(verificaAssinatura(store->certificateFile("k-pin"), texto, std::vector<unsigned char>(sig.begin(), sig.end())));
    }
    EXPECT_EQ(dialogos(gui).size(), 8u);
}

// A child made by fork while its parent signs has a signing lock of its own: it waits for the
// parent's signature, as another process would, and then signs.
TEST_F(OperacoesWebServiceTest, AChildMadeByForkDuringASignatureWaitsForItAndSigns)
{
    GuiStandIn gui;
    auto compartimento = store->compartment("c-pin");
    TermoDeAutorizacao termo("Microsoft Word", "d");
    // k-pin is pre-authorised: the child signs without a dialog.
    gui.answer("signPIN", 1, respostaPin(PIN, 300));
    OperacoesWebService::assinar(*compartimento, contextoSha256("k-pin", "antes"), termo, false);

    // The parent's dialog stays open until this file exists, which lets the test decide how long
    // the parent's signature lasts.
    const std::string solta = TestEnvironment::current().tmp() + "/solta-assinatura";
    GuiStandIn::Answer presa = respostaPin(PIN);
    presa.waitFor = solta;
    // The number selects which "signPIN" request gets the answer. The first, answered above,
    // pre-authorised k-pin; the second comes from the parent's k-outra signature and is the one
    // that blocks.
    gui.answer("signPIN", 2, presa);
    // A steady clock does not jump when the system time is changed. Its raw counts are compared
    // across the fork, so parent and child have to read the same clock.
    const auto agora = [] { return std::chrono::steady_clock::now().time_since_epoch().count(); };
    std::atomic<long long> fimDoPai{0};
    std::thread pai([&] {
        auto c = *compartimento;
        const auto a = OperacoesWebService::assinar(c, contextoSha256("k-outra", "pai"), termo, false);
        // Taken as soon as assinar returns, before the verification, so that the time spent
        // verifying does not move the moment compared with the child's.
        fimDoPai = agora();
        EXPECT_TRUE(verificaAssinatura(store->certificateFile("k-outra"), "pai", a.front()));
    });
    // Without this wait the fork could come before the parent has entered its signature, and the
    // child would have nothing to wait for.
    gui.waitForRequests(2); // the parent holds the signing lock, in its dialog

    const std::string marca = TestEnvironment::current().tmp() + "/fim-do-filho";
    // runInChildProcess gives back the child's exit code and so returns after the child has ended.
    // It gets a thread of its own because this thread must release the parent's dialog in the
    // meantime.
    std::thread filho([&] {
        EXPECT_EQ(0, runInChildProcess([&] {
            auto c = *compartimento;
            const auto a = OperacoesWebService::assinar(c, contextoSha256("k-pin", "filho"), termo, false);
            // After the fork the child works on its own copy of memory, so the time and the
            // signature go back to the parent through files.
            writeFile(marca, std::to_string(agora()));
            writeFile(marca + ".sig", std::string(a.front().begin(), a.front().end()));
            return 0;
        }));
    });
    // Long enough for a child that did not wait to have signed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Has to come before both joins: the parent waits for this file and the child waits for the
    // parent, so joining first would never end.
    writeFile(solta, "");
    pai.join();
    filho.join();
    EXPECT_GT(std::stoll(readFile(marca)), fimDoPai.load());
    const std::string assinatura = readFile(marca + ".sig");
    EXPECT_TRUE(verificaAssinatura(store->certificateFile("k-pin"), "filho",
                                   std::vector<unsigned char>(assinatura.begin(), assinatura.end())));
}

namespace {

// The "signOnline" answer: description, time, credential line, QR (or "0"), signatures.
GuiStandIn::Answer respostaOnline(const std::string& credencial, const std::string& qr,
                                  const std::vector<std::string>& assinaturas, unsigned tempo = 0)
{
    // The answer travels as lines, while image and signature bytes may hold line breaks or NULs,
    // hence base64. For example, respostaOnline("IND", "", {s}) gives "0", the description, "0",
    // "IND", base64 of "0", "1" and base64 of s.
    std::vector<std::string> linhas = {"0", "Aprovado no celular", std::to_string(tempo), credencial,
                                       Qor::KMS::Util::base64Encoder(qr.empty() ? std::string("0") : qr),
                                       std::to_string(assinaturas.size())};
    for (const std::string& a : assinaturas)
        linhas.push_back(Qor::KMS::Util::base64Encoder(a));
    return GuiStandIn::Answer::lines(linhas);
}

// The key's own signature of the text's SHA-256, made with the service's key file.
std::string assinaturaDaChave(const KmsSim& servico, const std::string& chave, const std::string& texto)
{
    const auto privada = Qor::Platform::PrivateKey::fromPem(readFile(servico.pkiDir() + "/keys/" + chave + ".key"));
    const std::vector<unsigned char> info = sha256DigestInfo(texto);
    // A SHA-256 DigestInfo ends with the 32 bytes of the hash. Only these are passed on, because
    // OpenSSL adds the prefix itself once the signature digest is set.
    const std::vector<unsigned char> resumo(info.end() - 32, info.end());
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(privada->get(), nullptr),
                                                                     EVP_PKEY_CTX_free);
    // EVP_PKEY_get_size gives the largest size a signature can have. The length goes in as the
    // room available and comes out as the bytes written, so the string is cut to it at the end.
    std::string assinatura(static_cast<std::size_t>(EVP_PKEY_get_size(privada->get())), '\0');
    std::size_t tamanho = assinatura.size();
    // The order matters: the padding and the digest can be set only after sign_init, and the chain
    // stops at the first step that fails. ASSERT_ cannot be used in a function that returns a
    // value, so a failure is recorded and the function still returns.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1
        || EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1
        || EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(assinatura.data()), &tamanho, resumo.data(),
                         resumo.size())
               != 1)
        ADD_FAILURE() << "a assinatura de teste não foi feita";
    assinatura.resize(tamanho);
    return assinatura;
}

} // namespace

TEST_F(OperacoesWebServiceTest, PhoneApprovalSignaturesTokenOrQrCode)
{
    auto compartimento = store->compartment("c-otp");

    {
        SCOPED_TRACE("the phone signed");
        GuiStandIn gui;
        // Made with the same key and the same text as the request below, so it passes the check
        // against the key's public key and can be handed on as it is.
        const std::string doCelular = assinaturaDaChave(*sim, "k-otp", "x");
        gui.answer("signOnline", respostaOnline("IND", "", {doCelular}));
        TermoDeAutorizacao termo("Microsoft Word", "d");
        const std::size_t antes = pedidosDeAssinatura(*sim, "k-otp");
        Poco::AutoPtr<LogCapture> auditoria(new LogCapture("ASSINADOR"));
        const auto a = OperacoesWebService::assinar(*compartimento, contextoSha256("k-otp", "x"), termo, false);
        auditoria->detach();
        EXPECT_EQ(std::string(a.front().begin(), a.front().end()), doCelular);
        EXPECT_EQ(pedidosDeAssinatura(*sim, "k-otp"), antes); // no signing task
        EXPECT_EQ(auditoria->lines().at(1), "Autenticado via credencial: OTP. Via smartphone.");
        EXPECT_EQ(termo.getDescricao(), "Aprovado no celular");
        const auto pedido = gui.requests().at(0);
        EXPECT_EQ(pedido.word, "signOnline");
        EXPECT_EQ(pedido.parameters.at(0), "c-otp");
    }
    {
        SCOPED_TRACE("the phone granted a pre-authorisation");
        // A token the service really issued, as the phone approval would hand it over.
        const auto token = store->conf().getKmsService(false)->preAutorizarAssinatura(
            *compartimento, API::Credenciais::OTP(OTP),
            API::TermoDePreAutorizacao("Microsoft Word", "d", 10, 300, contextoSha256("k-otp", "")),
            Qor::KMS::OperacoesWebService::tokenUsuario(*compartimento, nullptr));
        GuiStandIn gui;
        // The answer brings a token and an empty list of signatures, so the operation still has to
        // sign, with the token as its credential.
        gui.answer("signOnline", respostaOnline(GuiStandIn::tokenLine(token->getValor(), token->getUuid()), "", {}, 300));
        TermoDeAutorizacao termo("Microsoft Word", "d");
        const auto a = OperacoesWebService::assinar(*compartimento, contextoSha256("k-otp", "token"), termo, false);
        EXPECT_TRUE(verificaAssinatura(store->certificateFile("k-otp"), "token", a.front()));
        EXPECT_EQ(dialogos(gui), std::vector<std::string>{"signOnline"});
        // Kept for the next signature of this program.
        const auto guardado = AssinadorToken::getInstance().obtemToken("k-otp");
        ASSERT_TRUE(guardado);
        EXPECT_EQ(guardado->getUuid(), token->getUuid());
        // Removes the stored token. Otherwise the blocks below could sign k-otp with it and would
        // not open the dialogs they expect.
        TearDown();
    }
    {
        SCOPED_TRACE("the user reads the QR code; a wrong OTP asks again with the same image");
        // The lengths are given because a string built from a plain literal stops at the first
        // NUL, and the next part begins with one. The bytes hold a NUL, line breaks and values
        // above 127, so an image damaged on its way between the dialogs would not compare equal.
        std::string qr("\x89PNG\r\n\x1a\n", 8);
        qr += std::string("\0\r\n \xff imagem", 12);
        GuiStandIn gui;
        gui.answer("signOnline", respostaOnline("IND", qr, {}));
        gui.answer("signOTP", GuiStandIn::Answer::lines({"0", GuiStandIn::otpLine(OTP)}));
        // Refuses the first OTP once. The expected order is then "signOnline", "signOTP", "alert",
        // "signOTP": the repeat starts from the OTP dialog and does not go back to the phone.
        sim->injectFault(R"({"path":"/kms/rest/v1/chaves/k-otp/assinaturas","method":"POST","action":"status","status":401,"body":{"codigoErro":"KMS-ERR108","descricao":"OTP incorreto"},"count":1})");
        TermoDeAutorizacao termo("Microsoft Word", "d");
        const auto a = OperacoesWebService::assinar(*compartimento, contextoSha256("k-otp", "qr"), termo, false);
        EXPECT_TRUE(verificaAssinatura(store->certificateFile("k-otp"), "qr", a.front()));
        EXPECT_EQ(dialogos(gui), (std::vector<std::string>{"signOnline", "signOTP", "alert", "signOTP"}));
        for (const auto& pedido : gui.requests())
            if (pedido.word == "signOTP") {
                EXPECT_EQ(pedido.parameters.at(0), qr); // the image as the dialog gave it
                EXPECT_EQ(pedido.parameters.at(1), "F");
                EXPECT_EQ(pedido.parameters.at(2), "F");
            }
    }
    {
        SCOPED_TRACE("the user cancels the phone dialog");
        GuiStandIn gui;
        // The same exit code that stands for a cancelled PIN dialog in the error ladder leads to
        // the same exception here.
        gui.answer("signOnline", GuiStandIn::Answer::code(4));
        TermoDeAutorizacao termo("Microsoft Word", "d");
        EXPECT_THROW(OperacoesWebService::assinar(*compartimento, contextoSha256("k-otp", "x"), termo, false),
                     Plugin::ExcecaoOperacaoCancelada);
    }
}

TEST_F(OperacoesWebServiceTest, QrCodeAndWaitingSignatureAreAskedOfTheService)
{
    TermoDeAutorizacao termo("Microsoft Word", "d");
    // The steps below are called directly instead of through assinar, so the test passes the
    // context through corrigirContexto itself.
    ContextoDeAssinatura contexto = OperacoesWebService::corrigirContexto(contextoSha256("k-otp", "x"));

    // The two calls differ just in the last argument, 0 and then 1, and both have to bring back an
    // image.
    const Qor::ByteArray assinatura = OperacoesWebService::obtemQrCode(contexto, termo, 0);
    const Qor::ByteArray preAutorizacao = OperacoesWebService::obtemQrCode(contexto, termo, 1);
    for (const Qor::ByteArray* png : {&assinatura, &preAutorizacao}) {
        // Fatal, so that the four bytes read on the next line are known to exist.
        ASSERT_GT(png->size(), 8u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(png->data()), 4), "\x89PNG");
    }
    const std::string log = readFile(sim->logFile());
    EXPECT_NE(log.find("POST /kms/rest/v1/chaves/k-otp/autorizacoes"), std::string::npos);

    // The phone's approval is then waited for on the service (long poll by the dialog).
    const std::string espera = OperacoesWebService::prepararAssinaturaOtp(*store->compartment("c-otp"), contexto, termo);
    // An empty identifier has to stop the test here: find with an empty string succeeds in any
    // text, so the next check would pass without proving anything.
    ASSERT_FALSE(espera.empty());
    EXPECT_NE(sim->request("GET", "/_sim/pending").body.find(espera), std::string::npos);
}

// The caller passes no image, yet the dialog's first parameter starts with the PNG marker, so the
// image was fetched on the way to the dialog.
TEST_F(OperacoesWebServiceTest, QrDialogWithTheServicesImage)
{
    GuiStandIn gui;
    gui.answer("signOTP", GuiStandIn::Answer::lines({"0", GuiStandIn::otpLine(OTP)}));
    TermoDeAutorizacao termo("Microsoft Word", "d");
    const auto credencial = Plugin::Gui::solicitaCredencialAssinaturaQrCode(
        OperacoesWebService::corrigirContexto(contextoSha256("k-otp", "x")), termo, 0, false, false);
    ASSERT_TRUE(credencial);
    EXPECT_EQ(credencial->getValor(), OTP);
    EXPECT_EQ(gui.requests().at(0).parameters.at(0).substr(0, 4), "\x89PNG");
}

TEST_F(OperacoesWebServiceTest, WebRestrictionOfACompartmentWithoutPermissionsLetsEverythingThrough)
{
    // The service lists no permission for the compartment: no browser, no record needed.
    GuiStandIn gui;
    EXPECT_NO_THROW(OperacoesWebService::verificaRestricaoAssinatura(*store->compartment("c-otp")));
    EXPECT_TRUE(gui.requests().empty());
}

// Another signature of the user holds the signing lock past this call's deadline: the call
// ends at its own deadline, told as that wait (the login service was not even asked), while the
// lock is still held, and asks nothing.
TEST_F(OperacoesWebServiceTest, ASignatureWaitingForAnotherSignatureEndsAtItsOwnDeadline)
{
    auto& conf = store->conf();
    // Both time limits are changed for this test and put back before the checks, so that later
    // tests do not run with one second each.
    const unsigned prazoAntes = conf.getWSTimeout();
    const auto esperaAntes = OperacoesWebService::esperaPelaRenovacao();
    conf.setWSTimeout(1);
    conf.getPortalWs(true);
    OperacoesWebService::defineEsperaPelaRenovacao(std::chrono::seconds(1));
    // Opens the signing lock by name and holds it on this thread, standing in for another
    // signature in progress.
    auto outra = Qor::Platform::NamedLock::open("kms_signer");
    outra->lock();
    GuiStandIn gui;
    auto compartimento = store->compartment("c-pin");
    TermoDeAutorizacao termo("Editor", "d");
    // Signs on another thread because this one has to keep the lock and watch the clock meanwhile.
    auto assinatura = std::async(std::launch::async, [&] {
        return desfecho([&] { OperacoesWebService::assinar(*compartimento, contextoSha256("k-pin", "x"), termo, false); });
    });
    // Bounded only so that a call that waits for the lock without end fails instead of hanging.
    const bool antesDaLiberacao = assinatura.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Released before get(), which would otherwise wait without end for a call that is still stuck
    // on the lock.
    outra->unlock();
    const std::string resultado = assinatura.get();
    OperacoesWebService::defineEsperaPelaRenovacao(esperaAntes);
    conf.setWSTimeout(prazoAntes);
    conf.getPortalWs(true);
    EXPECT_TRUE(antesDaLiberacao);
    EXPECT_EQ(resultado, "Qor::Portal::ExcecaoVezDeAssinarDemorada");
    EXPECT_TRUE(dialogos(gui).empty());
}

// A signature the key's public key does not verify (a service, or a front of it, that paired the
// request with another's answer; a phone approval that brought another's) never leaves the
// operation: a named error, the one request the service counted, no audit record, no new
// attempt. A key with no public key to judge its signatures by asks nothing and sends nothing.
TEST_F(OperacoesWebServiceTest, ASignatureTheKeysPublicKeyDoesNotVerifyIsNeverHandedOn)
{
    TermoDeAutorizacao termo("Microsoft Word", "d");
    // The second case uses a genuine signature by the right key but of the text "outro", so
    // checking that the phone answered is not enough; the signature must fit the requested text.
    // The third scripts no dialog and expects no request, since the missing public key ends the
    // operation first.
    const struct {
        const char* caso;
        const char* compartimento;
        const char* chave;
        std::function<void(GuiStandIn&)> prepara;
        std::size_t pedidos;
        std::vector<std::string> dialogos;
    } casos[] = {
        {"the service signed other bytes", "c-pin", "k-pin",
         [](GuiStandIn& gui) {
             gui.answer("signPIN", respostaPin(PIN));
             sim->injectFault(R"({"path":"/kms/rest/v1/chaves/k-pin/assinaturas","method":"POST","action":"otherData"})");
         },
         1, {"signPIN"}},
        {"the phone brought the signature of another text", "c-otp", "k-otp",
         [](GuiStandIn& gui) { gui.answer("signOnline", respostaOnline("IND", "", {assinaturaDaChave(*sim, "k-otp", "outro")})); },
         0, {"signOnline"}},
        {"a key without a public key", "c-pin", "k-sem-chave-publica", [](GuiStandIn&) {}, 0, {}},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        GuiStandIn gui;
        c.prepara(gui);
        auto compartimento = store->compartment(c.compartimento);
        const std::size_t antes = pedidosDeAssinatura(*sim, c.chave);
        Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::OperacoesWebService::assinar"));
        Poco::AutoPtr<LogCapture> auditoria(new LogCapture("ASSINADOR"));
        // Declared outside the lambda so it can be examined after a throw: the assignment does not
        // take place then and the list stays empty.
        OperacoesWebService::Assinaturas assinaturas;

        const std::string d = desfecho([&] {
            assinaturas = OperacoesWebService::assinar(*compartimento, contextoSha256(c.chave, "documento"), termo, false);
        });

        log->detach();
        auditoria->detach();
        EXPECT_EQ(d, "Qor::KMS::API::ExcecaoAssinaturaNaoConfere");
        EXPECT_TRUE(assinaturas.empty());
        EXPECT_EQ(pedidosDeAssinatura(*sim, c.chave) - antes, c.pedidos);
        EXPECT_EQ(dialogos(gui), c.dialogos);
        EXPECT_TRUE(auditoria->lines().empty());
        const auto linhas = log->lines();
        // One and the same line has to name the key with its id and state the reason. For k-pin it
        // must contain "chave=k-pin id=id-k-pin" as well as the words about the service's
        // signature.
        EXPECT_TRUE(std::any_of(linhas.begin(), linhas.end(), [&](const std::string& l) {
            return l.find("chave=" + std::string(c.chave) + " id=id-" + c.chave) != std::string::npos
                   && l.find("assinatura do serviço") != std::string::npos;
        }));
    }

    // The next signature of the same key, rightly made, is handed on.
    GuiStandIn gui;
    // Shows that the refusals above leave no lasting mark on k-pin: a correct signature is
    // accepted right after them.
    gui.answer("signPIN", respostaPin(PIN));
    const auto assinaturas =
        OperacoesWebService::assinar(*store->compartment("c-pin"), contextoSha256("k-pin", "depois"), termo, false);
    EXPECT_TRUE(verificaAssinatura(store->certificateFile("k-pin"), "depois", assinaturas.front()));
}
