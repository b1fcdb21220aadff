// The revocation of pre-authorisations on the service, with the rows they leave in the store.

#include <Qor/KMS/OperacoesWebService.h>

#include <Qor/KMS/EscadaDeErros.h>
#include "OperacoesWebServiceInterno.h"

#include <Qor/KMS/API/Credenciais/Semantica.h>
#include <Qor/KMS/API/Excecoes.h>
#include <Qor/KMS/API/KMSService.h>
#include <Qor/KMS/Conf/Util.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Plugin/Excecoes.h>
#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/KMS/RevogadorTodosTokens.h>

#include <Poco/TaskManager.h>

#include <list>

namespace Qor::KMS {

using API::Compartimento;
using API::Credenciais::Credencial;
using Conf::VudIvaConf;
using Plugin::Gui;
using namespace interno;

namespace {

const char* const TITULO_PEDIDO = "Revogar pré-autorizações";
const char* const TEXTO_PEDIDO = "para confirmar a revogação de todas as pré-autorizações.";

// The rungs of the revocation before the common ones.
const std::vector<escada::Degrau>& escadaDaRevogacao()
{
    using escada::Desfecho;
    using escada::Situacao;
    // Built once, on the first call, and never freed, so no destructor takes it away at exit from
    // a thread still using it.
    static const auto* const degraus = new std::vector<escada::Degrau>(escada::escada({
        {escada::ehRecusaDefinitiva, escada::recusaDefinitiva},
        {escada::eh<API::ExcecaoAutenticacao>,
         [](Situacao& s, const std::exception& e) {
             Gui::alertar(escada::mensagemDe(e), "Erro!");
             // This rung needs `credencial` and `pedeCredencial` set in the Situacao, as
             // removeTodosTokensAssinatura does. No new credential means that the user gave up.
             std::shared_ptr<Credencial> nova = s.pedeCredencial();
             if (!nova)
                 return Desfecho::Desistir;
             *s.credencial = std::move(nova);
             // The new credential was stored through the pointer, in the very variable the
             // repeated attempt reads.
             return Desfecho::Repetir;
         }},
    }));
    return *degraus;
}

using Tokens = std::list<std::shared_ptr<API::Credenciais::TokenAssinatura>>;

// Revokes the tokens one by one, each row deleted once the service no longer holds its token.
// A row deleted while its token lived on at the service could never be revoked from here again.
void revogaCadaUm(Poco::Logger& log, const Compartimento& compartimento, const Tokens& tokens,
                  const std::string& alvo)
{
    VudIvaConf& conf = VudIvaConf::getInstance(false);
    std::shared_ptr<API::KMSService> servico = conf.getKmsService(false);
    // Counts the rows deleted so far, for the warning: with 5 tokens and a failure at the third,
    // it reports 3 left.
    std::size_t revogados = 0;
    for (const auto& token : tokens) {
        poco_information(log, "[KMS] op=request_start endpoint=KMSService::removerTokenPreAutorizacao " + alvo);
        try {
            // Each token gets its own call, so a portal token renewed halfway repeats one removal
            // and not the whole list.
            OperacoesWebService::comTokenDoPortal(compartimento, nullptr, [&](const API::AutenticacaoQOrCloud& portal) {
                servico->removerTokenPreAutorizacao(compartimento, *token, portal);
            });
        } catch (const API::ExcecaoTokenPreAutorizacaoInexistente&) {
            // Unknown to the service: nothing is left to revoke.
        } catch (const API::ExcecaoTokenPreAutorizacao&) {
            // Expired or used up: it authorises nothing any more.
        } catch (const std::exception& e) {
            poco_warning(log, "[KMS][REVOG] " + std::to_string(tokens.size() - revogados)
                                  + " pré-autorização(ões) não revogada(s), mantida(s) para nova tentativa. "
                                  + alvo + " detalhe=" + escada::textoDe(e));
            // Ends the loop: rows already deleted stay deleted, and the tokens after this one are
            // not tried.
            throw;
        }
        // Reached after a successful removal and after the two refusals caught above. Their
        // handlers must stay ahead of the std::exception one, which would keep the row and stop
        // the loop.
        conf.removeTokenAssinaturaPorUuid(token->getUuid());
        ++revogados;
    }
}

} // namespace

// Revokes all the compartment's pre-authorisations with a credential asked of the user. False
// means that the user gave none or gave up during the ladder; true comes only after the service's
// work ended without an error.
bool OperacoesWebService::removeTodosTokensAssinatura(const Compartimento& compartimentoDoChamador)
{
    Poco::Logger& log = logger("removeTodosTokensAssinatura");
    // A change of the credential kind on the service applies to this revocation only.
    Compartimento compartimento = compartimentoDoChamador;
    // A login the portal refuses ends the revocation before the user is asked for anything.
    confirmaTokenUsuario(compartimento);

    // The phone is notified before the dialog opens, so that the announcement is under way while
    // the user is asked. It runs in the background and its failure is only logged, so the dialog
    // opens either way.
    const Credencial::Tipo tipo = compartimento.getTipo();
    if (tipo == Credencial::OTP || tipo == Credencial::PSC)
        notificaCelularEmSegundoPlano(compartimento, API::Credenciais::Semantica::remocaoTokensPreAutorizacao());

    // Captures the local copy by reference and reads its kind at each call, so a new prompt
    // follows a kind changed in the meantime.
    const auto pedeCredencial = [&compartimento] {
        return Gui::solicitaCredencial(compartimento.getTipo(), TITULO_PEDIDO, TEXTO_PEDIDO, false);
    };
    std::shared_ptr<Credencial> credencial = pedeCredencial();
    if (!credencial)
        return false;

    escada::Situacao situacao{log, compartimento, i18n("Revogação dos tokens de pré-autorização")};
    // A pointer to the local variable, which the attempt below captures by reference: a credential
    // replaced by a rung reaches the next attempt this way.
    situacao.credencial = &credencial;
    situacao.pedeCredencial = pedeCredencial;
    const bool revogado = escada::tenta(escadaDaRevogacao(), situacao, [&] {
        // Run here, not on the shared task manager: waiting for that manager's threads would
        // also wait for unrelated tasks, some of which wait for this very thread (a window's
        // refresh hands its results to the GTK thread the manager's cascade runs on).
        std::unique_ptr<Qor::Exception> erro;
        // Built anew for each attempt, to take the current credential and compartment. `erro` is
        // declared first because the task holds it to report its failure.
        RevogadorTodosTokens tarefa(compartimento, credencial, erro);
        tarefa.runTask();
        // The task's failure has to become an exception here, since the ladder learns of a failed
        // attempt in no other way and would take a normal return for success.
        escada::repassaErroDaTarefa(log, erro);
    });
    if (!revogado)
        return false;
    poco_information(log, "Revogado todos os tokens de pré-autorização do compartimento: " + compartimento.getUuid());
    Gui::alertar("Revogado com sucesso todas as pré-autorizações de assinatura.", "Pré-autorizações revogadas");
    return true;
}

// The lenient form, for every application: a failure is logged and not passed on. A caller that
// must know the outcome uses revogaTokensDaChave, which throws.
void OperacoesWebService::removerTokenPreAutorizacao(const std::string& uuidChave)
{
    Poco::Logger& log = logger("removerTokenPreAutorizacao");
    poco_information(log, "Removendo token de pré-autorização para a chave: " + uuidChave);
    try {
        revogaTokensDaChave(uuidChave, std::nullopt);
    } catch (const std::exception& e) {
        poco_warning(log, e.what());
    }
}

void OperacoesWebService::removerTokenPreAutorizacaoCompartimento(const Compartimento& compartimento)
{
    Poco::Logger& log = logger("removerTokenPreAutorizacaoCompartimento");
    poco_information(log, "Removendo token de pré-autorização para o compartimento: " + compartimento.getUuid());
    try {
        revogaTokensDoCompartimento(compartimento);
    } catch (const std::exception& e) {
        poco_warning(log, e.what());
    }
}

// Without `aplicacao` the tokens of every application are taken. The result counts the tokens
// settled, including those the service no longer knew; a failure throws instead of giving a
// partial count.
std::size_t OperacoesWebService::revogaTokensDaChave(const std::string& uuidChave,
                                                     const std::optional<std::string>& aplicacao)
{
    VudIvaConf& conf = VudIvaConf::getInstance(false);
    Tokens tokens;
    // The tokens are gathered first because revogaCadaUm deletes rows as it goes, which must not
    // happen during this iteration. Rows without a token are passed over.
    for (const auto& [uuid, token] : conf.tokensAssinatura(false))
        if (uuid == uuidChave && token.token && (!aplicacao || token.token->getAplicacao() == *aplicacao))
            tokens.push_back(token.token);
    // With nothing stored, neither the compartment is looked up nor the service called.
    if (tokens.empty())
        return 0;
    std::shared_ptr<Compartimento> compartimento = conf.getCompartimentoDaChave(uuidChave, false);
    revogaCadaUm(logger("removerTokenPreAutorizacao"), *compartimento, tokens, "chave=" + uuidChave);
    return tokens.size();
}

// Covers only the tokens stored for the compartment itself; those stored under its keys are left
// to revogaTokensDaChave.
std::size_t OperacoesWebService::revogaTokensDoCompartimento(const Compartimento& compartimento)
{
    VudIvaConf& conf = VudIvaConf::getInstance(false);
    Tokens tokens;
    for (const auto& [uuid, token] : conf.tokensAssinaturaCompartimento())
        if (uuid == compartimento.getUuid() && token.token)
            tokens.push_back(token.token);
    if (tokens.empty())
        return 0;
    revogaCadaUm(logger("removerTokenPreAutorizacaoCompartimento"), compartimento, tokens,
                 "compartimento=" + compartimento.getUuid());
    return tokens.size();
}

// Returning normally tells the caller to go on with `tipoDlg`, which may have been changed here;
// cancelling throws. `revoga` replaces the usual revocation when it is set.
void OperacoesWebService::tratarExcedidoMaxPreAuth(const Compartimento& compartimento,
                                                   Plugin::TipoDlgAssinatura& tipoDlg,
                                                   const std::function<bool(const Compartimento&)>& revoga)
{
    const auto revogaTodos = [&] {
        return revoga ? revoga(compartimento) : removeTodosTokensAssinatura(compartimento);
    };
    poco_information(logger("tratarExcedidoMaxPreAuth"), "Excedido o número máximo de pré-autorizações. compartimento="
                                                             + compartimento.getUuid());
    // Here the pre-authorisation is the whole request, so signing without one is not offered and
    // `tipoDlg` is never changed.
    if (tipoDlg == Plugin::DLG_PRE_AUTORIZACAO) {
        switch (Gui::escolha(
            i18n("Excedido o número máximo de pré-autorizações de assinaturas!\n\nVocê pode consultar "
                 "e revogar as pré-autorizações ativas no portal em \"Autenticação\" - \"Consultar "
                 "pré-autorizações\". Ou então poderá revogar todas as autorizações de assinaturas, "
                 "assim, revogando em todos os computadores/aplicação autorizados."),
            i18n("Consultar pré-autorições"), i18n("Revogar e pré-autorizar"), i18n("Cancelar"),
            i18n("Atenção!"))) {
        case Plugin::OPCAO_1:
            Conf::Util::executaBrowserUrl(i18n("!{LINK_GERENCIAR_CERTIFICADO}"));
            return;
        case Plugin::OPCAO_2:
            revogaTodos();
            return;
        // Any answer other than the two options counts as cancelling.
        default:
            throw Plugin::ExcecaoOperacaoCancelada();
        }
    }
    switch (Gui::escolha(
        i18n("Excedido o número máximo de pré-autorizações de assinaturas!\n\nVocê poderá assinar o "
             "documento sem utilizar o recurso de pré-autorização, entretando será exigido as "
             "credenciais para cada assinatura. Ou então poderá revogar todas as autorizações de "
             "assinaturas, assim, revogando em todos os computadores/aplicação autorizados."),
        i18n("Apenas assinar"), i18n("Revogar e assinar"), i18n("Cancelar"), i18n("Atenção!"))) {
    case Plugin::OPCAO_1:
        tipoDlg = Plugin::DLG_ASSINATURA_SEM_PRE_AUTORIZACAO;
        return;
    case Plugin::OPCAO_2:
        // After a completed revocation `tipoDlg` stays, so the signature can still come with a
        // pre-authorisation. If the user gave up the revocation, the signature goes on without
        // one.
        if (!revogaTodos())
            tipoDlg = Plugin::DLG_ASSINATURA_SEM_PRE_AUTORIZACAO;
        return;
    default:
        throw Plugin::ExcecaoOperacaoCancelada();
    }
}

} // namespace Qor::KMS
