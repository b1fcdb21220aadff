#include "AtspiReader.h"
#include "DialogoFixture.h"
#include "KmsSim.h"
#include "KmsSimStore.h"
#include "Poll.h"

#include <Qor/KMS/Conf/VudIvaConf.h>
#include <Qor/KMS/Internacionalizacao.h>
#include <Qor/KMS/OperacoesWebService.h>
#include <Qor/KMS/Plugin/QorTascorDlg.h>

#include <Poco/Process.h>

#include <algorithm>
#include <sstream>

using namespace Qor::KMS::Plugin;

namespace Qor::Test {
namespace {

// One account with a certified key, for the main window's rows and side panel.
std::string semente()
{
    return R"({"accounts": [
      {"username": "leitor", "accessToken": "tok-leitor", "refreshToken": "refresh-leitor", "compartments": [
        {"uuid": "c-ana", "identificador": "ana", "tipo": "PIN", "pin": "1234",
         "titular": {"nome": "Ana", "cpfCnpj": "123.456.789-01"},
         "keys": [{"uuid": "k-ana", "identificador": "ka", "subject": {"CN": "Ana Certificada"}},
                  {"uuid": "k-pend", "identificador": "pendente", "certificado": false}]}]}]})";
}

std::string descreve(const AtspiNode& n)
{
    return n.role + " '" + n.name + "' (texto '" + n.text + "', dica '" + n.description + "', rótulo '" + n.labelledBy
           + "')";
}

// What a screen reader finds wrong in a window: a focusable widget without a name, a field
// named otherwise than its label or read before it, an icon named otherwise than its tooltip,
// a name that is a file or icon name.
std::vector<std::string> falhas(const std::vector<AtspiNode>& nos)
{
    std::vector<std::string> r;
    for (std::size_t i = 0; i < nos.size(); ++i) {
        const AtspiNode& n = nos[i];
        if (!n.showing)
            continue;
        if (n.focusable && n.name.empty())
            r.push_back("sem nome: " + descreve(n));
        if (!n.labelledBy.empty()) {
            if (n.name != n.labelledBy)
                r.push_back("nome difere do rótulo: " + descreve(n));
            const auto rotulo = std::find_if(nos.begin(), nos.end(), [&](const AtspiNode& l) {
                return l.role == "label" && (l.text == n.labelledBy || l.name == n.labelledBy);
            });
            if (rotulo == nos.end() || static_cast<std::size_t>(rotulo - nos.begin()) > i)
                r.push_back("lido antes do rótulo: " + descreve(n));
        }
        if ((n.role == "icon" || n.role == "image") && !n.description.empty() && n.name != n.description)
            r.push_back("ícone com nome que não é a dica: " + descreve(n));
        if (n.name.find("-symbolic") != std::string::npos || n.name.find(".png") != std::string::npos)
            r.push_back("nome de arquivo: " + descreve(n));
    }
    return r;
}

class AcessibilidadeTest : public DialogoTest {
protected:
    void SetUp() override
    {
        DialogoTest::SetUp();
        KMS::Conf::VudIvaConf::getInstance(false).removeTodosUsuarios();
        KMS::OperacoesWebService::invalidarTokenCache("leitor");
        sim_ = std::make_unique<KmsSim>(semente());
        store_ = std::make_unique<KmsSimStore>(*sim_, "leitor", "refresh-leitor", std::vector<KmsSimStore::Compartimento>{});
        QorTascorDlg::atualizaCacheChaves(nullptr, nullptr, 1, {});
    }
    // The next tests of the program find the store without this account.
    void TearDown() override { KMS::Conf::VudIvaConf::getInstance(false).removeTodosUsuarios(); }

    std::unique_ptr<KmsSim> sim_;
    std::unique_ptr<KmsSimStore> store_;
};

TEST_F(AcessibilidadeTest, EveryWindowNamesWhatItShowsInTheOrderItShowsIt)
{
    const auto i18n = [](const char* t) { return std::string(KMS::Internacionalizacao::i18n(t)); };
    const std::string principal = i18n("!{APP_NAME}");
    const struct {
        std::vector<std::string> argumentos;
        std::string titulo; // empty: the process's newest window
        // Widgets a user sees, by role and name: the name is the text on screen, or the
        // tooltip of an icon.
        std::vector<std::pair<std::string, std::string>> vistos;
    } janelas[] = {
        {{"janela", "principal"},
         principal,
         {{"push button", "Adicionar usuário"}, {"push button", "Opções do certificado"},
          {"list item", "Ana Certificada"}, {"list item", "Ana : 123.456.789-01"}}},
        {{"janela", "painel"}, principal, {{"push button", "Fechar"}, {"push button", "Pré-autorizar assinaturas"}}},
        {{"janela", "sobre"}, i18n("!{DLG_SOBRE_TITULO}"), {{"icon", principal}}},
        {{"janela", "login"}, "", {{"push button", "Continuar"}}},
        {{"janela", "conexao"}, "", {{"push button", "OK"}}},
        {{"janela", "privacidade"},
         "",
         {{"check box", "Preencher a descrição automaticamente."}, {"check box", "Enviar logs gerados pelo KeyHub."}}},
        {{"janela", "compartimento"}, "", {{"push button", "Fechar"}}},
        {{"janela", "remover"}, "", {{"push button", "Remover acesso"}}},
        {{"janela", "relatorio"}, "", {{"push button", "Salvar relatório"}}},
        {{"janela", "seleciona"}, "", {{"push button", "Continuar"}}},
        {{"janela", "informacao"}, "", {{"push button", "Continuar"}}},
        {{"janela", "pin"}, "", {{"push button", "Assinar"}}},
        {{"janela", "pin-pre"}, "", {{"push button", "Pré-autorizar"}}},
        {{"janela", "qrcode"}, "", {{"push button", "Assinar"}}},
        {{"janela", "celular"}, "", {{"push button", "Aprovar sem notificação (QR code)"}}},
        {{"credencial", "10", "Credencial PSC", "Informe o PIN e o OTP."}, "Credencial PSC", {{"password text", "PIN"}}},
        {{"confirma", "Revogar", "Deseja revogar?", "Revogar"}, "Revogar", {{"push button", "Revogar"}}},
        {{"redireciona", "Comprar", "Acesse", "Texto", "Ir para o portal", "https://x"}, "Comprar",
         {{"push button", "Ir para o portal"}}},
        {{"escolha", "Qual?", "Um", "Dois", "", "Escolha"}, "Escolha", {{"push button", "Um"}}},
    };
    for (const auto& j : janelas) {
        std::ostringstream caso;
        for (const auto& a : j.argumentos)
            caso << a << " ";
        SCOPED_TRACE(caso.str());
        Poco::ProcessHandle filho = Poco::Process::launch(DIALOGO_FILHO, j.argumentos);
        struct Encerra {
            Poco::ProcessHandle& p;
            ~Encerra()
            {
                Poco::Process::kill(p);
                p.wait();
            }
        } encerra{filho};
        // Read again until every widget the table names is there (a panel or a box that opens
        // after the window).
        std::vector<AtspiNode> nos;
        const bool completo = pollUntil([&] {
            nos = AtspiReader::readWindow(filho.id(), j.titulo);
            return std::all_of(j.vistos.begin(), j.vistos.end(), [&](const auto& v) {
                return AtspiReader::find(nos, v.first, v.second) != nullptr;
            });
        });
        std::ostringstream arvore;
        for (const auto& n : nos)
            if (n.showing)
                arvore << "  " << descreve(n) << (n.focusable ? " [foco]" : "") << "\n";
        EXPECT_TRUE(completo) << arvore.str();
        const auto achadas = falhas(nos);
        EXPECT_TRUE(achadas.empty()) << achadas.front() << "\n" << arvore.str();
    }
}

} // namespace
} // namespace Qor::Test
