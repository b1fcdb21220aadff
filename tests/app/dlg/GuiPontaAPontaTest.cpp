/*
 * Runs the Gui calls against the real manager process and checks what reaches the screen and what
 * comes back. A Gui call blocks until its window is done, so it runs in a std::async thread while
 * the test waits for the window by title, reads its accessibility tree and sends keys with
 * xdotool. Getting the future then gives the answer, or throws here what the call threw there.
 */
#include "AtspiReader.h"
#include "DialogoFixture.h"
#include "JanelaX.h"
#include "TestEnvironment.h"

#include <Qor/KMS/API/Credenciais/Credencial.h>
#include <Qor/KMS/Plugin/Excecoes.h>
#include <Qor/KMS/Plugin/Gui.h>

#include <algorithm>
#include <future>

using Qor::KMS::API::Credenciais::Credencial;
using Qor::KMS::Plugin::Gui;

namespace Qor::Test {
namespace {

// keyhub's bridge starts the real manager with "/gui"; the user is xdotool on the same display
// (real key events into the focused window) and the accessibility tree is what the user sees.
class GuiPontaAPontaTest : public DialogoTest {
protected:
    void SetUp() override
    {
        // The base fixture is set up first; the path then set is global to the process, so
        // TearDown resets it.
        DialogoTest::SetUp();
        KMS::Plugin::setGuiAppPath(KEYDESK_BIN);
    }
    void TearDown() override { KMS::Plugin::setGuiAppPath(""); }

};

std::vector<std::string> rotulos(const JanelaX& j, const std::string& titulo)
{
    // The tree is read anew at this call and looked up by process as well as title, so a
    // like-named window of another process does not match.
    return AtspiReader::labels(AtspiReader::readWindow(j.pid, titulo));
}

bool contem(const std::vector<std::string>& v, const std::string& s)
{
    return std::find(v.begin(), v.end(), s) != v.end();
}

TEST_F(GuiPontaAPontaTest, AlertShowsTheMessageAndReturnsOnEnter)
{
    // The text holds markup, an ampersand and a percent sign, and must come out letter for letter,
    // neither parsed as markup nor used as a format.
    auto alerta = std::async(std::launch::async, [] { Gui::alertar("Mensagem <b>literal</b> & 100%s", "Alerta E2E"); });
    // Declared after the future and so destroyed before it: a future from std::async blocks in its
    // destructor until the call returns.
    EncerraDialogos guardaAlerta;
    const auto j = esperaJanela("Alerta E2E");
    EXPECT_TRUE(contem(rotulos(j, "Alerta E2E"), "Mensagem <b>literal</b> & 100%s"));
    GtkTest::screenshot("alerta");
    teclas("r 4 o");
    // Letters must not dismiss the alert: 300 ms after them the call is still waiting, and Return
    // then ends it.
    EXPECT_EQ(alerta.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    teclas("Return");
    alerta.get();
}

TEST_F(GuiPontaAPontaTest, ChoiceAnswersTheButtonAndAClosedBoxIsNoChoice)
{
    auto escolha = std::async(std::launch::async,
                              [] { return Gui::escolha("Continuar?", "Sim", "Não", "Talvez", "Escolha E2E"); });
    EncerraDialogos guardaEscolha;
    auto j = esperaJanela("Escolha E2E");
    const auto nos = AtspiReader::readWindow(j.pid, "Escolha E2E");
    for (const char* botao : {"Sim", "Não", "Talvez"})
        EXPECT_NE(AtspiReader::find(nos, "push button", botao), nullptr) << botao;
    GtkTest::screenshot("escolha-tres-botoes");
    // Return without moving the focus answers with the first button, "Sim", which is OPCAO_1.
    teclas("Return");
    EXPECT_EQ(escolha.get(), KMS::Plugin::OPCAO_1);

    // With an empty third label the box has two buttons, so "Talvez" must not be found.
    auto fechada = std::async(std::launch::async, [] { return Gui::escolha("De novo?", "Sim", "Não", "", "Fechar E2E"); });

    EncerraDialogos guardaFechada;
    j = esperaJanela("Fechar E2E");
    EXPECT_EQ(AtspiReader::find(AtspiReader::readWindow(j.pid, "Fechar E2E"), "push button", "Talvez"), nullptr);
    GtkTest::screenshot("escolha-dois-botoes");
    // Closes the window from outside, with no button pressed; the call reports that as an
    // exception and not as one of the options.
    run("xdotool windowclose " + j.id);
    EXPECT_THROW(fechada.get(), KMS::Plugin::ExcecaoKmsPluginGui);
}

TEST_F(GuiPontaAPontaTest, RedirectShowsItsTextsAndReturnsWhenClosed)
{
    auto redireciona = std::async(std::launch::async, [] {
        Gui::exibeRedirecionaWeb("Vencimento E2E", "Seu plano vence", "Renove agora.", "Renovar plano",
                                 "https://portal/renovar");
    });
    EncerraDialogos guardaRedireciona;
    const auto j = esperaJanela("Vencimento E2E");
    const auto nos = AtspiReader::readWindow(j.pid, "Vencimento E2E");
    const auto r = AtspiReader::labels(nos);
    EXPECT_TRUE(contem(r, "Seu plano vence"));
    EXPECT_TRUE(contem(r, "Renove agora."));
    EXPECT_NE(AtspiReader::find(nos, "push button", "Renovar plano"), nullptr);
    GtkTest::screenshot("redireciona");
    teclas("Escape");
    // Returns nothing, but would rethrow a failure of the call.
    redireciona.get();
}

TEST_F(GuiPontaAPontaTest, CredentialTypedIsTheAnswerAndEscapeGivesNone)
{
    const struct {
        Credencial::Tipo tipo;
        // Key names for xdotool, separated by spaces. Seven digits are sent in the OTP case and
        // the answer holds six, 123456.
        const char* digitado;
        const char* fim;
        const char* esperado;
    } casos[] = {
        {Credencial::PIN, "r 4 o", "Return", "PIN r4o"},
        {Credencial::OTP, "1 2 3 4 5 6 7", "KP_Enter", "OTP 123456"},
        {Credencial::PIN, "1 2 3", "Escape", "IND"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.esperado);
        // The lambda refers to c, which is fine because the result is taken before the iteration
        // ends.
        auto credencial = std::async(std::launch::async,
                                     [&] { return Gui::solicitaCredencial(c.tipo, "Credencial E2E", "Informe.", true); });
        EncerraDialogos guardaCredencial;
        const auto j = esperaJanela("Credencial E2E");
        const AtspiNode* confirmar =
            AtspiReader::find(AtspiReader::readWindow(j.pid, "Credencial E2E"), "push button", "Confirmar");
        ASSERT_NE(confirmar, nullptr);
        EXPECT_FALSE(confirmar->sensitive);
        teclas(c.digitado);
        GtkTest::screenshot(std::string("credencial-") + c.esperado);
        teclas(c.fim);
        const auto resultado = credencial.get();
        // Escape gives a null credential even after "1 2 3" was typed; it is written as IND here.
        EXPECT_EQ(resultado ? Credencial::tipoToString(resultado->getTipo()) + " " + resultado->getValor() : "IND",
                  c.esperado);
    }
}

} // namespace
} // namespace Qor::Test
