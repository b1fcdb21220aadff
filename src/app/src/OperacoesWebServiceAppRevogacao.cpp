#include <Qor/KMS/App/OperacoesWebServiceApp.h>

#include <Qor/Excecoes.h>
#include <Qor/KMS/API/Excecoes.h>
#include <Qor/KMS/API/KMSService.h>
#include <Qor/KMS/App/Dialogos.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/KMS/Plugin/Excecoes.h>

#include <Poco/Logger.h>
#include <Poco/Task.h>
#include <Poco/ThreadPool.h>

#include <functional>

namespace Qor::KMS::App {

using Conf::VudIvaConf;

namespace {

// Withdraws one stored pre-authorisation token on the service and in the store; the exception
// that ended it goes to the holder. It ends the status dialog.
class RevogadorGenerico : public Poco::Task {
public:
    RevogadorGenerico(const std::string& nome, std::function<void()> corpo, StatusDlgPtr dlg,
                      std::unique_ptr<Qor::Exception>& erro)
        : Poco::Task(nome), corpo_(std::move(corpo)), dlg_(std::move(dlg)), erro_(erro)
    {
    }
    void runTask() override
    {
        const Progresso progresso(dlg_);
        try {
            progresso.iniciaEtapa("Revogando pré-autorização.");
            corpo_();
        } catch (const Qor::Exception& e) {
            erro_.reset(e.clone());
        } catch (const std::exception& e) {
            // Not one of the system's own: still a failure the operation must see.
            erro_.reset(new Qor::ExcecaoSistema(e.what()));
        }
        progresso.encerra(!erro_);
    }

private:
    std::function<void()> corpo_;
    StatusDlgPtr dlg_;
    std::unique_ptr<Qor::Exception>& erro_;
};

void revogaNoServico(const API::Compartimento& compartimento, const API::Credenciais::TokenAssinatura& token)
{
    VudIvaConf& conf = VudIvaConf::getInstance(false);
    const API::AutenticacaoQOrCloud portal = OperacoesWebService::tokenUsuario(compartimento, nullptr);
    conf.getKmsService(false)->removerTokenPreAutorizacao(compartimento, token, portal);
}

// Runs the task on the default pool, waits for the pool and handles what ended it.
bool executaRevogacao(const char* logger, const std::string& nome, const std::function<void()>& corpo,
                      const std::function<void()>& tokenInexistente, const std::function<bool()> denovo)
{
    Poco::Logger& log = Poco::Logger::get(logger);
    try {
        std::unique_ptr<Qor::Exception> erro;
        RevogadorGenerico tarefa(nome, corpo, criaStatusDlg("Revogando autorização"), erro);
        tarefa.duplicate(); // the object lives in this scope, not in a task manager
        Poco::ThreadPool::defaultPool().start(tarefa);
        Poco::ThreadPool::defaultPool().joinAll();
        if (erro) {
            log.warning(erro->message());
            erro->rethrow();
        }
        return true;
    } catch (const API::ExcecaoTokenPreAutorizacaoInexistente&) {
        tokenInexistente();
        return true;
    } catch (const Plugin::ExcecaoOperacaoCancelada&) {
        return false;
    } catch (const API::ExcecaoSSL& e) {
        log.error("ExcecaoSSL: " + e.message());
        OperacoesWebService::exibeErroSSL();
        return false;
    } catch (const API::ExcecaoConexao& e) {
        log.error("ExcecaoConexao: " + e.message());
        return OperacoesWebService::exibeErroConexao() ? denovo() : true;
    } catch (const Qor::Exception& e) {
        log.error(e.message());
        exibeAlerta("Erro ao tentar revogar autorização:\nTente novamente mais tarde, caso persistir o problema entre "
                    "em contato com o suporte.",
                    "Atenção!");
        return false;
    }
}

} // namespace

bool OperacoesWebServiceApp::autoRevogaAutorizacao(const std::string& uuidChave, const std::string& aplicacao,
                                                   void* dlgPai)
{
    const char* logger = "Qor::KMS::App::OperacoesWebServiceApp::autoRevogaAutorizacao";
    Poco::Logger::get(logger).information("Iniciando revogação automática para a chave: " + uuidChave
                                          + ", Aplicação: " + aplicacao);
    return executaRevogacao(
        logger, "RevogadorToken",
        [&] {
            VudIvaConf& conf = VudIvaConf::getInstance(false);
            auto token = conf.tokenAssinatura(uuidChave, aplicacao);
            if (!token)
                throw API::ExcecaoTokenPreAutorizacaoInexistente();
            revogaNoServico(*conf.getCompartimentoDaChave(uuidChave, false), *token);
            conf.removeTokenAssinatura(uuidChave, aplicacao);
        },
        [&] { OperacoesWebService::trataTokenPreAutorizacaoInexistente(uuidChave, aplicacao); },
        [&] { return autoRevogaAutorizacao(uuidChave, aplicacao, dlgPai); });
}

bool OperacoesWebServiceApp::autoRevogaAutorizacaoCompartimento(const std::string& uuidCompartimento, void* dlgPai)
{
    const char* logger = "Qor::KMS::App::OperacoesWebServiceApp::autoRevogaAutorizacaoCompartimento";
    Poco::Logger::get(logger).information("Iniciando revogação automática para o compartimento: " + uuidCompartimento);
    return executaRevogacao(
        logger, "RevogadorTokenCompartimento",
        [&] {
            VudIvaConf& conf = VudIvaConf::getInstance(false);
            auto token = conf.tokenAssinaturaCompartimento(uuidCompartimento);
            if (!token)
                throw API::ExcecaoTokenPreAutorizacaoInexistente();
            revogaNoServico(*conf.obtemCompartimento(uuidCompartimento, false, false), *token);
            conf.removeTokenAssinaturaCompartimento(uuidCompartimento);
        },
        [&] {
            Poco::Logger::get(logger).error("Token de pré-autorização não existente: uuidChave: " + uuidCompartimento
                                            + " Removendo...");
            VudIvaConf::getInstance(false).removeTokenAssinaturaCompartimento(uuidCompartimento);
        },
        [&] { return autoRevogaAutorizacaoCompartimento(uuidCompartimento, dlgPai); });
}

} // namespace Qor::KMS::App
