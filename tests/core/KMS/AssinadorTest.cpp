#include <Qor/Excecoes.h>
#include <Qor/KMS/API/Credenciais/PIN.h>
#include <Qor/KMS/Assinador.h>
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/KMS/Plugin/Excecoes.h>
#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/KMS/RevogadorTodosTokens.h>
#include <Qor/Platform/Clock.h>
#include <Qor/Platform/ProcessRunner.h>

#include <GuiStandIn.h>
#include <SigningFixture.h>
#include <ThrowingRunner.h>

#include <Poco/TaskManager.h>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

using Qor::KMS::OperacoesWebService;
using Qor::Platform::Clock;
using Qor::Platform::ProcessRunner;
using namespace Qor::Test;
namespace API = Qor::KMS::API;

// Both tasks of the signing operations hand whatever ends them to their starter: an empty error
// holder means success, so an exception from outside the system's tree must fill it too. The
// step that throws is the login-recovery dialog the task's own portal-token renewal opens.
namespace {

enum class Tarefa { Assinador, Revogador };

struct Caso {
    const char* nome;
    Tarefa tarefa;
    // Makes the dialog fail; nullptr: the stand-in ends with exit code 3.
    std::function<void()> lanca;
    const char* classe;  // the class of the exception the starter finds
    const char* trecho;  // a part of its full text
};

const Caso CASOS[] = {
    {"AssinadorDialogEndsWithErrorCode", Tarefa::Assinador, nullptr, "Qor::ExcecaoSistema",
     "GUI process return with error code: 3"},
    {"AssinadorRuntimeError", Tarefa::Assinador, [] { throw std::runtime_error("sem memória de vídeo"); },
     "Qor::ExcecaoSistema", "sem memória de vídeo"},
    {"AssinadorInt", Tarefa::Assinador, [] { throw 42; }, "Qor::ExcecaoSistema", "exceção desconhecida"},
    {"AssinadorOwnTreeKept", Tarefa::Assinador, [] { throw Qor::KMS::Plugin::ExcecaoOperacaoCancelada(); },
     "Qor::KMS::Plugin::ExcecaoOperacaoCancelada", ""},
    {"RevogadorDialogEndsWithErrorCode", Tarefa::Revogador, nullptr, "Qor::ExcecaoSistema",
     "GUI process return with error code: 3"},
    {"RevogadorRuntimeError", Tarefa::Revogador, [] { throw std::runtime_error("sem memória de vídeo"); },
     "Qor::ExcecaoSistema", "sem memória de vídeo"},
    {"RevogadorInt", Tarefa::Revogador, [] { throw 42; }, "Qor::ExcecaoSistema", "exceção desconhecida"},
    {"RevogadorOwnTreeKept", Tarefa::Revogador, [] { throw Qor::KMS::Plugin::ExcecaoOperacaoCancelada(); },
     "Qor::KMS::Plugin::ExcecaoOperacaoCancelada", ""},
};

void PrintTo(const Caso& caso, std::ostream* os)
{
    *os << caso.nome;
}

class ExcecaoNaTarefaTest : public SigningSuite, public ::testing::WithParamInterface<Caso> {
protected:
    void TearDown() override
    {
        ProcessRunner::replace(nullptr);
        OperacoesWebService::invalidarTokenCache("alice");
        SigningSuite::TearDown();
    }

    // Runs the task on the operations' task manager as they do; the error it left.
    std::unique_ptr<Qor::Exception> executa(Tarefa tarefa)
    {
        const auto compartimento = store->compartment("c-pin");
        auto credencial = std::make_shared<API::Credenciais::PIN>(PIN);
        std::list<std::vector<unsigned char>> assinaturas;
        std::unique_ptr<Qor::Exception> erro;
        Poco::TaskManager& tarefas = Qor::KMS::Plugin::Gui::getTaskManager();
        if (tarefa == Tarefa::Assinador)
            tarefas.start(new Qor::KMS::Assinador(
                *compartimento, credencial, API::TermoDePreAutorizacao("app", "d", 1, 0, contextoSha256("k-pin", "x")),
                contextoSha256("k-pin", "x"), false, assinaturas, erro));
        else
            tarefas.start(new Qor::KMS::RevogadorTodosTokens(*compartimento, credencial, erro));
        tarefas.joinAll();
        if (tarefa == Tarefa::Assinador && erro) {
            EXPECT_TRUE(assinaturas.empty());
        }
        return erro;
    }
};

} // namespace

TEST_P(ExcecaoNaTarefaTest, TheStarterFindsAFailureAndTheProcessGoesOn)
{
    const Caso& caso = GetParam();
    // The portal refuses to renew the expired access token, so the task asks for a login.
    const std::int64_t agora = Clock::now();
    OperacoesWebService::invalidarTokenCache("alice");
    Clock::fix(agora + 24 * 3600);
    sim->injectFault(R"({"path":"/auth/realms/cloud/protocol/openid-connect/token","method":"POST",)"
                     R"("action":"status","status":400,"body":{"error":"invalid_grant"},"count":1})");
    GuiStandIn gui;
    gui.answer("recuperaPortal", GuiStandIn::Answer{"", 3});
    std::shared_ptr<ThrowingRunner> runner;
    if (caso.lanca) {
        runner = std::make_shared<ThrowingRunner>(caso.lanca);
        ProcessRunner::replace(runner);
    }

    const std::unique_ptr<Qor::Exception> erro = executa(caso.tarefa);

    ASSERT_TRUE(erro) << "the task's failure would read as success";
    EXPECT_EQ(erro->className(), std::string(caso.classe));
    EXPECT_NE(erro->fullText().find(caso.trecho), std::string::npos) << erro->fullText();
    if (runner)
        EXPECT_EQ(runner->starts, 1);
    else
        EXPECT_EQ(dialogos(gui), std::vector<std::string>{"recuperaPortal"});

    // The same task manager runs the next task, which succeeds once the service and the
    // dialogs are back.
    ProcessRunner::replace(nullptr);
    sim->clearFaults();
    Clock::fix(std::nullopt);
    OperacoesWebService::invalidarTokenCache("alice");
    EXPECT_EQ(executa(caso.tarefa), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Casos, ExcecaoNaTarefaTest, ::testing::ValuesIn(CASOS),
                         [](const ::testing::TestParamInfo<Caso>& info) { return std::string(info.param.nome); });
