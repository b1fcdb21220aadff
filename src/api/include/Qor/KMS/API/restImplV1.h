/*
 * Declares the REST implementation that stands behind the service object's operations. Operations
 * get the compartment, credential and authentication as arguments where they need them, so the
 * object itself holds just its web clients, the client factory, the application's name and
 * version, and the mutexes. Three clients split the traffic: ordinary requests, notifications and
 * long polls, the last two made late and each paired with a mutex. Interactions that wait for the
 * user are spread over several calls: one starts the login, signature or pre-authorisation, later
 * ones ask for the result or confirm it, and the caller carries the identifiers from one call to
 * the next.
 */
#pragma once

#include <Qor/KMS/API/KMSServiceImpl.h>
#include <Qor/KMS/Web/ClienteWebServiceBase.h>

#include <functional>
#include <memory>
#include <mutex>

namespace Qor::KMS::API {

namespace interno {
// Declared by name alone so that the class below can make it a friend; users of this header need
// no definition of it.
class Quadro;
}

// Version 1 of the KMS REST interface over one web client. It changes nothing after
// construction; the service object serialises the calls that reach it.
class KEYHUB_API KMSService::impl::restImplV1
    : public KMSService::impl,
      public std::enable_shared_from_this<KMSService::impl::restImplV1> {
public:
    using Cabecalhos = Web::ClienteWebServiceBase::Cabecalhos;
    using FabricaCliente = std::function<std::shared_ptr<Web::ClienteWebServiceBase>()>;

    // fabricaNotificacao makes the web clients of the background notifications and of the long
    // polls on first use; without one each is a client like clienteWeb, built from the same
    // configuration.
    restImplV1(const Parametros& parametros, std::shared_ptr<Web::ClienteWebServiceBase> clienteWeb,
               const std::string& aplicacao, const std::string& versao,
               FabricaCliente fabricaNotificacao = FabricaCliente());
    // Members are destroyed in reverse order of declaration, so the long polls' client goes first,
    // then the notifications' client, and clienteWeb last.
    ~restImplV1() override;

    // -- operations --------------------------------------------------------------------------
    void operacaoSemEfeito() override;
    // The PKCS#12 container comes as raw bytes with its password in senha, apart from the
    // credential. identificador and senha are both strings, so the compiler does not notice when
    // they are swapped.
    void importarChave(const Compartimento& compartimento,
                       const Credenciais::Credencial& credencial, const std::string& identificador,
                       const std::vector<unsigned char>& pkcs12, const std::string& senha,
                       const AutenticacaoQOrCloud& autenticacao) override;
    // Takes the key the certificate is for and, unlike importarChave, no credential.
    void importarCertificado(const Compartimento& compartimento, const Chave& chave,
                             const Certificado& certificado,
                             const AutenticacaoQOrCloud& autenticacao) override;
    // Takes the same context and term as assinar but no credential, and hands back bytes instead
    // of signatures.
    std::vector<unsigned char> obtemQrCodeAssinar(const Compartimento& compartimento,
                                                  const ContextoDeAssinatura& contexto,
                                                  const TermoDeAutorizacao& termo,
                                                  const AutenticacaoQOrCloud& autenticacao) override;
    // The credential arrives as a reference to the base class, so one signature serves the
    // different kinds of credential and nothing of a derived object is cut off on the way.
    Assinaturas assinar(const Compartimento& compartimento,
                        const Credenciais::Credencial& credencial,
                        const ContextoDeAssinatura& contexto, const TermoDeAutorizacao& termo,
                        const AutenticacaoQOrCloud& autenticacao) override;
    void operacaoNaoImplementada() override;
    // Returned by value at little cost: copies of a Requisicao share the parsed request.
    Requisicao gerarRequisicao(const Compartimento& compartimento,
                               const Credenciais::Credencial& credencial, const Chave& chave,
                               const DadosRequisicao& dados,
                               const AutenticacaoQOrCloud& autenticacao) override;
    // The new key is named by identificador, since no Chave exists yet; gerarRequisicao, in
    // contrast, works from an existing one.
    Chave gerarChave(const Compartimento& compartimento, const Credenciais::Credencial& credencial,
                     const std::string& identificador, const unsigned int& tamanho,
                     const DadosRequisicao& dados,
                     const AutenticacaoQOrCloud& autenticacao) override;
    void operacaoDepreciada() override;
    // The two overloads are separate virtual functions, picked by the static type of novoPin.
    // Overriding just one of them here would hide the other from callers that hold a restImplV1.
    void inicializarPin(const Compartimento& compartimento,
                        const Credenciais::Credencial& credencial,
                        const Credenciais::CredencialComHash& novoPin,
                        const AutenticacaoQOrCloud& autenticacao) override;
    void inicializarPin(const Compartimento& compartimento,
                        const Credenciais::Credencial& credencial, const Credenciais::PIN& novoPin,
                        const AutenticacaoQOrCloud& autenticacao) override;
    // Has the CredencialComHash form alone; there is no second overload as there is for the PIN.
    void inicializarPuk(const Compartimento& compartimento,
                        const Credenciais::Credencial& credencial,
                        const Credenciais::CredencialComHash& novoPuk,
                        const AutenticacaoQOrCloud& autenticacao) override;
    // tipoImagem is a plain int, and QrCodeAuditoria::Formato is an unscoped enum that converts to
    // it, so PNG can be passed directly and arrives as 1. Other integers compile as well.
    QrCodeAuditoria auditarDispositivo(const Compartimento& compartimento,
                                       const Credenciais::Credencial& otp,
                                       const AutenticacaoQOrCloud& autenticacao,
                                       const int& tipoImagem) override;
    // The range is given by primeiro and quantidade, and total is an output pointer: const applies
    // to the pointer, not to the number it points to. The compartment must be owned by a
    // shared_ptr, because ownership is passed along with it.
    std::list<std::shared_ptr<Chave>> obterChaves(std::shared_ptr<Compartimento> compartimento,
                                                  const AutenticacaoQOrCloud& autenticacao,
                                                  const unsigned int& primeiro,
                                                  const unsigned int& quantidade,
                                                  unsigned int* const& total) override;
    // The form without a range or a total; it has to be overridden together with the one above, or
    // it would be hidden.
    std::list<std::shared_ptr<Chave>> obterChaves(std::shared_ptr<Compartimento> compartimento,
                                                  const AutenticacaoQOrCloud& autenticacao) override;
    std::vector<unsigned char> obtemQrCodePreAutorizar(const Compartimento& compartimento,
                                                       const TermoDePreAutorizacao& termo,
                                                       const AutenticacaoQOrCloud& autenticacao) override;
    std::shared_ptr<Credenciais::TokenAssinatura>
    preAutorizarAssinatura(const Compartimento& compartimento,
                           const Credenciais::Credencial& credencial,
                           const TermoDePreAutorizacao& termo,
                           const AutenticacaoQOrCloud& autenticacao) override;
    // Belongs with a term built without a signing context, whose key identifier and key uuid stay
    // empty. A term built with a context names one key, which is the case of
    // preAutorizarAssinatura.
    std::shared_ptr<Credenciais::TokenAssinatura>
    preAutorizarAssinaturaCompartimento(const Compartimento& compartimento,
                                        const Credenciais::Credencial& credencial,
                                        const TermoDePreAutorizacao& termo,
                                        const AutenticacaoQOrCloud& autenticacao) override;
    // Mirrors assinar with the token in the credential's place. The parameter is the base type
    // Credencial, so the compiler does not insist on a TokenAssinatura.
    Assinaturas assinarPreAutorizado(const Compartimento& compartimento,
                                     const Credenciais::Credencial& token,
                                     const ContextoDeAssinatura& contexto,
                                     const TermoDeAutorizacao& termo,
                                     const AutenticacaoQOrCloud& autenticacao) override;
    // Here the parameter type does insist on a TokenAssinatura; removing all tokens takes a
    // credential instead, since no single token is named.
    void removerTokenPreAutorizacao(const Compartimento& compartimento,
                                    const Credenciais::TokenAssinatura& token,
                                    const AutenticacaoQOrCloud& autenticacao) override;
    void removerTodosTokensPreAutorizacao(const Compartimento& compartimento,
                                          const Credenciais::Credencial& credencial,
                                          const AutenticacaoQOrCloud& autenticacao) override;
    // Both total and descartados are outputs reached through pointers that the callee cannot
    // redirect; the compartments themselves come back as the return value.
    std::list<std::shared_ptr<Compartimento>>
    obterCompartimentos(const AutenticacaoQOrCloud& autenticacao, const unsigned int& primeiro,
                        const unsigned int& quantidade, unsigned int* const& total,
                        std::list<std::string>* const& descartados) override;
    std::list<std::shared_ptr<Compartimento>>
    obterCompartimentos(const AutenticacaoQOrCloud& autenticacao) override;
    // Neither this nor obterCertificadoHsm takes an authentication object, so both can be called
    // before a login.
    DadosGerenciador obterLinksGerenciador(const std::string& customizacao) override;
    CertificadoHsm obterCertificadoHsm(const std::string& hsm) override;
    std::string notificarCelular(const Compartimento& compartimento,
                                 const Credenciais::Semantica& semantica,
                                 const std::string& collapseKey,
                                 const AutenticacaoQOrCloud& autenticacao) override;
    // Same arguments as notificarCelular, but the caller gets no answer back. Call
    // encerraNotificacoes before shutdown so that notifications still on their way are waited for.
    void notificarCelularSemResposta(const Compartimento& compartimento,
                                     const Credenciais::Semantica& semantica,
                                     const std::string& collapseKey,
                                     const AutenticacaoQOrCloud& autenticacao) override;
    // Waits for the notifications on their way, then ends the notification threads.
    static void encerraNotificacoes();
    // Takes the bare access token instead of an AutenticacaoQOrCloud, so the token's expiry is not
    // visible here and must be checked by the caller.
    void enviarRelatorioErro(const std::string& relatorio, const std::string& accessToken) override;
    // First step of the mobile login. The three operations that follow name the login by
    // uuidLogin, so the caller has to keep what this one returns; both halves of the pair are
    // strings, and their order is not checked by the type.
    std::pair<std::string, std::string> solicitaLoginMobile(const std::string& aplicacao) override;
    std::shared_ptr<AutenticacaoQOrCloud> obtemLoginMobile(const std::string& uuidLogin) override;
    std::string consultaLoginMobile(const std::string& uuidLogin) override;
    void confirmaLoginMobile(const std::string& uuidLogin, const std::string& tokenCloud) override;
    // First step of a prepared signature: context and term are given here and not again, because
    // obterAssinatura and assinarPreparada take a uuid in their place.
    std::string prepararAssinaturaOtp(const ContextoDeAssinatura& contexto,
                                      const TermoDeAutorizacao& termo,
                                      const AutenticacaoQOrCloud& autenticacao) override;
    // espera is unsigned, so a negative argument wraps: -1 becomes 4294967295. obterPreAutorizacao
    // takes a signed 64-bit wait instead.
    Assinaturas obterAssinatura(const std::string& uuid, const std::uint32_t& espera,
                                const AutenticacaoQOrCloud& autenticacao) override;
    Assinaturas assinarPreparada(const Compartimento& compartimento,
                                 const Credenciais::Credencial& credencial, const std::string& uuid,
                                 const AutenticacaoQOrCloud& autenticacao) override;
    // The result keeps a copy of the term beside the service's identifiers, so the follow-up calls
    // need the preparo and not the term.
    PreparoPreAutorizacao prepararPreAutorizacao(const Compartimento& compartimento,
                                                 const TermoDePreAutorizacao& termo,
                                                 const AutenticacaoQOrCloud& autenticacao) override;
    std::shared_ptr<Credenciais::TokenAssinatura>
    obterPreAutorizacao(const PreparoPreAutorizacao& preparo, const std::int64_t& espera,
                        const AutenticacaoQOrCloud& autenticacao) override;
    // Returns nothing: the token itself is fetched with obterPreAutorizacao, which takes the same
    // preparo.
    void autorizarPreAutorizacaoPreparada(const Compartimento& compartimento,
                                          const PreparoPreAutorizacao& preparo,
                                          const Credenciais::Credencial& credencial,
                                          const AutenticacaoQOrCloud& autenticacao) override;
    // Goes from a key's uuid to its compartment, for callers that do not have the compartment
    // other operations ask for.
    std::shared_ptr<Compartimento> obtemCompartimentoDaChave(const std::string& uuidChave,
                                                             const AutenticacaoQOrCloud& autenticacao) override;
    // The content is returned whole in memory, and no authentication is passed.
    std::vector<unsigned char> download(const std::string& url) override;
    std::vector<Compartimento::restricao>
    getRestrictionsFromAPI(const std::string& uuidCompartimento,
                           const AutenticacaoQOrCloud& autenticacao) override;

    // The references returned here and by getVersao are valid as long as this object lives.
    const std::string& getAplicacao() const noexcept { return aplicacao; }
    const std::string& getVersao() const noexcept { return versao; }

private:
    // The request frame, the error tables and the credential headers are the implementation's
    // own (restImplV1Interno.h); the frame reads the web clients and the identity below.
    friend class interno::Quadro;

    // The long polls' client, made on first use; mutexEspera must be held.
    Web::ClienteWebServiceBase& clienteDeEspera();

    std::shared_ptr<Web::ClienteWebServiceBase> clienteWeb;
    std::string aplicacao;
    std::string versao;

    // Kept after construction because the notification and polling clients are made on first use.
    // It may be empty, so test it before calling: an empty std::function throws when called.
    FabricaCliente fabricaNotificacao;
    std::shared_ptr<Web::ClienteWebServiceBase> clienteNotificacao;
    // Belongs to clienteNotificacao. Holding mutexes also makes the class neither copyable nor
    // movable.
    std::mutex mutexNotificacao;
    // The long polls wait on a client of their own: a poll the service holds open never keeps
    // the other requests of this object waiting, and polls wait for one another only.
    std::shared_ptr<Web::ClienteWebServiceBase> clienteEspera;
    // Not recursive: clienteDeEspera expects it to be held already and must not lock it again.
    std::mutex mutexEspera;
};

} // namespace Qor::KMS::API
