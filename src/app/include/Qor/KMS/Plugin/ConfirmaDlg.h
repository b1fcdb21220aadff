#pragma once

#include <Qor/KMS/Plugin/QorGtkDlg.h>

#include <string>

namespace Qor::KMS::Plugin {

// Asks the user to confirm a destructive action (by default the cancellation of a
// pre-authorisation). Built, shown and read on the GTK thread.
class ConfirmaDlg : public QorGtkDlg {
public:
    // Empty texts keep the layout's own (the title: "Cancelar Pré-autorização").
    ConfirmaDlg(const std::string& titulo, const std::string& mensagem, const std::string& rotuloConfirmar);

    // True only when the user pressed the confirm button.
    bool obtemConfirmacao() const { return confirmado_; }

private:
    bool confirmado_ = false;
    GtkWidget* labelMsg_ = nullptr;
    GtkWidget* btFechar_ = nullptr;
    GtkWidget* btConfirmar_ = nullptr;
};

} // namespace Qor::KMS::Plugin
