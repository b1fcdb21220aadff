#pragma once

#include <Qor/KMS/Plugin/QorStatusDlg.h>
#include <Qor/KMS/Plugin/ThreadGtk.h>

#include <Poco/Task.h>

#include <memory>
#include <string>

namespace Qor::KMS::Plugin {

class QorAcessoUsuarioDlg;

// The tasks of the login dialog. They run on its task manager, never touch widgets (they post
// its callbacks and drive the progress dialog) and end before the dialog goes: the dialog
// cancels and waits for them when it closes.
class AcessoUsuarioAutenticador : public Poco::Task {
public:
    // `fim` is signalled when the task ends, whatever ended it.
    AcessoUsuarioAutenticador(const std::string& nome, QorAcessoUsuarioDlg* dlg, std::shared_ptr<QorStatusDlg> progresso,
                              std::shared_ptr<Conclusao> fim);
    ~AcessoUsuarioAutenticador() override;

protected:
    std::shared_ptr<QorStatusDlg> progresso_;
    QorAcessoUsuarioDlg* dlg_;
    std::shared_ptr<Conclusao> fim_;
};

// Logs in with user name and password: a new account, or the renewal of a stored one.
class AutenticadorLoginSenha : public AcessoUsuarioAutenticador {
public:
    AutenticadorLoginSenha(QorAcessoUsuarioDlg* dlg, std::shared_ptr<QorStatusDlg> progresso,
                           std::shared_ptr<Conclusao> fim, const std::string& usuario, const std::string& senha);
    // The password is wiped.
    ~AutenticadorLoginSenha() override;
    void runTask() override;

private:
    std::string usuario_;
    std::string senha_;
};

// Logs in with the portal token a phone approved.
class AutenticadorQrCode : public AcessoUsuarioAutenticador {
public:
    AutenticadorQrCode(QorAcessoUsuarioDlg* dlg, std::shared_ptr<QorStatusDlg> progresso, std::shared_ptr<Conclusao> fim);
    void runTask() override;
};

// Asks the service for a QR login and hands its address to the dialog; after three failed
// requests (an answer without an address is one) the QR part of the dialog is hidden.
class SolicitanteQrCodeLogin : public Poco::Task {
public:
    explicit SolicitanteQrCodeLogin(QorAcessoUsuarioDlg* dlg);
    void runTask() override;

    // The pauses before the second and the third request, in milliseconds.
    static constexpr long kPausas[] = {1000, 2000};

private:
    QorAcessoUsuarioDlg* dlg_;
};

// Polls the service every 2 seconds until the phone approved the QR login, the dialog closes
// or its QR image could not be shown.
class MonitorQrCodeLogin : public Poco::Task {
public:
    MonitorQrCodeLogin(QorAcessoUsuarioDlg* dlg, const std::string& idLogin);
    void runTask() override;

private:
    QorAcessoUsuarioDlg* dlg_;
    std::string idLogin_;
};

} // namespace Qor::KMS::Plugin
