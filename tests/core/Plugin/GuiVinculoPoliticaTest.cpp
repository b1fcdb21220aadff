/*
 * Tests the plan check that Gui::checaVinculoAposAssinatura starts for the account of a
 * compartment. The fixture fixes the clock and stores a compartment whose key has a chosen
 * validity. Each test then makes the call and reads the outcome from the requests that reach
 * GuiStandIn, from the captured log, or from the day's claim in VudIvaConf. That claim is shared
 * state: it is held per account and day, so each case uses an account of its own.
 */
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/KMS/Util.h>
#include <Qor/Platform/Clock.h>

#include <ScopedEnv.h>
#include <GuiStandIn.h>
#include <LogCapture.h>
#include <TestRecords.h>
#include <TestStore.h>

#include <gtest/gtest.h>

using Qor::KMS::Plugin::Gui;
using Qor::Platform::Clock;
using Qor::Test::GuiStandIn;
using Qor::Test::LogCapture;
namespace Conf = Qor::KMS::Conf;

namespace {

// 2026-03-10 01:00 UTC: still 9 March three hours behind.
constexpr std::int64_t AGORA = 1773104400;
constexpr std::int64_t DIA = 86400;

class VinculoAposAssinatura : public ::testing::Test {
protected:
    void SetUp() override
    {
        Qor::Test::TestStore::install();
        Clock::fix(AGORA);
    }
    // Passing no value drops the fixed time, so it does not carry over into other tests.
    void TearDown() override { Clock::fix(std::nullopt); }

    // A compartment of the account with one key whose plan ends at the validity given.
    std::shared_ptr<Qor::KMS::API::Compartimento> contaComValidade(const std::string& conta, std::int64_t validade)
    {
        auto chave = Qor::Test::TestRecords::key("chave-" + conta, "Chave " + conta);
        auto compartimento = Qor::Test::TestRecords::compartment("comp-" + conta, Qor::KMS::API::Compartimento::Tipo::PIN,
                                                                 {chave});
        Conf::VudIvaConf& conf = Conf::VudIvaConf::getInstance();
        conf.setCompartimento(*compartimento, conta);
        // The validity is recorded under the key's uuid, apart from the compartment, so a test can
        // vary it without changing the compartment.
        conf.setValidadeVinculoChave(chave->getUuid(), validade);
        return compartimento;
    }
};

} // namespace

TEST_F(VinculoAposAssinatura, OneDetachedCheckPerAccountAndLocalDay)
{
    ASSERT_TRUE(Conf::VudIvaConf::getInstance().suportaValidadeVinculo());
    GuiStandIn gui;
    struct Caso {
        const char* tz;
        const char* conta;
        const char* dia;
    };
    // Both cases run at the same instant. Under UTC0 it is 01:00 on 10 March; under "<-03>3" it is
    // 22:00 on 9 March, so the day sent must be the local one.
    for (const Caso& c : {Caso{"UTC0", "ana@x.br", "2026-03-10"}, Caso{"<-03>3", "bia@x.br", "2026-03-09"}}) {
        SCOPED_TRACE(c.tz);
        Qor::Test::ScopedEnv fuso("TZ", c.tz);
        auto compartimento = contaComValidade(c.conta, AGORA + 3 * DIA);
        const std::size_t antes = gui.requests().size();
        Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::Plugin::Gui::checaVinculoAposAssinatura"));
        Gui::checaVinculoAposAssinatura(*compartimento);
        Gui::checaVinculoAposAssinatura(*compartimento); // claimed already: nothing more
        log->detach();

        const auto pedidos = gui.waitForRequests(antes + 1);
        EXPECT_EQ("vinculoPolitica", pedidos.back().word);
        EXPECT_EQ((std::vector<std::string>{c.conta, c.dia}), pedidos.back().parameters);
        EXPECT_EQ(std::vector<std::string>{"VinculoPolitica: evento=assinatura conta=" + std::string(c.conta) +
                                           " resultado=checagem_disparada"},
                  log->lines());
    }
    // Four calls, two for each account, give two requests: the repeated call adds none.
    EXPECT_EQ(2u, gui.requests().size());
}

TEST_F(VinculoAposAssinatura, OutsideTheWindowNothingStarts)
{
    GuiStandIn gui;
    Gui::checaVinculoAposAssinatura(*contaComValidade("longe@x.br", AGORA + 30 * DIA));
    // A validity of 0 starts nothing, although as a plain timestamp it would lie far in the past.
    Gui::checaVinculoAposAssinatura(*contaComValidade("sem@x.br", 0));
    EXPECT_TRUE(gui.requests().empty());
    // Nor was the day claimed.
    EXPECT_TRUE(Conf::VudIvaConf::getInstance().reservaChecagemVinculo("longe@x.br", "2026-03-10"));
}

TEST_F(VinculoAposAssinatura, AFailedStartLeavesTheDayForTheNextSignature)
{
    // A plan that ended a day ago still calls for the check; the window is not limited to
    // validities yet to come.
    auto compartimento = contaComValidade("falha@x.br", AGORA - DIA);
    Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::Plugin::Gui::checaVinculoAposAssinatura"));
    Qor::KMS::Plugin::setGuiAppPath(Qor::Test::TestStore::userFolder() + "nao-existe/keydesk");
    Gui::checaVinculoAposAssinatura(*compartimento);
    log->detach();
    ASSERT_EQ(2u, log->lines().size());
    // Only the start of the line is compared, since the error number follows it.
    EXPECT_EQ(0u, log->lines()[1].find("VinculoPolitica: falha ao lançar o processo da checagem. GetLastError="));
    EXPECT_EQ(Poco::Message::PRIO_WARNING, log->priorities()[1]);

    GuiStandIn gui;
    Gui::checaVinculoAposAssinatura(*compartimento);
    EXPECT_EQ("vinculoPolitica", gui.waitForRequests(1).at(0).word);
}
