#include <Qor/KMS/App/OperacoesWebServiceApp.h>

#include <Qor/Excecoes.h>
#include <Qor/KMS/API/Excecoes.h>
#include <Qor/KMS/API/KMSService.h>
#include <Qor/KMS/App/Dialogos.h>
#include <Qor/KMS/App/Tarefas.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/KMS/Plugin/Excecoes.h>
#include <Qor/Portal/Excecoes.h>

#include <Poco/Logger.h>
#include <Poco/Task.h>

#include <functional>

namespace Qor::KMS::App {


namespace {

// Runs the task the call builds (with the status dialog and the holder), waits for that task
// alone and handles what ended it. "No such grant" at the service means it is gone: revoked.
template <typename Cria>
bool executaRevogacao(const char* logger, const Cria& cria, const std::function<void()>& tokenInexistente,
                      const std::function<bool()>& denovo)
{
    Poco::Logger& log = Poco::Logger::get(logger);
    try {
        std::unique_ptr<Qor::Exception> erro;
        const StatusDlgPtr dlg = criaStatusDlg("Revogando autorização");
        executaEEspera(cria(dlg, &erro), dlg);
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
    } catch (const Portal::ExcecaoPortalDemorado& e) {
        log.warning(e.fullText());
        exibeAlerta(e.what(), "Atenção!");
        return false;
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
        logger,
        [&](StatusDlgPtr dlg, std::unique_ptr<Qor::Exception>* erro) {
            return new RevogadorToken(uuidChave, aplicacao, std::move(dlg), erro);
        },
        // The task settles a grant the service no longer knows itself, grant by grant.
        [] {},
        [&] { return autoRevogaAutorizacao(uuidChave, aplicacao, dlgPai); });
}

bool OperacoesWebServiceApp::autoRevogaAutorizacaoCompartimento(const std::string& uuidCompartimento, void* dlgPai)
{
    const char* logger = "Qor::KMS::App::OperacoesWebServiceApp::autoRevogaAutorizacaoCompartimento";
    Poco::Logger::get(logger).information("Iniciando revogação automática para o compartimento: " + uuidCompartimento);
    return executaRevogacao(
        logger,
        [&](StatusDlgPtr dlg, std::unique_ptr<Qor::Exception>* erro) {
            return new RevogadorTokenCompartimento(uuidCompartimento, std::move(dlg), erro);
        },
        // The task already removed the rows of the grants the service confirmed gone; a row
        // stored meanwhile by another process is a live grant and stays.
        [&] {
            Poco::Logger::get(logger).information("Token de pré-autorização não existente no serviço: compartimento: "
                                                  + uuidCompartimento);
        },
        [&] { return autoRevogaAutorizacaoCompartimento(uuidCompartimento, dlgPai); });
}

} // namespace Qor::KMS::App
