/*
 * Decides what happens after an operation fails: try again, give up quietly or pass the failure
 * on. An operation runs its attempt through tenta, which hands each std::exception to trata; trata
 * walks a list of rungs and lets the first one that matches log, tell the user or repair state,
 * and its Desfecho steers the loop. Order in the list therefore carries meaning: specific
 * exceptions stand before their bases, and escada puts an operation's own rungs ahead of the
 * common ones. Situacao carries the state the handlers share across attempts.
 */
#include <Qor/KMS/EscadaDeErros.h>

#include <Qor/Excecoes.h>
#include <Qor/KMS/API/Excecoes.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/KMS/Plugin/Excecoes.h>
#include <Qor/KMS/Internacionalizacao.h>
#include <Qor/KMS/Web/Excecoes.h>
#include <Qor/KMS/Web/TransporteHttps.h>
#include <Qor/Portal/Excecoes.h>
#include <Qor/Platform/NoDestructor.h>

namespace Qor::KMS::escada {

namespace {

using Plugin::Gui;

const char* const TITULO = "Atenção!";

std::string i18n(const char* texto)
{
    return Internacionalizacao::i18n(texto);
}

// The portal refused the account's token: a new login, then another attempt.
Desfecho tokenDoPortal(Situacao& s, const std::exception& e)
{
    poco_error(s.log, "Exceção Token Portal: " + textoDe(e));
    if (!OperacoesWebService::exibeDlgsErrosGenericos())
        return Desfecho::Repassar;
    // The failure names no account, so the user name is looked up from the compartment.
    const std::string usuario =
        Conf::VudIvaConf::getInstance(false).userNameDoCompartimento(s.compartimento);
    if (!Gui::exibeRecuperaUsuario(usuario))
        return Desfecho::Repassar;
    // Done before the repeat, because the next attempt could otherwise pick up the refused token
    // from the cache again.
    OperacoesWebService::invalidarTokenCache(usuario);
    return Desfecho::Repetir;
}

// The service holds another credential kind for the compartment than the one stored here.
Desfecho tipoDeCredencial(Situacao& s, const std::exception& e)
{
    poco_warning(s.log, mensagemDe(e));
    // The counter limits how often one operation may switch kinds. With 1, the first mismatch is
    // handled and leaves 0, and a second one goes to the caller. A negative value is never
    // decremented and so sets no limit.
    if (s.trocasDeTipoRestantes == 0)
        return Desfecho::Repassar;
    OperacoesWebService::tratarTipoCredencialIncorreta(s.compartimento, true);
    if (s.trocasDeTipoRestantes > 0)
        --s.trocasDeTipoRestantes;
    // The credential held was typed for the old kind: the service would refuse it again.
    if (s.credencial != nullptr) {
        std::shared_ptr<API::Credenciais::Credencial> nova;
        try {
            nova = s.pedeCredencial();
        } catch (const Plugin::ExcecaoSemJanela&) {
            // The user's own credential was needed and nobody could give it: cancelled.
            throw Plugin::ExcecaoOperacaoCancelada(0);
        }
        // No new credential means the user gave none: tenta then returns false instead of
        // throwing.
        if (!nova)
            return Desfecho::Desistir;
        *s.credencial = std::move(nova);
    }
    return Desfecho::Repetir;
}

// The answer to the dialog alone chooses between another attempt and passing the failure on;
// attempts aren't counted here.
Desfecho conexao(Situacao& s, const std::exception& e)
{
    poco_error(s.log, "ExcecaoConexao: " + textoDe(e));
    return OperacoesWebService::exibeErroConexao() ? Desfecho::Repetir : Desfecho::Repassar;
}

// An error the user may read: its message in a box, when the optional dialogs are on.
Desfecho alertaMensagem(Situacao& s, const std::exception& e, const char* prefixo)
{
    poco_error(s.log, prefixo + textoDe(e));
    if (OperacoesWebService::exibeDlgsErrosGenericos())
        Gui::alertar(mensagemDe(e), TITULO);
    return Desfecho::Repassar;
}

// Last resort for failures no earlier rung knows. The user sees only a general box, so the class,
// the operation and the exception's text go to the log.
Desfecho generico(Situacao& s, const std::exception& e, const char* classe)
{
    poco_error(s.log, std::string(classe) + " - " + s.operacao + " - " + e.what());
    if (OperacoesWebService::exibeDlgsErrosGenericos())
        Gui::exibeErroGenerico();
    return Desfecho::Repassar;
}

// Never destroyed: a host's thread may still fail through it while the process exits.
const Platform::NoDestructor<std::vector<Degrau>> COMUNS{std::vector<Degrau>{
    {eh<Plugin::ExcecaoOperacaoCancelada>,
     [](Situacao&, const std::exception&) { return Desfecho::Repassar; }},
    // The login service still renews the account's login and keeps its answer: nothing for the
    // user to check or choose, and a box would hold a host whose caller already gave up. The
    // operation ends with it; a window of the manager that started it may say so.
    {eh<Portal::ExcecaoPortalDemorado>,
     [](Situacao& s, const std::exception& e) {
         poco_warning(s.log, "[OWS] " + s.operacao + " - " + textoDe(e));
         return Desfecho::Repassar;
     }},
    {eh<API::ExcecaoCompartimentoInexistente>,
     [](Situacao& s, const std::exception& e) {
         poco_warning(s.log, "[OWS] Compartimento inexistente no servidor. detalhe=" + textoDe(e));
         // Handles the missing compartment on this side first; the failure still reaches the
         // caller, as another attempt would meet the same answer.
         OperacoesWebService::tratarCompartimentoInexistente(s.compartimento);
         return Desfecho::Repassar;
     }},
    {eh<API::ExcecaoCredencialNaoSuportada>, tipoDeCredencial},
    {eh<API::ExcecaoTipoCompartimentoInvalido>, tipoDeCredencial},
    {eh<API::ExcecaoSSL>,
     [](Situacao& s, const std::exception& e) {
         poco_error(s.log, "ExcecaoSSL: " + textoDe(e));
         OperacoesWebService::exibeErroSSL();
         return Desfecho::Repassar;
     },
     true},
    {eh<API::ExcecaoPortalToken>, tokenDoPortal},
    {eh<API::ExcecaoCompartimentoNaoInicializado>,
     [](Situacao& s, const std::exception&) {
         poco_error(s.log, "Compartimento não inicializado.");
         const std::string titulo = i18n("Compartimento não inicializado.");
         Gui::exibeRedirecionaWeb(
             titulo, titulo,
             i18n("O seu compartimento está em um estado inconsistente. Para resolver, acesse o "
                  "sistema do !{SISTEMA_KMS_NOME} e recadastre a sua senha de autorização ou o "
                  "seu smartphone."),
             i18n("Ir para !{SISTEMA_KMS_NOME}"), i18n("!{LINK_GERENCIAR_CERTIFICADO}"));
         return Desfecho::Repassar;
     }},
    {eh<API::ExcecaoSemAutorizacao>,
     [](Situacao& s, const std::exception& e) {
         poco_warning(s.log, "[OWS] Compartimento sem autorizacao. detalhe=" + textoDe(e));
         OperacoesWebService::tratarCompartimentoSemAutorizacao(s.compartimento);
         return Desfecho::Repassar;
     }},
    {eh<Qor::ExcecaoUsuario>,
     [](Situacao& s, const std::exception& e) {
         return alertaMensagem(s, e, "Qor::ExcecaoUsuario");
     },
     true},
    {eh<API::ExcecaoClienteAutenticacao>,
     [](Situacao& s, const std::exception& e) {
         return alertaMensagem(s, e, "Qor::KMS::API::ExcecaoClienteAutenticacao");
     },
     true},
    {eh<API::ExcecaoTimeout>,
     [](Situacao& s, const std::exception& e) {
         poco_error(s.log, "ExcecaoTimeout" + textoDe(e));
         if (OperacoesWebService::exibeDlgsErrosGenericos())
             Gui::alertar("Erro de conexão!\nTempo de resposta excedido. Isso pode ter sido "
                          "causado por instabilidade na rede.\nVerifique sua conexão com a "
                          "internet e tente novamente mais tarde.",
                          TITULO);
         return Desfecho::Repassar;
     },
     true},
    {eh<API::ExcecaoConexao>, conexao},
    {eh<Web::ExcecaoConexao>, conexao},
    {eh<API::ExcecaoErroDeServidor>,
     [](Situacao& s, const std::exception& e) {
         poco_error(s.log, "Erro de servidor: " + textoDe(e));
         // Another attempt follows whenever this call returns. Only an exception thrown from it
         // ends the loop at this rung.
         OperacoesWebService::tratarErroServidor();
         return Desfecho::Repetir;
     }},
    {eh<Qor::Exception>,
     [](Situacao& s, const std::exception& e) { return generico(s, e, "Qor::Exception"); }, true},
    {eh<std::exception>,
     [](Situacao& s, const std::exception& e) { return generico(s, e, "std::exception"); }, true},
}};

} // namespace

// The fuller text, meant for the log. Exceptions outside the Qor::Exception family have only
// what().
std::string textoDe(const std::exception& e)
{
    if (const auto* q = dynamic_cast<const Qor::Exception*>(&e))
        return q->fullText();
    return e.what();
}

// The text for the user's boxes: just the message of a Qor::Exception, where textoDe gives the
// full text.
std::string mensagemDe(const std::exception& e)
{
    if (const auto* q = dynamic_cast<const Qor::Exception*>(&e))
        return q->message();
    return e.what();
}

// Only the first matching rung acts; later ones aren't consulted even when it passes the failure
// on. Without a match the result is Repassar. An exception a handler throws, other than
// ExcecaoSemJanela, leaves here and replaces the original failure, as the cancel in
// tipoDeCredencial does.
Desfecho trata(const std::vector<Degrau>& escada, Situacao& situacao, const std::exception& e)
{
    // The process is ending (a host's thread still signs while the exit runs): the failure
    // goes to its caller, with no box and no new attempt.
    if (Web::TransporteHttps::saidaComecou()) {
        poco_warning(situacao.log, "[OWS] " + situacao.operacao + " - " + textoDe(e));
        return Desfecho::Repassar;
    }
    for (const Degrau& degrau : escada) {
        if (!degrau.corresponde(e))
            continue;
        // The waiting dialog already reports the failure, so a rung that would merely tell it is
        // skipped to avoid a second box. Rungs that repair something or may repeat still run.
        if (degrau.soConta && situacao.ditoPorQuemEspera) {
            poco_warning(situacao.log, "[OWS] " + situacao.operacao + " - falha dita pelo diálogo que espera: "
                                           + textoDe(e));
            return Desfecho::Repassar;
        }
        try {
            return degrau.trata(situacao, e);
        } catch (const Plugin::ExcecaoSemJanela&) {
            // Its question could not be asked: the caller is told the failure itself, never a
            // cancel nobody chose.
            poco_warning(situacao.log, "[OWS] " + situacao.operacao + " - sem janela para tratar a falha: "
                                           + textoDe(e));
            return Desfecho::Repassar;
        }
    }
    return Desfecho::Repassar;
}

// Returns true once an attempt completes and false when a handler gives up. The attempt is run
// again from its beginning, so it must tolerate having partly run before. Exceptions not derived
// from std::exception pass straight through.
bool tenta(const std::vector<Degrau>& escada, Situacao& situacao, const std::function<void()>& tentativa)
{
    for (;;) {
        try {
            tentativa();
            return true;
        } catch (const std::exception& e) {
            switch (trata(escada, situacao, e)) {
            case Desfecho::Repetir:
                // Leaves only the switch; the endless loop then starts the next attempt.
                break;
            case Desfecho::Desistir:
                return false;
            case Desfecho::Repassar:
                // Rethrows the original object with its concrete type, so callers can still catch
                // the specific class.
                throw;
            }
        }
    }
}

// Condition for a rung paired with recusaDefinitiva: a blocked or disabled user or a blocked PUK,
// where repeating can't help. The common list doesn't hold it, so a ladder that wants it must add
// it among its own rungs.
bool ehRecusaDefinitiva(const std::exception& e)
{
    return eh<API::ExcecaoAutenticacaoUsuarioBloqueado>(e)
           || eh<API::ExcecaoAutenticacaoUsuarioDesabilitado>(e)
           || eh<API::ExcecaoAutenticacaoPukBloqueado>(e);
}

// Shows the box even when the optional dialogs are off, unlike alertaMensagem.
Desfecho recusaDefinitiva(Situacao& s, const std::exception& e)
{
    poco_error(s.log, "[OWS] Recusa definitiva do servidor, sem nova tentativa. compartimento="
                          + s.compartimento.getUuid() + " detalhe=" + textoDe(e));
    Gui::alertar(mensagemDe(e), TITULO);
    return Desfecho::Repassar;
}

bool ehExcedidoMaxPreAuth(const std::exception& e)
{
    return eh<API::ExcecaoMaximoTokenPreAutorizacao>(e);
}

// Lets the user's pre-authorisations be dealt with and then repeats the operation. To stop
// instead, tratarExcedidoMaxPreAuth has to throw.
Desfecho excedidoMaxPreAuth(Situacao& s, const std::exception& e)
{
    poco_notice(s.log, textoDe(e));
    if (!s.uuidChave.empty()) {
        poco_warning(s.log, "[OWS][assinar] Maximo de pre-autorizacoes atingido. compartimento="
                                + s.compartimento.getUuid() + " chave=" + s.uuidChave);
    }
    // Stands in when the operation has no dialog kind. Being a variable, it lets the conditional
    // below name the caller's own *tipoDlg rather than a copy.
    Plugin::TipoDlgAssinatura preAutorizacao = Plugin::DLG_PRE_AUTORIZACAO;
    OperacoesWebService::tratarExcedidoMaxPreAuth(s.compartimento, s.tipoDlg != nullptr ? *s.tipoDlg : preAutorizacao,
                                                  s.revogaTodos);
    return Desfecho::Repetir;
}

// The reference stays valid until the process ends, since the list is never destroyed.
const std::vector<Degrau>& degrausComuns()
{
    return *COMUNS;
}

// Own rungs must come first: the common list ends with std::exception, which matches everything
// tenta catches, so a rung placed after it would never be reached.
std::vector<Degrau> escada(std::vector<Degrau> proprios)
{
    proprios.insert(proprios.end(), COMUNS->begin(), COMUNS->end());
    return proprios;
}

// Brings a failure that a task such as Assinador left in its holder back to the calling thread.
// Called inside the attempt given to tenta, it lets the ladder treat the failure like a direct
// one. An empty holder means success.
void repassaErroDaTarefa(Poco::Logger& log, const std::unique_ptr<Qor::Exception>& erro)
{
    if (!erro)
        return;
    poco_warning(log, erro->fullText());
    erro->rethrow();
}

} // namespace Qor::KMS::escada
