#pragma once

#include <Qor/Export.h>
#include <Qor/Portal/ConfiguracaoServico.h>
#include <Qor/Portal/OAuthAutenticacao.h>

#include <Poco/JSON/Object.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Qor::KMS::Web {
class ClienteWebServiceBase;
}

namespace Qor::Portal {

// Client of the portal's OAuth token endpoint. Safe to share between threads: a call works on
// the connection it took at its start, which stays alive until that call ends even when
// another thread restarts the connection meanwhile.
class KEYHUB_API ClientePortal {
public:
    // The current connection: a web client with the endpoint's operations.
    class KEYHUB_API restImpl {
    public:
        explicit restImpl(const ConfiguracaoServico& configuracao);
        ~restImpl();

        OAuthAutenticacao refreshToken(const std::string& refreshToken, const std::string& clientId);
        OAuthAutenticacao autorizarUsuarioESenha(const std::string& usuario, const std::string& senha,
                                                 const std::string& clientId);
        std::string recuperaUserName(const std::string& accessToken);
        Poco::JSON::Object::Ptr doRequestPortal(const std::string& caminho,
                                                const std::map<std::string, std::string>& cabecalhos);
        [[noreturn]] static void tratarExcecaoPortal(const std::string& chave, const std::string& mensagem);
        // The time-out is the configured one plus segundosExtras.
        OAuthAutenticacao doRequestOauth(const std::string& form, std::int32_t segundosExtras = 0);
        [[noreturn]] void trataErrorOauth(const Poco::JSON::Object::Ptr& resposta,
                                          std::int32_t status);

        static const char* const endpoint;

        std::shared_ptr<Qor::KMS::Web::ClienteWebServiceBase> cliente;
        ConfiguracaoServico configuracao;

    private:
        std::mutex emUso; // one exchange at a time on the web client
    };

    ClientePortal(const ConfiguracaoServico& configuracao, const std::string& tokenAplicacao,
                  const std::string& clientId);
    virtual ~ClientePortal();
    ClientePortal(const ClientePortal&) = delete;
    ClientePortal& operator=(const ClientePortal&) = delete;

    // Builds a new connection and puts it in place of the current one.
    void reiniciaConexao();

    // A new access token from a refresh token; one more attempt, on a new connection, when
    // the portal refuses the call as unauthorised.
    OAuthAutenticacao renovaAccessToken(const std::string& refreshToken);
    // How long renovaAccessToken waits for the portal's answer at most, for a client of that
    // time-out (seconds).
    static std::chrono::seconds prazoDaRenovacao(std::int32_t timeout);
    // The password grant: tokens for an account's user name and password.
    OAuthAutenticacao autorizarUsuarioESenhaOAuth(const std::string& usuario, const std::string& senha);
    // The user name of the portal session an access token belongs to (a login made on the
    // phone yields a token but no user name).
    std::string recuperaUserName(const std::string& accessToken);

    const ConfiguracaoServico& getConfiguracao() const { return configuracao; }
    const std::string& getTokenAplicacao() const { return tokenAplicacao; }
    const std::string& getClientId() const { return clientId; }

protected:
    // Puts a connection in place of the current one; the old one lives on in calls still
    // using it.
    void trocaConexao(std::shared_ptr<restImpl> nova);

private:
    std::shared_ptr<restImpl> conexaoAtual() const;
    // One call on the current connection, and one more on a new connection when the portal
    // refuses it as unauthorised.
    template <typename Operacao>
    auto comNovaTentativa(const char* logger, Operacao&& operacao)
        -> decltype(operacao(std::declval<restImpl&>()));

    ConfiguracaoServico configuracao;
    std::shared_ptr<restImpl> impl;
    std::string tokenAplicacao;
    std::string clientId;
    mutable std::mutex implMutex; // guards the pointer only, never a request
};

// Form encoding: ASCII letters, digits and "-._~" stay, every other byte becomes %XX.
KEYHUB_API std::string formUrlEncode(const std::string& text);

} // namespace Qor::Portal
