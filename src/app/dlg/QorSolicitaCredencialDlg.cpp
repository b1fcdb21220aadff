/*
 * Asks the user for a PIN, an OTP or both, and turns the typed text into a credential object. The
 * kind given by the caller picks a row of the table, and that row decides which entries are shown,
 * checked and read. Changes in an entry run valida, which enables the confirm button; confirming
 * builds the credential, and obtemCredencial hands it back once the dialog has ended.
 */
#include <Qor/KMS/Plugin/QorSolicitaCredencialDlg.h>

#include <Qor/Excecoes.h>
#include <Qor/KMS/API/Credenciais/CredencialPSC.h>
#include <Qor/KMS/API/Credenciais/OTP.h>
#include <Qor/KMS/API/Credenciais/PIN.h>
#include <Qor/KMS/Internacionalizacao.h>
#include <Qor/KMS/Plugin/CallbackGtk.h>
#include <Qor/KMS/Plugin/ThreadGtk.h>

#include <Poco/Logger.h>

namespace Qor::KMS::Plugin {

using API::Credenciais::Credencial;

namespace {

// The two flags drive the constructor, valida and callback_bt_confirma alike, so an entry that is
// hidden is neither required nor read.
struct Tipo {
    Credencial::Tipo tipo;
    bool pin;
    bool otp;
    const char* prefixo;
};

// What each kind asks for; the prefix leads the caller's text, which follows after its blank.
const Tipo tipos[] = {
    {Credencial::PIN, true, false, "Informe a senha do compartimento "},
    {Credencial::OTP, false, true,
     "Informe o número OTP gerado pelo aplicativo !{SISTEMA_AUTENTICADOR_NOME} no seu smartphone "},
    {Credencial::PSC, true, true,
     "Informe a senha do compartimento e o número OTP gerado pelo aplicativo !{SISTEMA_AUTENTICADOR_NOME} no seu "
     "smartphone "},
};

// Finds the row of a kind, and logs and throws when there is none. The constructor calls it before
// it looks up the widgets, so a dialog of an unknown kind never comes into being.
const Tipo& procura(Credencial::Tipo tipo)
{
    for (const Tipo& t : tipos) {
        if (t.tipo == tipo)
            return t;
    }
    Poco::Logger& log = Poco::Logger::get("Qor::KMS::Plugin::QorSolicitaCredencialDlg::QorSolicitaCredencialDlg");
    if (log.error())
        log.error("Throw: ExcecaoSistema() Tipo inválido: " + std::to_string(static_cast<int>(tipo)));
    throw Qor::ExcecaoSistema(std::string());
}

// The pointer GTK returns belongs to the entry and may change with its text, so the caller gets a
// string of its own.
std::string texto(GtkWidget* entrada)
{
    return gtk_entry_get_text(GTK_ENTRY(entrada));
}

} // namespace

QorSolicitaCredencialDlg::QorSolicitaCredencialDlg(Credencial::Tipo tipo, const std::string& titulo,
                                                   const std::string& textoDado, bool textoCompleto)
    : QorGtkDlg("solicitaCredencialDlg", titulo), tipo_(tipo)
{
    const Tipo& t = procura(tipo);
    obtemWidgets({{"lb_titulo", &lbTitulo_},
                  {"label_descritivo", &labelDescritivo_},
                  {"img_smartphone", &imgSmartphone_},
                  {"label_pin", &labelPin_},
                  {"info_pin", &infoPin_},
                  {"entry_pin", &entryPin_},
                  {"label_otp", &labelOtp_},
                  {"info_otp", &infoOtp_},
                  {"entry_otp", &entryOtp_},
                  {"bt_cancelar", &btCancelar_},
                  {"bt_confirmar", &btConfirmar_}});
    gtk_label_set_text(GTK_LABEL(lbTitulo_), titulo.c_str());
    gtk_button_set_label(GTK_BUTTON(btConfirmar_), Internacionalizacao::i18n("Confirmar"));
    gtk_widget_set_tooltip_text(infoPin_, Internacionalizacao::i18n("Senha de autorização de assinatura do seu certificado."));
    gtk_widget_set_tooltip_text(
        infoOtp_, Internacionalizacao::i18n("Senha de uso único de 6 dígitos(OTP) gerados pelo aplicativo "
                                            "!{SISTEMA_AUTENTICADOR_NOME} no seu smartphone, selecionando "
                                            "\"Gerenciar certificado\"."));
    protegeEntrada(entryPin_);
    protegeEntrada(entryOtp_);
    for (GtkWidget* w : {labelPin_, infoPin_, entryPin_})
        gtk_widget_set_visible(w, t.pin);
    for (GtkWidget* w : {labelOtp_, infoOtp_, entryOtp_, imgSmartphone_})
        gtk_widget_set_visible(w, t.otp);
    // With textoCompleto the caller's text stands alone. Otherwise the prefix comes first: for PIN
    // and the text "X", the untranslated result is "Informe a senha do compartimento X".
    const std::string descritivo = (textoCompleto ? std::string() : Internacionalizacao::i18n(t.prefixo)) + textoDado;
    gtk_label_set_text(GTK_LABEL(labelDescritivo_), descritivo.c_str());
    gtk_widget_set_name(btConfirmar_, "fLaranja_lBranca");
    gtk_widget_set_name(btCancelar_, "fBranco_lPreta");
    // The entries start empty, so there is nothing to confirm until valida has seen a change.
    gtk_widget_set_sensitive(btConfirmar_, FALSE);

    CallbackGtk::conecta(btConfirmar_, "clicked", [this](GtkButton*) { callback_bt_confirma(); });
    CallbackGtk::conecta(btCancelar_, "clicked", [this](GtkButton*) { finalizaDlg(); });
    for (GtkWidget* entrada : {entryPin_, entryOtp_}) {
        CallbackGtk::conecta(entrada, "activate", [this](GtkEntry*) { callback_bt_confirma(); });
        // After each change, not each key release: a paste counts too.
        CallbackGtk::conecta(entrada, "changed", [this](GtkEditable*) { valida(); });
    }
    CallbackGtk::conecta(entryOtp_, "key-press-event", [](GtkWidget* w, GdkEventKey* evento) -> gboolean {
        return callback_teclaNumerica(w, evento);
    }, TRUE);
    // When both entries are shown, the PIN comes first.
    gtk_widget_grab_focus(t.pin ? entryPin_ : entryOtp_);
}

// Blocks the caller until the dialog has ended on the GTK thread. The result is null when the user
// left without confirming, so callers must test it.
std::shared_ptr<Credencial> QorSolicitaCredencialDlg::obtemCredencial(Credencial::Tipo tipo, const std::string& titulo,
                                                                      const std::string& texto, GtkWidget* pai,
                                                                      bool textoCompleto)
{
    std::shared_ptr<Credencial> resultado;
    ThreadGtk::executa([&] {
        QorSolicitaCredencialDlg dlg(tipo, titulo, texto, textoCompleto);
        dlg.exibeDlg(pai, true, false);
        resultado = dlg.resultado();
    });
    return resultado;
}

void QorSolicitaCredencialDlg::valida()
{
    const Tipo& t = procura(tipo_);
    bool ok = true;
    if (t.pin)
        ok = gtk_entry_get_text_length(GTK_ENTRY(entryPin_)) > 0;
    if (t.otp) {
        const std::string otp = texto(entryOtp_);
        // Exactly six ASCII digits pass: "012345" does, "12345" fails on its length and "12a456"
        // on its letter. For PSC the PIN must be filled in as well, because ok carries over from
        // the test above.
        ok = ok && otp.size() == 6 && otp.find_first_not_of("0123456789") == std::string::npos;
    }
    gtk_widget_set_sensitive(btConfirmar_, ok);
}

void QorSolicitaCredencialDlg::callback_bt_confirma()
{
    // Enter in an entry lands here even while the button is disabled, so the button's state, kept
    // by valida, is checked again.
    if (!gtk_widget_get_sensitive(btConfirmar_))
        return;
    const Tipo& t = procura(tipo_);
    std::string pin = t.pin ? texto(entryPin_) : std::string();
    std::string otp = t.otp ? texto(entryOtp_) : std::string();
    // The last branch can only mean PSC, since procura has already thrown for a kind outside the
    // table.
    if (tipo_ == Credencial::OTP)
        resultado_ = std::make_shared<API::Credenciais::OTP>(otp);
    else if (tipo_ == Credencial::PIN)
        resultado_ = std::make_shared<API::Credenciais::PIN>(pin);
    else
        resultado_ = std::make_shared<API::Credenciais::CredencialPSC>(API::Credenciais::PIN(pin),
                                                                       API::Credenciais::OTP(otp));
    // These calls must follow the construction above, which reads the same two strings.
    API::Credenciais::apagaSegredo(pin);
    API::Credenciais::apagaSegredo(otp);
    finalizaDlg();
}

} // namespace Qor::KMS::Plugin
