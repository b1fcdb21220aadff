#include "AtspiReader.h"

#include "Poll.h"

#include <atspi/atspi.h>

namespace Qor::Test {

namespace {

std::string take(gchar* s)
{
    std::string r = s ? s : "";
    g_free(s);
    return r;
}

AtspiNode readNode(AtspiAccessible* a, const std::string& path)
{
    AtspiNode node;
    node.path = path;
    node.role = take(atspi_accessible_get_role_name(a, nullptr));
    node.name = take(atspi_accessible_get_name(a, nullptr));
    if (AtspiStateSet* states = atspi_accessible_get_state_set(a)) {
        node.sensitive = atspi_state_set_contains(states, ATSPI_STATE_SENSITIVE);
        node.showing = atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
        node.focusable = atspi_state_set_contains(states, ATSPI_STATE_FOCUSABLE);
        node.focused = atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
        g_object_unref(states);
    }
    if (AtspiText* text = atspi_accessible_get_text_iface(a)) {
        node.textLength = atspi_text_get_character_count(text, nullptr);
        node.text = take(atspi_text_get_text(text, 0, node.textLength, nullptr));
        g_object_unref(text);
    }
    if (AtspiComponent* component = atspi_accessible_get_component_iface(a)) {
        if (AtspiRect* r = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr)) {
            node.x = r->x;
            node.y = r->y;
            node.width = r->width;
            node.height = r->height;
            g_free(r);
        }
        g_object_unref(component);
    }
    node.description = take(atspi_accessible_get_description(a, nullptr));
    if (GArray* relations = atspi_accessible_get_relation_set(a, nullptr)) {
        for (guint i = 0; i < relations->len && node.labelledBy.empty(); ++i) {
            AtspiRelation* r = g_array_index(relations, AtspiRelation*, i);
            if (atspi_relation_get_relation_type(r) == ATSPI_RELATION_LABELLED_BY
                && atspi_relation_get_n_targets(r) > 0) {
                AtspiAccessible* label = atspi_relation_get_target(r, 0);
                AtspiText* text = label ? atspi_accessible_get_text_iface(label) : nullptr;
                if (text) {
                    node.labelledBy = take(atspi_text_get_text(text, 0, atspi_text_get_character_count(text, nullptr), nullptr));
                    g_object_unref(text);
                }
                if (label)
                    g_object_unref(label);
            }
        }
        for (guint i = 0; i < relations->len; ++i)
            g_object_unref(g_array_index(relations, AtspiRelation*, i));
        g_array_free(relations, TRUE);
    }
    return node;
}

void walk(AtspiAccessible* a, std::vector<AtspiNode>& out, int depth, const std::string& path = "")
{
    if (!a || depth > 40)
        return;
    out.push_back(readNode(a, path));
    const int n = atspi_accessible_get_child_count(a, nullptr);
    for (int i = 0; i < n; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(a, i, nullptr);
        walk(child, out, depth + 1, path + "/" + std::to_string(i));
        if (child)
            g_object_unref(child);
    }
}

// The focused node under a showing node: what does not show holds no focus.
bool walkToFocus(AtspiAccessible* a, int depth, const std::string& path, AtspiNode& found)
{
    if (!a || depth > 40)
        return false;
    AtspiStateSet* states = atspi_accessible_get_state_set(a);
    const bool showing = states && atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
    // The toolkit tells a label's link focused wherever the label's cursor stands, focused or
    // not; a focused label is found before its links.
    const bool focused = states && atspi_state_set_contains(states, ATSPI_STATE_FOCUSED)
                         && atspi_accessible_get_role(a, nullptr) != ATSPI_ROLE_LINK;
    if (states)
        g_object_unref(states);
    if (focused) {
        found = readNode(a, path);
        return true;
    }
    if (!showing && depth > 0)
        return false;
    const int n = atspi_accessible_get_child_count(a, nullptr);
    bool achou = false;
    for (int i = 0; i < n && !achou; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(a, i, nullptr);
        achou = walkToFocus(child, depth + 1, path + "/" + std::to_string(i), found);
        if (child)
            g_object_unref(child);
    }
    return achou;
}

// The process's showing window of that title; a new reference, or nullptr.
AtspiAccessible* findWindow(int pid, const std::string& title)
{
    AtspiAccessible* desktop = atspi_get_desktop(0);
    AtspiAccessible* found = nullptr;
    const int apps = atspi_accessible_get_child_count(desktop, nullptr);
    for (int i = 0; i < apps && !found; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        if (!app)
            continue;
        if (static_cast<int>(atspi_accessible_get_process_id(app, nullptr)) == pid) {
            const int windows = atspi_accessible_get_child_count(app, nullptr);
            for (int j = 0; j < windows; ++j) {
                AtspiAccessible* w = atspi_accessible_get_child_at_index(app, j, nullptr);
                if (!w)
                    continue;
                AtspiStateSet* states = atspi_accessible_get_state_set(w);
                const bool showing = states && atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
                if (states)
                    g_object_unref(states);
                if (showing && (title.empty() || take(atspi_accessible_get_name(w, nullptr)) == title)) {
                    // Without a title: the newest window.
                    if (found)
                        g_object_unref(found);
                    found = w;
                    if (!title.empty())
                        break;
                } else {
                    g_object_unref(w);
                }
            }
        }
        g_object_unref(app);
    }
    g_object_unref(desktop);
    return found;
}

} // namespace

std::vector<AtspiNode> AtspiReader::readWindow(int pid, const std::string& title, std::chrono::milliseconds limit)
{
    static const bool ready = atspi_init() >= 0;
    (void)ready;
    AtspiAccessible* window = nullptr;
    pollUntil([&] { return (window = findWindow(pid, title)) != nullptr; }, limit);
    std::vector<AtspiNode> nodes;
    if (window) {
        walk(window, nodes, 0);
        g_object_unref(window);
    }
    return nodes;
}

AtspiNode AtspiReader::focused(int pid, const std::string& title)
{
    static const bool ready = atspi_init() >= 0;
    (void)ready;
    AtspiNode node;
    if (AtspiAccessible* window = findWindow(pid, title)) {
        walkToFocus(window, 0, "", node);
        g_object_unref(window);
    }
    return node;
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

AtspiNode AtspiReader::read(AtspiAccessible* accessible)
{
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
