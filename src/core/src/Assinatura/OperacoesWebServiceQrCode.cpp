// The QR code and the phone-approval preparation of signatures and pre-authorisations.

#include <Qor/KMS/OperacoesWebService.h>

#include <Qor/KMS/EscadaDeErros.h>
#include "OperacoesWebServiceInterno.h"

#include <Qor/Excecoes.h>
#include <Qor/KMS/API/KMSService.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Plugin/Gui.h>

namespace Qor::KMS {

using API::Compartimento;
using Conf::VudIvaConf;
using namespace interno;

namespace {

// Uses granted to a pre-authorisation whose QR code is shown.
constexpr std::uint32_t USOS_PRE_AUTORIZACAO = 10000000;

// A new attempt after a change of the credential kind happens without the user: one change
// and the change back are tried, then the error goes to the caller.
constexpr int TROCAS_DE_TIPO = 2;

// Repeats one request until it succeeds or the preparation ladder gives up.
template <typename Pedido>
auto comEscada(const char* operacao, Compartimento& compartimento, Pedido&& pedido) -> decltype(pedido())
{
    escada::Situacao situacao{logger(operacao), compartimento, operacao};
    situacao.trocasDeTipoRestantes = TROCAS_DE_TIPO;
    for (;;) {
        try {
            return pedido();
        } catch (const std::exception& e) {
            if (escada::trata(escada::degrausComuns(), situacao, e) != escada::Desfecho::Repetir)
                throw;
        }
    }
}

} // namespace

ByteArray OperacoesWebService::obtemQrCode(const API::ContextoDeAssinatura& contexto,
                                           const API::TermoDeAutorizacao& termo,
                                           std::uint32_t tempoPreAutorizacao)
{
    Poco::Logger& log = logger("obtemQrCode");
    poco_information(log, "Obtendo QR Code para assinatura. Chave: " + contexto.getUuidChave()
                              + ", Tempo de pré-autorização: " + std::to_string(tempoPreAutorizacao));
    VudIvaConf& conf = VudIvaConf::getInstance(false);
    std::shared_ptr<API::KMSService> servico = conf.getKmsService(false);
    std::shared_ptr<Compartimento> compartimento = conf.getCompartimentoDaChave(contexto.getUuidChave(), false);
    return comEscada("obtemQrCode", *compartimento, [&] {
        const API::AutenticacaoQOrCloud portal = tokenUsuario(*compartimento, nullptr);
        if (tempoPreAutorizacao != 0) {
            poco_information(log, "[KMS] op=request_start endpoint=KMSService::obtemQrCodePreAutorizar compartimento="
                                      + compartimento->getUuid());
            const API::TermoDePreAutorizacao termoPre(termo.getAplicacao(), termo.getDescricao(),
                                                      USOS_PRE_AUTORIZACAO, tempoPreAutorizacao, contexto);
            return ByteArray(servico->obtemQrCodePreAutorizar(*compartimento, termoPre, portal));
        }
        poco_information(log, "[KMS] op=request_start endpoint=KMSService::obtemQrCodeAssinar compartimento="
                                  + compartimento->getUuid());
        return ByteArray(servico->obtemQrCodeAssinar(*compartimento, contexto, termo, portal));
    });
}

std::string OperacoesWebService::prepararAssinaturaOtp(const Compartimento& compartimento,
                                                       API::ContextoDeAssinatura& contexto,
                                                       API::TermoDeAutorizacao termo)
{
    std::shared_ptr<API::KMSService> servico = VudIvaConf::getInstance(false).getKmsService(false);
    Compartimento atual = compartimento;
    return comEscada("prepararAssinaturaOtp", atual, [&] {
        poco_information(logger("prepararAssinaturaOtp"),
                         "[KMS] op=request_start endpoint=KMSService::prepararAssinaturaOtp");
        const API::AutenticacaoQOrCloud portal = tokenUsuario(atual, nullptr);
        return servico->prepararAssinaturaOtp(contexto, termo, portal);
    });
}

API::PreparoPreAutorizacao OperacoesWebService::prepararPreAutorizacao(const Compartimento& compartimento,
                                                                       const API::TermoDePreAutorizacao& termo)
{
    std::shared_ptr<API::KMSService> servico = VudIvaConf::getInstance(false).getKmsService(false);
    Compartimento atual = compartimento;
    return comEscada("prepararPreAutorizacao", atual, [&] {
        poco_information(logger("prepararPreAutorizacao"),
                         "[KMS] op=request_start endpoint=KMSService::prepararPreAutorizacao");
        const API::AutenticacaoQOrCloud portal = tokenUsuario(atual, nullptr);
        return servico->prepararPreAutorizacao(atual, termo, portal);
    });
}

OperacoesWebService::Assinaturas OperacoesWebService::decifrar(const Compartimento&,
                                                               const API::ContextoDeDecifragem&,
                                                               const API::TermoDeAutorizacao&)
{
    poco_error(logger("decifrar"), "Throw: ExcecaoSistema() Não implementado.");
    throw Qor::ExcecaoSistema();
}

} // namespace Qor::KMS
