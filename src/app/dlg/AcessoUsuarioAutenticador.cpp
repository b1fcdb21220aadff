/*
 * Carries out the dialog's login work in background Poco tasks and hands the outcome back through
 * flags on the dialog, posted callbacks and the progress object. One task logs in or
 * reauthenticates with user and password. The QR path is a chain: a request task obtains an id and
 * an address, then starts a monitor that polls with that id and stores the resulting token in
 * tokenQr_. The QR login task later copies that token, so every access to it here holds
 * travaTokenQr_.
 */
#include <Qor/KMS/Plugin/AcessoUsuarioAutenticador.h>

#include <Qor/Excecoes.h>
#include <Qor/KMS/API/Credenciais/Credencial.h>
#include <Qor/KMS/API/KMSService.h>
#include <Qor/KMS/App/OperacoesWebServiceApp.h>
#include <Qor/KMS/Conf/InstallConf.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Plugin/QorAcessoUsuarioDlg.h>
#include <Qor/Portal/Excecoes.h>

#include <Poco/Logger.h>
#include <Poco/TaskManager.h>

namespace Qor::KMS::Plugin {

namespace {

// The task name selects the logger: "MonitorQrCodeLogin" gives
// "Qor::KMS::Plugin::MonitorQrCodeLogin::runTask".
Poco::Logger& logDe(const std::string& tarefa)
{
    return Poco::Logger::get("Qor::KMS::Plugin::" + tarefa + "::runTask");
}

// Signals the end of the task however it ends.
struct SinalizaFim {
    Conclusao& fim;
    ~SinalizaFim() { fim.sinaliza(); }
};

} // namespace

AcessoUsuarioAutenticador::AcessoUsuarioAutenticador(const std::string& nome, QorAcessoUsuarioDlg* dlg,
                                                     std::shared_ptr<QorStatusDlg> progresso,
                                                     std::shared_ptr<Conclusao> fim)
    : Poco::Task(nome), progresso_(std::move(progresso)), dlg_(dlg), fim_(std::move(fim))
{
}

AcessoUsuarioAutenticador::~AcessoUsuarioAutenticador() = default;

AutenticadorLoginSenha::AutenticadorLoginSenha(QorAcessoUsuarioDlg* dlg, std::shared_ptr<QorStatusDlg> progresso,
                                               std::shared_ptr<Conclusao> fim, const std::string& usuario,
                                               const std::string& senha)
    : AcessoUsuarioAutenticador("AutenticadorLoginSenha", dlg, std::move(progresso), std::move(fim)), usuario_(usuario),
      senha_(senha)
{
}

AutenticadorLoginSenha::~AutenticadorLoginSenha()
{
    // Covers the paths that miss the wipe in runTask: a task that never ran, or a login that
    // threw.
    API::Credenciais::apagaSegredo(senha_);
}

void AutenticadorLoginSenha::runTask()
{
    // Declared ahead of the try block so that it is destroyed last, after the handlers have posted
    // their callbacks. Whoever waits on fim_ is released only once this task has finished with
    // dlg_. fim_ must not be null.
    const SinalizaFim sinaliza{*fim_};
    try {
        if (dlg_->reautenticacao()) {
            App::OperacoesWebServiceApp::reautenticaUsuario(usuario_, senha_, progresso_);
            API::Credenciais::apagaSegredo(senha_);
            // Known before the progress closes: the dialog reads it then.
            dlg_->loginConcluido_ = true;
            // Concluded and closed in one hand-off: the renewal's progress never waits for the
            // user.
            if (progresso_)
                ThreadGtk::executa([this] {
                    progresso_->concluiOperacao(true);
                    progresso_->finalizaDlg();
                });
        } else {
            App::OperacoesWebServiceApp::loginKMS(usuario_, senha_, progresso_);
            // Wiped as soon as the login returns, before the progress is concluded, so the
            // password does not stay in memory during that step.
            API::Credenciais::apagaSegredo(senha_);
            dlg_->loginConcluido_ = true;
            if (progresso_)
                progresso_->concluiOperacao(true);
        }
        // Reached only when the call above returned without throwing.
        if (dlg_->principal_.reconstroiLista)
            dlg_->posta(&QorAcessoUsuarioDlg::callback_reconstroiJanelaPrincipal);
    } catch (const Portal::ExcecaoPortalSenhaIncorreta&) {
        // The portal login told the user and ended the progress already.
        dlg_->posta(&QorAcessoUsuarioDlg::callback_limpaSenha);
    } catch (const Portal::ExcecaoPortalUsuarioInexistente&) {
        // As with the wrong password, the progress is left alone here; only the general handler
        // below concludes it as failed.
        dlg_->posta(&QorAcessoUsuarioDlg::callback_limpaCampos);
    } catch (const std::exception& e) {
        logDe(name()).error(e.what());
        if (progresso_)
            progresso_->concluiOperacao(false);
    }
}

AutenticadorQrCode::AutenticadorQrCode(QorAcessoUsuarioDlg* dlg, std::shared_ptr<QorStatusDlg> progresso,
                                       std::shared_ptr<Conclusao> fim)
    : AcessoUsuarioAutenticador("AutenticadorQrCode", dlg, std::move(progresso), std::move(fim))
{
}

void AutenticadorQrCode::runTask()
{
    // Also signals on the early return below, when the dialog is no longer registered.
    const SinalizaFim sinaliza{*fim_};
    {
        // Only the registration is checked under the lock: the login below waits for the GTK
        // thread (progress steps, message boxes), which takes the same lock when it closes the
        // dialog. The dialog waits for this task before it goes.
        if (!QorAcessoUsuarioDlg::seRegistrado(dlg_, [] {}))
            return;
    }
    try {
        std::shared_ptr<API::AutenticacaoQOrCloud> token;
        {
            // Held just long enough to copy the pointer. The login then works on its own
            // reference, even if tokenQr_ is replaced or reset meanwhile.
            std::lock_guard<std::mutex> l(dlg_->travaTokenQr_);
            token = dlg_->tokenQr_;
        }
        // The login below dereferences the token, so a null one has to leave the block here.
        if (!token) {
            logDe(name()).error("Throw: ExcecaoSistema() TOKEN PORTAL NULL");
            throw Qor::ExcecaoSistema(std::string());
        }
        App::OperacoesWebServiceApp::loginKMS(*token, progresso_);
        dlg_->loginConcluido_ = true;
        if (progresso_)
            progresso_->concluiOperacao(true);
        if (dlg_->principal_.reconstroiLista)
            dlg_->posta(&QorAcessoUsuarioDlg::callback_reconstroiJanelaPrincipal);
    } catch (const std::exception& e) {
        logDe(name()).error(e.what());
        if (progresso_) {
            progresso_->concluiEtapa(false, std::string("Erro: ") + e.what());
            progresso_->concluiOperacao(false);
        }
    }
}

constexpr long SolicitanteQrCodeLogin::kPausas[];

SolicitanteQrCodeLogin::SolicitanteQrCodeLogin(QorAcessoUsuarioDlg* dlg)
    : Poco::Task("SolicitanteQrCodeLogin"), dlg_(dlg)
{
}

void SolicitanteQrCodeLogin::runTask()
{
    Poco::Logger& log = logDe(name());
    std::shared_ptr<API::KMSService> servico;
    std::string aplicacao;
    // A failure here does not end the task: servico stays null, and each round of the loop then
    // counts as a failed attempt.
    try {
        servico = Conf::VudIvaConf::getInstance(false).getKmsService(false);
        aplicacao = Conf::InstallConf::getValue("APP_NAME");
    } catch (const std::exception& e) {
        log.error(e.what());
    }
    for (int falhas = 0;;) {
        // Fresh in each round, so a request that throws leaves endereco empty and falls through to
        // the failure count.
        std::string id, endereco;
        try {
            if (!servico)
                throw Qor::ExcecaoSistema("Serviço indisponível");
            std::tie(id, endereco) = servico->solicitaLoginMobile(aplicacao);
            if (endereco.empty())
                log.error("Login por QR Code sem endereço na resposta");
        } catch (const std::exception& e) {
            log.error(e.what());
        }
        // The request can take a while, so cancellation is checked again before dlg_ is used.
        if (isCancelled())
            return;
        if (!endereco.empty()) {
            QorAcessoUsuarioDlg::seRegistrado(dlg_, [&] {
                // Leaves only the lambda; the return after the call ends the task in either case.
                if (dlg_->fechando())
                    return;
                // Stored before the callback is posted, so that the callback finds the address in
                // place.
                dlg_->enderecoQr_ = endereco;
                dlg_->posta(&QorAcessoUsuarioDlg::callback_exibeQRcode);
                // The task manager takes ownership of the new task.
                getOwner()->start(new MonitorQrCodeLogin(dlg_, id));
            });
            return;
        }
        // An answer without an address is a failure too: asking again at once would hammer the
        // service for as long as the dialog stays open.
        if (++falhas >= 3) {
            dlg_->posta(&QorAcessoUsuarioDlg::callback_escondeQRcode);
            return;
        }
        // Only failures 1 and 2 get here, using kPausas[0] and kPausas[1]; the third gives up
        // without a pause. sleep returns true when the task is cancelled during the wait.
        if (sleep(kPausas[falhas - 1]))
            return;
    }
}

MonitorQrCodeLogin::MonitorQrCodeLogin(QorAcessoUsuarioDlg* dlg, const std::string& idLogin)
    : Poco::Task("MonitorQrCodeLogin"), dlg_(dlg), idLogin_(idLogin)
{
}

void MonitorQrCodeLogin::runTask()
{
    Poco::Logger& log = logDe(name());
    std::shared_ptr<API::KMSService> servico = Conf::VudIvaConf::getInstance(false).getKmsService(false);
    // Returns a copy taken under the lock. The mutex is not recursive, so this must not be called
    // while travaTokenQr_ is held.
    const auto token = [this] {
        std::lock_guard<std::mutex> l(dlg_->travaTokenQr_);
        return dlg_->tokenQr_;
    };
    {
        // A token left from an earlier login would end the loop at its first check, before
        // idLogin_ was ever polled.
        std::lock_guard<std::mutex> l(dlg_->travaTokenQr_);
        dlg_->tokenQr_.reset();
    }
    while (!isCancelled()) {
        if (token() || !QorAcessoUsuarioDlg::registrado() || dlg_->fechando() || dlg_->qrIndisponivel_)
            break;
        try {
            // The request runs without the lock, which is taken only to store the answer. A null
            // answer keeps the polling going, as does an exception, which is only logged.
            std::shared_ptr<API::AutenticacaoQOrCloud> novo = servico->obtemLoginMobile(idLogin_);
            std::lock_guard<std::mutex> l(dlg_->travaTokenQr_);
            dlg_->tokenQr_ = std::move(novo);
        } catch (const std::exception& e) {
            log.error(std::string("obtemLoginMobile: ") + e.what());
        }
        // After posting, the loop still sleeps once; the check at the top then ends it if the
        // token is still set, or polling resumes if it was cleared meanwhile.
        if (token()) {
            if (!QorAcessoUsuarioDlg::seRegistrado(dlg_, [this] { dlg_->posta(&QorAcessoUsuarioDlg::callback_loginQrCode); }))
                break;
        }
        // Two seconds between polls, cut short by cancellation.
        if (isCancelled() || sleep(2000))
            break;
    }
}

} // namespace Qor::KMS::Plugin
