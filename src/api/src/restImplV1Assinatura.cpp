// Signing, pre-authorisation and phone notification requests.
#include <Qor/KMS/API/restImplV1.h>

#include <Qor/KMS/API/Excecoes.h>

#include <Poco/Logger.h>

namespace Qor::KMS::API {

namespace {

// Until its request is built here, an operation refuses like the not-implemented slot.
[[noreturn]] void naoImplementado(const char* funcao)
{
    // The operation's name is appended to a fixed prefix, so "assinar" logs as
    // Qor::KMS::API::KMSService::impl::restImplV1::assinar. Poco splits logger names at dots and
    // this one has none, so a logger first made here takes its level and channel from the root
    // logger. The argument must not be null, since it is appended to a std::string.
    Poco::Logger& log = Poco::Logger::get(std::string("Qor::KMS::API::KMSService::impl::restImplV1::") + funcao);
    // The level decides only whether the line is written. The throw below sits outside this test,
    // so a silenced logger changes nothing for the caller.
    if (log.error())
        log.error("Throw: ExcecaoSistema() Não implementado.");
    // This must stay unconditional: the function is marked noreturn, and the operations below that
    // return a value have no return statement of their own. The message and code are the same for
    // all of them, so only the logger's name tells which one refused.
    throw ExcecaoSistema("Não implementado.", "kms.erro.inesperado");
}

} // namespace

// The parameters are unnamed because none is read: a valid and an invalid authorisation term meet
// the same exception.
std::vector<unsigned char> KMSService::impl::restImplV1::obtemQrCodeAssinar(
    const Compartimento&, const ContextoDeAssinatura&, const TermoDeAutorizacao&,
    const AutenticacaoQOrCloud&)
{
    naoImplementado("obtemQrCodeAssinar");
}

// No Assinaturas object is built, so a caller has no partial or empty set to check for.
KMSService::Assinaturas KMSService::impl::restImplV1::assinar(const Compartimento&,
                                                              const Credenciais::Credencial&,
                                                              const ContextoDeAssinatura&,
                                                              const TermoDeAutorizacao&,
                                                              const AutenticacaoQOrCloud&)
{
    naoImplementado("assinar");
}

QrCodeAuditoria KMSService::impl::restImplV1::auditarDispositivo(const Compartimento&,
                                                                 const Credenciais::Credencial&,
                                                                 const AutenticacaoQOrCloud&,
                                                                 const int&)
{
    naoImplementado("auditarDispositivo");
}

std::vector<unsigned char> KMSService::impl::restImplV1::obtemQrCodePreAutorizar(
    const Compartimento&, const TermoDePreAutorizacao&, const AutenticacaoQOrCloud&)
{
    naoImplementado("obtemQrCodePreAutorizar");
}

// The refusal arrives as an exception and not as a null pointer, so testing the returned token
// does not replace catching.
std::shared_ptr<Credenciais::TokenAssinatura> KMSService::impl::restImplV1::preAutorizarAssinatura(
    const Compartimento&, const Credenciais::Credencial&, const TermoDePreAutorizacao&,
    const AutenticacaoQOrCloud&)
{
    naoImplementado("preAutorizarAssinatura");
}

// Takes the same parameter types as preAutorizarAssinatura, so the compiler cannot tell when one
// is called in place of the other. The name passed on sets them apart in the log.
std::shared_ptr<Credenciais::TokenAssinatura>
KMSService::impl::restImplV1::preAutorizarAssinaturaCompartimento(const Compartimento&,
                                                                  const Credenciais::Credencial&,
                                                                  const TermoDePreAutorizacao&,
                                                                  const AutenticacaoQOrCloud&)
{
    naoImplementado("preAutorizarAssinaturaCompartimento");
}

KMSService::Assinaturas KMSService::impl::restImplV1::assinarPreAutorizado(
    const Compartimento&, const Credenciais::Credencial&, const ContextoDeAssinatura&,
    const TermoDeAutorizacao&, const AutenticacaoQOrCloud&)
{
    naoImplementado("assinarPreAutorizado");
}

// With a void result, a plain return would tell the caller that the token was removed. The
// exception keeps the two outcomes apart.
void KMSService::impl::restImplV1::removerTokenPreAutorizacao(const Compartimento&,
                                                              const Credenciais::TokenAssinatura&,
                                                              const AutenticacaoQOrCloud&)
{
    naoImplementado("removerTokenPreAutorizacao");
}

void KMSService::impl::restImplV1::removerTodosTokensPreAutorizacao(const Compartimento&,
                                                                    const Credenciais::Credencial&,
                                                                    const AutenticacaoQOrCloud&)
{
    naoImplementado("removerTodosTokensPreAutorizacao");
}

// Runs on a pool thread beside the calls of the service object: it must send through
// doRequestLegadoNotificacao, never through the service's own client.
std::string KMSService::impl::restImplV1::notificarCelular(const Compartimento&,
                                                           const Credenciais::Semantica&,
                                                           const std::string&,
                                                           const AutenticacaoQOrCloud&)
{
    // The exception rises on the pool thread that made the call, so whatever runs the task there
    // has to catch it or carry it over.
    naoImplementado("notificarCelular");
}

std::string KMSService::impl::restImplV1::prepararAssinaturaOtp(const ContextoDeAssinatura&,
                                                                const TermoDeAutorizacao&,
                                                                const AutenticacaoQOrCloud&)
{
    naoImplementado("prepararAssinaturaOtp");
}

// The number is not looked at: 0 and 4294967295 end alike, at once and without a wait.
KMSService::Assinaturas KMSService::impl::restImplV1::obterAssinatura(const std::string&,
                                                                      const std::uint32_t&,
                                                                      const AutenticacaoQOrCloud&)
{
    naoImplementado("obterAssinatura");
}

KMSService::Assinaturas KMSService::impl::restImplV1::assinarPreparada(
    const Compartimento&, const Credenciais::Credencial&, const std::string&,
    const AutenticacaoQOrCloud&)
{
    naoImplementado("assinarPreparada");
}

PreparoPreAutorizacao KMSService::impl::restImplV1::prepararPreAutorizacao(
    const Compartimento&, const TermoDePreAutorizacao&, const AutenticacaoQOrCloud&)
{
    naoImplementado("prepararPreAutorizacao");
}

std::shared_ptr<Credenciais::TokenAssinatura> KMSService::impl::restImplV1::obterPreAutorizacao(
    const PreparoPreAutorizacao&, const std::int64_t&, const AutenticacaoQOrCloud&)
{
    naoImplementado("obterPreAutorizacao");
}

// Preparing, obtaining and authorising a pre-authorisation share no state here, so calling them in
// another order gives the same result.
void KMSService::impl::restImplV1::autorizarPreAutorizacaoPreparada(
    const Compartimento&, const PreparoPreAutorizacao&, const Credenciais::Credencial&,
    const AutenticacaoQOrCloud&)
{
    naoImplementado("autorizarPreAutorizacaoPreparada");
}

} // namespace Qor::KMS::API
