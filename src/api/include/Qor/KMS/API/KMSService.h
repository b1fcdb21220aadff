/*
 * Puts a locking, exception-translating front over an implementation object that does the
 * service's work. A call passes through one of two private templates, which hand the
 * implementation to a callable and return its result. A typical path gets an AutenticacaoQOrCloud,
 * lists the compartments and their keys, then signs with a credential or with a pre-authorisation
 * token obtained earlier. The implementation is held by shared pointer and can outlive the front,
 * while the mutex belongs to the front alone.
 */
#pragma once

#include <Qor/Export.h>
#include <Qor/KMS/API/AutenticacaoQOrCloud.h>
#include <Qor/KMS/API/Compartimento.h>
#include <Qor/KMS/API/ContextoDeAssinatura.h>
#include <Qor/KMS/API/Credenciais/Credencial.h>
#include <Qor/KMS/API/Credenciais/Semantica.h>
#include <Qor/KMS/API/Credenciais/TokenAssinatura.h>
#include <Qor/KMS/API/DadosGerenciador.h>
#include <Qor/KMS/API/PreparoPreAutorizacao.h>
#include <Qor/KMS/API/TermoDeAutorizacao.h>
#include <Qor/KMS/API/TermoDePreAutorizacao.h>

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Qor::KMS::API {

// Named here only inside shared pointers, so the declaration is enough; a caller that looks into a
// returned key must include Chave.h itself.
class Chave;
// Taken by reference only, so the constructor can check at run time which configuration it was
// given.
class ConfiguracaoServico;

// The one door to the KMS REST service. Every public call but the two long polls holds the
// object's mutex for its whole run; each lets Qor::ExcecaoApi through, and any other failure
// arrives as Qor::ExcecaoSistema.
class KEYHUB_API KMSService {
public:
    // Defined in KMSServiceImpl.h, which includes this header; ordinary callers therefore do not
    // depend on the implementation's interface. It is public so that code outside the class can
    // derive from it and use the second constructor.
    class impl;

    using Assinaturas = std::list<std::vector<unsigned char>>;

    // Accepts only a ConfiguracaoServicoKmsV1.
    KMSService(const ConfiguracaoServico& configuracao, const std::string& aplicacao,
               const std::string& versao);
    // Over an implementation built elsewhere (a REST implementation over another web client).
    explicit KMSService(std::shared_ptr<impl> implementacao);
    // A copy would share the implementation under a second mutex, and calls through the two
    // objects would no longer exclude each other.
    KMSService(const KMSService&) = delete;
    // With both copy operations declared there are no implicit moves either, so the object is
    // passed by reference or pointer.
    KMSService& operator=(const KMSService&) = delete;
    // Ends this object's share in the implementation; a notification still running keeps its own
    // share.
    virtual ~KMSService();

    // Takes the arguments of assinar without the credential, so the caller needs none at this
    // point.
    std::vector<unsigned char> obtemQrCodeAssinar(const Compartimento& compartimento,
                                                  const ContextoDeAssinatura& contexto,
                                                  const TermoDeAutorizacao& termo,
                                                  const AutenticacaoQOrCloud& autenticacao);
    // The result holds one byte vector per list element. The credential comes as its base class,
    // so a kind that does not suit the operation still compiles and can only be refused at run
    // time, from getTipo() or the dynamic type.
    Assinaturas assinar(const Compartimento& compartimento,
                        const Credenciais::Credencial& credencial,
                        const ContextoDeAssinatura& contexto, const TermoDeAutorizacao& termo,
                        const AutenticacaoQOrCloud& autenticacao);
    // The pre-authorisation counterpart of obtemQrCodeAssinar: a TermoDePreAutorizacao takes the
    // place of the signing context and term.
    std::vector<unsigned char> obtemQrCodePreAutorizar(const Compartimento& compartimento,
                                                       const TermoDePreAutorizacao& termo,
                                                       const AutenticacaoQOrCloud& autenticacao);
    // The returned token is itself a Credencial, so it can be passed, dereferenced, as the token
    // of assinarPreAutorizado and later to removerTokenPreAutorizacao.
    std::shared_ptr<Credenciais::TokenAssinatura>
    preAutorizarAssinatura(const Compartimento& compartimento,
                           const Credenciais::Credencial& credencial,
                           const TermoDePreAutorizacao& termo,
                           const AutenticacaoQOrCloud& autenticacao);
    // The token is declared as a plain Credencial, so the compiler also accepts a PIN here; the
    // uuid and application of a TokenAssinatura are reachable only after a cast.
    Assinaturas assinarPreAutorizado(const Compartimento& compartimento,
                                     const Credenciais::Credencial& token,
                                     const ContextoDeAssinatura& contexto,
                                     const TermoDeAutorizacao& termo,
                                     const AutenticacaoQOrCloud& autenticacao);
    // Needs the real TokenAssinatura, unlike assinarPreAutorizado, and no further credential.
    void removerTokenPreAutorizacao(const Compartimento& compartimento,
                                    const Credenciais::TokenAssinatura& token,
                                    const AutenticacaoQOrCloud& autenticacao);
    // Names no token, so a credential for the compartment is given instead.
    void removerTodosTokensPreAutorizacao(const Compartimento& compartimento,
                                          const Credenciais::Credencial& credencial,
                                          const AutenticacaoQOrCloud& autenticacao);
    // Takes no authentication, so a caller can ask before any login.
    DadosGerenciador obterLinksGerenciador(const std::string& customizacao);
    // Waits for the service's answer: the collapse key. Holds no lock of this object meanwhile.
    std::string notificarCelular(const Compartimento& compartimento,
                                 const Credenciais::Semantica& semantica,
                                 const std::string& collapseKey,
                                 const AutenticacaoQOrCloud& autenticacao);
    // Returns at once; the notification runs on a pool thread and its failure is not reported.
    void notificarCelularSemResposta(const Compartimento& compartimento,
                                     const Credenciais::Semantica& semantica,
                                     const std::string& collapseKey,
                                     const AutenticacaoQOrCloud& autenticacao);
    // Waits for the notifications still on their way and ends the threads that sent them. A
    // module calls it before its host may unload it; a later notification starts them again.
    static void encerraNotificacoes();
    // Takes neither compartment nor credential; compare assinar, which wants both along with the
    // same context and term.
    std::string prepararAssinaturaOtp(const ContextoDeAssinatura& contexto,
                                      const TermoDeAutorizacao& termo,
                                      const AutenticacaoQOrCloud& autenticacao);
    // First half of a two-step pre-authorisation: the object returned here is what
    // obterPreAutorizacao takes, so the caller keeps it between the two calls.
    PreparoPreAutorizacao prepararPreAutorizacao(const Compartimento& compartimento,
                                                 const TermoDePreAutorizacao& termo,
                                                 const AutenticacaoQOrCloud& autenticacao);
    // Takes the compartment's uuid, not the object, so it serves a caller that holds only the
    // identifier.
    std::vector<Compartimento::restricao>
    getRestrictionsFromAPI(const std::string& uuidCompartimento,
                           const AutenticacaoQOrCloud& autenticacao);

    // The desktop manager's calls.
    void importarChave(const Compartimento& compartimento,
                       const Credenciais::Credencial& credencial,
                       const std::string& identificador,
                       const std::vector<unsigned char>& pkcs12, const std::string& senha,
                       const AutenticacaoQOrCloud& autenticacao);
    // The compartment is a shared pointer here and not a reference, which lets the implementation
    // keep it beyond the call. The reference to a const pointer in total stops the callee from
    // redirecting the pointer, not from writing the number it points to.
    std::list<std::shared_ptr<Chave>> obterChaves(const std::shared_ptr<Compartimento>& compartimento,
                                                  const AutenticacaoQOrCloud& autenticacao,
                                                  const unsigned int& primeiro,
                                                  const unsigned int& quantidade,
                                                  unsigned int* const& total);
    // Has the same parameters and result as preAutorizarAssinatura, so the compiler does not
    // notice if one is called for the other.
    std::shared_ptr<Credenciais::TokenAssinatura>
    preAutorizarAssinaturaCompartimento(const Compartimento& compartimento,
                                        const Credenciais::Credencial& credencial,
                                        const TermoDePreAutorizacao& termo,
                                        const AutenticacaoQOrCloud& autenticacao);
    // Has two outputs besides the returned list: a number through total and texts through
    // descartados. Both are plain pointers to the caller's objects, which must live until the call
    // returns.
    std::list<std::shared_ptr<Compartimento>>
    obterCompartimentos(const AutenticacaoQOrCloud& autenticacao, const unsigned int& primeiro,
                        const unsigned int& quantidade, unsigned int* const& total,
                        std::list<std::string>* const& descartados);
    // Both halves of the pair are strings, so swapping them compiles; the login identifier is what
    // obtemLoginMobile takes next.
    std::pair<std::string, std::string> solicitaLoginMobile(const std::string& aplicacao);
    // Yields the object that the authenticated calls take by reference. The caller must keep the
    // pointer while such a call runs, and dereferencing an empty one is undefined.
    std::shared_ptr<AutenticacaoQOrCloud> obtemLoginMobile(const std::string& uuidLogin);
    // The wait is unsigned: a caller that passes -1 gets 4294967295, a very long wait and not an
    // error.
    Assinaturas obterAssinatura(const std::string& uuid, const std::uint32_t& espera,
                                const AutenticacaoQOrCloud& autenticacao);
    // Second half of the pre-authorisation begun by prepararPreAutorizacao. The wait is a signed
    // 64-bit number, unlike that of obterAssinatura, so a negative value arrives here unchanged.
    std::shared_ptr<Credenciais::TokenAssinatura>
    obterPreAutorizacao(const PreparoPreAutorizacao& preparo, const std::int64_t& espera,
                        const AutenticacaoQOrCloud& autenticacao);
    // The shared pointer returned can go straight into obterChaves, the one call that wants the
    // compartment in that form.
    std::shared_ptr<Compartimento> obtemCompartimentoDaChave(const std::string& uuidChave,
                                                             const AutenticacaoQOrCloud& autenticacao);

private:
    // Deduces its return type from the callable applied to an impl&, so one template serves
    // operations that return values and those that return void. The method name is passed along as
    // text. The body is not in the header, so only a source that has the definition can
    // instantiate it.
    template <typename Chamada>
    auto chama(const char* metodo, Chamada&& chamada) -> decltype(chamada(std::declval<impl&>()));
    // Same shape as chama, for calls that must not hold the mutex while they wait. Another thread
    // can then enter the same implementation at the same time, so whatever state such an operation
    // touches must bear that.
    template <typename Chamada>
    auto chamaSemTrava(const char* metodo, Chamada&& chamada) -> decltype(chamada(std::declval<impl&>()));

    // Shared with the notifications it starts, which may outlive this object.
    std::shared_ptr<impl> implementacao;
    // Not recursive: a public call that takes it must not make another such call on the same
    // object from inside, or it blocks on itself. It protects one KMSService only; two built over
    // the same implementation do not exclude each other.
    std::mutex mutex;
};

} // namespace Qor::KMS::API
