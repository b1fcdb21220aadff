/*
 * Runs the slow calls to the signing service as Poco tasks with a status dialog, and lets the
 * caller wait for them. executaEEspera starts a task on the shared manager and returns once the
 * manager reports its end; meanwhile runTask does the work and moves the dialog through Progresso.
 * Most tasks do not let errors out: they clone them into a unique_ptr owned by the caller, which
 * must be empty at the start and must outlive the task, and which the caller reads afterwards. The
 * revocation tasks share revogaTodos, which deletes a stored grant only after the service has
 * settled it.
 */
#include <Qor/KMS/App/Tarefas.h>

#include <Qor/Excecoes.h>
#include <Qor/KMS/API/Credenciais/TokenAssinatura.h>
#include <Qor/KMS/API/Excecoes.h>
#include <Qor/KMS/API/KMSService.h>
#include <Qor/KMS/AssinadorToken.h>
#include <Qor/KMS/Conf/Excecoes.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/EscadaDeErros.h>
#include <Qor/KMS/Plugin/Excecoes.h>
#include <Qor/KMS/KSP/ConfiguradorKSP.h>
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/KMS/Plugin/Gui.h>

#include <Qor/KMS/Plugin/ThreadGtk.h>
#include <Qor/Portal/Excecoes.h>

#include <Poco/Logger.h>
#include <Poco/NObserver.h>
#include <Poco/TaskManager.h>
#include <Poco/TaskNotification.h>

#include <algorithm>
#include <functional>
#include <list>

namespace Qor::KMS::App {

using Conf::VudIvaConf;
using Token = std::shared_ptr<API::Credenciais::TokenAssinatura>;
using Tokens = std::list<Token>;

namespace {

// Failures the operations' ladders tell themselves, once: the slow login service in its box,
// too many pre-authorisations in the choice they offer. A cancel by the user needs no reading.
bool ditaPelaOperacao(const Qor::Exception& erro)
{
    // The casts look at the concrete type, so they work only because the tasks store errors with
    // clone(), which keeps that type. A pointer cast yields null on a mismatch and does not throw.
    return dynamic_cast<const Plugin::ExcecaoOperacaoCancelada*>(&erro) != nullptr
           || dynamic_cast<const Portal::ExcecaoPortalDemorado*>(&erro) != nullptr
           || dynamic_cast<const API::ExcecaoMaximoTokenPreAutorizacao*>(&erro) != nullptr;
}

// How a task ends its status dialog: a success closes it; a failure stays on the screen with
// the reason until the user closes it, and the operation deals with the error afterwards,
// unless the operation tells that failure itself.
void conclui(const Progresso& progresso, const std::unique_ptr<Qor::Exception>& erro)
{
    // An empty holder is the only sign of success, so every failure path has to fill it before
    // this call. For example, a cancel ends in encerra(false) without a text, while an unlisted
    // error is shown with its message, or with fullText() when the message is empty.
    if (!erro)
        progresso.encerra(true);
    else if (ditaPelaOperacao(*erro))
        progresso.encerra(false);
    else
        progresso.falha(erro->message().empty() ? erro->fullText() : erro->message());
}

// The body of a task under its status step; whatever ends it is logged and goes to the
// holder, and the dialog's operation ends with the outcome.
void conduz(const Poco::Task& tarefa, const StatusDlgPtr& dlg, const std::string& etapa,
            std::unique_ptr<Qor::Exception>& erro, const std::function<void()>& corpo)
{
    // The logger is named after the task: ImportadorChave writes to
    // "Qor::KMS::App::ImportadorChave::runTask".
    Poco::Logger& log = Poco::Logger::get("Qor::KMS::App::" + tarefa.name() + "::runTask");
    const Progresso progresso(dlg);
    try {
        // Inside the try, so that a failure to show the step is recorded like one of the body.
        progresso.iniciaEtapa(etapa);
        corpo();
    } catch (const Qor::Exception& e) {
        poco_error(log, e.fullText());
        // The caught object dies with this handler. The clone lives on in the caller's holder and
        // keeps its concrete type for the casts made later.
        erro.reset(e.clone());
    } catch (const std::exception& e) {
        // Not one of the system's own: still a failure the operation must see.
        poco_error(log, e.what());
        erro.reset(new Qor::ExcecaoSistema(e.what()));
    }
    // Placed after the handlers because it decides by the holder, which is final only here.
    conclui(progresso, erro);
}

// How the revocation of one grant ends its status dialog: closed whatever the end, for its
// operation tells a failure in a box of its own and the user reads it once. "No such grant" is
// how the service confirms a revocation.
void encerraRevogacao(const Progresso& progresso, const std::unique_ptr<Qor::Exception>& erro)
{
    // Only the dialog takes "no such grant" as a success; the exception stays in the holder, where
    // the caller can still see it.
    progresso.encerra(!erro || dynamic_cast<const API::ExcecaoTokenPreAutorizacaoInexistente*>(erro.get()) != nullptr);
}

} // namespace

namespace {

// Revokes each token at the service and only then deletes the rows of those the service
// confirmed: revoked now, unknown to it, or expired or used up there. A refusal keeps its row
// for a later revocation, the others still go, and the first refusal is thrown afterwards; a
// refused portal token stops at once (the caller logs in again and starts over).
void revogaTodos(Poco::Logger& log, const API::Compartimento& compartimento, const Tokens& tokens,
                 const std::function<void(const Token&)>& antesDoPedido, const std::string& linhaRemocao)
{
    VudIvaConf& conf = VudIvaConf::getInstance(false);
    std::shared_ptr<API::KMSService> servico = conf.getKmsService(false);
    // Tokens that the service has settled. With tokens A, B and C and a refusal of B, this ends up
    // holding A and C: their rows are deleted, B keeps its row, and B's error is thrown at the
    // end.
    Tokens confirmados;
    std::unique_ptr<Qor::Exception> recusa;
    // Run on both ways out, after the loop and from the catch below, so that a grant already
    // revoked does not keep its row because a later one failed.
    const auto apagaConfirmados = [&] {
        for (const Token& token : confirmados) {
            poco_information(log, linhaRemocao + " token=" + token->getUuid());
            AssinadorToken::getInstance().removeToken(token);
        }
    };
    try {
        for (const Token& token : tokens) {
            antesDoPedido(token);
            // The handlers sort the outcomes: the first two fall through to the push_back below
            // and count as confirmed, a portal refusal leaves the loop, and any other Qor error
            // skips the push_back. Handlers are tried from top to bottom, so Qor::Exception must
            // stay last.
            try {
                OperacoesWebService::comTokenDoPortal(compartimento, nullptr, [&](const API::AutenticacaoQOrCloud& portal) {
                    servico->removerTokenPreAutorizacao(compartimento, *token, portal);
                });
            } catch (const API::ExcecaoTokenPreAutorizacaoInexistente&) {
                // Unknown to the service: nothing is left to revoke.
            } catch (const API::ExcecaoTokenPreAutorizacao&) {
                // Expired or used up: it authorises nothing any more.
            } catch (const API::ExcecaoPortalToken&) {
                throw;
            } catch (const Qor::Exception& e) {
                poco_warning(log, "[KMS][REVOG] token não revogado, mantido para nova tentativa token="
                                      + token->getUuid() + " detalhe=" + e.fullText());
                // Only the first refusal is kept for the caller; later ones appear in the log
                // alone.
                if (!recusa)
                    recusa.reset(e.clone());
                // Skips the push_back below, which would otherwise have the row of a refused token
                // deleted.
                continue;
            }
            confirmados.push_back(token);
        }
    } catch (...) {
        // If the portal token is refused at the third of three tokens, the first two, once
        // confirmed, are deleted here. A new run then collects only what is left.
        apagaConfirmados();
        throw;
    }
    apagaConfirmados();
    // Thrown only after the rows are gone, because nothing after this line would run.
    if (recusa)
        recusa->rethrow();
}

// Learns of the end of one task of the shared manager, whatever else runs there.
struct FimDaTarefa {
    // Used only for comparison with the task of each notification, since the manager is shared and
    // reports the end of other tasks too.
    const Poco::Task* tarefa;
    StatusDlgPtr dlg;
    std::shared_ptr<Plugin::Conclusao> fim = std::make_shared<Plugin::Conclusao>();

    // Called by the manager when a task has finished, which Poco also reports for one that ended
    // with an exception. The signal comes last: once it is given, the waiting thread may go on and
    // destroy this observer.
    void aoTerminar(const Poco::AutoPtr<Poco::TaskFinishedNotification>& n)
    {
        if (n->task() != tarefa)
            return;
        if (dlg)
            dlg->tarefaEncerrada();
        fim->sinaliza();
    }
};

} // namespace

// Returns only after the task has ended, so the caller may pass pointers to its own local
// variables into the task. If starting the task or showing the dialog throws, the observer is
// removed and the exception goes on to the caller.
void executaEEspera(Poco::Task* tarefa, const StatusDlgPtr& dlg)
{
    // The manager takes over the caller's reference and drops it when the task is done. This
    // second reference keeps the object alive until the function returns, so its address cannot be
    // reused by another task while aoTerminar compares pointers.
    const Poco::AutoPtr<Poco::Task> propria(tarefa, true);
    Poco::TaskManager& gerente = Plugin::Gui::getTaskManager();
    FimDaTarefa observador{tarefa, dlg};
    const Poco::NObserver<FimDaTarefa, Poco::TaskFinishedNotification> ligacao(observador, &FimDaTarefa::aoTerminar);
    // Registered before the start: a very short task could otherwise end unnoticed, and the wait
    // below would never return.
    gerente.addObserver(ligacao);
    try {
        gerente.start(tarefa);
        // On the GTK thread the progress window and then the wait keep its main context running,
        // so that the task's hand-offs to it go through.
        if (dlg)
            dlg->exibeEnquantoExecuta();
        // Waits for the end of the task itself, whatever made the dialog return. Without a dialog
        // this is the only wait.
        observador.fim->aguarda();
    } catch (...) {
        // The observer lives on this stack frame, so the manager must forget it on every way out,
        // this one included.
        gerente.removeObserver(ligacao);
        throw;
    }
    gerente.removeObserver(ligacao);
}

// credencial is both input and output: it points to the credential to authorise with, and on
// success that is replaced by the signature token. It must point to a filled pointer, since
// solicita dereferences it twice.
PreAutorizadorCompartimento::PreAutorizadorCompartimento(const API::Compartimento& compartimento,
                                                         std::shared_ptr<API::Credenciais::Credencial>* credencial,
                                                         const API::TermoDePreAutorizacao& termo, StatusDlgPtr dlg,
                                                         std::unique_ptr<Qor::Exception>* erro)
    : PreAutorizadorCompartimento("PreAutorizadorCompartimento", compartimento, credencial, termo, std::move(dlg), erro)
{
}

// Lets a derived task pass its own name, which also selects the logger in runTask.
PreAutorizadorCompartimento::PreAutorizadorCompartimento(const std::string& nome,
                                                         const API::Compartimento& compartimento,
                                                         std::shared_ptr<API::Credenciais::Credencial>* credencial,
                                                         const API::TermoDePreAutorizacao& termo, StatusDlgPtr dlg,
                                                         std::unique_ptr<Qor::Exception>* erro)
    : Poco::Task(nome), compartimento_(compartimento), credencial_(credencial), termo_(termo), dlg_(std::move(dlg)),
      erro_(erro)
{
}

PreAutorizadorCompartimento::~PreAutorizadorCompartimento() = default;

// The sequence shared by both pre-authorisation tasks. Derived classes change only the service
// call, through solicita, and the texts for the log, through endpoint, alvo and prefixoErro.
void PreAutorizadorCompartimento::runTask()
{
    Poco::Logger& log = Poco::Logger::get("Qor::KMS::App::" + name() + "::runTask");
    const Progresso progresso(dlg_);
    try {
        poco_information(log, "[KMS] op=request_start endpoint=" + endpoint() + alvo());
        progresso.iniciaEtapa("Pré-autorizando assinaturas.");
        // The credential typed serves a repeat after a renewal of the portal token too.
        *credencial_ = OperacoesWebService::comTokenDoPortal(
            compartimento_, nullptr, [this](const API::AutenticacaoQOrCloud& portal) { return solicita(portal); });
        poco_information(log, "[KMS] op=response_ok endpoint=" + endpoint() + alvo());
    } catch (const Qor::Exception& e) {
        poco_error(log, "[KMS] op=response_error endpoint=" + endpoint() + alvo() + " error=\"" + e.fullText() + "\"");
        poco_error(log, prefixoErro() + e.fullText());
        erro_->reset(e.clone());
    } catch (const std::exception& e) {
        // Not one of the system's own: still a failure the operation must see.
        poco_error(log, prefixoErro() + e.what());
        erro_->reset(new Qor::ExcecaoSistema(e.what()));
    }
    conclui(progresso, *erro_);
}

std::shared_ptr<API::Credenciais::TokenAssinatura>
PreAutorizadorCompartimento::solicita(const API::AutenticacaoQOrCloud& portal)
{
    return Conf::VudIvaConf::getInstance(false).getKmsService(false)->preAutorizarAssinaturaCompartimento(
        compartimento_, **credencial_, termo_, portal);
}

std::string PreAutorizadorCompartimento::endpoint() const
{
    return "KMSService::preAutorizarAssinaturaCompartimento";
}

std::string PreAutorizadorCompartimento::alvo() const
{
    // Starts with a space because runTask appends it directly to the endpoint, giving
    // "endpoint=KMSService::preAutorizarAssinaturaCompartimento compartimento=" and the uuid.
    return " compartimento=" + compartimento_.getUuid();
}

std::string PreAutorizadorCompartimento::prefixoErro() const
{
    return "PreAutorizadorCompartimento";
}

// Differs from its base in asking for a grant on one key, the one named in termo, and not on the
// whole compartment; runTask is inherited unchanged.
PreAutorizadorDeAssinatura::PreAutorizadorDeAssinatura(const API::Compartimento& compartimento,
                                                       std::shared_ptr<API::Credenciais::Credencial>* credencial,
                                                       const API::TermoDePreAutorizacao& termo, StatusDlgPtr dlg,
                                                       std::unique_ptr<Qor::Exception>* erro)
    : PreAutorizadorCompartimento("PreAutorizadorDeAssinatura", compartimento, credencial, termo, std::move(dlg), erro)
{
}

PreAutorizadorDeAssinatura::~PreAutorizadorDeAssinatura() = default;

std::shared_ptr<API::Credenciais::TokenAssinatura>
PreAutorizadorDeAssinatura::solicita(const API::AutenticacaoQOrCloud& portal)
{
    return Conf::VudIvaConf::getInstance(false).getKmsService(false)->preAutorizarAssinatura(
        compartimento_, **credencial_, termo_, portal);
}

std::string PreAutorizadorDeAssinatura::endpoint() const
{
    return "KMSService::preAutorizarAssinatura";
}

std::string PreAutorizadorDeAssinatura::alvo() const
{
    // Adds the key to the compartment, so that log lines about different keys of one compartment
    // can be told apart.
    return " compartimento=" + compartimento_.getUuid() + " chave=" + termo_.uuidChave();
}

std::string PreAutorizadorDeAssinatura::prefixoErro() const
{
    return "preAutorizarAssinatura";
}

// The base class receives the holder itself by reference and this class keeps a pointer to it, so
// both write to the same place and conclui sees an error from either.
RevogadorTodosTokens::RevogadorTodosTokens(const API::Compartimento& compartimento,
                                           std::shared_ptr<API::Credenciais::Credencial> credencial,
                                           StatusDlgPtr dlg, std::unique_ptr<Qor::Exception>* erro)
    : KMS::RevogadorTodosTokens(compartimento, std::move(credencial), *erro), dlg_(std::move(dlg)), erro_(erro)
{
}

RevogadorTodosTokens::~RevogadorTodosTokens() = default;

void RevogadorTodosTokens::runTask()
{
    const Progresso progresso(dlg_);
    try {
        progresso.iniciaEtapa("Revogando Pré-autorizações.");
        // The qualified name runs the base version. An unqualified call would be virtual and would
        // enter this method again without end.
        KMS::RevogadorTodosTokens::runTask();
    } catch (const std::exception& e) {
        // An empty holder would read as a revocation done.
        Poco::Logger::get("Qor::KMS::App::RevogadorTodosTokens::runTask").error(e.what());
        erro_->reset(new Qor::ExcecaoSistema(e.what()));
    }
    conclui(progresso, *erro_);
}

// chamada runs on a thread of the task manager. Whatever it captures by reference must live until
// the task has ended, which is the case when the caller waits in executaEEspera.
ChamadaAoServico::ChamadaAoServico(std::string etapa, std::function<void()> chamada, StatusDlgPtr dlg,
                                   std::unique_ptr<Qor::Exception>* erro)
    : Poco::Task("ChamadaAoServico"), etapa_(std::move(etapa)), chamada_(std::move(chamada)), dlg_(std::move(dlg)),
      erro_(erro)
{
}

ChamadaAoServico::~ChamadaAoServico() = default;

void ChamadaAoServico::runTask()
{
    conduz(*this, dlg_, etapa_, *erro_, chamada_);
}

ImportadorChave::ImportadorChave(const API::Compartimento& compartimento,
                                 std::shared_ptr<API::Credenciais::Credencial> credencial,
                                 const std::string& identificador, std::vector<unsigned char> p12,
                                 const std::string& senha, StatusDlgPtr dlg, std::unique_ptr<Qor::Exception>* erro)
    : Poco::Task("ImportadorChave"), compartimento_(compartimento), credencial_(std::move(credencial)),
      identificador_(identificador), p12_(std::move(p12)), senha_(senha), dlg_(std::move(dlg)), erro_(erro)
{
}

ImportadorChave::~ImportadorChave() = default;

void ImportadorChave::runTask()
{
    conduz(*this, dlg_, "Importando chave.", *erro_, [this] {
        // The call can be repeated with a renewed portal token, so it only reads the stored file
        // and password and must not move them out. credencial_ is dereferenced without a test and
        // must not be null.
        OperacoesWebService::comTokenDoPortal(compartimento_, this, [this](const API::AutenticacaoQOrCloud& portal) {
            Conf::VudIvaConf::getInstance(false).getKmsService(false)->importarChave(
                compartimento_, *credencial_, identificador_, p12_, senha_, portal);
        });
    });
}

RevogadorToken::RevogadorToken(std::string uuidChave, std::string aplicacao, StatusDlgPtr dlg,
                               std::unique_ptr<Qor::Exception>* erro)
    : Poco::Task("RevogadorToken"), uuidChave_(std::move(uuidChave)), aplicacao_(std::move(aplicacao)),
      dlg_(std::move(dlg)), erro_(erro)
{
}

RevogadorToken::~RevogadorToken() = default;

// Revokes the grants of one key for one application, asking the user to log in again as long as
// the portal token is refused. It ends with an empty holder when nothing is stored to revoke.
void RevogadorToken::runTask()
{
    Poco::Logger& log = Poco::Logger::get("Qor::KMS::App::RevogadorToken::runTask");
    const Progresso progresso(dlg_);
    const std::string alvo = "chave=" + uuidChave_ + " aplicacao='" + aplicacao_ + "'";
    poco_information(log, "[KMS][REVOG] RevogadorToken::runTask: inicio " + alvo);
    try {
        VudIvaConf& conf = VudIvaConf::getInstance(false);
        std::shared_ptr<API::Compartimento> compartimento;
        // This inner try keeps an unknown key apart from real failures: the pointer stays null and
        // the test below ends the task, while other exceptions reach the outer handlers.
        try {
            compartimento = conf.getCompartimentoDaChave(uuidChave_, false);
        } catch (const Conf::ExcecaoIdChaveInvalido&) {
            // The key left this computer: nothing of it is stored to revoke.
        }
        if (!compartimento) {
            poco_error(log, "[KMS][REVOG] RevogadorToken::runTask: compartimento nulo para chave=" + uuidChave_);
            // The return skips encerraRevogacao at the end, so the dialog has to be ended here.
            // The holder is still empty, so it closes as a success.
            conclui(progresso, *erro_);
            return;
        }
        poco_information(log, "[KMS][REVOG] RevogadorToken::runTask: compartimento=" + compartimento->getUuid());
        progresso.iniciaEtapa("Revogando pré-autorização.");
        // Left in three ways: revoga returns, the user declines the login, or another exception
        // goes to the outer handlers. Each round collects the tokens afresh, so those confirmed
        // and deleted in an earlier round are not sent again.
        for (;;) {
            try {
                revoga(log, *compartimento);
                break;
            } catch (const API::ExcecaoPortalToken& e) {
                poco_error(log, std::string("[KMS][REVOG] RevogadorToken::runTask: ExcecaoPortalToken: ") + e.what());
                const std::string usuario = conf.userNameDoCompartimento(*compartimento);
                if (!Plugin::Gui::exibeRecuperaUsuario(usuario)) {
                    poco_information(log, "[KMS][REVOG] RevogadorToken::runTask: usuário cancelou recuperação de credencial");
                    // The cancel must be stored, because an empty holder would tell the caller
                    // that the grants were revoked.
                    erro_->reset(new Plugin::ExcecaoOperacaoCancelada());
                    break;
                }
                // Drops the cached portal token of this user before the next round, which should
                // not start with the one just refused.
                OperacoesWebService::invalidarTokenCache(usuario);
            }
        }
    } catch (const Qor::Exception& e) {
        poco_error(log, "[KMS][REVOG] RevogadorToken::runTask: Qor::Exception: " + e.fullText());
        erro_->reset(e.clone());
    } catch (const std::exception& e) {
        poco_error(log, std::string("[KMS][REVOG] RevogadorToken::runTask: std::exception: ") + e.what());
        erro_->reset(new Qor::ExcecaoSistema(e.what()));
    }
    encerraRevogacao(progresso, *erro_);
}

// Collects the grants first and then has them revoked together. A refused portal token or a
// refused grant leaves as an exception; a normal return means that all collected grants were
// settled or that none was found.
void RevogadorToken::revoga(Poco::Logger& log, const API::Compartimento& compartimento)
{
    VudIvaConf& conf = VudIvaConf::getInstance(false);
    const bool aplicacaoVazia = aplicacao_.empty();
    // The grant of the whole compartment is the target only when no application is given and such
    // a grant is stored. With an empty application and no compartment grant, the search below goes
    // by key and looks for tokens whose application is empty too.
    const bool doCompartimento = aplicacaoVazia && conf.existeTokenAssinaturaCompartimento(compartimento.getUuid());
    poco_information(log, std::string("[KMS][REVOG] RevogadorToken::runTask: aplicacaoVazia=")
                              + (aplicacaoVazia ? "true" : "false")
                              + " tokenAssinaturaCompartimento=" + (doCompartimento ? "true" : "false"));
    const auto achado = [](bool sim) { return std::string(sim ? "sim" : "nulo"); };
    // Every stored grant of the target, not only the one a lookup picks: one left behind would
    // still sign at the service while the user reads that it was revoked.
    Tokens tokens;
    // Skips null and a uuid already in the list. The token in use is normally also stored, and
    // without this test the service would be asked to revoke it twice.
    const auto inclui = [&tokens](const Token& token) {
        if (token && std::none_of(tokens.begin(), tokens.end(),
                                  [&](const Token& t) { return t->getUuid() == token->getUuid(); }))
            tokens.push_back(token);
    };
    if (doCompartimento) {
        for (const auto& [uuid, guardado] : conf.tokensAssinaturaCompartimento())
            if (uuid == compartimento.getUuid())
                inclui(guardado.token);
        poco_information(log, "[KMS][REVOG] RevogadorToken::runTask: token de compartimento obtido="
                                  + achado(!tokens.empty()));
    } else {
        // Asks the signer as well as the stored rows, so a token known to only one of them is
        // still found.
        const Token emUso = AssinadorToken::getInstance().obtemTokenAplicacao(uuidChave_, aplicacao_);
        poco_information(log, "[KMS][REVOG] RevogadorToken::runTask: token por chave/aplicacao obtido=" + achado(!!emUso));
        inclui(emUso);
        // Expired ones too: the service may still hold them.
        bool noBanco = false;
        for (const auto& [uuid, guardado] : conf.tokensAssinatura(false))
            if (uuid == uuidChave_ && guardado.token && guardado.token->getAplicacao() == aplicacao_) {
                noBanco = true;
                inclui(guardado.token);
            }
        poco_information(log, "[KMS][REVOG] RevogadorToken::runTask: token por chave/aplicacao no banco obtido="
                                  + achado(noBanco));
    }
    // Not an error: the holder stays empty and the dialog closes as a success. The warning in the
    // log is the only trace.
    if (tokens.empty()) {
        poco_warning(log, "[KMS][REVOG] RevogadorToken::runTask: nenhum token encontrado para revogar chave="
                              + uuidChave_ + " aplicacao='" + aplicacao_ + "'");
        return;
    }
    revogaTodos(
        log, compartimento, tokens,
        [&](const Token& token) {
            poco_information(log, "[KMS][REVOG] RevogadorToken::runTask: chamando removerTokenPreAutorizacao token="
                                      + token->getUuid());
        },
        doCompartimento ? "[KMS][REVOG] RevogadorToken::runTask: removendo token de compartimento do banco compartimento="
                              + compartimento.getUuid()
                        : "[KMS][REVOG] RevogadorToken::runTask: removendo token de chave do banco chave=" + uuidChave_
                              + " aplicacao='" + aplicacao_ + "'");
    poco_information(log, "[KMS][REVOG] RevogadorToken::runTask: revogação concluída com sucesso");
}

RevogadorTokenCompartimento::RevogadorTokenCompartimento(std::string uuidCompartimento, StatusDlgPtr dlg,
                                                         std::unique_ptr<Qor::Exception>* erro)
    : Poco::Task("RevogadorTokenCompartimento"), uuidCompartimento_(std::move(uuidCompartimento)),
      dlg_(std::move(dlg)), erro_(erro)
{
}

RevogadorTokenCompartimento::~RevogadorTokenCompartimento() = default;

// Revokes the stored grants of one compartment and then asks once more to confirm it. Unlike
// RevogadorToken it has no login loop: a refused portal token goes to the holder for the caller to
// deal with.
void RevogadorTokenCompartimento::runTask()
{
    Poco::Logger& log = Poco::Logger::get("Qor::KMS::App::RevogadorTokenCompartimento::runTask");
    const Progresso progresso(dlg_);
    const std::string alvo = "compartimento=" + uuidCompartimento_;
    try {
        VudIvaConf& conf = VudIvaConf::getInstance(false);
        const std::shared_ptr<API::Compartimento> compartimento =
            conf.obtemCompartimento(uuidCompartimento_, false, false);
        if (!compartimento) {
            poco_error(log, "Compartimento não encontrado: " + uuidCompartimento_);
            // Ends the dialog here because the return skips encerraRevogacao; with the holder
            // still empty it closes as a success. The missing token below is handled the same way.
            conclui(progresso, *erro_);
            return;
        }
        Tokens tokens;
        for (const auto& [uuid, guardado] : conf.tokensAssinaturaCompartimento())
            if (uuid == uuidCompartimento_ && guardado.token)
                tokens.push_back(guardado.token);
        if (tokens.empty()) {
            poco_error(log, "Token de assinatura do compartimento não encontrado: " + uuidCompartimento_);
            conclui(progresso, *erro_);
            return;
        }
        progresso.iniciaEtapa("Revogando pré-autorização.");
        const auto pedido = [&](const Token&) {
            poco_information(log, "[KMS] op=request_start endpoint=KMSService::removerTokenPreAutorizacao " + alvo);
        };
        // Throws if a grant was refused, so the confirmation below runs only when each collected
        // grant has been settled and its row deleted.
        revogaTodos(log, *compartimento, tokens, pedido,
                    "[KMS][REVOG] removendo token de compartimento do banco compartimento=" + uuidCompartimento_);
        // The service's answer to a second request shows the grant is gone there. Only that
        // one request more: a service that accepted the same revocation again would otherwise
        // be asked for ever, and the grant counts as revoked whatever the second answer says.
        const Token& ultimo = tokens.back();
        pedido(ultimo);
        try {
            OperacoesWebService::comTokenDoPortal(*compartimento, nullptr, [&](const API::AutenticacaoQOrCloud& portal) {
                conf.getKmsService(false)->removerTokenPreAutorizacao(*compartimento, *ultimo, portal);
            });
            poco_warning(log, "[KMS][REVOG] o serviço aceitou de novo a revogação do token " + ultimo->getUuid() + " "
                                  + alvo);
        } catch (const API::ExcecaoTokenPreAutorizacaoInexistente&) {
            // Leaves for the outer handlers, which store it in the holder, and encerraRevogacao
            // then closes the dialog as a success. A caller must therefore read this exception as
            // a confirmed revocation.
            throw;
        } catch (const std::exception& e) {
            // Only logged: the grant is already revoked, so the holder stays empty. A confirmed
            // revocation can thus end with an empty holder or with "no such grant" in it.
            poco_warning(log, "[KMS][REVOG] confirmação da revogação sem resposta, token já revogado " + alvo
                                  + " detalhe=" + escada::textoDe(e));
        }
    } catch (const Qor::Exception& e) {
        poco_error(log, "[KMS] op=response_error endpoint=KMSService::removerTokenPreAutorizacao " + alvo + " error=\""
                            + e.fullText() + "\"");
        poco_error(log, "removerTokenPreAutorizacao" + e.fullText());
        erro_->reset(e.clone());
    } catch (const std::exception& e) {
        poco_error(log, std::string("removerTokenPreAutorizacao") + e.what());
        erro_->reset(new Qor::ExcecaoSistema(e.what()));
    }
    encerraRevogacao(progresso, *erro_);
}

} // namespace Qor::KMS::App

RemovedorChavesDoCompartimento::RemovedorChavesDoCompartimento(const Qor::KMS::API::Compartimento& compartimento,
                                                               Qor::KMS::App::StatusDlgPtr dlg)
    : Poco::Task("RemovedorChaves"), compartimento_(compartimento), dlg_(std::move(dlg))
{
}

RemovedorChavesDoCompartimento::~RemovedorChavesDoCompartimento() = default;

// Nothing is caught here, so an exception skips the steps after it: the keys leave the KSP only
// once the calls that remove the compartment's grant and those of its keys have returned.
void RemovedorChavesDoCompartimento::runTask()
{
    using Qor::KMS::OperacoesWebService;
    OperacoesWebService::removerTokenPreAutorizacaoCompartimento(compartimento_);
    for (const auto& chave : compartimento_.getChaves())
        OperacoesWebService::removerTokenPreAutorizacao(chave->getUuid());
    Qor::KMS::KSP::ConfiguradorKSP::getInstance().removeChaves(compartimento_);
    // A Progresso made only to close the dialog; this task announces no step of its own.
    Qor::KMS::App::Progresso(dlg_).encerra(true);
}
