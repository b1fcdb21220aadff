#pragma once

#include <gtk/gtk.h>

#include <string>

namespace Qor::KMS::Plugin {

// The manager's message boxes. Off the GTK thread the alert and the choice are not shown by
// this process: they go through the "/gui" bridge, which starts a second manager for them.
class QorMensagens {
public:
    QorMensagens() = delete;

    // One OK button; returns once answered.
    static void exibeAlerta(const std::string& mensagem, const std::string& titulo, GtkWidget* pai = nullptr);
    // Two or three buttons (an empty third gives two): 1, 2 or 3; a box closed without a
    // button (Escape, the close control) answers the number of its "Cancelar" (or else "OK")
    // button when it has one, GTK_RESPONSE_DELETE_EVENT (-4) otherwise.
    static int exibeEscolha(const std::string& mensagem, const std::string& botao1, const std::string& botao2,
                            const std::string& botao3, const std::string& titulo, GtkWidget* pai = nullptr);
    // Queued to the GTK thread; returns at once. The complement is Pango markup (links open in
    // the browser), the message is always plain text. One at a time: dropped while another
    // such box is on screen.
    static void exibeInformativo(const std::string& mensagem, const std::string& titulo, bool umaPorVez,
                                 const std::string& complemento);
};

} // namespace Qor::KMS::Plugin
