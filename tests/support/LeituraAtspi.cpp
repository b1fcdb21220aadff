/*
 * Walks the accessibility tree of one process over AT-SPI and counts the nodes it reads. The
 * application is found by process id among the desktop's children, then each node is queried and
 * its links and children are followed. The answers are released unread, since making the target
 * process answer is the purpose. A final D-Bus call asks for the bridge's object cache.
 */
#include "LeituraAtspi.h"

#include <atspi/atspi.h>

#include <algorithm>
#include <functional>

namespace Qor::Test {
namespace {

// Asks the application for every object its accessibility bridge holds, as a reader that
// meets it anew does (the bridge reads each object's states for the answer).
void pedeObjetos(AtspiAccessible* aplicacao, int limiteMs)
{
    // Borrows the connection and bus name that libatspi holds for the application, so neither is
    // released here.
    const AtspiApplication* app = ATSPI_OBJECT(aplicacao)->app;
    DBusMessage* pedido =
        dbus_message_new_method_call(app->bus_name, "/org/a11y/atspi/cache", "org.a11y.atspi.Cache", "GetItems");
    DBusError erro;
    dbus_error_init(&erro);
    // The call blocks until the reply or the time limit. A failure gives null and fills erro,
    // which is only freed.
    if (DBusMessage* resposta = dbus_connection_send_with_reply_and_block(app->bus, pedido, limiteMs, &erro))
        dbus_message_unref(resposta);
    dbus_error_free(&erro);
    dbus_message_unref(pedido);
}

void leTexto(AtspiAccessible* a)
{
    AtspiText* texto = atspi_accessible_get_text_iface(a);
    // Objects without the text interface are passed over.
    if (!texto)
        return;
    const int n = atspi_text_get_character_count(texto, nullptr);
    g_free(atspi_text_get_text(texto, 0, n, nullptr));
    g_object_unref(texto);
}

} // namespace

int leAplicacao(int pid, std::chrono::milliseconds limiteDaChamada, const std::function<bool()>& segue)
{
    // A static local, so the library is initialised once however often this function is called.
    static const bool pronto = atspi_init() >= 0;
    (void)pronto;
    // At least 1 ms: a limit of 0 becomes 1, and a negative one cannot reach libatspi, where -1
    // switches the timeout off.
    const int limiteMs = static_cast<int>(std::max(limiteDaChamada.count(), std::chrono::milliseconds::rep(1)));
    atspi_set_timeout(limiteMs, limiteMs);
    const auto continua = [&] { return !segue || segue(); };
    // Returns 1 for the node plus all that was read below it, or 0 for a null node. The
    // application is at depth 0 and nodes down to depth 40 are read, which ends the walk even if
    // links or children lead back to an ancestor.
    std::function<int(AtspiAccessible*, int)> le = [&](AtspiAccessible* a, int profundidade) {
        if (!a || profundidade > 40 || !continua())
            return 0;
        g_free(atspi_accessible_get_name(a, nullptr));
        g_free(atspi_accessible_get_role_name(a, nullptr));
        if (AtspiStateSet* estados = atspi_accessible_get_state_set(a))
            g_object_unref(estados);
        if (GArray* relacoes = atspi_accessible_get_relation_set(a, nullptr)) {
            // Freeing the array releases only its storage, so each relation's reference is dropped
            // first.
            for (guint i = 0; i < relacoes->len; ++i)
                g_object_unref(g_array_index(relacoes, AtspiRelation*, i));
            g_array_free(relacoes, TRUE);
        }
        leTexto(a);
        int lidos = 1;
        // The links of a text, each with the object it stands for.
        if (AtspiHypertext* hipertexto = atspi_accessible_get_hypertext_iface(a)) {
            for (int i = 0, n = atspi_hypertext_get_n_links(hipertexto, nullptr); i < n && continua(); ++i)
                if (AtspiHyperlink* link = atspi_hypertext_get_link(hipertexto, i, nullptr)) {
                    g_free(atspi_hyperlink_get_uri(link, 0, nullptr));
                    if (AtspiAccessible* objeto = atspi_hyperlink_get_object(link, 0, nullptr)) {
                        // A link may stand for the very text that holds it; following it would
                        // read the same node again until the depth limit.
                        if (objeto != a)
                            lidos += le(objeto, profundidade + 1);
                        g_object_unref(objeto);
                    }
                    g_object_unref(link);
                }
            g_object_unref(hipertexto);
        }
        const int n = atspi_accessible_get_child_count(a, nullptr);
        for (int i = 0; i < n && continua(); ++i) {
            AtspiAccessible* filho = atspi_accessible_get_child_at_index(a, i, nullptr);
            // A child that vanished since the count was taken comes back null and adds 0.
            lidos += le(filho, profundidade + 1);
            if (filho)
                g_object_unref(filho);
        }
        return lidos;
    };
    int lidos = 0;
    AtspiAccessible* mesa = atspi_get_desktop(0);
    const int aplicacoes = atspi_accessible_get_child_count(mesa, nullptr);
    for (int i = 0; i < aplicacoes; ++i) {
        AtspiAccessible* aplicacao = atspi_accessible_get_child_at_index(mesa, i, nullptr);
        // Without an application of this process id the result stays 0; if several entries match,
        // their nodes are added up.
        if (aplicacao && static_cast<int>(atspi_accessible_get_process_id(aplicacao, nullptr)) == pid) {
            lidos += le(aplicacao, 0);
            // Skipped once the caller has said to stop, as this request can block for the whole
            // time limit.
            if (continua())
                pedeObjetos(aplicacao, limiteMs);
        }
        if (aplicacao)
            g_object_unref(aplicacao);
    }
    g_object_unref(mesa);
    return lidos;
}

} // namespace Qor::Test
