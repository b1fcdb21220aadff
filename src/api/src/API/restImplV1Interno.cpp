/*
 * Holds the steps that the request functions share: finding a logger, unpacking an answer,
 * refusing a credential type, limiting a wait and sending a request whose 404 has a meaning of its
 * own. Both forms of pedeOuNaoEncontrado send through a Quadro, catch the general 404 and let
 * traduzNaoEncontrado throw the final error. No state is kept between calls.
 */
#include "restImplV1Interno.h"
#include <Qor/Loggers.h>

#include <Qor/KMS/API/Excecoes.h>

#include <Poco/Exception.h>

#include <algorithm>
#include <limits>

namespace Qor::KMS::API::interno {

Poco::Logger& logger(const char* funcao)
{
    return Qor::loggerDe("Qor::KMS::API::KMSService::impl::restImplV1::", funcao);
}

Poco::JSON::Object::Ptr objeto(const Poco::Dynamic::Var& resposta)
{
    const Poco::JSON::Object::Ptr o = resposta.extract<Poco::JSON::Object::Ptr>();
    // extract accepts a null pointer of the right type, so it is refused here, before a caller
    // uses it.
    if (!o)
        throw Poco::InvalidAccessException("Can not extract empty value.");
    return o;
}

void credencialNaoSuportada()
{
    throw ExcecaoCredencialNaoSuportada(
        "O método de autenticação utilizado não é suportado para esta operação neste compartimento",
        "kms.erro.cliente.credencial.naoSuportada");
}

void exigeOtpOuPsc(const Credenciais::Credencial& credencial, const char* funcao)
{
    const auto tipo = credencial.getTipo();
    if (tipo == Credenciais::Credencial::OTP || tipo == Credenciais::Credencial::PSC)
        return;
    Poco::Logger& log = logger(funcao);
    if (log.error())
        log.error("Tipo de credêncial não suportada. " + Credenciais::Credencial::tipoToString(tipo));
    credencialNaoSuportada();
}

std::int32_t segundosExtras(std::int64_t espera)
{
    // Limits the value while it still has 64 bits; narrowing first could change its sign. -5 gives
    // 0 and 3000000000 gives 2147483647.
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(espera, 0, std::numeric_limits<std::int32_t>::max()));
}

Poco::Dynamic::Var pedeOuNaoEncontrado(Quadro quadro, const char* requisicao,
                                       const std::string& path, const Poco::JSON::Object& body,
                                       Cabecalhos& headers,
                                       const AutenticacaoQOrCloud& autenticacao,
                                       const std::string& metodo, std::int32_t* status,
                                       std::int32_t segundosExtras)
{
    // Takes the status when the caller passed no place for it.
    std::int32_t statusResposta = 0;
    try {
        return quadro.doRequest(path, body, headers, autenticacao, metodo,
                              status != nullptr ? status : &statusResposta, segundosExtras);
    } catch (const ExcecaoEntidadeNaoEncontrada404&) {
        // Must stay inside the handler, since it may throw the caught exception again. It is
        // noreturn, so no return value is needed after it.
        traduzNaoEncontrado(requisicao, path);
    }
}

Poco::Dynamic::Var pedeOuNaoEncontrado(Quadro quadro, const char* requisicao,
                                       const std::string& path, const std::string& corpo,
                                       Cabecalhos& headers,
                                       const AutenticacaoQOrCloud& autenticacao,
                                       const std::string& metodo,
                                       const std::function<bool(const std::string&)>& leitor)
{
    try {
        return quadro.doRequestTexto(path, corpo, headers, autenticacao, metodo, leitor);
    } catch (const ExcecaoEntidadeNaoEncontrada404&) {
        traduzNaoEncontrado(requisicao, path);
    }
}

} // namespace Qor::KMS::API::interno
