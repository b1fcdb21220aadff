/*
 * Checks two flows of the real manager process: the generic error, which shows a box and then a
 * support report, and the plan notice that follows a signature. The first blocks its caller and so
 * runs in a std::async thread; the second is started from the test thread, which goes on to look
 * for the window. In both, windows are found by title, read through the accessibility tree and
 * closed with keys.
 */
#include "AtspiReader.h"
#include "DialogoFixture.h"
#include "JanelaX.h"
#include "KmsSim.h"
#include "KmsSimStore.h"
#include "Poll.h"
#include "TestEnvironment.h"

#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/KMS/VinculoPolitica.h>
#include <Qor/Platform/Clock.h>
#include <Qor/Platform/ProcessTable.h>

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Timestamp.h>

#include <algorithm>
#include <future>

using Qor::KMS::Plugin::Gui;
using Tipo = Qor::KMS::API::Compartimento::Tipo;

namespace Qor::Test {
namespace {

// keyhub's bridge starts the real manager with "/gui" for "diag" and "vinculoPolitica"; the user
// is xdotool on the same display and the accessibility tree is what the user sees.
class GuiVinculoDiagTest : public DialogoTest {
protected:
    void SetUp() override
    {
        DialogoTest::SetUp();
        KMS::Plugin::setGuiAppPath(KEYDESK_BIN);
    }
    void TearDown() override { KMS::Plugin::setGuiAppPath(""); }

    // Looks for the text inside a label, not for a whole label, so a longer text that contains it
    // also matches. The tree is read again at each call.
    static bool mostra(const JanelaX& j, const std::string& titulo, const std::string& texto)
    {
        const auto r = AtspiReader::labels(AtspiReader::readWindow(j.pid, titulo));
        return std::any_of(r.begin(), r.end(), [&](const std::string& l) { return l.find(texto) != std::string::npos; });
    }
};

TEST_F(GuiVinculoDiagTest, DiagShowsTheBoxThenTheSupportReport)
{
    // One call covers both windows: Return on the box leads to the report, and the future is ready
    // once the report is closed.
    auto diag = std::async(std::launch::async, [] { Gui::exibeErroGenerico(); });
    EncerraDialogos guardaDiag;
    auto j = esperaJanela("Atenção!");
    EXPECT_TRUE(mostra(j, "Atenção!", "Erro inesperado! Tente novamente ou entre em contato com o suporte."));
    GtkTest::screenshot("diag-caixa");
    teclas("Return");
    j = esperaJanela("Relatório de suporte");
    EXPECT_TRUE(mostra(j, "Relatório de suporte", "Ocorreu um erro inesperado."));
    GtkTest::screenshot("diag-relatorio");
    // The report keeps the caller waiting while it is open.
    EXPECT_EQ(diag.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    teclas("Escape");
    diag.get();
}

TEST_F(GuiVinculoDiagTest, AfterASignatureTheManagerShowsThePlanNoticeAndKeepsTheDay)
{
    // Read once, so that the expiry and the local day below come from the same instant.
    const std::int64_t agora = Platform::Clock::now();
    // Three days ahead, as ISO 8601 text for the simulator's JSON; the local configuration gets
    // the same moment as epoch seconds further down.
    const std::string validade = Poco::DateTimeFormatter::format(Poco::Timestamp::fromEpochTime(agora + 3 * 24 * 3600),
                                                                 Poco::DateTimeFormat::ISO8601_FORMAT);
    // The raw string is cut in two to put the expiry between the quotes of "validade".
    KmsSim sim(R"({"accounts": [{"username": "rui", "refreshToken": "refresh-rui", "accessToken": "tok-rui", "compartments": [
      {"uuid": "c-rui", "identificador": "rui", "tipo": "PIN", "pin": "4321", "keys": [
        {"uuid": "k-rui", "identificador": "id-k-rui", "subject": {"CN": "Chave Rui"}, "politicaRestricao": {"validade": ")" +
               validade + R"("}}]}]}]})");
    KmsSimStore store(sim, "rui", "refresh-rui", {{"c-rui", Tipo::PIN, {"k-rui"}}});
    auto& conf = store.conf();
    // The stored expiry matches the one the simulator serves for k-rui.
    conf.setValidadeVinculoChave("k-rui", agora + 3 * 24 * 3600);
    const std::string dia = KMS::VinculoPolitica::diaLocal(agora, Platform::Clock::utcOffset(agora));
    // Frees the day for rui first, so that the check below can claim it.
    conf.liberaChecagemVinculo("rui", dia);

    // As the signing process does after a signature: it claims the day and starts the check.
    Gui::checaVinculoAposAssinatura(*store.compartment("c-rui"));
    const auto j = esperaJanela("Vencimento do plano");
    const auto nos = AtspiReader::readWindow(j.pid, "Vencimento do plano");
    EXPECT_NE(AtspiReader::find(nos, "push button", "Renovar plano"), nullptr);
    GtkTest::screenshot("vinculo-politica");
    teclas("Escape");
    // No future tells when the manager is done, so the test waits until its pid has left the
    // process table; a pid of 0 means not found.
    EXPECT_TRUE(pollUntil([&] { return Platform::ProcessTable::system()->find(j.pid).pid == 0; }));
    // A second claim of the same user and day must be refused, which shows that closing the notice
    // did not give the day back.
    EXPECT_FALSE(conf.reservaChecagemVinculo("rui", dia)) << "the day stays taken";
}

} // namespace
} // namespace Qor::Test
