#include <Qor/KMS/RevogadorTodosTokens.h>

#include "../Assinatura/OperacoesWebServiceInterno.h"

#include <Qor/KMS/API/Chave.h>
#include <Qor/KMS/API/KMSService.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/OperacoesWebService.h>

#include <Poco/Logger.h>

#include <set>
#include <string>

namespace Qor::KMS {

RevogadorTodosTokens::RevogadorTodosTokens(const API::Compartimento& compartimento,
                                           std::shared_ptr<API::Credenciais::Credencial> credencial,
                                           std::unique_ptr<Qor::Exception>& erro)
    : Poco::Task("RevogadorTodosTokens"), compartimento(compartimento),
      credencial(std::move(credencial)), erro(erro)
{
}

RevogadorTodosTokens::~RevogadorTodosTokens() = default;

void RevogadorTodosTokens::runTask()
{
    Poco::Logger& log = Poco::Logger::get("Qor::KMS::RevogadorTodosTokens::runTask");
    try {
        poco_information(log, "[KMS] op=request_start endpoint=KMSService::removerTodosTokensPreAutorizacao compartimento="
                                  + compartimento.getUuid());
        Conf::VudIvaConf& conf = Conf::VudIvaConf::getInstance(false);
        OperacoesWebService::comTokenDoPortal(compartimento, nullptr, [&](const API::AutenticacaoQOrCloud& portal) {
            conf.getKmsService(false)->removerTodosTokensPreAutorizacao(compartimento, *credencial, portal);
        });
        // Only after the service accepted: a refused request leaves the stored rows. The service
        // holds no grant of any key of the compartment now, whether or not the copy carries
        // that key: a row left behind would offer a revocation and sign with a dead grant.
        std::set<std::string> chaves;
        for (const std::shared_ptr<API::Chave>& chave : compartimento.getChaves())
            chaves.insert(chave->getUuid());
        for (const std::string& uuid : conf.getUuidsChaves(compartimento.getUuid()))
            chaves.insert(uuid);
        for (const std::string& uuid : chaves)
            conf.removeTokenAssinatura(uuid);
        conf.removeTokenAssinaturaCompartimento(compartimento.getUuid());
    } catch (...) {
        // Whatever ends the task reaches the caller: an empty holder means success.
        std::string texto;
        erro = interno::excecaoAtual(texto);
        poco_error(log, "removerTodosTokensPreAutorizacao: " + texto);
    }
}

} // namespace Qor::KMS
