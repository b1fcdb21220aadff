#include <Qor/KMS/App/Tarefas.h>

#include <Qor/Excecoes.h>
#include <Qor/KMS/API/Credenciais/TokenAssinatura.h>
#include <Qor/KMS/API/Excecoes.h>
#include <Qor/KMS/API/KMSService.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/KSP/ConfiguradorKSP.h>
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/KMS/Plugin/Gui.h>

#include <Qor/KMS/Plugin/ThreadGtk.h>

#include <Poco/Logger.h>
#include <Poco/NObserver.h>
#include <Poco/TaskManager.h>
#include <Poco/TaskNotification.h>

#include <functional>

namespace Qor::KMS::App {

namespace {

// The body of a task under its status step; whatever ends it is logged and goes to the
// holder, and the dialog's operation ends with the outcome.
void conduz(const Poco::Task& tarefa, const StatusDlgPtr& dlg, const std::string& etapa,
            std::unique_ptr<Qor::Exception>& erro, const std::function<void()>& corpo)
{
    Poco::Logger& log = Poco::Logger::get("Qor::KMS::App::" + tarefa.name() + "::runTask");
    const Progresso progresso(dlg);
    try {
        progresso.iniciaEtapa(etapa);
        corpo();
    } catch (const Qor::Exception& e) {
        poco_error(log, e.fullText());
        erro.reset(e.clone());
    } catch (const std::exception& e) {
        // Not one of the system's own: still a failure the operation must see.
        poco_error(log, e.what());
        erro.reset(new Qor::ExcecaoSistema(e.what()));
    }
    progresso.encerra(!erro);
}

} // namespace

namespace {

// Learns of the end of one task of the shared manager, whatever else runs there.
struct FimDaTarefa {
    const Poco::Task* tarefa;
    StatusDlgPtr dlg;
    std::shared_ptr<Plugin::Conclusao> fim = std::make_shared<Plugin::Conclusao>();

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

void executaEEspera(Poco::Task* tarefa, const StatusDlgPtr& dlg)
{
    const Poco::AutoPtr<Poco::Task> propria(tarefa, true);
    Poco::TaskManager& gerente = Plugin::Gui::getTaskManager();
    FimDaTarefa observador{tarefa, dlg};
    const Poco::NObserver<FimDaTarefa, Poco::TaskFinishedNotification> ligacao(observador, &FimDaTarefa::aoTerminar);
    gerente.addObserver(ligacao);
    try {
        gerente.start(tarefa);
        // On the GTK thread the progress window and then the wait keep its main context running,
        // so that the task's hand-offs to it go through.
        if (dlg)
            dlg->exibeEnquantoExecuta();
        observador.fim->aguarda();
    } catch (...) {
        gerente.removeObserver(ligacao);
        throw;
    }
    gerente.removeObserver(ligacao);
}

PreAutorizadorCompartimento::PreAutorizadorCompartimento(const API::Compartimento& compartimento,
                                                         std::shared_ptr<API::Credenciais::Credencial>* credencial,
                                                         const API::TermoDePreAutorizacao& termo, StatusDlgPtr dlg,
                                                         std::unique_ptr<Qor::Exception>* erro)
    : PreAutorizadorCompartimento("PreAutorizadorCompartimento", compartimento, credencial, termo, std::move(dlg), erro)
{
}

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

void PreAutorizadorCompartimento::runTask()
{
    Poco::Logger& log = Poco::Logger::get("Qor::KMS::App::" + name() + "::runTask");
    const Progresso progresso(dlg_);
    try {
        poco_information(log, "[KMS] op=request_start endpoint=" + endpoint() + alvo());
        progresso.iniciaEtapa("Pré-autorizando assinaturas.");
        *credencial_ = solicita(OperacoesWebService::tokenUsuario(compartimento_, nullptr));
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
    progresso.encerra(!*erro_);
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
    return " compartimento=" + compartimento_.getUuid();
}

std::string PreAutorizadorCompartimento::prefixoErro() const
{
    return "PreAutorizadorCompartimento";
}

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
    return " compartimento=" + compartimento_.getUuid() + " chave=" + termo_.uuidChave();
}

std::string PreAutorizadorDeAssinatura::prefixoErro() const
{
    return "preAutorizarAssinatura";
}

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
    progresso.iniciaEtapa("Revogando Pré-autorizações.");
    KMS::RevogadorTodosTokens::runTask();
    progresso.encerra(!*erro_);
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
        const API::AutenticacaoQOrCloud token = OperacoesWebService::tokenUsuario(compartimento_, this);
        Conf::VudIvaConf::getInstance(false).getKmsService(false)->importarChave(compartimento_, *credencial_,
                                                                                 identificador_, p12_, senha_, token);
    });
}

RevogadorToken::RevogadorToken(std::string uuidChave, std::string aplicacao, StatusDlgPtr dlg,
                               std::unique_ptr<Qor::Exception>* erro)
    : Poco::Task("RevogadorToken"), uuidChave_(std::move(uuidChave)), aplicacao_(std::move(aplicacao)),
      dlg_(std::move(dlg)), erro_(erro)
{
}

RevogadorToken::~RevogadorToken() = default;

void RevogadorToken::runTask()
{
    conduz(*this, dlg_, "Revogando pré-autorização.", *erro_, [this] {
        if (OperacoesWebService::revogaTokensDaChave(uuidChave_, aplicacao_) == 0)
            throw API::ExcecaoTokenPreAutorizacaoInexistente();
    });
}

RevogadorTokenCompartimento::RevogadorTokenCompartimento(std::string uuidCompartimento, StatusDlgPtr dlg,
                                                         std::unique_ptr<Qor::Exception>* erro)
    : Poco::Task("RevogadorTokenCompartimento"), uuidCompartimento_(std::move(uuidCompartimento)),
      dlg_(std::move(dlg)), erro_(erro)
{
}

RevogadorTokenCompartimento::~RevogadorTokenCompartimento() = default;

void RevogadorTokenCompartimento::runTask()
{
    conduz(*this, dlg_, "Revogando pré-autorização.", *erro_, [this] {
        const auto compartimento = Conf::VudIvaConf::getInstance(false).obtemCompartimento(uuidCompartimento_, false, false);
        if (OperacoesWebService::revogaTokensDoCompartimento(*compartimento) == 0)
            throw API::ExcecaoTokenPreAutorizacaoInexistente();
    });
}

} // namespace Qor::KMS::App

RemovedorChavesDoCompartimento::RemovedorChavesDoCompartimento(const Qor::KMS::API::Compartimento& compartimento,
                                                               Qor::KMS::App::StatusDlgPtr dlg)
    : Poco::Task("RemovedorChaves"), compartimento_(compartimento), dlg_(std::move(dlg))
{
}

RemovedorChavesDoCompartimento::~RemovedorChavesDoCompartimento() = default;

void RemovedorChavesDoCompartimento::runTask()
{
    using Qor::KMS::OperacoesWebService;
    OperacoesWebService::removerTokenPreAutorizacaoCompartimento(compartimento_);
    for (const auto& chave : compartimento_.getChaves())
        OperacoesWebService::removerTokenPreAutorizacao(chave->getUuid());
    Qor::KMS::KSP::ConfiguradorKSP::getInstance().removeChaves(compartimento_);
    Qor::KMS::App::Progresso(dlg_).encerra(true);
}
