/*
 * Runs the window that takes a PIN to authorise a signature or to pre-authorise an application.
 * The constructor fills the widgets, adapts them to the kind of request and connects the signals;
 * from then on each edit decides whether the confirm button is enabled. Confirming checks the
 * entries again, copies description, PIN and period into members and closes the window. Cancelling
 * closes it without writing them, and the destructor wipes the PIN, so whoever uses it has to take
 * it while the dialog still exists.
 */
#include <Qor/KMS/Plugin/GtkAssinaturaPinDlg.h>

#include <Qor/Excecoes.h>
#include <Qor/KMS/API/Credenciais/Credencial.h>
#include <Qor/KMS/Internacionalizacao.h>
#include <Qor/KMS/Plugin/CallbackGtk.h>
#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/KMS/Plugin/PeriodoPreAutorizacao.h>
#include <Qor/KMS/Plugin/QorMensagens.h>
#include <Qor/KMS/Plugin/RotuloAssinatura.h>

#include <Poco/Logger.h>

namespace Qor::KMS::Plugin {

namespace {

const char* const kLogConfirma = "Qor::KMS::Plugin::GtkAssinaturaPinDlg::callback_btAssinar";

const char* i18n(const char* texto)
{
    return Internacionalizacao::i18n(texto);
}

} // namespace

GtkAssinaturaPinDlg::GtkAssinaturaPinDlg(std::shared_ptr<API::Chave> chave, API::TermoDeAutorizacao& termo, int tipo)
    : QorGtkDlg("autorizarAssinaturaPinDlg", Internacionalizacao::i18n("Autorização de assinatura")), tipo_(tipo)
{
    obtemWidgets({{"label_aplicacao", &labelAplicacao_},
                  {"label_nomeCertificado", &labelNomeCertificado_},
                  {"info_certificado", &infoCertificado_},
                  {"info_descricao", &infoDescricao_},
                  {"info_preautorizar", &infoPreautorizar_},
                  {"info_pin", &infoPin_},
                  {"box_descricao", &boxDescricao_},
                  {"box_preAutorizacao", &boxPreAutorizacao_},
                  {"entry_descricao", &entryDescricao_},
                  {"combo_preautorizacao", &comboPreautorizacao_},
                  {"entry_pin", &entryPin_},
                  {"bt_cancelar", &btCancelar_},
                  {"bt_assinar", &btAssinar_}});
    // GTK does not use the builder id as the widget name by itself, and style rules written as
    // #name match the widget name.
    for (GtkWidget* w : {labelAplicacao_, labelNomeCertificado_, infoCertificado_, infoDescricao_, infoPreautorizar_,
                         infoPin_, entryDescricao_, comboPreautorizacao_, entryPin_, btCancelar_, btAssinar_})
        gtk_widget_set_name(w, gtk_buildable_get_name(GTK_BUILDABLE(w)));
    protegeEntrada(entryPin_);

    RotuloAssinatura::dicaCertificado(infoCertificado_, chave->getUuid());
    gtk_widget_set_tooltip_text(
        infoDescricao_, i18n("A descrição da assinatura será utilizada no histórico de operações do certificado."));
    gtk_widget_set_tooltip_text(infoPreautorizar_, i18n("Ao pré-autorizar assinaturas, você habilita esta aplicação a "
                                                        "assinar sem solicitar senhas pelo período selecionado."));
    gtk_widget_set_tooltip_text(infoPin_, i18n("Senha de autorização para o uso de seu certificado (PIN)"));

    // The week entry goes in before the switch, so the list is complete when the stored choice is
    // selected.
    PeriodoPreAutorizacao::acrescentaSemana(comboPreautorizacao_);
    // The kind decides which rows the user may touch. For example, DLG_PRE_AUTORIZACAO hides both
    // description and period, leaving the PIN as the one entry to fill; an unlisted kind keeps the
    // rows as the layout has them.
    switch (tipo) {
    case DLG_ASSINATURA:
        PeriodoPreAutorizacao::selecionaGuardado(comboPreautorizacao_);
        break;
    case DLG_PRE_AUTORIZACAO:
        gtk_widget_hide(boxDescricao_);
        gtk_widget_hide(boxPreAutorizacao_);
        gtk_button_set_label(GTK_BUTTON(btAssinar_), i18n("Pré-autorizar"));
        break;
    case DLG_ASSINATURA_SEM_PRE_AUTORIZACAO:
        // "Only sign": the greyed row says so, and no period is sent.
        gtk_combo_box_set_active(GTK_COMBO_BOX(comboPreautorizacao_), 0);
        gtk_widget_set_sensitive(boxPreAutorizacao_, FALSE);
        break;
    default:
        break;
    }

    const API::Certificado* certificado = chave->getCertificado().get();
    RotuloAssinatura::preenche(labelAplicacao_, termo.getAplicacao(), 16);
    RotuloAssinatura::preenche(labelNomeCertificado_,
                               RotuloAssinatura::nomeCertificado(chave->getIdentificador(), certificado), 16);
    gtk_entry_set_text(GTK_ENTRY(entryDescricao_), termo.getDescricao().c_str());

    CallbackGtk::conecta(btCancelar_, "clicked", [this](GtkButton*) { finalizaDlg(); });
    CallbackGtk::conecta(btAssinar_, "clicked", [this](GtkButton*) { callback_btAssinar(); });
    // Enter in the PIN entry reaches the callback even while the button is disabled, which is why
    // the callback repeats the checks on the entries.
    CallbackGtk::conecta(entryPin_, "activate", [this](GtkEntry*) { callback_btAssinar(); });
    // After each change, not each key release: a paste or a deletion by the mouse counts too.
    for (GtkWidget* entrada : {entryPin_, entryDescricao_})
        CallbackGtk::conecta(entrada, "changed", [this](GtkEditable*) { avaliaBotao(); });

    Poco::Logger::get("Qor::KMS::Plugin::GtkAssinaturaPinDlg::GtkAssinaturaPinDlg")
        .information("Diálogo de assinatura com PIN exibido para o certificado '" +
                     RotuloAssinatura::nomeParaLog(chave->getIdentificador(), certificado) +
                     "' solicitado pela aplicação '" + termo.getAplicacao() + "'.");
    // The description was filled in before the "changed" handlers were connected, so avaliaBotao
    // has not run yet. Nothing above fills the PIN, hence the button starts disabled whatever the
    // description holds.
    gtk_widget_set_sensitive(btAssinar_, FALSE);
    gtk_widget_grab_focus(entryPin_);
}

GtkAssinaturaPinDlg::~GtkAssinaturaPinDlg()
{
    API::Credenciais::apagaSegredo(pin);
}

// A pre-authorisation hides the description: it cannot be asked for.
bool GtkAssinaturaPinDlg::descricaoExigida() const
{
    return tipo_ != DLG_PRE_AUTORIZACAO;
}

// Asks the entries for their lengths, so the PIN is not copied at each keystroke. With an
// 8-character description and no PIN the button stays off; one PIN character turns it on. For a
// pre-authorisation the PIN length alone decides.
void GtkAssinaturaPinDlg::avaliaBotao()
{
    const bool descricao = !descricaoExigida() || gtk_entry_get_text_length(GTK_ENTRY(entryDescricao_)) > 0;
    gtk_widget_set_sensitive(btAssinar_, descricao && gtk_entry_get_text_length(GTK_ENTRY(entryPin_)) > 0);
}

void GtkAssinaturaPinDlg::callback_btAssinar()
{
    // The description is stored before the checks, so a refused confirmation has already replaced
    // it, while pin and segundosPreAutorizacao keep their former values until all checks pass.
    descricao = gtk_entry_get_text(GTK_ENTRY(entryDescricao_));
    if (descricao.empty() && descricaoExigida()) {
        QorMensagens::exibeAlerta(i18n("Para realizar a assinatura deve ser informado uma descrição."),
                                  i18n("Atenção!"), obtemJanela());
        return;
    }
    if (gtk_entry_get_text_length(GTK_ENTRY(entryPin_)) == 0) {
        QorMensagens::exibeAlerta(i18n("Para realizar a assinatura deve ser informado a senha do compartimento (PIN)."),
                                  i18n("Atenção"), obtemJanela());
        return;
    }
    // Kinds 1 and 2 offer no period: a hidden or greyed entry is no choice of the user's.
    std::uint32_t segundos = 0;
    if (tipo_ == DLG_ASSINATURA) {
        try {
            // An unreadable period raises ExcecaoSistema: the user is told and the window stays
            // open for another choice.
            segundos = PeriodoPreAutorizacao::segundos(comboPreautorizacao_, kLogConfirma);
        } catch (const Qor::ExcecaoSistema&) {
            QorMensagens::exibeAlerta(i18n("Período de pré-autorização inválido."), i18n("Atenção!"), obtemJanela());
            return;
        }
        // Reached only once the period has been read, so an invalid selection is not remembered
        // for the next dialog.
        PeriodoPreAutorizacao::guardaSelecionado(comboPreautorizacao_);
    }
    // The old PIN is wiped first because the assignment alone could free or partly reuse its
    // buffer and leave the former characters in memory.
    API::Credenciais::apagaSegredo(pin);
    pin = gtk_entry_get_text(GTK_ENTRY(entryPin_));
    segundosPreAutorizacao = segundos;
    Poco::Logger::get(kLogConfirma)
        .information("Usuário confirmou a assinatura com PIN. Descrição: '" + descricao + "'.");
    finalizaDlg();
}

} // namespace Qor::KMS::Plugin
