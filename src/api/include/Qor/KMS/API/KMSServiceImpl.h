/*
 * Sets the abstract interface that a version of the REST client fills in and that KMSService calls
 * through a shared pointer. It is wider than KMSService: generating keys, setting a PIN or PUK,
 * importing a certificate and downloading, among others, have no counterpart there. Code that
 * calls those directly gets neither the mutex nor the exception translation of the front. The only
 * data held here is a map of text parameters, which derived classes use and callers can read.
 */
#pragma once

#include <Qor/KMS/API/Certificado.h>
#include <Qor/KMS/API/CertificadoHsm.h>
#include <Qor/KMS/API/Chave.h>
#include <Qor/KMS/API/Credenciais/CredencialComHash.h>
#include <Qor/KMS/API/Credenciais/PIN.h>
#include <Qor/KMS/API/DadosRequisicao.h>
#include <Qor/KMS/API/KMSService.h>
#include <Qor/KMS/API/QrCodeAuditoria.h>
#include <Qor/KMS/API/Requisicao.h>

#include <cstdint>
#include <map>

namespace Qor::KMS::API {

// The operations of one version of the REST interface, in a fixed order that the service
// object dispatches through. Every operation but the destructor is pure.
class KEYHUB_API KMSService::impl {
public:
    // Nested and only declared here; its full name is KMSService::impl::restImplV1, and as a
    // member it may reach the protected parameters.
    class restImplV1;

    using Assinaturas = KMSService::Assinaturas;
    using Parametros = std::map<std::string, std::string>;

    // Reached only through a derived class, since the pure operations keep this one from being
    // created by itself. The member is a map held by value, so the object does not depend on the
    // caller's map afterwards.
    explicit impl(const Parametros& parametros);
    // Instances are shared by pointer between the service object and its notifications, never
    // duplicated.
    impl(const impl&) = delete;
    impl& operator=(const impl&) = delete;
    // Must be virtual because owners delete through the base. The last owner may be a
    // notification, so the destructor of a derived class can run on a pool thread after the
    // KMSService has gone.
    virtual ~impl();

    // Takes and returns nothing but holds a place in the order. Compilers commonly number virtual
    // functions as declared, so removing it would shift the later ones for modules built against
    // the old header. A concrete class must still override it.
    virtual void operacaoSemEfeito() = 0;
    // The identifier and the password are both strings, kept apart by the bytes of the PKCS#12
    // between them; the password opens that container and is not the compartment's credential.
    virtual void importarChave(const Compartimento& compartimento,
                               const Credenciais::Credencial& credencial,
                               const std::string& identificador,
                               const std::vector<unsigned char>& pkcs12, const std::string& senha,
                               const AutenticacaoQOrCloud& autenticacao) = 0;
    // Needs an existing key and, unlike importarChave, no credential.
    virtual void importarCertificado(const Compartimento& compartimento, const Chave& chave,
                                     const Certificado& certificado,
                                     const AutenticacaoQOrCloud& autenticacao) = 0;
    // Returns the image as raw bytes by value, so the caller owns them.
    virtual std::vector<unsigned char> obtemQrCodeAssinar(const Compartimento& compartimento,
                                                          const ContextoDeAssinatura& contexto,
                                                          const TermoDeAutorizacao& termo,
                                                          const AutenticacaoQOrCloud& autenticacao) = 0;
    // Gets the base class of the credential; an implementation that needs more than value and
    // kind, such as the hash, must find the dynamic type.
    virtual Assinaturas assinar(const Compartimento& compartimento,
                                const Credenciais::Credencial& credencial,
                                const ContextoDeAssinatura& contexto,
                                const TermoDeAutorizacao& termo,
                                const AutenticacaoQOrCloud& autenticacao) = 0;
    // Another parameterless entry that keeps its position; new operations belong after the last
    // one, not in its place.
    virtual void operacaoNaoImplementada() = 0;
    // Works on a key that already exists, whereas gerarChave makes one; both take the subject and
    // signature hash through DadosRequisicao.
    virtual Requisicao gerarRequisicao(const Compartimento& compartimento,
                                       const Credenciais::Credencial& credencial,
                                       const Chave& chave, const DadosRequisicao& dados,
                                       const AutenticacaoQOrCloud& autenticacao) = 0;
    // Takes the request's subject and hash along with the size, so key and request data are given
    // in a single call. The key is returned by value, not by shared pointer as in obterChaves.
    virtual Chave gerarChave(const Compartimento& compartimento,
                             const Credenciais::Credencial& credencial,
                             const std::string& identificador, const unsigned int& tamanho,
                             const DadosRequisicao& dados,
                             const AutenticacaoQOrCloud& autenticacao) = 0;
    // Like the other two parameterless operations, it is pure, so an implementation cannot leave
    // it out.
    virtual void operacaoDepreciada() = 0;
    // The overload is chosen by static type: a PIN object held through a CredencialComHash
    // reference comes here, not to the overload below. Credencial is the authority for the change,
    // novoPin the new value with its hash.
    virtual void inicializarPin(const Compartimento& compartimento,
                                const Credenciais::Credencial& credencial,
                                const Credenciais::CredencialComHash& novoPin,
                                const AutenticacaoQOrCloud& autenticacao) = 0;
    // Chosen when the argument is statically a PIN, an exact match that beats the conversion to
    // its base. Both overloads are pure, so an implementation has to give the two consistent
    // behaviour.
    virtual void inicializarPin(const Compartimento& compartimento,
                                const Credenciais::Credencial& credencial,
                                const Credenciais::PIN& novoPin,
                                const AutenticacaoQOrCloud& autenticacao) = 0;
    // Has a single form, so a PIN object also compiles as novoPuk through its base class; only
    // getTipo() tells the difference.
    virtual void inicializarPuk(const Compartimento& compartimento,
                                const Credenciais::Credencial& credencial,
                                const Credenciais::CredencialComHash& novoPuk,
                                const AutenticacaoQOrCloud& autenticacao) = 0;
    // The parameter called otp is typed as the base class, so the kind is not enforced by the
    // compiler. The image type is a plain int, so a value out of range also gets this far.
    virtual QrCodeAuditoria auditarDispositivo(const Compartimento& compartimento,
                                               const Credenciais::Credencial& otp,
                                               const AutenticacaoQOrCloud& autenticacao,
                                               const int& tipoImagem) = 0;
    // Takes the shared pointer by value where KMSService takes a reference: the implementation has
    // its own share, and the compartment stays alive for the whole call even if the caller's
    // pointer is reset.
    virtual std::list<std::shared_ptr<Chave>>
    obterChaves(std::shared_ptr<Compartimento> compartimento,
                const AutenticacaoQOrCloud& autenticacao, const unsigned int& primeiro,
                const unsigned int& quantidade, unsigned int* const& total) = 0;
    // Without range and total there is no way to tell the caller of a partial list. KMSService
    // offers only the longer form.
    virtual std::list<std::shared_ptr<Chave>>
    obterChaves(std::shared_ptr<Compartimento> compartimento,
                const AutenticacaoQOrCloud& autenticacao) = 0;
    // No credential is involved, as in obtemQrCodeAssinar.
    virtual std::vector<unsigned char>
    obtemQrCodePreAutorizar(const Compartimento& compartimento, const TermoDePreAutorizacao& termo,
                            const AutenticacaoQOrCloud& autenticacao) = 0;
    // Returns a shared token whose value is the secret; the text is wiped when the last owner lets
    // go.
    virtual std::shared_ptr<Credenciais::TokenAssinatura>
    preAutorizarAssinatura(const Compartimento& compartimento,
                           const Credenciais::Credencial& credencial,
                           const TermoDePreAutorizacao& termo,
                           const AutenticacaoQOrCloud& autenticacao) = 0;
    // Kept apart from preAutorizarAssinatura by name alone, so an implementation must take care
    // not to cross the two.
    virtual std::shared_ptr<Credenciais::TokenAssinatura>
    preAutorizarAssinaturaCompartimento(const Compartimento& compartimento,
                                        const Credenciais::Credencial& credencial,
                                        const TermoDePreAutorizacao& termo,
                                        const AutenticacaoQOrCloud& autenticacao) = 0;
    // Takes the same parameter types in the same order as assinar, with the token in the place of
    // the credential.
    virtual Assinaturas assinarPreAutorizado(const Compartimento& compartimento,
                                             const Credenciais::Credencial& token,
                                             const ContextoDeAssinatura& contexto,
                                             const TermoDeAutorizacao& termo,
                                             const AutenticacaoQOrCloud& autenticacao) = 0;
    // The type guarantees a uuid field, but not that it is filled in: the token's constructor
    // takes any string.
    virtual void removerTokenPreAutorizacao(const Compartimento& compartimento,
                                            const Credenciais::TokenAssinatura& token,
                                            const AutenticacaoQOrCloud& autenticacao) = 0;
    // Acts on the compartment as a whole, so tokens the caller still holds as objects are not
    // touched by this signature and may no longer be accepted.
    virtual void removerTodosTokensPreAutorizacao(const Compartimento& compartimento,
                                                  const Credenciais::Credencial& credencial,
                                                  const AutenticacaoQOrCloud& autenticacao) = 0;
    // Authentication comes first here, not last as in the signing operations. The const on both
    // pointers covers the pointers only; the number and the list behind them are there to be
    // written.
    virtual std::list<std::shared_ptr<Compartimento>>
    obterCompartimentos(const AutenticacaoQOrCloud& autenticacao, const unsigned int& primeiro,
                        const unsigned int& quantidade, unsigned int* const& total,
                        std::list<std::string>* const& descartados) = 0;
    // The short form has no descartados, so a caller that must know what was left out needs the
    // longer one.
    virtual std::list<std::shared_ptr<Compartimento>>
    obterCompartimentos(const AutenticacaoQOrCloud& autenticacao) = 0;
    virtual DadosGerenciador obterLinksGerenciador(const std::string& customizacao) = 0;
    // Identified by text alone, with neither compartment nor authentication.
    virtual CertificadoHsm obterCertificadoHsm(const std::string& hsm) = 0;
    // Returns a text to a caller that waits for it, while the variant below has the same
    // parameters and gives nothing back.
    virtual std::string notificarCelular(const Compartimento& compartimento,
                                         const Credenciais::Semantica& semantica,
                                         const std::string& collapseKey,
                                         const AutenticacaoQOrCloud& autenticacao) = 0;
    // The arguments are references, so any work that goes on after the return needs copies of its
    // own.
    virtual void notificarCelularSemResposta(const Compartimento& compartimento,
                                             const Credenciais::Semantica& semantica,
                                             const std::string& collapseKey,
                                             const AutenticacaoQOrCloud& autenticacao) = 0;
    // Takes the access token as bare text instead of an AutenticacaoQOrCloud. Both parameters are
    // strings, so a swapped pair compiles and would put the token where the report belongs.
    virtual void enviarRelatorioErro(const std::string& relatorio,
                                     const std::string& accessToken) = 0;
    // Starts the mobile login; the operations that follow find it again by uuidLogin.
    virtual std::pair<std::string, std::string> solicitaLoginMobile(const std::string& aplicacao) = 0;
    virtual std::shared_ptr<AutenticacaoQOrCloud> obtemLoginMobile(const std::string& uuidLogin) = 0;
    // Takes the same identifier as obtemLoginMobile but answers with a text instead of an
    // authentication object.
    virtual std::string consultaLoginMobile(const std::string& uuidLogin) = 0;
    // The confirming side of the login: it supplies a cloud token for the identifier, whereas
    // obtemLoginMobile gets an authentication from it.
    virtual void confirmaLoginMobile(const std::string& uuidLogin,
                                     const std::string& tokenCloud) = 0;
    // Receives context and term in advance; assinarPreparada later takes neither.
    virtual std::string prepararAssinaturaOtp(const ContextoDeAssinatura& contexto,
                                              const TermoDeAutorizacao& termo,
                                              const AutenticacaoQOrCloud& autenticacao) = 0;
    // Names the signature by uuid only and takes no credential, so it collects a result and cannot
    // authorise one.
    virtual Assinaturas obterAssinatura(const std::string& uuid, const std::uint32_t& espera,
                                        const AutenticacaoQOrCloud& autenticacao) = 0;
    // Takes a uuid where assinar takes context and term, so what is to be signed must have been
    // settled before this call.
    virtual Assinaturas assinarPreparada(const Compartimento& compartimento,
                                         const Credenciais::Credencial& credencial,
                                         const std::string& uuid,
                                         const AutenticacaoQOrCloud& autenticacao) = 0;
    // The returned object links three operations: autorizarPreAutorizacaoPreparada takes it with a
    // credential, and obterPreAutorizacao takes it to fetch the token.
    virtual PreparoPreAutorizacao prepararPreAutorizacao(const Compartimento& compartimento,
                                                         const TermoDePreAutorizacao& termo,
                                                         const AutenticacaoQOrCloud& autenticacao) = 0;
    virtual std::shared_ptr<Credenciais::TokenAssinatura>
    obterPreAutorizacao(const PreparoPreAutorizacao& preparo, const std::int64_t& espera,
                        const AutenticacaoQOrCloud& autenticacao) = 0;
    // Returns nothing, so whoever authorises does not receive the token; that comes from
    // obterPreAutorizacao with the same preparation.
    virtual void autorizarPreAutorizacaoPreparada(const Compartimento& compartimento,
                                                  const PreparoPreAutorizacao& preparo,
                                                  const Credenciais::Credencial& credencial,
                                                  const AutenticacaoQOrCloud& autenticacao) = 0;
    // Goes from a key's uuid to its compartment, the reverse of obterChaves.
    virtual std::shared_ptr<Compartimento>
    obtemCompartimentoDaChave(const std::string& uuidChave,
                              const AutenticacaoQOrCloud& autenticacao) = 0;
    // Takes a complete address and no authentication, and returns the whole body in memory.
    virtual std::vector<unsigned char> download(const std::string& url) = 0;
    virtual std::vector<Compartimento::restricao>
    getRestrictionsFromAPI(const std::string& uuidCompartimento,
                           const AutenticacaoQOrCloud& autenticacao) = 0;

    // Gives a reference into this object, valid only while the implementation lives. The map is
    // const, so a lookup uses find or at; operator[] does not compile, and at throws for a missing
    // key.
    const Parametros& getParametros() const noexcept { return parametros; }

protected:
    // Nothing here locks it. Some calls run outside the service's mutex, so a derived class that
    // changed the map after construction could race with a reader.
    Parametros parametros;
};

} // namespace Qor::KMS::API
