// The manager's pre-authorisation of a key with its real windows: the PIN dialog in its
// pre-authorisation form, then the progress window, against kms-sim.

#include "GtkTest.h"
#include "SigningFixture.h"
#include "TestStore.h"

#include <Qor/KMS/API/ContextoDeAssinatura.h>
#include <Qor/KMS/API/TermoDePreAutorizacao.h>
#include <Qor/KMS/App/OperacoesWebServiceApp.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/KMS/Plugin/CallbackGtk.h>
#include <Qor/KMS/Plugin/ExibidoresGtk.h>

#include <gtk/gtk.h>

namespace Qor::Test {
namespace {

using KMS::App::OperacoesWebServiceApp;

// The widget of that id in a window on screen, once one shows it.
GtkWidget* naTela(const char* id)
{
    GtkWidget* achado = nullptr;
    GtkTest::iterateUntil([&] {
        GList* janelas = gtk_window_list_toplevels();
        for (GList* j = janelas; j != nullptr && achado == nullptr; j = j->next)
            if (gtk_widget_get_mapped(GTK_WIDGET(j->data)))
                achado = GtkTest::findById(GTK_WIDGET(j->data), id);
        g_list_free(janelas);
        return achado != nullptr;
    });
    return achado;
}

class PreAutorizacaoJanelaTest : public SigningSuite {
protected:
    void SetUp() override
    {
        TestStore::install();
        GtkTest::init();
        antigos_ = KMS::Plugin::instalaExibidoresGtk();
    }
    void TearDown() override
    {
        KMS::App::defineExibidores(antigos_);
        SigningSuite::TearDown();
    }

    static KMS::API::TermoDePreAutorizacao termo()
    {
        return KMS::API::TermoDePreAutorizacao("Gerenciador", "uma", 10, 3600,
                                               KMS::API::ContextoDeAssinatura("id-k-pin", "k-pin", false));
    }

    KMS::App::Exibidores antigos_;
    Watchdog vigia_;
};

TEST_F(PreAutorizacaoJanelaTest, AKeyOfAPinCompartmentAsksInThePinDialog)
{
    bool viuPin = false;
    KMS::Plugin::CallbackGtk::posta([&] {
        GtkWidget* pin = naTela("entry_pin");
        ASSERT_NE(pin, nullptr);
        viuPin = true;
        // The pre-authorisation form asks no description and offers no period.
        EXPECT_FALSE(gtk_widget_get_mapped(GtkTest::findById(gtk_widget_get_toplevel(pin), "box_descricao")));
        GtkTest::type(pin, PIN);
        GtkTest::sendKey(pin, GDK_KEY_Return);
    });
    OperacoesWebServiceApp::preAutorizaPc(*store->compartment("c-pin"), termo(), nullptr);
    EXPECT_TRUE(viuPin);
    EXPECT_NE(0, store->conf().validadeToken("k-pin", ""));
}

TEST_F(PreAutorizacaoJanelaTest, ClosingThePinDialogCancelsWithNothingStored)
{
    KMS::Plugin::CallbackGtk::posta([&] {
        GtkWidget* cancelar = naTela("bt_cancelar");
        ASSERT_NE(cancelar, nullptr);
        gtk_button_clicked(GTK_BUTTON(cancelar));
    });
    EXPECT_EQ("Qor::KMS::Plugin::ExcecaoOperacaoCancelada", desfecho([&] {
                  OperacoesWebServiceApp::preAutorizaPc(*store->compartment("c-pin"), termo(), nullptr);
              }));
    EXPECT_EQ(0, store->conf().validadeToken("k-pin", ""));
}

// A service that no longer takes the access token the manager holds (expired early, or
// forgotten by a restart): the PIN typed once in the dialog serves the request sent again after
// the one renewal, and no login is asked.
TEST_F(PreAutorizacaoJanelaTest, ThePinTypedOnceServesTheRequestSentAgainAfterARenewal)
{
    for (const char* rota : {"/_sim/expire-tokens", "/_sim/forget-tokens"}) {
        SCOPED_TRACE(rota);
        KMS::OperacoesWebService::invalidarTokenCache("alice");
        KMS::OperacoesWebService::confirmaTokenUsuario(*store->compartment("c-pin"));
        ASSERT_EQ(sim->request("POST", rota, R"({"username":"alice"})").status, 200);
        GuiStandIn gui;
        gui.answer("recuperaPortal", GuiStandIn::Answer::code(6));
        const std::size_t renovacoes = pedidosDeToken(*sim);
        int pins = 0;
        KMS::Plugin::CallbackGtk::posta([&] {
            GtkWidget* pin = naTela("entry_pin");
            ASSERT_NE(pin, nullptr);
            ++pins;
            GtkTest::type(pin, PIN);
            GtkTest::sendKey(pin, GDK_KEY_Return);
        });
        EXPECT_EQ("ok", desfecho([&] {
                      OperacoesWebServiceApp::preAutorizaPc(*store->compartment("c-pin"), termo(), nullptr);
                  }));
        EXPECT_EQ(1, pins);
        EXPECT_NE(0, store->conf().validadeToken("k-pin", ""));
        EXPECT_EQ(1u, pedidosDeToken(*sim) - renovacoes);
        EXPECT_TRUE(dialogos(gui).empty());
        SigningSuite::TearDown();
    }
}

} // namespace
} // namespace Qor::Test
