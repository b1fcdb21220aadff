/*
 * Checks that the privacy dialog loads its switches from the settings, saves them when accepted
 * and leaves them alone when dismissed. One table ties each check button to its getter and setter,
 * and the helpers turn the whole set into a bit pattern in which bit i is table entry i. Store,
 * screen and expected value can then be compared as plain numbers. Reordering the table changes
 * the meaning of the bits that the tests name directly.
 */
#include "DialogoFixture.h"

#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Plugin/ConfiguracaoPrivacidadeDlg.h>

using namespace Qor::KMS::Plugin;
using Qor::KMS::Conf::VudIvaConf;

namespace Qor::Test {
namespace {

using ConfiguracaoPrivacidadeDlgTest = DialogoTest;

// The switches in their order, with the settings behind them.
const struct {
    const char* check;
    // Getter and setter are overloads of one name, which is why the table repeats it; the type of
    // each member pointer selects the overload.
    bool (VudIvaConf::*le)() const;
    void (VudIvaConf::*grava)(bool);
} kChaves[] = {
    {"check_habilitaPreenchimento", &VudIvaConf::autoPreencherDescricao, &VudIvaConf::autoPreencherDescricao},
    {"check_nomeArquivo", &VudIvaConf::autoPreencherDescricaoArquivo, &VudIvaConf::autoPreencherDescricaoArquivo},
    {"check_email", &VudIvaConf::autoPreencherDescricaoEMail, &VudIvaConf::autoPreencherDescricaoEMail},
    {"check_preAutorizar", &VudIvaConf::autoPreencherPreAutorizacao, &VudIvaConf::autoPreencherPreAutorizacao},
    {"check_info_so", &VudIvaConf::relatorioErroSO, &VudIvaConf::relatorioErroSO},
    {"check_info_logs", &VudIvaConf::relatorioErroLogs, &VudIvaConf::relatorioErroLogs},
    {"check_info_config", &VudIvaConf::relatorioErroConfig, &VudIvaConf::relatorioErroConfig},
};

// Writes all the settings from one pattern: 0x55 turns on entries 0, 2, 4 and 6 and turns the
// others off.
void guarda(unsigned padrao)
{
    auto& conf = VudIvaConf::getInstance(false);
    for (std::size_t i = 0; i < std::size(kChaves); ++i)
        (conf.*kChaves[i].grava)(padrao & (1u << i));
}

unsigned guardado()
{
    auto& conf = VudIvaConf::getInstance(false);
    unsigned r = 0;
    for (std::size_t i = 0; i < std::size(kChaves); ++i)
        r |= (conf.*kChaves[i].le)() ? (1u << i) : 0u;
    return r;
}

// Reads the buttons rather than the settings, so it shows what the dialog loaded.
unsigned mostrado(ConfiguracaoPrivacidadeDlg& dlg)
{
    unsigned r = 0;
    for (std::size_t i = 0; i < std::size(kChaves); ++i)
        r |= gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(GtkTest::widget(dlg.builder(), kChaves[i].check))) ? (1u << i) : 0u;
    return r;
}

// Sets the state directly, which GTK allows on an insensitive button too, so the dependent
// switches can be changed with the first one off.
void marca(ConfiguracaoPrivacidadeDlg& dlg, unsigned padrao)
{
    for (std::size_t i = 0; i < std::size(kChaves); ++i)
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(GtkTest::widget(dlg.builder(), kChaves[i].check)), padrao & (1u << i));
}

TEST_F(ConfiguracaoPrivacidadeDlgTest, EverySwitchRoundTripsThroughTheStore)
{
    // Each switch alone on and alone off, by OK and by Return; the first one off leaves the
    // three that depend on it insensitive, and their state is stored as it is.
    for (unsigned bit = 0; bit < std::size(kChaves); ++bit) {
        // For bit 1 the two patterns are 0x02 and 0x7D.
        for (const unsigned padrao : {1u << bit, 0x7Fu & ~(1u << bit)}) {
            SCOPED_TRACE(std::to_string(bit) + " padrao=" + std::to_string(padrao));
            // Starts from the opposite pattern, so every switch has to change and one that is not
            // saved is noticed.
            guarda(~padrao & 0x7F);
            ConfiguracaoPrivacidadeDlg dlg;
            EXPECT_EQ(mostrado(dlg), ~padrao & 0x7Fu);
            comDialogo(dlg, [&] {
                marca(dlg, padrao);
                const bool preenche = padrao & 1u;
                EXPECT_EQ(gtk_widget_is_sensitive(GtkTest::widget(dlg.builder(), "check_email")), preenche);
                // Bit 1 picks the way of closing. It differs between the two patterns of each
                // switch, so both ways are used for every switch.
                if (padrao & 2u)
                    GtkTest::sendKey(GtkTest::widget(dlg.builder(), "check_info_so"), GDK_KEY_Return);
                else
                    gtk_button_clicked(GTK_BUTTON(GtkTest::widget(dlg.builder(), "bt_ok")));
                // Waited for here because comDialogo closes a dialog left open, which would hide
                // one that did not close itself.
                EXPECT_TRUE(GtkTest::iterateUntil([&] { return !dlg.aberto(); }));
            });
            EXPECT_EQ(guardado(), padrao);
            // A second dialog has to load the pattern from the store, not from the first one's
            // widgets.
            ConfiguracaoPrivacidadeDlg outra;
            EXPECT_EQ(mostrado(outra), padrao);
        }
    }
}

TEST_F(ConfiguracaoPrivacidadeDlgTest, EscapeAndCancelSaveNothing)
{
    for (bool escape : {true, false}) {
        guarda(0x55);
        ConfiguracaoPrivacidadeDlg dlg;
        comDialogo(dlg, [&] {
            // 0x2A is the seven-bit opposite of 0x55, so saving even one switch would change the
            // stored pattern.
            marca(dlg, 0x2A);
            if (escape)
                GtkTest::sendKey(GtkTest::widget(dlg.builder(), "check_info_so"), GDK_KEY_Escape);
            else
                gtk_button_clicked(GTK_BUTTON(GtkTest::widget(dlg.builder(), "bt_cancelar")));
            EXPECT_TRUE(GtkTest::iterateUntil([&] { return !dlg.aberto(); }));
        });
        EXPECT_EQ(guardado(), 0x55u);
    }
}

} // namespace
} // namespace Qor::Test
