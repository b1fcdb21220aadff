// The main window's side panels: a key's information panel and its pre-authorisation panel, and
// the pre-authorisation and revocation they lead to.
#include <Qor/KMS/Plugin/QorTascorDlg.h>

#include "QorTascorDlgComum.h"

#include <Qor/Excecoes.h>
#include <Qor/KMS/API/ContextoDeAssinatura.h>
#include <Qor/KMS/API/TermoDePreAutorizacao.h>
#include <Qor/KMS/App/OperacoesWebServiceApp.h>
#include <Qor/KMS/Conf/InstallConf.h>
#include <Qor/KMS/Conf/RestricaoDeUsoTexto.h>
#include <Qor/KMS/Conf/Util.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Internacionalizacao.h>
#include <Qor/KMS/Plugin/CallbackGtk.h>
#include <Qor/KMS/Plugin/ConfirmaDlg.h>
#include <Qor/KMS/Plugin/Excecoes.h>
#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/KMS/Plugin/ModeloListaChaves.h>
#include <Qor/KMS/Util.h>

#include <Poco/TaskManager.h>

#include <cstring>
#include <iterator>

namespace Qor::KMS::Plugin {

using Conf::VudIvaConf;
using namespace QorTascorDlgComum;
using namespace ModeloListaChaves;

namespace {

// The validity positions of the pre-authorisation panel, in seconds.
constexpr std::int64_t kValidades[] = {3600, 86400, 604800, 0};

} // namespace

// Takes down whichever panel is open and clears the panel pointers. With atrasado the visible
// panel stays in its container while the revealer closes; without it, it is removed at once, which
// is what a caller needs before it puts another panel there or rebuilds the rows.
void QorTascorDlg::escondePainel(bool atrasado)
{
    gtk_revealer_set_reveal_child(GTK_REVEALER(revealerCertificado_), FALSE);
    // When both exist the pre-authorisation panel is the one on screen.
    GtkWidget* painel = painelPreAutorizacao_ ? painelPreAutorizacao_ : painelInfo_;
    // The information panel waits aside, held by the window, while the pre-authorisation panel
    // shows.
    if (painelPreAutorizacao_ && painelInfo_ && !gtk_widget_get_parent(painelInfo_)) {
        // exibePainelPreAutorizacao took an extra reference before it removed this panel from the
        // container. Destroying the widget does not give that reference back, so it is dropped
        // here.
        gtk_widget_destroy(painelInfo_);
        g_object_unref(painelInfo_);
    }
    // The members are cleared before the removal, so from here on the window counts no panel as
    // open; the local pointer carries the widget to its removal.
    painelPreAutorizacao_ = nullptr;
    painelInfo_ = nullptr;
    // The action button is part of the information panel, so no row may keep a pointer to it.
    for (ItemCertificado& item : itensCertificado_)
        item.botaoAcaoInfo = nullptr;
    if (!painel)
        return;
    if (!atrasado) {
        // The parent is checked because removing a widget from a container it is not in is an
        // error in GTK.
        if (gtk_widget_get_parent(painel) == viewInfoCertificado_)
            gtk_container_remove(GTK_CONTAINER(viewInfoCertificado_), painel);
        return;
    }
    // The revealer's transition plays before the panel goes.
    removeComAtraso(viewInfoCertificado_, painel);
}

// A key counts as pre-authorised through a token of its own or through one of its compartment. The
// panel's button and the click on it both rely on this test, so a key without its own token can
// still offer revocation.
bool QorTascorDlg::temPreAutorizacao(const std::shared_ptr<API::Chave>& chave)
{
    VudIvaConf& conf = VudIvaConf::getInstance(false);
    if (conf.existeTokenAssinatura(chave->getUuid(), ""))
        return true;
    const auto c = chave->getCompartimento();
    // A key object that has no compartment at hand is resolved through the configuration by its
    // uuid.
    const std::string uuid = c ? c->getUuid() : conf.getUuidCompartimentoFromUuidChave(chave->getUuid());
    return conf.existeTokenAssinaturaCompartimento(uuid);
}

// Undoes what callback_bt_configura did to the row, returns the keyboard focus, hides the panel
// and clears the selection. With nothing selected and no panel open it changes nothing, so callers
// need not test first.
void QorTascorDlg::fechaPainel(bool atrasado)
{
    const int s = indiceSelecionado_;
    // The selection may be -1 or beyond the present rows, and a row that is not materialised has
    // no widgets to restore; in those cases the row is skipped but the panel still closes.
    if (s >= 0 && s < static_cast<int>(itensCertificado_.size()) && itensCertificado_[s].materializado()) {
        const ItemCertificado& item = itensCertificado_[s];
        // A running refresh keeps the focus its button lost for the button.
        const bool semFoco = !gtk_window_get_focus(GTK_WINDOW(obtemJanela())) && !focoNoAtualiza_;
        // Read before escondePainel clears the pointers, since afterwards there is no telling
        // whether the focus was inside the panel.
        const bool focoNoPainel = focoDentro(painelPreAutorizacao_ ? painelPreAutorizacao_ : painelInfo_);
        imagem(item.imgBtConfigura, "icon_config.png");
        dica(item.btConfigura, i18n("Opções do certificado"));
        desmarcaItem(s);
        // The keyboard comes back to where the panel was opened from, unless it is elsewhere
        // already (the search entry). A disabled row's button takes no focus: the switch that
        // disabled it does.
        GtkWidget* volta = item.btConfigura;
        // A switch request under way takes precedence over the row's own switch as the place for
        // the focus.
        if (!gtk_widget_is_sensitive(volta))
            volta = PedidoSwitch::emCurso() ? PedidoSwitch::emCurso() : item.switchAtivo;
        if (semFoco || focoNoPainel)
            gtk_widget_grab_focus(volta);
    }
    if (painelInfo_ || painelPreAutorizacao_)
        escondePainel(atrasado);
    indiceSelecionado_ = -1;
}

// Toggles the panel of row a. With row 2 open, a click on row 2 closes it with the transition and
// stops; a click on row 5 removes row 2's panel at once, so that the container is free, and then
// opens row 5's.
void QorTascorDlg::callback_bt_configura(int a)
{
    const int s = indiceSelecionado_;
    if (s != -1) {
        fechaPainel(a == s);
        if (a == s)
            return;
    }
    // Set before the panel is built, so that fechaPainel can find the row again.
    indiceSelecionado_ = a;
    exibeInfoCertificado(a);
    marcaItem(a);
    ItemCertificado& item = itemPronto(a);
    // The row's button now closes the panel, and its hint says so until fechaPainel puts the old
    // one back.
    dica(item.btConfigura, i18n("Fechar"));
    // Opened from the keyboard, the panel takes the focus: otherwise every row lies between
    // the user and the panel's buttons.
    if (peloTeclado())
        focaPrimeiroControle(painelInfo_);
}

// The index is not needed: fechaPainel works from indiceSelecionado_.
void QorTascorDlg::callback_bt_certInfo_fechar(int)
{
    fechaPainel(true);
}

// Builds the information panel anew from its layout, so that it shows the key and the store as
// they are now. Labels without a value are hidden, the action button is set to pre-authorise or
// revoke, and the panel goes into the container last.
void QorTascorDlg::exibeInfoCertificado(unsigned indice)
{
    ItemCertificado& item = itemPronto(static_cast<int>(indice));
    const std::shared_ptr<API::Chave> chave = item.chave;
    gtk_revealer_set_reveal_child(GTK_REVEALER(revealerCertificado_), TRUE);
    GtkBuilder* builder = carregaLayout("InfoCertificado");
    // Drops the builder on each way out, exceptions included. On the normal way the container
    // holds the panel by then, so the widgets outlive the builder.
    struct Libera {
        GtkBuilder* b;
        ~Libera() { g_object_unref(b); }
    } libera{builder};
    GtkWidget *box = nullptr, *boxInfo = nullptr, *fechar = nullptr, *acao = nullptr, *lbId = nullptr,
              *lbTamanho = nullptr, *lbEmissao = nullptr, *lbValidade = nullptr;
    obtemWidgets(builder, "InfoCertificado",
                 {{"box_infoCertificados", &box},
                  {"box_infoCertificado", &boxInfo},
                  {"bt_certInfo_fechar", &fechar},
                  {"bt_certInfo_preAutorizar", &acao},
                  {"label_identificadorCertificado", &lbId},
                  {"label_tamanhoChave", &lbTamanho},
                  {"label_emissaoCertificado", &lbEmissao},
                  {"label_validadeCertificado", &lbValidade}});
    // A panel closed with the transition may still be waiting in the container for its delayed
    // removal; that is finished before the new one takes its place.
    concluiRemocaoAtrasada();
    painelInfo_ = box;
    // The row needs this pointer before botaoRevogar or botaoPreAutorizar is called on it below.
    item.botaoAcaoInfo = acao;
    const auto& certificado = chave->getCertificado();
    if (identificaKms()) {
        gtk_label_set_text(GTK_LABEL(lbId), chave->getIdentificador().c_str());
        std::string tamanho;
        // The modulus size is in bytes: 256 gives 2048 bits. A size without a case of its own is
        // multiplied out, so 384 reads "RSA - 3072".
        switch (chave->tamanhoModulo()) {
        case 128: tamanho = i18n("RSA - 1024 (Fraco)"); break;
        case 256: tamanho = i18n("RSA - 2048 (Forte)"); break;
        case 512: tamanho = i18n("RSA - 4096 (Muito Forte)"); break;
        default: tamanho = "RSA - " + std::to_string(8 * chave->tamanhoModulo());
        }
        gtk_label_set_text(GTK_LABEL(lbTamanho), tamanho.c_str());
        if (certificado) {
            gtk_label_set_text(GTK_LABEL(lbEmissao), data(certificado->getNotBefore(), "%d/%m/%Y").c_str());
            gtk_label_set_text(GTK_LABEL(lbValidade), data(certificado->getNotAfter(), "%d/%m/%Y").c_str());
        }
    } else {
        gtk_widget_hide(boxInfo);
        // Hiding alone would not last: the gtk_widget_show_all at the end would show the box
        // again.
        gtk_widget_set_no_show_all(boxInfo, TRUE);
    }
    static const char* const campos[] = {"CN", "E", "O", "OU", "C", "ST", "L"};
    for (const char* lado : {"subject", "issuer"}) {
        // A key without certificate (pending or restricted) has no names to show.
        std::shared_ptr<API::DistinguishedName> dn;
        if (certificado)
            dn = std::strcmp(lado, "subject") == 0 ? certificado->getSubject() : certificado->getIssuer();
        for (const char* campo : campos) {
            // The widget names are put together from side and field, as in label_subject_CN for
            // the caption and label_subject_value_CN for its value. A new field needs both in the
            // layout, and a branch in the chain below, whose last case takes whatever is left as
            // the locality.
            GObject* nome = gtk_builder_get_object(builder, (std::string("label_") + lado + "_" + campo).c_str());
            GObject* valor = gtk_builder_get_object(builder, (std::string("label_") + lado + "_value_" + campo).c_str());
            // A pair the layout does not have in full is passed over.
            if (!nome || !valor)
                continue;
            std::string texto;
            if (dn) {
                const std::string f = campo;
                texto = f == "CN" ? dn->getCommonName() : f == "E" ? dn->getEmail() : f == "O" ? dn->getOrganization()
                      : f == "OU" ? dn->getOrganizationalUnit() : f == "C" ? dn->getCountry()
                      : f == "ST" ? dn->getState() : dn->getLocality();
            }
            // An empty value takes its caption with it, and no_show_all keeps both hidden through
            // the final show_all. Without a certificate this applies to all the names.
            if (texto.empty()) {
                gtk_widget_hide(GTK_WIDGET(nome));
                gtk_widget_hide(GTK_WIDGET(valor));
                gtk_widget_set_no_show_all(GTK_WIDGET(nome), TRUE);
                gtk_widget_set_no_show_all(GTK_WIDGET(valor), TRUE);
                continue;
            }
            // A long value is cut at about 40 characters, so the hint on both labels carries the
            // full text.
            gtk_label_set_ellipsize(GTK_LABEL(valor), PANGO_ELLIPSIZE_END);
            gtk_label_set_max_width_chars(GTK_LABEL(valor), 40);
            gtk_label_set_text(GTK_LABEL(valor), texto.c_str());
            const std::string d = std::string(gtk_label_get_text(GTK_LABEL(nome))) + " " + texto;
            dica(GTK_WIDGET(nome), d);
            dica(GTK_WIDGET(valor), d);
        }
    }
    if (temPreAutorizacao(chave))
        item.botaoRevogar();
    else
        item.botaoPreAutorizar();
    gtk_widget_set_name(fechar, "fBranco_lPreta");
    const int i = static_cast<int>(indice);
    // The handlers keep the row's index, not a reference to the item. That works because a
    // rebuild, which may renumber the rows, closes the panel first.
    CallbackGtk::conecta(fechar, "clicked", [this, i](GtkButton*) { callback_bt_certInfo_fechar(i); });
    CallbackGtk::conecta(acao, "clicked", [this, i](GtkButton*) {
        comAlerta("callback_bt_infoCert_acao", obtemJanela(), [&] { callback_bt_infoCert_acao(i); });
    });
    gtk_container_add(GTK_CONTAINER(viewInfoCertificado_), painelInfo_);
    gtk_widget_show_all(painelInfo_);
    // The row's icon turns into the closing one; fechaPainel sets icon_config.png back.
    imagem(item.imgBtConfigura, "icon_quit.png");
}

// Asks the store again at the click instead of trusting what the button says, since the
// pre-authorisation may have changed since the panel was drawn. Tasks still running are told to
// cancel before either way is taken.
void QorTascorDlg::callback_bt_infoCert_acao(int indice)
{
    Gui::getTaskManager().cancelAll();
    const auto chave = itensCertificado_.at(indice).chave;
    const bool tem = temPreAutorizacao(chave);
    logDe("callback_bt_infoCert_acao")
        .information("[KMS][REVOG] callback_bt_infoCert_acao: chave=" + chave->getUuid()
                     + " temPreAutorizacao=" + (tem ? "true" : "false"));
    if (tem)
        bt_infoCert_revogar(indice);
    else
        exibePainelPreAutorizacao(indice);
}

// Replaces the information panel with the form for pre-authorising the key. The information panel
// is kept aside, not destroyed, and both pointers stay set while the form shows.
void QorTascorDlg::exibePainelPreAutorizacao(int indice)
{
    const auto chave = itensCertificado_.at(indice).chave;
    // The panel's button that led here goes with the panel: the focus follows to the new one.
    const bool focoNoPainel = focoDentro(painelInfo_);
    if (painelInfo_ && gtk_widget_get_parent(painelInfo_) == viewInfoCertificado_) {
        // Removal drops the container's reference, which could be the last one. This one keeps the
        // panel alive until callback_bt_preAutorizar_voltar or escondePainel releases it.
        g_object_ref(painelInfo_);
        gtk_container_remove(GTK_CONTAINER(viewInfoCertificado_), painelInfo_);
    }
    GtkBuilder* builder = carregaLayout("preAutorizarAssinatura");
    struct Libera {
        GtkBuilder* b;
        ~Libera() { g_object_unref(b); }
    } libera{builder};
    GtkWidget *painel = nullptr, *lbCertificado = nullptr, *infoDescricao = nullptr, *infoCertificado = nullptr,
              *voltar = nullptr, *preAutorizar = nullptr;
    // The controls stored in members are read later by bt_infoCert_preAutorizar; they are valid as
    // long as this panel exists.
    obtemWidgets(builder, "preAutorizarAssinatura",
                 {{"box_preAutorizarAssinatura", &painel},
                  {"ck_preAutorizarCompartimento", &ckPreAutorizarCompartimento_},
                  {"box_preAutorizar_certificado", &boxPreAutorizarCertificado_},
                  {"entry_preAutorizar_descricao", &entryPreAutorizarDescricao_},
                  {"combo_preAutorizao_validade", &comboPreAutorizaoValidade_},
                  {"label_pre_certificado", &lbCertificado},
                  {"info_preAutorizar_descricao", &infoDescricao},
                  {"info_certificado", &infoCertificado},
                  {"bt_preAutorizar_voltar", &voltar},
                  {"bt_preAutorizar", &preAutorizar}});
    painelPreAutorizacao_ = painel;
    // The position chosen in this combo is used as an index into kValidades, so the order of the
    // entries must match that table.
    gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(comboPreAutorizaoValidade_), "1 Semana");
    const std::string rotulo = identificaKms() ? chave->getIdentificador() : nomeComum(*chave);
    gtk_label_set_text(GTK_LABEL(lbCertificado), rotulo.c_str());
    gtk_label_set_ellipsize(GTK_LABEL(lbCertificado), PANGO_ELLIPSIZE_END);
    gtk_label_set_max_width_chars(GTK_LABEL(lbCertificado), 36);
    dica(lbCertificado, rotulo);
    dica(infoDescricao, i18n("A descrição da assinatura será utilizada no histórico de operações do certificado."));
    // A key may have no certificate, and then this hint is left out.
    if (chave->getCertificado())
        dica(infoCertificado, Util::infoCertificado(*chave->getCertificado()));
    const std::string descricao =
        VudIvaConf::getInstance(false).autoPreencherPreAutorizacao()
            ? Internacionalizacao::i18n_args("Autorizar o usuário %s do computador %s a realizar assinaturas automaticamente.",
                                             Conf::Util::currentUserName(), Conf::Util::getComputerName())
            : std::string(i18n("Autorizar assinaturas."));
    gtk_entry_set_text(GTK_ENTRY(entryPreAutorizarDescricao_), descricao.c_str());
    gtk_widget_set_name(voltar, "fBranco_lPreta");
    gtk_container_add(GTK_CONTAINER(viewInfoCertificado_), painel);
    gtk_widget_show_all(painel);
    // The compartment choice is offered when the setting is "1"; ticking it disables the fields
    // that concern the single certificate. Otherwise the box is hidden, which has to come after
    // gtk_widget_show_all or it would appear again.
    if (Conf::InstallConf::getValue("PRE_AUTORIZAR_COMPARTIMENTO") == "1")
        CallbackGtk::conecta(ckPreAutorizarCompartimento_, "toggled", [this](GtkToggleButton* b) {
            gtk_widget_set_sensitive(boxPreAutorizarCertificado_, !gtk_toggle_button_get_active(b));
        });
    else
        gtk_widget_set_visible(ckPreAutorizarCompartimento_, FALSE);
    CallbackGtk::conecta(voltar, "clicked", [this, indice](GtkButton*) {
        comAlerta("callback_bt_preAutorizar_voltar", obtemJanela(), [&] { callback_bt_preAutorizar_voltar(indice); });
    });
    CallbackGtk::conecta(preAutorizar, "clicked", [this, indice](GtkButton*) {
        comAlerta("bt_infoCert_preAutorizar", obtemJanela(), [&] { bt_infoCert_preAutorizar(indice); });
    });
    // Return in the description goes on, as "Pré-autorizar" does: the panel's action.
    CallbackGtk::conecta(entryPreAutorizarDescricao_, "activate",
                         [preAutorizar](GtkEntry*) { gtk_widget_activate(preAutorizar); });
    gtk_widget_set_name(preAutorizar, "fLaranja_lBranca");
    // The new panel can take the focus now that its widgets are shown.
    if (focoNoPainel)
        focaPrimeiroControle(painel);
}

// Goes back by destroying both panels and building the information panel again, not by showing the
// one set aside, so its button reflects the present state of the store.
void QorTascorDlg::callback_bt_preAutorizar_voltar(int indice)
{
    // Read first, because destroying the panel takes the focus away with it.
    const bool focoNoPainel = focoDentro(painelPreAutorizacao_);
    if (painelPreAutorizacao_) {
        gtk_widget_destroy(painelPreAutorizacao_);
        painelPreAutorizacao_ = nullptr;
    }
    if (painelInfo_) {
        gtk_widget_destroy(painelInfo_);
        // Gives back the reference taken when the panel was set aside.
        g_object_unref(painelInfo_);
        painelInfo_ = nullptr;
    }
    exibeInfoCertificado(indice);
    if (focoNoPainel)
        focaPrimeiroControle(painelInfo_);
}

// Reads the form, then pre-authorises either the whole compartment or the single key. Usage
// restrictions are checked before the service is called, and the panel and rows are refreshed
// afterwards. Early returns leave the form open, so the user can change the choice.
void QorTascorDlg::bt_infoCert_preAutorizar(int indice)
{
    Poco::Logger& log = logDe("bt_infoCert_preAutorizar");
    Gui::getTaskManager().cancelAll();
    // The shared pointer is copied, so the key stays alive even if the rows are rebuilt during the
    // operation.
    const auto chave = itensCertificado_.at(indice).chave;
    const int posicao = gtk_combo_box_get_active(GTK_COMBO_BOX(comboPreAutorizaoValidade_));
    // GTK gives -1 when nothing is chosen. Positions 0 to 3 are accepted: position 1 stands for
    // 86400 seconds, position 3 for the value 0. The exception is thrown outside the try below, so
    // it reaches the caller instead of ending in the log there.
    if (posicao < 0 || posicao >= static_cast<int>(std::size(kValidades))) {
        log.error("Throw: ExcecaoSistema() ");
        throw Qor::ExcecaoSistema("");
    }
    const std::string aplicacao = i18n("!{APP_NAME}");
    // Copied out of the entry now, since the widget may be gone once the operation has run the
    // loop.
    const std::string descricao = gtk_entry_get_text(GTK_ENTRY(entryPreAutorizarDescricao_));
    const auto validade = static_cast<std::uint32_t>(kValidades[posicao]);
    VudIvaConf& conf = VudIvaConf::getInstance(false);
    const auto compartimento = conf.getCompartimentoDaChave(chave->getUuid(), false);
    // The operations run the window's loop while their tasks wait on the service.
    const Vida vida = vida_;
    try {
        // Visibility is tested as well: where the setting hides the box, the certificate's way is
        // taken whatever its state.
        if (gtk_widget_get_visible(ckPreAutorizarCompartimento_)
            && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(ckPreAutorizarCompartimento_))) {
            if (!compartimento) {
                log.error("Compartimento nulo ao tentar pré-autorizar assinaturas para o compartimento.");
                return;
            }
            // One restricted key blocks the whole compartment; the check stops at the first one
            // and names its product to the user.
            for (const auto& k : conf.getChaves(compartimento, false))
                if (k->possuiRestricaoUso()) {
                    log.warning("[TASCOR][restricaoDeUso] Pré-autorização de compartimento bloqueada: compartimento="
                                + compartimento->getUuid() + " chave_restrita=" + k->getUuid());
                    Gui::alertar(Conf::mensagemRestricaoDeUso(k->getProdutoRestricaoUso()), "Atenção!");
                    return;
                }
            log.information("Acessando a tela para pré-autorizar assinaturas para o compartimento: '"
                            + compartimento->getTitularNome() + "'");
            // This term carries no signing context, unlike the one for a single key below.
            const API::TermoDePreAutorizacao termo(aplicacao, descricao, 10000000, validade);
            App::OperacoesWebServiceApp::preAutorizaCompartimento(*compartimento, termo, obtemJanela());
            // The window may have been destroyed while the loop ran; no member may be touched
            // then.
            if (!*vida)
                return;
            // The token covers all the compartment's keys, so the whole list is rebuilt, which
            // also closes this panel.
            recarregaLista();
        } else {
            // Here just this key's own restriction counts; restricted neighbours do not matter.
            const auto restricao = conf.restricaoDeUsoChave(chave->getUuid());
            if (restricao.possuiRestricao) {
                log.warning("[TASCOR][restricaoDeUso] Pré-autorização por certificado bloqueada: chave=" + chave->getUuid()
                            + " produto='" + restricao.produto + "'");
                Gui::alertar(Conf::mensagemRestricaoDeUso(restricao.produto), "Atenção!");
                return;
            }
            const API::TermoDePreAutorizacao termo(aplicacao, descricao, 10000000, validade,
                                                   API::ContextoDeAssinatura(*chave, true));
            log.information("Acessando a tela para pré-autorizar assinaturas para o certificado: '"
                            + AtualizacaoCertificados::mascaraDocumento(
                                AtualizacaoCertificados::nomeSemDocumento(nomeDaChave(*chave)))
                            + "'");
            App::OperacoesWebServiceApp::preAutorizaPc(*compartimento, termo, obtemJanela());
            if (!*vida)
                return;
            // Builds the information panel anew, which also gives the row a new action button
            // before the lines below set it.
            callback_bt_preAutorizar_voltar(indice);
            atualizaIndicadores();
            // The service's answer may have stored nothing: the button says what the store holds.
            if (temPreAutorizacao(chave))
                itensCertificado_[indice].botaoRevogar();
            else
                itensCertificado_[indice].botaoPreAutorizar();
        }
        // Both ways end here after the operation; the early returns above do not pass through it.
        log.information("[TASCOR] bt_infoCert_preAutorizar: cancelando tasks residuais do OTP");
        Gui::getTaskManager().cancelAll();
    } catch (const ExcecaoOperacaoCancelada&) {
        // Cancelling is an ordinary outcome, so it is logged as information and the form stays as
        // it was.
        log.information("[TASCOR] Pré-autorização cancelada pelo usuário.");
    } catch (const std::exception& e) {
        // The failure ends here in the log and does not reach the alert wrapper around the click
        // handler.
        log.error(e.what());
    }
}

// Asks for confirmation, revokes, and then updates the list according to where the authorisation
// came from: a compartment's token calls for a full rebuild, a key's own for a change to its row.
void QorTascorDlg::bt_infoCert_revogar(int indice)
{
    Poco::Logger& log = logDe("bt_infoCert_revogar");
    const auto chave = itensCertificado_.at(indice).chave;
    // The uuid is kept because the index may no longer point to the same key after the dialog and
    // the service call.
    const std::string uuid = chave->getUuid();
    log.information("[KMS][REVOG] bt_infoCert_revogar: chave=" + uuid + " aguardando confirmação do usuário");
    bool confirmado = false;
    {
        // The block ends the dialog's life before the revocation starts.
        ConfirmaDlg confirma("", "", "");
        confirma.exibeDlg(obtemJanela(), true, false);
        confirmado = confirma.obtemConfirmacao();
    }
    if (!confirmado) {
        log.information("[KMS][REVOG] bt_infoCert_revogar: usuário cancelou a revogação de pré-autorização para a chave="
                        + uuid);
        return;
    }
    VudIvaConf& conf = VudIvaConf::getInstance(false);
    const auto c = chave->getCompartimento();
    // Has to be found out before revoking: afterwards the token may be gone and the store could no
    // longer tell which kind it was.
    const bool doCompartimento =
        conf.existeTokenAssinaturaCompartimento(c ? c->getUuid() : conf.getUuidCompartimentoFromUuidChave(uuid));
    log.information("[KMS][REVOG] bt_infoCert_revogar: confirmado, chave=" + uuid + " cn='"
                    + AtualizacaoCertificados::mascaraDocumento(AtualizacaoCertificados::nomeSemDocumento(nomeDaChave(*chave)))
                    + "' revogarTokenCompartimento=" + (doCompartimento ? "true" : "false"));
    // This copy of the life flag outlives the window, so it can still be asked after the call when
    // the window itself cannot.
    const Vida vida = vida_;
    const bool revogou = App::OperacoesWebServiceApp::autoRevogaAutorizacao(uuid, "", obtemJanela());
    log.information(std::string("[KMS][REVOG] bt_infoCert_revogar: autoRevogaAutorizacao retornou revogou=")
                    + (revogou ? "true" : "false") + " chave=" + uuid);
    // The revocation ran a loop of its own: the rows may have been rebuilt meanwhile.
    if (!*vida)
        return;
    // Other rows depended on the same token, so they are all rebuilt; if nothing was revoked, the
    // list is left alone.
    if (doCompartimento) {
        if (revogou)
            recarregaLista();
        return;
    }
    // The row is looked up by uuid, not by index. Its button changes when the service reports
    // success and the store holds no token for the key any more, so a remaining authorisation
    // still shows as revocable.
    for (ItemCertificado& item : itensCertificado_)
        if (item.chave->getUuid() == uuid && revogou && !temPreAutorizacao(item.chave))
            item.botaoPreAutorizar();
    atualizaIndicadores();
}

// Revokes for a whole compartment from its row in the list. An index outside the list throws at
// the first line, before the user is asked anything.
void QorTascorDlg::callback_bt_infoRevogarPreCompartimento(int indiceCompartimento)
{
    // Copied before the dialog runs its loop, since the compartment rows may be rebuilt while it
    // is open.
    const std::string uuid = itensCompartimento_.at(indiceCompartimento).compartimento->getUuid();
    bool confirmado = false;
    {
        ConfirmaDlg confirma("Revogar pré-autorização de assinatura",
                             "Você deseja revogar pré-autorização de assinatura para todos os certificados desse "
                             "compartimento?",
                             "Revogar");
        confirma.exibeDlg(obtemJanela(), true, false);
        confirmado = confirma.obtemConfirmacao();
    }
    // The service is not called unless the user confirmed, and the list is rebuilt when the
    // revocation succeeded; otherwise the rows stay as they are.
    if (confirmado && App::OperacoesWebServiceApp::autoRevogaAutorizacaoCompartimento(uuid, nullptr))
        recarregaLista();
}

} // namespace Qor::KMS::Plugin
