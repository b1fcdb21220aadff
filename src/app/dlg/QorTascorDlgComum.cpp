/*
 * Gives the main window's sources their GTK helpers and holds the state those sources share for
 * the whole process. Icons and layout texts are read from the resources folder on first use and
 * kept. Two things outlive a single call: the side panel waiting to be removed, and the chain of
 * switch requests whose handlers are on the stack. Both are plain globals without a lock, so calls
 * have to come from the GTK thread.
 */
#include "QorTascorDlgComum.h"

#include <Qor/Excecoes.h>
#include <Qor/KMS/App/Dialogos.h>
#include <Qor/KMS/Conf/InstallConf.h>
#include <Qor/KMS/Internacionalizacao.h>
#include <Qor/KMS/Plugin/Acessibilidade.h>
#include <Qor/KMS/Plugin/CallbackGtk.h>
#include <Qor/KMS/Plugin/QorGtkDlg.h>
#include <Qor/KMS/Util.h>

#include <exception>
#include <map>
#include <memory>

namespace Qor::KMS::Plugin::QorTascorDlgComum {

std::string textoPesquisa;

const char* i18n(const char* texto)
{
    return Internacionalizacao::i18n(texto);
}

Poco::Logger& logDe(const std::string& metodo)
{
    return Poco::Logger::get("Qor::KMS::Plugin::QorTascorDlg::" + metodo);
}

void nomeia(GtkWidget* w, const std::string& nome)
{
    // Sets the name that assistive technology reads; nothing changes on screen.
    atk_object_set_name(gtk_widget_get_accessible(w), nome.c_str());
}

void dica(GtkWidget* w, const std::string& texto)
{
    gtk_widget_set_tooltip_text(w, texto.c_str());
}

void classe(GtkWidget* w, const char* nome)
{
    gtk_style_context_add_class(gtk_widget_get_style_context(w), nome);
}

void imagem(GtkWidget* img, const char* arquivo)
{
    // Each icon is read once: every row shows one.
    static std::map<std::string, GdkPixbuf*> lidos;
    // The map keeps the reference that loading returns, so a pixbuf stays in memory until the
    // process ends. A failed load is kept too, as null: the path then goes to the image itself,
    // which shows GTK's broken-image icon instead of leaving a gap.
    const std::string caminho = QorGtkDlg::diretorioResources() + arquivo;
    auto it = lidos.find(caminho);
    if (it == lidos.end())
        it = lidos.emplace(caminho, gdk_pixbuf_new_from_file(caminho.c_str(), nullptr)).first;
    if (it->second)
        gtk_image_set_from_pixbuf(GTK_IMAGE(img), it->second);
    else
        gtk_image_set_from_file(GTK_IMAGE(img), caminho.c_str());
}

bool identificaKms()
{
    return Conf::InstallConf::getValue("IDENTIFICADOR_CERTIFICADO") == "KMS";
}

std::string data(std::int64_t segundos, const char* formato)
{
    return Util::dataFormatada(segundos, formato);
}

GtkBuilder* constroiDoModelo(const std::string& nome)
{
    // A text enters the map once its file has been read, so a failed read is tried again at the
    // next call. The caller owns the builder returned and has to release it.
    static std::map<std::string, std::string> modelos;
    auto it = modelos.find(nome);
    if (it == modelos.end()) {
        gchar* conteudo = nullptr;
        gsize tamanho = 0;
        GError* erro = nullptr;
        const std::string arquivo = QorGtkDlg::diretorioResources() + nome + ".glade";
        if (!g_file_get_contents(arquivo.c_str(), &conteudo, &tamanho, &erro)) {
            const std::string detalhe = erro ? erro->message : arquivo;
            g_clear_error(&erro);
            logDe("constroiDoModelo").error("Throw: ExcecaoSistema() " + detalhe);
            throw Qor::ExcecaoSistema(detalhe);
        }
        it = modelos.emplace(nome, std::string(conteudo, tamanho)).first;
        g_free(conteudo);
    }
    preparaLeitores();
    GtkBuilder* builder = gtk_builder_new();
    GError* erro = nullptr;
    if (!gtk_builder_add_from_string(builder, it->second.data(), it->second.size(), &erro)) {
        const std::string detalhe = erro ? erro->message : nome;
        g_clear_error(&erro);
        // The caller gets no builder when this throws, so it is released here.
        g_object_unref(builder);
        logDe("constroiDoModelo").error("Throw: ExcecaoSistema() " + detalhe);
        throw Qor::ExcecaoSistema(detalhe);
    }
    acompanhaTextos(builder);
    return builder;
}

bool peloTeclado()
{
    // GTK hands out a copy of the event, to be freed here, or null outside event handling, which
    // counts as not a key.
    GdkEvent* evento = gtk_get_current_event();
    const bool tecla = evento && (evento->type == GDK_KEY_PRESS || evento->type == GDK_KEY_RELEASE);
    if (evento)
        gdk_event_free(evento);
    return tecla;
}

bool focoDentro(GtkWidget* painel)
{
    GtkWidget* janela = painel ? gtk_widget_get_toplevel(painel) : nullptr;
    GtkWidget* foco = GTK_IS_WINDOW(janela) ? gtk_window_get_focus(GTK_WINDOW(janela)) : nullptr;
    // A widget is not its own ancestor, so focus on the panel itself needs its own test.
    return foco && (foco == painel || gtk_widget_is_ancestor(foco, painel));
}

void focaPrimeiroControle(GtkWidget* painel)
{
    if (!painel)
        return;
    // The toolkit moves the focus only among widgets on screen: a panel still behind its
    // revealer takes it once shown.
    if (gtk_widget_get_mapped(painel)) {
        gtk_widget_child_focus(painel, GTK_DIR_TAB_FORWARD);
        return;
    }
    // The handler has to know its own id, which exists only after connecting, hence the shared
    // cell. It disconnects on its first run; otherwise each later showing of the panel would take
    // the focus again.
    auto id = std::make_shared<gulong>(0);
    *id = CallbackGtk::conecta(painel, "map", [id](GtkWidget* w) {
        CallbackGtk::desconecta(w, *id);
        gtk_widget_child_focus(w, GTK_DIR_TAB_FORWARD);
    });
}

void comAlerta(const char* nome, GtkWidget* janela, const std::function<void()>& corpo)
{
    CallbackGtk::protege(nome, [&] {
        try {
            corpo();
        } catch (const std::exception& e) {
            const auto* q = dynamic_cast<const Qor::Exception*>(&e);
            // Prefers the exception's own message, then its full text when the message is empty,
            // and what() for other types.
            const std::string texto = q && !q->message().empty() ? q->message() : q ? q->fullText() : e.what();
            logDe(nome).error(texto);
            App::exibeAlerta("Não foi possível concluir a operação.\n" + texto, "Atenção!", janela);
        }
    });
}

void ordena(GtkWidget* linha, std::size_t ordem)
{
    // The number is stored in the pointer itself, so nothing is allocated. A row without a
    // position reads as 0 and sorts with the first.
    g_object_set_data(G_OBJECT(linha), "ordem", GSIZE_TO_POINTER(ordem));
}

gint porOrdem(GtkListBoxRow* a, GtkListBoxRow* b, gpointer) noexcept
{
    const gsize oa = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(a), "ordem"));
    const gsize ob = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(b), "ordem"));
    // Compared rather than subtracted: the values are unsigned, and 2 - 5 would wrap to a huge
    // number.
    return oa < ob ? -1 : oa > ob ? 1 : 0;
}

namespace {

// The pending removal of a panel hidden with delay: a second hiding replaces the first.
struct RemocaoAtrasada {
    GtkWidget* container = nullptr;
    GtkWidget* widget = nullptr;
    // Id of the pending timer; 0 means that no removal is waiting.
    guint fonte = 0;
} remocaoAtrasada;

void removePainelAtrasado()
{
    // The panel may have left the container during the delay, so its parent is checked first. The
    // references taken by removeComAtraso keep both pointers valid until they are dropped below.
    if (remocaoAtrasada.container && remocaoAtrasada.widget
        && gtk_widget_get_parent(remocaoAtrasada.widget) == remocaoAtrasada.container)
        gtk_container_remove(GTK_CONTAINER(remocaoAtrasada.container), remocaoAtrasada.widget);
    if (remocaoAtrasada.widget)
        g_object_unref(remocaoAtrasada.widget);
    if (remocaoAtrasada.container)
        g_object_unref(remocaoAtrasada.container);
    remocaoAtrasada = {};
}

} // namespace

void concluiRemocaoAtrasada()
{
    if (!remocaoAtrasada.fonte)
        return;
    // The timer goes first, or it would fire later on a record already emptied or filled for
    // another panel.
    g_source_remove(remocaoAtrasada.fonte);
    removePainelAtrasado();
}

void removeComAtraso(GtkWidget* container, GtkWidget* painel)
{
    concluiRemocaoAtrasada();
    remocaoAtrasada.container = GTK_WIDGET(g_object_ref(container));
    remocaoAtrasada.widget = GTK_WIDGET(g_object_ref(painel));
    remocaoAtrasada.fonte = CallbackGtk::postaApos(300, [] {
        // Cleared before the removal, since this timer has already fired and
        // concluiRemocaoAtrasada must not try to remove it.
        remocaoAtrasada.fonte = 0;
        removePainelAtrasado();
    });
}

PedidoSwitch* PedidoSwitch::atual = nullptr;

PedidoSwitch::PedidoSwitch(GtkWidget* sw, bool pedido, std::function<void()> mostraDepois)
    : sw_(sw), pedido_(pedido), mostraDepois_(std::move(mostraDepois)), anterior_(atual),
      excecoes_(std::uncaught_exceptions())
{
    // The previous head was saved in anterior_ before this, so nested handlers form a chain.
    // Objects must end in reverse order of creation, as locals do.
    atual = this;
}

PedidoSwitch::~PedidoSwitch()
{
    atual = anterior_;
    // The count is compared with the one at construction: 0 then and 1 now means the handler is
    // being left by an exception. The callback is posted, not called, so that it runs after the
    // switch has taken the requested state.
    if (adiado_ || std::uncaught_exceptions() > excecoes_)
        CallbackGtk::posta(std::move(mostraDepois_));
}

bool PedidoSwitch::adia(GtkWidget* sw, bool estado)
{
    // The whole chain is searched, as an outer handler may belong to the same switch. With true
    // requested, showing false is deferred, while showing true returns false and the caller goes
    // ahead.
    for (PedidoSwitch* p = atual; p; p = p->anterior_)
        if (p->sw_ == sw && p->pedido_ != estado)
            return p->adiado_ = true;
    return false;
}

GtkWidget* PedidoSwitch::emCurso()
{
    return atual ? atual->sw_ : nullptr;
}

} // namespace Qor::KMS::Plugin::QorTascorDlgComum
