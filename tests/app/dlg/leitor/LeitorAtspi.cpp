// An AT-SPI client in a process of its own, as a screen reader or an inspector is:
//   leitor-atspi le <pid>  -> reads the whole tree of that process once, as a reader that meets
//                             it anew, and prints how many nodes it read
//   leitor-atspi percorre <pid>
//                          -> walks that process's tree once, as an inspector that shows it does:
//                             each object's states and how many children it has, then each
//                             child; prints how many objects it met
//   leitor-atspi acha <pid> <title> [<role> <name>]
//                          -> whether the process shows a window of that title (exit 0) or not
//                             (exit 1); given a role and a name, whether the window holds such
//                             a widget that shows and takes input, whose place on the screen it
//                             prints ("x y width height")
//   leitor-atspi foco <pid> <title>
//                          -> prints the role and the name of the widget with the focus in that
//                             window ("role<TAB>name"), nothing when none has it
//   leitor-atspi ouve      -> listens to every event of every application (each event's source
//                             read as a screen reader reads it) until it is ended; prints
//                             "ouvindo" once it listens
#include "LeituraAtspi.h"

#include <atspi/atspi.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace {

void ouvido(AtspiEvent* evento, void*)
{
    if (!evento->source)
        return;
    g_free(atspi_accessible_get_name(evento->source, nullptr));
    g_free(atspi_accessible_get_role_name(evento->source, nullptr));
    if (AtspiStateSet* estados = atspi_accessible_get_state_set(evento->source))
        g_object_unref(estados);
}

int ouve()
{
    if (atspi_init() < 0)
        return 1;
    AtspiEventListener* ouvinte = atspi_event_listener_new(ouvido, nullptr, nullptr);
    for (const char* tipo : {"object:", "window:", "focus:"})
        if (!atspi_event_listener_register(ouvinte, tipo, nullptr))
            return 1;
    std::puts("ouvindo");
    std::fflush(stdout);
    atspi_event_main();
    return 0;
}

// Each application of that process, in turn (with atspi_init done).
void cadaAplicacao(int pid, const std::function<void(AtspiAccessible*)>& faz)
{
    AtspiAccessible* mesa = atspi_get_desktop(0);
    for (int i = 0, n = atspi_accessible_get_child_count(mesa, nullptr); i < n; ++i)
        if (AtspiAccessible* aplicacao = atspi_accessible_get_child_at_index(mesa, i, nullptr)) {
            if (static_cast<int>(atspi_accessible_get_process_id(aplicacao, nullptr)) == pid)
                faz(aplicacao);
            g_object_unref(aplicacao);
        }
    g_object_unref(mesa);
}

int percorre(AtspiAccessible* a, int profundidade)
{
    if (!a || profundidade > 40)
        return 0;
    if (AtspiStateSet* estados = atspi_accessible_get_state_set(a))
        g_object_unref(estados);
    int vistos = 1;
    const int n = atspi_accessible_get_child_count(a, nullptr);
    for (int i = 0; i < n; ++i)
        if (AtspiAccessible* filho = atspi_accessible_get_child_at_index(a, i, nullptr)) {
            vistos += percorre(filho, profundidade + 1);
            g_object_unref(filho);
        }
    return vistos;
}

std::string texto(gchar* t)
{
    std::string r = t ? t : "";
    g_free(t);
    return r;
}

bool tem(AtspiAccessible* a, AtspiStateType estado)
{
    AtspiStateSet* estados = atspi_accessible_get_state_set(a);
    const bool r = estados && atspi_state_set_contains(estados, estado);
    if (estados)
        g_object_unref(estados);
    return r;
}

// The first node under the node (itself included) that the test accepts, in tree order; a
// reference the caller lets go, or nullptr.
AtspiAccessible* primeiro(AtspiAccessible* a, const std::function<bool(AtspiAccessible*)>& aceita, int profundidade = 0)
{
    if (!a || profundidade > 40)
        return nullptr;
    if (aceita(a))
        return ATSPI_ACCESSIBLE(g_object_ref(a));
    AtspiAccessible* achado = nullptr;
    for (int i = 0, n = atspi_accessible_get_child_count(a, nullptr); i < n && !achado; ++i)
        if (AtspiAccessible* filho = atspi_accessible_get_child_at_index(a, i, nullptr)) {
            achado = primeiro(filho, aceita, profundidade + 1);
            g_object_unref(filho);
        }
    return achado;
}

// The node the test accepts in the process's window of that title, once the window shows.
AtspiAccessible* naJanela(int pid, const std::string& titulo, const std::function<bool(AtspiAccessible*)>& aceita)
{
    AtspiAccessible* achado = nullptr;
    cadaAplicacao(pid, [&](AtspiAccessible* aplicacao) {
        for (int i = 0, n = atspi_accessible_get_child_count(aplicacao, nullptr); i < n && !achado; ++i)
            if (AtspiAccessible* janela = atspi_accessible_get_child_at_index(aplicacao, i, nullptr)) {
                if (texto(atspi_accessible_get_name(janela, nullptr)) == titulo && tem(janela, ATSPI_STATE_SHOWING))
                    achado = primeiro(janela, aceita);
                g_object_unref(janela);
            }
    });
    return achado;
}

int acha(int pid, const std::string& titulo, const std::string& papel, const std::string& nome)
{
    AtspiAccessible* achado = naJanela(pid, titulo, [&](AtspiAccessible* a) {
        return papel.empty()
               || (texto(atspi_accessible_get_role_name(a, nullptr)) == papel
                   && texto(atspi_accessible_get_name(a, nullptr)) == nome && tem(a, ATSPI_STATE_SHOWING)
                   && tem(a, ATSPI_STATE_SENSITIVE));
    });
    if (!achado)
        return 1;
    if (!papel.empty()) {
        AtspiComponent* componente = atspi_accessible_get_component_iface(achado);
        AtspiRect* lugar = componente ? atspi_component_get_extents(componente, ATSPI_COORD_TYPE_SCREEN, nullptr)
                                      : nullptr;
        if (lugar)
            std::printf("%d %d %d %d\n", lugar->x, lugar->y, lugar->width, lugar->height);
        g_free(lugar);
        if (componente)
            g_object_unref(componente);
    }
    g_object_unref(achado);
    return 0;
}

int foco(int pid, const std::string& titulo)
{
    AtspiAccessible* focado = naJanela(pid, titulo, [](AtspiAccessible* a) { return tem(a, ATSPI_STATE_FOCUSED); });
    if (focado) {
        std::printf("%s\t%s\n", texto(atspi_accessible_get_role_name(focado, nullptr)).c_str(),
                    texto(atspi_accessible_get_name(focado, nullptr)).c_str());
        g_object_unref(focado);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string modo = argc > 1 ? argv[1] : "";
    if (modo == "le" && argc == 3) {
        std::printf("%d\n", Qor::Test::leAplicacao(std::atoi(argv[2])));
        return 0;
    }
    if (modo == "ouve" && argc == 2)
        return ouve();
    if ((modo == "percorre" && argc == 3) || (modo == "acha" && (argc == 4 || argc == 6))
        || (modo == "foco" && argc == 4)) {
        if (atspi_init() < 0)
            return 2;
        const int pid = std::atoi(argv[2]);
        if (modo == "acha")
            return acha(pid, argv[3], argc == 6 ? argv[4] : "", argc == 6 ? argv[5] : "");
        if (modo == "foco")
            return foco(pid, argv[3]);
        int vistos = 0;
        cadaAplicacao(pid, [&](AtspiAccessible* aplicacao) { vistos += percorre(aplicacao, 0); });
        std::printf("%d\n", vistos);
        return 0;
    }
    std::fprintf(stderr, "uso: leitor-atspi le <pid> | percorre <pid> | acha <pid> <título> [<papel> <nome>] | "
                         "foco <pid> <título> | ouve\n");
    return 2;
}
