/*
 * Keeps the signature tokens that spare the user a new authorization, in two in-memory maps (by
 * key and by compartment) backed by the VudIvaConf store. A lookup tries the key's token for this
 * program, then the key's general entry, then the compartment's, going to the store whenever
 * memory has nothing usable. New tokens come from the KMS service and enter memory first, then the
 * store if they expire. One non-recursive mutex guards both maps, so methods that take it must not
 * call one another while holding it; revoking on the server is done outside it.
 */
#include <Qor/KMS/AssinadorToken.h>
#include <Qor/Loggers.h>

#include "../Assinatura/OperacoesWebServiceInterno.h"

#include <Qor/KMS/API/Excecoes.h>
#include <Qor/KMS/API/KMSService.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/Platform/ForkHandlers.h>

#include <atomic>
#include <new>
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/KMS/Util.h>
#include <Qor/Platform/Clock.h>

#include <Poco/Logger.h>

#include <list>

namespace Qor::KMS {

using API::Compartimento;
using API::Credenciais::TokenAssinatura;
using Conf::TokenAssinaturaComValidade;
using Conf::VudIvaConf;
using interno::formataValidade;

namespace {

Poco::Logger& logger(const char* funcao)
{
    return Qor::loggerDe("Qor::KMS::AssinadorToken::", funcao);
}

// Usable: no expiry, or an expiry more than the margin ahead.
bool utilizavel(std::int64_t validade, std::int64_t agora)
{
    // An expiry exactly at the margin already counts as unusable, and 0 stands for a token that
    // does not expire.
    return validade == 0 || validade > agora + AssinadorToken::MARGEM_SEGUNDOS;
}

} // namespace

AssinadorToken& AssinadorToken::getInstance()
{
    // Never destroyed: a host's thread may still use it while the process exits.
    static AssinadorToken* const instancia = new AssinadorToken;
    return *instancia;
}

// A thread of the parent may have held the cache's guard at the fork, around a read of the store
// (which a fork cannot wait for), or been changing the maps: the child takes a new guard and new
// maps, the parent's left as they are, and finds its tokens in the store.
namespace {
// The cache once made whole.
std::atomic<AssinadorToken*> g_feito{nullptr};
} // namespace

void AssinadorToken::recomecaNoFilho()
{
    // Read from the atomic instead of getInstance(), which would build a cache in a child that had
    // none, or wait forever if another thread of the parent was constructing it at the fork.
    AssinadorToken* const cache = g_feito.load();
    if (cache == nullptr)
        return;
    // Placement new, with no destructor run first: destroying a mutex another thread held, or
    // walking a map caught halfway through a change, would be undefined behaviour. The old maps'
    // memory is given up on purpose.
    new (&cache->mutex) std::mutex;
    new (&cache->tokensPorChave) Mapa;
    new (&cache->tokensPorCompartimento) Mapa;
}

// Fills both maps from the store, leaving out tokens that are spent or inside the margin.
AssinadorToken::AssinadorToken()
{
    // Only the child's step is registered. A fork while the loading below is under way finds
    // g_feito still null, so the handler leaves the unfinished object alone.
    Platform::ForkHandlers::add(nullptr, nullptr, &AssinadorToken::recomecaNoFilho);
    VudIvaConf& conf = VudIvaConf::getInstance(false);
    const auto porChave = conf.tokensAssinatura(true);
    const auto porCompartimento = conf.tokensAssinaturaCompartimento();
    QOR_LOG_INFORMATION(logger("AssinadorToken"),
                        "[KMS][TOKEN] Init: " + std::to_string(porChave.size()) + " token(s) por chave, "
                            + std::to_string(porCompartimento.size()) + " por compartimento.");
    // One reading of the clock serves both loops, so every token is judged at the same instant.
    // Entries by key are filed under the uuid followed by the application; a token with no
    // application lands under the uuid alone.
    const std::int64_t agora = Platform::Clock::now();
    for (const auto& [uuidChave, token] : porChave)
        if (token.token && utilizavel(token.validade, agora))
            tokensPorChave[uuidChave + token.token->getAplicacao()] = token;
    for (const auto& [uuidCompartimento, token] : porCompartimento)
        if (token.token && utilizavel(token.validade, agora))
            tokensPorCompartimento[uuidCompartimento] = token;
    // Published last, when the maps are complete, because the fork handler takes a non-null
    // pointer as leave to rebuild them.
    g_feito = this;
}

// The caller must hold the mutex, since an expired entry is erased here. Null means absent or just
// discarded, and callers then turn to the store. contexto is a function so that its text is built
// only when a discard is logged.
AssinadorToken::Token AssinadorToken::tokenDoCacheNaoVencido(Mapa& mapa, const std::string& chave,
                                                             const std::function<std::string()>& contexto) const
{
    auto it = mapa.find(chave);
    if (it == mapa.end())
        return nullptr;
    if (!utilizavel(it->second.validade, Platform::Clock::now())) {
        QOR_LOG_INFORMATION(logger("tokenDoCacheNaoVencido"),
                            "[KMS][TOKEN] Token do cache vencido ou a menos de "
                                + std::to_string(MARGEM_SEGUNDOS) + "s de vencer; descartado. " + contexto()
                                + " token=" + it->second.token->getUuid() + " expira='"
                                + formataValidade(it->second.validade)
                                + "'. Nova pre-autorizacao sera necessaria.");
        // Has to follow the log call, which still reads the entry through the iterator.
        mapa.erase(it);
        return nullptr;
    }
    return it->second.token;
}

// An empty aplicacao makes the cache key the bare uuid, which is where adicionaToken files its
// tokens. The mutex is held through the store read too, so two threads missing the same key do not
// both load it.
AssinadorToken::Token AssinadorToken::obtemTokenAplicacao(const std::string& uuidChave,
                                                          const std::string& aplicacao) const
{
    std::lock_guard<std::mutex> trava(mutex);
    const std::string chave = uuidChave + aplicacao;
    if (Token token = tokenDoCacheNaoVencido(tokensPorChave, chave,
                                             [&] { return "chave=" + uuidChave + " app='" + aplicacao + "'"; }))
        return token;
    TokenAssinaturaComValidade armazenado =
        VudIvaConf::getInstance(false).tokenAssinaturaNaoVencido(uuidChave, aplicacao);
    if (!armazenado.token)
        return nullptr;
    // removeToken rebuilds the cache key from the token's own application, so it must match the
    // one used in the key here, or the entry would not be found for removal.
    armazenado.token->setAplicacao(aplicacao);
    tokensPorChave[chave] = armazenado;
    QOR_LOG_INFORMATION(logger("obtemTokenAplicacao"),
                        "[KMS][TOKEN] Token carregado do banco (fallback). chave=" + uuidChave + " app='"
                            + aplicacao + "' token=" + armazenado.token->getUuid());
    return armazenado.token;
}

// Takes no lock itself: each of the two lookups locks and unlocks on its own.
AssinadorToken::Token AssinadorToken::obtemToken(const std::string& uuidChave) const
{
    Poco::Logger& log = logger("obtemToken");
    if (Token token = obtemTokenAplicacao(uuidChave, Util::getProcessName())) {
        QOR_LOG_INFORMATION(log, "[KMS][TOKEN] Token ativo (app). chave=" + uuidChave + " token=" + token->getUuid());
        return token;
    }
    // The bare uuid entry covers tokens added by this process, including those kept in memory
    // only, which the store cannot supply.
    if (Token token = obtemTokenAplicacao(uuidChave, std::string())) {
        QOR_LOG_INFORMATION(log, "[KMS][TOKEN] Token ativo (global). chave=" + uuidChave + " token=" + token->getUuid());
        return token;
    }
    return nullptr;
}

AssinadorToken::Token AssinadorToken::obtemToken(const std::string& uuidChave,
                                                 std::string uuidCompartimento) const
{
    // Must come before the lock below: this overload locks the same mutex, and a thread that locks
    // a std::mutex it already holds has undefined behaviour, usually a hang. A token for the key
    // itself also wins over the compartment's.
    if (Token token = obtemToken(uuidChave))
        return token;

    Poco::Logger& log = logger("obtemToken");
    std::lock_guard<std::mutex> trava(mutex);
    if (Token token = tokenDoCacheNaoVencido(tokensPorCompartimento, uuidCompartimento,
                                             [&] { return "compartimento=" + uuidCompartimento; })) {
        QOR_LOG_INFORMATION(log, "[KMS][TOKEN] Token de compartimento. compartimento=" + uuidCompartimento
                                     + " chave=" + uuidChave + " token=" + token->getUuid());
        return token;
    }
    // A compartment entry is keyed by its uuid alone, so no application is set on the token as is
    // done for keys.
    TokenAssinaturaComValidade armazenado =
        VudIvaConf::getInstance(false).tokenAssinaturaCompartimentoNaoVencido(uuidCompartimento);
    if (armazenado.token) {
        tokensPorCompartimento[uuidCompartimento] = armazenado;
        QOR_LOG_INFORMATION(log, "[KMS][TOKEN] Token de compartimento carregado do banco (fallback). compartimento="
                                     + uuidCompartimento + " chave=" + uuidChave
                                     + " token=" + armazenado.token->getUuid());
        return armazenado.token;
    }
    QOR_LOG_INFORMATION(log, "[KMS][TOKEN] Sem token. chave=" + uuidChave + " compartimento="
                                 + uuidCompartimento + ". Solicitando credencial.");
    // Null is the normal answer when nothing is usable; it tells the caller that a credential is
    // needed, and is not an error.
    return nullptr;
}

// token must not be null. validade is an absolute time in epoch seconds, not a duration, and 0
// keeps the token in memory only. qualquerAplicacao affects just what is stored.
void AssinadorToken::adicionaToken(const std::string& uuidChave, const Token& token,
                                   std::int64_t validade, bool qualquerAplicacao)
{
    Poco::Logger& log = logger("adicionaToken");
    std::lock_guard<std::mutex> trava(mutex);
    token->setAplicacao(Util::getProcessName());
    // Under the key alone: this process finds it whatever the flag says, also when nothing
    // could be stored.
    TokenAssinaturaComValidade entrada;
    entrada.token = token;
    entrada.validade = validade;
    // Replaces any entry the key had under its bare uuid; entries filed under uuid plus
    // application are left as they are.
    tokensPorChave[uuidChave] = entrada;
    if (validade != 0) {
        QOR_LOG_INFORMATION(log, "[KMS][TOKEN] Persistindo token. chave=" + uuidChave + " token="
                                     + token->getUuid() + " app='" + token->getAplicacao()
                                     + "' expira=" + formataValidade(validade));
        // Written while the mutex is still held, so a removal in another thread cannot slip
        // between the map and the store.
        VudIvaConf::getInstance(false).tokenAssinatura(uuidChave, *token, validade, qualquerAplicacao);
    } else {
        QOR_LOG_INFORMATION(log, "[KMS][TOKEN] Token apenas em memoria. chave=" + uuidChave + " token="
                                     + token->getUuid() + " app='" + token->getAplicacao() + "'");
    }
}

// Gets the token from the service first and files it afterwards, so a refused request leaves
// memory and store as they were. The lifetime in the terms is relative and is made absolute with
// the local clock: granted at 1000 for 3600 seconds, it is filed with expiry 4600.
AssinadorToken::Token AssinadorToken::adicionaToken(const Compartimento& compartimento,
                                                    const API::Credenciais::Credencial& credencial,
                                                    const API::TermoDePreAutorizacao& termo)
{
    Poco::Logger& log = logger("adicionaToken");
    QOR_LOG_INFORMATION(log, "[KMS] op=request_start endpoint=KMSService::preAutorizarAssinatura compartimento="
                                 + compartimento.getUuid() + " chave=" + termo.uuidChave());
    try {
        VudIvaConf& conf = VudIvaConf::getInstance(false);
        Token token;
        OperacoesWebService::comTokenDoPortal(compartimento, nullptr, [&](const API::AutenticacaoQOrCloud& portal) {
            token = conf.getKmsService(false)->preAutorizarAssinatura(compartimento, credencial, termo, portal);
        });

        Poco::Logger& registro = Poco::Logger::get("TOKEN_ASSINATURA");
        QOR_LOG_INFORMATION(registro, "Geração do token de assinatura para a chave: " + termo.identificadorChave()
                                          + " uuid: " + token->getUuid());
        QOR_LOG_INFORMATION(registro, "Aplicação: " + termo.getAplicacao() + " - Descrição: " + termo.getDescricao());
        QOR_LOG_INFORMATION(registro, "Número de usos: " + std::to_string(termo.getQuantidade())
                                          + " - Tempo de vida: " + std::to_string(termo.getValidadeSegundos())
                                          + " segundos.");

        // The user granted it in the dialog of one application: it is kept for this program
        // only, never for every application of the user.
        adicionaToken(termo.uuidChave(), token,
                      Platform::Clock::now() + static_cast<std::int64_t>(termo.getValidadeSegundos()),
                      false);
        // The inner adicionaToken has released the mutex by now, which this lookup needs. It
        // follows the usual order, so the object returned can be one read from the store rather
        // than the one just received.
        return obtemToken(termo.uuidChave());
    } catch (const API::ExcecaoChaveInexistente&) {
        // Lets the key's absence be dealt with locally, then rethrows so the caller still learns
        // that no token was made. Other exceptions pass straight through.
        OperacoesWebService::trataChaveInexistente(compartimento, termo.identificadorChave(), termo.uuidChave());
        throw;
    }
}

// Forgets one token in both maps and in the store, without a call to the service. A null token is
// ignored.
void AssinadorToken::removeToken(const Token& token)
{
    if (!token)
        return;
    std::lock_guard<std::mutex> trava(mutex);
    // Compares uuids, not pointers, because a token loaded from the store is a different object
    // from the one the caller holds. The scan goes on after a match, as the same token can sit
    // under both the bare uuid and the uuid with application. The erased iterator is invalid, so
    // the loop goes on from the one erase returns.
    for (auto it = tokensPorChave.begin(); it != tokensPorChave.end();)
        it = it->second.token && it->second.token->getUuid() == token->getUuid() ? tokensPorChave.erase(it) : std::next(it);
    for (auto it = tokensPorCompartimento.begin(); it != tokensPorCompartimento.end();)
        it = it->second.token && it->second.token->getUuid() == token->getUuid()
                 ? tokensPorCompartimento.erase(it)
                 : std::next(it);
    VudIvaConf::getInstance(false).removeTokenAssinaturaPorUuid(token->getUuid());
}

// Takes a key's tokens out of memory, for whichever application they hold. With daemon set they
// are also revoked on the service, one by one.
void AssinadorToken::removeToken(const std::string& uuidChave, bool daemon)
{
    Poco::Logger& log = logger("removeToken");
    // Collected under the lock and revoked after it is released: revoking goes over the network
    // and may wait on a dialog, and holding the mutex meanwhile would stall every other lookup.
    std::list<Token> retirados;
    {
        std::lock_guard<std::mutex> trava(mutex);
        // A key's entries are kept under its uuid alone or under its uuid followed by the
        // application the token holds for.
        for (auto it = tokensPorChave.begin(); it != tokensPorChave.end();) {
            const Token& token = it->second.token;
            // The second form uses the token's own application, not this process's name, so
            // entries loaded for other programs match as well.
            const bool daChave = it->first == uuidChave
                                 || (token && it->first == uuidChave + token->getAplicacao());
            if (!daChave) {
                ++it;
                continue;
            }
            if (token) {
                QOR_LOG_INFORMATION(log, "[KMS][TOKEN] Removendo token da memoria. chave=" + uuidChave
                                             + " token=" + token->getUuid()
                                             + " daemon=" + (daemon ? "true" : "false"));
                // token is a reference into the map entry, so it has to be copied before the erase
                // below leaves it dangling.
                retirados.push_back(token);
            }
            it = tokensPorChave.erase(it);
        }
    }
    if (!daemon)
        return;
    for (const Token& token : retirados) {
        std::shared_ptr<Compartimento> compartimento =
            VudIvaConf::getInstance(false).getCompartimentoDaChave(uuidChave, false);
        removeToken(*compartimento, *token);
    }
}

// Revokes on the service only; the maps and the store are not touched. Returns true once the
// service accepts, and false when the user gives up or another Qor::Exception arrives, which is
// logged and not passed on.
bool AssinadorToken::removeToken(const Compartimento& compartimento, const TokenAssinatura& token)
{
    Poco::Logger& log = logger("removeToken");
    VudIvaConf& conf = VudIvaConf::getInstance(false);
    std::shared_ptr<API::KMSService> servico = conf.getKmsService(false);
    // Goes round again only after a portal token failure that the user agreed to resolve; every
    // other path through the body leaves the loop.
    for (;;) {
        try {
            QOR_LOG_INFORMATION(log, "[KMS][TOKEN] Revogando pre-autorizacao no HSM. uuid_token=" + token.getUuid()
                                         + " compartimento=" + compartimento.getUuid());
            OperacoesWebService::comTokenDoPortal(compartimento, nullptr, [&](const API::AutenticacaoQOrCloud& portal) {
                servico->removerTokenPreAutorizacao(compartimento, token, portal);
            });
            QOR_LOG_INFORMATION(log, "[KMS][TOKEN] Pre-autorizacao revogada com sucesso no HSM. uuid_token="
                                         + token.getUuid());
            return true;
        } catch (const API::ExcecaoPortalToken& e) {
            QOR_LOG_ERROR(log, "Exceção Token Portal: " + e.fullText());
            const std::string usuario = conf.userNameDoCompartimento(compartimento);
            if (!Plugin::Gui::exibeRecuperaUsuario(usuario))
                return false;
            // Without dropping the cached portal token first, the next round could be handed the
            // same rejected one.
            OperacoesWebService::invalidarTokenCache(usuario);
        } catch (const Qor::Exception& e) {
            QOR_LOG_ERROR(log, "Erro ao remover token de assinatura: " + token.getUuid() + " - " + e.fullText());
            return false;
        }
    }
}

} // namespace Qor::KMS
