/*
 * Offers the public calls of the service and hands each one to an implementation object chosen at
 * construction. A call wraps its arguments in a lambda and gives it to chama, which runs it
 * through protegido with the object's mutex held. Calls on one object therefore run one at a time,
 * and a long wait for an approval or a signature holds up the others. API exceptions reach the
 * caller unchanged, while other standard-derived failures are logged under the method's name and
 * come out as a system error. Both constructors make sure an implementation exists, so the calls
 * use it without testing it.
 */
#include <Qor/KMS/API/KMSService.h>

#include <Qor/Excecoes.h>
#include <Qor/KMS/API/ConfiguracaoServicoKmsV1.h>
#include <Qor/KMS/API/KMSServiceImpl.h>
#include <Qor/KMS/API/restImplV1.h>

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <exception>

namespace Qor::KMS::API {

namespace {

// Gives each public method its own logger, such as "Qor::KMS::API::KMSService::assinar". Poco
// splits logger names at dots, not at "::", so these are not children of a "Qor" logger and take
// their settings from the root when first created.
Poco::Logger& logger(const char* metodo)
{
    return Poco::Logger::get(std::string("Qor::KMS::API::KMSService::") + metodo);
}

// The one rule of every public call: the mutex for the whole call, API errors through as they
// are, every other failure as a system error.
template <typename Funcao>
auto protegido(std::mutex& mutex, const char* metodo, Funcao&& funcao) -> decltype(funcao())
{
    // The lock lives inside the try block, so it is released during unwinding, before a handler
    // runs: logging and rethrowing happen without the mutex.
    try {
        // The mutex is not recursive: code running inside funcao must not come back through a
        // public call of the same object, or it would wait for itself.
        std::lock_guard<std::mutex> trava(mutex);
        // Also valid when funcao returns void, so one template serves both kinds of call. A result
        // is complete before the lock is released.
        return funcao();
    } catch (const Qor::ExcecaoApi&) {
        // A bare throw keeps the exception's real type, so callers can still catch, for example, a
        // specific not-found error.
        throw;
    } catch (const Qor::Exception& e) {
        logger(metodo).error(e.fullText());
        // The original exception travels inside the new one, so its detail is not lost to the
        // caller.
        throw Qor::ExcecaoSistema("Erro inesperado", e);
    } catch (const Poco::Exception& e) {
        // displayText holds the message and goes to the log, while what() gives just the name of
        // the Poco exception. A null compartment given to obterChaves therefore reaches the caller
        // as a system error reading "Null pointer". This handler has to stay above the one for
        // std::exception, from which Poco::Exception derives.
        logger(metodo).error(e.displayText());
        throw Qor::ExcecaoSistema(e.what());
    } catch (const std::exception& e) {
        // Last and widest handler. Something thrown that does not derive from std::exception is
        // not translated and passes through as it is.
        logger(metodo).error(e.what());
        throw Qor::ExcecaoSistema(e.what());
    }
}

} // namespace

// Joins the object's mutex and implementation to the rule in protegido. The return type is worked
// out from the lambda, so a method forwards values, lists or void without naming the type twice.
// The name in metodo serves for the log alone and is not checked against the method called.
template <typename Chamada>
auto KMSService::chama(const char* metodo, Chamada&& chamada)
    -> decltype(chamada(std::declval<impl&>()))
{
    // The implementation is dereferenced inside the inner lambda, and so with the mutex already
    // held.
    return protegido(mutex, metodo, [&]() { return chamada(*implementacao); });
}

// Accepts just the V1 configuration, although the parameter has the base type.
KMSService::KMSService(const ConfiguracaoServico& configuracao, const std::string& aplicacao,
                       const std::string& versao)
{
    // Casting the address rather than the reference gives nullptr on a mismatch instead of a
    // std::bad_cast, so the error can be the service's own.
    const auto* v1 = dynamic_cast<const ConfiguracaoServicoKmsV1*>(&configuracao);
    if (v1 == nullptr)
        throw Qor::ExcecaoSistema("Configuração de serviço inválida");
    // Building the client and the implementation can fail, and going through protegido gives those
    // failures the same translation as a normal call. If it throws, no KMSService comes into
    // being.
    protegido(mutex, "KMSService", [&]() {
        auto cliente = Web::ClienteWebServiceBase::create(v1->getConfiguracaoWeb());
        implementacao = std::make_shared<impl::restImplV1>(v1->getParametros(), std::move(cliente),
                                                           aplicacao, versao);
    });
}

// Takes an implementation that already exists, which the caller may go on sharing. Another
// KMSService given the same one has its own mutex, so the two do not exclude each other.
KMSService::KMSService(std::shared_ptr<impl> implementacao)
    : implementacao(std::move(implementacao))
{
    // The "this->" is needed: the parameter has the same name and was moved from above, so testing
    // it would find null every time.
    if (!this->implementacao)
        throw Qor::ExcecaoSistema("Configuração de serviço inválida");
}

// Gives up this object's share of the implementation, which is destroyed here unless someone else
// still holds it.
KMSService::~KMSService() = default;

// Capturing by reference is sound here and in the methods below, because chama runs the lambda
// before it returns and the arguments outlive the call.
std::vector<unsigned char> KMSService::obtemQrCodeAssinar(const Compartimento& compartimento,
                                                          const ContextoDeAssinatura& contexto,
                                                          const TermoDeAutorizacao& termo,
                                                          const AutenticacaoQOrCloud& autenticacao)
{
    return chama("obtemQrCodeAssinar", [&](impl& i) {
        return i.obtemQrCodeAssinar(compartimento, contexto, termo, autenticacao);
    });
}

KMSService::Assinaturas KMSService::assinar(const Compartimento& compartimento,
                                            const Credenciais::Credencial& credencial,
                                            const ContextoDeAssinatura& contexto,
                                            const TermoDeAutorizacao& termo,
                                            const AutenticacaoQOrCloud& autenticacao)
{
    return chama("assinar", [&](impl& i) {
        return i.assinar(compartimento, credencial, contexto, termo, autenticacao);
    });
}

std::vector<unsigned char>
KMSService::obtemQrCodePreAutorizar(const Compartimento& compartimento,
                                    const TermoDePreAutorizacao& termo,
                                    const AutenticacaoQOrCloud& autenticacao)
{
    return chama("obtemQrCodePreAutorizar", [&](impl& i) {
        return i.obtemQrCodePreAutorizar(compartimento, termo, autenticacao);
    });
}

std::shared_ptr<Credenciais::TokenAssinatura>
KMSService::preAutorizarAssinatura(const Compartimento& compartimento,
                                   const Credenciais::Credencial& credencial,
                                   const TermoDePreAutorizacao& termo,
                                   const AutenticacaoQOrCloud& autenticacao)
{
    return chama("preAutorizarAssinatura", [&](impl& i) {
        return i.preAutorizarAssinatura(compartimento, credencial, termo, autenticacao);
    });
}

// The token is accepted as a general Credencial, so the type alone does not require a
// TokenAssinatura; what else is accepted is up to the implementation.
KMSService::Assinaturas KMSService::assinarPreAutorizado(const Compartimento& compartimento,
                                                         const Credenciais::Credencial& token,
                                                         const ContextoDeAssinatura& contexto,
                                                         const TermoDeAutorizacao& termo,
                                                         const AutenticacaoQOrCloud& autenticacao)
{
    return chama("assinarPreAutorizado", [&](impl& i) {
        return i.assinarPreAutorizado(compartimento, token, contexto, termo, autenticacao);
    });
}

// Needs a token that carries its uuid; with the V1 implementation one without it is refused before
// a request is made.
void KMSService::removerTokenPreAutorizacao(const Compartimento& compartimento,
                                            const Credenciais::TokenAssinatura& token,
                                            const AutenticacaoQOrCloud& autenticacao)
{
    chama("removerTokenPreAutorizacao", [&](impl& i) {
        i.removerTokenPreAutorizacao(compartimento, token, autenticacao);
    });
}

void KMSService::removerTodosTokensPreAutorizacao(const Compartimento& compartimento,
                                                  const Credenciais::Credencial& credencial,
                                                  const AutenticacaoQOrCloud& autenticacao)
{
    chama("removerTodosTokensPreAutorizacao", [&](impl& i) {
        i.removerTodosTokensPreAutorizacao(compartimento, credencial, autenticacao);
    });
}

DadosGerenciador KMSService::obterLinksGerenciador(const std::string& customizacao)
{
    return chama("obterLinksGerenciador",
                 [&](impl& i) { return i.obterLinksGerenciador(customizacao); });
}

// Returns nothing, so a caller learns of a failure only through an exception.
void KMSService::notificarCelularSemResposta(const Compartimento& compartimento,
                                             const Credenciais::Semantica& semantica,
                                             const std::string& collapseKey,
                                             const AutenticacaoQOrCloud& autenticacao)
{
    chama("notificarCelularSemResposta", [&](impl& i) {
        i.notificarCelularSemResposta(compartimento, semantica, collapseKey, autenticacao);
    });
}

std::string KMSService::prepararAssinaturaOtp(const ContextoDeAssinatura& contexto,
                                              const TermoDeAutorizacao& termo,
                                              const AutenticacaoQOrCloud& autenticacao)
{
    return chama("prepararAssinaturaOtp", [&](impl& i) {
        return i.prepararAssinaturaOtp(contexto, termo, autenticacao);
    });
}

// Begins the staged approval. The result has to be kept, since obterPreAutorizacao takes it back
// to fetch the token.
PreparoPreAutorizacao KMSService::prepararPreAutorizacao(const Compartimento& compartimento,
                                                         const TermoDePreAutorizacao& termo,
                                                         const AutenticacaoQOrCloud& autenticacao)
{
    return chama("prepararPreAutorizacao", [&](impl& i) {
        return i.prepararPreAutorizacao(compartimento, termo, autenticacao);
    });
}

// With V1, an empty vector also covers a uuid that was not found, so it must not be read as proof
// that the compartment exists.
std::vector<Compartimento::restricao>
KMSService::getRestrictionsFromAPI(const std::string& uuidCompartimento,
                                   const AutenticacaoQOrCloud& autenticacao)
{
    return chama("getRestrictionsFromAPI", [&](impl& i) {
        return i.getRestrictionsFromAPI(uuidCompartimento, autenticacao);
    });
}

// The PKCS#12 bytes and the password are passed on by reference; this layer neither copies them
// nor writes them to the log.
void KMSService::importarChave(const Compartimento& compartimento,
                               const Credenciais::Credencial& credencial,
                               const std::string& identificador,
                               const std::vector<unsigned char>& pkcs12, const std::string& senha,
                               const AutenticacaoQOrCloud& autenticacao)
{
    chama("importarChave", [&](impl& i) {
        i.importarChave(compartimento, credencial, identificador, pkcs12, senha, autenticacao);
    });
}

// Besides returning the page, the V1 implementation adds its keys to compartimento. The mutex
// protects this object and not the compartment, so other threads must not use that compartment
// meanwhile.
std::list<std::shared_ptr<Chave>>
KMSService::obterChaves(const std::shared_ptr<Compartimento>& compartimento,
                        const AutenticacaoQOrCloud& autenticacao, const unsigned int& primeiro,
                        const unsigned int& quantidade, unsigned int* const& total)
{
    return chama("obterChaves", [&](impl& i) {
        return i.obterChaves(compartimento, autenticacao, primeiro, quantidade, total);
    });
}

std::shared_ptr<Credenciais::TokenAssinatura>
KMSService::preAutorizarAssinaturaCompartimento(const Compartimento& compartimento,
                                                const Credenciais::Credencial& credencial,
                                                const TermoDePreAutorizacao& termo,
                                                const AutenticacaoQOrCloud& autenticacao)
{
    return chama("preAutorizarAssinaturaCompartimento", [&](impl& i) {
        return i.preAutorizarAssinaturaCompartimento(compartimento, credencial, termo,
                                                     autenticacao);
    });
}

// With V1 the returned list may be shorter than quantidade even when more pages follow, because
// compartments are dropped by status after the page is read. Paging should go by primeiro and
// total, not by the size of the list.
std::list<std::shared_ptr<Compartimento>>
KMSService::obterCompartimentos(const AutenticacaoQOrCloud& autenticacao,
                                const unsigned int& primeiro, const unsigned int& quantidade,
                                unsigned int* const& total,
                                std::list<std::string>* const& descartados)
{
    return chama("obterCompartimentos", [&](impl& i) {
        return i.obterCompartimentos(autenticacao, primeiro, quantidade, total, descartados);
    });
}

std::pair<std::string, std::string> KMSService::solicitaLoginMobile(const std::string& aplicacao)
{
    return chama("solicitaLoginMobile", [&](impl& i) { return i.solicitaLoginMobile(aplicacao); });
}

std::shared_ptr<AutenticacaoQOrCloud> KMSService::obtemLoginMobile(const std::string& uuidLogin)
{
    return chama("obtemLoginMobile", [&](impl& i) { return i.obtemLoginMobile(uuidLogin); });
}

// The mutex stays held for as long as the implementation waits, so a large espera delays the other
// calls on this object.
KMSService::Assinaturas KMSService::obterAssinatura(const std::string& uuid,
                                                    const std::uint32_t& espera,
                                                    const AutenticacaoQOrCloud& autenticacao)
{
    return chama("obterAssinatura",
                 [&](impl& i) { return i.obterAssinatura(uuid, espera, autenticacao); });
}

// With V1 a null result means that the approval has not come yet. The mutex is held during the
// wait, so short waits repeated by the caller let other calls in between.
std::shared_ptr<Credenciais::TokenAssinatura>
KMSService::obterPreAutorizacao(const PreparoPreAutorizacao& preparo, const std::int64_t& espera,
                                const AutenticacaoQOrCloud& autenticacao)
{
    return chama("obterPreAutorizacao",
                 [&](impl& i) { return i.obterPreAutorizacao(preparo, espera, autenticacao); });
}

// With V1 the compartment comes back with the requested key added to it; the compartment's other
// keys are not requested here.
std::shared_ptr<Compartimento>
KMSService::obtemCompartimentoDaChave(const std::string& uuidChave,
                                      const AutenticacaoQOrCloud& autenticacao)
{
    return chama("obtemCompartimentoDaChave",
                 [&](impl& i) { return i.obtemCompartimentoDaChave(uuidChave, autenticacao); });
}

// impl ---------------------------------------------------------------------------------------

KMSService::impl::impl(const Parametros& parametros) : parametros(parametros) {}

KMSService::impl::~impl() = default;

} // namespace Qor::KMS::API
