/*
 * Exercises the common dialog base and the dialogs built on it inside a live GTK loop: loading
 * layouts, secret entries, parents and modality, closing, key filtering, images, throwing handlers
 * and shows started from other threads. Tests that need a window on screen hand the dialog to
 * comDialogo with a lambda that acts while it is open, then check what is left. The list returned
 * by dialogosAbertos is shared by all dialogs, so several tests end by expecting it empty. Where a
 * task shows the dialog, this thread has to iterate the loop until an atomic flag reports the
 * return, and only then join the task.
 */
#include "DialogoFixture.h"
#include "LogCapture.h"
#include "TestEnvironment.h"

#include <Qor/Excecoes.h>
#include <Qor/KMS/Plugin/ConfirmaDlg.h>
#include <Qor/KMS/Plugin/QorRedirecionaWebDlg.h>
#include <Qor/KMS/Plugin/QorSolicitaCredencialDlg.h>
#include <Qor/KMS/Plugin/QorStatusDlg.h>
#include <Qor/KMS/Plugin/ThreadGtk.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

using namespace Qor::KMS::Plugin;
using Qor::KMS::API::Credenciais::Credencial;
using Qor::Test::GtkTest;

namespace Qor::Test {
namespace {

using QorGtkDlgTest = DialogoTest;

// A dialog of any layout, with the base's behaviour alone.
class DlgSimples : public QorGtkDlg {
public:
    // The layout is given by bare name, without folder or extension: "naoExiste" is reported as
    // naoExiste.glade in the broken-layout test. The title has a default because those cases care
    // only about the layout.
    explicit DlgSimples(const std::string& interface, const std::string& titulo = "Simples")
        : QorGtkDlg(interface, titulo)
    {
    }
    using QorGtkDlg::obtemWidgets;
    using QorGtkDlg::protegeEntrada;
};

// Every interactive widget under the window (buttons, entries) and whether it is named.
void confereNomes(GtkWidget* w, std::vector<std::string>& semNome)
{
    // A widget with no accessible name is reported by its builder name, which can be searched for
    // in the layout. The "?" covers a widget without one, since a std::string cannot be built from
    // a null pointer.
    if ((GTK_IS_BUTTON(w) || GTK_IS_ENTRY(w)) && nomeAcessivel(w).empty())
        semNome.push_back(gtk_buildable_get_name(GTK_BUILDABLE(w)) ? gtk_buildable_get_name(GTK_BUILDABLE(w)) : "?");
    // Buttons are containers too, so the walk also goes into a button's own content. Only the
    // children a container exposes are reached, not its internal ones.
    if (GTK_IS_CONTAINER(w)) {
        GList* filhos = gtk_container_get_children(GTK_CONTAINER(w));
        for (GList* f = filhos; f; f = f->next)
            confereNomes(GTK_WIDGET(f->data), semNome);
        // The list nodes belong to the caller but the widgets in them do not, so only the nodes
        // are freed.
        g_list_free(filhos);
    }
}

TEST_F(QorGtkDlgTest, EveryDialogBuildsFromItsLayoutWithNamedWidgets)
{
    const struct {
        const char* nome;
        // A factory instead of a ready dialog, so that each one is built and destroyed within its
        // own round and a failure is traced to its layout.
        std::function<std::unique_ptr<QorGtkDlg>()> cria;
    } dialogos[] = {
        {"redirecionarWeb",
         [] { return std::make_unique<QorRedirecionaWebDlg>("Comprar certificado", "Cab", "Texto", "Ir", "https://x"); }},
        {"cancelarPreAutorizacao", [] { return std::make_unique<ConfirmaDlg>("", "", ""); }},
        {"solicitaCredencialDlg",
         [] { return std::make_unique<QorSolicitaCredencialDlg>(Credencial::PSC, "T", "x", true); }},
        {"statusDlg", [] { return std::make_unique<QorStatusDlg>("Importando", true); }},
    };
    for (const auto& d : dialogos) {
        SCOPED_TRACE(d.nome);
        std::unique_ptr<QorGtkDlg> dlg = d.cria();
        ASSERT_NE(dlg->obtemJanela(), nullptr);
        std::vector<std::string> semNome;
        confereNomes(dlg->obtemJanela(), semNome);
        // The streamed part is evaluated only when the expectation fails, so front() is not called
        // on an empty vector.
        EXPECT_TRUE(semNome.empty()) << semNome.front();
        // Building a dialog must not show it; that takes a separate call.
        EXPECT_FALSE(dlg->aberto());
    }
}

// Every dialog that asks for a secret sets its entry up through the base: locked memory, the
// text hidden, and a secret to input methods, without turning a PIN entry's keypad into a
// keyboard.
TEST_F(QorGtkDlgTest, ASecretEntryIsLockedHiddenAndKeepsAPinPurpose)
{
    const struct {
        GtkInputPurpose antes, depois;
    } casos[] = {
        {GTK_INPUT_PURPOSE_FREE_FORM, GTK_INPUT_PURPOSE_PASSWORD},
        {GTK_INPUT_PURPOSE_PASSWORD, GTK_INPUT_PURPOSE_PASSWORD},
        {GTK_INPUT_PURPOSE_PIN, GTK_INPUT_PURPOSE_PIN},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.antes);
        // A new widget has a floating reference and this entry gets no parent to take it. Sinking
        // it gives the test a reference of its own, so the pointer stays valid through
        // gtk_widget_destroy until the unref below.
        GtkWidget* entrada = g_object_ref_sink(gtk_entry_new());
        gtk_entry_set_input_purpose(GTK_ENTRY(entrada), c.antes);
        DlgSimples::protegeEntrada(entrada);
        // The buffer is recognised by its type name, which spares this test the Gcr headers.
        EXPECT_STREQ(G_OBJECT_TYPE_NAME(gtk_entry_get_buffer(GTK_ENTRY(entrada))), "GcrSecureEntryBuffer");
        EXPECT_FALSE(gtk_entry_get_visibility(GTK_ENTRY(entrada)));
        EXPECT_EQ(gtk_entry_get_input_purpose(GTK_ENTRY(entrada)), c.depois);
        // Hiding affects only what is drawn: the text set here must still read back as "1234"
        // through the replaced buffer.
        gtk_entry_set_text(GTK_ENTRY(entrada), "1234");
        EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(entrada)), "1234");
        gtk_widget_destroy(entrada);
        g_object_unref(entrada);
    }
}

TEST_F(QorGtkDlgTest, BrokenLayoutsThrowSystemErrorNamingWhatIsWrong)
{
    // Each file fails at a different stage. The first ends before its closing tags and cannot be
    // parsed, the second parses but has no window_main, and the third has the window but not the
    // button asked for later.
    const std::string pasta = TestStore::installFolder() + "/resources/";
    writeFile(pasta + "quebrado.glade", "<interface><object class=\"GtkWindow\" id=\"window_main\">");
    writeFile(pasta + "semJanela.glade", "<interface><object class=\"GtkLabel\" id=\"rotulo\"/></interface>");
    writeFile(pasta + "semBotao.glade",
              "<interface><object class=\"GtkWindow\" id=\"window_main\"><child><object class=\"GtkLabel\" "
              "id=\"rotulo\"/></child></object></interface>");
    const struct {
        const char* nome;
        std::function<void()> constroi;
        // Text the exception's message has to contain. An empty one is found at position 0 of any
        // string, so the "quebrado" case checks the exception's type and leaves the parser's
        // wording free.
        const char* trecho;
    } casos[] = {
        {"ausente", [] { DlgSimples d("naoExiste"); }, "naoExiste.glade"},
        {"quebrado", [] { DlgSimples d("quebrado"); }, ""},
        {"sem window_main", [] { DlgSimples d("semJanela"); }, "Não encontrou window_main"},
        {"id renomeado",
         [] {
             // Construction succeeds in this case; the throw is expected from obtemWidgets. It is
             // asked for one id that exists and one that does not, and the message must name the
             // missing one.
             DlgSimples d("semBotao");
             GtkWidget* rotulo = nullptr;
             GtkWidget* botao = nullptr;
             d.obtemWidgets({{"rotulo", &rotulo}, {"bt_ok", &botao}});
         },
         "bt_ok"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        try {
            c.constroi();
            // Reached only when nothing was thrown; without it a layout that is wrongly accepted
            // would pass.
            ADD_FAILURE() << "não lançou";
        } catch (const Qor::ExcecaoSistema& e) {
            EXPECT_NE(e.message().find(c.trecho), std::string::npos) << e.message();
        }
    }
    // Nothing of a failed construction stays registered.
    EXPECT_TRUE(QorGtkDlg::dialogosAbertos().empty());
}

// A combo box whose layout gives its entries opens on the one the layout chose, however the
// layout orders what it says of the combo box (a window acting on no entry fails).
TEST_F(QorGtkDlgTest, EveryComboBoxALayoutFillsOpensOnAnEntry)
{
    // Counts the combo boxes really checked, so that the test cannot pass by finding none.
    int vistos = 0;
    for (const auto& arquivo : std::filesystem::directory_iterator(QorGtkDlg::diretorioResources())) {
        if (arquivo.path().extension() != ".glade")
            continue;
        SCOPED_TRACE(arquivo.path().filename().string());
        GtkBuilder* builder = gtk_builder_new();
        GError* erro = nullptr;
        ASSERT_TRUE(gtk_builder_add_from_file(builder, arquivo.path().c_str(), &erro)) << (erro ? erro->message : "");
        GSList* objetos = gtk_builder_get_objects(builder);
        for (GSList* o = objetos; o; o = o->next) {
            if (!GTK_IS_COMBO_BOX(o->data))
                continue;
            GtkComboBox* combo = GTK_COMBO_BOX(o->data);
            GtkTreeModel* entradas = gtk_combo_box_get_model(combo);
            // A combo box with no model or no rows has nothing to open on, and its active index is
            // rightly -1, so it is left out of the check and of the count.
            if (!entradas || gtk_tree_model_iter_n_children(entradas, nullptr) == 0)
                continue;
            ++vistos;
            EXPECT_GE(gtk_combo_box_get_active(combo), 0) << gtk_buildable_get_name(GTK_BUILDABLE(combo));
        }
        // The toolkit holds the windows made until they are destroyed.
        for (GSList* o = objetos; o; o = o->next)
            if (GTK_IS_WINDOW(o->data))
                gtk_widget_destroy(GTK_WIDGET(o->data));
        // The list holds no references to its objects. It is therefore walked while the builder
        // still keeps them alive, and the builder is released last.
        g_slist_free(objetos);
        g_object_unref(builder);
    }
    // A minimum, not an exact count: layouts may gain combo boxes, but fewer than three means the
    // search no longer reaches them.
    EXPECT_GE(vistos, 3);
}

TEST_F(QorGtkDlgTest, DialogWithoutParentTakesTheLastOpenOneAndIsModalOverIt)
{
    ConfirmaDlg externo("Externo", "", "");
    ConfirmaDlg interno("Interno", "", "");
    // No parent is passed for either dialog. The outer one opens with the list empty, so it has no
    // window to sit over and is not modal; the inner one opens while the outer is registered and
    // takes it as parent.
    comDialogo(externo, [&] {
        EXPECT_FALSE(gtk_window_get_modal(GTK_WINDOW(externo.obtemJanela())));
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(externo.obtemJanela())), nullptr);
        comDialogo(interno, [&] {
            EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(interno.obtemJanela())),
                      GTK_WINDOW(externo.obtemJanela()));
            EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(interno.obtemJanela())));
            // The list is kept in opening order, so its last element is the window the next
            // parentless dialog would take.
            EXPECT_EQ(QorGtkDlg::dialogosAbertos(),
                      (std::list<GtkWidget*>{externo.obtemJanela(), interno.obtemJanela()}));
        });
        EXPECT_EQ(QorGtkDlg::dialogosAbertos(), std::list<GtkWidget*>{externo.obtemJanela()});
    });
    EXPECT_TRUE(QorGtkDlg::dialogosAbertos().empty());
}

TEST_F(QorGtkDlgTest, DestroyedParentClosesADialogThatDeclinesToClose)
{
    GtkWidget* pai = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(pai);
    auto status = QorStatusDlg::cria("Sobre o pai", true);
    comDialogo(*status, [&] {
        // The operation is not concluded yet, so the status dialog refuses an ordinary close.
        // Destroying the parent, two lines down, has to close it in spite of that refusal.
        status->finalizaDlg();
        EXPECT_TRUE(status->aberto()) << "not concluded: stays";
        gtk_widget_destroy(pai);
        EXPECT_FALSE(status->aberto());
    }, pai);
    // Twice, and on a dialog never shown: harmless.
    status->QorGtkDlg::finalizaDlg();
    ConfirmaDlg nunca("Nunca", "", "");
    nunca.finalizaDlg();
    nunca.finalizaDlg();
}

TEST_F(QorGtkDlgTest, WindowManagerCloseAsksTheDialogAndKeepsItsWidgets)
{
    auto status = QorStatusDlg::cria("Fechar pelo gerenciador", true);
    comDialogo(*status, [&] {
        // GTK delivers this close request from its loop and not within the call, so the loop must
        // be drained before the refusal can be observed.
        gtk_window_close(GTK_WINDOW(status->obtemJanela()));
        GtkTest::drain();
        EXPECT_TRUE(status->aberto()) << "declined: the window stays, with its widgets";
        EXPECT_TRUE(gtk_widget_get_visible(status->obtemJanela()));
        // Concluding the operation changes the dialog's answer: the same close request that was
        // declined above is now accepted.
        status->concluiOperacao(true);
        gtk_window_close(GTK_WINDOW(status->obtemJanela()));
        EXPECT_TRUE(GtkTest::iterateUntil([&] { return !status->aberto(); }));
    });
    // Shown again after the close: the window is whole.
    comDialogo(*status, [&] { EXPECT_TRUE(gtk_widget_get_visible(status->obtemJanela())); });
}

TEST_F(QorGtkDlgTest, NumericFilterPassesDigitsUpToSixAndTheEditingKeys)
{
    GtkWidget* janela = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* entrada = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(janela), entrada);
    // The outcome depends on the text already there as well as on the key. With "12345" a 6 makes
    // the sixth digit and passes; with "123456" a 7 would be the seventh and is stopped, while
    // BackSpace, Tab and both Enter keys still pass. Keypad digits count as digits.
    const struct {
        const char* texto;
        guint tecla;
        bool passa;
    } casos[] = {
        {"12345", GDK_KEY_6, true},       {"123456", GDK_KEY_7, false},    {"", GDK_KEY_a, false},
        {"123456", GDK_KEY_BackSpace, true}, {"1", GDK_KEY_space, false},  {"1", GDK_KEY_Up, false},
        {"123456", GDK_KEY_Tab, true},    {"123456", GDK_KEY_KP_Enter, true}, {"123456", GDK_KEY_Return, true},
        {"", GDK_KEY_KP_5, true},         {"12", GDK_KEY_Left, true},      {"12", GDK_KEY_r, false},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(std::string(c.texto) + " + " + gdk_keyval_name(c.tecla));
        gtk_entry_set_text(GTK_ENTRY(entrada), c.texto);
        // Only the type and key value are filled in and the handler is called directly. No key
        // reaches the entry, so its text stays as the case set it.
        GdkEventKey evento{};
        evento.type = GDK_KEY_PRESS;
        evento.keyval = c.tecla;
        // GTK reads TRUE from an event handler as "handled, go no further", so a key that passes
        // is expected to give FALSE.
        EXPECT_EQ(QorGtkDlg::callback_teclaNumerica(entrada, &evento), c.passa ? FALSE : TRUE);
    }
    gtk_widget_destroy(janela);
}

TEST_F(QorGtkDlgTest, ImagesKeepTheirSizeUnlessBothSizesAreGiven)
{
    const ByteArray png(ByteArray::readFileBytes(QorGtkDlg::diretorioResources() + "smartphone.png"));
    ASSERT_FALSE(png.empty());
    GtkWidget* imagem = gtk_image_new();
    g_object_ref_sink(imagem);
    // Measures the pixbuf held by the image and not the space given to the widget. The pixbuf is
    // borrowed from the image and must not be released here.
    const auto tamanho = [&] {
        GdkPixbuf* p = gtk_image_get_pixbuf(GTK_IMAGE(imagem));
        return std::make_pair(gdk_pixbuf_get_width(p), gdk_pixbuf_get_height(p));
    };
    // A width of 0 means that only one size was given, so the height of 20 is ignored and the
    // picture keeps its own 48 by 64.
    QorGtkDlg::setImageInGtkImage(imagem, png, "png", 0, 20);
    EXPECT_EQ(tamanho(), std::make_pair(48, 64));
    QorGtkDlg::setImageInGtkImage(imagem, png, "png", 24, 32);
    EXPECT_EQ(tamanho(), std::make_pair(24, 32));
    // Two separate failures: bytes that do not match the named format, then good bytes with a
    // format name that no loader has.
    EXPECT_THROW(QorGtkDlg::setImageInGtkImage(imagem, ByteArray(std::string("nao e png")), "png", 0, 0),
                 Qor::ExcecaoSistema);
    EXPECT_THROW(QorGtkDlg::setImageInGtkImage(imagem, png, "formato-inexistente", 0, 0), Qor::ExcecaoSistema);
    g_object_unref(imagem);
}

TEST_F(QorGtkDlgTest, HandlerThatThrowsIsLoggedAndTheLoopGoesOn)
{
    ConfirmaDlg dlg("Lança", "", "");
    // Adds a second handler to a button the dialog already listens to. An exception must not
    // unwind through GTK's C frames, so it has to be caught at the edge of the handler, before
    // control goes back to the toolkit.
    CallbackGtk::conecta(GtkTest::widget(dlg.builder(), "bt_fechar"), "clicked",
                         [](GtkButton*) { throw std::runtime_error("falha no handler"); });
    Poco::AutoPtr<LogCapture> log(new LogCapture("Qor::KMS::Plugin::CallbackGtk::protege"));
    comDialogo(dlg, [&] {
        gtk_button_clicked(GTK_BUTTON(GtkTest::widget(dlg.builder(), "bt_fechar")));
        EXPECT_FALSE(dlg.aberto()) << "the dialog's own handler still ran";
    });
    log->detach();
    // One error line, naming the signal and the exception's text.
    EXPECT_EQ(log->lines(), std::vector<std::string>{"clicked: falha no handler"});
    EXPECT_EQ(log->priorities(), std::vector<Poco::Message::Priority>{Poco::Message::PRIO_ERROR});
}

TEST_F(QorGtkDlgTest, ShowFromATaskWaitsForTheGtkLoopAndReturnsAfterTheClose)
{
    ConfirmaDlg dlg("Da tarefa", "", "");
    std::atomic<bool> voltou{false};
    // The task blocks inside exibeDlg until the dialog is closed, so voltou turns true only after
    // the close.
    std::thread tarefa([&] {
        EXPECT_FALSE(ThreadGtk::atual());
        dlg.exibeDlg(nullptr, true, false);
        voltou = true;
    });
    // No loop runs here yet: the show stays pending.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(dlg.aberto());
    bool fotografado = false;
    // The show runs its loop inside this thread's dispatch; the test acts from there.
    Ticker passo([&] {
        // Ticks that come before the window is mapped do nothing, and fotografado lets the action
        // run once however many ticks follow.
        if (!dlg.aberto() || !gtk_widget_get_mapped(dlg.obtemJanela()) || fotografado)
            return;
        fotografado = true;
        EXPECT_FALSE(voltou);
        GtkTest::screenshot("aberto-pela-tarefa");
        GtkTest::sendKey(GtkTest::widget(dlg.builder(), "bt_confirmar"), GDK_KEY_Escape);
    });
    // The loop has to run before the join: joining first would block the very thread the task is
    // waiting for.
    ASSERT_TRUE(GtkTest::iterateUntil([&] { return voltou.load(); }));
    tarefa.join();
    EXPECT_TRUE(fotografado);
    EXPECT_FALSE(dlg.obtemConfirmacao());
}

// Shows from one task and closes from another while Escape arrives on the GTK thread: no
// order of the three may hang or leave the dialog registered.
TEST_F(QorGtkDlgTest, TaskShowsAndClosesRaceEscapeWithoutHanging)
{
    ConfirmaDlg dlg("Corrida", "", "");
    GtkWidget* botao = GtkTest::widget(dlg.builder(), "bt_confirmar");
    // One dialog serves all the rounds, so anything left over from a close would disturb the next
    // show.
    for (int i = 0; i < 200; ++i) {
        std::atomic<bool> voltou{false};
        std::atomic<bool> fechou{false};
        std::thread fecha;
        bool agiu = false;
        Ticker passo([&] {
            // Even rounds wait until the window is on screen; odd ones race its mapping.
            if (agiu || !dlg.aberto() || (i % 2 == 0 && !gtk_widget_get_mapped(dlg.obtemJanela())))
                return;
            agiu = true;
            fecha = std::thread([&] {
                // Odd rounds, such as i = 1, add a close from this second task. In even rounds it
                // only raises its flag, and Escape alone has to close the dialog.
                if (i % 2)
                    dlg.finalizaDlg();
                fechou = true;
            });
            // A key can be sent only to a window on screen. Odd rounds may get here before the
            // mapping, and then this thread closes the dialog directly.
            if (gtk_widget_get_mapped(dlg.obtemJanela()))
                GtkTest::sendKey(botao, GDK_KEY_Escape);
            else
                dlg.finalizaDlg();
        });
        std::thread mostra([&] {
            dlg.exibeDlg(nullptr, true, false);
            voltou = true;
        });
        // The closing task may still wait for its hand-off: the loop runs until both are back.
        ASSERT_TRUE(GtkTest::iterateUntil([&] { return voltou && fechou; })) << "round " << i;
        fecha.join();
        mostra.join();
        ASSERT_TRUE(QorGtkDlg::dialogosAbertos().empty());
    }
}

} // namespace
} // namespace Qor::Test
