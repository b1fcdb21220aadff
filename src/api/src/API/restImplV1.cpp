/*
 * Sends the service's REST requests and turns their failures into the module's exceptions. Quadro
 * is the common frame: it adds the headers, calls the web client and hands the status and body to
 * the error handling, inside the boundaries that translate and log failures. Legacy requests go
 * through legado, which judges the answer by its body instead of its status. Phone notifications
 * run on a pool and a client of their own, and encerraNotificacoes has to end them before the
 * module is unloaded.
 */
#include <Qor/KMS/API/restImplV1.h>

#include "restImplV1Interno.h"

#include <Qor/Boundary.h>
#include <Qor/Excecoes.h>
#include <Qor/KMS/API/Excecoes.h>
#include <Qor/KMS/Web/Excecoes.h>
#include <Qor/Platform/ForkHandlers.h>
#include <Qor/Platform/ProcessRecord.h>
#include <Qor/Platform/Threads.h>

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Runnable.h>
#include <Poco/ThreadPool.h>
#include <Poco/URI.h>

namespace Qor::KMS::API {

using namespace interno;

using Web::ClienteWebServiceBase;

namespace {

// The phone notifications run on threads of their own rather than on Poco's default pool: the
// module's host may share that pool, and the module must end every thread it started before
// the host unloads it. Same limits as the default pool; its first threads are made with it.
// Never destroyed: a notification may still be on its way while the process exits. A child
// forked meanwhile has none of the pool's threads (one of them may even have held its mutex):
// it makes a pool of its own at its first notification, and its end has only that one to stop.
Platform::ProcessRecord<Poco::ThreadPool> g_notificacoes;

// Two threads are made with the pool, which grows to 16 and may drop an extra thread idle for 60
// seconds. New threads inherit the signal mask of the thread that makes them, hence the block
// around the construction. With all 16 busy, start throws instead of queueing.
Poco::ThreadPool& poolDeNotificacoes()
{
    return g_notificacoes.get([] {
        Platform::SignalsBlocked semSinais;
        return new Poco::ThreadPool(2, 16, 60);
    });
}

// The variable exists so that static initialisation registers the handler; the comma expression
// merely supplies its value. The child forgets the inherited pool instead of destroying it, since
// a destructor would wait for threads that do not exist there.
const bool g_notificacoesNoFork = (Platform::ForkHandlers::add(nullptr, nullptr, [] { g_notificacoes.forgetInChild(); }), true);

// The transport failures that every JSON request reports in the API's own classes.
const Qor::Boundary<void>& transporte()
{
    using B = Qor::Boundary<void>;
    // Never destroyed: a request may still fail while the process exits.
    static const B* const tabela = new B{
        B::on<Web::ExcecaoTimeout>([](const Web::ExcecaoTimeout&) {
            // The new exception replaces the web client's, so its fixed text and key are what
            // callers receive and what registro logs.
            throw API::ExcecaoTimeout("Erro de conexão timeout",
                                      "kms.erro.cliente.conexao.timeout");
        }),
        B::on<Web::ExcecaoSSL>([](const Web::ExcecaoSSL&) {
            throw API::ExcecaoSSL("Erro de conexão SSL", "kms.erro.cliente.conexao.ssl");
        }),
        B::on<Web::ExcecaoIncompativelTLS>([](const Web::ExcecaoIncompativelTLS&) {
            // Stays in its Web class, unlike the other three; only the message changes, to a fixed
            // code.
            throw Web::ExcecaoIncompativelTLS("KMSPLUGIN-141", "");
        }),
        B::on<Web::ExcecaoConexao>([](const Web::ExcecaoConexao&) {
            throw API::ExcecaoConexao("Erro de conexão", "kms.erro.cliente.conexao");
        }),
    };
    return *tabela;
}

// Every failure of a request goes to its log; one outside both exception trees becomes a
// system error.
const Qor::Boundary<void>& registro()
{
    using B = Qor::Boundary<void>;
    // Never destroyed: a request may still fail while the process exits.
    static const B* const tabela = new B{
        B::on<Poco::Exception>([](const Poco::Exception& e, const char* funcao) {
            // Poco::Exception derives from std::exception, so it has an entry ahead of the general
            // one, which would match it too and replace it with a system error.
            logger(funcao).error(e.displayText());
        }),
        B::on<Qor::Exception>([](const Qor::Exception& e, const char* funcao) {
            logger(funcao).error(e.fullText());
        }),
        B::on<std::exception>([](const std::exception& e, const char* funcao) {
            logger(funcao).error(e.what());
            // The original text stays in the log; the caller gets a system error without it.
            throw Qor::ExcecaoSistema();
        }),
    };
    return *tabela;
}

} // namespace

// A web client is required. The notification factory is optional and defaults to one that makes
// clients with the same configuration as clienteWeb.
KMSService::impl::restImplV1::restImplV1(const Parametros& parametros,
                                         std::shared_ptr<ClienteWebServiceBase> clienteWeb,
                                         const std::string& aplicacao, const std::string& versao,
                                         FabricaCliente fabricaNotificacao)
    : impl(parametros),
      clienteWeb(std::move(clienteWeb)),
      aplicacao(aplicacao),
      versao(versao),
      fabricaNotificacao(std::move(fabricaNotificacao))
{
    // this-> is needed here and below: the parameters of the same names hide the members and have
    // already been moved from.
    if (!this->clienteWeb)
        throw Qor::ExcecaoSistema("Configuração de serviço inválida");
    if (!this->fabricaNotificacao) {
        Web::ConfiguracaoServico configuracao = this->clienteWeb->getConfiguracao();
        // Captures the configuration by value and not this, so the factory does not depend on the
        // lifetime of this object or of clienteWeb.
        this->fabricaNotificacao = [configuracao]() {
            return ClienteWebServiceBase::create(configuracao);
        };
    }
}

KMSService::impl::restImplV1::~restImplV1() = default;

// -- paths -----------------------------------------------------------------------------------

std::string interno::basePath(Credenciais::Credencial::Tipo tipo)
{
    // Each type other than PSC uses the plain v1 path. Both end in a slash, so a segment can be
    // appended directly.
    return tipo == Credenciais::Credencial::PSC ? "/kms/rest/v1-psc/" : "/kms/rest/v1/";
}

// Encodes an identifier so that it stays a single path segment: "a/b?c" becomes "a%2Fb%3Fc".
// Unencoded, the slash would start another segment and the question mark a query.
std::string interno::segmento(const std::string& identificador)
{
    std::string codificado;
    // Poco's reserved set of a path ("?#") plus the separators of segments and parameters.
    Poco::URI::encode(identificador, "?#/;", codificado);
    // "." and ".." would climb the path once the server normalises it.
    if (codificado == ".")
        return "%2E";
    // Only a segment that is exactly one or two dots needs this; "..a" names no parent directory
    // and passes unchanged.
    if (codificado == "..")
        return "%2E%2E";
    return codificado;
}

// -- request frame ---------------------------------------------------------------------------

void interno::Quadro::adicionaCabecalhos(Cabecalhos& headers,
                                         const AutenticacaoQOrCloud& autenticacao) const
{
    // An empty value leaves its header out instead of sending it blank. An entry of the same name
    // already in the caller's map is overwritten.
    if (!autenticacao.getAccessToken().empty())
        headers["authorization"] = "Bearer " + autenticacao.getAccessToken();
    if (!rest.aplicacao.empty())
        headers["X-QorApp"] = rest.aplicacao;
    if (!rest.versao.empty())
        headers["X-QorAppVersion"] = rest.versao;
}

Poco::Dynamic::Var interno::Quadro::doRequest(const std::string& path,
                                              const Poco::JSON::Object& body,
                                              Cabecalhos& headers,
                                              const AutenticacaoQOrCloud& autenticacao,
                                              const std::string& metodo,
                                              std::int32_t* status,
                                              std::int32_t segundosExtras)
{
    // The nesting order matters: transporte runs inside registro, so a transport failure is first
    // translated and then logged in its API form. The other way round, the log would show the web
    // client's exception.
    return registro().call("doRequest", [&]() {
        return transporte().call("doRequest", [&]() {
            adicionaCabecalhos(headers, autenticacao);
            std::int32_t statusResposta = 0;
            Poco::Dynamic::Var resposta =
                cliente.doRequestJson(path, body, headers, metodo, "application/json",
                                     &statusResposta, segundosExtras);
            // Handed out before the status is judged, so the caller has it even if
            // trataStatusResponse throws.
            if (status != nullptr)
                *status = statusResposta;
            trataStatusResponse(statusResposta, path, metodo, body, resposta);
            return resposta;
        });
    });
}

// Lets leitor read a successful answer straight from its text, without building a JSON tree. If it
// returns true, the result is an empty Var and the data is wherever leitor put it. If it returns
// false, the same text is parsed in full, so a reader may decline what it does not handle. On an
// error status leitor is not called.
Poco::Dynamic::Var interno::Quadro::doRequestTexto(
    const std::string& path, const std::string& corpo, Cabecalhos& headers,
    const AutenticacaoQOrCloud& autenticacao, const std::string& metodo,
    const std::function<bool(const std::string&)>& leitor)
{
    return registro().call("doRequest", [&]() {
        return transporte().call("doRequest", [&]() {
            adicionaCabecalhos(headers, autenticacao);
            std::int32_t status = 0;
            const std::string texto = cliente.doRequestTexto(path, corpo, headers, metodo,
                                                             "application/json", &status, 0);
            if (statusDeSucesso(status) && leitor(texto))
                return Poco::Dynamic::Var();
            Poco::Dynamic::Var resposta = ClienteWebServiceBase::parseStrToJson(texto);
            // The request was given as text, so an empty object stands in for the body here.
            trataStatusResponse(status, path, metodo, Poco::JSON::Object(), resposta);
            return resposta;
        });
    });
}

Poco::Dynamic::Var interno::Quadro::doRequest(const std::string& path,
                                              const Poco::JSON::Object& body,
                                              const std::string& metodo)
{
    Cabecalhos headers;
    // With no token in it, adicionaCabecalhos leaves the authorization header out.
    const AutenticacaoQOrCloud semToken(std::string(), std::string(), 0);
    std::int32_t status = 0;
    return doRequest(path, body, headers, semToken, metodo, &status, 0);
}

Poco::Dynamic::Var interno::Quadro::doRequest(const std::string& path,
                                              const Poco::JSON::Object& body,
                                              const AutenticacaoQOrCloud& autenticacao,
                                              const std::string& metodo)
{
    // Headers and status are local and dropped on return; a caller that needs either uses the
    // longer overload.
    Cabecalhos headers;
    std::int32_t status = 0;
    return doRequest(path, body, headers, autenticacao, metodo, &status, 0);
}

std::vector<unsigned char> interno::Quadro::doRequestBinary(
    const std::string& path, const Poco::JSON::Object& body, Cabecalhos& headers,
    const AutenticacaoQOrCloud& autenticacao, const std::string& metodo)
{
    return registro().call("doRequestBinary", [&]() {
        return transporte().call("doRequestBinary", [&]() {
            adicionaCabecalhos(headers, autenticacao);
            std::int32_t status = 0;
            std::vector<unsigned char> bytes = cliente.doRequestBinary(
                path, body, headers, metodo, "application/json", &status, 0);
            // Only 200 returns the bytes; another 2xx status goes down the error path, unlike
            // doRequestTexto, which asks statusDeSucesso.
            if (status == 200)
                return bytes;
            // An error answer is JSON even when the request was for binary content, so the bytes
            // are reread as text for the log and the parser.
            const std::string texto(bytes.begin(), bytes.end());
            Poco::Logger& log = logger("doRequestBinary");
            if (log.error())
                log.error("statusResponse: " + std::to_string(status)
                          + " result: " + ClienteWebServiceBase::corpoParaLog(texto));
            // Nothing is returned after this call, so tratarErroKMS has to throw in every case.
            tratarErroKMS(ClienteWebServiceBase::parseStrToJson(texto));
        });
    });
}

Poco::Dynamic::Var interno::Quadro::doRequestWithTotalCount(
    const std::string& path, const Poco::JSON::Object& body, Cabecalhos& headers,
    const AutenticacaoQOrCloud& autenticacao, const std::string& metodo, std::int32_t* status,
    int* total)
{
    return registro().call("doRequestWithTotalCount", [&]() {
        adicionaCabecalhos(headers, autenticacao);
        std::int32_t statusResposta = 0;
        std::uint32_t totalResposta = 0;
        Poco::Dynamic::Var resposta =
            cliente.doRequestWithTotalCount(path, body, headers, metodo, "application/json",
                                           &statusResposta, &totalResposta, 0);
        // Both outputs are optional and are written before the status is judged, so they are set
        // even if trataStatusResponse throws.
        if (status != nullptr)
            *status = statusResposta;
        if (total != nullptr)
            *total = static_cast<int>(totalResposta);
        trataStatusResponse(statusResposta, path, metodo, body, resposta);
        return resposta;
    });
}

// Legacy answers carry their outcome in the body. When sucesso is true the whole answer is
// returned; otherwise chave, descricao and the optional excecao of statusRetorno go to
// tabelaChavesLegado, which must throw because no return follows it. The client is a parameter so
// that notifications can use one of their own.
Poco::Dynamic::Var interno::Quadro::legado(ClienteWebServiceBase& cliente,
                                           const std::string& path,
                                           const Poco::JSON::Object& body,
                                           const std::string& accessToken,
                                           const std::string& metodo)
{
    Cabecalhos headers;
    if (!rest.aplicacao.empty())
        headers["X-QorApp"] = rest.aplicacao;
    if (!rest.versao.empty())
        headers["X-QorAppVersion"] = rest.versao;
    if (!accessToken.empty())
        headers["authorization"] = "Bearer " + accessToken;

    Poco::Dynamic::Var resposta = transporte().call("legado", [&]() {
        std::int32_t status = 0;
        return cliente.doRequestJson(path, body, headers, metodo, "application/json", &status, 1);
    });

    const Poco::JSON::Object::Ptr objeto = resposta.extract<Poco::JSON::Object::Ptr>();
    if (objeto->get("sucesso").convert<bool>())
        return resposta;

    const Poco::JSON::Object::Ptr statusRetorno = objeto->getObject("statusRetorno");
    const std::string chave = statusRetorno->get("chave").convert<std::string>();
    const std::string descricao = statusRetorno->get("descricao").convert<std::string>();
    // Absent and null differ here: a null excecao is passed on as a null pointer, while an answer
    // without the field is refused as malformed.
    if (!statusRetorno->has("excecao"))
        throw Poco::InvalidAccessException("Can not extract empty value.");
    Poco::JSON::Object::Ptr excecao;
    if (!statusRetorno->isNull("excecao"))
        excecao = statusRetorno->get("excecao").extract<Poco::JSON::Object::Ptr>();
    tabelaChavesLegado(chave, descricao, excecao);
}

Poco::Dynamic::Var interno::Quadro::doRequestLegado(const std::string& path,
                                                    const Poco::JSON::Object& body,
                                                    const std::string& accessToken,
                                                    const std::string& metodo)
{
    return legado(cliente, path, body, accessToken, metodo);
}

Poco::Dynamic::Var interno::Quadro::doRequestLegadoNotificacao(
    const std::string& path, const Poco::JSON::Object& body, const std::string& accessToken,
    const std::string& metodo)
{
    // Held for the whole request, so notifications from several pool threads go out one at a time
    // over the one client. The client is made at first use; if the factory throws or gives null,
    // the member stays empty and the next notification tries again.
    std::lock_guard<std::mutex> trava(rest.mutexNotificacao);
    if (!rest.clienteNotificacao)
        rest.clienteNotificacao = rest.fabricaNotificacao();
    if (!rest.clienteNotificacao)
        throw Qor::ExcecaoSistema("Configuração de serviço inválida");
    return legado(*rest.clienteNotificacao, path, body, accessToken, metodo);
}

// Makes the waiting client at first use and keeps it, separate from clienteWeb and from the
// notification client. It takes no lock, so calls must not overlap. The reference is valid only
// while this object holds the client.
Web::ClienteWebServiceBase& KMSService::impl::restImplV1::clienteDeEspera()
{
    if (!clienteEspera)
        clienteEspera = fabricaNotificacao();
    if (!clienteEspera)
        throw Qor::ExcecaoSistema("Configuração de serviço inválida");
    return *clienteEspera;
}

// -- operations of this layer ----------------------------------------------------------------

void KMSService::impl::restImplV1::operacaoSemEfeito() {}

void KMSService::impl::restImplV1::operacaoNaoImplementada()
{
    throw ExcecaoSistema("Não implementado.", "kms.erro.inesperado");
}

// Shares its error key with operacaoNaoImplementada; only the text tells the two apart.
void KMSService::impl::restImplV1::operacaoDepreciada()
{
    throw ExcecaoSistema("Função depreciada", "kms.erro.inesperado");
}

void KMSService::impl::restImplV1::notificarCelularSemResposta(
    const Compartimento& compartimento, const Credenciais::Semantica& semantica,
    const std::string& collapseKey, const AutenticacaoQOrCloud& autenticacao)
{
    // Owns its copies and a share of the implementation: the service object may be dropped
    // while the notification still waits for a pool thread.
    class Notificador : public Poco::Runnable {
    public:
        Notificador(const Compartimento& compartimento, const Credenciais::Semantica& semantica,
                    const std::string& collapseKey, const AutenticacaoQOrCloud& autenticacao,
                    std::shared_ptr<restImplV1> implementacao)
            : compartimento(compartimento),
              semantica(semantica),
              collapseKey(collapseKey),
              autenticacao(autenticacao),
              implementacao(std::move(implementacao))
        {
        }

        // No one waits for the answer, so the outcome is discarded, and an exception must not
        // escape into the pool's thread.
        void run() override
        {
            try {
                implementacao->notificarCelular(compartimento, semantica, collapseKey,
                                                autenticacao);
            } catch (...) {
            }
            try {
                // The pool does not own its runnables, so the object ends itself. This may release
                // the last share of the implementation and run its destructor on this thread. No
                // member may be touched afterwards; the call below uses none.
                delete this;
            } catch (...) {
            }
            Platform::endOfThreadsWork();
        }

    private:
        Compartimento compartimento;
        Credenciais::Semantica semantica;
        std::string collapseKey;
        AutenticacaoQOrCloud autenticacao;
        std::shared_ptr<restImplV1> implementacao;
    };

    std::shared_ptr<restImplV1> dono = weak_from_this().lock();
    if (!dono) {
        // Only an implementation held by a shared pointer can be kept alive for the pool.
        throw Qor::ExcecaoSistema("Configuração de serviço inválida");
    }
    auto* notificador =
        new Notificador(compartimento, semantica, collapseKey, autenticacao, std::move(dono));
    try {
        // Inside the try because making the pool can throw too, and the notifier would then leak.
        Poco::ThreadPool& pool = poolDeNotificacoes();
        // A start may make a thread of the pool.
        Platform::SignalsBlocked semSinais;
        pool.start(*notificador);
    } catch (...) {
        // Once start succeeds, run deletes the notifier; this branch covers a failed handover, so
        // it is deleted exactly once.
        delete notificador;
        throw;
    }
}

// Call it when no further notification will be started: one begun after the wait below would not
// be waited for.
void KMSService::impl::restImplV1::encerraNotificacoes()
{
    // Asks for an existing pool without making one; null means there is no thread to end.
    Poco::ThreadPool* pool = g_notificacoes.made();
    if (pool == nullptr)
        return;
    // joinAll lets running notifications finish, and only then does stopAll end the threads, so
    // stopping does not meet one in mid-request.
    pool->joinAll();
    pool->stopAll();
}

void KMSService::impl::restImplV1::enviarRelatorioErro(const std::string& relatorio,
                                                       const std::string& accessToken)
{
    Poco::JSON::Object body;
    body.set("relatorio", relatorio);
    // The path is fixed and does not come from basePath. The answer's content is dropped, but a
    // sucesso of false still throws through legado.
    Quadro(*this).doRequestLegado("/kms/rest/relatorio-erro", body, accessToken, "POST");
}

std::vector<unsigned char> KMSService::impl::restImplV1::download(const std::string& url)
{
    // Goes straight to the web client, outside Quadro: no application or authorization header is
    // added here, and failures are neither translated nor logged at this level.
    return clienteWeb->download(url);
}

} // namespace Qor::KMS::API
