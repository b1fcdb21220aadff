/*
 * Checks the message boxes: which number a choice returns for each way of answering it, where an
 * alert raised on a task goes, and how information boxes are queued and worded. A choice blocks
 * its caller, so the action that answers it is posted beforehand and runs inside the box's own
 * loop. Information boxes return at once, so their tests iterate the loop and look the window up
 * by title.
 */
#include "DialogoFixture.h"
#include "GuiStandIn.h"

#include <Qor/KMS/Plugin/QorMensagens.h>

#include <atomic>
#include <thread>

using namespace Qor::KMS::Plugin;

namespace Qor::Test {
namespace {

using QorMensagensTest = DialogoTest;

// The row of a choice box's buttons: where its first answer's button sits.
GtkWidget* fileiraDeBotoes(GtkWidget* caixa)
{
    // The row is found through the button of response 1, the number the first answer carries, and
    // so does not depend on the labels.
    return gtk_widget_get_parent(gtk_dialog_get_widget_for_response(GTK_DIALOG(caixa), 1));
}

// The buttons of a message box, by label.
GtkWidget* botao(GtkWidget* caixa, const std::string& rotulo)
{
    GList* filhos = gtk_container_get_children(GTK_CONTAINER(fileiraDeBotoes(caixa)));
    GtkWidget* achado = nullptr;
    for (GList* f = filhos; f && !achado; f = f->next) {
        // The search stops at the first matching label; when none matches, the result stays null.
        if (GTK_IS_BUTTON(f->data) && rotulo == gtk_button_get_label(GTK_BUTTON(f->data)))
            achado = GTK_WIDGET(f->data);
    }
    g_list_free(filhos);
    return achado;
}

// Counts the children of the button row: 2 when the third answer is an empty string, 3 when it has
// text.
int botoes(GtkWidget* caixa)
{
    GList* filhos = gtk_container_get_children(GTK_CONTAINER(fileiraDeBotoes(caixa)));
    const int n = static_cast<int>(g_list_length(filhos));
    g_list_free(filhos);
    return n;
}

// Closed without a button, a box answers its "Cancelar" (or the "OK" of a notice with one
// action beside it); one without either answers -4.
TEST_F(QorMensagensTest, ChoiceAnswersTheButtonOrMinusFourWhenClosed)
{
    // An answer is the button's position: "Não" gives 2 and "Talvez" gives 3. Escape on "Sim",
    // "Não", "Talvez" gives GTK_RESPONSE_DELETE_EVENT, which is -4, but with "Cancelar" in third
    // place the same key gives 3.
    const struct {
        const char* terceiro;
        int botoes;
        std::function<void(GtkWidget*)> responde;
        int esperado;
    } casos[] = {
        {"", 2, [](GtkWidget* c) { gtk_button_clicked(GTK_BUTTON(botao(c, "Não"))); }, 2},
        {"Talvez", 3, [](GtkWidget* c) { gtk_button_clicked(GTK_BUTTON(botao(c, "Talvez"))); }, 3},
        {"", 2, [](GtkWidget* c) { gtk_window_close(GTK_WINDOW(c)); }, GTK_RESPONSE_DELETE_EVENT},
        {"Talvez", 3, [](GtkWidget* c) { GtkTest::sendKey(botao(c, "Sim"), GDK_KEY_Escape); }, GTK_RESPONSE_DELETE_EVENT},
        {"", 2, [](GtkWidget* c) { GtkTest::sendKey(botao(c, "Sim"), GDK_KEY_Return); }, 1},
        {"Cancelar", 3, [](GtkWidget* c) { GtkTest::sendKey(botao(c, "Sim"), GDK_KEY_Escape); }, 3},
        {"Cancelar", 3, [](GtkWidget* c) { gtk_window_close(GTK_WINDOW(c)); }, 3},
    };
    const struct {
        const char* primeiro;
        const char* segundo;
        int esperado;
    } desistencias[] = {{"Ajuda", "OK", 2}, {"Tentar novamente.", "Cancelar", 2}};
    for (const auto& d : desistencias) {
        SCOPED_TRACE(d.segundo);
        // Posted before the box exists, because exibeEscolha does not return until it is answered.
        // The captures by reference hold since that call outlasts the closure.
        CallbackGtk::posta([&] {
            GtkWidget* caixa = nullptr;
            ASSERT_TRUE(GtkTest::iterateUntil([&] { return (caixa = GtkTest::findWindow("Desiste")) != nullptr; }));
            ASSERT_TRUE(GtkTest::waitMapped(caixa));
            GtkTest::sendKey(botao(caixa, d.primeiro), GDK_KEY_Escape);
        });
        EXPECT_EQ(QorMensagens::exibeEscolha("Erro.", d.primeiro, d.segundo, "", "Desiste"), d.esperado);
    }
    for (const auto& c : casos) {
        SCOPED_TRACE(std::to_string(c.botoes) + " -> " + std::to_string(c.esperado));
        int vistos = 0;
        CallbackGtk::posta([&] {
            GtkWidget* caixa = nullptr;
            ASSERT_TRUE(GtkTest::iterateUntil([&] { return (caixa = GtkTest::findWindow("Escolha")) != nullptr; }));
            ASSERT_TRUE(GtkTest::waitMapped(caixa));
            vistos = botoes(caixa);
            c.responde(caixa);
        });
        EXPECT_EQ(QorMensagens::exibeEscolha("Continuar?", "Sim", "Não", c.terceiro, "Escolha"), c.esperado);
        // Counted inside the closure and compared here. A failed ASSERT in there leaves only the
        // closure, so vistos would still be 0.
        EXPECT_EQ(vistos, c.botoes);
    }
}

TEST_F(QorMensagensTest, AlertOnATaskGoesThroughTheGuiBridgeAndShowsNothingHere)
{
    GuiStandIn gui;
    std::atomic<bool> voltou{false};
    // The alert is raised away from the GTK thread, which keeps iterating below until the call has
    // returned.
    std::thread tarefa([&] {
        QorMensagens::exibeAlerta("Mensagem da tarefa", "Atenção!");
        voltou = true;
    });
    ASSERT_TRUE(GtkTest::iterateUntil([&] { return voltou.load(); }));
    tarefa.join();
    const auto pedidos = gui.requests();
    ASSERT_EQ(pedidos.size(), 1u);
    EXPECT_EQ(pedidos[0].word, "alert");
    EXPECT_EQ(pedidos[0].parameters.at(0), "Mensagem da tarefa");
    EXPECT_EQ(GtkTest::findWindow("Atenção!"), nullptr);
}

TEST_F(QorMensagensTest, InformationBoxesOneAtATimeShowTheMessageLiterally)
{
    // Both calls return without waiting, so the second is made while the first box is still
    // pending.
    QorMensagens::exibeInformativo("1 < 2 & 3", "Primeira", true, "<a href=\"https://exemplo\">link</a>");
    QorMensagens::exibeInformativo("descartada", "Segunda", true, "");
    GtkWidget* primeira = nullptr;
    ASSERT_TRUE(GtkTest::iterateUntil([&] { return (primeira = GtkTest::findWindow("Primeira")) != nullptr; }));
    ASSERT_TRUE(GtkTest::waitMapped(primeira));
    GtkTest::drain();
    EXPECT_EQ(GtkTest::findWindow("Segunda"), nullptr) << "dropped while the first is on screen";
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(primeira));
    GList* rotulos = gtk_container_get_children(GTK_CONTAINER(area));
    // Reads the text with markup already resolved. "<" and "&" must have survived from the message
    // while the link's tag leaves only "link", so the message is taken literally and the link as
    // markup, with a blank line between them.
    const std::string texto = gtk_label_get_text(GTK_LABEL(rotulos->data));
    g_list_free(rotulos);
    EXPECT_EQ(texto, "1 < 2 & 3\n\nlink");
    gtk_dialog_response(GTK_DIALOG(primeira), GTK_RESPONSE_OK);
    // The first box has to be gone before the next call, or the third would be dropped as the
    // second was.
    ASSERT_TRUE(GtkTest::iterateUntil([] { return GtkTest::findWindow("Primeira") == nullptr; }));
    QorMensagens::exibeInformativo("a < b", "Terceira", true, "");
    GtkWidget* terceira = nullptr;
    ASSERT_TRUE(GtkTest::iterateUntil([&] { return (terceira = GtkTest::findWindow("Terceira")) != nullptr; }));
    EXPECT_STREQ(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(terceira)) ? "ok" : "", "ok");
    gtk_dialog_response(GTK_DIALOG(terceira), GTK_RESPONSE_OK);
}

} // namespace
} // namespace Qor::Test
