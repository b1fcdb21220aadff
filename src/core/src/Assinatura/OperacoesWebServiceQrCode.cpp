// The QR code and the phone-approval preparation of signatures and pre-authorisations.

#include <Qor/KMS/OperacoesWebService.h>

#include <Qor/KMS/EscadaDeErros.h>
#include "OperacoesWebServiceInterno.h"

#include <Qor/Excecoes.h>
#include <Qor/KMS/API/KMSService.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Plugin/Gui.h>

#include <exception>
#include <optional>
#include <stdexcept>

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

// What a pedinte's own `naVez` threw: it leaves past the ladder, which catches only
// std::exception.
struct ForaDaEscada {
    std::exception_ptr erro;
};

// An error met for a pedinte that no longer waits: logged, and nobody asked or told.
bool abandonado(escada::Pedinte* pedinte, escada::Situacao& situacao, const std::exception& e)
{
    if (pedinte == nullptr || pedinte->aguarda())
        return false;
    poco_warning(situacao.log, "[OWS] Pedido abandonado por quem o fez; erro sem diálogo: " + escada::textoDe(e));
    return true;
}

// The preparation's ladder. The service's answer that it holds as many pre-authorisations as it
// allows goes to the caller untold: the choice it brings may turn the request into another one
// (a signature without a pre-authorisation), which only the caller can make.
const std::vector<escada::Degrau>& escadaDoPreparo()
{
    static const auto* const degraus = new std::vector<escada::Degrau>(escada::escada({
        {escada::ehExcedidoMaxPreAuth,
         [](escada::Situacao& s, const std::exception& e) {
             poco_notice(s.log, escada::textoDe(e));
             return escada::Desfecho::Repassar;
         }},
    }));
    return *degraus;
}

// Repeats one request until it succeeds or the preparation ladder gives up.
template <typename Pedido>
auto comEscada(const char* operacao, Compartimento& compartimento, escada::Pedinte* pedinte, Pedido&& pedido)
    -> decltype(pedido())
{
    escada::Situacao situacao{logger(operacao), compartimento, operacao};
    situacao.trocasDeTipoRestantes = TROCAS_DE_TIPO;
    // A pedinte's dialog tells the request's failure in its own words.
    situacao.ditoPorQuemEspera = pedinte != nullptr;
    try {
        for (;;) {
            try {
                return pedido();
            } catch (const std::exception& e) {
                if (abandonado(pedinte, situacao, e))
                    throw;
                if (escada::trata(escadaDoPreparo(), situacao, e) != escada::Desfecho::Repetir)
                    throw;
                // Given up while the user was asked: no new attempt.
                if (abandonado(pedinte, situacao, e))
                    throw;
            }
        }
    } catch (const ForaDaEscada& f) {
        std::rethrow_exception(f.erro);
    }
}

// The request to the service itself, through the pedinte when there is one; its own error is
// the attempt's, to climb the ladder once the pedinte let go.
template <typename Chamada>
auto naVez(escada::Pedinte* pedinte, Chamada&& chamada) -> decltype(chamada())
{
    if (pedinte == nullptr)
        return chamada();
    std::optional<decltype(chamada())> resposta;
    std::exception_ptr erro;
    try {
        pedinte->naVez([&] {
            try {
                resposta.emplace(chamada());
            } catch (...) {
                erro = std::current_exception();
            }
        });
    } catch (...) {
        throw ForaDaEscada{std::current_exception()};
    }
    if (erro)
        std::rethrow_exception(erro);
    if (!resposta)
        throw ForaDaEscada{std::make_exception_ptr(std::logic_error("pedido não feito"))};
    return std::move(*resposta);
}

Poco::Task* tarefaDe(escada::Pedinte* pedinte)
{
    return pedinte != nullptr ? pedinte->tarefa() : nullptr;
}

// The request with the account's portal token: one the service refuses as expired is renewed
// and the request made once more before the ladder asks the user for a new login.
template <typename Chamada>
auto comToken(const Compartimento& compartimento, escada::Pedinte* pedinte, Chamada&& chamada)
    -> decltype(chamada(std::declval<const API::AutenticacaoQOrCloud&>()))
{
    return OperacoesWebService::comTokenDoPortal(compartimento, tarefaDe(pedinte),
                                                 [&](const API::AutenticacaoQOrCloud& portal) {
                                                     return naVez(pedinte, [&] { return chamada(portal); });
                                                 });
}

} // namespace

ByteArray OperacoesWebService::obtemQrCode(const API::ContextoDeAssinatura& contexto,
                                           const API::TermoDeAutorizacao& termo,
                                           std::uint32_t tempoPreAutorizacao, escada::Pedinte* pedinte)
{
    Poco::Logger& log = logger("obtemQrCode");
    poco_information(log, "Obtendo QR Code para assinatura. Chave: " + contexto.getUuidChave()
                              + ", Tempo de pré-autorização: " + std::to_string(tempoPreAutorizacao));
    VudIvaConf& conf = VudIvaConf::getInstance(false);
    std::shared_ptr<API::KMSService> servico = conf.getKmsService(false);
    std::shared_ptr<Compartimento> compartimento = conf.getCompartimentoDaChave(contexto.getUuidChave(), false);
    return comEscada("obtemQrCode", *compartimento, pedinte, [&] {
        if (tempoPreAutorizacao != 0) {
            poco_information(log, "[KMS] op=request_start endpoint=KMSService::obtemQrCodePreAutorizar compartimento="
                                      + compartimento->getUuid());
            const API::TermoDePreAutorizacao termoPre(termo.getAplicacao(), termo.getDescricao(),
                                                      USOS_PRE_AUTORIZACAO, tempoPreAutorizacao, contexto);
            return comToken(*compartimento, pedinte, [&](const API::AutenticacaoQOrCloud& portal) {
                return ByteArray(servico->obtemQrCodePreAutorizar(*compartimento, termoPre, portal));
            });
        }
        poco_information(log, "[KMS] op=request_start endpoint=KMSService::obtemQrCodeAssinar compartimento="
                                  + compartimento->getUuid());
        return comToken(*compartimento, pedinte, [&](const API::AutenticacaoQOrCloud& portal) {
            return ByteArray(servico->obtemQrCodeAssinar(*compartimento, contexto, termo, portal));
        });
    });
}

std::string OperacoesWebService::prepararAssinaturaOtp(const Compartimento& compartimento,
                                                       API::ContextoDeAssinatura& contexto,
                                                       API::TermoDeAutorizacao termo, escada::Pedinte* pedinte)
{
    std::shared_ptr<API::KMSService> servico = VudIvaConf::getInstance(false).getKmsService(false);
    Compartimento atual = compartimento;
    return comEscada("prepararAssinaturaOtp", atual, pedinte, [&] {
        poco_information(logger("prepararAssinaturaOtp"),
                         "[KMS] op=request_start endpoint=KMSService::prepararAssinaturaOtp");
        return comToken(atual, pedinte, [&](const API::AutenticacaoQOrCloud& portal) {
            return servico->prepararAssinaturaOtp(contexto, termo, portal);
        });
    });
}

API::PreparoPreAutorizacao OperacoesWebService::prepararPreAutorizacao(const Compartimento& compartimento,
                                                                       const API::TermoDePreAutorizacao& termo,
                                                                       escada::Pedinte* pedinte)
{
    std::shared_ptr<API::KMSService> servico = VudIvaConf::getInstance(false).getKmsService(false);
    Compartimento atual = compartimento;
    return comEscada("prepararPreAutorizacao", atual, pedinte, [&] {
        poco_information(logger("prepararPreAutorizacao"),
                         "[KMS] op=request_start endpoint=KMSService::prepararPreAutorizacao");
        return comToken(atual, pedinte, [&](const API::AutenticacaoQOrCloud& portal) {
            return servico->prepararPreAutorizacao(atual, termo, portal);
        });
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
