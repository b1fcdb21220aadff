#pragma once

#include <Qor/KMS/API/KMSServiceImpl.h>
#include <Qor/KMS/Web/ClienteWebServiceBase.h>

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Object.h>

#include <functional>
#include <memory>
#include <mutex>

namespace Qor::KMS::API {

// Version 1 of the KMS REST interface over one web client. It changes nothing after
// construction; the service object serialises the calls that reach it.
class KEYHUB_API KMSService::impl::restImplV1
    : public KMSService::impl,
      public std::enable_shared_from_this<KMSService::impl::restImplV1> {
public:
    using Cabecalhos = Web::ClienteWebServiceBase::Cabecalhos;
    using FabricaCliente = std::function<std::shared_ptr<Web::ClienteWebServiceBase>()>;

    // fabricaNotificacao makes the web client of the background notifications on first use;
    // without one it is a client like clienteWeb, built from the same configuration.
    restImplV1(const Parametros& parametros, std::shared_ptr<Web::ClienteWebServiceBase> clienteWeb,
               const std::string& aplicacao, const std::string& versao,
               FabricaCliente fabricaNotificacao = FabricaCliente());
    ~restImplV1() override;

    // -- operations --------------------------------------------------------------------------
    void operacaoSemEfeito() override;
    void importarChave(const Compartimento& compartimento,
                       const Credenciais::Credencial& credencial, const std::string& identificador,
                       const std::vector<unsigned char>& pkcs12, const std::string& senha,
                       const AutenticacaoQOrCloud& autenticacao) override;
    void importarCertificado(const Compartimento& compartimento, const Chave& chave,
                             const Certificado& certificado,
                             const AutenticacaoQOrCloud& autenticacao) override;
    std::vector<unsigned char> obtemQrCodeAssinar(const Compartimento& compartimento,
                                                  const ContextoDeAssinatura& contexto,
                                                  const TermoDeAutorizacao& termo,
                                                  const AutenticacaoQOrCloud& autenticacao) override;
    Assinaturas assinar(const Compartimento& compartimento,
                        const Credenciais::Credencial& credencial,
                        const ContextoDeAssinatura& contexto, const TermoDeAutorizacao& termo,
                        const AutenticacaoQOrCloud& autenticacao) override;
    void operacaoNaoImplementada() override;
    Requisicao gerarRequisicao(const Compartimento& compartimento,
                               const Credenciais::Credencial& credencial, const Chave& chave,
                               const DadosRequisicao& dados,
                               const AutenticacaoQOrCloud& autenticacao) override;
    Chave gerarChave(const Compartimento& compartimento, const Credenciais::Credencial& credencial,
                     const std::string& identificador, const unsigned int& tamanho,
                     const DadosRequisicao& dados,
                     const AutenticacaoQOrCloud& autenticacao) override;
    void operacaoDepreciada() override;
    void inicializarPin(const Compartimento& compartimento,
                        const Credenciais::Credencial& credencial,
                        const Credenciais::CredencialComHash& novoPin,
                        const AutenticacaoQOrCloud& autenticacao) override;
    void inicializarPin(const Compartimento& compartimento,
                        const Credenciais::Credencial& credencial, const Credenciais::PIN& novoPin,
                        const AutenticacaoQOrCloud& autenticacao) override;
    void inicializarPuk(const Compartimento& compartimento,
                        const Credenciais::Credencial& credencial,
                        const Credenciais::CredencialComHash& novoPuk,
                        const AutenticacaoQOrCloud& autenticacao) override;
    QrCodeAuditoria auditarDispositivo(const Compartimento& compartimento,
                                       const Credenciais::Credencial& otp,
                                       const AutenticacaoQOrCloud& autenticacao,
                                       const int& tipoImagem) override;
    std::list<std::shared_ptr<Chave>> obterChaves(std::shared_ptr<Compartimento> compartimento,
                                                  const AutenticacaoQOrCloud& autenticacao,
                                                  const unsigned int& primeiro,
                                                  const unsigned int& quantidade,
                                                  unsigned int* const& total) override;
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
    std::shared_ptr<Credenciais::TokenAssinatura>
    preAutorizarAssinaturaCompartimento(const Compartimento& compartimento,
                                        const Credenciais::Credencial& credencial,
                                        const TermoDePreAutorizacao& termo,
                                        const AutenticacaoQOrCloud& autenticacao) override;
    Assinaturas assinarPreAutorizado(const Compartimento& compartimento,
                                     const Credenciais::Credencial& token,
                                     const ContextoDeAssinatura& contexto,
                                     const TermoDeAutorizacao& termo,
                                     const AutenticacaoQOrCloud& autenticacao) override;
    void removerTokenPreAutorizacao(const Compartimento& compartimento,
                                    const Credenciais::TokenAssinatura& token,
                                    const AutenticacaoQOrCloud& autenticacao) override;
    void removerTodosTokensPreAutorizacao(const Compartimento& compartimento,
                                          const Credenciais::Credencial& credencial,
                                          const AutenticacaoQOrCloud& autenticacao) override;
    std::list<std::shared_ptr<Compartimento>>
    obterCompartimentos(const AutenticacaoQOrCloud& autenticacao, const unsigned int& primeiro,
                        const unsigned int& quantidade, unsigned int* const& total,
                        std::list<std::string>* const& descartados) override;
    std::list<std::shared_ptr<Compartimento>>
    obterCompartimentos(const AutenticacaoQOrCloud& autenticacao) override;
    DadosGerenciador obterLinksGerenciador(const std::string& customizacao) override;
    CertificadoHsm obterCertificadoHsm(const std::string& hsm) override;
    std::string notificarCelular(const Compartimento& compartimento,
                                 const Credenciais::Semantica& semantica,
                                 const std::string& collapseKey,
                                 const AutenticacaoQOrCloud& autenticacao) override;
    void notificarCelularSemResposta(const Compartimento& compartimento,
                                     const Credenciais::Semantica& semantica,
                                     const std::string& collapseKey,
                                     const AutenticacaoQOrCloud& autenticacao) override;
    // Waits for the notifications on their way, then ends the notification threads.
    static void encerraNotificacoes();
    void enviarRelatorioErro(const std::string& relatorio, const std::string& accessToken) override;
    std::pair<std::string, std::string> solicitaLoginMobile(const std::string& aplicacao) override;
    std::shared_ptr<AutenticacaoQOrCloud> obtemLoginMobile(const std::string& uuidLogin) override;
    std::string consultaLoginMobile(const std::string& uuidLogin) override;
    void confirmaLoginMobile(const std::string& uuidLogin, const std::string& tokenCloud) override;
    std::string prepararAssinaturaOtp(const ContextoDeAssinatura& contexto,
                                      const TermoDeAutorizacao& termo,
                                      const AutenticacaoQOrCloud& autenticacao) override;
    Assinaturas obterAssinatura(const std::string& uuid, const std::uint32_t& espera,
                                const AutenticacaoQOrCloud& autenticacao) override;
    Assinaturas assinarPreparada(const Compartimento& compartimento,
                                 const Credenciais::Credencial& credencial, const std::string& uuid,
                                 const AutenticacaoQOrCloud& autenticacao) override;
    PreparoPreAutorizacao prepararPreAutorizacao(const Compartimento& compartimento,
                                                 const TermoDePreAutorizacao& termo,
                                                 const AutenticacaoQOrCloud& autenticacao) override;
    std::shared_ptr<Credenciais::TokenAssinatura>
    obterPreAutorizacao(const PreparoPreAutorizacao& preparo, const std::int64_t& espera,
                        const AutenticacaoQOrCloud& autenticacao) override;
    void autorizarPreAutorizacaoPreparada(const Compartimento& compartimento,
                                          const PreparoPreAutorizacao& preparo,
                                          const Credenciais::Credencial& credencial,
                                          const AutenticacaoQOrCloud& autenticacao) override;
    std::shared_ptr<Compartimento> obtemCompartimentoDaChave(const std::string& uuidChave,
                                                             const AutenticacaoQOrCloud& autenticacao) override;
    std::vector<unsigned char> download(const std::string& url) override;
    std::vector<Compartimento::restricao>
    getRestrictionsFromAPI(const std::string& uuidCompartimento,
                           const AutenticacaoQOrCloud& autenticacao) override;

    // -- paths -------------------------------------------------------------------------------
    // "/kms/rest/" and "v1-psc/" for PSC, "v1/" for every other kind.
    static std::string basePath(Credenciais::Credencial::Tipo tipo);
    // One path segment made from an identifier: percent-encoded, so that it cannot add
    // segments, a query or a fragment to the path.
    static std::string segmento(const std::string& identificador);

    // -- request frame -----------------------------------------------------------------------
    Poco::Dynamic::Var doRequest(const std::string& path, const Poco::JSON::Object& body,
                                 Cabecalhos& headers, const AutenticacaoQOrCloud& autenticacao,
                                 const std::string& metodo, std::int32_t* status,
                                 std::int32_t segundosExtras);
    // Without authorisation and without headers of the caller.
    Poco::Dynamic::Var doRequest(const std::string& path, const Poco::JSON::Object& body,
                                 const std::string& metodo);
    // Without headers of the caller.
    Poco::Dynamic::Var doRequest(const std::string& path, const Poco::JSON::Object& body,
                                 const AutenticacaoQOrCloud& autenticacao,
                                 const std::string& metodo);
    std::vector<unsigned char> doRequestBinary(const std::string& path,
                                               const Poco::JSON::Object& body, Cabecalhos& headers,
                                               const AutenticacaoQOrCloud& autenticacao,
                                               const std::string& metodo);
    Poco::Dynamic::Var doRequestWithTotalCount(const std::string& path,
                                               const Poco::JSON::Object& body, Cabecalhos& headers,
                                               const AutenticacaoQOrCloud& autenticacao,
                                               const std::string& metodo, std::int32_t* status,
                                               int* total);
    // The older answer envelope: the HTTP status is not looked at, "sucesso" decides.
    Poco::Dynamic::Var doRequestLegado(const std::string& path, const Poco::JSON::Object& body,
                                       const std::string& accessToken, const std::string& metodo);
    // doRequestLegado through the notifications' own web client, which no other call uses:
    // a notification then never shares a connection with a request running on the caller's
    // thread, nor waits for one.
    Poco::Dynamic::Var doRequestLegadoNotificacao(const std::string& path,
                                                  const Poco::JSON::Object& body,
                                                  const std::string& accessToken,
                                                  const std::string& metodo);

    // -- error mapping (every path throws except a success status) ---------------------------
    static void trataStatusResponse(std::int32_t status, const std::string& path,
                                    const std::string& metodo, const Poco::JSON::Object& body,
                                    const Poco::Dynamic::Var& resposta);
    [[noreturn]] static void tratarErroKMS(const Poco::Dynamic::Var& resposta);
    [[noreturn]] static void tabelaChavesLegado(const std::string& chave,
                                                const std::string& descricao,
                                                const Poco::JSON::Object::Ptr& excecao);

    // For a request that caught ExcecaoEntidadeNaoEncontrada404 (call it inside that handler):
    // throws the "does not exist" error of the entity its path names. A request that names no
    // entity gets the caught exception back.
    [[noreturn]] static void traduzNaoEncontrado(const std::string& requisicao,
                                                 const std::string& path);

    // -- credential headers ------------------------------------------------------------------
    static void addKMSCredentialInHeader(const Compartimento& compartimento, Cabecalhos& headers,
                                         const Credenciais::Credencial& credencial,
                                         const Credenciais::Semantica* semantica,
                                         const AutenticacaoQOrCloud& autenticacao);
    static void adicionaCredencialNoHeader(const Compartimento& compartimento, Cabecalhos& headers,
                                           const Credenciais::Credencial& credencial,
                                           const Credenciais::Semantica* semantica,
                                           const AutenticacaoQOrCloud& autenticacao);
    static void adicionaCredencialNoHeaderPSC(const Compartimento& compartimento,
                                              Cabecalhos& headers,
                                              const Credenciais::Credencial& credencial,
                                              const Credenciais::Semantica* semantica,
                                              const AutenticacaoQOrCloud& autenticacao);
    static Poco::JSON::Object::Ptr geraCredencialJSON(const Compartimento& compartimento,
                                                      const Credenciais::Credencial& credencial,
                                                      const AutenticacaoQOrCloud& autenticacao);
    // The service's class name of an OTP credential, sent as "@class".
    static const char* const classeCredencialOtp;

    // The subject of a certificate request in the service's form: the name's non-empty
    // attributes, "OU" as a one-element array.
    static Poco::JSON::Object::Ptr geraDistinguishedNameJSON(const DistinguishedName& nome);

    const std::string& getAplicacao() const noexcept { return aplicacao; }
    const std::string& getVersao() const noexcept { return versao; }

private:
    void adicionaCabecalhos(Cabecalhos& headers, const AutenticacaoQOrCloud& autenticacao) const;
    Poco::Dynamic::Var legado(Web::ClienteWebServiceBase& cliente, const std::string& path,
                              const Poco::JSON::Object& body, const std::string& accessToken,
                              const std::string& metodo);

    std::shared_ptr<Web::ClienteWebServiceBase> clienteWeb;
    std::string aplicacao;
    std::string versao;

    FabricaCliente fabricaNotificacao;
    std::shared_ptr<Web::ClienteWebServiceBase> clienteNotificacao;
    std::mutex mutexNotificacao;
};

} // namespace Qor::KMS::API
