#pragma once

#include <Qor/KMS/API/Credenciais/Credencial.h>
#include <Qor/KMS/Plugin/QorGtkDlg.h>

#include <memory>
#include <string>

namespace Qor::KMS::Plugin {

// Asks for a compartment's credential: its PIN, the six-digit OTP of the phone application, or
// both for a PSC compartment. What is typed stays in locked memory that is wiped when freed.
class QorSolicitaCredencialDlg : public QorGtkDlg {
public:
    // A kind other than PIN, OTP or PSC throws ExcecaoSistema before anything shows.
    QorSolicitaCredencialDlg(API::Credenciais::Credencial::Tipo tipo, const std::string& titulo,
                             const std::string& texto, bool textoCompleto);

    // Shows the dialog on the GTK thread (handed to it from any other) and returns the
    // credential confirmed, or nothing when the user cancelled.
    static std::shared_ptr<API::Credenciais::Credencial> obtemCredencial(API::Credenciais::Credencial::Tipo tipo,
                                                                         const std::string& titulo,
                                                                         const std::string& texto, GtkWidget* pai,
                                                                         bool textoCompleto);

    std::shared_ptr<API::Credenciais::Credencial> resultado() const { return resultado_; }

private:
    void callback_bt_confirma();
    void valida();

    GtkWidget* lbTitulo_ = nullptr;
    GtkWidget* labelDescritivo_ = nullptr;
    GtkWidget* imgSmartphone_ = nullptr;
    GtkWidget* labelPin_ = nullptr;
    GtkWidget* infoPin_ = nullptr;
    GtkWidget* entryPin_ = nullptr;
    GtkWidget* labelOtp_ = nullptr;
    GtkWidget* infoOtp_ = nullptr;
    GtkWidget* entryOtp_ = nullptr;
    GtkWidget* btCancelar_ = nullptr;
    GtkWidget* btConfirmar_ = nullptr;
    API::Credenciais::Credencial::Tipo tipo_;
    std::shared_ptr<API::Credenciais::Credencial> resultado_;
};

} // namespace Qor::KMS::Plugin
