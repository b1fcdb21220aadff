/*
 * Presents the key service as one object whose methods forward to an implementation held by shared
 * pointer. Most go through chama, which holds the object's mutex while the implementation runs;
 * notificarCelular, obterAssinatura and obterPreAutorizacao go through chamaSemTrava, which does
 * not. Both paths run inside apiBoundary, labelled with the method's full name. The constructors
 * settle the implementation, built from a version 1 configuration or given ready, and refuse to
 * finish without one.
 */
#include <Qor/KMS/API/KMSService.h>

#include <Qor/ApiBoundary.h>
#include <Qor/Excecoes.h>
#include <Qor/KMS/API/ConfiguracaoServicoKmsV1.h>
#include <Qor/KMS/API/KMSServiceImpl.h>
#include <Qor/KMS/API/restImplV1.h>

#include <mutex>

namespace Qor::KMS::API {

// Runs one implementation call at a time per object. The lock is taken inside the lambda, so it is
// released when the implementation returns or throws, before control is back in the boundary. The
// mutex is not recursive: an implementation that called a locked method of the same KMSService on
// the same thread would deadlock. The return type follows the lambda, so a lambda without a return
// makes the whole call void.
template <typename Chamada>
auto KMSService::chama(const char* metodo, Chamada&& chamada)
    -> decltype(chamada(std::declval<impl&>()))
{
    return apiBoundary().call(metodo, [&]() {
        std::lock_guard<std::mutex> trava(mutex);
        return chamada(*implementacao);
    });
}

// A long poll may be held open by the service for its whole waiting time: it takes no lock of
// this object, so the other calls go on meanwhile (the implementation waits on a web client
// of its own).
template <typename Chamada>
auto KMSService::chamaSemTrava(const char* metodo, Chamada&& chamada)
    -> decltype(chamada(std::declval<impl&>()))
{
    // May run while another thread is inside chama, so an implementation method reached this way
    // cannot count on the mutex to protect what it shares with the others. Reading the pointer
    // unlocked works because no method here reassigns it after construction.
    return apiBoundary().call(metodo, [&]() { return chamada(*implementacao); });
}

KMSService::KMSService(const ConfiguracaoServico& configuracao, const std::string& aplicacao,
                       const std::string& versao)
{
    // The pointer form of dynamic_cast gives null for any other configuration type, where the
    // reference form would throw std::bad_cast. This check runs before the boundary is entered, so
    // its ExcecaoSistema goes straight to the caller.
    const auto* v1 = dynamic_cast<const ConfiguracaoServicoKmsV1*>(&configuracao);
    if (v1 == nullptr)
        throw Qor::ExcecaoSistema("Configuração de serviço inválida");
    apiBoundary().call("Qor::KMS::API::KMSService::KMSService", [&]() {
        // The web client has to exist first, because it is moved into the implementation. If
        // either step throws, construction ends and no half-built service is left.
        auto cliente = Web::ClienteWebServiceBase::create(v1->getConfiguracaoWeb());
        implementacao = std::make_shared<impl::restImplV1>(v1->getParametros(), std::move(cliente),
                                                           aplicacao, versao);
    });
}

KMSService::KMSService(std::shared_ptr<impl> implementacao)
    : implementacao(std::move(implementacao))
{
    // The parameter has the member's name and was emptied by the move above, so this-> is
    // essential: the bare name would test the parameter and throw even for a valid implementation.
    if (!this->implementacao)
        throw Qor::ExcecaoSistema("Configuração de serviço inválida");
}

// Gives up this object's share of the implementation; one passed in by a caller lives on while the
// caller holds another share.
KMSService::~KMSService() = default;

// The lambda captures the arguments by reference and copies nothing here, which is the pattern of
// the other forwarders too: callers must keep them alive and unchanged for the whole call.
std::vector<unsigned char> KMSService::obtemQrCodeAssinar(const Compartimento& compartimento,
                                                          const ContextoDeAssinatura& contexto,
                                                          const TermoDeAutorizacao& termo,
                                                          const AutenticacaoQOrCloud& autenticacao)
{
    return chama("Qor::KMS::API::KMSService::obtemQrCodeAssinar", [&](impl& i) {
        return i.obtemQrCodeAssinar(compartimento, contexto, termo, autenticacao);
    });
}

// Signs with a credential given for this call, where assinarPreAutorizado takes a token in its
// place. Other locked calls on the object wait until the signing ends.
KMSService::Assinaturas KMSService::assinar(const Compartimento& compartimento,
                                            const Credenciais::Credencial& credencial,
                                            const ContextoDeAssinatura& contexto,
                                            const TermoDeAutorizacao& termo,
                                            const AutenticacaoQOrCloud& autenticacao)
{
    return chama("Qor::KMS::API::KMSService::assinar", [&](impl& i) {
        return i.assinar(compartimento, credencial, contexto, termo, autenticacao);
    });
}

std::vector<unsigned char>
KMSService::obtemQrCodePreAutorizar(const Compartimento& compartimento,
                                    const TermoDePreAutorizacao& termo,
                                    const AutenticacaoQOrCloud& autenticacao)
{
    return chama("Qor::KMS::API::KMSService::obtemQrCodePreAutorizar", [&](impl& i) {
        return i.obtemQrCodePreAutorizar(compartimento, termo, autenticacao);
    });
}

// The token returned has the type removerTokenPreAutorizacao needs, and it can also be passed to
// assinarPreAutorizado.
std::shared_ptr<Credenciais::TokenAssinatura>
KMSService::preAutorizarAssinatura(const Compartimento& compartimento,
                                   const Credenciais::Credencial& credencial,
                                   const TermoDePreAutorizacao& termo,
                                   const AutenticacaoQOrCloud& autenticacao)
{
    return chama("Qor::KMS::API::KMSService::preAutorizarAssinatura", [&](impl& i) {
        return i.preAutorizarAssinatura(compartimento, credencial, termo, autenticacao);
    });
}

// The token is accepted as any Credencial, so the compiler does not insist on a TokenAssinatura
// here; the kind is not checked at this level.
KMSService::Assinaturas KMSService::assinarPreAutorizado(const Compartimento& compartimento,
                                                         const Credenciais::Credencial& token,
                                                         const ContextoDeAssinatura& contexto,
                                                         const TermoDeAutorizacao& termo,
                                                         const AutenticacaoQOrCloud& autenticacao)
{
    return chama("Qor::KMS::API::KMSService::assinarPreAutorizado", [&](impl& i) {
        return i.assinarPreAutorizado(compartimento, token, contexto, termo, autenticacao);
    });
}

// Unlike assinarPreAutorizado, this requires a real TokenAssinatura, so the uuid and application
// stored with the token are available to the implementation.
void KMSService::removerTokenPreAutorizacao(const Compartimento& compartimento,
                                            const Credenciais::TokenAssinatura& token,
                                            const AutenticacaoQOrCloud& autenticacao)
{
    chama("Qor::KMS::API::KMSService::removerTokenPreAutorizacao", [&](impl& i) {
        i.removerTokenPreAutorizacao(compartimento, token, autenticacao);
    });
}

// Takes a credential rather than a token, because no single token is singled out.
void KMSService::removerTodosTokensPreAutorizacao(const Compartimento& compartimento,
                                                  const Credenciais::Credencial& credencial,
                                                  const AutenticacaoQOrCloud& autenticacao)
{
    chama("Qor::KMS::API::KMSService::removerTodosTokensPreAutorizacao", [&](impl& i) {
        i.removerTodosTokensPreAutorizacao(compartimento, credencial, autenticacao);
    });
}

DadosGerenciador KMSService::obterLinksGerenciador(const std::string& customizacao)
{
    return chama("Qor::KMS::API::KMSService::obterLinksGerenciador",
                 [&](impl& i) { return i.obterLinksGerenciador(customizacao); });
}

// The notification has a web client of its own, as a long poll has.
std::string KMSService::notificarCelular(const Compartimento& compartimento,
                                         const Credenciais::Semantica& semantica,
                                         const std::string& collapseKey,
                                         const AutenticacaoQOrCloud& autenticacao)
{
    // Not serialised with the locked calls: two threads may be notifying through the same object
    // at once.
    return chamaSemTrava("Qor::KMS::API::KMSService::notificarCelular", [&](impl& i) {
        return i.notificarCelular(compartimento, semantica, collapseKey, autenticacao);
    });
}

// Differs from notificarCelular in two ways: it returns nothing, and it goes through the locked
// path, so it waits for a running locked call and holds up the next one until the implementation
// returns.
void KMSService::notificarCelularSemResposta(const Compartimento& compartimento,
                                             const Credenciais::Semantica& semantica,
                                             const std::string& collapseKey,
                                             const AutenticacaoQOrCloud& autenticacao)
{
    chama("Qor::KMS::API::KMSService::notificarCelularSemResposta", [&](impl& i) {
        i.notificarCelularSemResposta(compartimento, semantica, collapseKey, autenticacao);
    });
}

// Calls a static function of restImplV1, so it uses neither this object's implementation nor its
// mutex. It also bypasses apiBoundary, so an exception would reach the caller as thrown.
void KMSService::encerraNotificacoes()
{
    impl::restImplV1::encerraNotificacoes();
}

// Takes no Compartimento, unlike assinar; the implementation has to work from the context, the
// term and the authentication.
std::string KMSService::prepararAssinaturaOtp(const ContextoDeAssinatura& contexto,
                                              const TermoDeAutorizacao& termo,
                                              const AutenticacaoQOrCloud& autenticacao)
{
    return chama("Qor::KMS::API::KMSService::prepararAssinaturaOtp", [&](impl& i) {
        return i.prepararAssinaturaOtp(contexto, termo, autenticacao);
    });
}

// First half of a two-step sequence: the PreparoPreAutorizacao returned is what
// obterPreAutorizacao takes. This half is locked, while the waiting half is not.
PreparoPreAutorizacao KMSService::prepararPreAutorizacao(const Compartimento& compartimento,
                                                         const TermoDePreAutorizacao& termo,
                                                         const AutenticacaoQOrCloud& autenticacao)
{
    return chama("Qor::KMS::API::KMSService::prepararPreAutorizacao", [&](impl& i) {
        return i.prepararPreAutorizacao(compartimento, termo, autenticacao);
    });
}

// Needs just the compartment's uuid, so it can be called without a Compartimento object.
std::vector<Compartimento::restricao>
KMSService::getRestrictionsFromAPI(const std::string& uuidCompartimento,
                                   const AutenticacaoQOrCloud& autenticacao)
{
    return chama("Qor::KMS::API::KMSService::getRestrictionsFromAPI", [&](impl& i) {
        return i.getRestrictionsFromAPI(uuidCompartimento, autenticacao);
    });
}

// The PKCS#12 bytes and the password are passed on by reference; this layer keeps no copy of
// either.
void KMSService::importarChave(const Compartimento& compartimento,
                               const Credenciais::Credencial& credencial,
                               const std::string& identificador,
                               const std::vector<unsigned char>& pkcs12, const std::string& senha,
                               const AutenticacaoQOrCloud& autenticacao)
{
    chama("Qor::KMS::API::KMSService::importarChave", [&](impl& i) {
        i.importarChave(compartimento, credencial, identificador, pkcs12, senha, autenticacao);
    });
}

// primeiro and quantidade select the page. total is an output pointer handed on untouched: it is
// neither tested for null nor written here, so its handling rests with the implementation.
std::list<std::shared_ptr<Chave>>
KMSService::obterChaves(const std::shared_ptr<Compartimento>& compartimento,
                        const AutenticacaoQOrCloud& autenticacao, const unsigned int& primeiro,
                        const unsigned int& quantidade, unsigned int* const& total)
{
    return chama("Qor::KMS::API::KMSService::obterChaves", [&](impl& i) {
        return i.obterChaves(compartimento, autenticacao, primeiro, quantidade, total);
    });
}

// Same arguments and result type as preAutorizarAssinatura, but a different implementation method,
// so the two are easy to swap by mistake without a compile error.
std::shared_ptr<Credenciais::TokenAssinatura>
KMSService::preAutorizarAssinaturaCompartimento(const Compartimento& compartimento,
                                                const Credenciais::Credencial& credencial,
                                                const TermoDePreAutorizacao& termo,
                                                const AutenticacaoQOrCloud& autenticacao)
{
    return chama("Qor::KMS::API::KMSService::preAutorizarAssinaturaCompartimento",
                 [&](impl& i) {
                     return i.preAutorizarAssinaturaCompartimento(compartimento, credencial,
                                                                  termo, autenticacao);
                 });
}

// Besides total, descartados is a second output pointer, passed on without being read or tested
// here.
std::list<std::shared_ptr<Compartimento>>
KMSService::obterCompartimentos(const AutenticacaoQOrCloud& autenticacao,
                                const unsigned int& primeiro, const unsigned int& quantidade,
                                unsigned int* const& total,
                                std::list<std::string>* const& descartados)
{
    return chama("Qor::KMS::API::KMSService::obterCompartimentos", [&](impl& i) {
        return i.obterCompartimentos(autenticacao, primeiro, quantidade, total, descartados);
    });
}

std::pair<std::string, std::string> KMSService::solicitaLoginMobile(const std::string& aplicacao)
{
    return chama("Qor::KMS::API::KMSService::solicitaLoginMobile",
                 [&](impl& i) { return i.solicitaLoginMobile(aplicacao); });
}

// Takes the locked path and has no waiting parameter: while the implementation runs, other locked
// calls on the object are held up.
std::shared_ptr<AutenticacaoQOrCloud> KMSService::obtemLoginMobile(const std::string& uuidLogin)
{
    return chama("Qor::KMS::API::KMSService::obtemLoginMobile",
                 [&](impl& i) { return i.obtemLoginMobile(uuidLogin); });
}

// espera goes to the implementation as given, with no limit applied here; a long value delays this
// caller but not the locked calls of other threads.
KMSService::Assinaturas KMSService::obterAssinatura(const std::string& uuid,
                                                    const std::uint32_t& espera,
                                                    const AutenticacaoQOrCloud& autenticacao)
{
    return chamaSemTrava("Qor::KMS::API::KMSService::obterAssinatura",
                 [&](impl& i) { return i.obterAssinatura(uuid, espera, autenticacao); });
}

// Takes the whole preparation result, not a bare uuid as obterAssinatura does, and espera is a
// signed 64-bit value here.
std::shared_ptr<Credenciais::TokenAssinatura>
KMSService::obterPreAutorizacao(const PreparoPreAutorizacao& preparo, const std::int64_t& espera,
                                const AutenticacaoQOrCloud& autenticacao)
{
    return chamaSemTrava("Qor::KMS::API::KMSService::obterPreAutorizacao",
                 [&](impl& i) { return i.obterPreAutorizacao(preparo, espera, autenticacao); });
}

// Looks up from the key's uuid to its compartment, the reverse direction of obterChaves.
std::shared_ptr<Compartimento>
KMSService::obtemCompartimentoDaChave(const std::string& uuidChave,
                                      const AutenticacaoQOrCloud& autenticacao)
{
    return chama("Qor::KMS::API::KMSService::obtemCompartimentoDaChave",
                 [&](impl& i) { return i.obtemCompartimentoDaChave(uuidChave, autenticacao); });
}

} // namespace Qor::KMS::API
