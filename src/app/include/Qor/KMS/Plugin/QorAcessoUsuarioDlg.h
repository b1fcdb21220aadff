#pragma once

#include <Qor/KMS/API/AutenticacaoQOrCloud.h>
#include <Qor/KMS/Plugin/QorGtkDlg.h>
#include <Qor/KMS/Plugin/QorStatusDlg.h>
#include <Qor/KMS/Plugin/ThreadGtk.h>

#include <Poco/TaskManager.h>
#include <Poco/ThreadPool.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace Qor::KMS::Plugin {

// What the main window hands to the login dialog: its window (the parent) and how it lists a
// new account.
struct JanelaPrincipalLogin {
    QorGtkDlg* dlg = nullptr;
    std::function<void()> reconstroiLista;
};

// The portal login: a new account for this computer, or the renewal of a stored account's
// login (reauthentication), with user name and password or, when the installation enables it,
// with a QR code approved on the phone. The network work runs in the tasks of
// AcessoUsuarioAutenticador.h on the dialog's own task manager.
class QorAcessoUsuarioDlg : public QorGtkDlg {
public:
    using JanelaPrincipal = JanelaPrincipalLogin;

    // True when a new account was logged in. From any thread.
    static bool exibeAcessoUsuario(const JanelaPrincipal& principal = {});
    // True when the stored account's login was renewed. From any thread.
    static bool exibeReautenticacao(const std::string& usuario);
    // Either of the above (an empty user name for a new account); exceptions are logged and
    // answer false. From any thread: a task waits until the dialog was closed.
    static bool exibeAcessoUsuarioThreadPrincipal(const std::string& usuario, const JanelaPrincipal& principal);
    // On the GTK thread. While a login dialog is open another is not made: the open one is
    // raised and the answer is false.
    static bool executa(const std::string& usuario, const JanelaPrincipal& principal);

    QorAcessoUsuarioDlg(const std::string& usuario, const JanelaPrincipal& principal);
    ~QorAcessoUsuarioDlg() override;

    // Stops the tasks and waits for them (the GTK loop runs meanwhile), closes a progress
    // dialog left open by a login, then the window.
    void finalizaDlg() override;
    void habilitaCampos(bool habilita);

    bool resultadoLogin() const { return resultadoLogin_; }
    bool reautenticacao() const { return reautenticacao_; }
    bool fechando() const { return fechando_; }

    // The login dialog open in this process, if any.
    static QorAcessoUsuarioDlg* registrado();
    // Runs the action under the registration's lock when the dialog is the registered one;
    // answers whether it ran.
    static bool seRegistrado(const QorAcessoUsuarioDlg* dlg, const std::function<void()>& acao);

private:
    friend class AutenticadorLoginSenha;
    friend class AutenticadorQrCode;
    friend class SolicitanteQrCodeLogin;
    friend class MonitorQrCodeLogin;

    using Callback = void (QorAcessoUsuarioDlg::*)();
    // Runs the callback on the GTK thread, later, while this dialog still lives.
    void posta(Callback callback);
    // Shows the login's progress (or, without one, waits for the login's task) and takes the
    // outcome the task reported.
    void acompanhaLogin(const std::shared_ptr<QorStatusDlg>& progresso, const std::shared_ptr<Conclusao>& fim);

    void callback_bt_continuar();
    void callback_en_changed();
    bool callback_link(const char* pagina);
    void callback_exibeQRcode();
    void callback_escondeQRcode();
    void callback_loginQrCode();
    void callback_limpaCampos();
    void callback_limpaSenha();
    void callback_reconstroiJanelaPrincipal();
    void focaEntrada(GtkWidget* entrada);

    GtkWidget* labelDescricao_ = nullptr;
    GtkWidget* enLogin_ = nullptr;
    GtkWidget* enSenha_ = nullptr;
    GtkWidget* btCancelar_ = nullptr;
    GtkWidget* btContinuar_ = nullptr;
    GtkWidget* separadorVertical_ = nullptr;
    GtkWidget* boxAcessoQrCode_ = nullptr;
    GtkWidget* linkCadastraUsuario_ = nullptr;
    GtkWidget* linkRecuperaSenha_ = nullptr;
    GtkWidget* imgQrCode_ = nullptr;
    GtkWidget* lbInformativoEscanearQr_ = nullptr;

    const bool reautenticacao_;
    std::atomic<bool> fechando_{false};
    std::atomic<bool> resultadoLogin_{false};
    JanelaPrincipal principal_;
    bool qrHabilitado_ = false;
    // Written by the QR request before it posts the callback that reads it.
    std::string enderecoQr_;
    // The QR image could not be shown: polling for its approval is pointless.
    std::atomic<bool> qrIndisponivel_{false};
    mutable std::mutex travaTokenQr_;
    std::shared_ptr<API::AutenticacaoQOrCloud> tokenQr_;
    std::mutex travaCampos_;
    // The outcome the running login's task reported.
    std::atomic<bool> loginConcluido_{false};
    // The progress dialog of the running login, closed with this dialog.
    std::shared_ptr<QorStatusDlg> progresso_;
    // The entry to focus once the inputs are enabled again.
    GtkWidget* focoPendente_ = nullptr;
    // Owned by the dialog alone: a posted callback that finds it gone does nothing.
    std::shared_ptr<int> vida_ = std::make_shared<int>(0);

    Poco::ThreadPool pool_{2, 16, 60};
    Poco::TaskManager tarefas_{pool_};
};

} // namespace Qor::KMS::Plugin
