#pragma once

#include <Qor/KMS/Plugin/QorGtkDlg.h>

#include <string>

namespace Qor::KMS::Plugin {

// Asks for one line of text, visible or hidden (a password). A hidden answer is typed into
// locked memory that is wiped when the dialog goes.
class SolicitaInformacaoDlg : public QorGtkDlg {
public:
    SolicitaInformacaoDlg(const std::string& titulo, const std::string& mensagem, const std::string& valorInicial,
                          bool oculto);
    ~SolicitaInformacaoDlg() override;

    // Shows a new dialog modal over the parent (by default the newest dialog) and returns the
    // confirmed text, empty when cancelled. From any thread.
    static std::string solicita(const std::string& titulo, const std::string& mensagem,
                                const std::string& valorInicial, bool oculto, GtkWidget* pai = nullptr);

    // The confirmed text; empty when the user cancelled.
    const std::string& resposta() const { return resposta_; }
    // Empties the answer and the entry, so that the dialog can be shown again.
    void limpaResposta();

private:
    void aceita();

    GtkWidget* lbMensagem_ = nullptr;
    GtkWidget* enDados_ = nullptr;
    GtkWidget* btCancelar_ = nullptr;
    GtkWidget* btContinuar_ = nullptr;
    std::string resposta_;
};

} // namespace Qor::KMS::Plugin
