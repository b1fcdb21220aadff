/*
 * Shows a QR code and collects the six-character code generated on the phone, plus a PIN when
 * asked for, turning them into a credential. obtemCredencial displays the window; confirma stores
 * the credential in credencial_ and closes it, while cancelling closes it with nothing stored,
 * which obtemCredencial reports as ExcecaoOperacaoCancelada. avaliaBotao and confirma apply the
 * same conditions and must be changed together, because Enter in an entry reaches confirma without
 * passing through the button.
 */
#include <Qor/KMS/Plugin/GtkAssinaturaQrCode.h>

#include <Qor/KMS/API/Credenciais/CredencialPSC.h>
#include <Qor/KMS/API/Credenciais/OTP.h>
#include <Qor/KMS/API/Credenciais/PIN.h>
#include <Qor/KMS/Internacionalizacao.h>
#include <Qor/KMS/Plugin/CallbackGtk.h>
#include <Qor/KMS/Plugin/Excecoes.h>
#include <Qor/KMS/Plugin/RotuloAssinatura.h>
#include <Qor/KMS/Plugin/ThreadGtk.h>

#include <Poco/Logger.h>

namespace Qor::KMS::Plugin {

namespace {

const char* i18n(const char* texto)
{
    return Internacionalizacao::i18n(texto);
}

std::size_t tamanho(GtkWidget* entrada)
{
    return gtk_entry_get_text_length(GTK_ENTRY(entrada));
}

} // namespace

GtkAssinaturaQrCode::GtkAssinaturaQrCode(const ByteArray& qrCode, bool solicitaPin, bool preAutorizacao)
    : QorGtkDlg("autorizarAssinaturaQrCodeDlg", Internacionalizacao::i18n("Autorização de assinatura")),
      solicitaPin_(solicitaPin)
{
    obtemWidgets({{"label_smartphone", &labelSmartphone_},
                  {"image_qrCode", &imageQrCode_},
                  {"imagem_qrCode", &imagemQrCode_},
                  {"label_explicativo", &labelExplicativo_},
                  {"info_pin", &infoPin_},
                  {"info_otp", &infoOtp_},
                  {"label_pin", &labelPin_},
                  {"entry_pin", &entryPin_},
                  {"entry_otp", &entryOtp_},
                  {"bt_cancelar", &btCancelar_},
                  {"bt_assinar", &btAssinar_},
                  {"grid_credenciais", &gridCredenciais_}});
    // A width of 200 pixels is requested for each, while -1 leaves the height to the widget's
    // natural size.
    for (GtkWidget* w : {btAssinar_, btCancelar_, entryPin_, entryOtp_})
        gtk_widget_set_size_request(w, 200, -1);
    if (!solicitaPin)
        gtk_grid_set_column_spacing(GTK_GRID(gridCredenciais_), 0);
    for (GtkWidget* w : {imageQrCode_, infoPin_, infoOtp_, entryPin_, labelPin_, entryOtp_, btCancelar_, btAssinar_})
        gtk_widget_set_name(w, gtk_buildable_get_name(GTK_BUILDABLE(w)));
    gtk_widget_set_tooltip_text(infoPin_, i18n("Senha de autorização de assinatura do seu certificado."));
    gtk_widget_set_tooltip_text(infoOtp_, i18n("Senha de uso único de 6 dígitos(OTP) gerados pelo aplicativo "
                                               "!{SISTEMA_AUTENTICADOR_NOME} no seu smartphone."));
    protegeEntrada(entryPin_);
    protegeEntrada(entryOtp_);

    CallbackGtk::conecta(entryOtp_, "key-press-event", [](GtkWidget* w, GdkEventKey* evento) -> gboolean {
        return callback_teclaNumerica(w, evento);
    }, TRUE);
    // After each change, not each key release: a paste counts too.
    for (GtkWidget* entrada : {entryOtp_, entryPin_}) {
        CallbackGtk::conecta(entrada, "changed", [this](GtkEditable*) { avaliaBotao(); });
        CallbackGtk::conecta(entrada, "activate", [this](GtkEntry*) { confirma(); });
    }
    CallbackGtk::conecta(btCancelar_, "clicked", [this](GtkButton*) { finalizaDlg(); });
    CallbackGtk::conecta(btAssinar_, "clicked", [this](GtkButton*) { confirma(); });

    // The PIN widgets are shown or hidden as a group; solicitaPin_ makes the later checks ignore
    // the entry when it is hidden.
    for (GtkWidget* w : {entryPin_, labelPin_, infoPin_})
        gtk_widget_set_visible(w, solicitaPin);
    gtk_widget_set_sensitive(btAssinar_, FALSE);
    if (preAutorizacao)
        gtk_button_set_label(GTK_BUTTON(btAssinar_), "Pré-autorizar");
    gtk_label_set_text(GTK_LABEL(labelExplicativo_), solicitaPin ? "Entre com a senha e o código gerado:"
                                                                 : "Entre com o código gerado no smartphone:");
    exibeImagem(qrCode);
    // The focus goes to the first entry the user has to fill, which is the code itself when no PIN
    // is asked for.
    gtk_widget_grab_focus(solicitaPin ? entryPin_ : entryOtp_);
}

GtkAssinaturaQrCode::~GtkAssinaturaQrCode() = default;

// Failing to show the picture never stops the dialog, as the code can still be typed. An empty
// array is accepted silently; one above kMaiorImagem is not decoded and is logged with its size; a
// decoding error is logged with its message.
void GtkAssinaturaQrCode::exibeImagem(const ByteArray& qrCode)
{
    bool desenhou = false;
    if (qrCode.size() != 0 && qrCode.size() <= kMaiorImagem) {
        try {
            setImageInGtkImage(imagemQrCode_, qrCode, "png", kLadoImagem, kLadoImagem);
            // Set after the drawing call, so an exception there leaves it false and the
            // explanatory text appears in place of the picture.
            desenhou = true;
        } catch (const std::exception& e) {
            Poco::Logger::get("Qor::KMS::Plugin::GtkAssinaturaQrCode::exibeImagem")
                .warning(std::string("[GUI] QR code não exibido: ") + e.what());
        }
    } else if (qrCode.size() != 0) {
        Poco::Logger::get("Qor::KMS::Plugin::GtkAssinaturaQrCode::exibeImagem")
            .warning("[GUI] QR code não exibido: imagem de " + std::to_string(qrCode.size()) + " bytes");
    }
    gtk_widget_set_visible(imageQrCode_, desenhou);
    // Without a picture the user still needs to know where the code comes from.
    gtk_label_set_markup(GTK_LABEL(labelSmartphone_),
                         desenhou ? "" : i18n("Informe o OTP gerado através\ndo <b>!{SISTEMA_AUTENTICADOR_NOME}</b>"));
}

void GtkAssinaturaQrCode::avaliaBotao()
{
    // With a PIN required, a code of 6 characters and an empty PIN keep the button off, as do 5
    // characters with a PIN. Without that requirement the code's length alone decides.
    gtk_widget_set_sensitive(btAssinar_, tamanho(entryOtp_) == 6 && (!solicitaPin_ || tamanho(entryPin_) > 0));
}

void GtkAssinaturaQrCode::confirma()
{
    if (tamanho(entryOtp_) != 6)
        return;
    std::string otp = gtk_entry_get_text(GTK_ENTRY(entryOtp_));
    if (solicitaPin_) {
        if (tamanho(entryPin_) == 0) {
            // The code has already been copied by now, so this early return has to wipe it as
            // well.
            API::Credenciais::apagaSegredo(otp);
            return;
        }
        std::string pin = gtk_entry_get_text(GTK_ENTRY(entryPin_));
        // Both secrets travel together in one CredencialPSC. The local PIN may be wiped only after
        // this, because the credential is built from it.
        credencial_ = std::make_shared<API::Credenciais::CredencialPSC>(API::Credenciais::PIN(pin),
                                                                        API::Credenciais::OTP(otp));
        API::Credenciais::apagaSegredo(pin);
    } else {
        // Without a PIN the credential is a plain OTP, so the concrete type that the caller
        // receives depends on solicitaPin.
        credencial_ = std::make_shared<API::Credenciais::OTP>(otp);
    }
    // Wiped before the window closes, for both kinds of credential; the value lives on only in
    // credencial_.
    API::Credenciais::apagaSegredo(otp);
    finalizaDlg();
}

std::shared_ptr<API::Credenciais::Credencial> GtkAssinaturaQrCode::obtemCredencial(GtkWidget* pai)
{
    exibeDlg(pai, true, false);
    // A null pointer after the display means that the window closed without a confirmation that
    // passed the checks.
    if (!credencial_)
        throw ExcecaoOperacaoCancelada();
    return credencial_;
}

} // namespace Qor::KMS::Plugin
