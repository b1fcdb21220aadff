#include "AtspiReader.h"

#include "Poll.h"

#include <atspi/atspi.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace Qor::Test {

namespace {

// A call to the application that failed (an answer late on a loaded machine, a widget gone
// meanwhile): the read is made again, never taken for a widget without a name or a focus.
struct LeituraFalhou : std::runtime_error {
    LeituraFalhou() : std::runtime_error("AT-SPI call failed") {}
};

// The call's answer; a failed call throws.
template <typename T>
T confere(T valor, GError* erro)
{
    if (erro) {
        g_error_free(erro);
        throw LeituraFalhou();
    }
    return valor;
}

std::string take(gchar* s)
{
    std::string r = s ? s : "";
    g_free(s);
    return r;
}

std::string texto(gchar* s, GError* erro)
{
    return take(confere(s, erro));
}

// The library answers a failed call for the states with a set that says "defunct".
AtspiStateSet* estados(AtspiAccessible* a)
{
    AtspiStateSet* s = atspi_accessible_get_state_set(a);
    if (!s || atspi_state_set_contains(s, ATSPI_STATE_DEFUNCT)) {
        if (s)
            g_object_unref(s);
        throw LeituraFalhou();
    }
    return s;
}

int filhos(AtspiAccessible* a)
{
    GError* erro = nullptr;
    return confere(atspi_accessible_get_child_count(a, &erro), erro);
}

// A new reference.
AtspiAccessible* filho(AtspiAccessible* a, int i)
{
    GError* erro = nullptr;
    AtspiAccessible* f = confere(atspi_accessible_get_child_at_index(a, i, &erro), erro);
    if (!f)
        throw LeituraFalhou();
    return f;
}

// Holds a reference for a scope.
struct Ref {
    gpointer objeto;
    ~Ref()
    {
        if (objeto)
            g_object_unref(objeto);
    }
};

AtspiNode readNode(AtspiAccessible* a, const std::string& path)
{
    AtspiNode node;
    GError* erro = nullptr;
    node.path = path;
    node.role = texto(atspi_accessible_get_role_name(a, &erro), erro);
    node.name = texto(atspi_accessible_get_name(a, &erro), erro);
    {
        AtspiStateSet* states = estados(a);
        node.sensitive = atspi_state_set_contains(states, ATSPI_STATE_SENSITIVE);
        node.showing = atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
        node.focusable = atspi_state_set_contains(states, ATSPI_STATE_FOCUSABLE);
        node.focused = atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
        g_object_unref(states);
    }
    if (AtspiText* text = atspi_accessible_get_text_iface(a)) {
        Ref r{text};
        node.textLength = confere(atspi_text_get_character_count(text, &erro), erro);
        node.text = texto(atspi_text_get_text(text, 0, node.textLength, &erro), erro);
    }
    if (node.role == "combo box")
        if (AtspiSelection* selection = atspi_accessible_get_selection_iface(a)) {
            Ref r{selection};
            AtspiAccessible* escolhido = confere(atspi_selection_get_selected_child(selection, 0, &erro), erro);
            Ref re{escolhido};
            if (escolhido)
                node.chosen = texto(atspi_accessible_get_name(escolhido, &erro), erro);
        }
    if (AtspiComponent* component = atspi_accessible_get_component_iface(a)) {
        Ref r{component};
        if (AtspiRect* rect = confere(atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &erro), erro)) {
            node.x = rect->x;
            node.y = rect->y;
            node.width = rect->width;
            node.height = rect->height;
            g_free(rect);
        }
    }
    node.description = texto(atspi_accessible_get_description(a, &erro), erro);
    GArray* relations = confere(atspi_accessible_get_relation_set(a, &erro), erro);
    if (!relations)
        return node;
    struct Solta {
        GArray* relations;
        ~Solta()
        {
            for (guint i = 0; i < relations->len; ++i)
                g_object_unref(g_array_index(relations, AtspiRelation*, i));
            g_array_free(relations, TRUE);
        }
    } solta{relations};
    for (guint i = 0; i < relations->len && node.labelledBy.empty(); ++i) {
        AtspiRelation* r = g_array_index(relations, AtspiRelation*, i);
        if (atspi_relation_get_relation_type(r) == ATSPI_RELATION_LABELLED_BY && atspi_relation_get_n_targets(r) > 0) {
            AtspiAccessible* label = atspi_relation_get_target(r, 0);
            Ref rl{label};
            if (AtspiText* text = label ? atspi_accessible_get_text_iface(label) : nullptr) {
                Ref rt{text};
                const int n = confere(atspi_text_get_character_count(text, &erro), erro);
                node.labelledBy = texto(atspi_text_get_text(text, 0, n, &erro), erro);
            }
        }
    }
    return node;
}

void walk(AtspiAccessible* a, std::vector<AtspiNode>& out, int depth, const std::string& path = "")
{
    if (depth > 40)
        return;
    out.push_back(readNode(a, path));
    const int n = filhos(a);
    for (int i = 0; i < n; ++i) {
        AtspiAccessible* child = filho(a, i);
        Ref r{child};
        walk(child, out, depth + 1, path + "/" + std::to_string(i));
    }
}

// The focused node under a showing node: what does not show holds no focus.
bool walkToFocus(AtspiAccessible* a, int depth, const std::string& path, AtspiNode& found)
{
    if (depth > 40)
        return false;
    AtspiStateSet* states = estados(a);
    const bool showing = atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
    const bool temFoco = atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
    g_object_unref(states);
    // The toolkit tells a label's link focused wherever the label's cursor stands, focused or
    // not; a focused label is found before its links.
    GError* erro = nullptr;
    if (temFoco && confere(atspi_accessible_get_role(a, &erro), erro) != ATSPI_ROLE_LINK) {
        found = readNode(a, path);
        return true;
    }
    if (!showing && depth > 0)
        return false;
    const int n = filhos(a);
    bool achou = false;
    for (int i = 0; i < n && !achou; ++i) {
        AtspiAccessible* child = filho(a, i);
        Ref r{child};
        achou = walkToFocus(child, depth + 1, path + "/" + std::to_string(i), found);
    }
    return achou;
}

// The process's showing window of that title; a new reference, or nullptr when it does not
// show.
AtspiAccessible* findWindow(int pid, const std::string& title)
{
    AtspiAccessible* desktop = atspi_get_desktop(0);
    Ref rd{desktop};
    AtspiAccessible* found = nullptr;
    const int apps = filhos(desktop);
    for (int i = 0; i < apps && !found; ++i) {
        // Another program may end while it is looked at: only this process's answers count.
        GError* erro = nullptr;
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &erro);
        Ref ra{app};
        if (erro)
            g_error_free(erro);
        if (!app || erro)
            continue;
        erro = nullptr;
        const int appPid = static_cast<int>(atspi_accessible_get_process_id(app, &erro));
        if (erro) {
            g_error_free(erro);
            continue;
        }
        if (appPid != pid)
            continue;
        const int windows = filhos(app);
        for (int j = 0; j < windows; ++j) {
            AtspiAccessible* w = filho(app, j);
            Ref rw{w};
            AtspiStateSet* states = estados(w);
            const bool showing = atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
            g_object_unref(states);
            if (showing && (title.empty() || texto(atspi_accessible_get_name(w, &erro), erro) == title)) {
                // Without a title: the newest window.
                if (found)
                    g_object_unref(found);
                found = static_cast<AtspiAccessible*>(g_object_ref(w));
                if (!title.empty())
                    break;
            }
        }
    }
    return found;
}

void init()
{
    static const bool ready = atspi_init() >= 0;
    (void)ready;
}

// The calls to the application are bounded by what is left of the wait that makes them, and
// first by a slice of it that doubles with each attempt that failed: a late answer on a starved
// machine is still taken at a later attempt, while a stopped or hung process holds a call no
// longer than a slice, after which the wait looks at the process again.
class Prazo {
public:
    explicit Prazo(std::chrono::milliseconds limite, std::chrono::milliseconds fatia = std::chrono::seconds(4))
        : fim_(std::chrono::steady_clock::now() + limite), fatia_(fatia)
    {
    }

    // Sets the bound of the calls of the next attempt.
    void tentativa() const
    {
        using namespace std::chrono;
        const auto resta = duration_cast<milliseconds>(fim_ - steady_clock::now());
        const int limite = static_cast<int>(std::max(std::min(resta, fatia_), milliseconds(1)).count());
        atspi_set_timeout(limite, limite);
    }
    void falhou() { fatia_ *= 2; }

private:
    std::chrono::steady_clock::time_point fim_;
    std::chrono::milliseconds fatia_;
};

// Makes the attempt again until it answers true, within the limit and while the process it
// reads runs (a process known gone or stopped is asked nothing more); a failed call fails the
// attempt. Whether one answered true.
template <typename Tentativa>
bool tenta(Tentativa tentativa, std::chrono::milliseconds limite)
{
    Prazo prazo(limite);
    return pollUntil(
        [&] {
            if (!watchedProcessesRun())
                return false;
            prazo.tentativa();
            try {
                return tentativa();
            } catch (const LeituraFalhou&) {
                prazo.falhou();
                return false;
            }
        },
        limite);
}

// The read, made again while a call fails, within the run's limit; nothing read when none
// succeeded, or when a watched process was found gone after it (what it left behind is no
// answer).
template <typename Leitura>
auto semFalha(Leitura leitura)
{
    decltype(leitura()) lido{};
    tenta(
        [&] {
            lido = leitura();
            return true;
        },
        timeLeft());
    if (!watchedProcessesRun())
        return decltype(leitura()){};
    return lido;
}

} // namespace

std::vector<AtspiNode> AtspiReader::readWindow(int pid, const std::string& title, std::chrono::milliseconds limit)
{
    init();
    momentoDoFilho("leitura");
    // Until the window shows and is read whole: a failed call, or a window that does not show
    // at that moment (the window manager may map it again while it settles), is not yet.
    std::vector<AtspiNode> lidos;
    const bool lida = tenta(
        [&] {
            AtspiAccessible* window = findWindow(pid, title);
            Ref r{window};
            if (window == nullptr)
                return false;
            std::vector<AtspiNode> nos;
            walk(window, nos, 0);
            lidos = std::move(nos);
            return true;
        },
        limit);
    if (!lida || !watchedProcessesRun())
        return {};
    return lidos;
}

AtspiNode AtspiReader::focused(int pid, const std::string& title)
{
    init();
    momentoDoFilho("leitura");
    return semFalha([&] {
        AtspiNode node;
        AtspiAccessible* window = findWindow(pid, title);
        Ref r{window};
        if (window)
            walkToFocus(window, 0, "", node);
        return node;
    });
}

const AtspiNode* AtspiReader::find(const std::vector<AtspiNode>& nodes, const std::string& role,
                                   const std::string& name)
{
    for (const AtspiNode& n : nodes) {
        if (n.role == role && n.name == name)
            return &n;
    }
    return nullptr;
}

const AtspiNode* AtspiReader::findActive(const std::vector<AtspiNode>& nodes, const std::string& role,
                                         const std::string& name)
{
    const auto found = std::find_if(nodes.begin(), nodes.end(), [&](const AtspiNode& n) {
        return n.role == role && n.name == name && n.showing && n.sensitive;
    });
    return found == nodes.end() ? nullptr : &*found;
}

AtspiNode AtspiReader::read(AtspiAccessible* accessible)
{
    init();
    if (!watchedProcessesRun())
        throw LeituraFalhou();
    // Read once, with no attempt after it: a slice that a starved machine's answer never
    // outlasts.
    Prazo(timeLeft(), std::chrono::seconds(30)).tentativa();
    return readNode(accessible, "");
}

std::vector<std::string> AtspiReader::labels(const std::vector<AtspiNode>& nodes)
{
    std::vector<std::string> out;
    for (const AtspiNode& n : nodes) {
        if (n.role == "label" && n.showing)
            out.push_back(n.text.empty() ? n.name : n.text);
    }
    return out;
}

} // namespace Qor::Test
