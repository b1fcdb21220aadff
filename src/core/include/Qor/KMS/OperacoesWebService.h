#pragma once

#include <Qor/ByteArray.h>
#include <Qor/Export.h>
#include <Qor/KMS/API/AutenticacaoQOrCloud.h>
#include <Qor/KMS/API/Chave.h>
#include <Qor/KMS/API/Compartimento.h>
#include <Qor/KMS/API/ContextoDeAssinatura.h>
#include <Qor/KMS/API/Credenciais/Credencial.h>
#include <Qor/KMS/API/Credenciais/Semantica.h>
#include <Qor/KMS/API/Credenciais/TokenAssinatura.h>
#include <Qor/KMS/API/PreparoPreAutorizacao.h>
#include <Qor/KMS/API/TermoDeAutorizacao.h>
#include <Qor/KMS/API/TermoDePreAutorizacao.h>
#include <Qor/KMS/Plugin/Gui.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace Poco {
class Task;
}

namespace Qor::Platform {
class AnswerPipe;
}

namespace Qor::Portal {
struct OAuthAutenticacao;
}

namespace Qor::KMS::API {
class ContextoDeDecifragem;
}

namespace Qor::KMS::Conf {
class VudIvaConf;
}

namespace Qor::KMS::escada {
class Pedinte;
}

namespace Qor::KMS {

// The signing operations: a remote signature with its credential dialogs and error handling,
// the accounts' portal tokens, the usage and web-origin restrictions, the revocation of
// pre-authorisations and the QR and phone-approval preparation. Static members only; the error
// handlers are shared with the desktop manager.
class KEYHUB_API OperacoesWebService {
public:
    using Assinaturas = std::list<std::vector<unsigned char>>;

    OperacoesWebService() = delete;

    // Signs every hash of the context with its key, asking the user for a credential when no
    // pre-authorisation holds. Holds the user's "kms_signer" lock for the whole call; the wait
    // for it is part of the call's deadline (Portal::ExcecaoPortalDemorado when it passes). The
    // last argument is not read. Returns all signatures or throws.
    static Assinaturas assinar(const API::Compartimento& compartimento,
                               const API::ContextoDeAssinatura& contexto,
                               API::TermoDeAutorizacao& termo, bool naoUsado);

    // Every hash cut to the digest size of the first hash's algorithm, with the service asked
    // to encode the algorithm; unchanged when the first algorithm is UNKNOWN.
    static API::ContextoDeAssinatura corrigirContexto(const API::ContextoDeAssinatura& contexto);

    // A new pre-authorisation of the term's key, kept in the token cache.
    static std::shared_ptr<API::Credenciais::TokenAssinatura>
    obtemTokenAssinatura(const API::Compartimento& compartimento,
                         const API::TermoDePreAutorizacao& termo,
                         std::shared_ptr<API::Credenciais::Credencial> credencial);

    // --- Error dialogs and clean-up handlers ---------------------------------------------

    // The switch of the optional error dialogs (on unless turned off).
    static void exibeDlgsErrosGenericos(bool exibir);
    static bool exibeDlgsErrosGenericos();

    // True when the user wants another try.
    static bool exibeErroConexao();
    static void exibeErroSSL();
    static void trataChaveInexistente(const API::Compartimento& compartimento,
                                      const std::string& identificadorChave,
                                      const std::string& uuidChave);
    static void trataTokenPreAutorizacaoInexistente(const std::string& uuidChave,
                                                    const std::string& aplicacao);
    static void tratarCompartimentoInexistente(const API::Compartimento& compartimento);
    static void tratarCompartimentoInexistente(const std::shared_ptr<API::Compartimento>& compartimento);
    static void tratarCompartimentoSemAutorizacao(const API::Compartimento& compartimento);
    static void tratarCompartimentoSemAutorizacao(const std::shared_ptr<API::Compartimento>& compartimento);
    // Throws ExcecaoOperacaoCancelada when the user cancels.
    static void tratarErroServidor();
    // Switches the compartment's credential kind (OTP to PIN, anything else to OTP), in the
    // object given and in the store.
    static void tratarTipoCredencialIncorreta(API::Compartimento& compartimento, bool exibirAviso);
    static void tratarTipoCredencialIncorreta(const std::shared_ptr<API::Compartimento>& compartimento,
                                              bool exibirAviso);

    // --- Portal access tokens of accounts ------------------------------------------------

    // The account's valid portal token, renewed through the portal when expired. When the
    // portal refuses the renewal, a different login stored meanwhile (by another process) is
    // renewed instead, once; only then is the user asked to log in anew. One renewal of an
    // account runs at a time in a process: the threads that need the account meanwhile take what
    // it came to, its token or the exception that ended it.
    static API::AutenticacaoQOrCloud tokenUsuario(const std::string& usuario, Poco::Task* tarefa);
    static API::AutenticacaoQOrCloud tokenUsuario(const API::Compartimento& compartimento,
                                                  Poco::Task* tarefa);
    static API::AutenticacaoQOrCloud
    tokenUsuario(const std::shared_ptr<API::Compartimento>& compartimento, Poco::Task* tarefa);
    // What tokenUsuario does for the compartment's account, without the copy of the token: one
    // the cache holds valid needs nothing more.
    static void confirmaTokenUsuario(const API::Compartimento& compartimento);
    // Whether confirmaTokenUsuario would return at once, asking the portal nothing.
    static bool tokenUsuarioConfirmado(const API::Compartimento& compartimento);
    // Runs one request of the service with the portal token of the account (or of the
    // compartment's account) and returns what the request returns. Every request that carries
    // a portal token goes through here: an access token the service refuses (expired, or
    // unknown to a service that restarted) is renewed once with the stored refresh token and
    // the same request sent again, with what the user already typed for it; a failed renewal
    // asks the user as tokenUsuario does, and a second refusal leaves as it came.
    template <typename Pedido>
    static auto comTokenDoPortal(const std::string& usuario, Poco::Task* tarefa, Pedido&& pedido)
        -> std::invoke_result_t<Pedido&, const API::AutenticacaoQOrCloud&>;
    template <typename Pedido>
    static auto comTokenDoPortal(const API::Compartimento& compartimento, Poco::Task* tarefa, Pedido&& pedido)
        -> std::invoke_result_t<Pedido&, const API::AutenticacaoQOrCloud&>;
    // Waits until no renewal of this process is in flight (its answer stored), at most the
    // limit; false when one still is. A process that ends while the portal answers a renewal
    // would lose the login the portal issued in place of the stored one.
    // Returns once the grants' threads ended, and tries again to store what the store refused.
    static bool aguardaRenovacoes(std::chrono::milliseconds limite);
    // The name of the lock whose holder, among the user's processes, renews the account now.
    static std::string nomeDaVezDeRenovar(const std::string& usuario);
    // How long a renewal already sent to the portal may still take: its own deadline there and
    // the storing of its answer.
    static std::chrono::milliseconds limiteDaRenovacao();
    // Sets the renewal's limit of this process only (tests); nullopt gives it back to the
    // portal's deadline.
    static void defineLimiteDaRenovacao(std::optional<std::chrono::milliseconds> limite);
    // How long a renewal's own process may take to tell its starter the portal's answer: its
    // turn, then the grant. Silent past it, it ends itself, or its starter ends it.
    static std::chrono::milliseconds limiteDaPalavra();
    // While interrupted, every wait for a renewal ends at once (ExcecaoOperacaoCancelada) and
    // none is sent. A grant sent by its own process (renovaNoProcessoProprio) goes on there and
    // stores its answer: this process stops waiting for its word at once. One sent from this
    // process, where that process could not be started, goes on here. A module or program that
    // ends interrupts them, waits for this process's grants (aguardaRenovacoes) and, for a
    // module that may start again, lets them go on.
    static void interrompeRenovacoes(bool interrompidas);
    // The account's refresh grant in a process of its own, started detached by the process
    // whose call needs it, so that the portal's answer is stored whatever becomes of that one:
    // takes the account's turn, presents the stored refresh token, stores the answer (a busy
    // store is tried again while the turn is held) and tells its starter on the channel it made
    // (Platform::AnswerPipe::takeStartersChannel), which may have gone meanwhile. Returns the
    // process's exit code.
    static int renovaNoProcessoProprio(const std::string& usuario, Platform::AnswerPipe& resposta);
    // The variables of its starter's environment that a renewal's own process gets: those it
    // reads, and no other.
    static std::vector<std::string> ambienteDaRenovacao();
    // How long a caller waits for a renewal's answer at the least (30 s; never less than the
    // portal client's time-out); the grant goes on after it.
    static void defineEsperaPelaRenovacao(std::chrono::milliseconds espera);
    static std::chrono::milliseconds esperaPelaRenovacao();
    static void atualizarTokenCache(const std::string& usuario,
                                    const API::AutenticacaoQOrCloud& token);
    static void invalidarTokenCache(const std::string& usuario);
    // A copy of the cache, taken under its lock.
    static std::map<std::string, API::AutenticacaoQOrCloud> getCacheCloudAuth();
    static API::AutenticacaoQOrCloud convertAuthQOrCloud(const Portal::OAuthAutenticacao& oauth);

    // --- Revocation of pre-authorisations ------------------------------------------------

    // Revokes every pre-authorisation of the compartment after the user confirmed with the
    // compartment's credential; false when the user gave none.
    static bool removeTodosTokensAssinatura(const API::Compartimento& compartimento);
    // Revoke the stored tokens of one key or of one compartment; never throw.
    static void removerTokenPreAutorizacao(const std::string& uuidChave);
    static void removerTokenPreAutorizacaoCompartimento(const API::Compartimento& compartimento);
    // Revoke the stored pre-authorisations of one key (of every application, or only of the one
    // given) or of one compartment, one by one: a token the service revoked, or no longer
    // holds, loses its row. At the first refusal the tokens not yet revoked keep their rows, so
    // that they can still be revoked, and the refusal is thrown. The number of stored tokens
    // found; none means no call was made.
    static std::size_t revogaTokensDaChave(const std::string& uuidChave,
                                           const std::optional<std::string>& aplicacao);
    static std::size_t revogaTokensDoCompartimento(const API::Compartimento& compartimento);
    // The service refused a new pre-authorisation: too many exist. May change the dialog kind;
    // throws ExcecaoOperacaoCancelada when the user cancels. A revocation the user chooses runs
    // through `revoga` when given (see escada::Situacao::revogaTodos), else here.
    static void tratarExcedidoMaxPreAuth(const API::Compartimento& compartimento,
                                         Plugin::TipoDlgAssinatura& tipoDlg,
                                         const std::function<bool(const API::Compartimento&)>& revoga = {});

    // --- Usage restriction ---------------------------------------------------------------

    // Throws ExcecaoCertificadoUsoRestrito when the key carries a restriction.
    static void verificaRestricaoDeUso(const std::string& uuidChave, bool possuiRestricao,
                                       const std::string& produto,
                                       const std::string& uuidCompartimento);
    // Aligns the stored key with the service's report of it; true when the account's keys
    // changed.
    static bool reconciliaRestricaoDeUso(Conf::VudIvaConf& conf,
                                         const API::Compartimento& compartimento,
                                         const API::Chave& local, const API::Chave& remota);

    // --- Web-origin restriction ----------------------------------------------------------

    // Throws ExcecaoAssinarWeb unless the latest recorded browser page may sign with the
    // compartment's keys.
    static void verificaRestricaoAssinatura(const API::Compartimento& compartimento);
    // The checks against one set of permission entries at one moment (a Windows file time);
    // true, or an exception.
    template <typename Restricao>
    static bool verifyContextFromWeb(const std::string& uuidCompartimento,
                                     std::vector<Restricao> restricoes, std::int64_t agora);

    // --- QR code and phone-approval preparation ------------------------------------------

    // Made for a `pedinte`, the request runs through it and an error it gave up on is only
    // logged (see escada::Pedinte). The service's answer that it holds as many
    // pre-authorisations as it allows reaches the caller without a dialog: the choice it brings
    // (escada::excedidoMaxPreAuth) is the caller's, who may make another request.
    static ByteArray obtemQrCode(const API::ContextoDeAssinatura& contexto,
                                 const API::TermoDeAutorizacao& termo,
                                 std::uint32_t tempoPreAutorizacao,
                                 escada::Pedinte* pedinte = nullptr);
    static std::string prepararAssinaturaOtp(const API::Compartimento& compartimento,
                                             API::ContextoDeAssinatura& contexto,
                                             API::TermoDeAutorizacao termo,
                                             escada::Pedinte* pedinte = nullptr);
    static API::PreparoPreAutorizacao
    prepararPreAutorizacao(const API::Compartimento& compartimento,
                           const API::TermoDePreAutorizacao& termo,
                           escada::Pedinte* pedinte = nullptr);
    // Tells the compartment's phone what the user is about to confirm, without waiting: the
    // notification goes as a task of the shared task manager, with a refused portal token
    // renewed once as every request does, but with no prompt (a login the renewal would need
    // is given up). Its failure is logged, never reported.
    static void notificaCelularEmSegundoPlano(const API::Compartimento& compartimento,
                                              const API::Credenciais::Semantica& semantica);
    // Decryption is not offered: always throws Qor::ExcecaoSistema.
    [[noreturn]] static Assinaturas decifrar(const API::Compartimento& compartimento,
                                             const API::ContextoDeDecifragem& contexto,
                                             const API::TermoDeAutorizacao& termo);

private:
    using PedidoComToken = std::function<void(const API::AutenticacaoQOrCloud&)>;
    // What comTokenDoPortal does, for a request that keeps its own answer.
    static void pedeComTokenDoPortal(const std::string& usuario, Poco::Task* tarefa, const PedidoComToken& pedido);
    static void pedeComTokenDoPortal(const API::Compartimento& compartimento, Poco::Task* tarefa,
                                     const PedidoComToken& pedido);
    template <typename Pedido, typename Conta>
    static auto comTokenDaConta(const Conta& conta, Poco::Task* tarefa, Pedido& pedido)
        -> std::invoke_result_t<Pedido&, const API::AutenticacaoQOrCloud&>;
    // The renewal of an expired token, on the one thread of this process that renews the
    // account at the time: up to the new login the user is asked for when the portal refuses.
    // `prazo`: when the caller stops waiting for the portal (else its wait from now).
    static API::AutenticacaoQOrCloud
    renovaTokenUsuario(const std::string& usuario, Poco::Task* tarefa,
                       std::optional<std::chrono::steady_clock::time_point> prazo = std::nullopt);
    // The account's token as the cache holds it; nullptr when it holds none.
    static std::shared_ptr<const API::AutenticacaoQOrCloud> tokenEmCache(const std::string& usuario);
    // The same, when it is valid; nullptr otherwise.
    static std::shared_ptr<const API::AutenticacaoQOrCloud> tokenValidoEmCache(const std::string& usuario);
};

template <typename Pedido, typename Conta>
auto OperacoesWebService::comTokenDaConta(const Conta& conta, Poco::Task* tarefa, Pedido& pedido)
    -> std::invoke_result_t<Pedido&, const API::AutenticacaoQOrCloud&>
{
    using Resposta = std::invoke_result_t<Pedido&, const API::AutenticacaoQOrCloud&>;
    if constexpr (std::is_void_v<Resposta>) {
        pedeComTokenDoPortal(conta, tarefa, [&pedido](const API::AutenticacaoQOrCloud& portal) { pedido(portal); });
    } else {
        std::optional<Resposta> resposta;
        pedeComTokenDoPortal(conta, tarefa, [&](const API::AutenticacaoQOrCloud& portal) {
            resposta.reset();
            resposta.emplace(pedido(portal));
        });
        return std::move(*resposta);
    }
}

template <typename Pedido>
auto OperacoesWebService::comTokenDoPortal(const std::string& usuario, Poco::Task* tarefa, Pedido&& pedido)
    -> std::invoke_result_t<Pedido&, const API::AutenticacaoQOrCloud&>
{
    return comTokenDaConta(usuario, tarefa, pedido);
}

template <typename Pedido>
auto OperacoesWebService::comTokenDoPortal(const API::Compartimento& compartimento, Poco::Task* tarefa,
                                           Pedido&& pedido)
    -> std::invoke_result_t<Pedido&, const API::AutenticacaoQOrCloud&>
{
    return comTokenDaConta(compartimento, tarefa, pedido);
}

extern template KEYHUB_API bool OperacoesWebService::verifyContextFromWeb<API::Compartimento::restricao>(
    const std::string&, std::vector<API::Compartimento::restricao>, std::int64_t);

// The audit record of a signature, on the logger "ASSINADOR". Throws API::ExcecaoSistema when
// the counts of hashes and signatures differ. The token text is a secret and is not written.
KEYHUB_API void geraLogDaAssinatura(const API::Compartimento& compartimento,
                                    const API::ContextoDeAssinatura& contexto,
                                    const API::TermoDeAutorizacao& termo,
                                    const OperacoesWebService::Assinaturas& assinaturas,
                                    const std::string& token, std::uint32_t tempoPreAutorizacao,
                                    bool viaCelular);

} // namespace Qor::KMS
