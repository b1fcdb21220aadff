// A host application signs through tokenmod with a key that has no pre-authorisation: keyhub
// starts the real manager with "/gui", the user is xdotool on the same display (real key events
// into the focused window), and openssl checks the signature the host wrote.

#include "AtspiReader.h"
#include "DialogoFixture.h"
#include "DialogosDaPonte.h"
#include "JanelaX.h"
#include "KmsSim.h"
#include "KmsSimLogin.h"
#include "Poll.h"
#include "TestEnvironment.h"
#include "SigningFixture.h"
#include "TestStore.h"

#include <Qor/KMS/AssinadorToken.h>
#include <Qor/KMS/Conf/InstallConf.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/KMS/Plugin/Gui.h>


#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

namespace Qor::Test {
namespace {

// Distinctive enough that finding it in a log or a command line cannot be chance.
const char* const kPin = "7391528";
const char* const kOtp = "482913";

const std::string semente = std::string(R"({
  "settings": {"approvalDelayMs": -1},
  "accounts": [{"username": "alice", "accessToken": "tok-alice", "refreshToken": "refresh-alice",
    "compartments": [
      {"uuid": "c-pin", "identificador": "pessoal", "tipo": "PIN", "pin": ")") + kPin + R"(",
       "titular": {"nome": "Alice", "cpfCnpj": "00000000191"},
       "keys": [{"uuid": "k-pin", "identificador": "assinatura-pin",
                 "subject": {"C": "BR", "O": "Empresa", "CN": "Alice PIN"}}]},
      {"uuid": "c-otp", "identificador": "celular", "tipo": "OTP", "otp": ")" + kOtp + R"(",
       "titular": {"nome": "Alice", "cpfCnpj": "00000000191"},
       "keys": [{"uuid": "k-otp", "identificador": "assinatura-otp",
                 "subject": {"C": "BR", "O": "Empresa", "CN": "Alice Celular"}}]}]}]})";

// Every process's command line, for secrets that must never travel there.
std::string linhasDeComando()
{
    std::string todas;
    for (const auto& p : std::filesystem::directory_iterator("/proc")) {
        const std::string nome = p.path().filename();
        if (nome.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(p.path() / "cmdline", std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        todas += s.str() + "\n";
    }
    return todas;
}

std::string logsDoUsuario()
{
    std::string todos;
    const std::string pasta = TestStore::userFolder() + "log";
    if (!std::filesystem::exists(pasta))
        return todos;
    for (const auto& f : std::filesystem::recursive_directory_iterator(pasta))
        if (f.is_regular_file())
            todos += readFile(f.path());
    return todos;
}

class AssinaturaPontaAPontaTest : public DialogoTest {
protected:
    static void SetUpTestSuite()
    {
        TestStore::install();
        // keyhub starts the manager found in the installation folder.
        std::filesystem::remove(TestStore::installFolder() + "/keydesk");
        std::filesystem::create_symlink(KEYDESK_BIN, TestStore::installFolder() + "/keydesk");
        sim = new KmsSim(semente);
        login = new KmsSimLogin(*sim, "alice", "tok-alice", "refresh-alice");
        dir = TestEnvironment::current().tmp() + "/ponta-a-ponta";
        run("mkdir -p " + dir);
        writeFile(dir + "/mensagem.txt", "contrato assinado pelo usuário\n");
        const std::vector<unsigned char> digestInfo = sha256DigestInfo(readFile(dir + "/mensagem.txt"));
        writeFile(dir + "/digestinfo.bin", std::string(digestInfo.begin(), digestInfo.end()));
        for (const char* k : {"k-pin", "k-otp"})
            run("openssl x509 -in " + login->certificateFile(k) + " -noout -pubkey > " + dir + "/" + k + ".pem");
    }
    static void TearDownTestSuite()
    {
        delete login;
        delete sim;
    }

    // pkcs11-tool signs the message's DigestInfo with the key of that label; its exit status.
    static std::future<int> assina(const std::string& rotulo, const std::string& saida)
    {
        const std::string comando = "timeout 150 pkcs11-tool --module " TOKENMOD_PATH " --token-label " + rotulo +
                                    " --sign -m RSA-PKCS --id " + hex(rotulo) + " -i " + dir + "/digestinfo.bin -o " +
                                    dir + "/" + saida;
        return std::async(std::launch::async, [comando] { return run(comando); });
    }
    static bool verifica(const std::string& chave, const std::string& assinatura)
    {
        return run("openssl dgst -sha256 -verify " + dir + "/" + chave + ".pem -signature " + dir + "/" + assinatura +
                   " " + dir + "/mensagem.txt") == 0;
    }
    // The manager's visible dialog, activated for the keyboard; its window id.
    static std::string espera() { return esperaJanela("Autorização de assinatura").id; }
    static bool semJanela()
    {
        return run("xdotool search --onlyvisible --name '^Autorização de assinatura$' >/dev/null 2>&1") != 0;
    }

    // pkcs11-tool tries again after a failed C_Sign (as a multi-part signature), each attempt
    // asking the user: Escape in every dialog until it gives up (at most four); how many.
    static int recusaAteOFim(std::future<int>& assinatura)
    {
        int recusas = 0;
        while (assinatura.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready && recusas < 4) {
            if (semJanela())
                continue;
            espera();
            teclas("Escape");
            ++recusas;
        }
        return recusas;
    }

    static inline KmsSim* sim = nullptr;
    static inline KmsSimLogin* login = nullptr;
    static inline std::string dir;
};

TEST_F(AssinaturaPontaAPontaTest, PinTypedInTheDialogSignsAndAChosenPeriodSignsAgainWithoutIt)
{
    KMS::Conf::VudIvaConf::getInstance(false).indexComboBoxPreAutoriza(0);
    auto assinatura = assina("assinatura-pin", "pin.sig");
    espera();
    GtkTest::screenshot("dialogo-pin");
    digita(kPin);
    // Typed, not yet confirmed: the PIN is in the dialog's memory only.
    EXPECT_EQ(linhasDeComando().find(kPin), std::string::npos);
    teclas("Return");
    ASSERT_EQ(assinatura.get(), 0);
    EXPECT_TRUE(verifica("k-pin", "pin.sig"));

    // One hour, chosen with the keyboard in the period list above the PIN.
    auto comPeriodo = assina("assinatura-pin", "periodo.sig");
    espera();
    digita(kPin);
    teclas("shift+Tab Down Down Tab");
    GtkTest::screenshot("periodo-escolhido");
    teclas("Return");
    ASSERT_EQ(comPeriodo.get(), 0);
    EXPECT_TRUE(verifica("k-pin", "periodo.sig"));
    EXPECT_EQ(KMS::Conf::VudIvaConf::getInstance(false).indexComboBoxPreAutoriza(), 2u);

    // The grant stands in for the PIN: no dialog opens and nobody types.
    auto semDialogo = assina("assinatura-pin", "token.sig");
    ASSERT_EQ(semDialogo.get(), 0);
    EXPECT_TRUE(verifica("k-pin", "token.sig"));
    EXPECT_TRUE(semJanela());

    EXPECT_EQ(logsDoUsuario().find(kPin), std::string::npos);
}

TEST_F(AssinaturaPontaAPontaTest, ApprovedOnThePhoneTheSignatureComesBackFromTheDialog)
{
    sim->settings(R"({"approvalDelayMs": 300, "autoApprove": true})");
    KMS::Conf::VudIvaConf::getInstance(false).indexComboBoxPreAutoriza(0);
    auto assinatura = assina("assinatura-otp", "celular.sig");
    espera();
    GtkTest::screenshot("dialogo-celular");
    // Enter in the description sends the request to the phone.
    teclas("Return");
    ASSERT_EQ(assinatura.get(), 0);
    EXPECT_TRUE(verifica("k-otp", "celular.sig"));
    sim->settings(R"({"approvalDelayMs": -1})");
}

// Portal tokens live 30 s: the phone dialog's request waits at the service longer than the
// token it was sent with. The dialog renews the token before it ends, and again when the
// service refuses one as expired, polling on each time; the approval given afterwards signs,
// with the one request the user sent.
TEST_F(AssinaturaPontaAPontaTest, AnApprovalGivenAfterThePortalTokenExpiredSigns)
{
    const auto renovacoes = [] { return pedidosDeToken(*sim); };
    sim->settings(R"({"accessTokenSeconds": 30})");
    KMS::Conf::VudIvaConf::getInstance(false).indexComboBoxPreAutoriza(0);
    const std::size_t antes = pedidosDeAssinatura(*sim, "k-otp");
    auto assinatura = assina("assinatura-otp", "expirado.sig");
    espera();
    teclas("Return");
    std::string pendente;
    ASSERT_TRUE(pollUntil([&] { return !(pendente = sim->polledPending()).empty(); }));
    // Renewed before its last 15 s, while the request waits.
    const std::size_t enviado = renovacoes();
    ASSERT_TRUE(pollUntil([&] { return renovacoes() > enviado; }));
    // Refused by the service: renewed again, and the request polled again.
    const std::size_t renovado = renovacoes();
    sim->expireAccessTokens("alice");
    ASSERT_TRUE(pollUntil([&] { return renovacoes() > renovado && sim->polledPending() == pendente; }));
    GtkTest::screenshot("token-renovado");
    sim->decide(pendente, true);
    ASSERT_EQ(assinatura.get(), 0);
    EXPECT_TRUE(verifica("k-otp", "expirado.sig"));
    EXPECT_EQ(pedidosDeAssinatura(*sim, "k-otp"), antes + 1);
    sim->settings(R"({"accessTokenSeconds": 300})");
}

// The user gives the phone dialog up while the portal is slow to answer the dialog's renewal of
// the portal token (held 12 s, past the client's usual 10 s): the window goes at once, and the
// login the portal issued in place of the spent one is still stored when the dialog's process
// ends, so the account's next renewal needs no password.
TEST_F(AssinaturaPontaAPontaTest, GivenUpWhileTheSlowPortalRenewsTheStoredLoginStillWorks)
{
    KMS::Conf::VudIvaConf::getInstance(false).indexComboBoxPreAutoriza(0);
    const std::size_t antes = pedidosDeAssinatura(*sim, "k-otp");
    auto assinatura = assina("assinatura-otp", "desistida.sig");
    const std::string janela = espera();
    sim->injectFault(R"({"path": "/auth/realms/cloud/protocol/openid-connect/token", "method": "POST",
                         "action": "delay", "delayMs": 12000, "count": 1})");
    const std::size_t renovacoes = pedidosDeToken(*sim);
    teclas("Return");
    ASSERT_TRUE(pollUntil([] { return sim->faultsQueued() == 0; }));
    teclas("Escape");
    EXPECT_TRUE(pollUntil([&] { return run("xdotool getwindowname " + janela + " >/dev/null 2>&1") != 0; },
                          std::chrono::seconds(8)))
        << "the window waited for the portal";
    // pkcs11-tool asks again after a refusal: each new dialog is refused too.
    recusaAteOFim(assinatura);
    EXPECT_NE(assinatura.get(), 0);
    EXPECT_EQ(pedidosDeAssinatura(*sim, "k-otp"), antes);
    // Once the portal has answered the slow renewal, the stored refresh token is its newest.
    ASSERT_TRUE(pollUntil([&] { return pedidosDeToken(*sim) > renovacoes; }));
    const std::string guardado = KMS::Conf::VudIvaConf::getInstance(false).tokenUsuario("alice").getRefreshToken();
    const auto resposta = sim->request(
        "POST", "/auth/realms/cloud/protocol/openid-connect/token",
        "grant_type=refresh_token&refresh_token=" + guardado + "&client_id="
            + KMS::Conf::InstallConf::getValue("QOR_OAUTH_CLIENT_ID"),
        {{"Content-Type", "application/x-www-form-urlencoded"}});
    EXPECT_EQ(resposta.status, 200) << resposta.body;
    const std::size_t p = resposta.body.find("\"refresh_token\":\"");
    ASSERT_NE(p, std::string::npos);
    const std::string novo = resposta.body.substr(p + 17, resposta.body.find('"', p + 17) - p - 17);
    KMS::Conf::VudIvaConf::getInstance(false).alteraTokenUsuario("alice", KMS::API::AutenticacaoQOrCloud(novo));
}

// A double click on the status frame while the service holds the request: one request reaches
// it, the frame says "Enviando solicitação." and never the send error, and the phone's approval
// signs.
TEST_F(AssinaturaPontaAPontaTest, ADoubleClickOnThePhoneDialogSendsOneRequest)
{
    KMS::Conf::VudIvaConf::getInstance(false).indexComboBoxPreAutoriza(0);
    const std::size_t antes = pedidosDeAssinatura(*sim, "k-otp");
    // The dialog waits for the held request for as long as a starved machine takes to read it.
    const PrazoDoServico prazo(90);
    sim->injectFault(R"({"path": "/kms/rest/v1/chaves/k-otp/assinaturas", "method": "POST", "action": "delay",
                         "hold": true, "count": 1})");
    auto assinatura = assina("assinatura-otp", "duplo.sig");
    const JanelaX janela = esperaJanela("Autorização de assinatura");
    // The status frame is a button named by what it says; found as a screen reader finds it,
    // once it has its place on the screen.
    AtspiNode quadro;
    ASSERT_TRUE(pollUntil([&] {
        for (const AtspiNode& n : AtspiReader::readWindow(janela.pid, "Autorização de assinatura"))
            if (n.role == "push button" && n.name == "Aprovar via notificação no celular" && n.showing
                && n.width > 0 && n.x >= 0 && n.y >= 0) {
                quadro = n;
                return true;
            }
        return false;
    }));
    clica(quadro.x + quadro.width / 2, quadro.y + quadro.height / 2, 2);

    // What the frame says while the service holds the request, then once it has been answered.
    // A read of the window goes through the dialog's loop many times over, after the clicks
    // were sent: the second click has been handled by the end of the read that sees it wait.
    bool enviando = false, erro = false;
    const auto le = [&] {
        for (const AtspiNode& n : AtspiReader::readWindow(janela.pid, "Autorização de assinatura"))
            if (n.path == quadro.path) {
                enviando = n.name == "Enviando solicitação.";
                erro = erro || n.name.rfind("Erro", 0) == 0;
            }
    };
    EXPECT_TRUE(pollUntil([&] {
        le();
        return (enviando && sim->faultsHeld() == 1) || erro;
    }));
    GtkTest::screenshot("duplo-clique");
    EXPECT_TRUE(enviando) << "the frame never said it sends";
    sim->releaseFaults();
    EXPECT_TRUE(pollUntil([&] {
        le();
        return pedidosDeAssinatura(*sim, "k-otp") > antes;
    }));
    sim->clearFaults();
    EXPECT_FALSE(erro) << "the dialog showed an error while its own request was being made";

    std::string pendente;
    ASSERT_TRUE(pollUntil([&] { return !(pendente = sim->polledPending()).empty(); }));
    sim->decide(pendente, true);
    ASSERT_EQ(assinatura.wait_for(timeLeft()), std::future_status::ready);
    ASSERT_EQ(assinatura.get(), 0);
    EXPECT_TRUE(verifica("k-otp", "duplo.sig"));
    EXPECT_EQ(pedidosDeAssinatura(*sim, "k-otp"), antes + 1);
}

// keyhub's bridge asks the real manager for a PIN, by dialog kind: what it reads back.
TEST_F(AssinaturaPontaAPontaTest, PinAnswerThroughTheBridgeByKind)
{
    KMS::Plugin::setGuiAppPath(KEYDESK_BIN);
    const struct {
        KMS::Plugin::TipoDlgAssinatura tipo;
        const char* descricao;
        const char* teclas;
        unsigned int tempo;
        const char* descricaoLida;
    } casos[] = {
        // The last period chosen (one day), the description edited.
        {KMS::Plugin::DLG_ASSINATURA, "Contrato", "shift+Tab shift+Tab End exclam Tab Tab", 86400, "Contrato!"},
        // A pre-authorisation of the manager: no description asked, none needed.
        {KMS::Plugin::DLG_PRE_AUTORIZACAO, "", "", 0, ""},
        // Sign only: no period, whatever was chosen before.
        {KMS::Plugin::DLG_ASSINATURA_SEM_PRE_AUTORIZACAO, "Contrato", "", 0, "Contrato"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.tipo);
        KMS::Conf::VudIvaConf::getInstance(false).indexComboBoxPreAutoriza(3);
        KMS::API::TermoDeAutorizacao termo("editor", c.descricao);
        unsigned int tempo = 12345;
        auto credencial = std::async(std::launch::async, [&] {
            return KMS::Plugin::Gui::solicitaCredencialPinAssinatura("k-pin", termo, tempo, c.tipo);
        });
        espera();
        digita(kPin);
        if (*c.teclas)
            teclas(c.teclas);
        teclas("Return");
        const auto pin = credencial.get();
        ASSERT_NE(pin, nullptr);
        EXPECT_EQ(pin->getValor(), kPin);
        EXPECT_EQ(tempo, c.tempo);
        EXPECT_EQ(termo.getDescricao(), c.descricaoLida);
        EXPECT_EQ(KMS::Conf::VudIvaConf::getInstance(false).indexComboBoxPreAutoriza(), 3u);
    }
    KMS::Plugin::setGuiAppPath("");
}

// A host's description that breaks its line, the dialog confirmed with no pre-authorisation
// chosen: the signature is made without a period, and the description comes back whole, on
// one line. Its digits never pass for the period the user chose.
TEST_F(AssinaturaPontaAPontaTest, ADescriptionThatBreaksItsLineSignsWithNoPeriod)
{
    KMS::Plugin::setGuiAppPath(KEYDESK_BIN);
    const struct {
        const char* descricao;
        const char* lida;
    } casos[] = {
        {"Contrato\r\n31536000", "Contrato  31536000"},
        {"Contrato\n31536000", "Contrato 31536000"},
        {"Contrato\nanexo 2", "Contrato anexo 2"},
    };
    const auto compartimento = std::find_if(login->compartimentos().begin(), login->compartimentos().end(),
                                            [](const auto& c) { return c->getUuid() == "c-pin"; });
    ASSERT_NE(compartimento, login->compartimentos().end());
    for (const auto& c : casos) {
        SCOPED_TRACE(c.lida);
        KMS::Conf::VudIvaConf::getInstance(false).indexComboBoxPreAutoriza(0);
        ASSERT_FALSE(KMS::AssinadorToken::getInstance().obtemToken("k-pin", "c-pin"));
        KMS::API::TermoDeAutorizacao termo("editor", c.descricao);
        auto assinaturas = std::async(std::launch::async, [&] {
            return KMS::OperacoesWebService::assinar(**compartimento, contextoSha256("k-pin", "documento"), termo,
                                                     false);
        });
        espera();
        digita(kPin);
        teclas("Return");
        const auto feitas = assinaturas.get();
        ASSERT_EQ(feitas.size(), 1u);
        EXPECT_TRUE(verificaAssinatura(login->certificateFile("k-pin"), "documento", feitas.front()));
        EXPECT_EQ(termo.getDescricao(), c.lida);
        // A period would have left a pre-authorisation behind for the next signature.
        EXPECT_FALSE(KMS::AssinadorToken::getInstance().obtemToken("k-pin", "c-pin"));
    }
    KMS::Plugin::setGuiAppPath("");
}

// Without a notification: the phone dialog fetches the QR code and closes, keyhub asks again
// with the QR/OTP dialog, and the OTP the phone shows signs. An installation that shows no QR
// code still asks for the OTP.
TEST_F(AssinaturaPontaAPontaTest, OfflineApprovalTakesTheOtpUnderTheQrCode)
{
    for (const char* exibeQrCode : {"1", "0"}) {
        SCOPED_TRACE(exibeQrCode);
        TestStore::setProperty("AUTENTICACAO_OTP_OFFLINE_EXIBE_QRCODE", exibeQrCode);
        KMS::Conf::VudIvaConf::getInstance(false).indexComboBoxPreAutoriza(0);
        auto assinatura = assina("assinatura-otp", std::string("offline-") + exibeQrCode + ".sig");
        const std::string push = espera();
        // From the description: the period, the status frame, then the offline button.
        teclas("Tab Tab Tab space");
        // The phone dialog's process ends before keyhub starts the next one.
        ASSERT_TRUE(pollUntil([&] { return run("xdotool getwindowname " + push + " >/dev/null 2>&1") != 0; }));
        espera();
        GtkTest::screenshot(std::string("dialogo-qrcode-") + exibeQrCode);
        digita(kOtp);
        EXPECT_EQ(linhasDeComando().find(kOtp), std::string::npos);
        teclas("Return");
        ASSERT_EQ(assinatura.get(), 0);
        EXPECT_TRUE(verifica("k-otp", std::string("offline-") + exibeQrCode + ".sig"));
    }
    TestStore::setProperty("AUTENTICACAO_OTP_OFFLINE_EXIBE_QRCODE", "1");
    EXPECT_EQ(logsDoUsuario().find(kOtp), std::string::npos);
}

// The phone dialog's requests meet a service that refuses them or never answers them, walked
// with the keyboard alone: while the service holds the request the dialog's status frame says it
// waits, the failure is told once, in the frame's words, with no box of the bridge over it, and
// one Escape gives the signature up (cancelled: the host's call still fails).
TEST_F(AssinaturaPontaAPontaTest, ARefusedOrUnansweredPhoneRequestIsToldOnceInTheDialog)
{
    KMS::Plugin::setGuiAppPath(KEYDESK_BIN);
    // Held at the service until the test lets it go: a refusal once the frame was seen waiting
    // for it; an unanswered request only after the client gave it up, and then with no answer.
    const std::string recusa =
        R"("hold": true, "action": "status", "status": 400, "body": {"codigoErro": "KMS-ERR202", "descricao": "dados invalidos"})";
    const std::string semResposta = R"("hold": true, "action": "drop")";
    const std::string envio = R"("path": "/kms/rest/v1/chaves/k-otp/assinaturas", "method": "POST", )";
    const std::string sonda = R"("path": "/kms/rest/v1/assinaturas/*", "method": "GET", )";
    const char* const enviar = "Return";              // in the description
    const char* const qrCode = "Tab Tab Tab space";   // the period, the frame, then the QR button
    const char* const enviando = "Enviando solicitação.";
    const char* const obtendo = "Obtendo QR Code.\nAguarde.";
    const char* const enviado = "Solicitação enviada para o seu\nsmartphone.";
    const struct {
        const char* nome;
        const char* teclas;
        std::string falha;
        const char* aguardando; // what the frame says while the dialog waits
        bool recusada;          // let go by the test, or left to the client's time-out
        const char* dito;       // what it says of the failure
    } casos[] = {
        {"send refused", enviar, "{" + envio + recusa + "}", enviando, true, "Erro ao enviar solicitação."},
        {"send unanswered", enviar, "{" + envio + semResposta + "}", enviando, false,
         "Erro ao enviar solicitação.\nO serviço não respondeu a tempo.\nTente novamente."},
        {"poll refused", enviar, "{" + sonda + recusa + "}", enviado, true, "Erro ao enviar solicitação."},
        {"QR code refused", qrCode, "{" + envio + recusa + "}", obtendo, true, "Erro ao obter o QR Code.\nTente novamente."},
        {"QR code unanswered", qrCode, "{" + envio + semResposta + "}", obtendo, false,
         "Erro ao obter o QR Code.\nO serviço não respondeu a tempo.\nTente novamente."},
    };
    const auto compartimento = std::find_if(login->compartimentos().begin(), login->compartimentos().end(),
                                            [](const auto& c) { return c->getUuid() == "c-otp"; });
    ASSERT_NE(compartimento, login->compartimentos().end());
    KMS::Conf::VudIvaConf& conf = KMS::Conf::VudIvaConf::getInstance(false);
    const unsigned paciencia = conf.getWSTimeout();
    const auto caixa = [] {
        for (const char* titulo : {"Atenção!", "Erro no servidor", "Relatório de suporte"})
            if (run(std::string("xdotool search --onlyvisible --name '^") + titulo + "$' >/dev/null 2>&1") == 0)
                return std::string(titulo);
        return std::string();
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        // The client's time-out: a refusal is let go long before it; an unanswered request
        // lasts it out, long enough for a starved machine to read the frame that says it waits.
        conf.setWSTimeout(c.recusada ? 60 : 10);
        conf.indexComboBoxPreAutoriza(0);
        KMS::API::TermoDeAutorizacao termo("editor", "Contrato");
        auto assinatura = std::async(std::launch::async, [&] {
            return desfecho([&] {
                KMS::OperacoesWebService::assinar(**compartimento, contextoSha256("k-otp", c.nome), termo, false);
            });
        });
        EncerraDialogos encerra;
        const JanelaX janela = esperaJanela("Autorização de assinatura");
        ASSERT_FALSE(janela.id.empty());
        sim->injectFault(c.falha);
        teclas(c.teclas);
        std::string quadro, outraCaixa;
        const auto le = [&] {
            for (const AtspiNode& n : AtspiReader::readWindow(janela.pid, "Autorização de assinatura"))
                if (n.role == "push button" && (n.name == c.aguardando || n.name.rfind("Erro", 0) == 0))
                    quadro = n.name;
            outraCaixa = caixa();
        };
        // The request is held at the service: the frame says it waits for as long as that lasts.
        ASSERT_TRUE(pollUntil([&] {
            le();
            return (quadro == c.aguardando && sim->faultsHeld() == 1) || quadro.rfind("Erro", 0) == 0
                   || !outraCaixa.empty();
        }));
        EXPECT_EQ(quadro, c.aguardando) << "the frame never said it waits";
        if (c.recusada)
            sim->releaseFaults();
        ASSERT_TRUE(pollUntil([&] {
            le();
            return quadro == c.dito || !outraCaixa.empty();
        })) << "the frame says: " << quadro;
        GtkTest::screenshot(std::string("falha-dita-") + c.nome);
        EXPECT_EQ(outraCaixa, "") << "a box told the failure the frame tells";
        // Lets go the request the client gave up.
        sim->clearFaults();
        // One Escape: the dialog, and with it the signature.
        teclas("Escape");
        ASSERT_EQ(assinatura.wait_for(timeLeft()), std::future_status::ready);
        EXPECT_EQ(assinatura.get(), "Qor::KMS::Plugin::ExcecaoOperacaoCancelada");
        EXPECT_TRUE(semJanela());
        EXPECT_EQ(caixa(), "");
    }
    conf.setWSTimeout(paciencia);
    KMS::Plugin::setGuiAppPath("");
}

// pkcs11-tool tries again after a failed C_Sign (as a multi-part signature): each attempt asks
// the user, and each Escape is a refusal.
TEST_F(AssinaturaPontaAPontaTest, EscapeInThePhoneDialogSignsNothing)
{
    auto assinatura = assina("assinatura-otp", "cancelada.sig");
    EXPECT_GE(recusaAteOFim(assinatura), 1);
    EXPECT_NE(assinatura.get(), 0);
    EXPECT_TRUE(semJanela());
}

// A PIN signature that asks for a period while the service holds as many pre-authorisations as
// it allows: the choice it brings, closed with no button (Escape, or the window manager's close
// as the title bar's), is its "Cancelar": the signature ends as cancelled, not as a failure of
// the dialog, and nothing is signed.
TEST_F(AssinaturaPontaAPontaTest, TooManyPreAuthorisationsClosedChoiceCancelsThePinSignature)
{
    KMS::Plugin::setGuiAppPath(KEYDESK_BIN);
    sim->settings(R"({"maxPreAuthorizations": 0})");
    const auto compartimento = std::find_if(login->compartimentos().begin(), login->compartimentos().end(),
                                            [](const auto& c) { return c->getUuid() == "c-pin"; });
    ASSERT_NE(compartimento, login->compartimentos().end());
    for (const char* fecha : {"Escape", "alt+F4"}) {
        SCOPED_TRACE(fecha);
        // One hour, the period the dialog offers first.
        KMS::Conf::VudIvaConf::getInstance(false).indexComboBoxPreAutoriza(2);
        const std::size_t antes = pedidosDeAssinatura(*sim, "k-pin");
        KMS::API::TermoDeAutorizacao termo("editor", "Contrato");
        DialogosDaPonte ponte;
        auto assinatura = std::async(std::launch::async, [&] {
            return desfecho([&] {
                KMS::OperacoesWebService::assinar(**compartimento, contextoSha256("k-pin", "excesso"), termo, false);
            });
        });
        EncerraDialogos encerra;
        ASSERT_FALSE(ponte.espera("Autorização de assinatura").id.empty());
        digita(kPin);
        ASSERT_TRUE(ponte.responde());
        teclas("Return");
        std::vector<AtspiNode> nos;
        ASSERT_FALSE(ponte.esperaEscolha("Atenção!", {"Apenas assinar", "Revogar e assinar", "Cancelar"}, nos).id.empty());
        ASSERT_TRUE(ponte.responde());
        teclas(fecha);
        ASSERT_EQ(assinatura.wait_for(timeLeft()), std::future_status::ready) << "the signature did not end";
        EXPECT_EQ(assinatura.get(), "Qor::KMS::Plugin::ExcecaoOperacaoCancelada");
        EXPECT_EQ(ponte.falha(), "");
        EXPECT_EQ(pedidosDeAssinatura(*sim, "k-pin"), antes);
        EXPECT_FALSE(KMS::AssinadorToken::getInstance().obtemToken("k-pin", "c-pin"));
    }
    sim->settings(R"({"maxPreAuthorizations": 20})");
    KMS::Plugin::setGuiAppPath("");
}

} // namespace
} // namespace Qor::Test
