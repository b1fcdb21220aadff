#pragma once

#include <Qor/KMS/API/Compartimento.h>
#include <Qor/KMS/Plugin/QorGtkDlg.h>

#include <memory>
#include <string>
#include <vector>

namespace Qor::KMS::Plugin {

// Lets the user pick one of the stored compartments (those of unknown kind left out).
class SelecionaCompartimentoDlg : public QorGtkDlg {
public:
    explicit SelecionaCompartimentoDlg(const std::string& texto);
    ~SelecionaCompartimentoDlg() override;

    // No compartment: empty, without a dialog; one: that one, without a dialog; otherwise the
    // user's choice, empty when cancelled. From any thread.
    static std::shared_ptr<API::Compartimento> selecionaCompartimento(const std::string& texto,
                                                                      GtkWidget* pai = nullptr);

    std::shared_ptr<API::Compartimento> selecionado() const { return selecionado_; }

private:
    void confirma();

    GtkWidget* cbCompartimentos_ = nullptr;
    GtkWidget* lbTexto_ = nullptr;
    GtkWidget* btCancelar_ = nullptr;
    GtkWidget* btContinuar_ = nullptr;
    std::vector<std::shared_ptr<API::Compartimento>> compartimentos_;
    std::shared_ptr<API::Compartimento> selecionado_;
};

} // namespace Qor::KMS::Plugin
