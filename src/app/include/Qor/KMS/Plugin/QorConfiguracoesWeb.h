#pragma once

#include <Qor/KMS/Plugin/QorGtkDlg.h>

#include <optional>
#include <string>

namespace Qor::KMS::Plugin {

// How the client reaches its services: the proxy (none, the system's, or an explicit address
// with optional user and password), the addresses of the KMS service and of the portal, and the
// time-out of service calls. Every field is checked before anything is stored; then all are
// stored together and the service clients are rebuilt.
class QorConfiguracoesWeb : public QorGtkDlg {
public:
    // With `soPrimeiraPagina` only the first page (the proxy) is offered.
    explicit QorConfiguracoesWeb(bool soPrimeiraPagina);

    // Checks, stores, rebuilds the clients and closes; a refused field or a failed write is
    // told in a message box and the dialog stays open with the user's texts.
    void salvaConfiguracoes();
    bool validaUrls();
    void atualizaSensibilidade();

    // A service address as the dialog accepts it (length bounded before the pattern).
    static bool urlValida(const std::string& url);
    // The port typed ("," allowed between the thousands and the hundreds), 1 to 65535; none
    // for any other text.
    static std::optional<unsigned short> portaValida(const std::string& texto);

private:
    GtkWidget* notebook_ = nullptr;
    GtkWidget* boxProxy_ = nullptr;
    GtkWidget* boxNaoSo_ = nullptr;
    GtkWidget* frameAuth_ = nullptr;
    GtkWidget* checkHabilitarProxy_ = nullptr;
    GtkWidget* checkProxySo_ = nullptr;
    GtkWidget* checkExigeAutenticacao_ = nullptr;
    GtkWidget* entryProxyEndereco_ = nullptr;
    GtkWidget* entryProxyPorta_ = nullptr;
    GtkWidget* entryProxyUsuario_ = nullptr;
    GtkWidget* entryProxySenha_ = nullptr;
    GtkWidget* entreWebKms_ = nullptr;
    GtkWidget* entreWebPortal_ = nullptr;
    GtkWidget* spinTimeout_ = nullptr;
    GtkWidget* btCancelar_ = nullptr;
    GtkWidget* btOk_ = nullptr;
};

} // namespace Qor::KMS::Plugin
