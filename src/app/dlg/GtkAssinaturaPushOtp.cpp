/*
 * Runs the window in which the user approves a signature or a pre-authorisation on a phone, by a
 * sent request or through a QR code. exibeAssinatura and exibePreAutorizacao build and show the
 * dialog through ThreadGtk, then copy the results out of App::AprovacaoCelular or throw
 * ExcecaoOperacaoCancelada. The approval does the sending; its reports come back through
 * CallbackGtk::posta and touch the dialog only while presenca_->vivo holds. The approval is opened
 * just before the window is shown, and closed by a cancel, after the display or by the destructor.
 */
#include <Qor/KMS/Plugin/GtkAssinaturaPushOtp.h>

#include <Qor/Excecoes.h>
#include <Qor/KMS/Conf/InstallConf.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Internacionalizacao.h>
#include <Qor/KMS/Plugin/CallbackGtk.h>
#include <Qor/KMS/Plugin/Excecoes.h>
#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/KMS/Plugin/PeriodoPreAutorizacao.h>
#include <Qor/KMS/Plugin/QorMensagens.h>
#include <Qor/KMS/Plugin/RotuloAssinatura.h>
#include <Qor/KMS/Plugin/ThreadGtk.h>

#include <Poco/Logger.h>

namespace Qor::KMS::Plugin {

namespace {

const char* i18n(const char* texto)
{
    return Internacionalizacao::i18n(texto);
}

Poco::Logger& logDe(const char* funcao)
{
    return Poco::Logger::get(std::string("Qor::KMS::Plugin::") + funcao);
}

// One row describes the look of one state. aplicaEstado leaves the frame unchanged for a state
// without a row, so a new Estado needs one here.
struct TextoEstado {
    GtkAssinaturaPushOtp::Estado estado;
    const char* adiciona;
    // Unused slots are nullptr and get skipped. Error rows drop only the "enviando_pronto" class:
    // they count on Enviando or ObtendoQrCode having removed the other two before.
    const char* remove[2];
    const char* texto;
    bool ampulheta;
};

// The status frame's states: style classes, text, hourglass.
const TextoEstado kEstados[] = {
    {GtkAssinaturaPushOtp::Estado::Pronto, "frame_info_enviando_pronto", {nullptr, nullptr}, "Aprovar via notificação no celular",
     false},
    {GtkAssinaturaPushOtp::Estado::Enviando, "frame_info_enviando_pronto",
     {"frame_info_solicitacao_enviada", "frame_info_erro"}, "Enviando solicitação.", true},
    {GtkAssinaturaPushOtp::Estado::Enviado, "frame_info_solicitacao_enviada", {"frame_info_enviando_pronto", nullptr},
     "Solicitação enviada para o seu\nsmartphone.", false},
    {GtkAssinaturaPushOtp::Estado::ErroEnvio, "frame_info_erro", {"frame_info_enviando_pronto", nullptr},
     "Erro ao enviar solicitação.", false},
    {GtkAssinaturaPushOtp::Estado::EnvioOcupado, "frame_info_erro", {"frame_info_enviando_pronto", nullptr},
     "Erro ao enviar solicitação.\nUma solicitação anterior\nainda está sendo enviada.", false},
    {GtkAssinaturaPushOtp::Estado::QrCodeOcupado, "frame_info_erro", {"frame_info_enviando_pronto", nullptr},
     "Uma solicitação anterior de\nQR Code ainda está em curso.", false},
    {GtkAssinaturaPushOtp::Estado::ErroEnvioDemorado, "frame_info_erro", {"frame_info_enviando_pronto", nullptr},
     "Erro ao enviar solicitação.\nO serviço de login está demorando\na responder. Tente novamente.", false},
    {GtkAssinaturaPushOtp::Estado::ObtendoQrCode, "frame_info_enviando_pronto",
     {"frame_info_solicitacao_enviada", "frame_info_erro"}, "Obtendo QR Code.\nAguarde.", true},
    {GtkAssinaturaPushOtp::Estado::ErroQrCode, "frame_info_erro", {"frame_info_enviando_pronto", nullptr},
     "Erro ao obter o QR Code.\nTente novamente.", false},
    {GtkAssinaturaPushOtp::Estado::ErroQrCodeDemorado, "frame_info_erro", {"frame_info_enviando_pronto", nullptr},
     "Erro ao obter o QR Code.\nO serviço de login está demorando\na responder. Tente novamente.", false},
    {GtkAssinaturaPushOtp::Estado::ErroEnvioSemResposta, "frame_info_erro", {"frame_info_enviando_pronto", nullptr},
     "Erro ao enviar solicitação.\nO serviço não respondeu a tempo.\nTente novamente.", false},
    {GtkAssinaturaPushOtp::Estado::ErroQrCodeSemResposta, "frame_info_erro", {"frame_info_enviando_pronto", nullptr},
     "Erro ao obter o QR Code.\nO serviço não respondeu a tempo.\nTente novamente.", false},
};

} // namespace

// Signature request: the context is copied into shared ownership, so the approval does not depend
// on the caller's reference. The final 0 means that the term sets no period and the list on screen
// decides.
GtkAssinaturaPushOtp::GtkAssinaturaPushOtp(const API::Compartimento& compartimento,
                                           const API::ContextoDeAssinatura& contexto, API::TermoDeAutorizacao& termo,
                                           int tipo)
    : GtkAssinaturaPushOtp(compartimento, termo,
                           Dados{compartimento, std::make_shared<API::ContextoDeAssinatura>(contexto),
                                 termo.getAplicacao(), contexto.getUuidChave(), contexto.getIdentificadorDaChave(), tipo},
                           0)
{
}

// Pre-authorisation request: the null context later makes montaWidgets hide the description and
// period rows, since the period comes from the term itself.
GtkAssinaturaPushOtp::GtkAssinaturaPushOtp(const API::Compartimento& compartimento, API::TermoDePreAutorizacao& termo)
    : GtkAssinaturaPushOtp(compartimento, termo,
                           Dados{compartimento, nullptr, termo.getAplicacao(), termo.uuidChave(),
                                 termo.identificadorChave(), DLG_PRE_AUTORIZACAO},
                           termo.getValidadeSegundos())
{
}

// Both public constructors end here. Just a pointer to termo is kept, so the term must outlive the
// dialog. The approval has to exist before montaWidgets runs, because the handlers connected there
// use it.
GtkAssinaturaPushOtp::GtkAssinaturaPushOtp(const API::Compartimento&, API::TermoDeAutorizacao& termo, Dados dados,
                                           std::uint32_t segundosTermo)
    : QorGtkDlg("autorizarAssinaturaOtpDlg", Internacionalizacao::i18n("Autorização de assinatura")), termo_(&termo),
      segundosTermo_(segundosTermo), presenca_(std::make_shared<Presenca>())
{
    // Presenca is shared with the posted callbacks and may outlive the dialog. Its plain pointer
    // back to the dialog may be followed only while vivo is true, which is why each callback tests
    // that first.
    presenca_->dlg = this;
    // The reports come from the approval's tasks: each is shown on the GTK thread, and only
    // while this dialog exists and waits.
    App::AprovacaoCelular::Relatos relatos;
    relatos.etapa = [presenca = presenca_](Estado novo) {
        CallbackGtk::posta([presenca, novo] {
            if (presenca->vivo && presenca->dlg->aprovacao_->aberta())
                presenca->dlg->aplicaEstado(novo);
        });
    };
    // Calls the base class's finalizaDlg on purpose: the override would cancel the tasks and could
    // mark a finished approval as cancelled. For the same reason it does not ask whether the
    // approval is still open.
    relatos.concluida = [presenca = presenca_] {
        CallbackGtk::posta([presenca] {
            if (presenca->vivo)
                presenca->dlg->QorGtkDlg::finalizaDlg();
        });
    };
    relatos.semPreAutorizacao = [presenca = presenca_] {
        CallbackGtk::posta([presenca] {
            if (presenca->vivo && presenca->dlg->aprovacao_->aberta())
                presenca->dlg->semPreAutorizacao();
        });
    };
    relatos.desistida = [presenca = presenca_] {
        CallbackGtk::posta([presenca] {
            if (!presenca->vivo)
                return;
            // Set before closing, so the outcome counts as a cancel even if encerra() in
            // finalizaDlg returns false.
            presenca->dlg->cancelado_ = true;
            presenca->dlg->finalizaDlg();
        });
    };
    aprovacao_ = std::make_shared<App::AprovacaoCelular>(std::move(dados), std::move(relatos));
    montaWidgets();
}

void GtkAssinaturaPushOtp::montaWidgets()
{
    obtemWidgets({{"label_aplicacao", &labelAplicacao_},
                  {"label_nomeCertificado", &labelNomeCertificado_},
                  {"label_informativo", &labelInformativo_},
                  {"entry_descricao", &entryDescricao_},
                  {"label_preAutorizar", &labelPreAutorizar_},
                  {"combo_preautorizacao", &comboPreautorizacao_},
                  {"frame_info", &frameInfo_},
                  {"img_ampulheta", &imgAmpulheta_},
                  {"box_descricao", &boxDescricao_},
                  {"box_PreAutorizar", &boxPreAutorizar_},
                  {"bt_cancelar", &btCancelar_},
                  {"bt_offline", &btOffline_},
                  {"bt_enviarSolicitacao", &btEnviarSolicitacao_},
                  {"label_btEnviarSolicitacao", &labelBtEnviarSolicitacao_},
                  {"info_certificado", &infoCertificado_},
                  {"info_descricao", &infoDescricao_},
                  {"info_preautorizar", &infoPreautorizar_}});
    RotuloAssinatura::dicaCertificado(infoCertificado_, dados().uuidChave);
    gtk_widget_set_tooltip_text(
        infoDescricao_, i18n("A descrição da assinatura será utilizada no histórico de operações do certificado."));
    gtk_widget_set_tooltip_text(
        infoPreautorizar_,
        i18n("Pré-autorizar a aplicação para realizar assinaturas sem exigir novamente a autenticação."));
    for (GtkWidget* w : {frameInfo_, btCancelar_, btOffline_, btEnviarSolicitacao_})
        gtk_widget_set_name(w, gtk_buildable_get_name(GTK_BUILDABLE(w)));
    // The hidden button still matters: its sensitivity is the switch that
    // callback_btEnviaSolicitacao consults before sending, whether the request came from the frame
    // or from Enter.
    gtk_widget_hide(btEnviarSolicitacao_);

    gtk_image_set_from_file(GTK_IMAGE(imgAmpulheta_), (diretorioResources() + "ampulheta16.gif").c_str());
    aplicaEstado(Estado::Pronto);

    PeriodoPreAutorizacao::acrescentaSemana(comboPreautorizacao_);
    // Entry 1 is the starting choice. The switch further down replaces it with the stored one for
    // DLG_ASSINATURA and with entry 0 when no pre-authorisation is allowed.
    gtk_combo_box_set_active(GTK_COMBO_BOX(comboPreautorizacao_), 1);

    // A certificate that cannot be read does not stop the dialog: the pointer stays null and
    // nomeCertificado receives null along with the key's identifier.
    std::unique_ptr<API::Certificado> certificado;
    try {
        certificado = std::make_unique<API::Certificado>(
            Conf::VudIvaConf::getInstance(false).getCertificadoChave(dados().uuidChave));
    } catch (const std::exception&) {
        // Named by its identifier.
    }
    RotuloAssinatura::preenche(labelAplicacao_, termo_->getAplicacao(), 30);
    RotuloAssinatura::preenche(labelNomeCertificado_,
                               RotuloAssinatura::nomeCertificado(dados().identificadorChave, certificado.get()), 30);
    gtk_entry_set_text(GTK_ENTRY(entryDescricao_), termo_->getDescricao().c_str());
    // The installation may name the offline approval; "0" or nothing keeps the layout's caption.
    const std::string rotuloOffline = Conf::InstallConf::getValue("DLG_AUTENTICACAO_OTP_CELULAR_OFF");
    if (!rotuloOffline.empty() && rotuloOffline != "0")
        gtk_button_set_label(GTK_BUTTON(btOffline_), rotuloOffline.c_str());

    // Records widget and handler id, so that desconectaSinais can undo the connection. The
    // handlers capture this, so a new one must be connected through liga too, or it could run
    // after the dialog is gone.
    const auto liga = [this](GtkWidget* w, gulong id) { sinais_.emplace_back(w, id); };
    // Losing the window counts as pressing cancel, so the approval is closed and its tasks are
    // cancelled in that case too.
    liga(obtemJanela(), CallbackGtk::conecta(obtemJanela(), "destroy", [this](GtkWidget*) { callback_btCancela(); }));
    liga(btCancelar_, CallbackGtk::conecta(btCancelar_, "clicked", [this](GtkButton*) { callback_btCancela(); }));
    liga(btOffline_, CallbackGtk::conecta(btOffline_, "clicked", [this](GtkButton*) { callback_btOffline(); }));
    // Despite its name the frame emits "clicked": it is what the user presses to send, as the real
    // send button is hidden.
    liga(frameInfo_,
         CallbackGtk::conecta(frameInfo_, "clicked", [this](GtkButton*) { callback_btEnviaSolicitacao(); }));
    liga(btEnviarSolicitacao_, CallbackGtk::conecta(btEnviarSolicitacao_, "clicked",
                                                    [this](GtkButton*) { callback_btEnviaSolicitacao(); }));
    liga(entryDescricao_,
         CallbackGtk::conecta(entryDescricao_, "activate", [this](GtkEntry*) { callback_btEnviaSolicitacao(); }));
    // A changed request may be sent at once, even within the pause after a send.
    liga(entryDescricao_, CallbackGtk::conecta(entryDescricao_, "changed", [this](GtkEditable*) {
             gtk_widget_set_sensitive(btEnviarSolicitacao_, TRUE);
         }));
    liga(comboPreautorizacao_, CallbackGtk::conecta(comboPreautorizacao_, "changed", [this](GtkComboBox*) {
             gtk_widget_set_sensitive(btEnviarSolicitacao_, TRUE);
         }));
    // A key held down repeats its press: Enter or Space held sends once, however long.
    GtkWidget* janela = obtemJanela();
    // TRUE stops the event. The first press of Enter is inserted into teclasSeguradas_ and passes;
    // a repeat finds it there, the insertion fails and the press is swallowed. Space is let
    // through while an editable widget has the focus, so it can still be typed repeatedly. Other
    // keys are never stored, as ativa is tested first.
    liga(janela, CallbackGtk::conecta(janela, "key-press-event", [this](GtkWidget* w, GdkEventKey* e) -> gboolean {
             const Tecla t = tecla(e);
             const bool ativa = t == Tecla::Confirma
                                || (t == Tecla::Espaco && !GTK_IS_EDITABLE(gtk_window_get_focus(GTK_WINDOW(w))));
             return ativa && !teclasSeguradas_.insert(e->keyval).second;
         }));
    // Forgetting the key on release lets the next press count as a new one. Erasing a key that was
    // not stored does nothing, so no test is needed.
    liga(janela, CallbackGtk::conecta(janela, "key-release-event", [this](GtkWidget*, GdkEventKey* e) -> gboolean {
             teclasSeguradas_.erase(e->keyval);
             return FALSE;
         }));
    // Its release may go to another window.
    liga(janela, CallbackGtk::conecta(janela, "focus-out-event", [this](GtkWidget*, GdkEventFocus*) -> gboolean {
             teclasSeguradas_.clear();
             return FALSE;
         }));

    // Must follow the connections above only in the sense that a selection changed here already
    // fires "changed", which merely enables the send button.
    switch (dados().tipo) {
    case DLG_ASSINATURA:
        PeriodoPreAutorizacao::selecionaGuardado(comboPreautorizacao_);
        break;
    case DLG_PRE_AUTORIZACAO:
        gtk_widget_hide(boxPreAutorizar_);
        break;
    case DLG_ASSINATURA_SEM_PRE_AUTORIZACAO:
        semPreAutorizacao();
        break;
    default:
        break;
    }
    // Without a context there is nothing to describe and no period to choose, so both rows go and
    // the focus moves to the frame, where Enter sends. A pre-authorisation that does carry a
    // context keeps its description row.
    if (dados().contexto) {
        gtk_widget_grab_focus(entryDescricao_);
    } else {
        gtk_widget_hide(boxDescricao_);
        gtk_widget_hide(boxPreAutorizar_);
        gtk_widget_grab_focus(frameInfo_);
    }
}

// The order matters. Signals go first, so that destroying the window cannot call back into a
// dialog being torn down; then the approval is closed and vivo cleared, which turns callbacks
// already posted into no-ops; the tasks are cancelled last.
GtkAssinaturaPushOtp::~GtkAssinaturaPushOtp()
{
    desconectaSinais();
    aprovacao_->encerra();
    presenca_->vivo = false;
    aprovacao_->cancelaTarefas();
    // Only a choice the user could make is remembered.
    if (aprovacao_->tipo() == DLG_ASSINATURA) {
        // An exception leaving a destructor would end the program, so a failure to store the
        // choice is just logged.
        try {
            PeriodoPreAutorizacao::guardaSelecionado(comboPreautorizacao_);
        } catch (const std::exception& e) {
            logDe("GtkAssinaturaPushOtp::~GtkAssinaturaPushOtp").warning(e.what());
        }
    }
}

// Called while the widgets are set up and again if the approval reports that no pre-authorisation
// is possible. Moving the selection to entry 0 fires "changed", so it also enables the send
// button.
void GtkAssinaturaPushOtp::semPreAutorizacao()
{
    // "Only sign": the greyed row says so, and no period is sent.
    gtk_combo_box_set_active(GTK_COMBO_BOX(comboPreautorizacao_), 0);
    for (GtkWidget* w : {labelPreAutorizar_, comboPreautorizacao_, infoPreautorizar_})
        gtk_widget_set_sensitive(w, FALSE);
}

void GtkAssinaturaPushOtp::desconectaSinais()
{
    for (const auto& [widget, id] : sinais_)
        CallbackGtk::desconecta(widget, id);
    // Emptying the list makes a second call harmless: no handler id is disconnected twice.
    sinais_.clear();
}

std::list<Poco::AutoPtr<Poco::Task>> GtkAssinaturaPushOtp::tarefas() const
{
    return aprovacao_->monitores();
}

// A period fixed by the term wins: with 3600 there, 3600 is returned whatever the list shows. With
// 0, every kind but DLG_ASSINATURA gives 0, and that kind reads the list, which may throw
// ExcecaoSistema.
unsigned int GtkAssinaturaPushOtp::tempoPreAutorizacao() const
{
    if (segundosTermo_ != 0)
        return segundosTermo_;
    if (aprovacao_->tipo() != DLG_ASSINATURA)
        return 0;
    return PeriodoPreAutorizacao::segundos(comboPreautorizacao_,
                                           "Qor::KMS::Plugin::GtkAssinaturaPushOtp::tempoPreAutorizacao");
}

// Fills p from the widgets for both ways of approving. On an invalid period it alerts the user and
// returns false before the description is read, and the caller must then drop the request. An
// empty description is passed on as it is.
bool GtkAssinaturaPushOtp::pedido(Pedido& p)
{
    try {
        p.segundos = tempoPreAutorizacao();
    } catch (const Qor::ExcecaoSistema&) {
        QorMensagens::exibeAlerta(i18n("Período de pré-autorização inválido."), i18n("Atenção!"), obtemJanela());
        return false;
    }
    p.descricao = gtk_entry_get_text(GTK_ENTRY(entryDescricao_));
    return true;
}

// The path for every close that is not a reported result. encerra() returning true means that this
// call ended the approval, so the dialog is marked cancelled; false means that it had already
// ended, and its result stands.
void GtkAssinaturaPushOtp::finalizaDlg()
{
    aprovacao_->cancelaTarefas();
    // A result that arrived first wins: the close it posted is this one.
    if (aprovacao_->encerra())
        cancelado_ = true;
    QorGtkDlg::finalizaDlg();
}

void GtkAssinaturaPushOtp::callback_btCancela()
{
    logDe("GtkAssinaturaPushOtp::callback_btCancela").information("[OTP] Usuário cancelou a solicitação OTP.");
    finalizaDlg();
}

void GtkAssinaturaPushOtp::callback_btEnviaSolicitacao()
{
    // The frame and Enter reach this method without passing through the button, so its disabled
    // state must be tested here for the pause after a send to hold.
    if (!gtk_widget_get_sensitive(btEnviarSolicitacao_))
        return;
    Pedido p;
    if (!pedido(p))
        return;
    // A click while this dialog's own send is still being made (the second of a double
    // click) is not a new request.
    if (!aprovacao_->envia(p))
        return;
    logDe("GtkAssinaturaPushOtp::callback_btEnviaSolicitacao")
        .information("[OTP][SEND] Usuário enviou solicitação OTP. tempoPre=" + std::to_string(p.segundos));
}

// Does not consult the send button, so a QR code can be requested even during the pause that
// follows a sent request.
void GtkAssinaturaPushOtp::callback_btOffline()
{
    Pedido p;
    if (!pedido(p))
        return;
    aprovacao_->solicitaQrCode(p);
}

// Restyles the status frame from the table, then sets whether a new send is allowed. Old classes
// are removed before the new one is added, so that two looks do not compete.
void GtkAssinaturaPushOtp::aplicaEstado(Estado novo)
{
    for (const TextoEstado& e : kEstados) {
        if (e.estado != novo)
            continue;
        GtkStyleContext* estilo = gtk_widget_get_style_context(frameInfo_);
        for (const char* classe : e.remove)
            if (classe)
                gtk_style_context_remove_class(estilo, classe);
        gtk_style_context_add_class(estilo, e.adiciona);
        // Only the Pronto caption goes through i18n; the other texts are shown exactly as the
        // table has them.
        gtk_label_set_text(GTK_LABEL(labelInformativo_), novo == Estado::Pronto ? i18n(e.texto) : e.texto);
        gtk_widget_set_visible(imgAmpulheta_, e.ampulheta);
    }
    // After a successful send the button stays disabled for 2000 ms, unless an edit enables it
    // sooner. The four send errors enable it at once, so the user can retry; the QR code states
    // leave it as it was.
    if (novo == Estado::Enviado) {
        gtk_widget_set_sensitive(btEnviarSolicitacao_, FALSE);
        CallbackGtk::postaApos(2000, [presenca = presenca_] {
            if (presenca->vivo && presenca->dlg->aprovacao_->aberta())
                gtk_widget_set_sensitive(presenca->dlg->btEnviarSolicitacao_, TRUE);
        });
    } else if (novo == Estado::ErroEnvio || novo == Estado::EnvioOcupado
               || novo == Estado::ErroEnvioDemorado || novo == Estado::ErroEnvioSemResposta) {
        gtk_widget_set_sensitive(btEnviarSolicitacao_, TRUE);
    }
}

// abre() has to come first, since state reports are dropped while the approval is not open. The
// last encerra() covers a window closed by some way that did not end the approval; its return
// value is ignored, so it does not mark a cancel.
void GtkAssinaturaPushOtp::preparaExibicao(GtkWidget* pai)
{
    aprovacao_->abre();
    exibeDlg(pai, true, false);
    aprovacao_->encerra();
}

// The output arguments are written only on success. On a cancel the exception is thrown before the
// first assignment, so they keep what the caller put in them.
void GtkAssinaturaPushOtp::exibeAssinatura(const API::Compartimento& compartimento,
                                           const API::ContextoDeAssinatura& contexto, API::TermoDeAutorizacao& termo,
                                           unsigned int& tempo, std::list<std::vector<unsigned char>>& assinaturas,
                                           std::shared_ptr<API::Credenciais::TokenAssinatura>& token,
                                           std::shared_ptr<ByteArray>& qrCode, int tipo)
{
    ThreadGtk::executa([&] {
        GtkAssinaturaPushOtp dlg(compartimento, contexto, termo, tipo);
        dlg.preparaExibicao(nullptr);
        const App::AprovacaoCelular& aprovacao = *dlg.aprovacao_;
        // One kind of result is enough. An empty signature list and no token still count as
        // success if a QR code arrived, and the caller then goes on with that.
        if (dlg.cancelado_ || (aprovacao.assinaturas().empty() && !aprovacao.token() && !aprovacao.qrCode()))
            throw ExcecaoOperacaoCancelada();
        assinaturas = aprovacao.assinaturas();
        token = aprovacao.token();
        qrCode = aprovacao.qrCode();
        // Description and period come from the request that was completed, not from the widgets,
        // which the user may have edited after sending.
        termo.setDescricao(aprovacao.pedidoConcluido().descricao);
        tempo = aprovacao.pedidoConcluido().segundos;
    });
}

// Like exibeAssinatura, but a pre-authorisation yields no signatures, so just a token or a QR code
// counts as a result. The period is not handed back because the term supplied it.
std::shared_ptr<API::Credenciais::TokenAssinatura>
GtkAssinaturaPushOtp::exibePreAutorizacao(const API::Compartimento& compartimento, API::TermoDePreAutorizacao& termo,
                                          std::shared_ptr<ByteArray>& qrCode, GtkWidget* janelaPrincipal)
{
    std::shared_ptr<API::Credenciais::TokenAssinatura> token;
    ThreadGtk::executa([&] {
        GtkAssinaturaPushOtp dlg(compartimento, termo);
        // A window's parent must itself be a window, so the toplevel of the given widget is used;
        // a null widget means no parent.
        dlg.preparaExibicao(janelaPrincipal ? gtk_widget_get_toplevel(janelaPrincipal) : nullptr);
        const App::AprovacaoCelular& aprovacao = *dlg.aprovacao_;
        if (dlg.cancelado_ || (!aprovacao.token() && !aprovacao.qrCode()))
            throw ExcecaoOperacaoCancelada();
        token = aprovacao.token();
        qrCode = aprovacao.qrCode();
    });
    return token;
}

} // namespace Qor::KMS::Plugin
