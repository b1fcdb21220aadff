#pragma once

#include <Qor/KMS/API/Compartimento.h>
#include <Qor/KMS/Plugin/QorGtkDlg.h>

#include <memory>
#include <string>

namespace Qor::KMS::Plugin {

class QorTascorDlg;

// "Gerenciar certificado": the actions on one compartment of the user (import one PKCS#12 file
// or a batch, pre-authorise or revoke every key's signatures, the portal). Built, shown and
// read on the GTK thread; the main window cancels the shared task manager's tasks first.
class QorGerenciarCompartimentoDlg : public QorGtkDlg {
public:
    // An empty compartment makes each action ask which one it is for.
    QorGerenciarCompartimentoDlg(std::shared_ptr<API::Compartimento> compartimento, QorTascorDlg* janelaPrincipal);
    ~QorGerenciarCompartimentoDlg() override;

    // What the main window shows after the dialog closed: an action that changed the store
    // closes the dialog, and the window then refreshes or rebuilds its list.
    enum class Posterior {
        Nada,
        // After an import: the certificates are refreshed from the service, with progress.
        AtualizaCertificados,
        // After a pre-authorisation or revocation: the list is rebuilt from the store.
        RecarregaLista,
    };
    Posterior posterior() const { return posterior_; }

    void callback_bt_importarCertificado();
    void callback_bt_preAutorizarCompartimento();
    void callback_bt_removerPreAutorizacoes();
    void callback_bt_irParaCloud();

    // The dialog's compartment, else the user's choice (the only one without asking); empty
    // when there is none or the user cancelled.
    std::shared_ptr<API::Compartimento> escolheCompartimento(const std::string& prompt);
    // A PKCS#12 or batch file; empty when the user cancelled.
    std::string escolheArquivoCertificado();

    // A file name's action: true for a batch (extension "csv", any letter case).
    static bool ehArquivoLote(const std::string& caminho);

private:
    std::shared_ptr<API::Compartimento> compartimento_;
    [[maybe_unused]] QorTascorDlg* janelaPrincipal_; // the window that opened it: held, never read
    Posterior posterior_ = Posterior::Nada;
    GtkWidget* btImportarCertificado_ = nullptr;
    GtkWidget* btPreAutorizarCompartimento_ = nullptr;
    GtkWidget* btRemoverPreAutorizacoes_ = nullptr;
    GtkWidget* btIrParaCloud_ = nullptr;
    GtkWidget* btFechar_ = nullptr;
    GtkWidget* labelBtIr_ = nullptr;
    GtkWidget* lbOutrasOperacoes_ = nullptr;
    GtkWidget* lbTituloOutrasOperacoes_ = nullptr;
    GtkWidget* boxPreAutorizarCompartimento_ = nullptr;
};

} // namespace Qor::KMS::Plugin
