#include <Qor/KMS/Plugin/Acessibilidade.h>

#include <Qor/KMS/Plugin/CallbackGtk.h>

#include <gtk/gtk-a11y.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace Qor::KMS::Plugin {

namespace {

void nomeia(GtkWidget* w, const char* nome)
{
    AtkObject* a = gtk_widget_get_accessible(w);
    const char* atual = atk_object_get_name(a);
    if (nome && (!atual || std::string(atual) != nome))
        atk_object_set_name(a, nome);
}

// The first label under the widget (a button made of an image and a label).
GtkWidget* rotuloDentro(GtkWidget* w)
{
    if (GTK_IS_LABEL(w))
        return w;
    if (!GTK_IS_CONTAINER(w))
        return nullptr;
    GtkWidget* achado = nullptr;
    GList* filhos = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* f = filhos; f && !achado; f = f->next)
        achado = rotuloDentro(GTK_WIDGET(f->data));
    g_list_free(filhos);
    return achado;
}

// What the button shows (its label's text, without the mnemonic's underline).
std::string textoDoBotao(GtkWidget* botao)
{
    if (GtkWidget* l = rotuloDentro(botao))
        return gtk_label_get_text(GTK_LABEL(l));
    const char* rotulo = gtk_button_get_label(GTK_BUTTON(botao));
    return rotulo ? rotulo : "";
}

// A button: its text, or its tooltip when it shows only an icon.
void nomeiaBotao(GtkWidget* botao)
{
    std::string texto = textoDoBotao(botao);
    if (texto.empty()) {
        gchar* dica = gtk_widget_get_tooltip_text(botao);
        texto = dica ? dica : "";
        g_free(dica);
    }
    if (!texto.empty())
        nomeia(botao, texto.c_str());
}

// An icon: its tooltip.
void nomeiaPelaDica(GtkWidget* w)
{
    gchar* dica = gtk_widget_get_tooltip_text(w);
    if (dica && *dica)
        nomeia(w, dica);
    g_free(dica);
}

void acompanhaBotao(GtkWidget* botao)
{
    nomeiaBotao(botao);
    const auto renomeia = [botao](GObject*, GParamSpec*) { nomeiaBotao(botao); };
    CallbackGtk::conecta(botao, "notify::label", renomeia);
    CallbackGtk::conecta(botao, "notify::tooltip-text", renomeia);
    if (GtkWidget* l = rotuloDentro(botao))
        CallbackGtk::conecta(l, "notify::label", renomeia);
}

void acompanhaIcone(GtkWidget* w)
{
    nomeiaPelaDica(w);
    CallbackGtk::conecta(w, "notify::tooltip-text", [w](GObject*, GParamSpec*) { nomeiaPelaDica(w); });
}

// The entry is named by the label and related to it (the label reads as the entry's).
void relaciona(GtkWidget* rotulo, GtkWidget* campo)
{
    if (!gtk_label_get_mnemonic_widget(GTK_LABEL(rotulo)))
        gtk_label_set_mnemonic_widget(GTK_LABEL(rotulo), campo);
    nomeia(campo, gtk_label_get_text(GTK_LABEL(rotulo)));
    CallbackGtk::conecta(rotulo, "notify::label", [rotulo, campo](GObject*, GParamSpec*) {
        nomeia(campo, gtk_label_get_text(GTK_LABEL(rotulo)));
    });
}

// The text each link of the label shows, in order, from the label's markup. (The toolkit's
// link extents count bytes of the text where the text interface counts characters: a link after
// an accented letter would be cut at the wrong place.)
std::vector<std::string> textosDosLinks(GtkLabel* rotulo)
{
    std::vector<std::string> textos;
    if (!gtk_label_get_use_markup(rotulo))
        return textos;
    const std::string marcado = gtk_label_get_label(rotulo);
    for (std::size_t i = marcado.find("<a "); i != std::string::npos; i = marcado.find("<a ", i)) {
        const std::size_t inicio = marcado.find('>', i);
        const std::size_t fim = inicio == std::string::npos ? std::string::npos : marcado.find("</a>", inicio);
        if (fim == std::string::npos)
            break;
        const std::string dentro = marcado.substr(inicio + 1, fim - inicio - 1);
        gchar* texto = nullptr;
        textos.push_back(pango_parse_markup(dentro.c_str(), -1, 0, nullptr, &texto, nullptr, nullptr) && texto ? texto
                                                                                                            : "");
        g_free(texto);
        i = fim;
    }
    return textos;
}

// The links inside a label are read by their own text.
void nomeiaLinks(GtkWidget* rotulo)
{
    AtkObject* a = gtk_widget_get_accessible(rotulo);
    if (!ATK_IS_HYPERTEXT(a))
        return;
    const std::vector<std::string> textos = textosDosLinks(GTK_LABEL(rotulo));
    // The label's children are its links, in order.
    const int n = std::min({atk_hypertext_get_n_links(ATK_HYPERTEXT(a)), atk_object_get_n_accessible_children(a),
                            static_cast<int>(textos.size())});
    for (int i = 0; i < n; ++i) {
        AtkObject* objeto = atk_object_ref_accessible_child(a, i);
        if (!objeto)
            continue;
        if (!textos[i].empty())
            atk_object_set_name(objeto, textos[i].c_str());
        g_object_unref(objeto);
    }
}

// An entry's icons are read by their tooltips (not by their icon names).
void nomeiaIconesDoCampo(GtkWidget* campo)
{
    AtkObject* a = gtk_widget_get_accessible(campo);
    const int n = atk_object_get_n_accessible_children(a);
    for (int i = 0; i < n; ++i) {
        AtkObject* filho = atk_object_ref_accessible_child(a, i);
        if (!filho)
            continue;
        const char* dica = atk_object_get_description(filho);
        if (atk_object_get_role(filho) == ATK_ROLE_ICON && dica && *dica)
            atk_object_set_name(filho, dica);
        g_object_unref(filho);
    }
}

// A set of pages is read by the title of the page it shows.
void nomeiaPaginas(GtkNotebook* paginas)
{
    const int atual = gtk_notebook_get_current_page(paginas);
    GtkWidget* pagina = atual >= 0 ? gtk_notebook_get_nth_page(paginas, atual) : nullptr;
    const char* titulo =
        pagina && gtk_notebook_page_num(paginas, pagina) >= 0 ? gtk_notebook_get_tab_label_text(paginas, pagina) : nullptr;
    if (titulo && *titulo)
        nomeia(GTK_WIDGET(paginas), titulo);
}

// A reader for what is gone: it tells so (defunct) to whoever asks it for its state.
AtkObject* leitorDoQueSeFoi()
{
    static AtkObject* const leitor = ATK_OBJECT(g_object_new(GTK_TYPE_WIDGET_ACCESSIBLE, nullptr));
    return leitor;
}

// A link the label lets go (its text set anew, the label going) is left by the toolkit without
// a parent, which it asks for its state. The accessibility bridge still holds a link for some
// seconds after it announced it or handed it to a reader (its lease), and lists it to every
// reader until it is freed: a link let go answers from then on as a thing that is gone.
void guardaLink(AtkObject* link)
{
    if (g_object_get_data(G_OBJECT(link), "linkGuardado"))
        return;
    g_object_set_data(G_OBJECT(link), "linkGuardado", link);
    CallbackGtk::conecta(link, "notify::accessible-parent", [](GObject* l, GParamSpec*) {
        if (!atk_object_get_parent(ATK_OBJECT(l)))
            atk_object_set_parent(ATK_OBJECT(l), leitorDoQueSeFoi());
    });
}

// Every link of the label, those it has and those it makes whenever its text is set or it shows.
void guardaLinks(GtkWidget* rotulo)
{
    AtkObject* a = gtk_widget_get_accessible(rotulo);
    if (g_object_get_data(G_OBJECT(a), "linksGuardados"))
        return;
    g_object_set_data(G_OBJECT(a), "linksGuardados", a);
    for (int i = 0, n = atk_object_get_n_accessible_children(a); i < n; ++i)
        if (AtkObject* link = atk_object_ref_accessible_child(a, i)) {
            guardaLink(link);
            g_object_unref(link);
        }
    CallbackGtk::conecta(a, "children-changed::add", [](AtkObject*, guint, gpointer filho) {
        if (ATK_IS_OBJECT(filho))
            guardaLink(ATK_OBJECT(filho));
    });
}

// The toolkit's reader of a label with links and the readers of its links hold each other: once
// the label is gone neither is freed, so the label lets go of its links before it goes.
void soltaLinks(GtkLabel* rotulo)
{
    guardaLinks(GTK_WIDGET(rotulo));
    gtk_label_set_text(rotulo, "");
}

// What the toolkit's readers of a root's widgets need before the root goes: its labels let go
// of their links; and a set of pages shows no tabs (the reader of each page is told the page
// left after it left, and then asks the set for the page's tab, which it no longer has: the
// toolkit complains; a set that shows no tabs is not asked).
void antesDeIr(GtkWidget* w)
{
    if (GTK_IS_LABEL(w) && gtk_label_get_use_markup(GTK_LABEL(w))
        && std::strstr(gtk_label_get_label(GTK_LABEL(w)), "<a ") != nullptr)
        soltaLinks(GTK_LABEL(w));
    if (GTK_IS_NOTEBOOK(w))
        gtk_notebook_set_show_tabs(GTK_NOTEBOOK(w), FALSE);
    if (GTK_IS_CONTAINER(w))
        gtk_container_forall(GTK_CONTAINER(w), [](GtkWidget* filho, gpointer) { antesDeIr(filho); }, nullptr);
}

// Many of the toolkit's readers of widgets (a window's, a label's and so its links', a button's)
// answer no state at all once their widget is gone, and a window's asks the gone widget for its
// children. The accessibility bridge goes on listing such a reader to every reader that comes,
// and answering for it, while something still holds it (readers were handed it some seconds
// before): it forgets it at once only when a screen reader listened as the widget went.
// Every reader of a widget answers from its widget's end as the toolkit's base reader does: gone
// (defunct), with no children; until then each kind answers as its own.
struct Respostas {
    AtkStateSet* (*estados)(AtkObject*) = nullptr;
    gint (*quantosFilhos)(AtkObject*) = nullptr;
    AtkObject* (*filho)(AtkObject*, gint) = nullptr;
};

// Each kind of reader's own answers, where it has its own (the GTK thread's only).
std::map<GType, Respostas>& respostasProprias()
{
    static std::map<GType, Respostas> respostas;
    return respostas;
}

// A kind's own answer asks the kind above it for its answer first, through the same entry: the
// answer in course for a reader tells from which kind on the next own answer is sought.
struct EmCurso {
    AtkObject* leitor = nullptr;
    GType acima = 0;
};

// The kind's own answer, or that of the nearest kind above it with one; the kind that has it.
template <typename Resposta>
std::pair<Resposta, GType> respostaPropria(Resposta Respostas::*qual, GType tipo)
{
    for (; tipo; tipo = g_type_parent(tipo)) {
        const auto r = respostasProprias().find(tipo);
        if (r != respostasProprias().end() && r->second.*qual)
            return {r->second.*qual, tipo};
    }
    return {nullptr, 0};
}

template <typename Resposta, typename... Args>
auto respondeAteOFim(Resposta Respostas::*qual, EmCurso& emCurso, AtkObject* leitor, Args... args)
{
    const auto [propria, tipo] =
        respostaPropria(qual, emCurso.leitor == leitor ? emCurso.acima : G_OBJECT_TYPE(leitor));
    using Valor = decltype(propria(leitor, args...));
    if (!propria)
        return Valor{};
    const EmCurso antes = std::exchange(emCurso, EmCurso{leitor, g_type_parent(tipo)});
    const Valor valor = propria(leitor, args...);
    emCurso = antes;
    return valor;
}

bool semWidget(AtkObject* leitor)
{
    return !gtk_accessible_get_widget(GTK_ACCESSIBLE(leitor));
}

AtkStateSet* estadosAteOFim(AtkObject* leitor)
{
    static EmCurso emCurso;
    AtkStateSet* estados = semWidget(leitor) ? nullptr : respondeAteOFim(&Respostas::estados, emCurso, leitor);
    if (!estados) {
        estados = atk_state_set_new();
        atk_state_set_add_state(estados, ATK_STATE_DEFUNCT);
        // The bridge takes a window in some time after it showed (in an idle) and forgets a
        // reader only when told of its end: a window shown and closed before that (a progress of
        // a quick task) would be taken in gone, with its end already told, and listed freed to
        // every reader later. A transient reader is one the bridge does not take in.
        atk_state_set_add_state(estados, ATK_STATE_TRANSIENT);
    }
    return estados;
}

gint quantosFilhosAteOFim(AtkObject* leitor)
{
    static EmCurso emCurso;
    return semWidget(leitor) ? 0 : respondeAteOFim(&Respostas::quantosFilhos, emCurso, leitor);
}

AtkObject* filhoAteOFim(AtkObject* leitor, gint i)
{
    static EmCurso emCurso;
    return semWidget(leitor) ? nullptr : respondeAteOFim(&Respostas::filho, emCurso, leitor, i);
}

// The answer the kind gives of its own: none where it keeps the one of the kind above it.
template <typename Resposta>
Resposta propria(Resposta& daClasse, Resposta ateOFim, Resposta acima)
{
    Resposta r = std::exchange(daClasse, ateOFim);
    return r == ateOFim || r == acima ? nullptr : r;
}

// Every kind of widget reader the toolkit has so far, each kind above before those below it (the
// toolkit makes a kind when its widget's kind is first used: walked again with every root).
void leitoresAteOFim(GType tipo = GTK_TYPE_WIDGET_ACCESSIBLE)
{
    if (!respostasProprias().count(tipo)) {
        auto* classe = ATK_OBJECT_CLASS(g_type_class_ref(tipo));
        const GType acima = g_type_parent(tipo);
        respostasProprias()[tipo] = {
            propria(classe->ref_state_set, estadosAteOFim, respostaPropria(&Respostas::estados, acima).first),
            propria(classe->get_n_children, quantosFilhosAteOFim,
                    respostaPropria(&Respostas::quantosFilhos, acima).first),
            propria(classe->ref_child, filhoAteOFim, respostaPropria(&Respostas::filho, acima).first)};
    }
    guint n = 0;
    GType* filhos = g_type_children(tipo, &n);
    for (guint i = 0; i < n; ++i)
        leitoresAteOFim(filhos[i]);
    g_free(filhos);
}

// The button inside a combo box without an entry, which takes its focus.
GtkWidget* botaoDoCombo(GtkWidget* combo)
{
    GtkWidget* botao = nullptr;
    std::function<void(GtkWidget*)> procura = [&](GtkWidget* w) {
        if (GTK_IS_TOGGLE_BUTTON(w) && !botao)
            botao = w;
        else if (GTK_IS_CONTAINER(w) && !botao)
            gtk_container_forall(
                GTK_CONTAINER(w), [](GtkWidget* f, gpointer p) { (*static_cast<std::function<void(GtkWidget*)>*>(p))(f); },
                &procura);
    };
    procura(combo);
    return botao;
}

// A combo box's reader reads as focusable as its button, and focused while its button holds
// the focus: that button is no node of the tree, and the toolkit's reader of the combo box
// reads the focus of the combo box itself, which never takes it. The focus events are the
// button's, told of the combo box (focoDoComboNoCombo), so the tree and the events agree.
AtkStateSet* estadosDoCombo(AtkObject* leitor)
{
    // The kind above's answer, through its entry (see respondeAteOFim).
    auto* acima = ATK_OBJECT_CLASS(g_type_class_peek(GTK_TYPE_COMBO_BOX_ACCESSIBLE));
    AtkStateSet* estados = acima->ref_state_set(leitor);
    GtkWidget* combo = gtk_accessible_get_widget(GTK_ACCESSIBLE(leitor));
    GtkWidget* botao = combo ? botaoDoCombo(combo) : nullptr;
    if (botao && gtk_widget_get_can_focus(botao))
        atk_state_set_add_state(estados, ATK_STATE_FOCUSABLE);
    if (botao && gtk_widget_has_focus(botao))
        atk_state_set_add_state(estados, ATK_STATE_FOCUSED);
    return estados;
}

GType tipoDoLeitorDoCombo()
{
    static const GType tipo = [] {
        GTypeQuery acima;
        g_type_query(GTK_TYPE_COMBO_BOX_ACCESSIBLE, &acima);
        return g_type_register_static_simple(
            GTK_TYPE_COMBO_BOX_ACCESSIBLE, "QorLeitorDoCombo", acima.class_size,
            [](gpointer classe, gpointer) { ATK_OBJECT_CLASS(classe)->ref_state_set = estadosDoCombo; },
            acima.instance_size, nullptr, static_cast<GTypeFlags>(0));
    }();
    return tipo;
}

// Every kind of combo box the toolkit has so far makes its readers of that kind; a kind made
// later takes it from the kind above it.
void combosComLeitorProprio(GType tipo = GTK_TYPE_COMBO_BOX)
{
    auto* classe = GTK_WIDGET_CLASS(g_type_class_ref(tipo));
    gtk_widget_class_set_accessible_type(classe, tipoDoLeitorDoCombo());
    g_type_class_unref(classe);
    guint n = 0;
    GType* filhos = g_type_children(tipo, &n);
    for (guint i = 0; i < n; ++i)
        combosComLeitorProprio(filhos[i]);
    g_free(filhos);
}

// A combo box's focus, held by its button, is told of the combo box: the screen reader then
// reads the combo box (by its label, with the entry it shows) where it would read an unnamed
// button. The toolkit's own forwarding looks for the combo box right above the button, which
// sits deeper.
void focoDoComboNoCombo(GtkWidget* combo)
{
    GtkWidget* botao = botaoDoCombo(combo);
    if (!botao)
        return;
    AtkObject* doCombo = gtk_widget_get_accessible(combo);
    g_object_set_data_full(G_OBJECT(gtk_widget_get_accessible(botao)), "gail-focus-object", g_object_ref(doCombo),
                           g_object_unref);
}

bool eCampo(GtkWidget* w)
{
    return GTK_IS_ENTRY(w) || GTK_IS_COMBO_BOX(w);
}

struct Celula {
    int linha, coluna;
    GtkWidget* w;
};

std::vector<Celula> celulas(GtkGrid* grade)
{
    std::vector<Celula> r;
    GList* filhos = gtk_container_get_children(GTK_CONTAINER(grade));
    for (GList* f = filhos; f; f = f->next) {
        int linha = 0, coluna = 0;
        gtk_container_child_get(GTK_CONTAINER(grade), GTK_WIDGET(f->data), "top-attach", &linha, "left-attach",
                                &coluna, nullptr);
        r.push_back({linha, coluna, GTK_WIDGET(f->data)});
    }
    g_list_free(filhos);
    return r;
}

// A grid lists its children in the reverse of the order they were put in: put in again from
// the last seen to the first, they read row by row, left to right.
void ordenaGrade(GtkGrid* grade)
{
    auto cs = celulas(grade);
    std::vector<std::tuple<Celula, int, int>> guardadas;
    for (const Celula& c : cs) {
        int largura = 1, altura = 1;
        gtk_container_child_get(GTK_CONTAINER(grade), c.w, "width", &largura, "height", &altura, nullptr);
        guardadas.emplace_back(c, largura, altura);
    }
    std::sort(guardadas.begin(), guardadas.end(), [](const auto& a, const auto& b) {
        const Celula& x = std::get<0>(a);
        const Celula& y = std::get<0>(b);
        return std::tie(x.linha, x.coluna) > std::tie(y.linha, y.coluna);
    });
    for (auto& [c, largura, altura] : guardadas) {
        g_object_ref(c.w);
        gtk_container_remove(GTK_CONTAINER(grade), c.w);
    }
    for (auto& [c, largura, altura] : guardadas) {
        gtk_grid_attach(grade, c.w, c.coluna, c.linha, largura, altura);
        g_object_unref(c.w);
    }
    // A label to the left of a field, or above it, is the field's.
    for (const Celula& campo : celulas(grade)) {
        if (!eCampo(campo.w))
            continue;
        GtkWidget* rotulo = nullptr;
        int melhor = -1;
        for (const Celula& c : celulas(grade))
            if (GTK_IS_LABEL(c.w) && c.linha == campo.linha && c.coluna < campo.coluna && c.coluna > melhor) {
                rotulo = c.w;
                melhor = c.coluna;
            }
        if (!rotulo)
            for (const Celula& c : celulas(grade))
                if (GTK_IS_LABEL(c.w) && c.coluna == campo.coluna && c.linha == campo.linha - 1)
                    rotulo = c.w;
        if (rotulo && !gtk_label_get_mnemonic_widget(GTK_LABEL(rotulo)))
            relaciona(rotulo, campo.w);
    }
}

// In a box, a label right before a field is the field's.
void relacionaNaCaixa(GtkBox* caixa)
{
    GList* filhos = gtk_container_get_children(GTK_CONTAINER(caixa));
    GtkWidget* anterior = nullptr;
    for (GList* f = filhos; f; f = f->next) {
        GtkWidget* w = GTK_WIDGET(f->data);
        if (eCampo(w) && anterior && GTK_IS_LABEL(anterior) && !gtk_label_get_mnemonic_widget(GTK_LABEL(anterior)))
            relaciona(anterior, w);
        // An information icon between the label and its field does not part them.
        if (!GTK_IS_IMAGE(w))
            anterior = w;
    }
    g_list_free(filhos);
}

// The keyboard's walk in a window or panel: its controls first, as the toolkit walks them, then
// the texts a mouse can select, in the order they read (the toolkit's own dialogs start on a
// control too and keep their texts in the walk). A text refuses the focus while the toolkit
// walks the controls; the walk of a root reaches the texts of that root only, a panel inside
// a window walking its own.
const char* const kTexto = "textoSelecionavel";
const char* const kRaiz = "raizDoFoco";
int percorrendoControles = 0; // the GTK thread's only

bool eTexto(GtkWidget* w)
{
    return g_object_get_data(G_OBJECT(w), kTexto) != nullptr;
}

void marcaTexto(GtkWidget* rotulo)
{
    if (eTexto(rotulo))
        return;
    g_object_set_data(G_OBJECT(rotulo), kTexto, rotulo);
    CallbackGtk::conecta(rotulo, "focus", [](GtkWidget* l, GtkDirectionType) -> gboolean {
        if (percorrendoControles > 0)
            g_signal_stop_emission_by_name(l, "focus");
        return FALSE;
    }, FALSE);
}

// The root's texts a user can reach now (shown, taking input), in reading order; those of a
// root inside it are that root's.
void textosDe(GtkWidget* w, GtkWidget* raiz, std::vector<GtkWidget*>& textos)
{
    if (!gtk_widget_get_mapped(w) || !gtk_widget_is_sensitive(w))
        return;
    if (w != raiz && g_object_get_data(G_OBJECT(w), kRaiz))
        return;
    if (GTK_IS_LABEL(w) && eTexto(w) && gtk_widget_get_can_focus(w) && gtk_label_get_selectable(GTK_LABEL(w)))
        textos.push_back(w);
    if (!GTK_IS_CONTAINER(w))
        return;
    GList* filhos = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* f = filhos; f; f = f->next)
        textosDe(GTK_WIDGET(f->data), raiz, textos);
    g_list_free(filhos);
}

// The widget with its window's focus when it is under the root; nullptr otherwise.
GtkWidget* focoSob(GtkWidget* raiz)
{
    GtkWidget* topo = gtk_widget_get_toplevel(raiz);
    GtkWidget* foco = GTK_IS_WINDOW(topo) ? gtk_window_get_focus(GTK_WINDOW(topo)) : nullptr;
    return foco && (foco == raiz || gtk_widget_is_ancestor(foco, raiz)) ? foco : nullptr;
}

// Forgets where the focus was under the root: the toolkit's walk then starts from an end.
void esqueceFoco(GtkWidget* raiz)
{
    for (GtkWidget* c = raiz; GTK_IS_CONTAINER(c);) {
        GtkWidget* filho = gtk_container_get_focus_child(GTK_CONTAINER(c));
        if (!filho)
            break;
        gtk_container_set_focus_child(GTK_CONTAINER(c), nullptr);
        c = filho;
    }
}

// The toolkit's own walk of the root's controls, the texts refusing the focus meanwhile.
bool percorreControles(GtkWidget* raiz, GtkDirectionType direcao)
{
    struct Percorrendo {
        Percorrendo() { ++percorrendoControles; }
        ~Percorrendo() { --percorrendoControles; }
    } percorrendo;
    return GTK_WIDGET_GET_CLASS(raiz)->focus(raiz, direcao);
}

// Gives the text the focus. A text with links has its cursor put on its first link (its last,
// coming backwards), where Return opens it, rather than all of it selected.
void focaTexto(GtkWidget* rotulo, bool frente)
{
    gtk_widget_grab_focus(rotulo);
    AtkObject* a = gtk_widget_get_accessible(rotulo);
    const int n = ATK_IS_HYPERTEXT(a) ? atk_hypertext_get_n_links(ATK_HYPERTEXT(a)) : 0;
    AtkHyperlink* link = n > 0 ? atk_hypertext_get_link(ATK_HYPERTEXT(a), frente ? 0 : n - 1) : nullptr;
    if (!link)
        return;
    // The link's place counts bytes of the text; the selection counts characters.
    const char* texto = gtk_label_get_text(GTK_LABEL(rotulo));
    const int bytes = std::clamp(atk_hyperlink_get_start_index(link), 0, static_cast<int>(std::strlen(texto)));
    const int inicio = static_cast<int>(g_utf8_pointer_to_offset(texto, texto + bytes));
    gtk_label_select_region(GTK_LABEL(rotulo), inicio, inicio);
}

// One Tab (or Shift+Tab) step inside the root; false when the focus leaves it.
bool passo(GtkWidget* raiz, GtkDirectionType direcao)
{
    const bool frente = direcao == GTK_DIR_TAB_FORWARD;
    std::vector<GtkWidget*> textos;
    textosDe(raiz, raiz, textos);
    GtkWidget* foco = focoSob(raiz);
    const auto texto = std::find(textos.begin(), textos.end(), foco);
    if (foco && texto != textos.end()) {
        // From link to link inside the text first.
        if (GTK_WIDGET_GET_CLASS(foco)->focus(foco, direcao))
            return true;
        if (frente && texto + 1 != textos.end()) {
            focaTexto(*(texto + 1), frente);
            return true;
        }
        if (frente)
            return false;
        if (texto != textos.begin()) {
            focaTexto(*(texto - 1), frente);
            return true;
        }
        // Back from the first text: the last control.
        esqueceFoco(raiz);
        return percorreControles(raiz, direcao);
    }
    if (!foco) {
        esqueceFoco(raiz);
        // Come in backwards: the last text.
        if (!frente && !textos.empty()) {
            focaTexto(textos.back(), frente);
            return true;
        }
    }
    if (percorreControles(raiz, direcao))
        return true;
    // On from the last control (or into a root without any): the first text.
    if (frente && !textos.empty()) {
        focaTexto(textos.front(), frente);
        return true;
    }
    return false;
}

bool temTexto(GtkWidget* w)
{
    bool tem = eTexto(w);
    if (GTK_IS_CONTAINER(w) && !tem) {
        GList* filhos = gtk_container_get_children(GTK_CONTAINER(w));
        for (GList* f = filhos; f && !tem; f = f->next)
            tem = temTexto(GTK_WIDGET(f->data));
        g_list_free(filhos);
    }
    return tem;
}

// A window's walk is its content's: the window wraps it round, its title bar walked apart.
// Roots without texts keep the toolkit's walk as it is.
void ordenaFoco(GtkWidget* raiz)
{
    if (GTK_IS_WINDOW(raiz))
        raiz = gtk_bin_get_child(GTK_BIN(raiz));
    if (!GTK_IS_CONTAINER(raiz) || g_object_get_data(G_OBJECT(raiz), kRaiz) || !temTexto(raiz))
        return;
    g_object_set_data(G_OBJECT(raiz), kRaiz, raiz);
    CallbackGtk::conecta(raiz, "focus", [](GtkWidget* r, GtkDirectionType direcao) -> gboolean {
        if (direcao != GTK_DIR_TAB_FORWARD && direcao != GTK_DIR_TAB_BACKWARD)
            return FALSE;
        g_signal_stop_emission_by_name(r, "focus");
        return passo(r, direcao);
    }, FALSE);
}

// A list whose rows all refuse the focus is no stop for Tab (the toolkit's list answers a Tab
// as taken with no row focused, and the focus is lost).
void passaFocoDaLista(GtkWidget* lista)
{
    CallbackGtk::conecta(lista, "focus", [](GtkWidget* l, GtkDirectionType) -> gboolean {
        bool algumaLinha = false;
        GList* linhas = gtk_container_get_children(GTK_CONTAINER(l));
        for (GList* f = linhas; f && !algumaLinha; f = f->next)
            algumaLinha = gtk_widget_get_visible(GTK_WIDGET(f->data)) && gtk_widget_get_can_focus(GTK_WIDGET(f->data))
                          && gtk_widget_is_sensitive(GTK_WIDGET(f->data));
        g_list_free(linhas);
        if (!algumaLinha)
            g_signal_stop_emission_by_name(l, "focus");
        return FALSE;
    }, FALSE);
}

void acompanha(GtkWidget* w)
{
    if (GTK_IS_BUTTON(w)) {
        acompanhaBotao(w);
    } else if (GTK_IS_IMAGE(w)) {
        // An icon inside a button is the button's.
        if (!GTK_IS_BUTTON(gtk_widget_get_parent(w)))
            acompanhaIcone(w);
    } else if (GTK_IS_LABEL(w)) {
        // An empty text is no stop for the keyboard.
        if (gtk_label_get_selectable(GTK_LABEL(w)) && !*gtk_label_get_text(GTK_LABEL(w)))
            gtk_label_set_selectable(GTK_LABEL(w), FALSE);
        else if (gtk_label_get_selectable(GTK_LABEL(w)))
            marcaTexto(w);
        if (GtkWidget* campo = gtk_label_get_mnemonic_widget(GTK_LABEL(w)))
            relaciona(w, campo);
        // The label makes its links anew when its text is set and when it is shown.
        guardaLinks(w);
        nomeiaLinks(w);
        CallbackGtk::conecta(w, "notify::label", [w](GObject*, GParamSpec*) {
            g_object_ref(w);
            CallbackGtk::posta([w] {
                // A label taken away meanwhile has nothing left to name.
                if (gtk_widget_get_parent(w))
                    nomeiaLinks(w);
                g_object_unref(w);
            });
        });
        CallbackGtk::conecta(w, "map", [w](GtkWidget*) { nomeiaLinks(w); });
    } else if (GTK_IS_SCROLLED_WINDOW(w)) {
        // Scrolled with the keyboard, it is read as what it shows.
        GtkWidget* conteudo = gtk_bin_get_child(GTK_BIN(w));
        if (GTK_IS_VIEWPORT(conteudo))
            conteudo = gtk_bin_get_child(GTK_BIN(conteudo));
        const char* nome = conteudo ? atk_object_get_name(gtk_widget_get_accessible(conteudo)) : nullptr;
        if (nome && *nome)
            nomeia(w, nome);
        else
            // Nothing to call it: the focus goes to what it holds instead.
            gtk_widget_set_can_focus(w, FALSE);
    } else if (GTK_IS_LIST_BOX(w)) {
        passaFocoDaLista(w);
    } else if (GTK_IS_COMBO_BOX(w) && !gtk_combo_box_get_has_entry(GTK_COMBO_BOX(w))) {
        // Its own button takes the focus: a combo box that took it too would answer every Tab
        // by giving it to that button again, and the focus would stay.
        gtk_widget_set_can_focus(w, FALSE);
        focoDoComboNoCombo(w);
    } else if (GTK_IS_NOTEBOOK(w)) {
        // Named once shown: the window may take pages away before (the toolkit's reader of a
        // page taken away complains).
        CallbackGtk::conecta(w, "map", [w](GtkWidget*) { nomeiaPaginas(GTK_NOTEBOOK(w)); });
        CallbackGtk::conecta(w, "switch-page", [w](GtkNotebook*, GtkWidget*, guint) {
            // The page changes after the signal's handlers.
            g_object_ref(w);
            CallbackGtk::posta([w] {
                nomeiaPaginas(GTK_NOTEBOOK(w));
                g_object_unref(w);
            });
        });
    } else if (GTK_IS_GRID(w)) {
        ordenaGrade(GTK_GRID(w));
    } else if (GTK_IS_BOX(w)) {
        relacionaNaCaixa(GTK_BOX(w));
    }
    if (GTK_IS_ENTRY(w)) {
        nomeiaIconesDoCampo(w);
        for (const char* sinal : {"notify::primary-icon-name", "notify::secondary-icon-name",
                                  "notify::primary-icon-tooltip-text", "notify::secondary-icon-tooltip-text"})
            CallbackGtk::conecta(w, sinal, [w](GObject*, GParamSpec*) { nomeiaIconesDoCampo(w); });
        // Without a label, what the entry shows when empty tells what it is for.
        const char* dica = gtk_entry_get_placeholder_text(GTK_ENTRY(w));
        const char* nome = atk_object_get_name(gtk_widget_get_accessible(w));
        if (dica && *dica && (!nome || !*nome || GTK_IS_SEARCH_ENTRY(w)))
            nomeia(w, dica);
    }
}

void percorre(GtkWidget* w)
{
    acompanha(w);
    if (GTK_IS_CONTAINER(w) && !GTK_IS_BUTTON(w)) {
        GList* filhos = gtk_container_get_children(GTK_CONTAINER(w));
        for (GList* f = filhos; f; f = f->next)
            percorre(GTK_WIDGET(f->data));
        g_list_free(filhos);
    }
}

// A root walked once with everything under it; what the walk made for the screen reader goes
// with the root (its labels made since included).
void acompanhaRaiz(GtkWidget* raiz)
{
    if (g_object_get_data(G_OBJECT(raiz), "textosAcompanhados"))
        return;
    g_object_set_data(G_OBJECT(raiz), "textosAcompanhados", raiz);
    leitoresAteOFim();
    percorre(raiz);
    ordenaFoco(raiz);
    CallbackGtk::conecta(raiz, "destroy", [](GtkWidget* r) { antesDeIr(r); });
}

} // namespace

void preparaLeitores()
{
    static const bool preparados = [] {
        combosComLeitorProprio();
        return true;
    }();
    (void)preparados;
}

void acompanhaTextos(GtkBuilder* builder)
{
    // The roots only, each walked once with everything under it, when it is about to show:
    // the window has set its texts and taken away what it does not show by then.
    GSList* objetos = gtk_builder_get_objects(builder);
    for (GSList* o = objetos; o; o = o->next) {
        GtkWidget* raiz = GTK_IS_WIDGET(o->data) ? GTK_WIDGET(o->data) : nullptr;
        if (!raiz || gtk_widget_get_parent(raiz))
            continue;
        if (gtk_widget_get_realized(raiz))
            acompanhaRaiz(raiz);
        else
            CallbackGtk::conecta(raiz, "realize", [](GtkWidget* r) { acompanhaRaiz(r); });
    }
    g_slist_free(objetos);
}

void acompanhaTextos(GtkWidget* raiz)
{
    acompanhaRaiz(raiz);
}

} // namespace Qor::KMS::Plugin
