/*
 * Tells a cut connection apart from a real TLS fault, and maps the network library's exceptions to
 * the system's own at the edge of a request.
 */
#include "ErrosDoTransporte.h"

#include "ChamadasNaRede.h"

#include <Qor/Excecoes.h>
#include <Qor/KMS/Web/Excecoes.h>

#include <Poco/Net/NetException.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>

namespace Qor::KMS::Web {

void lancaSeCortada(const Poco::Net::SSLException& e)
{
    const NaRede naRede;
    // Looked up once and kept; if null, only the exception's class can match below.
    static const char* const fimInesperado =
        ERR_reason_error_string(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_UNEXPECTED_EOF_WHILE_READING));
    if (dynamic_cast<const Poco::Net::SSLConnectionUnexpectedlyClosedException*>(&e) != nullptr
        || (fimInesperado != nullptr && e.message().find(fimInesperado) != std::string::npos))
        throw Poco::Net::ConnectionResetException("The connection was closed by the peer");
}

void traduzFalhas(const std::function<void()>& passos, const AoFalhar& falhou)
{
    // SSLException derives from NetException, so it must be caught first; Poco::Exception, the
    // base of all four, goes last. Exceptions of other families pass through untranslated.
    try {
        passos();
    } catch (const Poco::Net::SSLException& e) {
        falhou("SSLException: ", e);
        throw ExcecaoSSL(e.message(), std::string());
    } catch (const Poco::Net::NetException& e) {
        falhou("NetException: ", e);
        // Many of the library's exceptions carry no message, so the class's name stands in.
        throw ExcecaoConexao(e.message().empty() ? std::string(e.name()) : e.message(), std::string());
    } catch (const Poco::TimeoutException& e) {
        falhou("TimeoutException: ", e);
        throw ExcecaoTimeout("Erro de timeout", std::string());
    } catch (const Poco::Exception& e) {
        falhou("", e);
        throw Qor::ExcecaoSistema(e.name() + std::string(": ") + e.message());
    }
}

} // namespace Qor::KMS::Web
