#include <Qor/KMS/Plugin/QorGtkDlg.h>

#include <Qor/Excecoes.h>
#include <Qor/KMS/Conf/Util.h>
#include <Qor/KMS/Plugin/Acessibilidade.h>
#include <Qor/KMS/Plugin/CallbackGtk.h>
#include <Qor/KMS/Plugin/ThreadGtk.h>

#include <Poco/Logger.h>

#define GCR_API_SUBJECT_TO_CHANGE
#include <gcr/gcr.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <mutex>

namespace Qor::KMS::Plugin {

namespace {

// Windows of the open dialogs, in the order they were shown: the last one is the default
// parent. Dialogs open and close on the GTK thread, but readers may be anywhere.
std::mutex travaLista;
std::list<GtkWidget*> listaDialogosAbertos;

void registra(GtkWidget* janela)
{
    std::lock_guard<std::mutex> l(travaLista);
    listaDialogosAbertos.push_back(janela);
}

void retira(GtkWidget* janela)
{
    std::lock_guard<std::mutex> l(travaLista);
    listaDialogosAbertos.remove(janela);
}

GtkWidget* ultimoAberto()
{
    std::lock_guard<std::mutex> l(travaLista);
    return listaDialogosAbertos.empty() ? nullptr : listaDialogosAbertos.back();
}

[[noreturn]] void lanca(const char* logger, const std::string& detalhe)
{
    Poco::Logger& log = Poco::Logger::get(logger);
    if (log.error())
        log.error("Throw: ExcecaoSistema() " + detalhe);
    throw Qor::ExcecaoSistema(detalhe);
}

// A window destroyed from outside (a window manager's "destroy", xdotool windowclose) is seen
// here before the toolkit learns of it. The dialog over it is destroyed, so that its own
// "destroy" handler closes it for good; a message box answers as closed. The requests that
// go with it name a window the server no longer has: the process's X error trap takes their
// errors.
void janelaDestruidaDeFora(unsigned long janelaX)
{
    GList* janelas = gtk_window_list_toplevels();
    for (GList* j = janelas; j; j = j->next) {
        GtkWidget* janela = GTK_WIDGET(j->data);
        GdkWindow* gdk = gtk_widget_get_window(janela);
        if (!gdk || !GDK_IS_X11_WINDOW(gdk) || gdk_x11_window_get_xid(gdk) != janelaX)
            continue;
        Poco::Logger::get("Qor::KMS::Plugin::QorGtkDlg::janelaDestruidaDeFora")
            .warning(std::string("[GUI] Janela destruída de fora: ") + (gtk_window_get_title(GTK_WINDOW(janela)) ?: ""));
        if (g_object_get_data(G_OBJECT(janela), "QorGtkDlg"))
            gtk_widget_destroy(janela);
        else if (GTK_IS_DIALOG(janela))
            gtk_dialog_response(GTK_DIALOG(janela), GTK_RESPONSE_DELETE_EVENT);
        break;
    }
    g_list_free(janelas);
}

// The theme is read once per process; a missing one leaves the toolkit's look.
void carregaTema()
{
    static bool carregado = false;
    if (carregado)
        return;
    carregado = true;
    CallbackGtk::observaJanelasDestruidas(&janelaDestruidaDeFora);
    // Another client may destroy a window of this program at any moment: until its
    // DestroyNotify arrives, every request that names the window (a repaint, a geometry, the
    // close itself) fails, and GDK ends the process on an X error no trap covers. One trap,
    // held for the life of the process, takes those errors.
    if (GdkDisplay* display = gdk_display_get_default(); display && GDK_IS_X11_DISPLAY(display))
        gdk_x11_display_error_trap_push(display);
    GtkCssProvider* tema = gtk_css_provider_new();
    const std::string caminho = QorGtkDlg::diretorioResources() + "themes/QorTheme/gtk-3.20/gtk.css";
    if (gtk_css_provider_load_from_path(tema, caminho.c_str(), nullptr))
        gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(tema),
                                                  GTK_STYLE_PROVIDER_PRIORITY_USER);
    g_object_unref(tema);
}

} // namespace

QorGtkDlg::QorGtkDlg(const std::string& nomeInterface, const std::string& titulo)
    : nomeInterface_(nomeInterface), titulo_(titulo)
{
    builder_ = carregaLayout(nomeInterface);
    GObject* janela = gtk_builder_get_object(builder_, "window_main");
    if (!janela || !GTK_IS_WINDOW(janela)) {
        g_object_unref(builder_);
        lanca("Qor::KMS::Plugin::QorGtkDlg::QorGtkDlg", "Não encontrou window_main");
    }
    janela_ = GTK_WIDGET(janela);
    g_object_set_data(janela, "QorGtkDlg", this);
    gtk_window_set_title(GTK_WINDOW(janela_), titulo.c_str());
    // The window manager's close control asks the dialog; the window itself stays, so a dialog
    // that declines to close keeps its widgets.
    sinaisJanela_[0] = CallbackGtk::conecta(janela_, "delete-event", [this](GtkWidget*, GdkEvent*) -> gboolean {
        finalizaDlg();
        return TRUE;
    }, TRUE);
    // Gone anyway (its parent took it along, or its window was destroyed from outside):
    // whatever the dialog wants, it is no longer open, and it cannot show again.
    sinaisJanela_[1] = CallbackGtk::conecta(janela_, "destroy", [this](GtkWidget*) { janelaDestruida(); });
    sinaisJanela_[2] = CallbackGtk::conecta(janela_, "key-press-event", [this](GtkWidget*, GdkEventKey* evento) -> gboolean {
        if (tecla(evento) == Tecla::Escape)
            finalizaDlg();
        return FALSE;
    });
    gtk_window_set_icon_from_file(GTK_WINDOW(janela_), (diretorioResources() + "customizacao/velmora/QorCloud.png").c_str(),
                                  nullptr);
    carregaTema();
}

QorGtkDlg::~QorGtkDlg()
{
    // A destroyed window took its handlers along.
    if (destruida_)
        sinaisJanela_ = {};
    if (ThreadGtk::atual()) {
        fecha();
        for (gulong id : sinaisJanela_)
            if (id)
                CallbackGtk::desconecta(janela_, id);
        gtk_widget_destroy(janela_);
        g_object_unref(builder_);
        return;
    }
    // The last owner may be a task: the widgets go on the GTK thread, which this does not wait
    // for (it may be waiting for the task). Nothing posted reaches this object any more.
    CallbackGtk::posta([janela = janela_, builder = builder_, pai = pai_, handlerPai = handlerPai_,
                        loop = aberto_ ? loop_ : nullptr, sinais = sinaisJanela_] {
        if (handlerPai)
            CallbackGtk::desconecta(pai, handlerPai);
        for (gulong id : sinais)
            if (id)
                CallbackGtk::desconecta(janela, id);
        retira(janela);
        if (loop)
            g_main_loop_quit(loop);
        gtk_widget_destroy(janela);
        g_object_unref(builder);
    });
}

GtkBuilder* QorGtkDlg::carregaLayout(const std::string& nomeInterface, const char* objeto)
{
    preparaLeitores();
    GtkBuilder* builder = gtk_builder_new();
    GError* erro = nullptr;
    const std::string arquivo = diretorioResources() + nomeInterface + ".glade";
    gchar* objetos[] = {const_cast<gchar*>(objeto), nullptr};
    const bool carregou = objeto ? gtk_builder_add_objects_from_file(builder, arquivo.c_str(), objetos, &erro)
                                 : gtk_builder_add_from_file(builder, arquivo.c_str(), &erro);
    if (!carregou) {
        const std::string detalhe = erro ? erro->message : "gtk_builder_add_from_file " + arquivo;
        g_clear_error(&erro);
        g_object_unref(builder);
        lanca("Qor::KMS::Plugin::QorGtkDlg::carregaLayout", detalhe);
    }
    acompanhaTextos(builder);
    return builder;
}

void QorGtkDlg::obtemWidgets(std::initializer_list<Widget> widgets)
{
    obtemWidgets(builder_, nomeInterface_, widgets);
}

void QorGtkDlg::obtemWidgets(GtkBuilder* builder, const std::string& nomeInterface,
                             std::initializer_list<Widget> widgets)
{
    for (const Widget& w : widgets) {
        GObject* objeto = gtk_builder_get_object(builder, w.id);
        if (!objeto || !GTK_IS_WIDGET(objeto))
            lanca("Qor::KMS::Plugin::QorGtkDlg::obtemWidgets",
                  std::string("Não encontrou ") + w.id + " em " + nomeInterface);
        *w.destino = GTK_WIDGET(objeto);
    }
}

void QorGtkDlg::exibeDlg(GtkWidget* pai, bool manterAcima, bool fechavel)
{
    try {
        // A task waits here until the dialog was closed; the GTK thread runs the whole show.
        ThreadGtk::executa([&] { imprimeDlg(pai, manterAcima, fechavel); });
    } catch (const std::exception& e) {
        Poco::Logger::get("Qor::KMS::Plugin::QorGtkDlg::exibeDlg").error(e.what());
        throw;
    }
}

GtkWidget* QorGtkDlg::posicionaJanela(GtkWidget* janela, GtkWidget* pai, bool manterAcima)
{
    if (!pai)
        pai = ultimoAberto();
    if (pai == janela)
        pai = nullptr;
    gtk_window_set_keep_above(GTK_WINDOW(janela), manterAcima);
    if (pai) {
        gtk_window_set_transient_for(GTK_WINDOW(janela), GTK_WINDOW(gtk_widget_get_toplevel(pai)));
        gtk_window_set_position(GTK_WINDOW(janela), GTK_WIN_POS_CENTER_ON_PARENT);
    } else {
        gtk_window_set_transient_for(GTK_WINDOW(janela), nullptr);
        gtk_window_set_position(GTK_WINDOW(janela), GTK_WIN_POS_CENTER);
    }
    return pai;
}

void QorGtkDlg::imprimeDlg(GtkWidget* pai, bool manterAcima, bool fechavel)
{
    if (aberto_)
        return;
    if (destruida_)
        lanca("Qor::KMS::Plugin::QorGtkDlg::imprimeDlg", "Janela destruída: " + titulo_);
    pai = posicionaJanela(janela_, pai, manterAcima);
    // A nested loop alone lets the user work in the parent meanwhile.
    gtk_window_set_modal(GTK_WINDOW(janela_), pai != nullptr);
    // The window manager reads the controls when the window maps: they are set before.
    gtk_widget_realize(janela_);
    GdkWindow* gdk = gtk_widget_get_window(janela_);
    if (fechavel) {
        gdk_window_set_functions(gdk, GdkWMFunction(GDK_FUNC_MOVE | GDK_FUNC_MINIMIZE | GDK_FUNC_CLOSE));
    } else {
        gdk_window_set_decorations(gdk, GDK_DECOR_TITLE);
        gdk_window_set_functions(gdk, GDK_FUNC_MOVE);
    }
    gtk_widget_show(janela_);
    registra(janela_);
    aberto_ = true;
    if (pai) {
        pai_ = pai;
        handlerPai_ = CallbackGtk::conecta(pai, "destroy", [this](GtkWidget*) {
            Poco::Logger::get("Qor::KMS::Plugin::QorGtkDlg::callback_janelaPaiDestruida")
                .information("[GUI] Janela pai destruída; fechando o diálogo aberto sobre ela");
            finalizaDlg();
            fecha();
        });
    }
    Poco::Logger::get("Qor::KMS::Plugin::QorGtkDlg::imprimeDlg").information("[GUI] Diálogo aberto: " + titulo_);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    loop_ = loop;
    g_main_loop_run(loop);
    if (loop_ == loop)
        loop_ = nullptr;
    g_main_loop_unref(loop);
}

void QorGtkDlg::janelaDestruida()
{
    destruida_ = true;
    fecha();
}

void QorGtkDlg::finalizaDlg()
{
    ThreadGtk::executa([this] { fecha(); });
}

void QorGtkDlg::fecha()
{
    if (handlerPai_) {
        CallbackGtk::desconecta(pai_, handlerPai_);
        handlerPai_ = 0;
        pai_ = nullptr;
    }
    if (!aberto_)
        return;
    gtk_widget_hide(janela_);
    if (loop_)
        g_main_loop_quit(loop_);
    Poco::Logger::get("Qor::KMS::Plugin::QorGtkDlg::finalizaDlg").information("[GUI] Diálogo fechado: " + titulo_);
    aberto_ = false;
    retira(janela_);
}

void QorGtkDlg::protegeEntrada(GtkWidget* entrada)
{
    GtkEntryBuffer* buffer = gcr_secure_entry_buffer_new();
    gtk_entry_set_buffer(GTK_ENTRY(entrada), buffer);
    g_object_unref(buffer);
    gtk_entry_set_visibility(GTK_ENTRY(entrada), FALSE);
    if (gtk_entry_get_input_purpose(GTK_ENTRY(entrada)) == GTK_INPUT_PURPOSE_FREE_FORM)
        gtk_entry_set_input_purpose(GTK_ENTRY(entrada), GTK_INPUT_PURPOSE_PASSWORD);
}

std::list<GtkWidget*> QorGtkDlg::dialogosAbertos()
{
    std::lock_guard<std::mutex> l(travaLista);
    return listaDialogosAbertos;
}

std::string QorGtkDlg::diretorioResources()
{
    return Conf::Util::diretorioInstalacao() + "/resources/";
}

void QorGtkDlg::setImageInGtkImage(GtkWidget* imagem, const ByteArray& bytes, const std::string& tipo, int largura,
                                   int altura)
{
    const char* logger = "Qor::KMS::Plugin::QorGtkDlg::setImageInGtkImage";
    GError* erro = nullptr;
    const auto falha = [&](GdkPixbufLoader* loader, const char* operacao) {
        const std::string detalhe = erro ? erro->message : operacao;
        g_clear_error(&erro);
        if (loader) {
            gdk_pixbuf_loader_close(loader, nullptr);
            g_object_unref(loader);
        }
        lanca(logger, detalhe);
    };
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(tipo.c_str(), &erro);
    if (!loader)
        falha(nullptr, "gdk_pixbuf_loader_new_with_type");
    if (!gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &erro))
        falha(loader, "gdk_pixbuf_loader_write");
    if (!gdk_pixbuf_loader_close(loader, &erro))
        falha(nullptr, "gdk_pixbuf_loader_close");
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (!pixbuf) {
        g_object_unref(loader);
        falha(nullptr, "gdk_pixbuf_loader_get_pixbuf");
    }
    if (largura != 0 && altura != 0) {
        GdkPixbuf* escalado = gdk_pixbuf_scale_simple(pixbuf, largura, altura, GDK_INTERP_HYPER);
        gtk_image_set_from_pixbuf(GTK_IMAGE(imagem), escalado);
        g_object_unref(escalado);
    } else {
        gtk_image_set_from_pixbuf(GTK_IMAGE(imagem), pixbuf);
    }
    g_object_unref(loader);
}

QorGtkDlg::Tecla QorGtkDlg::tecla(const GdkEventKey* evento)
{
    switch (evento->keyval) {
    case GDK_KEY_Escape:
        return Tecla::Escape;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter:
        return Tecla::Confirma;
    case GDK_KEY_space:
    case GDK_KEY_KP_Space:
        return Tecla::Espaco;
    default:
        return Tecla::Outra;
    }
}

gboolean QorGtkDlg::callback_teclaNumerica(GtkWidget* entrada, GdkEventKey* evento)
{
    static const guint livres[] = {GDK_KEY_BackSpace, GDK_KEY_Return, GDK_KEY_KP_Enter, GDK_KEY_Tab,
                                   GDK_KEY_ISO_Left_Tab, GDK_KEY_Delete, GDK_KEY_Home, GDK_KEY_Left,
                                   GDK_KEY_Right, GDK_KEY_End};
    if (std::find(std::begin(livres), std::end(livres), evento->keyval) != std::end(livres))
        return FALSE;
    const gunichar c = gdk_keyval_to_unicode(evento->keyval);
    const bool digito = c >= '0' && c <= '9';
    return !(digito && gtk_entry_get_text_length(GTK_ENTRY(entrada)) <= 5);
}

} // namespace Qor::KMS::Plugin
