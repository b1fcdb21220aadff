#include "OuvinteDoFoco.h"

#include <atspi/atspi.h>

#include <stdexcept>

namespace Qor::Test {

OuvinteDoFoco::OuvinteDoFoco(int pid) : pid_(pid)
{
    atspi_init();
    ouvinte_ = atspi_event_listener_new(&OuvinteDoFoco::chegou, this, nullptr);
    atspi_event_listener_register(ouvinte_, "object:state-changed:focused", nullptr);
}

OuvinteDoFoco::~OuvinteDoFoco()
{
    atspi_event_listener_deregister(ouvinte_, "object:state-changed:focused", nullptr);
    g_object_unref(ouvinte_);
}

void OuvinteDoFoco::chegou(AtspiEvent* evento, void* dados)
{
    auto* ouvinte = static_cast<OuvinteDoFoco*>(dados);
    if (evento->detail1 == 1 && evento->source
        && static_cast<int>(atspi_accessible_get_process_id(evento->source, nullptr)) == ouvinte->pid_) {
        // An object gone by the time it is read tells nothing (and nothing may unwind through
        // the library's frames): its process's end, if that is why, is the watch's to tell.
        try {
            ouvinte->ultimo_ = AtspiReader::read(evento->source);
            ++ouvinte->eventos_;
        } catch (const std::runtime_error&) {
        }
    }
    g_boxed_free(atspi_event_get_type(), evento);
}

bool OuvinteDoFoco::espera(const std::function<bool(const AtspiNode&)>& procurado, std::chrono::milliseconds limite)
{
    return pollUntil(
        [&] {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            return procurado(ultimo_);
        },
        limite);
}

} // namespace Qor::Test
