#pragma once

#include <functional>
#include <string>

typedef struct _GtkWidget GtkWidget;

namespace Qor::KMS {

// One main window of the manager per user session and installation customisation: the
// windowed start takes a session-wide lock; a later start asks the holder to bring its window
// to the front and opens none.
class InstanciaUnica {
public:
    // True when this process may open its main window (also when the lock cannot be made);
    // false when another instance runs and was asked to show itself.
    static bool tentaAdquirir();
    // Remembers the main window; later starts bring it to the front.
    static void registraJanelaPrincipal(GtkWidget* janela);
    // What a later start sets off, on the channel's thread (the window's version hands it to
    // the GTK main loop).
    static void registraAoSolicitarFoco(std::function<void()> acao);
    // Gives the lock up and stops answering later starts.
    static void libera();

    static std::string nomeBaseInstancia();
};

} // namespace Qor::KMS
