// The manager's pre-authorisations and their revocation, each attempt guarded by the
// manager's error cascade.

#include <Qor/KMS/App/OperacoesWebServiceApp.h>

#include <Qor/Excecoes.h>
#include <Qor/KMS/API/Credenciais/Semantica.h>
#include <Qor/KMS/API/Credenciais/TokenAssinatura.h>
#include <Qor/KMS/API/KMSService.h>
#include <Qor/KMS/App/CascataDeErros.h>
#include <Qor/KMS/App/Dialogos.h>
#include <Qor/KMS/App/Tarefas.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Internacionalizacao.h>
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/KMS/Plugin/Excecoes.h>
#include <Qor/Platform/Clock.h>

#include <Poco/Logger.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace Qor::KMS::App {

using API::Credenciais::Credencial;
using API::Credenciais::TokenAssinatura;
using Conf::VudIvaConf;

namespace {

const char* const TITULO_STATUS_PRE = "Pré-autorizando assinaturas.";

// Tells the callers whether to send a phone notification before they prompt for the credential.
// The answer depends on the compartment's current type, so it can differ between attempts if the
// cascade changed that type.
bool notificaCelular(const API::Compartimento& compartimento)
{
    return compartimento.getTipo() == Credencial::OTP || compartimento.getTipo() == Credencial::PSC;
}

// A grant valid for no time: the service would issue a live token that the store refuses to
// keep (its expiry is not in the future), so it could never be used or revoked from here.
void recusaValidadeZero(const API::TermoDePreAutorizacao& termo)
{
    if (termo.getValidadeSegundos() == 0)
        throw Qor::ExcecaoUsuario("Escolha um período de pré-autorização maior que zero.");
}

// Turns a null credential, which is what a cancelled prompt yields, into an exception. The
// attempts run inside lambdas that return nothing, so throwing is how they tell tenta that the
// user gave up.
std::shared_ptr<Credencial> credencialOuCancela(std::shared_ptr<Credencial> credencial)
{
    if (!credencial)
        throw Plugin::ExcecaoOperacaoCancelada();
    return credencial;
}

// Runs one pre-authorisation task under its status dialog; the token it got, or its error.
template <typename Tarefa>
std::shared_ptr<TokenAssinatura> preAutorizaNaTarefa(Poco::Logger& log, const API::Compartimento& compartimento,
                                                     std::shared_ptr<Credencial>& credencial,
                                                     const API::TermoDePreAutorizacao& termo)
{
    std::unique_ptr<Qor::Exception> erro;
    const StatusDlgPtr dlg = criaStatusDlg(TITULO_STATUS_PRE);
    // The task gets the address of the credential because that variable works both ways: it goes
    // in as what the user supplied and comes back holding the token.
    executaEEspera(new Tarefa(compartimento, &credencial, termo, dlg, &erro), dlg);
    // Must come before the cast. After a failed task the variable need not hold a token, and the
    // real error would be replaced by the generic one about a missing token.
    escada::repassaErroDaTarefa(log, erro);
    auto token = std::dynamic_pointer_cast<TokenAssinatura>(credencial);
    if (!token)
        throw Qor::ExcecaoSistema("O serviço não devolveu o token de pré-autorização.");
    return token;
}

} // namespace

// Obtains a token for one key and stores it in the configuration under the key's uuid. Each
// attempt starts over: it checks the term, asks for a credential, runs the task and stores the
// result, so a failure at any step leaves no token stored by that attempt.
void OperacoesWebServiceApp::preAutorizaPc(const API::Compartimento& compartimentoDoChamador,
                                           const API::TermoDePreAutorizacao& termo, void* janelaPai)
{
    Poco::Logger& log = Poco::Logger::get("Qor::KMS::App::OperacoesWebServiceApp::preAutorizaPc");
    poco_information(log, "Iniciando pré-autorização para chave no PC. Compartimento: "
                              + compartimentoDoChamador.getUuid() + ", Chave: " + termo.uuidChave());
    // A change of the credential kind found on the service applies to the next attempt.
    API::Compartimento compartimento = compartimentoDoChamador;
    cascata::Situacao situacao(log, compartimento, "Pre-autorizar PC.", janelaPai);
    escada::tenta(cascata::preAutorizacao(), situacao, [&] {
        // Comes first so that the user is not asked for a credential for a request that would be
        // refused anyway.
        recusaValidadeZero(termo);
        // The credential helper works on a copy, so whatever it does to the request, the task and
        // later attempts still see the caller's term.
        API::TermoDePreAutorizacao pedido = termo;
        std::shared_ptr<Credencial> credencial = credencialOuCancela(
            credencialPreAutorizacaoChave(compartimento, pedido, janelaPai));
        // Approved on the phone: the token came with the answer and is already kept.
        if (credencial->getTipo() == Credencial::TOKEN_ASSINATURA)
            return;
        auto token = preAutorizaNaTarefa<PreAutorizadorDeAssinatura>(log, compartimento, credencial, termo);
        // The expiry counts from the moment the token is stored, not from when the user was
        // prompted: a term of 3600 seconds is kept until 3600 seconds after this line reads the
        // clock.
        VudIvaConf::getInstance(false).tokenAssinatura(termo.uuidChave(), *token,
                                                       Platform::Clock::now() + termo.getValidadeSegundos(), true);
        poco_information(log, "[KMS][REVOG] preAutorizaPc: cache em memória atualizado. chave=" + termo.uuidChave()
                                  + " token=" + token->getUuid());
    });
}

// Same sequence as preAutorizaPc, but for every certificate in the compartment: the token is
// stored under the compartment's uuid, and the credential comes from the plain prompt, so there is
// no early exit for a token already obtained on the phone.
void OperacoesWebServiceApp::preAutorizaCompartimento(const API::Compartimento& compartimentoDoChamador,
                                                      const API::TermoDePreAutorizacao& termo, void* janelaPai)
{
    Poco::Logger& log = Poco::Logger::get("Qor::KMS::App::OperacoesWebServiceApp::preAutorizaCompartimento");
    poco_information(log, "Iniciando pré-autorização para o compartimento: " + compartimentoDoChamador.getUuid());
    API::Compartimento compartimento = compartimentoDoChamador;
    cascata::Situacao situacao(log, compartimento, "Pre-autorizar Compartimento.", janelaPai);
    escada::tenta(cascata::preAutorizacao(), situacao, [&] {
        recusaValidadeZero(termo);
        VudIvaConf& conf = VudIvaConf::getInstance(false);
        // Sent ahead of the prompt so that the phone is already being notified while the user is
        // asked for the credential. It sits inside the attempt, so a retry notifies again.
        if (notificaCelular(compartimento))
            OperacoesWebService::notificaCelularEmSegundoPlano(compartimento,
                                                               API::Credenciais::Semantica::preAutorizacao(termo));
        // Asked for again in each attempt, because the task may have overwritten the previous
        // credential with a token.
        std::shared_ptr<Credencial> credencial = credencialOuCancela(
            obtemCredencial(compartimento.getTipo(), "Pré autorizar assinatura compartimento",
                            "para gerar pré-autorização para todos os certificados deste compartimento.", janelaPai,
                            false));
        auto token = preAutorizaNaTarefa<PreAutorizadorCompartimento>(log, compartimento, credencial, termo);
        conf.tokenAssinatura(compartimento.getUuid(), *token, Platform::Clock::now() + termo.getValidadeSegundos());
    });
}

// Works in two stages, each with its own run of the cascade: the user's login is confirmed if it
// is not yet, then all tokens are revoked with a fresh credential. Returns true only after the
// second stage succeeds; a cancelled prompt or an unresolved error in either stage gives false.
bool OperacoesWebServiceApp::removeTodosTokensAssinatura(const API::Compartimento& compartimentoDoChamador,
                                                         void* janelaPai)
{
    Poco::Logger& log = Poco::Logger::get("Qor::KMS::App::OperacoesWebServiceApp::removeTodosTokensAssinatura");
    API::Compartimento compartimento = compartimentoDoChamador;
    // One progress for every step, made once a step runs.
    std::optional<StatusDlgPtr> progresso;
    // Both stages take their dialog from here. The first call creates it, so nothing is shown
    // while the login is already confirmed and the user is still typing the credential.
    const auto dlg = [&progresso] {
        if (!progresso)
            progresso = criaStatusDlg("Revogando autorizações.");
        return *progresso;
    };
    // Shared by both stages. During the login stage it carries no credential, as none has been
    // asked for; the two credential fields are filled in just before the revocation.
    cascata::Situacao situacao(log, compartimento,
                               Internacionalizacao::i18n("Revogação dos tokens de pré-autorização"), janelaPai);
    // A login the portal refuses ends the revocation before the user is asked for anything. Its
    // renewal, when due, is a step of the revocation's progress.
    if (!OperacoesWebService::tokenUsuarioConfirmado(compartimento)
        && !escada::tenta(cascata::revogacao(), situacao, [&] {
               std::unique_ptr<Qor::Exception> erro;
               executaEEspera(new ChamadaAoServico(
                                  "Confirmando o login.",
                                  [&compartimento] { OperacoesWebService::confirmaTokenUsuario(compartimento); },
                                  dlg(), &erro),
                              dlg());
               escada::repassaErroDaTarefa(log, erro);
           }))
        return false;
    if (notificaCelular(compartimento))
        OperacoesWebService::notificaCelularEmSegundoPlano(compartimento,
                                                           API::Credenciais::Semantica::remocaoTokensPreAutorizacao());
    const auto pedeCredencial = [&] {
        return obtemCredencial(compartimento.getTipo(), "Revogar pré-autorizações",
                               "para confirmar a revogação de todas as pré-autorizações.", janelaPai, false);
    };
    // Asked for outside the attempts, unlike in the pre-authorisations: the revocation does not
    // use it up, so a retry can reuse it unless the cascade replaces it.
    std::shared_ptr<Credencial> credencial = pedeCredencial();
    if (!credencial)
        return false;
    // The lambda below reads this same variable, so a replacement made through situacao reaches
    // the next attempt.
    situacao.credencial = &credencial;
    situacao.pedeCredencial = pedeCredencial;
    const bool revogado = escada::tenta(cascata::revogacao(), situacao, [&] {
        std::unique_ptr<Qor::Exception> erro;
        executaEEspera(new RevogadorTodosTokens(compartimento, credencial, dlg(), &erro), dlg());
        escada::repassaErroDaTarefa(log, erro);
    });
    if (!revogado)
        return false;
    poco_information(log, "Revogado todos os tokens de pré-autorização do compartimento: " + compartimento.getUuid());
    exibeAlerta("Revogado com sucesso todas as pré-autorizações de assinatura.", "Pré-autorizações revogadas",
                janelaPai);
    return true;
}

namespace {

// The pre-authorisations of a compartment still stored once its revocations ran: the service
// confirmed none of them revoked, so they may still sign there. Named by key and token uuid,
// never by the token's value.
std::vector<std::string> tokensGuardados(VudIvaConf& conf, const API::Compartimento& compartimento)
{
    std::vector<std::string> restantes;
    if (auto token = conf.tokenAssinaturaCompartimento(compartimento.getUuid()))
        restantes.push_back("compartimento " + compartimento.getUuid() + " token " + token->getUuid());
    // This list is not limited to one compartment, so each row is kept only if its key uuid is
    // found among the compartment's own keys.
    for (const auto& linha : conf.tokensAssinatura(false)) {
        const std::string& uuidChave = linha.first;
        const auto& guardado = linha.second;
        const auto& chaves = compartimento.getChaves();
        const auto chave = std::find_if(chaves.begin(), chaves.end(),
                                        [&](const auto& c) { return c->getUuid() == uuidChave; });
        if (chave != chaves.end() && guardado.token)
            restantes.push_back("chave " + (*chave)->getIdentificador() + " (" + uuidChave + ") token "
                                + guardado.token->getUuid());
    }
    return restantes;
}

} // namespace

// The order matters: revoke at the service, list the tokens still stored, and only then drop the
// compartment from the configuration. Listing after the removal would lose the record of what was
// not revoked. The compartment is removed locally even when some tokens remain, and those are
// returned to the caller.
std::vector<std::string> OperacoesWebServiceApp::removeCompartimento(const API::Compartimento& compartimento, bool)
{
    Poco::Logger& log = Poco::Logger::get("Qor::KMS::App::OperacoesWebServiceApp::removeCompartimento");
    poco_information(log, "Removendo o compartimento: " + compartimento.getUuid());
    // Runs here: the caller is a task already, or the command line.
    RemovedorChavesDoCompartimento removedor(compartimento, nullptr);
    removedor.runTask();
    VudIvaConf& conf = VudIvaConf::getInstance(false);
    const std::vector<std::string> naoRevogados = tokensGuardados(conf, compartimento);
    for (const std::string& token : naoRevogados)
        poco_error(log, "[KMS][REVOG] pré-autorização não revogada no serviço: " + token);
    conf.removeCompartimento(compartimento);
    return naoRevogados;
}

// Removes the user's compartments one by one, then the user, and joins the tokens that could not
// be revoked into one list. Compartments go first because each removal still needs its stored data
// to revoke the tokens.
std::vector<std::string> OperacoesWebServiceApp::removeUsuarioKMS(const std::string& usuario, bool silencio)
{
    Poco::Logger& log = Poco::Logger::get("Qor::KMS::App::OperacoesWebServiceApp::removeUsuarioKMS");
    poco_information(log, "Removendo usuário KMS: " + usuario);
    VudIvaConf& conf = VudIvaConf::getInstance(false);
    std::vector<std::string> naoRevogados;
    for (const auto& compartimento : conf.getCompartimentosUsuario(usuario, true, false)) {
        std::vector<std::string> restantes = removeCompartimento(*compartimento, silencio);
        naoRevogados.insert(naoRevogados.end(), restantes.begin(), restantes.end());
    }
    conf.removeUsuario(usuario);
    poco_information(log, "Remoção local do usuário '" + usuario + "' concluída.");
    // The silent mode suppresses only this dialog; the tokens were already logged by
    // removeCompartimento and are still returned.
    if (!naoRevogados.empty() && !silencio) {
        std::string lista;
        for (const std::string& token : naoRevogados)
            lista += "\n" + token;
        exibeAlerta("A conta foi removida deste computador, mas estas pré-autorizações não puderam ser "
                    "revogadas no serviço e podem continuar válidas até vencerem:" + lista
                        + "\n\nRevogue-as pelo portal.",
                    "Atenção!");
    }
    return naoRevogados;
}

} // namespace Qor::KMS::App
