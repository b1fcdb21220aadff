// An AT-SPI client in a process of its own, as a screen reader or an inspector is:
//   leitor-atspi le <pid>  -> reads the whole tree of that process once, as a reader that meets
//                             it anew, and prints how many nodes it read
//   leitor-atspi ouve      -> listens to every event of every application (each event's source
//                             read as a screen reader reads it) until it is ended; prints
//                             "ouvindo" once it listens
#include "LeituraAtspi.h"

#include <atspi/atspi.h>

#include <cstdio>
#include <cstdlib>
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
    std::fprintf(stderr, "uso: leitor-atspi le <pid> | ouve\n");
    return 2;
}
