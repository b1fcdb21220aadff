#pragma once

// What the source files of VudIvaConf share: the operation loggers and the catch convention.

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <string>

namespace Qor::KMS::API {
class Certificado;
}

namespace Qor::KMS::Conf::Interno {

// The certificate of a stored Base64 DER text. Certificates read before are not decoded again:
// a module lists every key with its chain at each start, and the chains share their authorities.
// The copy shares the decoded certificate, which is never changed; it carries no chain.
API::Certificado certificadoArmazenado(const std::string& base64);

// The logger of an operation of the store: "Qor::KMS::Conf::VudIvaConf::" + its name.
inline Poco::Logger& loggerDe(const char* operacao)
{
    return Poco::Logger::get(std::string("Qor::KMS::Conf::VudIvaConf::") + operacao);
}

// Runs the body of a guarded operation: a Poco exception is logged at error on the
// operation's logger and rethrown unchanged; any other exception passes without a line.
template <class Corpo>
decltype(auto) guardado(Poco::Logger& logger, Corpo&& corpo)
{
    try {
        return corpo();
    } catch (const Poco::Exception& e) {
        poco_error(logger, e.displayText());
        throw;
    }
}

} // namespace Qor::KMS::Conf::Interno
