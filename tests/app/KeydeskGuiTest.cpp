#include "AtspiReader.h"
#include "ChildProcess.h"
#include "GuiWords.h"
#include "JanelaX.h"
#include "KeydeskRun.h"
#include "KmsSim.h"
#include "KmsSimStore.h"
#include "Poll.h"
#include "ScopedEnv.h"
#include "TestEnvironment.h"
#include "TestStore.h"

#include <Qor/KMS/API/TermoDeAutorizacao.h>
#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Plugin/Gui.h>
#include <Qor/KMS/Util.h>
#include <Qor/Platform/ProcessRunner.h>
#include <Qor/Platform/ProcessTable.h>

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>

namespace Qor::Test {
namespace {

using KMS::API::Credenciais::Credencial;
using KMS::Plugin::Gui;

class KeydeskGuiTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { TestStore::install(); }
    void SetUp() override { KMS::Plugin::setGuiAppPath(keydeskBinary()); }
    void TearDown() override { KMS::Plugin::setGuiAppPath(""); }
};

// keyhub's bridge as the client of the real manager on the test display: every request word
// opens its window, which shows what the request carries (read through the accessibility tree,
// as a user reads it), and the keys a user presses there make the call's answer.
TEST_F(KeydeskGuiTest, EveryRequestWordThroughTheBridge)
{
    const char* tela = std::getenv("DISPLAY");
    ASSERT_TRUE(tela && *tela) << "the windows need the test display (scripts/with-display)";
    // The signing words name a key and a compartment of the store.
    KmsSim sim(R"({"accounts": [{"username": "ana", "refreshToken": "refresh-ana", "accessToken": "tok-ana"}]})");
    KmsSimStore store(sim, "ana", "refresh-ana",
                      {{GuiWords::compartimento().getUuid(), KMS::API::Compartimento::Tipo::OTP, {"key-uuid"}}});
    struct Janela {
        std::string titulo;
        std::vector<std::string> mostra; // texts of its labels, buttons or entries
        std::string digitado;            // typed first, when any
        std::string teclas;              // then these keys
    };
    const struct {
        std::string palavra;
        std::function<std::string()> chamada;
        std::vector<Janela> janelas;
        std::string resultado;
    } casos[] = {
        {"alert", [] { Gui::alertar("Mensagem da ponte", "Alerta da ponte"); return std::string("ok"); },
         {{"Alerta da ponte", {"Mensagem da ponte"}, "", "Return"}}, "ok"},
        {"escolha",
         [] { return std::to_string(Gui::escolha("Qual caminho?", "Um", "Dois", "Três", "Escolha da ponte")); },
         {{"Escolha da ponte", {"Qual caminho?", "Um", "Dois", "Três"}, "", "Tab Return"}}, "2"},
        {"configWeb", [] { Gui::exibeConfiguracaoWeb(true); return std::string("ok"); },
         {{"Configurações de conexão", {"Utilizar proxy", "Endereço", "Porta"}, "", "Escape"}}, "ok"},
        {"diag", [] { Gui::exibeErroGenerico(); return std::string("ok"); },
         {{"Atenção!", {"Erro inesperado! Tente novamente ou entre em contato com o suporte."}, "", "Return"},
          {"Relatório de suporte", {"Ocorreu um erro inesperado."}, "", "Escape"}},
         "ok"},
        {"recuperaPortal", [] { return std::string(Gui::exibeRecuperaUsuario("ana") ? "yes" : "no"); },
         {{"Acesso de usuário", {"A autenticação com KeyHub Cloud expirou.", "ana"}, "", "Escape"}}, "no"},
        {"redireciona",
         [] {
             Gui::exibeRedirecionaWeb("Redireciona da ponte", "Cabeçalho da ponte", "Texto da ponte", "Abrir portal",
                                      "https://exemplo.test/a?b=c");
             return std::string("ok");
         },
         {{"Redireciona da ponte", {"Cabeçalho da ponte", "Texto da ponte", "Abrir portal"}, "", "Escape"}}, "ok"},
        {"solicitaCredencial",
         [] {
             return GuiWords::describe(
                 Gui::solicitaCredencial(Credencial::PSC, "Credencial da ponte", "Digite a senha e o código.", false));
         },
         {{"Credencial da ponte", {"Digite a senha e o código.", "PIN", "OTP"}, "12ab", "Tab 6 5 4 3 2 1 Return"}},
         "PSC:12ab/654321"},
        {"signPIN",
         [] {
             KMS::API::TermoDeAutorizacao termo("Editor", "Contrato da ponte");
             unsigned int tempo = 7;
             const auto c = Gui::solicitaCredencialPinAssinatura("key-uuid", termo, tempo,
                                                                 KMS::Plugin::DLG_ASSINATURA_SEM_PRE_AUTORIZACAO);
             return GuiWords::describe(c) + "|" + termo.getDescricao() + "|" + std::to_string(tempo);
         },
         {{"Autorização de assinatura", {"Editor", "Contrato da ponte", "id-key-uuid"}, "7391", "Return"}},
         "PIN:7391|Contrato da ponte|0"},
        {"signOTP",
         [] {
             return GuiWords::describe(
                 Gui::solicitaCredencialAssinaturaQrCode(ByteArray(GuiWords::kQr), false, false));
         },
         {{"Autorização de assinatura", {"Informe o OTP"}, "482913", "Return"}}, "OTP:482913"},
        {"signOnline", [] { return GuiWords::signOnline(); },
         {{"Autorização de assinatura", {"Editor", "Contrato", "Enviar solicitação"}, "", "Escape"}},
         "cancelled"},
    };
    // What the window shows, for a failure's message.
    const auto descreve = [](const std::vector<AtspiNode>& nos) {
        std::string texto;
        for (const AtspiNode& n : nos)
            if (!n.name.empty() || !n.text.empty())
                texto += "[" + n.role + " \"" + n.name + "\" \"" + n.text + "\"] ";
        return texto;
    };
    std::set<std::string> palavras;
    for (const GuiWords::Word& w : GuiWords::words())
        palavras.insert(w.word);
    std::set<std::string> cobertas;
    for (const auto& c : casos) {
        SCOPED_TRACE(c.palavra);
        cobertas.insert(c.palavra);
        auto resposta = std::async(std::launch::async, [&] { return GuiWords::outcome(c.chamada); });
        EncerraDialogos guarda;
        for (const Janela& janela : c.janelas) {
            const JanelaX j = esperaJanela(janela.titulo);
            ASSERT_FALSE(j.id.empty()) << janela.titulo;
            const std::vector<AtspiNode> nos = AtspiReader::readWindow(j.pid, janela.titulo);
            ASSERT_FALSE(nos.empty()) << janela.titulo;
            for (const std::string& texto : janela.mostra)
                EXPECT_TRUE(std::any_of(nos.begin(), nos.end(),
                                        [&](const AtspiNode& n) {
                                            return n.name.find(texto) != std::string::npos
                                                   || n.text.find(texto) != std::string::npos;
                                        }))
                    << janela.titulo << ": " << texto << " not in " << descreve(nos);
            if (!janela.digitado.empty())
                digita(janela.digitado);
            // Nothing answers before the user does.
            EXPECT_EQ(resposta.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
            teclas(janela.teclas);
        }
        EXPECT_EQ(resposta.get(), c.resultado);
    }
    EXPECT_EQ(cobertas, palavras) << "a request word without its window case";
}

// Without a screen no word waits for a user: each one fails as a request, those with windows too.
// No window can show: each word fails as a user who could not be asked (cancelled), never as
// a request the manager could not answer.
TEST_F(KeydeskGuiTest, WithoutAScreenEveryWordFails)
{
    ScopedEnv semTela({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
    // The signing words name a key and a compartment of the store, so that they reach their window.
    KmsSim sim(R"({"accounts": [{"username": "ana", "refreshToken": "refresh-ana", "accessToken": "tok-ana"}]})");
    KmsSimStore store(sim, "ana", "refresh-ana",
                      {{GuiWords::compartimento().getUuid(), KMS::API::Compartimento::Tipo::OTP, {"key-uuid"}}});
    for (const GuiWords::Word& w : GuiWords::words())
        EXPECT_EQ("cancelled", GuiWords::outcome(w.call)) << w.word;
}

TEST_F(KeydeskGuiTest, LongRequestsComeOnStandardInput)
{
    // The bridge sends a request beyond 64 KiB as "/gui -" with the request on standard input.
    // Without a screen the alert is not shown once the whole request was read, and nothing waits.
    const std::string mensagem = GuiWords::bytesOf(100 * 1024, 7);
    {
        ScopedEnv semTela({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
        EXPECT_EQ("cancelled", GuiWords::outcome([&] {
                      Gui::alertar(mensagem, "t");
                      return std::string("ok");
                  }));
    }

    // A word the manager does not know is answered "0" once the whole request was read.
    const std::string linha = "naoExiste " + KMS::Util::base64Encoder(mensagem) + " ";
    const KeydeskRun r = runKeydesk({"/gui", "-"}, KMS::Util::base64Encoder(linha));
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ("0", r.output);

    const KeydeskRun vazio = runKeydesk({"/gui", "-"}, std::string());
    EXPECT_EQ(8, vazio.exitCode);
    EXPECT_EQ("8", vazio.output);
}

TEST_F(KeydeskGuiTest, DialogProcessEndsWithItsCaller)
{
    // A service that takes connections and never answers: the version check waits on it.
    Poco::Net::ServerSocket servico(Poco::Net::SocketAddress("127.0.0.1", 0));
    auto& conf = KMS::Conf::VudIvaConf::getInstance(false);
    const std::string url = conf.getUrlWs();
    const unsigned int limite = conf.getWSTimeout();
    conf.setUrlWs("https://127.0.0.1:" + std::to_string(servico.address().port()));
    conf.setWSTimeout(300);

    const std::string pidFile = TestStore::userFolder() + "dialogo.pid";
    // A caller that starts a dialog process and dies while the dialog is still busy.
    const int status = runInChildProcess([&] {
        auto processo = Platform::ProcessRunner::system()->start(
            keydeskBinary(), {"/gui", KMS::Util::base64Encoder("atualizacao T")});
        std::ofstream(pidFile) << processo->pid();
        pollUntil([&] { return keydeskLog(processo->pid()).find("[CLI] modo=gui") != std::string::npos; });
        processo.release();
        return 0;
    });
    conf.setUrlWs(url);
    conf.setWSTimeout(limite);
    ASSERT_EQ(0, status);
    const int pid = std::stoi(readFile(pidFile));
    EXPECT_TRUE(pollUntil([pid] { return Platform::ProcessTable::system()->find(pid).pid == 0; }))
        << "the dialog process outlived its caller";
}

} // namespace
} // namespace Qor::Test
