/*
 * Runs the login dialog, by password or by QR code, and reports whether a login went through. The
 * exibe functions move to the GTK thread, where executa refuses a second dialog, builds one on the
 * stack and shows it until it closes. Logins run as tasks in tarefas_ while the GTK thread stays
 * in acompanhaLogin; loginConcluido_ then decides between closing and enabling the fields again.
 * Closing sets fechando_, cancels the tasks and waits for them before the dialog goes away.
 */
#include <Qor/KMS/Plugin/QorAcessoUsuarioDlg.h>

#include <Qor/Excecoes.h>
#include <Qor/KMS/Conf/InstallConf.h>
#include <Qor/KMS/Conf/Util.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Internacionalizacao.h>
#include <Qor/KMS/Plugin/AcessoUsuarioAutenticador.h>
#include <Qor/KMS/Plugin/CallbackGtk.h>
#include <Qor/KMS/Plugin/GeradorQrCode.h>
#include <Qor/KMS/Plugin/QorMensagens.h>

#include <Poco/Logger.h>

namespace Qor::KMS::Plugin {

namespace {

// Guards dialogoLoginAtual, which the constructor sets and the destructor clears. It is not
// recursive, so code that holds it must not call registrado, seRegistrado or executa.
std::mutex travaLogin;
QorAcessoUsuarioDlg* dialogoLoginAtual = nullptr;

Poco::Logger& logDe(const char* metodo)
{
    return Poco::Logger::get(std::string("Qor::KMS::Plugin::QorAcessoUsuarioDlg::") + metodo);
}

const char* const kEtapas[] = {"Obter compartimentos do usuário.", "Obter certificados do usuário."};

void adicionaEtapas(const std::shared_ptr<QorStatusDlg>& progresso)
{
    if (!progresso)
        return;
    for (const char* etapa : kEtapas)
        progresso->adicionaEtapa(etapa);
}

} // namespace

// The lock ends with the return, so the pointer only tells who was registered at that moment; work
// that needs the dialog alive goes through seRegistrado.
QorAcessoUsuarioDlg* QorAcessoUsuarioDlg::registrado()
{
    std::lock_guard<std::mutex> l(travaLogin);
    return dialogoLoginAtual;
}

// dlg is only compared, never dereferenced, so an old pointer may be passed. acao runs with
// travaLogin held: the destructor needs the same lock to unregister, so the dialog cannot finish
// being destroyed meanwhile.
bool QorAcessoUsuarioDlg::seRegistrado(const QorAcessoUsuarioDlg* dlg, const std::function<void()>& acao)
{
    std::lock_guard<std::mutex> l(travaLogin);
    if (dialogoLoginAtual != dlg)
        return false;
    acao();
    return true;
}

bool QorAcessoUsuarioDlg::exibeAcessoUsuario(const JanelaPrincipal& principal)
{
    return exibeAcessoUsuarioThreadPrincipal(std::string(), principal);
}

// A non-empty usuario is what selects reauthentication; the empty JanelaPrincipal leaves the
// dialog without a parent window or a list to rebuild.
bool QorAcessoUsuarioDlg::exibeReautenticacao(const std::string& usuario)
{
    return exibeAcessoUsuarioThreadPrincipal(usuario, {});
}

bool QorAcessoUsuarioDlg::exibeAcessoUsuarioThreadPrincipal(const std::string& usuario, const JanelaPrincipal& principal)
{
    bool resultado = false;
    try {
        // The lambda writes to a local by reference, so this relies on executa returning only
        // after it has run. Exceptions from the dialog are caught inside, before they can cross
        // the hand-off between threads, and a failure reads as false.
        ThreadGtk::executa([&] {
            try {
                resultado = executa(usuario, principal);
            } catch (const std::exception& e) {
                logDe("callback_exibeDlgThreadPrincipal").error(e.what());
            }
        });
    } catch (const std::exception& e) {
        logDe("exibeAcessoUsuarioThreadPrincipal").error(e.what());
    }
    return resultado;
}

bool QorAcessoUsuarioDlg::executa(const std::string& usuario, const JanelaPrincipal& principal)
{
    {
        // A second dialog would take over the registration and leave the first one's loop
        // running for good: the user is shown the open one.
        std::lock_guard<std::mutex> l(travaLogin);
        if (dialogoLoginAtual) {
            logDe("executa").warning("Diálogo de login já aberto");
            gtk_window_present(GTK_WINDOW(dialogoLoginAtual->obtemJanela()));
            return false;
        }
    }
    // The check's lock is already released here, as it must be: the constructor takes travaLogin
    // to register the dialog.
    QorAcessoUsuarioDlg dlg(usuario, principal);
    dlg.exibeDlg(principal.dlg ? principal.dlg->obtemJanela() : nullptr, true, false);
    return dlg.resultadoLogin();
}

QorAcessoUsuarioDlg::QorAcessoUsuarioDlg(const std::string& usuario, const JanelaPrincipal& principal)
    : QorGtkDlg("acessoUsuario", Internacionalizacao::i18n("Acesso de usuário")), reautenticacao_(!usuario.empty()),
      principal_(principal)
{
    // Registering a new user needs a configured portal address and is not offered in a
    // reauthentication; password recovery needs only the address.
    const std::string portal = Conf::VudIvaConf::getInstance(false).getUrlPortal();
    const bool cadastro = !portal.empty() && !reautenticacao_;
    const bool recuperacao = !portal.empty();
    obtemWidgets({{"label_descricao", &labelDescricao_},
                  {"en_login", &enLogin_},
                  {"en_senha", &enSenha_},
                  {"bt_cancelar", &btCancelar_},
                  {"bt_continuar", &btContinuar_},
                  {"separador_vertical", &separadorVertical_},
                  {"box_AcessoQRCode", &boxAcessoQrCode_},
                  {"link_cadastra_usuario", &linkCadastraUsuario_},
                  {"link_recupera_senha", &linkRecuperaSenha_},
                  {"img_QrCode", &imgQrCode_},
                  {"lb_informativoEscanearQr", &lbInformativoEscanearQr_}});
    protegeEntrada(enSenha_);

    const char* descricao;
    if (reautenticacao_) {
        gtk_entry_set_text(GTK_ENTRY(enLogin_), usuario.c_str());
        gtk_widget_set_sensitive(enLogin_, FALSE);
        descricao = "A autenticação com !{SISTEMA_CLOUD_NOME} expirou. Efetue o login com usuário e senha do "
                    "!{SISTEMA_CLOUD_NOME} para continuar com a operação.";
    } else {
        descricao = "Entre com login e senha de usuário cadastrado no !{SISTEMA_CLOUD_NOME}.";
    }
    gtk_label_set_text(GTK_LABEL(labelDescricao_), Internacionalizacao::i18n(descricao));
    gtk_widget_set_name(btCancelar_, "fBranco_lVermelha");
    gtk_widget_set_name(btContinuar_, "fLaranja_lBranca");
    gtk_entry_set_placeholder_text(GTK_ENTRY(enSenha_), Internacionalizacao::i18n("Senha do !{SISTEMA_CLOUD_NOME}"));

    CallbackGtk::conecta(btCancelar_, "clicked", [this](GtkButton*) { finalizaDlg(); });
    CallbackGtk::conecta(btContinuar_, "clicked", [this](GtkButton*) { callback_bt_continuar(); });
    if (cadastro)
        CallbackGtk::conecta(linkCadastraUsuario_, "activate-link", [this](GtkLinkButton*) -> gboolean {
            return callback_link("/home/publico/portal/usuario/cad-usuario-perfil.jsf");
        }, TRUE);
    if (recuperacao)
        CallbackGtk::conecta(linkRecuperaSenha_, "activate-link", [this](GtkLinkButton*) -> gboolean {
            return callback_link("/home/publico/portal/login/solicitar-recuperacao-senha.jsf");
        }, TRUE);
    // Enter in either entry acts as Continue, even while that button is off, so
    // callback_bt_continuar checks the texts itself.
    for (GtkWidget* entrada : {enLogin_, enSenha_}) {
        CallbackGtk::conecta(entrada, "activate", [this](GtkEntry*) { callback_bt_continuar(); });
        CallbackGtk::conecta(entrada, "changed", [this](GtkEditable*) { callback_en_changed(); });
    }

    {
        // Registration comes before the QR task starts, so that a task asking for the registered
        // dialog finds this one.
        std::lock_guard<std::mutex> l(travaLogin);
        dialogoLoginAtual = this;
    }

    qrHabilitado_ = Conf::InstallConf::getValue("DLG_LOGIN_HABILITA_QR_CODE") == "1";
    if (qrHabilitado_) {
        gtk_image_set_from_file(GTK_IMAGE(imgQrCode_),
                                (diretorioResources() + "loader-gif-transparent-background-1.gif").c_str());
        gtk_label_set_text(GTK_LABEL(lbInformativoEscanearQr_), Internacionalizacao::i18n("Obtendo QR Code.\nAguarde."));
        tarefas_.start(new SolicitanteQrCodeLogin(this));
    } else {
        gtk_widget_hide(separadorVertical_);
        gtk_widget_hide(boxAcessoQrCode_);
    }
    gtk_widget_set_visible(linkCadastraUsuario_, cadastro);
    gtk_widget_set_visible(linkRecuperaSenha_, recuperacao);
    gtk_widget_set_sensitive(btContinuar_, FALSE);
    gtk_widget_grab_focus(reautenticacao_ ? enSenha_ : enLogin_);
}

QorAcessoUsuarioDlg::~QorAcessoUsuarioDlg()
{
    // Also when the window went without finalizaDlg (destroyed from outside): no task may
    // outlive the dialog it reaches.
    fechando_ = true;
    tarefas_.cancelAll();
    ThreadGtk::aguardaTarefas(tarefas_);
    // Taken only after the tasks have ended: a task waiting for this lock in seRegistrado could
    // never finish if it were held during the wait.
    std::lock_guard<std::mutex> l(travaLogin);
    if (dialogoLoginAtual == this)
        dialogoLoginAtual = nullptr;
}

// The callback may run after the dialog is gone. It holds only a weak_ptr to vida_, which expires
// with the dialog, so a late one does nothing instead of using a dead this.
void QorAcessoUsuarioDlg::posta(Callback callback)
{
    std::weak_ptr<int> vida = vida_;
    CallbackGtk::posta([this, vida, callback] {
        if (vida.lock())
            (this->*callback)();
    });
}

void QorAcessoUsuarioDlg::finalizaDlg()
{
    ThreadGtk::executa([this] {
        // Set first, so that a login callback resumed after the wait sees the closing and neither
        // touches the fields nor closes again.
        fechando_ = true;
        tarefas_.cancelAll();
        // The tasks may be waiting for this thread (a progress step, a message box): the wait
        // keeps the GTK loop running.
        ThreadGtk::aguardaTarefas(tarefas_);
        if (progresso_) {
            // The login's task has ended; an operation it left open ends as failed.
            progresso_->tarefaEncerrada();
            progresso_->finalizaDlg();
        }
        gtk_widget_hide(obtemJanela());
        QorGtkDlg::finalizaDlg();
    });
}

// Turns the inputs off for a login and on after it. The Cancel button's sensitivity also serves as
// the sign that a login is running, which callback_bt_continuar and callback_loginQrCode test
// before starting one.
void QorAcessoUsuarioDlg::habilitaCampos(bool habilita)
{
    std::lock_guard<std::mutex> l(travaCampos_);
    if (!reautenticacao_)
        gtk_widget_set_sensitive(enLogin_, habilita);
    for (GtkWidget* w : {enSenha_, btCancelar_, btContinuar_, linkCadastraUsuario_, linkRecuperaSenha_})
        gtk_widget_set_sensitive(w, habilita);
    if (habilita) {
        // The loop above has turned Continue on regardless of the texts; this sets it by them
        // again. callback_en_changed takes no lock, so it can be called with travaCampos_ held.
        callback_en_changed();
        if (focoPendente_) {
            gtk_widget_grab_focus(focoPendente_);
            focoPendente_ = nullptr;
        }
    }
}

void QorAcessoUsuarioDlg::callback_en_changed()
{
    const bool preenchidos =
        gtk_entry_get_text_length(GTK_ENTRY(enLogin_)) > 0 && gtk_entry_get_text_length(GTK_ENTRY(enSenha_)) > 0;
    gtk_widget_set_sensitive(btContinuar_, preenchidos);
}

void QorAcessoUsuarioDlg::callback_bt_continuar()
{
    // Enter while a login runs (the inputs are off) starts nothing.
    if (!gtk_widget_get_sensitive(btCancelar_) || fechando_)
        return;
    const std::string operacao = reautenticacao_ ? "Reautenticação" : "Adição de novo usuário";
    const std::string usuario = gtk_entry_get_text(GTK_ENTRY(enLogin_));
    logDe("callback_bt_continuar").information(operacao + " - Tentativa de login com o usuário: '" + usuario + "'");
    // Asks earlier tasks, such as the QR code request, to stop before the login's own task starts;
    // cancelling later would hit that one too.
    tarefas_.cancelAll();
    habilitaCampos(false);
    std::string senha = gtk_entry_get_text(GTK_ENTRY(enSenha_));
    if (usuario.empty() || senha.empty()) {
        QorMensagens::exibeAlerta("Para realização do login informe o usuário e senha.", "Atenção!");
        habilitaCampos(true);
        return;
    }
    auto progresso = QorStatusDlg::cria("Configurando certificados", true);
    if (!reautenticacao_)
        adicionaEtapas(progresso);
    auto fim = std::make_shared<Conclusao>();
    // Cleared before the task starts, or a quick task's success could be overwritten.
    loginConcluido_ = false;
    tarefas_.start(new AutenticadorLoginSenha(this, progresso, fim, usuario, senha));
    // The local password is wiped once the task is started, not after the wait, which can last as
    // long as the login.
    API::Credenciais::apagaSegredo(senha);
    acompanhaLogin(progresso, fim);
    if (fechando_) {
        // Closed while the login ran: the step under way was waited for, and a login that
        // went through is reported as such.
        resultadoLogin_ = loginConcluido_.load();
        return;
    }
    if (loginConcluido_) {
        logDe("callback_bt_continuar").information("Login bem-sucedido para o usuário: '" + usuario + "'");
        resultadoLogin_ = true;
        finalizaDlg();
    } else {
        logDe("callback_bt_continuar").error(operacao + " - Falha no login para o usuário: '" + usuario + "'.");
        habilitaCampos(true);
    }
}

// Blocks until the login task signals fim, showing the progress dialog if there is one. The user
// may close the login dialog during this call, so callers must test fechando_ afterwards.
void QorAcessoUsuarioDlg::acompanhaLogin(const std::shared_ptr<QorStatusDlg>& progresso, const std::shared_ptr<Conclusao>& fim)
{
    if (progresso) {
        progresso_ = progresso;
        // Escape over the progress closes the login dialog: the running step is waited for.
        CallbackGtk::conecta(progresso->obtemJanela(), "key-press-event", [this, p = progresso.get()](GtkWidget*, GdkEventKey* e) -> gboolean {
            if (tecla(e) == Tecla::Escape && !p->concluida())
                finalizaDlg();
            return FALSE;
        });
        progresso->exibeDlg(obtemJanela(), true, false);
    }
    // The outcome is the task's; it may still be on its last hand-offs.
    fim->aguarda();
    if (progresso_ == progresso)
        progresso_.reset();
}

// Returning true tells GTK that the link was handled, so it does not open the button's own URI as
// well. That holds even when there is no portal address and only a log entry is made.
bool QorAcessoUsuarioDlg::callback_link(const char* pagina)
{
    const std::string portal = Conf::VudIvaConf::getInstance(false).getUrlPortal();
    if (portal.empty())
        logDe("callback_link").error("UrlPortal vazia.");
    else
        Conf::Util::executaBrowserUrl(portal + pagina);
    return true;
}

void QorAcessoUsuarioDlg::callback_exibeQRcode()
{
    try {
        const ImagemQrCode imagem = GeradorQrCode::gerar(enderecoQr_);
        // Format 1 is loaded as png and 3 as bmp. Any other is thrown to the handler below and
        // ends like a failed generation: the QR area is hidden and the password login stays.
        const char* tipo = imagem.formato == 1 ? "png" : imagem.formato == 3 ? "bmp" : nullptr;
        if (!tipo) {
            logDe("callback_exibeQRcode").error("Throw: ExcecaoSistema() " + std::to_string(imagem.formato));
            throw Qor::ExcecaoSistema(std::string());
        }
        setImageInGtkImage(imgQrCode_, imagem.bytes, tipo, 198, 198);
        gtk_label_set_text(GTK_LABEL(lbInformativoEscanearQr_),
                           Internacionalizacao::i18n("Escaneie o código acima com o app QOrQuillet para realizar login."));
    } catch (const std::exception& e) {
        // No image to scan: the password login stays, and nobody polls for an approval.
        logDe("callback_exibeQRcode").error(std::string("QR Code indisponível: ") + e.what());
        qrIndisponivel_ = true;
        callback_escondeQRcode();
    }
}

void QorAcessoUsuarioDlg::callback_escondeQRcode()
{
    gtk_widget_hide(separadorVertical_);
    gtk_widget_hide(boxAcessoQrCode_);
}

void QorAcessoUsuarioDlg::callback_loginQrCode()
{
    // A QR login that arrives while another login runs or the dialog closes is dropped.
    if (fechando_ || !gtk_widget_get_sensitive(btCancelar_))
        return;
    auto progresso = QorStatusDlg::cria("Configurando certificados", true);
    auto fim = std::make_shared<Conclusao>();
    {
        // Held from the registration check until the task has started, so the dialog cannot be
        // unregistered in between, and released before acompanhaLogin, which blocks.
        // habilitaCampos takes travaCampos_ inside it, so code needing both must lock travaLogin
        // first.
        std::lock_guard<std::mutex> l(travaLogin);
        if (dialogoLoginAtual != this)
            return;
        habilitaCampos(false);
        adicionaEtapas(progresso);
        loginConcluido_ = false;
        tarefas_.start(new AutenticadorQrCode(this, progresso, fim));
    }
    acompanhaLogin(progresso, fim);
    if (fechando_) {
        resultadoLogin_ = loginConcluido_.load();
        return;
    }
    if (loginConcluido_) {
        resultadoLogin_ = true;
        finalizaDlg();
    } else {
        habilitaCampos(true);
    }
}

// GTK gives no focus to an insensitive widget. While a login has the fields off the entry is
// remembered, the latest request replacing the one before, and habilitaCampos(true) focuses it.
void QorAcessoUsuarioDlg::focaEntrada(GtkWidget* entrada)
{
    if (gtk_widget_get_sensitive(entrada))
        gtk_widget_grab_focus(entrada);
    else
        focoPendente_ = entrada;
}

// Emptying a filled entry fires its changed signal, which turns Continue off through
// callback_en_changed.
void QorAcessoUsuarioDlg::callback_limpaCampos()
{
    gtk_entry_set_text(GTK_ENTRY(enLogin_), "");
    gtk_entry_set_text(GTK_ENTRY(enSenha_), "");
    focaEntrada(enLogin_);
}

void QorAcessoUsuarioDlg::callback_limpaSenha()
{
    gtk_entry_set_text(GTK_ENTRY(enSenha_), "");
    focaEntrada(enSenha_);
}

// A reauthentication passes no callback, so nothing is rebuilt then.
void QorAcessoUsuarioDlg::callback_reconstroiJanelaPrincipal()
{
    if (principal_.reconstroiLista)
        principal_.reconstroiLista();
}

} // namespace Qor::KMS::Plugin
