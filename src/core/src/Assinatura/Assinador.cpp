/*
 * Signs a content with a compartment's credential as a Poco task, so that a caller can run it on
 * another thread and collect the outcome afterwards. The constructor keeps the inputs, runTask
 * hands them to assina, and assina optionally trades the credential for a signing token before
 * calling the service. Signatures and failure both travel back through the caller's references, so
 * the caller looks at the error holder before using the signatures.
 */
#include <Qor/KMS/Assinador.h>
#include <Qor/Loggers.h>

#include "OperacoesWebServiceInterno.h"

#include <Qor/Excecoes.h>
#include <Qor/KMS/API/Credenciais/TokenAssinatura.h>
#include <Qor/KMS/API/Excecoes.h>
#include <Qor/KMS/API/KMSService.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/OperacoesWebService.h>

#include <Poco/Logger.h>

namespace Qor::KMS {

using API::Credenciais::Credencial;
using API::Credenciais::TokenAssinatura;

// The error holder is kept by reference: it must outlive the task and be read only after the task
// has finished.
Assinador::Assinador(const API::Compartimento& compartimento, std::shared_ptr<Credencial> credencial,
                     const API::TermoDePreAutorizacao& termo, const API::ContextoDeAssinatura& contexto,
                     bool tokenPrimeiro, std::list<std::vector<unsigned char>>& assinaturas,
                     std::unique_ptr<Qor::Exception>& erro)
    : Poco::Task("Assinador"), compartimento(compartimento), credencial(std::move(credencial)),
      termo(termo), contexto(contexto), tokenPrimeiro(tokenPrimeiro), assinaturas(assinaturas),
      erro(erro)
{
}

Assinador::~Assinador() = default;

void Assinador::runTask()
{
    assina(compartimento, credencial, termo, contexto, tokenPrimeiro, assinaturas, erro);
}

// The signature list is assigned only once the service has answered, so a failure leaves it as it
// was. The error holder isn't cleared on success; it should come in empty.
void Assinador::assina(const API::Compartimento& compartimento, std::shared_ptr<Credencial> credencial,
                       const API::TermoDePreAutorizacao& termo, const API::ContextoDeAssinatura& contexto,
                       bool tokenPrimeiro, std::list<std::vector<unsigned char>>& assinaturas,
                       std::unique_ptr<Qor::Exception>& erro)
{
    Poco::Logger& log = Qor::loggerDe("Qor::KMS::Assinador::runTask");
    try {
        Conf::VudIvaConf& conf = Conf::VudIvaConf::getInstance(false);
        std::shared_ptr<API::KMSService> servico = conf.getKmsService(false);
        if (!credencial)
            throw API::ExcecaoCredencialNaoFornecida("Credencial não fornecida.");

        if (tokenPrimeiro) {
            QOR_LOG_INFORMATION(log, "[KMS][AUTH] Obtendo token. credencial="
                                         + Credencial::tipoToString(credencial->getTipo())
                                         + " compartimento=" + compartimento.getUuid());
            std::shared_ptr<TokenAssinatura> token =
                OperacoesWebService::obtemTokenAssinatura(compartimento, termo, credencial);
            // An empty token is treated as an expired one and ends the operation before anything
            // is signed.
            if (!token)
                throw API::ExcecaoTokenPreAutorizacaoTempoExpirado(
                    "Tempo do token de pré-autorização expirado",
                    "kms.erro.cliente.token.preAutorizacao.tempoExpirado");
            // Replaces only this call's copy of the pointer; the task's member keeps the original
            // credential.
            credencial = token;
        }

        OperacoesWebService::comTokenDoPortal(compartimento, nullptr, [&](const API::AutenticacaoQOrCloud& portal) {
            // Decided by the credential's present type, so a token handed in directly takes this
            // route too, even with tokenPrimeiro false.
            if (credencial->getTipo() == Credencial::TOKEN_ASSINATURA) {
                QOR_LOG_INFORMATION(log, "[KMS] op=request_start endpoint=KMSService::assinarPreAutorizado compartimento="
                                             + compartimento.getUuid());
                assinaturas = servico->assinarPreAutorizado(compartimento, *credencial, contexto, termo, portal);
            } else {
                QOR_LOG_INFORMATION(log, "[KMS][SIGN] Assinando com credencial. tipo="
                                             + Credencial::tipoToString(credencial->getTipo())
                                             + " compartimento=" + compartimento.getUuid());
                assinaturas = servico->assinar(compartimento, *credencial, contexto, termo, portal);
            }
        });
    } catch (...) {
        std::string texto;
        // Must run inside the catch block, since it works on the exception being handled.
        erro = interno::excecaoAtual(texto);
        QOR_LOG_ERROR(log, "[KMS][SIGN] Falha na operacao de assinatura: " + texto
                               + " compartimento=" + compartimento.getUuid());
    }
}

} // namespace Qor::KMS
