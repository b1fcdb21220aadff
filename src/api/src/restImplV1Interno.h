#pragma once

// Helpers shared by the request files of restImplV1; not installed, not exported.

#include <Qor/KMS/API/Credenciais/Credencial.h>
#include <Qor/KMS/API/restImplV1.h>

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>

#include <cstdint>

namespace Qor::KMS::API::interno {

// The logger of one request, named after the function that makes it.
Poco::Logger& logger(const char* funcao);

// The answer of a JSON request as an object; an empty answer fails like a missing member.
Poco::JSON::Object::Ptr objeto(const Poco::Dynamic::Var& resposta);

[[noreturn]] void credencialNaoSuportada();

// Requests answered on the phone take only an OTP or a PSC credential.
void exigeOtpOuPsc(const Credenciais::Credencial& credencial, const char* funcao);

// The request frame takes the extra seconds as an int; a negative wait adds nothing.
std::int32_t segundosExtras(std::int64_t espera);

// A JSON request of the REST frame whose 404 means that what the request names does not
// exist: it becomes that request's own "not found" error.
Poco::Dynamic::Var pedeOuNaoEncontrado(KMSService::impl::restImplV1& rest, const char* requisicao,
                                       const std::string& path, const Poco::JSON::Object& body,
                                       KMSService::impl::restImplV1::Cabecalhos& headers,
                                       const AutenticacaoQOrCloud& autenticacao,
                                       const std::string& metodo, std::int32_t* status = nullptr,
                                       std::int32_t segundosExtras = 0);

} // namespace Qor::KMS::API::interno
