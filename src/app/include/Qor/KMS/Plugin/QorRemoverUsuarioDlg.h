#pragma once

#include <Qor/Exception.h>
#include <Qor/KMS/Plugin/QorGtkDlg.h>

#include <list>
#include <memory>
#include <string>

namespace Qor::KMS::Plugin {

// Takes one of this computer's accounts off the manager. Built, shown and read on the GTK
// thread; the removal runs as a task of the shared task manager under a progress dialog.
class QorRemoverUsuarioDlg : public QorGtkDlg {
public:
    // The accounts to offer, the first one selected. Asks the shared task manager's tasks to
    // stop, so that none of them works on an account while it goes.
    explicit QorRemoverUsuarioDlg(const std::list<std::string>& usuarios);
    ~QorRemoverUsuarioDlg() override;

    // Removes the selected account and waits for the removal to end; the dialog closes when it
    // succeeded and stays open, for another try, when it failed.
    void removerUsuario();

    // True when the last removal succeeded.
    bool obtemResultado() const { return resultado_; }
    // The account the dialog removed (empty when none).
    const std::string& usuarioRemovido() const { return usuarioRemovido_; }

    class RemovedorDeUsuario;

private:
    GtkWidget* comboUsuarios_ = nullptr;
    GtkWidget* btCancelar_ = nullptr;
    GtkWidget* btRemoverAcesso_ = nullptr;
    bool resultado_ = false;
    std::string usuarioRemovido_;
    bool removendo_ = false;
    std::unique_ptr<Qor::Exception> erro_;
};

} // namespace Qor::KMS::Plugin
