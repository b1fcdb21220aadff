/*
 * Exercises the daily check for keys whose plan date is near or past, from the choice of keys up
 * to the windows shown. SetUp puts the same instants into a simulated service and into the local
 * settings, so a test can ask for the keys directly or go through a refresh. A day is claimed per
 * account in the settings, and that claim is the state the tests follow: a notice keeps it, a
 * failed refresh returns it, and a child process finds it taken. Windows block their caller, so a
 * Ticker set up beforehand records and closes them.
 */
#include "DialogoFixture.h"
#include "GuiWords.h"
#include "KmsSim.h"
#include "KmsSimStore.h"
#include "LogCapture.h"

#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Plugin/ChecagemVinculo.h>
#include <Qor/KMS/Plugin/ExibidoresGtk.h>
#include <Qor/KMS/ServidorGui.h>
#include <Qor/KMS/VinculoPolitica.h>
#include <Qor/Platform/Clock.h>

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Timestamp.h>

using namespace Qor::KMS::Plugin;
using Tipo = Qor::KMS::API::Compartimento::Tipo;

namespace Qor::Test {
namespace {

// Counted in seconds, like the epoch instants it is added to: 30 * kDia is 2,592,000.
constexpr std::int64_t kDia = 24 * 3600;

// Takes epoch seconds and writes them in UTC: 86400 gives 1970-01-02T00:00:00Z.
std::string iso(std::int64_t instante)
{
    return Poco::DateTimeFormatter::format(Poco::Timestamp::fromEpochTime(instante), Poco::DateTimeFormat::ISO8601_FORMAT);
}

// One account whose keys cover the cases of the warning window: six days ahead, ended
// yesterday, restricted to a product, no plan date, and a month ahead.
std::string semente(std::int64_t agora)
{
    // The raw string is closed and reopened around each iso() call. The quotes of the JSON value
    // belong to the raw pieces, so iso() must return bare text.
    return R"({"accounts": [{"username": "rui", "refreshToken": "refresh-rui", "accessToken": "tok-rui", "compartments": [
      {"uuid": "c-rui", "identificador": "rui", "tipo": "PIN", "pin": "4321", "titular": {"nome": "Rui Titular", "cpfCnpj": "00000000191"}, "keys": [
        {"uuid": "k-seis", "identificador": "seis", "subject": {"CN": "Chave Seis Dias"}, "politicaRestricao": {"validade": ")" + iso(agora + 6 * kDia) + R"("}},
        {"uuid": "k-ontem", "identificador": "ontem", "subject": {"CN": "Chave Vencida"}, "politicaRestricao": {"validade": ")" + iso(agora - kDia) + R"("}},
        {"uuid": "k-restrita", "identificador": "restrita", "politicaRestricao": {"dominios": ["exemplo.com"], "produto": "X", "validade": ")" + iso(agora + kDia) + R"("}},
        {"uuid": "k-sem", "identificador": "sem"},
        {"uuid": "k-mes", "identificador": "mes", "politicaRestricao": {"validade": ")" + iso(agora + 30 * kDia) + R"("}}]}]}]})";
}

class ChecagemVinculoTest : public DialogoTest {
protected:
    void SetUp() override
    {
        DialogoTest::SetUp();
        // Read once, so the seed, the settings and the expected values hold the same second and
        // can be compared exactly.
        agora_ = Platform::Clock::now();
        sim_ = std::make_unique<KmsSim>(semente(agora_));
        store_ = std::make_unique<KmsSimStore>(
            *sim_, "rui", "refresh-rui",
            std::vector<KmsSimStore::Compartimento>{{"c-rui", Tipo::PIN, {"k-seis", "k-ontem", "k-restrita", "k-sem", "k-mes"}}});
        // The store as the last refresh left it.
        auto& c = conf();
        // These instants must match the ones in semente(), or a refresh would change what the
        // tests expect. k-sem gets no date here, just as it has none there.
        c.setValidadeVinculoChave("k-seis", agora_ + 6 * kDia);
        c.setValidadeVinculoChave("k-ontem", agora_ - kDia);
        c.setValidadeVinculoChave("k-restrita", agora_ + kDia);
        // Its date, one day ahead, is inside the window, so the restriction is what keeps this key
        // off the list.
        c.setRestricaoDeUsoChave("k-restrita", true, "X");
        c.setValidadeVinculoChave("k-mes", agora_ + 30 * kDia);
        // Each test starts with the day unclaimed (tests of one process share the store); a
        // child goes on from where its parent left it.
        if (!isTestChild())
            c.liberaChecagemVinculo("rui", dia());
        instalaExibidoresGtk();
    }

    static KMS::Conf::VudIvaConf& conf() { return KMS::Conf::VudIvaConf::getInstance(false); }
    // The local day, using the UTC offset in force at agora_, so it changes at local midnight.
    // Claims and requests must use this same text to refer to the same day.
    std::string dia() const { return KMS::VinculoPolitica::diaLocal(agora_, Platform::Clock::utcOffset(agora_)); }
    // Reads the setting from the database file rather than through conf(), to check what was
    // really stored. The key ends in the account name.
    static std::string claim() { return settingIn(TestStore::dbFile(), "vinculo_politica.checagem.rui"); }

    std::int64_t agora_ = 0;
    std::unique_ptr<KmsSim> sim_;
    // Built over *sim_, and declared after it so that it is destroyed first.
    std::unique_ptr<KmsSimStore> store_;
};

TEST_F(ChecagemVinculoTest, OnlyUnrestrictedKeysWithinTheWindowAreListed)
{
    std::vector<std::int64_t> validades;
    // Of the five keys, k-restrita falls out by its restriction, k-sem for want of a date and
    // k-mes for being 30 days away.
    for (const auto& item : ChecagemVinculo::chavesNaJanela("rui", agora_)) {
        EXPECT_FALSE(item.nome.empty());
        validades.push_back(item.validade);
    }
    // The order of the returned keys is not under test, so the dates are sorted before the
    // comparison.
    std::sort(validades.begin(), validades.end());
    EXPECT_EQ(validades, (std::vector<std::int64_t>{agora_ - kDia, agora_ + 6 * kDia}));
}

// The second half runs in another process: the day is claimed in the shared store.
TEST_F(ChecagemVinculoTest, ThePlanNoticeIsRaisedOnceADayAcrossProcesses)
{
    // Run in a child, this body would start a child of its own.
    if (isTestChild())
        GTEST_SKIP();
    Poco::AutoPtr<LogCapture> log(new LogCapture("dlgChecagemVinculo"));
    // An account the refresh did not bring up to date is skipped, and its day stays free.
    EXPECT_TRUE(ChecagemVinculo::checaAbertura({{"rui", "login_nao_concluido"}}).empty());
    EXPECT_NE(claim(), dia());

    // An empty second field means the refresh had no failure to report. The two items are k-seis
    // and k-ontem, and this call claims the day.
    EXPECT_EQ(ChecagemVinculo::checaAbertura({{"rui", ""}}).size(), 2u);
    EXPECT_EQ(claim(), dia());
    // Must come after the claim above. The child logs in its own process, so the capture here
    // still ends with two lines.
    EXPECT_EQ(runTestInChild("ChecagemVinculoTest.SecondOpeningOfTheDayChild"), 0);
    log->detach();
    const auto linhas = log->lines();
    ASSERT_EQ(linhas.size(), 2u);
    EXPECT_NE(linhas[0].find("nao_sincronizada motivo=login_nao_concluido"), std::string::npos) << linhas[0];
    EXPECT_NE(linhas[1].find("aviso"), std::string::npos) << linhas[1];
    EXPECT_NE(linhas[1].find("chaves=2"), std::string::npos) << linhas[1];
}

TEST_F(ChecagemVinculoTest, SecondOpeningOfTheDayChild)
{
    // Only meaningful after the parent has claimed the day; in an ordinary run SetUp has just
    // released it.
    if (!isTestChild())
        GTEST_SKIP();
    Poco::AutoPtr<LogCapture> log(new LogCapture("dlgChecagemVinculo"));
    // The same arguments gave two items in the parent; the claimed day alone makes the result
    // empty.
    EXPECT_TRUE(ChecagemVinculo::checaAbertura({{"rui", ""}}).empty());
    log->detach();
    ASSERT_EQ(log->lines().size(), 1u);
    EXPECT_NE(log->lines()[0].find("ja_checada_hoje"), std::string::npos) << log->lines()[0];
}

TEST_F(ChecagemVinculoTest, OpeningMessagesComeOneAfterTheOther)
{
    std::vector<std::string> vistas;
    // Has to exist before exibeMensagensAbertura is called, since that call returns only after its
    // windows are closed.
    Ticker fecha([&] {
        for (const char* titulo : {"Certificados atualizados", "Vencimento do plano"}) {
            GtkWidget* janela = GtkTest::findWindow(titulo);
            if (!janela || !gtk_widget_get_mapped(janela))
                continue;
            if (vistas.empty() || vistas.back() != titulo) {
                // Recorded before the window is drawn and closed, so a later tick that still finds
                // it mapped does not count it twice.
                vistas.push_back(titulo);
                GtkTest::waitDrawn(janela);
                GtkTest::screenshot(std::string("abertura-") + std::to_string(vistas.size()));
                gtk_window_close(GTK_WINDOW(janela));
            }
        }
    });
    DadosMensagensAbertura dados;
    dados.exibeMensagem = true;
    dados.itens = ChecagemVinculo::chavesNaJanela("rui", agora_);
    ChecagemVinculo::exibeMensagensAbertura(dados, nullptr);
    EXPECT_EQ(vistas, (std::vector<std::string>{"Certificados atualizados", "Vencimento do plano"}));
}

// "/gui vinculoPolitica" as the manager answers it, windows and all.
TEST_F(ChecagemVinculoTest, AfterASignatureTheNoticeKeepsTheDayAndAFailedRefreshGivesItBack)
{
    instalaJanelasGui();
    // Answers the request in this process, with the account and the day whose claim is at stake.
    const auto pedido = [&] {
        return KMS::ServidorGui::responde(GuiWords::request("vinculoPolitica", {"rui", dia()}));
    };
    std::vector<std::string> vistas;
    Ticker fecha([&] {
        for (const char* titulo : {"Certificados atualizados", "Vencimento do plano"}) {
            GtkWidget* janela = GtkTest::findWindow(titulo);
            if (janela && gtk_widget_get_mapped(janela) && (vistas.empty() || vistas.back() != titulo)) {
                vistas.push_back(titulo);
                GtkTest::waitDrawn(janela);
                GtkTest::screenshot("vinculo-politica-" + std::to_string(vistas.size()));
                gtk_window_close(GTK_WINDOW(janela));
            }
        }
    });

    // The service is down: no box, and the day is free again for a later signature.
    ASSERT_TRUE(conf().reservaChecagemVinculo("rui", dia()));
    // The high count keeps repeated requests failing until clearFaults().
    sim_->injectFault(R"({"path": "/kms/rest/*", "status": 503, "count": 1000})");
    {
        const auto r = pedido();
        // The text starts with 0 after a failed refresh as well as a good one, so the windows and
        // the claim are what tell the two apart.
        EXPECT_EQ(r.texto.substr(0, 1), "0");
    }
    sim_->clearFaults();
    EXPECT_TRUE(vistas.empty());
    EXPECT_NE(claim(), dia()) << "given back";

    // Refreshed: the notice of the two keys, and the day stays taken.
    ASSERT_TRUE(conf().reservaChecagemVinculo("rui", dia()));
    // Attached only now, so the lines of the failed attempt are not searched.
    Poco::AutoPtr<LogCapture> log(new LogCapture("dlgChecagemVinculo"));
    {
        const auto r = pedido();
        EXPECT_EQ(r.texto.substr(0, 1), "0");
        EXPECT_EQ(r.codigoSaida, 0);
    }
    log->detach();
    // The Ticker also looks for the box about updated certificates, so this shows that it did not
    // appear.
    EXPECT_EQ(vistas, std::vector<std::string>{"Vencimento do plano"});
    EXPECT_EQ(claim(), dia());
    // The same call succeeded while the day was free; a refusal now shows the claim still stands.
    EXPECT_FALSE(conf().reservaChecagemVinculo("rui", dia()));
    // The three pieces must be found in one and the same line.
    bool aviso = false;
    for (const std::string& l : log->lines())
        aviso = aviso || (l.find("assinatura") != std::string::npos && l.find("chaves=2") != std::string::npos &&
                          l.find(" atualizacao=") != std::string::npos);
    EXPECT_TRUE(aviso);
}

} // namespace
} // namespace Qor::Test
