#pragma once

#include <Qor/ByteArray.h>
#include <Qor/KMS/API/Credenciais/Credencial.h>
#include <Qor/KMS/Plugin/QorGtkDlg.h>

#include <memory>

namespace Qor::KMS::Plugin {

// The second step of an offline approval: shows the QR code the phone reads and asks for the
// one-time password the phone then shows (and, for a PSC compartment, the PIN too). It never
// talks to the service. What is typed stays in locked memory.
class GtkAssinaturaQrCode : public QorGtkDlg {
public:
    // The bytes are the service's PNG image; empty, too large or undecodable bytes show a text
    // instead. With preAutorizacao only the confirm button's caption changes.
    GtkAssinaturaQrCode(const ByteArray& qrCode, bool solicitaPin, bool preAutorizacao);
    ~GtkAssinaturaQrCode() override;

    // Shows the dialog (from any thread) and returns the credential confirmed: an OTP, or a
    // PSC credential of the PIN and the OTP. Closing without confirming throws
    // ExcecaoOperacaoCancelada.
    std::shared_ptr<API::Credenciais::Credencial> obtemCredencial(GtkWidget* pai);

    // Images above this size are not decoded.
    static constexpr std::size_t kMaiorImagem = 256 * 1024;
    // The side of the drawn QR code, in pixels.
    static constexpr int kLadoImagem = 200;

private:
    void avaliaBotao();
    void confirma();
    void exibeImagem(const ByteArray& qrCode);

    bool solicitaPin_;
    std::shared_ptr<API::Credenciais::Credencial> credencial_;
    GtkWidget* labelSmartphone_ = nullptr;
    GtkWidget* imageQrCode_ = nullptr;
    GtkWidget* imagemQrCode_ = nullptr;
    GtkWidget* labelExplicativo_ = nullptr;
    GtkWidget* infoPin_ = nullptr;
    GtkWidget* infoOtp_ = nullptr;
    GtkWidget* labelPin_ = nullptr;
    GtkWidget* entryPin_ = nullptr;
    GtkWidget* entryOtp_ = nullptr;
    GtkWidget* btCancelar_ = nullptr;
    GtkWidget* btAssinar_ = nullptr;
    GtkWidget* gridCredenciais_ = nullptr;
};

} // namespace Qor::KMS::Plugin
