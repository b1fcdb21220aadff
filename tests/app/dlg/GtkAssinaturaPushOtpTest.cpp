#include "AtspiReader.h"
#include "DialogoFixture.h"
#include "DialogosDaPonte.h"
#include "JanelaX.h"
#include "KmsSim.h"
#include "KmsSimLogin.h"
#include "LogCapture.h"
#include "Poll.h"
#include "SigningFixture.h"
#include "TestEnvironment.h"

#include <Qor/KMS/AssinadorToken.h>
#include <Qor/KMS/API/Credenciais/OTP.h>
#include <Qor/KMS/API/KMSService.h>
#include <Qor/KMS/API/TermoDePreAutorizacao.h>
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/Platform/Clock.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Plugin/Excecoes.h>
#include <Qor/KMS/Plugin/GtkAssinaturaPushOtp.h>
#include <Qor/KMS/Plugin/Gui.h>

#include <Poco/JSON/Parser.h>
#include <Poco/Task.h>
#include <Poco/TaskManager.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <chrono>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

using namespace Qor::KMS::Plugin;

namespace Qor::Test {
namespace {

const char* const kTitulo = "Autorização de assinatura";

const char* const semente = R"({
  "settings": {"approvalDelayMs": -1},
  "accounts": [{"username": "alice", "accessToken": "tok-alice", "refreshToken": "refresh-alice",
    "compartments": [
      {"uuid": "c-otp", "identificador": "celular", "tipo": "OTP", "otp": "482913",
       "titular": {"nome": "Alice", "cpfCnpj": "00000000191"},
       "keys": [{"uuid": "k-otp", "identificador": "assinatura-otp",
                 "subject": {"C": "BR", "O": "Empresa", "CN": "Alice Celular"}}]}]}]})";

std::string logsDoUsuario()
{
    std::string todos;
    const std::string pasta = TestStore::userFolder() + "log";
    if (std::filesystem::exists(pasta))
        for (const auto& f : std::filesystem::recursive_directory_iterator(pasta))
            if (f.is_regular_file())
                todos += readFile(f.path());
    return todos;
}

// A task of someone else on the shared task manager (the main window's refresh, say).
class TarefaAlheia : public Poco::Task {
public:
    TarefaAlheia() : Poco::Task("alheia") {}
    void runTask() override
    {
        while (!isCancelled() && !fim)
            sleep(20);
    }
    std::atomic<bool> fim{false};
};

class GtkAssinaturaPushOtpTest : public DialogoTest {
protected:
    static void SetUpTestSuite()
    {
        TestStore::install();
        sim = new KmsSim(semente);
        login = new KmsSimLogin(*sim, "alice", "tok-alice", "refresh-alice");
    }
    static void TearDownTestSuite()
    {
        delete login;
        delete sim;
    }
    void SetUp() override
    {
        DialogoTest::SetUp();
        sim->settings(R"({"approvalDelayMs": -1, "maxPollSeconds": 30, "maxPreAuthorizations": 20})");
    }
    void TearDown() override
    {
        // No request of a failed case stays held at the service.
        sim->clearFaults();
        KMS::AssinadorToken::getInstance().removeToken("k-otp", false);
        KMS::Plugin::setGuiAppPath("");
    }

    static const KMS::API::Compartimento& compartimento() { return *login->compartimentos().front(); }
    static KMS::API::ContextoDeAssinatura contexto()
    {
        KMS::API::ContextoDeAssinatura c("assinatura-otp", "k-otp", false);
        c.getHashes().emplace_back(sha256DigestInfo("contrato"), KMS::API::ContextoDeAssinatura::Hash::SHA256);
        return c;
    }
    static void periodo(unsigned int indice) { KMS::Conf::VudIvaConf::getInstance(false).indexComboBoxPreAutoriza(indice); }

    // The open dialog's window, once mapped (from inside its loop).
    static GtkWidget* janela()
    {
        GtkWidget* j = nullptr;
        EXPECT_TRUE(GtkTest::iterateUntil([&] {
            j = GtkTest::findWindow(kTitulo);
            return j && gtk_widget_get_mapped(j);
        }));
        return j;
    }
    static void clica(GtkWidget* j, const char* nome)
    {
        GtkWidget* botao = GtkTest::findByName(j, nome);
        ASSERT_NE(botao, nullptr) << nome;
        gtk_button_clicked(GTK_BUTTON(botao));
    }
    // The uuid of the service's waiting request once the dialog's monitor polls it.
    static std::string pendenteSondado()
    {
        std::string uuid;
        GtkTest::iterateUntil([&] {
            uuid = sim->polledPending();
            return !uuid.empty();
        });
        return uuid;
    }
    // Waiting requests on the service, and how many of them a poll is waiting on right now.
    static std::pair<int, int> aguardando()
    {
        Poco::JSON::Array::Ptr lista =
            Poco::JSON::Parser().parse(sim->request("GET", "/_sim/pending").body).extract<Poco::JSON::Array::Ptr>();
        std::pair<int, int> n{0, 0};
        for (std::size_t i = 0; i < lista->size(); ++i) {
            auto p = lista->getObject(static_cast<unsigned int>(i));
            if (p->getValue<std::string>("outcome") != "aguardando")
                continue;
            ++n.first;
            if (p->getValue<int>("polls") > 0)
                ++n.second;
        }
        return n;
    }
    static std::vector<std::string> pedidos(const std::string& trecho)
    {
        std::vector<std::string> achados;
        std::istringstream log(readFile(sim->logFile()));
        std::string linha;
        while (std::getline(log, linha))
            if (linha.find(trecho) != std::string::npos)
                achados.push_back(linha);
        return achados;
    }

    struct Resultado {
        std::string desfecho;
        unsigned int tempo = 0;
        std::list<std::vector<unsigned char>> assinaturas;
        std::shared_ptr<KMS::API::Credenciais::TokenAssinatura> token;
        std::shared_ptr<ByteArray> qrCode;
        std::string descricao;
    };
    // The signing dialog of that kind, with the script run inside its loop once it shows.
    static Resultado assinatura(int tipo, const std::function<void(GtkWidget*)>& roteiro)
    {
        Resultado r;
        KMS::API::TermoDeAutorizacao termo("editor", "Contrato");
        CallbackGtk::posta([&] {
            GtkWidget* j = janela();
            if (!j)
                return;
            try {
                roteiro(j);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "the script stopped: " << e.what();
            }
            // A script that failed leaves no dialog open behind it.
            if (::testing::Test::HasFailure() && GtkTest::findWindow(kTitulo))
                clica(j, "bt_cancelar");
        });
        try {
            GtkAssinaturaPushOtp::exibeAssinatura(compartimento(), contexto(), termo, r.tempo, r.assinaturas, r.token,
                                                  r.qrCode, tipo);
            r.desfecho = "ok";
        } catch (const ExcecaoOperacaoCancelada&) {
            r.desfecho = "cancelada";
        }
        r.descricao = termo.getDescricao();
        return r;
    }

    static inline KmsSim* sim = nullptr;
    static inline KmsSimLogin* login = nullptr;
};

TEST_F(GtkAssinaturaPushOtpTest, ApprovedOnThePhoneTheDialogReturnsTheSignature)
{
    sim->settings(R"({"approvalDelayMs": 200, "autoApprove": true})");
    periodo(0);
    const Resultado r = assinatura(DLG_ASSINATURA, [](GtkWidget* j) {
        // The one entry of a signature: its description.
        GtkWidget* descricao = GtkTest::findByName(j, "GtkEntry");
        ASSERT_NE(descricao, nullptr);
        gtk_entry_set_text(GTK_ENTRY(descricao), "Contrato revisado");
        GtkTest::screenshot("pronto");
        clica(j, "frame_info");
    });
    ASSERT_EQ(r.desfecho, "ok");
    ASSERT_EQ(r.assinaturas.size(), 1u);
    EXPECT_TRUE(verificaAssinatura(login->certificateFile("k-otp"), "contrato", r.assinaturas.front()));
    EXPECT_EQ(r.token, nullptr);
    EXPECT_EQ(r.qrCode, nullptr);
    EXPECT_EQ(r.tempo, 0u);
    EXPECT_EQ(r.descricao, "Contrato revisado");
    EXPECT_EQ(pedidos("/autorizacoes").size(), 0u);
}

// Kind, stored period entry, then what the service was asked and what came back.
TEST_F(GtkAssinaturaPushOtpTest, KindAndPeriodDecideBetweenSignatureAndPreAuthorisation)
{
    sim->settings(R"({"approvalDelayMs": 100, "autoApprove": true})");
    const struct {
        int tipo;
        unsigned int guardado;
        unsigned int tempo;
        bool preAutorizacao;
        unsigned int guardadoDepois;
    } casos[] = {
        {DLG_ASSINATURA, 0, 0, false, 0},
        {DLG_ASSINATURA, 2, 3600, true, 2},
        // "Only sign": no period, whatever the user chose before, and that choice stays.
        {DLG_ASSINATURA_SEM_PRE_AUTORIZACAO, 3, 0, false, 3},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(std::to_string(c.tipo) + "/" + std::to_string(c.guardado));
        periodo(c.guardado);
        const std::size_t antes = pedidos("POST /kms/rest/v1/chaves/k-otp/autorizacoes").size();
        const Resultado r = assinatura(c.tipo, [](GtkWidget* j) { clica(j, "frame_info"); });
        ASSERT_EQ(r.desfecho, "ok");
        EXPECT_EQ(r.tempo, c.tempo);
        EXPECT_EQ(r.token != nullptr, c.preAutorizacao);
        EXPECT_EQ(r.assinaturas.empty(), c.preAutorizacao);
        EXPECT_EQ(pedidos("POST /kms/rest/v1/chaves/k-otp/autorizacoes").size() - antes, c.preAutorizacao ? 1u : 0u);
        EXPECT_EQ(KMS::Conf::VudIvaConf::getInstance(false).indexComboBoxPreAutoriza(), c.guardadoDepois);
        // A signature's grant is for the application that asked, which keeps it itself.
        EXPECT_EQ(KMS::AssinadorToken::getInstance().obtemToken("k-otp"), nullptr);
    }
}

TEST_F(GtkAssinaturaPushOtpTest, PreAuthorisationOfAKeyStoresTheTokenForEveryApplication)
{
    sim->settings(R"({"approvalDelayMs": 100, "autoApprove": true})");
    KMS::API::TermoDePreAutorizacao termo("keydesk", "Pré-autorização", 100, 600,
                                          KMS::API::ContextoDeAssinatura("assinatura-otp", "k-otp", true));
    std::shared_ptr<ByteArray> qr;
    CallbackGtk::posta([&] {
        GtkWidget* j = janela();
        // Neither description nor period: the term's own.
        EXPECT_FALSE(gtk_widget_get_mapped(GtkTest::findByName(j, "GtkEntry")));
        clica(j, "frame_info");
    });
    const auto token = GtkAssinaturaPushOtp::exibePreAutorizacao(compartimento(), termo, qr, nullptr);
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(qr, nullptr);
    const auto guardado = KMS::AssinadorToken::getInstance().obtemTokenAplicacao("k-otp", "");
    ASSERT_NE(guardado, nullptr);
    EXPECT_EQ(guardado->getUuid(), token->getUuid());
    // The log names the key, never the token's value.
    EXPECT_EQ(logsDoUsuario().find(token->getValor()), std::string::npos);
}

// The manager's pre-authorisation on the phone outlives the portal token it was sent with: the
// service refuses the expired token, the dialog's monitor renews it and polls on, and the
// approval given afterwards is stored.
TEST_F(GtkAssinaturaPushOtpTest, APreAuthorisationApprovedAfterThePortalTokenExpiredIsStored)
{
    KMS::API::TermoDePreAutorizacao termo("keydesk", "Pré-autorização", 100, 600,
                                          KMS::API::ContextoDeAssinatura("assinatura-otp", "k-otp", true));
    std::shared_ptr<ByteArray> qr;
    CallbackGtk::posta([&] {
        GtkWidget* j = janela();
        clica(j, "frame_info");
        const std::string uuid = pendenteSondado();
        ASSERT_FALSE(uuid.empty());
        const std::size_t antes = pedidosDeToken(*sim);
        sim->expireAccessTokens("alice");
        ASSERT_TRUE(GtkTest::iterateUntil([&] {
            return pedidosDeToken(*sim) > antes && sim->polledPending() == uuid;
        }));
        // Still waiting, never the send error.
        EXPECT_NE(GtkTest::findLabel(j, "Solicitação enviada para o seu\nsmartphone."), nullptr);
        sim->decide(uuid, true);
    });
    const auto token = GtkAssinaturaPushOtp::exibePreAutorizacao(compartimento(), termo, qr, nullptr);
    ASSERT_NE(token, nullptr);
    const auto guardado = KMS::AssinadorToken::getInstance().obtemTokenAplicacao("k-otp", "");
    ASSERT_NE(guardado, nullptr);
    EXPECT_EQ(guardado->getUuid(), token->getUuid());
}

// In the manager a prompt about a failed send (the server's error, which asks whether to try
// again) is a window of its own: once the user gives the request up by closing the phone dialog,
// the prompt closes too rather than stay over the next request's window as if it were about that
// one. (A send with no answer in time is told by the dialog's frame alone: no prompt.)
TEST_F(GtkAssinaturaPushOtpTest, APromptAboutASendClosesWhenTheSendIsGivenUp)
{
    const std::string pedido = R"("path": "/kms/rest/v1/chaves/k-otp/autorizacoes", "method": "POST")";
    const struct {
        const char* titulo;
        std::string falha;
        const char* texto; // what a screen reader reads in it
    } casos[] = {
        {"Erro no servidor", "{" + pedido + R"(, "action": "status", "status": 500})", "Deseja tentar novamente?"},
    };
    KMS::Plugin::setGuiAppPath(KEYDESK_BIN);
    const unsigned prazo = KMS::Conf::VudIvaConf::getInstance(false).getWSTimeout();
    KMS::Conf::VudIvaConf::getInstance(false).setWSTimeout(2);
    for (const auto& c : casos) {
        SCOPED_TRACE(c.titulo);
        sim->injectFault(c.falha);
        KMS::API::TermoDePreAutorizacao termo("keydesk", "Pré-autorização", 100, 600,
                                              KMS::API::ContextoDeAssinatura("assinatura-otp", "k-otp", true));
        std::shared_ptr<ByteArray> qr;
        const std::string procura =
            "xdotool search --onlyvisible --name '^" + std::string(c.titulo) + "$' >/dev/null 2>&1";
        bool aberto = false;
        CallbackGtk::posta([&] {
            GtkWidget* j = janela();
            clica(j, "frame_info");
            // The prompt is another process's window on the display.
            aberto = GtkTest::iterateUntil([&] { return run(procura) == 0; }, timeLeft());
            const JanelaX janelaPrompt = esperaJanela(c.titulo);
            bool lido = false;
            for (const std::string& texto : AtspiReader::labels(AtspiReader::readWindow(janelaPrompt.pid, c.titulo)))
                lido = lido || texto.find(c.texto) != std::string::npos;
            EXPECT_TRUE(lido) << c.texto;
            GtkTest::screenshot("prompt-aberto");
            clica(j, "bt_cancelar");
        });
        EXPECT_THROW(GtkAssinaturaPushOtp::exibePreAutorizacao(compartimento(), termo, qr, nullptr),
                     ExcecaoOperacaoCancelada);
        ASSERT_TRUE(aberto);
        EXPECT_TRUE(pollUntil([&] { return run(procura) != 0; })) << "the prompt outlived its request";
        EXPECT_TRUE(pollUntil([] { return Gui::getTaskManager().count() == 0; }));
    }
    KMS::Conf::VudIvaConf::getInstance(false).setWSTimeout(prazo);
    KMS::Plugin::setGuiAppPath("");
}

TEST_F(GtkAssinaturaPushOtpTest, CancelWhileTheMonitorWaitsEndsItsTasksOnly)
{
    periodo(0);
    Poco::AutoPtr<TarefaAlheia> alheia(new TarefaAlheia);
    Gui::getTaskManager().start(alheia.duplicate());
    std::chrono::steady_clock::time_point cancelou;
    const Resultado r = assinatura(DLG_ASSINATURA, [&](GtkWidget* j) {
        clica(j, "frame_info");
        ASSERT_FALSE(pendenteSondado().empty());
        EXPECT_TRUE(GtkTest::iterateUntil([&] { return GtkTest::findLabel(j, "Solicitação enviada") != nullptr; }));
        cancelou = std::chrono::steady_clock::now();
        clica(j, "bt_cancelar");
    });
    EXPECT_EQ(r.desfecho, "cancelada");
    // The monitor ends once its current request returns (the service holds it 3 s at most).
    EXPECT_TRUE(pollUntil([] { return Gui::getTaskManager().count() == 1; }));
    EXPECT_LT(std::chrono::steady_clock::now() - cancelou, std::chrono::seconds(8));
    EXPECT_FALSE(alheia->isCancelled()) << "another owner's task was cancelled";
    alheia->fim = true;
    EXPECT_TRUE(pollUntil([] { return Gui::getTaskManager().count() == 0; }));
}

TEST_F(GtkAssinaturaPushOtpTest, AServiceThatAnswersNothingYetAtOnceIsPolledAtMostOnceASecond)
{
    sim->settings(R"({"maxPollSeconds": 0})");
    periodo(0);
    const auto polls = [] { return pedidos("GET /kms/rest/v1/assinaturas/").size(); };
    std::chrono::steady_clock::duration ritmo{};
    std::size_t aoFechar = 0;
    const Resultado r = assinatura(DLG_ASSINATURA, [&](GtkWidget* j) {
        const std::size_t antes = polls();
        clica(j, "frame_info");
        ASSERT_TRUE(GtkTest::iterateUntil([&] { return polls() >= antes + 1; }));
        const auto primeiro = std::chrono::steady_clock::now();
        ASSERT_TRUE(GtkTest::iterateUntil([&] { return polls() >= antes + 4; }));
        ritmo = std::chrono::steady_clock::now() - primeiro;
        aoFechar = polls();
        clica(j, "bt_cancelar");
    });
    EXPECT_EQ(r.desfecho, "cancelada");
    // Three pauses of a second at least (less a margin for seeing the first one late); an
    // unpaced loop makes hundreds of requests in that time.
    EXPECT_GE(ritmo, std::chrono::milliseconds(2000));
    // Closing ends the monitor within the request it is in.
    EXPECT_TRUE(pollUntil([] { return Gui::getTaskManager().count() == 0; }));
    EXPECT_LE(polls(), aoFechar + 1);
}

// Approval and Cancel within a few milliseconds of each other: each run ends soon, with the
// signature or cancelled, never both, never a hang.
TEST_F(GtkAssinaturaPushOtpTest, ApprovalRacingCancelEndsEitherWayAndPromptly)
{
    periodo(0);
    std::mt19937 aleatorio(20261213);
    int assinadas = 0, canceladas = 0;
    const int rodadas = 50;
    for (int i = 0; i < rodadas; ++i) {
        SCOPED_TRACE(i);
        std::thread aprova;
        std::chrono::steady_clock::time_point clique;
        // Milliseconds from the approval to the click on Cancel: negative, the click comes first.
        const int atraso = static_cast<int>(aleatorio() % 101) - 50;
        const Resultado r = assinatura(DLG_ASSINATURA, [&](GtkWidget* j) {
            clica(j, "frame_info");
            const std::string uuid = pendenteSondado();
            ASSERT_FALSE(uuid.empty());
            aprova = std::thread([uuid, atraso] {
                if (atraso < 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(-atraso));
                try {
                    sim->decide(uuid, true);
                } catch (const std::exception&) {
                }
            });
            const auto limite = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(atraso, 0));
            GtkTest::iterateUntil([&] { return std::chrono::steady_clock::now() >= limite; });
            clique = std::chrono::steady_clock::now();
            if (GtkTest::findWindow(kTitulo))
                clica(j, "bt_cancelar");
        });
        if (aprova.joinable())
            aprova.join();
        EXPECT_LT(std::chrono::steady_clock::now() - clique, std::chrono::seconds(5));
        if (r.desfecho == "ok") {
            ++assinadas;
            EXPECT_EQ(r.assinaturas.size(), 1u);
        } else {
            ++canceladas;
            EXPECT_EQ(r.desfecho, "cancelada");
        }
        EXPECT_TRUE(pollUntil([] { return Gui::getTaskManager().count() == 0; }));
    }
    std::cout << "[ corrida ] assinadas=" << assinadas << " canceladas=" << canceladas << std::endl;
}

// The phone refuses: the monitor's request fails, and the frame says so instead of "sent" for
// ever; the user may send again.
TEST_F(GtkAssinaturaPushOtpTest, ARefusalOnThePhoneShowsTheSendErrorAndASecondSendSigns)
{
    periodo(0);
    const Resultado r = assinatura(DLG_ASSINATURA, [](GtkWidget* j) {
        clica(j, "frame_info");
        const std::string uuid = pendenteSondado();
        ASSERT_FALSE(uuid.empty());
        sim->decide(uuid, false);
        EXPECT_TRUE(GtkTest::iterateUntil([&] { return GtkTest::findLabel(j, "Erro ao enviar solicitação.") != nullptr; }));
        GtkTest::screenshot("recusada");
        sim->settings(R"({"approvalDelayMs": 100, "autoApprove": true})");
        clica(j, "frame_info");
    });
    ASSERT_EQ(r.desfecho, "ok");
    EXPECT_EQ(r.assinaturas.size(), 1u);
}

// The send meets a renewal of the login slower than it waits: the frame says the login service
// is slow, with no box, and the user may send again, which signs once the renewal is done.
TEST_F(GtkAssinaturaPushOtpTest, ASendThatMeetsASlowLoginServiceSaysSoAndASecondSendSigns)
{
    periodo(0);
    GuiStandIn gui;
    std::optional<RenovacaoLenta> lenta;
    const Resultado r = assinatura(DLG_ASSINATURA, [&](GtkWidget* j) {
        // A token the cache still holds valid, which the service no longer takes.
        KMS::OperacoesWebService::confirmaTokenUsuario(compartimento());
        lenta.emplace(*sim, std::chrono::seconds(1), 3000);
        sim->expireAccessTokens("alice");
        clica(j, "frame_info");
        const char* const demorado =
            "Erro ao enviar solicitação.\nO serviço de login está demorando\na responder. Tente novamente.";
        EXPECT_TRUE(GtkTest::iterateUntil([&] { return GtkTest::findLabel(j, demorado) != nullptr; }));
        EXPECT_TRUE(gtk_widget_get_sensitive(GtkTest::findByName(j, "bt_enviarSolicitacao")));
        GtkTest::screenshot("login-demorado");
        lenta.reset();
        sim->settings(R"({"approvalDelayMs": 100, "autoApprove": true})");
        clica(j, "frame_info");
    });
    ASSERT_EQ(r.desfecho, "ok");
    EXPECT_EQ(r.assinaturas.size(), 1u);
    EXPECT_TRUE(gui.requests().empty()) << gui.requests().front().word;
}

// A dialog given up while the service holds its send: the next dialog's send says it did not
// go, and goes once sent again after the first returned.
TEST_F(GtkAssinaturaPushOtpTest, ASendWhileAGivenUpOneStillRegistersShowsTheSendError)
{
    periodo(0);
    sim->injectFault(R"({"path": "/kms/rest/v1/chaves/k-otp/assinaturas", "method": "POST", "action": "delay",
                         "hold": true, "count": 1})");
    const Resultado abandonado = assinatura(DLG_ASSINATURA, [](GtkWidget* j) {
        clica(j, "frame_info");
        // Given up once its request is at the service (one given up before makes none).
        EXPECT_TRUE(GtkTest::iterateUntil(
            [&] { return GtkTest::findLabel(j, "Enviando solicitação.") != nullptr && sim->faultsHeld() == 1; }));
        clica(j, "bt_cancelar");
    });
    EXPECT_EQ(abandonado.desfecho, "cancelada");
    sim->settings(R"({"approvalDelayMs": 100, "autoApprove": true})");
    const Resultado r = assinatura(DLG_ASSINATURA, [](GtkWidget* j) {
        clica(j, "frame_info");
        // Said with its reason: this dialog's own request was never made.
        const char* const ocupado = "Erro ao enviar solicitação.\nUma solicitação anterior\nainda está sendo enviada.";
        EXPECT_TRUE(GtkTest::iterateUntil([&] { return GtkTest::findLabel(j, ocupado) != nullptr; }));
        EXPECT_TRUE(gtk_widget_get_sensitive(GtkTest::findByName(j, "bt_enviarSolicitacao")));
        EXPECT_EQ(sim->faultsHeld(), 1u) << "told busy while no earlier send was being made";
        sim->releaseFaults();
        ASSERT_TRUE(GtkTest::iterateUntil([] { return Gui::getTaskManager().count() == 0; }));
        clica(j, "frame_info");
    });
    ASSERT_EQ(r.desfecho, "ok");
    EXPECT_EQ(r.assinaturas.size(), 1u);
}

// A further click while the dialog's own request is still being made (the second click of a
// double click, Enter again) is no new request: one reaches the service, no error shows while
// it is made, and its answer ends the dialog.
TEST_F(GtkAssinaturaPushOtpTest, AClickWhileTheDialogsOwnRequestIsMadeIsNoNewRequest)
{
    periodo(0);
    const auto enter = [](GtkWidget* j) { g_signal_emit_by_name(GtkTest::findByName(j, "GtkEntry"), "activate"); };
    const struct {
        const char* nome;
        std::function<void(GtkWidget*)> primeiro, segundo;
        bool offline;
    } casos[] = {
        {"frame twice", [](GtkWidget* j) { clica(j, "frame_info"); }, [](GtkWidget* j) { clica(j, "frame_info"); },
         false},
        {"Enter, a changed description, the frame", enter,
         [](GtkWidget* j) {
             gtk_entry_set_text(GTK_ENTRY(GtkTest::findByName(j, "GtkEntry")), "Outro contrato");
             clica(j, "frame_info");
         },
         false},
        {"offline twice", [](GtkWidget* j) { clica(j, "bt_offline"); }, [](GtkWidget* j) { clica(j, "bt_offline"); },
         true},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        const auto feitos = [] { return pedidos("POST /kms/rest/v1/chaves/k-otp/assinaturas").size(); };
        const std::size_t antes = feitos();
        sim->injectFault(R"({"path": "/kms/rest/v1/chaves/k-otp/assinaturas", "method": "POST", "action": "delay",
                             "hold": true, "count": 1})");
        bool erro = false;
        // The dialog while it is open (the offline answer closes it), watched for an error.
        const auto aberta = [&] {
            GtkWidget* j = GtkTest::findWindow(kTitulo);
            erro = erro || (j && GtkTest::findLabel(j, "Erro") != nullptr);
            return j;
        };
        const Resultado r = assinatura(DLG_ASSINATURA, [&](GtkWidget* j) {
            c.primeiro(j);
            // The second while the service holds the first's request.
            ASSERT_TRUE(GtkTest::iterateUntil([&] { return aberta() && sim->faultsHeld() == 1; }));
            c.segundo(j);
            // What the second did, read while the request is still held.
            GtkTest::drain();
            aberta();
            sim->releaseFaults();
            EXPECT_TRUE(GtkTest::iterateUntil([&] { return !aberta() || feitos() > antes; }));
            if (c.offline)
                return;
            const std::string uuid = pendenteSondado();
            EXPECT_TRUE(aberta());
            ASSERT_FALSE(uuid.empty());
            sim->decide(uuid, true);
        });
        EXPECT_FALSE(erro) << "an error showed while the dialog's own request was being made";
        ASSERT_EQ(r.desfecho, "ok");
        EXPECT_EQ(r.qrCode != nullptr, c.offline);
        EXPECT_EQ(r.assinaturas.size(), c.offline ? 0u : 1u);
        EXPECT_TRUE(pollUntil([] { return Gui::getTaskManager().count() == 0; }));
        EXPECT_EQ(feitos(), antes + 1);
        sim->clearFaults();
    }
}

// A key held down repeats its press: Enter held in the description sends once, even past the
// pause after the send; released and pressed again, it sends again.
TEST_F(GtkAssinaturaPushOtpTest, EnterHeldDownSendsOnce)
{
    periodo(0);
    Poco::AutoPtr<LogCapture> envios(
        new LogCapture("Qor::KMS::Plugin::GtkAssinaturaPushOtp::callback_btEnviaSolicitacao"));
    const Resultado r = assinatura(DLG_ASSINATURA, [&](GtkWidget* j) {
        const auto enter = [&](GdkEventType tipo) {
            EXPECT_TRUE(
                gdk_test_simulate_key(gtk_widget_get_window(j), -1, -1, GDK_KEY_Return, GdkModifierType(0), tipo));
            GtkTest::drain();
        };
        enter(GDK_KEY_PRESS);
        ASSERT_TRUE(GtkTest::iterateUntil([&] { return GtkTest::findLabel(j, "Solicitação enviada") != nullptr; }));
        // The pause after a send is over: a new press would send.
        ASSERT_TRUE(GtkTest::iterateUntil(
            [&] { return gtk_widget_get_sensitive(GtkTest::findByName(j, "bt_enviarSolicitacao")); }));
        enter(GDK_KEY_PRESS);
        enter(GDK_KEY_PRESS);
        EXPECT_EQ(envios->lines().size(), 1u);
        enter(GDK_KEY_RELEASE);
        enter(GDK_KEY_PRESS);
        enter(GDK_KEY_RELEASE);
        EXPECT_EQ(envios->lines().size(), 2u);
        clica(j, "bt_cancelar");
    });
    envios->detach();
    EXPECT_EQ(r.desfecho, "cancelada");
    EXPECT_TRUE(pollUntil([] { return Gui::getTaskManager().count() == 0; }));
}

// Return on the status frame (the pre-authorisation dialog's focus) sends the request. While the
// pause after a send lasts, the frame sends nothing more; once it is over, Return there sends
// again, and both requests are watched.
TEST_F(GtkAssinaturaPushOtpTest, TheFrameSendsAgainOnceThePauseAfterASendIsOver)
{
    Poco::AutoPtr<LogCapture> envios(
        new LogCapture("Qor::KMS::Plugin::GtkAssinaturaPushOtp::callback_btEnviaSolicitacao"));
    const int antes = aguardando().first;
    KMS::API::TermoDePreAutorizacao termo("keydesk", "Pré-autorização", 100, 600,
                                          KMS::API::ContextoDeAssinatura("assinatura-otp", "k-otp", true));
    std::shared_ptr<ByteArray> qr;
    CallbackGtk::posta([&] {
        GtkWidget* j = janela();
        GtkWidget* enviar = GtkTest::findByName(j, "bt_enviarSolicitacao");
        const auto enter = [&] {
            for (GdkEventType tipo : {GDK_KEY_PRESS, GDK_KEY_RELEASE})
                EXPECT_TRUE(gdk_test_simulate_key(gtk_widget_get_window(j), -1, -1, GDK_KEY_Return, GdkModifierType(0),
                                                  tipo));
            GtkTest::drain();
        };
        EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(j)), GtkTest::findByName(j, "frame_info"));
        enter();
        EXPECT_TRUE(GtkTest::iterateUntil([&] { return GtkTest::findLabel(j, "Solicitação enviada") != nullptr; }));
        // Within the pause (the loop does not run between the check and the click): no send.
        EXPECT_FALSE(gtk_widget_get_sensitive(enviar));
        clica(j, "frame_info");
        EXPECT_EQ(envios->lines().size(), 1u);
        EXPECT_TRUE(GtkTest::iterateUntil([&] { return aguardando().first == antes + 1; }));
        EXPECT_TRUE(GtkTest::iterateUntil([&] { return gtk_widget_get_sensitive(enviar); }));
        enter();
        EXPECT_TRUE(GtkTest::iterateUntil([&] { return aguardando().first == antes + 2 && aguardando().second == 2; }));
        EXPECT_EQ(envios->lines().size(), 2u);
        EXPECT_TRUE(GtkTest::iterateUntil([&] { return GtkTest::findLabel(j, "Solicitação enviada") != nullptr; }));
        clica(j, "bt_cancelar");
    });
    EXPECT_THROW(GtkAssinaturaPushOtp::exibePreAutorizacao(compartimento(), termo, qr, nullptr),
                 ExcecaoOperacaoCancelada);
    envios->detach();
    EXPECT_EQ(aguardando().first, antes + 2);
    EXPECT_TRUE(pollUntil([] { return Gui::getTaskManager().count() == 0; }));
}

// Each send waits for its own approval; a fourth send gives up the oldest wait, so that at most
// three requests are watched at once.
TEST_F(GtkAssinaturaPushOtpTest, AFourthSendStopsWatchingTheOldest)
{
    periodo(0);
    const int antes = aguardando().first;
    const Resultado r = assinatura(DLG_ASSINATURA, [&](GtkWidget* j) {
        GtkWidget* descricao = GtkTest::findByName(j, "GtkEntry");
        for (int k = 1; k <= 4; ++k) {
            // A changed description may be sent at once.
            gtk_entry_set_text(GTK_ENTRY(descricao), ("Contrato " + std::to_string(k)).c_str());
            clica(j, "frame_info");
            ASSERT_TRUE(GtkTest::iterateUntil([&] { return aguardando().first == antes + k; })) << k;
            // The dialog takes the send as made (the pause that follows greys the button) before
            // the next change; a change made first would be undone by it and the click lost.
            ASSERT_TRUE(GtkTest::iterateUntil([&] { return !gtk_widget_get_sensitive(GtkTest::findByName(j, "bt_enviarSolicitacao")); }))
                << k;
        }
        EXPECT_TRUE(GtkTest::iterateUntil([&] { return aguardando().second == 3; }));
        // And stays so: the oldest's monitor does not come back.
        const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(4);
        GtkTest::iterateUntil([&] { return std::chrono::steady_clock::now() >= limite; });
        EXPECT_EQ(aguardando().second, 3);
        clica(j, "bt_cancelar");
    });
    EXPECT_EQ(r.desfecho, "cancelada");
    EXPECT_TRUE(pollUntil([] { return Gui::getTaskManager().count() == 0; }));
}

// The QR row by keyboard, with the service slow and failing: while the code is fetched the status
// frame says so with its hourglass; a code that does not come is told once, in words, in the
// frame (no box, no internal name), and asked again it comes and ends the dialog.
TEST_F(GtkAssinaturaPushOtpTest, TheQrRowShowsItsProgressAndTellsAFailureOnce)
{
    periodo(0);
    const char* const obtendo = "Obtendo QR Code.\nAguarde.";
    const struct {
        const char* nome;
        std::function<void(std::optional<RenovacaoLenta>&)> prepara; // the next QR request slow and failing
        bool retida;                                                 // held at the service until its progress was seen
        const char* falha;                                           // what the frame then says
    } casos[] = {
        {"the service refuses",
         [](std::optional<RenovacaoLenta>&) {
             sim->injectFault(R"({"path": "/kms/rest/v1/chaves/k-otp/assinaturas", "method": "POST",
                                  "action": "status", "status": 400, "hold": true, "count": 1,
                                  "body": {"codigoErro": "KMS-ERR202", "descricao": "dados invalidos"}})");
         },
         true, "Erro ao obter o QR Code.\nTente novamente."},
        {"the login service is slower than the request waits",
         [](std::optional<RenovacaoLenta>& lenta) {
             // A token the cache still holds valid, which the service no longer takes.
             KMS::OperacoesWebService::confirmaTokenUsuario(compartimento());
             lenta.emplace(*sim, std::chrono::seconds(1), 3000);
             sim->expireAccessTokens("alice");
         },
         false, "Erro ao obter o QR Code.\nO serviço de login está demorando\na responder. Tente novamente."},
    };
    const bool dialogos = KMS::OperacoesWebService::exibeDlgsErrosGenericos();
    KMS::OperacoesWebService::exibeDlgsErrosGenericos(false);
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        GuiStandIn gui;
        std::optional<RenovacaoLenta> lenta;
        bool progresso = false;
        int ditas = 0;
        const Resultado r = assinatura(DLG_ASSINATURA, [&](GtkWidget* j) {
            c.prepara(lenta);
            GtkWidget* offline = GtkTest::findByName(j, "bt_offline");
            ASSERT_NE(offline, nullptr);
            GtkTest::sendKey(offline, GDK_KEY_Return);
            const auto falhou = [&] {
                // The text with the hourglass beside it, in the frame.
                GtkWidget* frame = GtkTest::findByName(j, "frame_info");
                GtkWidget* ampulheta = GtkTest::findChild(frame, [](GtkWidget* w) { return GTK_IS_IMAGE(w); });
                GtkWidget* l = GtkTest::findLabel(frame, obtendo);
                progresso = progresso || (l && gtk_widget_get_mapped(l) && ampulheta && gtk_widget_get_mapped(ampulheta));
                return GtkTest::findLabel(j, c.falha) != nullptr;
            };
            ASSERT_TRUE(GtkTest::iterateUntil(
                [&] { return falhou() || (c.retida && progresso && sim->faultsHeld() == 1); }));
            sim->releaseFaults();
            ASSERT_TRUE(GtkTest::iterateUntil(falhou));
            GtkTest::screenshot("qr-falhou");
            // Told once: the frame's one label, and the dialog still open for another try.
            ASSERT_TRUE(GtkTest::iterateUntil([] { return Gui::getTaskManager().count() == 0; }));
            GtkTest::drain();
            GtkTest::findChild(j, [&](GtkWidget* w) {
                ditas += GTK_IS_LABEL(w) && gtk_widget_get_mapped(w)
                         && std::string(gtk_label_get_text(GTK_LABEL(w))).find("Erro") != std::string::npos;
                return false;
            });
            lenta.reset();
            GtkTest::sendKey(offline, GDK_KEY_Return);
        });
        EXPECT_TRUE(progresso) << "no progress showed while the code was fetched";
        EXPECT_EQ(ditas, 1);
        ASSERT_EQ(r.desfecho, "ok");
        EXPECT_NE(r.qrCode, nullptr);
        EXPECT_TRUE(gui.requests().empty()) << gui.requests().front().word;
        sim->clearFaults();
    }
    KMS::OperacoesWebService::exibeDlgsErrosGenericos(dialogos);
}

// The service's answer that the compartment holds as many pre-authorisations as it allows, to
// the QR code or the phone request of a signature with a period: the choice is another window
// over the kept-above dialog, reached with the keyboard alone; each answer goes where it says,
// Escape is its "Cancelar", and a dialog given up takes its choice along.
TEST_F(GtkAssinaturaPushOtpTest, TooManyPreAuthorisationsOffersTheChoiceOverThePhoneDialog)
{
    const struct {
        const char* pedido; // the dialog's button that asks the service
        const char* resposta;
        const char* teclas; // from the first button, which has the focus; none: the dialog is given up
        const char* desfecho;
        bool revogada;
    } casos[] = {
        {"bt_offline", "Apenas assinar", "Return", "ok", false},
        {"bt_offline", "Revogar e assinar", "Tab Return", "ok", true},
        {"bt_offline", "Cancelar", "Tab Tab Return", "cancelada", false},
        {"bt_offline", "Cancelar", "Escape", "cancelada", false},
        {"frame_info", "Apenas assinar", "Return", "ok", false},
        {"frame_info", "Revogar e assinar", "Tab Return", "ok", true},
        {"frame_info", "Cancelar", "Escape", "cancelada", false},
        {"frame_info", "the phone dialog closed", nullptr, "cancelada", false},
    };
    KMS::Plugin::setGuiAppPath(KEYDESK_BIN);
    // What xdotool answers; nothing when it finds nothing.
    const auto saida = [](const std::string& comando) {
        try {
            return capture(comando + " 2>/dev/null");
        } catch (const std::runtime_error&) {
            return std::string();
        }
    };
    const std::string procuraEscolha = "xdotool search --onlyvisible --name '^Atenção!$'";
    const auto escolhaAberta = [&] { return !saida(procuraEscolha).empty(); };
    for (const auto& c : casos) {
        SCOPED_TRACE(std::string(c.pedido) + ": " + c.resposta + (c.teclas ? std::string(" by ") + c.teclas : ""));
        // One live grant in the compartment, which allows one.
        sim->settings(R"({"approvalDelayMs": 100, "autoApprove": true, "maxPreAuthorizations": 20})");
        KMS::API::TermoDePreAutorizacao termo("keydesk", "Pré-autorização", 100, 600,
                                              KMS::API::ContextoDeAssinatura("assinatura-otp", "k-otp", true));
        std::shared_ptr<ByteArray> semQr;
        CallbackGtk::posta([] { clica(janela(), "frame_info"); });
        ASSERT_NE(GtkAssinaturaPushOtp::exibePreAutorizacao(compartimento(), termo, semQr, nullptr), nullptr);
        ASSERT_NE(KMS::AssinadorToken::getInstance().obtemTokenAplicacao("k-otp", ""), nullptr);
        sim->settings(R"({"approvalDelayMs": 100, "autoApprove": true, "maxPollSeconds": 30, "maxPreAuthorizations": 1})");
        periodo(1);

        const std::string revogacao = "DELETE /kms/rest/v1/compartimentos/c-otp/autorizacoes";
        const std::size_t revogacoes = pedidos(revogacao).size();
        EncerraDialogos encerra;
        DialogosDaPonte ponte;
        bool lido = false;
        const Resultado r = assinatura(DLG_ASSINATURA, [&](GtkWidget* j) {
            clica(j, c.pedido);
            // It takes the focus of its own: a keyboard-only user answers it at once.
            std::string achada, ativa;
            EXPECT_TRUE(pollUntil([&] {
                achada = saida(procuraEscolha);
                ativa = saida("xdotool getactivewindow");
                return !achada.empty() && ativa == achada;
            })) << "the choice did not take the focus";
            std::vector<AtspiNode> nos;
            ASSERT_FALSE(
                ponte.esperaEscolha("Atenção!", {"Apenas assinar", "Revogar e assinar", "Cancelar"}, nos).id.empty());
            for (const std::string& t : AtspiReader::labels(nos))
                lido = lido || t.find("Excedido o número máximo") != std::string::npos;
            if (!c.teclas) {
                // The user gives the request up in the dialog: the question about it goes too.
                ASSERT_TRUE(ponte.responde());
                clica(j, "bt_cancelar");
                EXPECT_TRUE(GtkTest::iterateUntil([&] { return !escolhaAberta(); })) << "the choice outlived its request";
                return;
            }
            ASSERT_TRUE(ponte.responde());
            teclas(c.teclas);
            if (c.revogada) {
                ASSERT_FALSE(ponte.espera("Revogar pré-autorizações").id.empty());
                digita("482913");
                ASSERT_TRUE(ponte.responde());
                teclas("Return");
                ASSERT_FALSE(ponte.espera("Pré-autorizações revogadas").id.empty());
                ASSERT_TRUE(ponte.responde());
                teclas("Return");
            }
            // The dialog goes on in its loop: what it does with the answer shows there.
            EXPECT_TRUE(GtkTest::iterateUntil(
                [&] { return GtkTest::findWindow(kTitulo) == nullptr || !ponte.falha().empty(); }, timeLeft()))
                << "the dialog stayed open";
            ASSERT_EQ(ponte.falha(), "");
        });
        // A dialog process the bridge found failed leaves the rows after it nothing to tell.
        ASSERT_EQ(ponte.falha(), "");
        EXPECT_TRUE(lido);
        EXPECT_EQ(r.desfecho, c.desfecho);
        if (r.desfecho == "ok") {
            // Only a signature goes without the period; after the revocation the request is the
            // one the user made.
            EXPECT_EQ(r.tempo != 0, c.revogada);
            if (std::string(c.pedido) == "bt_offline") {
                EXPECT_NE(r.qrCode, nullptr);
            } else {
                EXPECT_EQ(r.token != nullptr, c.revogada);
                EXPECT_EQ(r.assinaturas.size(), c.revogada ? 0u : 1u);
            }
        }
        EXPECT_EQ(pedidos(revogacao).size() - revogacoes, c.revogada ? 1u : 0u);
        EXPECT_TRUE(pollUntil([] { return Gui::getTaskManager().count() == 0; }));
        EXPECT_FALSE(escolhaAberta());
        KMS::AssinadorToken::getInstance().removeToken("k-otp", false);
    }
    KMS::Plugin::setGuiAppPath("");
}

// The manager's pre-authorisation on the phone meets too many of them: "Revogar e pré-autorizar",
// then Escape on the revocation's credential box gives the whole approval up. The dialog closes
// cancelled, nothing is revoked, and the choice does not come again.
TEST_F(GtkAssinaturaPushOtpTest, EscapeOnTheRevocationOfTheTooManyChoiceGivesThePreAuthorisationUp)
{
    KMS::Plugin::setGuiAppPath(KEYDESK_BIN);
    sim->settings(R"({"approvalDelayMs": 100, "autoApprove": true, "maxPreAuthorizations": 0})");
    const std::string revogacao = "DELETE /kms/rest/v1/compartimentos/c-otp/autorizacoes";
    const std::size_t revogacoes = pedidos(revogacao).size();
    Poco::AutoPtr<LogCapture> escolhas(new LogCapture("Qor::KMS::OperacoesWebService::tratarExcedidoMaxPreAuth"));
    KMS::API::TermoDePreAutorizacao termo("keydesk", "Pré-autorização", 100, 600,
                                          KMS::API::ContextoDeAssinatura("assinatura-otp", "k-otp", true));
    std::shared_ptr<ByteArray> qr;
    EncerraDialogos encerra;
    DialogosDaPonte ponte;
    CallbackGtk::posta([&] {
        GtkWidget* j = janela();
        clica(j, "frame_info");
        std::vector<AtspiNode> nos;
        ASSERT_FALSE(
            ponte.esperaEscolha("Atenção!", {"Consultar pré-autorições", "Revogar e pré-autorizar", "Cancelar"}, nos)
                .id.empty());
        ASSERT_TRUE(ponte.responde());
        teclas("Tab Return");
        ASSERT_FALSE(ponte.espera("Revogar pré-autorizações").id.empty());
        ASSERT_TRUE(ponte.responde());
        teclas("Escape");
        EXPECT_TRUE(GtkTest::iterateUntil(
            [&] { return GtkTest::findWindow(kTitulo) == nullptr || !ponte.falha().empty(); }, timeLeft()))
            << "the dialog stayed open";
    });
    EXPECT_THROW(GtkAssinaturaPushOtp::exibePreAutorizacao(compartimento(), termo, qr, nullptr),
                 ExcecaoOperacaoCancelada);
    ASSERT_EQ(ponte.falha(), "");
    EXPECT_TRUE(pollUntil([] { return Gui::getTaskManager().count() == 0; }));
    escolhas->detach();
    EXPECT_EQ(escolhas->lines().size(), 1u) << "the choice came again";
    EXPECT_EQ(pedidos(revogacao).size(), revogacoes);
    KMS::Plugin::setGuiAppPath("");
}

TEST_F(GtkAssinaturaPushOtpTest, OfflineApprovalClosesWithTheQrImage)
{
    periodo(0);
    const Resultado r = assinatura(DLG_ASSINATURA, [](GtkWidget* j) { clica(j, "bt_offline"); });
    ASSERT_EQ(r.desfecho, "ok");
    ASSERT_NE(r.qrCode, nullptr);
    ASSERT_GT(r.qrCode->size(), 8u);
    EXPECT_EQ(r.qrCode->bytesToString().substr(1, 3), "PNG");
    EXPECT_TRUE(r.assinaturas.empty());
    EXPECT_EQ(r.token, nullptr);
}

TEST_F(GtkAssinaturaPushOtpTest, EscapeIsACancel)
{
    periodo(0);
    const Resultado r = assinatura(DLG_ASSINATURA, [](GtkWidget* j) {
        GtkTest::sendKey(gtk_window_get_focus(GTK_WINDOW(j)), GDK_KEY_Escape);
    });
    EXPECT_EQ(r.desfecho, "cancelada");
}

} // namespace
} // namespace Qor::Test
